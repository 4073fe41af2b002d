// The helper's "speak" lines and the three ways the program uses them.
#include "audio/helper_speech.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <variant>

#include <fmt/format.h>

#include "audio/recording_files.h"
#include "core/child_process.h"
#include "core/ids.h"
#include "core/log.h"
#include "core/private_temp.h"
#include "core/unique_fd.h"
#include "core/utf8.h"

namespace bm::audio {

namespace fs = std::filesystem;

namespace {

// Runs the helper as a child process and turns the JSON lines it prints into a reading, a voice
// list or a plain success. The three entry points share one path: run_speak collects the whole of
// stdout, output_lines splits it, and parse_speak_line makes each line a typed value or nothing.
// An error line fails the operation even when good lines came before it. Lines are looked at only
// after the helper has ended. Rendering also goes through a temporary WAV, which reaches the media
// store only once the output and the file's layout have been checked.
std::shared_ptr<spdlog::logger> logger() { return log::get("brindlemoor.audio.speech"); }

// loc counts UTF-16 units from the start of the whole input, not from the start of a line;
// speak_on_mac finds the line it falls in.
struct MarkLine {
  int64_t at_ms = 0;
  int64_t loc = 0;
};
struct DoneLine {
  int64_t ms = 0;
};
struct ErrorLine {
  std::string message;
};
using SpeakLine = std::variant<Voice, MarkLine, DoneLine, ErrorLine>;

// An unsigned value above INT64_MAX would turn negative in the conversion, so 9223372036854775808
// counts as absent. A number held as floating point is refused too, not rounded.
std::optional<int64_t> integer(const Json& o, const char* key) {
  auto it = o.find(key);
  if (it == o.end() || !it->is_number_integer()) return std::nullopt;
  if (it->is_number_unsigned() && it->get<uint64_t>() > uint64_t(INT64_MAX)) return std::nullopt;
  return it->get<int64_t>();
}
std::optional<std::string> text(const Json& o, const char* key) {
  auto it = o.find(key);
  if (it == o.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}
std::optional<bool> boolean(const Json& o, const char* key) {
  auto it = o.find(key);
  if (it == o.end() || !it->is_boolean()) return std::nullopt;
  return it->get<bool>();
}

// One line as one of the four kinds; none for an unreadable line.
std::optional<SpeakLine> parse_speak_line(std::string_view line) {
  auto value = parse_json_strict(line);
  if (!value || !value->is_object()) return std::nullopt;
  const Json& o = *value;
  auto type = text(o, "type");
  if (!type) return std::nullopt;
  if (*type == "voice") {
    // All seven fields must be present with the right type; one bad field drops the whole voice.
    auto id = text(o, "id"), name = text(o, "name"), language = text(o, "language");
    auto quality = integer(o, "quality"), gender = integer(o, "gender");
    auto novelty = boolean(o, "novelty"), personal = boolean(o, "personal");
    if (!id || !name || !language || !quality || !gender || !novelty || !personal) return std::nullopt;
    return Voice{*id, *name, *language, *quality, *gender, *novelty, *personal};
  }
  if (*type == "mark") {
    auto at = integer(o, "atMs"), loc = integer(o, "loc");
    if (!at || !loc) return std::nullopt;
    return MarkLine{*at, *loc};
  }
  if (*type == "done") {
    // A missing "ms" reads as 0, which speak_on_mac later reports as no audio, while an "ms" of
    // the wrong type makes the whole line unreadable.
    if (o.contains("ms")) {
      auto ms = integer(o, "ms");
      if (!ms) return std::nullopt;
      return DoneLine{*ms};
    }
    return DoneLine{0};
  }
  if (*type == "error") {
    auto message = text(o, "message");
    if (!message) return std::nullopt;
    return ErrorLine{*message};
  }
  return std::nullopt;
}

// The non-blank lines of the helper's output, read as text.
std::vector<std::string> output_lines(std::string_view raw) {
  // Invalid bytes are replaced before the split, so one bad sequence cannot spoil the rest of the
  // output. The lines are returned as copies because this text ends with the function.
  std::string text = utf8_replacing_invalid(raw);
  std::vector<std::string> lines;
  std::string_view rest = text;
  while (!rest.empty()) {
    size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    // Without a final line feed the rest is the last line, and removing all of it ends the loop.
    rest.remove_prefix(nl == std::string_view::npos ? rest.size() : nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.find_first_not_of(" \t\r\n\f\v") == std::string_view::npos) continue;
    lines.emplace_back(line);
  }
  return lines;
}

// A character of four UTF-8 bytes lies above U+FFFF and takes a surrogate pair, so "a😀" gives 1 +
// 2 = 3. The loop ends only because each step moves on by at least one byte.
size_t utf16_length(std::string_view s) {
  size_t units = 0;
  for (size_t i = 0; i < s.size();) {
    size_t len = utf8_char_bytes(s, i);
    units += len == 4 ? 2 : 1;
    i += len;
  }
  return units;
}

// The helper is started only when it exists and may run, so a missing one
// is named by the system's own words.
Status check_runnable(const fs::path& helper) {
  if (::access(helper.c_str(), X_OK) != 0)
    return fail(AppError::msg(fmt::format("could not run the sidecar: {}", std::strerror(errno))));
  return {};
}

// Runs "speak ..." to its end within `limit`, giving it `input`; stderr is
// inherited (render, preview) or discarded (voices). A helper that stops
// reading early says why on stdout, whatever its exit. Once `cancel` is set
// the helper is killed and the run fails with Cancelled.
Result<std::string> run_speak(const fs::path& helper, std::vector<std::string> args, std::string_view input,
                              bool pipe_stdin, ChildStream stderr_mode, std::chrono::milliseconds limit,
                              const std::atomic<bool>* cancel = nullptr) {
  BM_TRY_STATUS(check_runnable(helper));
  ChildSpec spec;
  spec.program = helper.string();
  spec.args = std::move(args);
  spec.pass = child_desktop_variables();
  spec.stdin_mode = pipe_stdin ? ChildStream::Pipe : ChildStream::Null;
  spec.stderr_mode = stderr_mode;
  ChildLimits limits;
  limits.timeout = limit;
  limits.max_stdout_bytes = 64u << 20;
  limits.max_stderr_bytes = 64u << 10;
  limits.timeout_error = AppError::msg(fmt::format("the sidecar failed: it did not finish within {} minutes",
                                                   std::chrono::duration_cast<std::chrono::minutes>(limit).count()));
  limits.cancel = cancel;
  auto ran = run_child(spec, input, limits);
  // Cancellation and the timeout pass through unchanged, so a caller can still tell Cancelled
  // apart and the timeout keeps its own wording; other failures get the "could not run" prefix.
  if (!ran && (ran.error().is(ErrorKind::Cancelled) || ran.error() == *limits.timeout_error)) return fail(ran.error());
  if (!ran) return fail(AppError::msg(fmt::format("could not run the sidecar: {}", ran.error().text())));
  return std::move(ran->stdout_text);
}

// The half-open range [start, start + length) of one line in the helper's input, in UTF-16 units.
// ord is the line's own number, not its index in the list.
struct LineSpan {
  int64_t ord = 0;
  size_t start = 0;
  size_t length = 0;
};

}  // namespace

Json voice_to_json(const Voice& v) {
  Json o = Json::object();
  o["id"] = v.id;
  o["name"] = v.name;
  o["language"] = v.language;
  o["quality"] = v.quality;
  o["gender"] = v.gender;
  o["novelty"] = v.novelty;
  o["personal"] = v.personal;
  return o;
}

Result<MacReading> speak_on_mac(const fs::path& helper, const fs::path& media, const std::optional<std::string>& voice,
                                std::span<const ReadingLine> lines, std::chrono::milliseconds limit,
                                const std::atomic<bool>* cancel) {
  if (lines.empty()) return fail(AppError::msg("that note has no text to read"));
  std::string input;
  std::vector<LineSpan> spans;
  size_t units = 0;
  for (const auto& line : lines) {
    // Lines "Hi" and "Bye" are sent as "Hi\nBye\n" and get the spans 0 to 2 and 3 to 6, ends
    // excluded. The extra unit per line is the line feed; without it each later line's marks would
    // drift by one more.
    size_t length = utf16_length(line.text);
    spans.push_back({line.ord, units, length});
    input += line.text;
    input += '\n';
    units += length + 1;
  }

  // The helper writes the file itself; the name is claimed first in the
  // private folder so nothing else can stand there.
  BM_TRY(fs::path out, private_temp_path(fmt::format("brindlemoor-narration-{}.wav", uuid_v4())));
  {
    // O_EXCL makes the open fail if the name is already taken. The descriptor closes with this
    // block, before the helper starts and opens the file by name.
    UniqueFd claim(::open(out.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!claim) return fail(AppError::io_errno(errno, out.string()));
  }
  TempFile temp(out);

  std::vector<std::string> args = {"speak", "render", "--out", out.string()};
  if (voice) {
    args.push_back("--voice");
    args.push_back(*voice);
  }
  BM_TRY(std::string stdout_text, run_speak(helper, std::move(args), input, true, ChildStream::Inherit, limit, cancel));

  MacReading reading;
  // One flag per span, so later marks in the same line do not add a second start.
  std::vector<bool> placed(spans.size(), false);
  size_t unreadable = 0;
  for (const auto& line : output_lines(stdout_text)) {
    auto parsed = parse_speak_line(line);
    if (!parsed) {
      ++unreadable;
      continue;
    }
    if (const auto* mark = std::get_if<MarkLine>(&*parsed)) {
      for (size_t i = 0; i < spans.size(); ++i) {
        const LineSpan& s = spans[i];
        // The sign is tested before the cast, as a negative offset would become a huge size_t.
        // With the spans 0 to 2 and 3 to 6, offset 4 belongs to the second line and offset 2, the
        // line feed, to none. An empty line matches no mark and so gets no start.
        if (mark->loc < 0 || size_t(mark->loc) < s.start || size_t(mark->loc) >= s.start + s.length) continue;
        if (!placed[i]) {
          placed[i] = true;
          reading.starts.push_back({s.ord, mark->at_ms});
        }
        break;
      }
    } else if (const auto* done = std::get_if<DoneLine>(&*parsed)) {
      reading.ms = done->ms;
    } else if (const auto* error = std::get_if<ErrorLine>(&*parsed)) {
      return fail(AppError::msg(error->message));
    }
  }
  if (unreadable > 0) logger()->warn("the reader emitted lines this build cannot read lines={}", unreadable);
  // Covers a run with no done line as well as one that reports 0, and keeps the promise that ms is
  // above zero.
  if (reading.ms <= 0) return fail(AppError::msg("the voice produced no audio"));

  // Opened again by name, since the helper wrote it by name. The type check, the layout check and
  // the store all use this one descriptor, so they concern the same file even if the name changes
  // meanwhile.
  UniqueFd file(::open(out.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!file) return fail(AppError::io_errno(errno, out.string()));
  struct stat st{};
  if (::fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode))
    return fail(AppError::msg("the voice produced no audio"));
  BM_TRY_STATUS(read_wav_layout(file.get(), static_cast<uint64_t>(st.st_size)));
  BM_TRY(reading.media, store::store_media_stream(media, std::move(file), "wav"));
  return reading;
}

// Needs no stdin. Unreadable lines are skipped without a log entry, an error line discards the
// voices gathered so far, and no voices at all is an empty list, not a failure.
Result<std::vector<Voice>> voices_list(const fs::path& helper) {
  BM_TRY(std::string out, run_speak(helper, {"speak", "voices"}, {}, false, ChildStream::Pipe, kPreviewLimit));
  std::vector<Voice> voices;
  for (const auto& line : output_lines(out)) {
    auto parsed = parse_speak_line(line);
    if (!parsed) continue;
    if (const auto* v = std::get_if<Voice>(&*parsed)) voices.push_back(*v);
    if (const auto* e = std::get_if<ErrorLine>(&*parsed)) return fail(AppError::msg(e->message));
  }
  return voices;
}

Status voice_preview(const fs::path& helper, const std::string& voice, const std::optional<std::string>& sample,
                     const std::atomic<bool>* cancel) {
  // Only an absent sample selects the default sentence; an empty one is sent as it is.
  std::string text = sample ? *sample : std::string(kPreviewSentence);
  BM_TRY(std::string out, run_speak(helper, {"speak", "preview", "--voice", voice}, text, true, ChildStream::Inherit,
                                    kPreviewLimit, cancel));
  for (const auto& line : output_lines(out)) {
    auto parsed = parse_speak_line(line);
    if (!parsed) continue;
    if (const auto* e = std::get_if<ErrorLine>(&*parsed)) return fail(AppError::msg(e->message));
  }
  return {};
}

}  // namespace bm::audio
