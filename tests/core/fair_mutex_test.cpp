// The fair mutex hands itself over in the order it was asked for, however
// eagerly the thread that let it go asks again.
#include "core/fair_mutex.h"

#include <gtest/gtest.h>

#include <mutex>
#include <thread>
#include <vector>

namespace bm {
namespace {

// The order in which `waiters` threads, queued one after another behind the
// holder, and then the holder itself, asking again the moment it lets go,
// take the mutex (the holder is -1). Each thread is known to be queued before
// the next starts: the test waits for that event, never for a time.
std::vector<int> order_taken(FairMutex& mu, int waiters) {
  std::vector<int> order;
  std::vector<std::thread> threads;
  mu.lock();
  for (int i = 0; i < waiters; ++i) {
    threads.emplace_back([&, i] {
      std::lock_guard guard(mu);
      order.push_back(i);
    });
    while (mu.waiting() < static_cast<size_t>(i) + 1) std::this_thread::yield();
  }
  mu.unlock();
  {
    std::lock_guard guard(mu);
    order.push_back(-1);
  }
  for (auto& t : threads) t.join();
  return order;
}

// With no barging window, as once the longest waiter has waited past it.
TEST(FairMutex, WaitersTakeItInTheOrderTheyAsked) {
  FairMutex mu(FairMutex::Clock::duration::zero());
  EXPECT_EQ(order_taken(mu, 6), (std::vector<int>{0, 1, 2, 3, 4, 5, -1}));
  EXPECT_EQ(mu.waiting(), 0u);
}

// Within the window a thread that finds it free may go ahead of the waiters
// (when it comes before the woken one), who still follow in their order.
TEST(FairMutex, WithinTheWindowTheWaitersKeepTheirOrder) {
  FairMutex mu(std::chrono::hours(1));
  auto order = order_taken(mu, 3);
  ASSERT_EQ(order.size(), 4u);
  std::erase(order, -1);
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
}

}  // namespace
}  // namespace bm
