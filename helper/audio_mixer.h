// The two-source mixer of a microphone-plus-system recording: each source
// queues up to five seconds; a drain sums equal stretches with clamping.
#pragma once

#include <cstdint>
#include <deque>
#include <mutex>
#include <span>
#include <vector>

namespace bm::helper {

class Mixer {
 public:
  enum class Lane { mic, system };
  static constexpr size_t kMaxQueued = 240'000;  // five seconds at 48 kHz

  void push(std::span<const int16_t> samples, Lane lane);
  void reset();
  // Exactly `frames` mixed samples; a lane that is short contributes silence.
  std::vector<int16_t> drain(int64_t frames);
  // Drains as many frames as the longer lane holds.
  std::vector<int16_t> drain_all();
  // Whether audio was discarded since the last call; clears the flag.
  bool take_dropped();

 private:
  std::mutex mutex_;
  std::deque<int16_t> mic_;
  std::deque<int16_t> system_;
  bool dropped_ = false;
};

}  // namespace bm::helper
