// The blocking pool: jobs past the thread limit wait their turn and all run;
// the idle wait reports a job still held.
#include "core/blocking_pool.h"

#include <condition_variable>
#include <mutex>

#include <gtest/gtest.h>

namespace bm {
namespace {

using namespace std::chrono_literals;

TEST(BlockingPool, JobsPastTheLimitQueueAndAllRun) {
  BlockingPool pool(2);
  std::mutex mu;
  std::condition_variable cv;
  int started = 0;
  int max_at_once = 0;
  int inside = 0;
  bool release = false;
  for (int i = 0; i < 5; ++i)
    pool.spawn([&] {
      std::unique_lock lock(mu);
      ++started;
      max_at_once = std::max(max_at_once, ++inside);
      cv.notify_all();
      cv.wait(lock, [&] { return release; });
      --inside;
    });
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, 60s, [&] { return started == 2; }));
  }
  EXPECT_EQ(pool.running(), 5u) << "three wait in the queue";
  EXPECT_FALSE(pool.wait_idle_for(1ms)) << "held jobs are not idle";
  {
    std::lock_guard lock(mu);
    release = true;
    cv.notify_all();
  }
  EXPECT_TRUE(pool.wait_idle_for(60s));
  pool.join_all();
  EXPECT_EQ(started, 5);
  EXPECT_EQ(max_at_once, 2);
  EXPECT_EQ(pool.running(), 0u);
}

}  // namespace
}  // namespace bm
