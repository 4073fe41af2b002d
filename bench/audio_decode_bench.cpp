// One hour of MP3, FLAC and WAV decoded to 16 kHz mono by our decoder and
// resampler beside `ffmpeg -ac 1 -ar 16000 -f f32le`: the wall time and peak
// resident memory of each, both run as child processes so neither side's
// memory is mixed with the other's. The goal: at most 1.1 times ffmpeg's time
// and at most 1.5 times the decoded samples' own size in memory
// (samples_ratio: peak memory over 3,600 s × 16,000 × 4 bytes). The ratios
// are recorded, not judged. An odd source rate (44,056 Hz) has 16,000 kernel
// phases where 44.1 kHz has 160, so it shows what the phase cache costs.
//
// The files are made once per run with ffmpeg (pink noise with a tone, so the
// codecs have real work). `audio_decode_bench --decode-one <file>` is the
// child that decodes with our code.
#include <benchmark/benchmark.h>

#include <spawn.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/core.h>
#include <fmt/ranges.h>

#include "audio/decode.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;

struct ChildRun {
  double seconds = 0;
  double max_rss_mib = 0;
};

// Runs argv to its end; the wall time and the child's own peak memory.
ChildRun run(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  const auto start = std::chrono::steady_clock::now();
  pid_t pid = 0;
  if (posix_spawn(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0) {
    fmt::print(stderr, "could not start {}\n", argv[0]);
    std::abort();
  }
  int status = 0;
  struct rusage ru {};
  if (::wait4(pid, &status, 0, &ru) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    fmt::print(stderr, "{} failed\n", fmt::join(argv, " "));
    std::abort();
  }
  ChildRun r;
  r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  r.max_rss_mib = static_cast<double>(ru.ru_maxrss) / 1024.0;
  return r;
}

std::string self_path() { return fs::read_symlink("/proc/self/exe").string(); }

class HourFiles {
 public:
  HourFiles() {
    std::string tmpl = (fs::temp_directory_path() / "bm-decode-bench-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) std::abort();
    dir_ = tmpl;
  }
  ~HourFiles() {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  // The hour in one format, made on first use.
  fs::path get(const std::string& name, const std::vector<std::string>& codec) {
    const fs::path file = dir_ / name;
    if (fs::exists(file)) return file;
    std::vector<std::string> argv{"/usr/bin/ffmpeg", "-nostdin", "-v", "error", "-f", "lavfi",
                                  "-i",
                                  "anoisesrc=c=pink:r=48000:a=0.1:d=3600",
                                  "-f", "lavfi", "-i", "sine=f=220:r=48000:d=3600",
                                  "-filter_complex", "amix=inputs=2,pan=stereo|c0=c0|c1=0.8*c0"};
    argv.insert(argv.end(), codec.begin(), codec.end());
    argv.push_back(file.string());
    run(argv);
    return file;
  }

 private:
  fs::path dir_;
};

HourFiles& files() {
  static HourFiles f;
  return f;
}

void decode_hour(benchmark::State& state, const std::string& name,
                 const std::vector<std::string>& codec) {
  const fs::path file = files().get(name, codec);
  ChildRun ours, theirs;
  for (auto _ : state) {
    ours = run({self_path(), "--decode-one", file.string()});
    theirs = run({"/usr/bin/ffmpeg", "-nostdin", "-v", "error", "-i", file.string(), "-ac", "1",
                  "-ar", "16000", "-f", "f32le", "-y", "/dev/null"});
    state.SetIterationTime(ours.seconds);
  }
  state.counters["ours_s"] = ours.seconds;
  state.counters["ffmpeg_s"] = theirs.seconds;
  state.counters["time_ratio"] = ours.seconds / theirs.seconds;
  state.counters["ours_rss_MiB"] = ours.max_rss_mib;
  state.counters["ffmpeg_rss_MiB"] = theirs.max_rss_mib;
  state.counters["rss_ratio"] = ours.max_rss_mib / theirs.max_rss_mib;
  const double samples_mib = 3600.0 * 16000.0 * 4.0 / (1024.0 * 1024.0);
  state.counters["samples_ratio"] = ours.max_rss_mib / samples_mib;
  state.counters["file_MiB"] = static_cast<double>(fs::file_size(file)) / (1024.0 * 1024.0);
}

void BM_DecodeHourMp3(benchmark::State& state) {
  decode_hour(state, "hour.mp3", {"-ar", "44100", "-c:a", "libmp3lame", "-b:a", "128k"});
}
void BM_DecodeHourFlac(benchmark::State& state) {
  decode_hour(state, "hour.flac", {"-c:a", "flac"});
}
void BM_DecodeHourWav(benchmark::State& state) {
  decode_hour(state, "hour.wav", {"-ar", "44100", "-c:a", "pcm_s16le"});
}
void BM_DecodeHourWavOddRate(benchmark::State& state) {
  decode_hour(state, "hour-44056.wav", {"-ar", "44056", "-c:a", "pcm_s16le"});
}
BENCHMARK(BM_DecodeHourMp3)->UseManualTime()->Unit(benchmark::kSecond)->Iterations(2);
BENCHMARK(BM_DecodeHourFlac)->UseManualTime()->Unit(benchmark::kSecond)->Iterations(2);
BENCHMARK(BM_DecodeHourWav)->UseManualTime()->Unit(benchmark::kSecond)->Iterations(2);
BENCHMARK(BM_DecodeHourWavOddRate)->UseManualTime()->Unit(benchmark::kSecond)->Iterations(2);

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "--decode-one") == 0) {
    auto decoded = bm::audio::open_audio_file(argv[2]);
    if (!decoded) {
      fmt::print(stderr, "{}\n", decoded.error().message());
      return 1;
    }
    fmt::print("{} samples{}\n", decoded->samples.size(), decoded->all_zero ? ", all zero" : "");
    return 0;
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
