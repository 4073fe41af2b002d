// The meaning arm's scan run beside the text arms: the query is embedded on
// a thread of its own while the archive lock is held for the text arms, and
// the scan of every stored vector starts the moment the vector comes, on
// another thread, reading only the held copy. It is joined before the hold
// ends; a vector that has not come by then is not waited for there (the
// embedding may be a network request), and the arm runs once it comes.
#pragma once

#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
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

 private:
  std::mutex lock_;
  std::condition_variable changed_;
  bool put_ = false;
  bool given_up_ = false;
  std::optional<QueryVector> vector_;
};

// The scan of a plan on a thread of its own. The plan (and the copy it
// views) must stay as they are until it is joined.
class VectorScanBeside {
 public:
  VectorScanBeside() = default;
  VectorScanBeside(const VectorScanBeside&) = delete;
  VectorScanBeside& operator=(const VectorScanBeside&) = delete;
  ~VectorScanBeside() { join(); }

  // Starts the thread when the plan scans: it waits for the vector and
  // scans as soon as it comes. Without a thread to be had nothing starts.
  void start(const VectorArmPlan& plan, std::shared_ptr<QueryVectorHandoff> handoff);
  // Gives up waiting for the vector and joins: what the scan found, or none
  // when it did not run.
  std::optional<std::vector<int64_t>> join();

 private:
  std::shared_ptr<QueryVectorHandoff> handoff_;
  std::future<std::optional<std::vector<int64_t>>> scan_;
};

}  // namespace bm::search
