// A scriptable stand-in for the helper's "record" subcommand: a bash script
// written into the test's folder, whose "record start" body the test gives
// (what to print, how much audio to write, whether to heed "stop"). The
// recorder runs it as it runs the real helper: a child process with pipes.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

#include <fmt/format.h>

namespace bm::audio::testing {

// Lines the script's start body can use.
inline constexpr const char* kStartedLine =
    R"(echo '{"type":"record-started","path":"x","sampleRate":48000,"channels":1,"bytesPerSecond":96000}')";

struct FakeRecorderScript {
  // What "record permissions" prints.
  std::string permissions =
      R"(echo '{"type":"record-permissions","microphone":"authorized","screenRecording":true}')";
  std::string devices =
      R"(echo '{"type":"record-devices","devices":[{"uid":"mic-1","name":"Desk mic","default":true}]}')";
  // The body of "record start"; "$out" is the WAV path. Helpers:
  //   wav_header        a 44-byte header whose sizes say 0 (never updated)
  //   samples N         appends N bytes of silence
  //   wait_stop         reads stdin up to "stop" or its end
  std::string start;
};

// Writes the script as an executable file and answers its path.
inline std::filesystem::path write_fake_recorder(const std::filesystem::path& dir, const FakeRecorderScript& s,
                                                 const std::string& name = "fake-helper") {
  std::filesystem::path path = dir / name;
  std::ofstream out(path, std::ios::trunc);
  out << "#!/bin/bash\n"
      << "wav_header() { printf 'RIFF\\x24\\x00\\x00\\x00WAVEfmt "
         "\\x10\\x00\\x00\\x00\\x01\\x00\\x01\\x00\\x80\\xbb\\x00\\x00\\x00\\x77\\x01\\x00\\x02\\x00\\x10\\x00"
         "data\\x00\\x00\\x00\\x00' > \"$out\"; }\n"
      << "samples() { head -c \"$1\" /dev/zero >> \"$out\"; }\n"
      << "wait_stop() { while read -r line; do [ \"$line\" = stop ] && return; done; }\n"
      << "case \"$1 $2\" in\n"
      << "  'record permissions'|'record request-microphone') " << s.permissions << " ;;\n"
      << "  'record devices') " << s.devices << " ;;\n"
      << "  'record start') out=\"$4\"\n" << s.start << "\n ;;\n"
      << "esac\n";
  out.close();
  ::chmod(path.c_str(), 0755);
  return path;
}

// A start body that answers at once, writes `bytes` of audio, waits for the
// stop and reports it.
inline std::string recording_of(uint64_t bytes) {
  return fmt::format(
      "wav_header\n{}\nsamples {}\nwait_stop\n"
      "echo '{{\"type\":\"record-stopped\",\"frames\":{},\"elapsedMs\":0,\"bytes\":{}}}'",
      kStartedLine, bytes, bytes / 2, bytes + 44);
}

}  // namespace bm::audio::testing
