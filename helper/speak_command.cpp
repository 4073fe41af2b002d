// "speak": option reading, rendering with word marks, voice list and preview.
#include "helper/speak_command.h"

#include <charconv>
#include <chrono>
#include <iostream>
#include <iterator>
#include <memory>
#include <optional>

#include <fmt/format.h>

#include "core/utf8.h"
#include "helper/audio_wav_writer.h"
#include "helper/text_units.h"
#include "helper/pulse_connection.h"
#include "helper/pulse_playback.h"
#include "helper/speak_espeak.h"
#include "helper/speak_text.h"

namespace bm::helper {
namespace {

// Runs the three speak commands over the process's one speech engine and answers in JSON lines or
// with a failure through LineOut. run_speak checks the command word, starts the engine and passes
// it on with the remaining arguments. render streams audio chunks into a WAV file while it gathers
// word marks, and prints the marks only once the file is complete; preview collects the audio in
// memory and then plays it. Both take their text from the input stream and set the engine up
// before synthesis.
constexpr std::string_view kSpeakUsage = "usage: speak <voices|render|preview>";
constexpr std::string_view kRenderUsage = "usage: render --out <path> [--voice id] [--rate f]";
constexpr std::string_view kPreviewSentence = "The quick brown fox jumps over the lazy dog.";
constexpr auto kRenderLimit = std::chrono::seconds(600);
constexpr auto kPreviewLimit = std::chrono::seconds(120);

struct SpeakOptions {
  std::optional<std::string> out;
  std::optional<std::string> voice;
  double rate = 0.5;  // the normal speaking rate
  double pitch = 1.0;
};

std::optional<double> parse_number(const std::string& text) {
  double v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // The whole text must be a number: "0.5x" stops the parse at the x and is refused, as is an
  // empty string.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return v;
}

// Option words take the next argument; anything else is skipped. A value-less
// --out or --voice clears it; a rate or pitch that is no number is ignored.
SpeakOptions read_options(const std::vector<std::string>& args, bool with_pitch) {
  SpeakOptions o;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& word = args[i];
    bool has_value = i + 1 < args.size();
    if (word == "--out") {
      o.out = has_value ? std::optional(args[++i]) : std::nullopt;
    } else if (word == "--voice") {
      o.voice = has_value ? std::optional(args[++i]) : std::nullopt;
    } else if (word == "--rate" || (with_pitch && word == "--pitch")) {
      if (!has_value) continue;
      // The argument is consumed even when it is no number, so "--rate fast" leaves the rate at
      // 0.5 and fast is not read as an option.
      if (auto v = parse_number(args[++i])) (word == "--rate" ? o.rate : o.pitch) = *v;
    }
  }
  return o;
}

// A write that failed (a full disk): the render fails and leaves no file.
std::string write_failed(const std::string& path, const AppError& error) {
  return fmt::format("could not write {}: {}", path, error.text());
}

// Standard input to its end; text that is not UTF-8 counts as empty.
std::string read_text(std::istream& in) {
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (!utf8_valid(text)) return {};
  return text;
}

int voices(SpeechEngine& engine, LineOut& out) {
  for (const SpeechVoice& v : engine.voices()) {
    out.print(Json{{"type", "voice"},
                   {"id", v.id},
                   {"name", v.name},
                   {"language", v.language},
                   {"quality", 1},
                   {"gender", v.gender},
                   {"novelty", false},
                   {"personal", false}});
  }
  out.print(Json{{"type", "done"}});
  return 0;
}

int render(SpeechEngine& engine, const std::vector<std::string>& args, std::istream& in,
           LineOut& out) {
  SpeakOptions o = read_options(args, true);
  if (!o.out) return out.fail(kRenderUsage);
  std::string text = read_text(in);
  // Input that was not valid UTF-8 arrives here as empty and gets the same answer as blank input.
  if (trim_white_space(text).empty()) return out.fail("there is no text to read");
  if (o.voice && !engine.select_voice(*o.voice)) {
    return out.fail(fmt::format("no voice with identifier {} is installed", *o.voice));
  }
  engine.set_rate(o.rate);
  engine.set_pitch(o.pitch);

  // Built from the very string given to synthesize, since word positions count its code points.
  const Utf16Offsets offsets(text);
  const int rate = engine.sample_rate();
  const auto deadline = std::chrono::steady_clock::now() + kRenderLimit;
  // Stays null until the first chunk arrives, which is how a voice without audio is recognised
  // after synthesis.
  std::unique_ptr<WavWriter> writer;
  std::optional<std::string> error;
  bool timed_out = false;
  int64_t frames = 0;
  std::vector<Json> marks;

  // Returning false asks the engine to abandon the rest; the reason is left in timed_out or error,
  // which are read after synthesize returns. The clock is checked as a chunk arrives.
  auto on_audio = [&](std::span<const int16_t> samples) {
    if (std::chrono::steady_clock::now() > deadline) {
      timed_out = true;
      return false;
    }
    if (!writer) {
      // The file appears at its name only when it is complete.
      const std::string cannot = fmt::format("could not open {} for writing", *o.out);
      auto file = OutputFile::create(*o.out, 0600);
      if (!file) {
        error = file_error(cannot, file.error());
        return false;
      }
      auto created = WavWriter::create(std::move(*file), uint32_t(rate), 1,
                                       {.publish = WavWriterOptions::Publish::at_finish});
      if (!created) {
        error = cannot;
        return false;
      }
      writer = std::move(*created);
    }
    if (auto written = writer->append(samples); !written) {
      error = write_failed(*o.out, written.error());
      return false;
    }
    frames += int64_t(samples.size());
    return true;
  };
  auto on_word = [&](const SpokenWord& w) {
    Utf16Range r = word_range(offsets, w.position, w.length);
    // Marks wait here because a later chunk can still fail the render. Multiplying before dividing
    // keeps the milliseconds: sample 11025 at 22050 Hz gives 500, where dividing first would give
    // 0.
    marks.push_back(Json{{"type", "mark"},
                         {"atMs", w.sample * 1000 / rate},
                         {"loc", r.loc},
                         {"len", r.len}});
  };
  // An error already set by on_audio is kept, as it names the file problem that stopped the
  // synthesis.
  if (auto spoken = engine.synthesize(text, on_audio, on_word); !spoken && !error) {
    error = spoken.error().message();
  }
  // These checks come before finish, so a render stopped halfway is not published under the output
  // name.
  if (error) return out.fail(*error);
  if (timed_out) return out.fail("the voice did not finish within ten minutes");
  if (!writer) return out.fail("the voice produced no audio at all");

  if (auto finished = writer->finish(); !finished) return out.fail(write_failed(*o.out, finished.error()));
  for (const Json& m : marks) out.print(m);
  // The file has one channel, so samples and frames are the same count: 33075 at 22050 Hz is 1500
  // ms.
  out.print(Json{{"type", "done"},
                 {"ms", frames * 1000 / rate},
                 {"sampleRate", rate},
                 {"frames", frames}});
  return 0;
}

int preview(SpeechEngine& engine, const std::vector<std::string>& args, std::istream& in,
            LineOut& out) {
  // Pitch is not an option here: "--pitch 2" is skipped as two unknown words.
  SpeakOptions o = read_options(args, false);
  std::string text = read_text(in);
  if (trim_white_space(text).empty()) text = kPreviewSentence;
  if (o.voice && !engine.select_voice(*o.voice)) {
    return out.fail(fmt::format("no voice with identifier {} is installed", *o.voice));
  }
  engine.set_rate(o.rate);

  const auto deadline = std::chrono::steady_clock::now() + kPreviewLimit;
  // The whole speech is held in memory, so the sound server is contacted only after synthesis has
  // succeeded.
  std::vector<int16_t> audio;
  auto spoken = engine.synthesize(
      text,
      [&](std::span<const int16_t> s) {
        audio.insert(audio.end(), s.begin(), s.end());
        return std::chrono::steady_clock::now() < deadline;
      },
      [](const SpokenWord&) {});
  if (!spoken) return out.fail(spoken.error().message());
  // Synthesis stopped by the callback at the deadline need not come back as an engine error, so
  // the clock is read again before cut-off audio could be played.
  if (std::chrono::steady_clock::now() >= deadline) {
    return out.fail("the voice did not finish speaking");
  }
  constexpr std::string_view kNoSoundServer =
      "No sound server answered, so the voice cannot be played. Start PulseAudio or PipeWire, then try again.";
  auto connection = PulseConnection::connect(kPulseAnswerTimeout);
  if (!connection) return out.fail(kNoSoundServer);
  // Playback gets what synthesis left of the same deadline: after 20 s of synthesis, 100 of the
  // 120 s remain.
  switch (play_pcm16(**connection, audio, uint32_t(engine.sample_rate()), deadline)) {
    case PlaybackEnd::Played:
      break;
    case PlaybackEnd::ServerGone:
      return out.fail(kNoSoundServer);
    case PlaybackEnd::OutOfTime:
      return out.fail("the voice did not finish speaking");
  }
  out.print(Json{{"type", "done"}});
  return 0;
}

}  // namespace

int run_speak(const std::vector<std::string>& args, std::istream& in, LineOut& out) {
  if (args.empty()) return out.fail(kSpeakUsage);
  const std::string& word = args[0];
  // Checked before the engine is asked for, so a mistyped command is answered without starting it.
  if (word != "voices" && word != "render" && word != "preview") {
    return out.fail(fmt::format("unknown speak command: {}", word));
  }
  auto engine = SpeechEngine::get();
  if (!engine) return out.fail(engine.error().message());
  std::vector<std::string> rest(args.begin() + 1, args.end());
  if (word == "voices") return voices(**engine, out);
  if (word == "render") return render(**engine, rest, in, out);
  return preview(**engine, rest, in, out);
}

int speak_subcommand(const Invocation& invocation) {
  LineOut out;
  return run_speak(invocation.args, std::cin, out);
}

}  // namespace bm::helper
