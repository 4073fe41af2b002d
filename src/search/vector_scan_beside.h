// The meaning arm's scan run beside the search's other work: the query is
// embedded on a thread of its own while the archive lock is held for the
// text arms, and a thread kept for the search scans every stored vector the
// moment the vector is there and a hold of the lock offers it a plan,
// reading only the held copy. Each hold takes the scan back before it ends;
// a vector that has not come by then is not waited for there (the embedding
// may be a network request), and the next hold offers its own plan.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "search/vector_arm.h"

namespace bm::search {

// The query vector passed from the thread that embeds it to the scan that
// waits for it, or the news that it is no longer waited for.
class QueryVectorHandoff {
 public:
  // By the embedding thread, once: the vector, or none when embedding failed.
  void put(const std::optional<QueryVector>& vector);
  // Whoever waits stops waiting; a vector put later is not scanned.
  void give_up();
  // Blocks until the vector is put or the wait is given up: the vector (it
  // does not change once put) or none.
  const QueryVector* wait();
  // The vector, when it has been put; none otherwise, without waiting.
  const QueryVector* vector_now();

 private:
  std::mutex lock_;
  std::condition_variable changed_;
  bool put_ = false;
  bool given_up_ = false;
  std::optional<QueryVector> vector_;
};

// The scan of one search on a thread of its own, started before the first
// hold so that a later hold wakes a waiting thread rather than starting one
// (a thread just started waits for a core behind the one that started it).
// It scans once: the first plan offered while the vector is there.
class VectorScanBeside {
 public:
  explicit VectorScanBeside(std::shared_ptr<QueryVectorHandoff> handoff) : handoff_(std::move(handoff)) {}
  VectorScanBeside(const VectorScanBeside&) = delete;
  VectorScanBeside& operator=(const VectorScanBeside&) = delete;
  ~VectorScanBeside();

  // Starts the thread; without a thread to be had nothing starts, and take
  // then scans on its caller's thread.
  void start();
  // A plan offered to the thread for one hold of the lock, taken back (its
  // scan waited for, if begun) by take or when the offer goes, so that no
  // early return leaves the thread reading a plan that is gone.
  class Offer {
   public:
    explicit Offer(VectorScanBeside* beside) : beside_(beside) {}
    Offer(Offer&& other) noexcept : beside_(std::exchange(other.beside_, nullptr)) {}
    Offer& operator=(Offer&&) = delete;
    ~Offer() { take(); }
    // Before the hold ends: the plan's scan when the vector has come
    // (waited for, or scanned here when the thread has not begun it), else
    // none; the plan is no longer offered either way.
    std::optional<std::vector<int64_t>> take() {
      auto* beside = std::exchange(beside_, nullptr);
      return beside ? beside->take_back() : std::nullopt;
    }

   private:
    VectorScanBeside* beside_;
  };

  // Under a hold of the lock: the plan to scan once the vector is there (a
  // plan that does not scan is offered as none). The plan, and the copy it
  // views, must stay as they are while the offer stands.
  [[nodiscard]] Offer offer(const VectorArmPlan& plan);

 private:
  void serve();
  std::optional<std::vector<int64_t>> take_back();

  std::shared_ptr<QueryVectorHandoff> handoff_;
  std::mutex lock_;
  std::condition_variable changed_;
  const VectorArmPlan* plan_ = nullptr;
  bool scanning_ = false;
  bool scanned_once_ = false;
  bool stopping_ = false;
  std::optional<std::vector<int64_t>> found_;
  std::thread thread_;
};

}  // namespace bm::search
