// Mixer queues and the clamped sum.
#include "helper/audio_mixer.h"

#include <algorithm>
#include <utility>

namespace bm::helper {

void Mixer::push(std::span<const int16_t> samples, Lane lane) {
  std::lock_guard lock(mutex_);
  auto& list = lane == Lane::mic ? mic_ : system_;
  list.insert(list.end(), samples.begin(), samples.end());
  // With 239,000 samples queued, a push of 2,000 makes 241,000, so the first 1,000 are erased.
  // Each lane is limited separately, but they share the dropped flag.
  if (list.size() > kMaxQueued) {
    // The oldest audio goes, never the newest.
    list.erase(list.begin(), list.begin() + std::ptrdiff_t(list.size() - kMaxQueued));
    dropped_ = true;
  }
}

void Mixer::reset() {
  std::lock_guard lock(mutex_);
  mic_.clear();
  system_.clear();
  dropped_ = false;
}

// Takes up to the requested number of samples from each lane under the lock, then mixes the copies
// outside it so pushes are not held up. Fewer than one frame gives an empty result.
std::vector<int16_t> Mixer::drain(int64_t frames) {
  if (frames < 1) return {};
  size_t n = size_t(frames);
  std::vector<int16_t> mic, system;
  {
    std::lock_guard lock(mutex_);
    size_t m = std::min(n, mic_.size());
    size_t s = std::min(n, system_.size());
    mic.assign(mic_.begin(), mic_.begin() + std::ptrdiff_t(m));
    system.assign(system_.begin(), system_.begin() + std::ptrdiff_t(s));
    mic_.erase(mic_.begin(), mic_.begin() + std::ptrdiff_t(m));
    system_.erase(system_.begin(), system_.begin() + std::ptrdiff_t(s));
  }
  std::vector<int16_t> out(n);
  for (size_t i = 0; i < n; ++i) {
    // Summed in 32 bits because two samples can exceed 16: 30000 + 10000 = 40000 is clamped to
    // 32767.
    int32_t v = (i < mic.size() ? mic[i] : 0) + (i < system.size() ? system[i] : 0);
    out[i] = int16_t(std::clamp(v, -32768, 32767));
  }
  return out;
}

std::vector<int16_t> Mixer::drain_all() {
  size_t longest;
  {
    // The lock must be released before drain, which takes the same non-recursive mutex. Samples
    // pushed in between may stay queued.
    std::lock_guard lock(mutex_);
    longest = std::max(mic_.size(), system_.size());
  }
  return drain(int64_t(longest));
}

bool Mixer::take_dropped() {
  std::lock_guard lock(mutex_);
  return std::exchange(dropped_, false);
}

}  // namespace bm::helper
