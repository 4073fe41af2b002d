// Speech parts, joined WAV and timing of a Deepgram reading.
#include "audio/deepgram_reading.h"

#include <fmt/format.h>

#include "audio/cloud_voice.h"
#include "core/json.h"
#include "core/utf8.h"

namespace bm::audio {

namespace {

// A run of text with its length in characters (Unicode scalar values).
struct Run {
  std::string text;
  // Kept in step with text by hand: code that adds to or cuts the text must adjust chars too,
  // since the 2,000-character limit is tested on this count and not on bytes.
  size_t chars = 0;
  bool empty() const { return text.empty(); }
};

// Sentences: each up to and including the next ".", "!" or "?", the last to
// the end of the text.
std::vector<Run> sentences(std::string_view line) {
  // Walks whole characters, so a cut never lands inside a multi-byte one. Spaces after a stop
  // belong to the next sentence, and "Hi..." gives "Hi.", "." and ".". Joined again in order, the
  // runs are exactly the input.
  std::vector<Run> out;
  Run current;
  for (size_t i = 0; i < line.size();) {
    size_t len = utf8_char_bytes(line, i);
    current.text.append(line, i, len);
    ++current.chars;
    char c = line[i];
    i += len;
    // Only the one-byte ASCII marks end a sentence. The exchange hands over the finished run and
    // leaves an empty one, count included, for the next sentence.
    if (len == 1 && (c == '.' || c == '!' || c == '?')) out.push_back(std::exchange(current, {}));
  }
  if (!current.empty()) out.push_back(std::move(current));
  return out;
}

// The first `n` characters of a run, taken off its front.
Run take_chars(Run& run, size_t n) {
  // The count is set to n without measuring, so the caller must make sure the run holds at least n
  // characters; otherwise the subtraction below would wrap around.
  size_t bytes = truncate_chars(run.text, n).size();
  Run head{run.text.substr(0, bytes), n};
  run.text.erase(0, bytes);
  run.chars -= n;
  return head;
}

// Appends one line's pieces, none above kSpeechPartChars. A line that fits goes in whole, even an
// empty one; a longer one is packed greedily with whole sentences, and only a sentence that is
// itself too long is cut inside.
void cut_line(std::string_view line, std::vector<Run>& pieces) {
  size_t chars = utf8_char_count(line);
  if (chars <= kSpeechPartChars) {
    pieces.push_back({std::string(line), chars});
    return;
  }
  Run current;
  for (Run sentence : sentences(line)) {
    // Flushing comes before the long-sentence case because that case overwrites current. A
    // sentence above the limit makes this sum exceed it too, so text already gathered is pushed
    // first and the order is kept.
    if (!current.empty() && current.chars + sentence.chars > kSpeechPartChars)
      pieces.push_back(std::exchange(current, {}));
    if (sentence.chars > kSpeechPartChars) {
      while (sentence.chars >= kSpeechPartChars) pieces.push_back(take_chars(sentence, kSpeechPartChars));
      // The remainder, under 2,000 characters, stays open for the sentences that follow. A
      // sentence of 4,500 gives two pieces of 2,000 and leaves 500, which a next sentence of up to
      // 1,500 can still join. One of exactly 4,000 leaves an empty run, which is never pushed.
      current = std::move(sentence);
      continue;
    }
    current.text += sentence.text;
    current.chars += sentence.chars;
  }
  if (!current.empty()) pieces.push_back(std::move(current));
}

// Does no bounds check: the caller must know that four bytes follow at. Going through uint8_t
// keeps bytes from 0x80 up from being sign-extended.
uint32_t le32(std::string_view b, size_t at) {
  auto u = [&](size_t i) { return uint32_t(uint8_t(b[at + i])); };
  return u(0) | u(1) << 8 | u(2) << 16 | u(3) << 24;
}

void put_le32(std::string& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(char(uint8_t(v >> (8 * i))));
}
void put_le16(std::string& out, uint16_t v) {
  out.push_back(char(uint8_t(v)));
  out.push_back(char(uint8_t(v >> 8)));
}

// The sound of one answer: the body of its "data" chunk, cut at the end of
// the piece when its size reaches past it.
Result<std::string_view> wav_sound(std::string_view piece) {
  // The result is a view into the piece, so the piece must outlive it. Bytes 4 to 7, the RIFF
  // size, are not looked at.
  if (piece.size() < 12 || piece.substr(0, 4) != "RIFF" || piece.substr(8, 4) != "WAVE")
    return fail(AppError::msg("the voice returned something that is not a WAV"));
  if (piece.size() < 20) return fail(AppError::msg("that WAV has no audio in it"));
  // 64 bits wide, because a chunk may claim nearly 4 GiB and the sum would wrap in 32 bits,
  // sending the walk backwards. Each step moves on by at least 8, so the loop ends.
  uint64_t at = 12;
  for (;;) {
    if (at + 8 > piece.size()) return fail(AppError::msg("that WAV has no audio in it"));
    uint32_t size = le32(piece, at + 4);
    if (piece.substr(at, 4) == "data") {
      uint64_t start = at + 8;
      uint64_t end = std::min<uint64_t>(piece.size(), start + size);
      return piece.substr(start, end - start);
    }
    // RIFF chunks are padded to an even length and the size field leaves the pad byte out: a chunk
    // of 5 bytes moves the walk by 8 + 5 + 1 = 14.
    at += 8 + uint64_t(size) + (size & 1);
  }
}

// The service's own words for a refused request, else its status.
std::string refusal(const net::CappedReply& reply) {
  if (auto body = parse_json_strict(reply.body); body && body->is_object()) {
    auto it = body->find("err_msg");
    if (it != body->end() && it->is_string()) return it->get<std::string>();
  }
  return fmt::format("Deepgram answered {}", reply.status());
}

// A spoken part is a few minutes of 24 kHz audio; far more is not a reading.
constexpr uint64_t kMaxPieceBytes = 1ull << 30;
constexpr uint64_t kMaxErrorBytes = 64u << 10;
// The WAV header's 32-bit RIFF size counts the data plus 36 bytes.
constexpr uint64_t kMaxWavData = 0xFFFFFFFFull - 36;

// total is the number of parts plus one for the timing step. With three parts it is 4: done 0
// reads "Speaking part 1 of 3." and done 3 "Timing the reading."
std::string speaking_label(int64_t done, int64_t total) {
  if (done < total - 1) return fmt::format("Speaking part {} of {}.", done + 1, total - 1);
  return "Timing the reading.";
}

}  // namespace

std::vector<std::string> cut_speech_parts(std::span<const ReadingLine> lines) {
  std::vector<Run> pieces;
  for (const auto& line : lines) cut_line(line.text, pieces);
  std::vector<std::string> parts;
  Run part;
  for (Run& piece : pieces) {
    // The 1 is the newline between the pieces: 1,200 and 799 characters make exactly 2,000 and
    // share a part, while 1,200 and 800 do not. An empty piece adds just its newline here, and
    // disappears when no part is open, so lines without text give no parts at all.
    if (!part.empty() && part.chars + 1 + piece.chars <= kSpeechPartChars) {
      part.text += '\n';
      part.text += piece.text;
      part.chars += 1 + piece.chars;
      continue;
    }
    if (!part.empty()) parts.push_back(std::move(part.text));
    part = std::move(piece);
  }
  if (!part.empty()) parts.push_back(std::move(part.text));
  return parts;
}

Result<std::string> join_wav_pieces(std::span<const std::string> pieces) {
  std::vector<std::string_view> sounds;
  uint64_t total = 0;
  for (const auto& piece : pieces) {
    BM_TRY(std::string_view sound, wav_sound(piece));
    sounds.push_back(sound);
    total += sound.size();
  }
  // Tested before anything is written, as both 32-bit size fields below are narrowed from this
  // total.
  if (total > kMaxWavData) return fail(AppError::msg("This reading is longer than a WAV file can hold."));
  std::string out;
  out.reserve(44 + total);
  out += "RIFF";
  // The header is always mono 16-bit PCM at 24,000 Hz, hence 24,000 × 2 = 48,000 bytes a second.
  // The pieces' own format chunks are not read, so the encoding and sample rate asked for in
  // speak_with_deepgram must change together with these numbers.
  put_le32(out, static_cast<uint32_t>(36 + total));
  out += "WAVEfmt ";
  put_le32(out, 16);
  put_le16(out, 1);
  put_le16(out, 1);
  put_le32(out, 24000);
  put_le32(out, 48000);
  put_le16(out, 2);
  put_le16(out, 16);
  out += "data";
  put_le32(out, static_cast<uint32_t>(total));
  for (auto s : sounds) out += s;
  return out;
}

net::ClientOptions deepgram_reading_client_options() {
  net::ClientOptions o;
  o.redirects = net::RedirectPolicy::Follow;
  o.connect_timeout = std::chrono::seconds(30);
  o.stall_timeout = std::chrono::seconds(60);
  o.timeout = std::chrono::hours(24 * 365);
  return o;
}

Result<CloudReading> speak_with_deepgram(const net::HttpClient& client, std::string_view base, std::string_view key,
                                         std::string_view voice, std::span<const ReadingLine> lines,
                                         const ReadingProgress& progress) {
  auto parts = cut_speech_parts(lines);
  if (parts.empty()) return fail(AppError::msg("there is no text to read"));
  const auto n = static_cast<int64_t>(parts.size());
  // Called before each step with the number of steps already finished, so the last report is n of
  // n + 1. An empty progress function is allowed.
  auto report = [&](int64_t done) {
    if (progress) progress(done, n + 1, speaking_label(done, n + 1));
  };

  std::vector<std::string> pieces;
  uint64_t held = 0;
  for (int64_t i = 0; i < n; ++i) {
    report(i);
    net::Request req = deepgram_endpoint(base, "/v1/speak", key);
    req.add_query("model", voice).add_query("encoding", "linear16").add_query("sample_rate", "24000")
        .add_query("container", "wav");
    req.add_header("Content-Type", "application/json");
    Json body = Json::object();
    body["text"] = parts[static_cast<size_t>(i)];
    req.body = json_text(body);
    auto reply = client.fetch_capped(req, kMaxPieceBytes, kMaxErrorBytes);
    if (!reply) return fail(AppError::msg(fmt::format("Could not reach Deepgram: {}", reply.error().text())));
    if (reply->body_error) return fail(AppError::msg(reply->body_error->message()));
    if (reply->status() != 200) return fail(AppError::msg(refusal(*reply)));
    if (reply->over_limit) return fail(AppError::msg("This reading is longer than a WAV file can hold."));
    // Stops an oversized reading before further parts are requested. Bodies still carry their
    // headers, so 44 bytes are allowed for each, this one included: 132 at the third reply. The
    // exact test on the sound alone is in join_wav_pieces.
    held += reply->body.size();
    if (held > kMaxWavData + 44 * pieces.size() + 44)
      return fail(AppError::msg("This reading is longer than a WAV file can hold."));
    pieces.push_back(std::move(reply->body));
  }
  report(n);
  BM_TRY(std::string wav, join_wav_pieces(pieces));
  // The sound is now held in wav, and the request below takes another copy; dropping the pieces
  // first keeps a third out of memory.
  pieces.clear();

  net::Request req = deepgram_endpoint(base, "/v1/listen", key);
  req.add_query("model", "nova-3").add_query("punctuate", "true");
  req.add_header("Content-Type", "audio/wav");
  req.body = wav;
  auto reply = client.fetch_capped(req, 256u << 20, 256u << 20);
  if (!reply) return fail(AppError::msg(fmt::format("Could not reach Deepgram: {}", reply.error().text())));
  if (reply->body_error) return fail(AppError::msg(reply->body_error->message()));
  auto value = parse_json_strict(reply->body);
  if (!value) return fail(AppError::msg(value.error().message()));
  const Json* words = nullptr;
  // at() throws when any step of the path is absent, and that ends in the same error as a value
  // that is not an array. An empty array passes. The pointer refers into value, which must stay
  // alive until the elements are copied.
  try {
    const Json& at = value->at(Json::json_pointer("/results/channels/0/alternatives/0/words"));
    words = &at;
  } catch (const Json::exception&) {
    words = nullptr;
  }
  if (!words || !words->is_array()) return fail(AppError::msg("Deepgram returned no words to time the reading by"));
  std::vector<Json> elements(words->begin(), words->end());
  auto timed = parse_deepgram_words(elements);
  CloudReading reading;
  reading.starts = align_lines_to_words(lines, timed);
  reading.wav = std::move(wav);
  return reading;
}

}  // namespace bm::audio
