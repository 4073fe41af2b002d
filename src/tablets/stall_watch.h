// The watch beside a blocking libssh call (internal to the tablet session):
// it ends the connection when the tablet sends nothing for the inactivity
// limit while the call waits, or when the caller's cancel flag is set
// meanwhile. libssh's handshake, SFTP client and channel set-up wait without
// end on a peer that went silent (the SFTP client retries a read that timed
// out) and know no cancel, so the only way out is from beside the call:
// shutting the socket down makes every such wait return with an error.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

namespace bm::tablets {

// How often a wait that nothing else wakes looks at its cancel flag.
inline constexpr std::chrono::milliseconds kCancelLook{100};

class StallWatch {
 public:
  using Clock = std::chrono::steady_clock;

  // Watches the socket `fd` (which must outlive it) on a thread of its own.
  StallWatch(int fd, std::chrono::milliseconds limit);
  StallWatch(const StallWatch&) = delete;
  StallWatch& operator=(const StallWatch&) = delete;
  ~StallWatch();

  // Watches while it lives; one at a time, on the session's own thread. The
  // cancel flag, when given, must outlive it.
  class Busy {
   public:
    explicit Busy(StallWatch* watch, const std::atomic<bool>* cancel = nullptr) : watch_(watch) {
      if (!watch_) return;
      {
        std::lock_guard lock(watch_->mu_);
        watch_->busy_since_ = Clock::now();
        watch_->cancel_ = cancel;
      }
      // A cancel is looked at more often than the silence: wake to say so.
      if (cancel) watch_->cv_.notify_all();
    }
    Busy(const Busy&) = delete;
    Busy& operator=(const Busy&) = delete;
    ~Busy() {
      if (!watch_) return;
      std::lock_guard lock(watch_->mu_);
      watch_->busy_since_.reset();
      watch_->cancel_ = nullptr;
    }

   private:
    StallWatch* watch_;
  };

  // The connection was ended (for silence or for a cancel).
  bool fired() const { return fired_; }
  // The connection was ended for the caller's cancel, not for silence.
  bool cancelled() const { return cancelled_; }

 private:
  void run();

  int fd_;
  std::chrono::milliseconds limit_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;                           // guarded by mu_
  std::optional<Clock::time_point> busy_since_;  // guarded by mu_
  const std::atomic<bool>* cancel_ = nullptr;   // the busy call's, guarded by mu_
  std::atomic<bool> fired_{false};
  std::atomic<bool> cancelled_{false};
  std::thread thread_;  // started last, joined by the destructor
};

}  // namespace bm::tablets
