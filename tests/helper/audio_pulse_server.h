// A private PulseAudio server for one test, started and stopped through
// scripts/ci/pulseaudio.sh: a null sink "bm_null_sink" (the default sink) and
// a 440 Hz test microphone "bm_test_mic" (the default source). Also the small
// audio readers the recording and speech tests share.
#pragma once

#include <signal.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <numbers>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/child_process.h"
#include "tests/helper/helper_harness.h"

namespace bm::helper::testing {

class PulseServer {
 public:
  PulseServer() {
    if (start()) address_ = "unix:" + (dir_.path() / "native").string();
  }
  ~PulseServer() {
    signal(SIGCONT);  // a frozen server would not hear the stop
    (void)run_child(script({"stop", dir_.path().string()}), {});
  }
  PulseServer(const PulseServer&) = delete;
  PulseServer& operator=(const PulseServer&) = delete;

  bool ok() const { return !address_.empty(); }
  // The environment a client of this server needs.
  std::vector<std::pair<std::string, std::optional<std::string>>> env() const {
    return {{"PULSE_SERVER", address_}};
  }
  const TempDir& dir() const { return dir_; }

  // Runs a PulseAudio tool (pactl, paplay) against this server.
  ChildSpec tool(const std::string& name, std::vector<std::string> args) const {
    ChildSpec spec;
    spec.program = "/usr/bin/" + name;
    spec.args = std::move(args);
    spec.env = env();
    spec.stdin_mode = ChildStream::Null;
    return spec;
  }
  // Sends `sig` to the server process (SIGSTOP freezes it, SIGCONT thaws it).
  void signal(int sig) const {
    std::string pid = read_file((dir_.path() / "server.pid").string());
    if (!pid.empty()) ::kill(pid_t(std::stol(pid)), sig);
  }
  // Ends the server and starts a new one at the same address.
  bool restart() {
    auto out = run_child(script({"stop", dir_.path().string()}), {}, {.timeout = std::chrono::seconds(30)});
    EXPECT_TRUE(out && out->exit.success());
    return start();
  }

  void pactl(std::vector<std::string> args) const {
    auto out = run_child(tool("pactl", args), {}, {.timeout = std::chrono::seconds(10)});
    ASSERT_TRUE(out && out->exit.success())
        << "pactl " << ::testing::PrintToString(args) << ": "
        << (out ? out->stderr_text : out.error().message());
  }

 private:
  bool start() {
    auto out = run_child(script({"start", dir_.path().string()}), {}, {.timeout = std::chrono::seconds(30)});
    if (!out || !out->exit.success()) {
      ADD_FAILURE() << "the private PulseAudio server did not start: "
                    << (out ? out->stderr_text : out.error().message());
      return false;
    }
    return true;
  }
  static ChildSpec script(std::vector<std::string> args) {
    ChildSpec spec;
    spec.program = "/bin/bash";
    spec.args = {std::string(BM_SOURCE_DIR) + "/scripts/ci/pulseaudio.sh"};
    spec.args.insert(spec.args.end(), args.begin(), args.end());
    spec.stdin_mode = ChildStream::Null;
    return spec;
  }
  TempDir dir_;
  std::string address_;
};

struct WavFile {
  uint32_t riff_size = 0;
  uint16_t channels = 0;
  uint32_t sample_rate = 0;
  uint32_t data_size = 0;
  std::vector<int16_t> samples;  // everything after the 44-byte header
};

inline uint32_t le32(const std::string& b, size_t at) {
  return uint32_t(uint8_t(b[at])) | uint32_t(uint8_t(b[at + 1])) << 8 |
         uint32_t(uint8_t(b[at + 2])) << 16 | uint32_t(uint8_t(b[at + 3])) << 24;
}

// Reads a canonical 44-byte-header WAV; fails the test when the layout is off.
inline WavFile read_wav(const std::string& path) {
  WavFile w;
  std::string b = read_file(path);
  EXPECT_GE(b.size(), 44u);
  if (b.size() < 44) return w;
  EXPECT_EQ(b.substr(0, 4), "RIFF");
  EXPECT_EQ(b.substr(8, 8), "WAVEfmt ");
  EXPECT_EQ(b.substr(36, 4), "data");
  w.riff_size = le32(b, 4);
  w.channels = uint16_t(uint8_t(b[22]) | uint8_t(b[23]) << 8);
  w.sample_rate = le32(b, 24);
  w.data_size = le32(b, 40);
  w.samples.resize((b.size() - 44) / 2);
  for (size_t i = 0; i < w.samples.size(); ++i) {
    w.samples[i] = int16_t(uint8_t(b[44 + 2 * i]) | uint8_t(b[45 + 2 * i]) << 8);
  }
  return w;
}

// Relative strength of one frequency in the samples (Goertzel), 0..~0.5 for
// a full-scale sine at that frequency.
inline double tone_level(const std::vector<int16_t>& s, double freq, double rate) {
  if (s.empty()) return 0;
  double k = 2 * std::cos(2 * std::numbers::pi * freq / rate);
  double a = 0, b = 0;
  for (int16_t v : s) {
    double x = v / 32768.0 + k * a - b;
    b = a;
    a = x;
  }
  double power = a * a + b * b - k * a * b;
  return std::sqrt(std::max(power, 0.0)) / double(s.size());
}

// The strongest tone_level over half-second windows: how clearly the tone
// sounds where it sounds at all, however long the rest of the recording is.
inline double loudest_tone_level(const std::vector<int16_t>& s, double freq, double rate) {
  const size_t window = size_t(rate / 2);
  double best = 0;
  for (size_t at = 0; at + window <= s.size(); at += window / 2) {
    std::vector<int16_t> part(s.begin() + std::ptrdiff_t(at), s.begin() + std::ptrdiff_t(at + window));
    best = std::max(best, tone_level(part, freq, rate));
  }
  return best;
}

}  // namespace bm::helper::testing
