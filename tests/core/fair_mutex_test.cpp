// The fair mutex hands itself over in the order it was asked for, however
// eagerly the thread that let it go asks again.
#include "core/fair_mutex.h"

#include <gtest/gtest.h>

#include <mutex>
#include <thread>
#include <vector>

namespace bm {
namespace {

// Waits for an event (a thread has queued), never for a length of time.
void until_waiting(const FairMutex& mu, size_t n) {
  while (mu.waiting() < n) std::this_thread::yield();
}

// With no barging window, as once the longest waiter has waited past it.
TEST(FairMutex, WaitersTakeItInTheOrderTheyAsked) {
  FairMutex mu(FairMutex::Clock::duration::zero());
  std::vector<int> order;
  std::vector<std::thread> threads;
  mu.lock();
  for (int i = 0; i < 6; ++i) {
    threads.emplace_back([&, i] {
      std::lock_guard guard(mu);
      order.push_back(i);
    });
    until_waiting(mu, static_cast<size_t>(i) + 1);
  }
  // The holder lets go and asks again at once: it goes behind all six.
  mu.unlock();
  {
    std::lock_guard guard(mu);
    order.push_back(-1);
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4, 5, -1}));
  EXPECT_EQ(mu.waiting(), 0u);
}

// Within the window a thread that finds it free goes ahead of the waiters,
// who still follow in their order.
TEST(FairMutex, WithinTheWindowAFreeMutexIsTakenAtOnce) {
  FairMutex mu(std::chrono::hours(1));
  std::vector<int> order;
  std::vector<std::thread> threads;
  mu.lock();
  for (int i = 0; i < 3; ++i) {
    threads.emplace_back([&, i] {
      std::lock_guard guard(mu);
      order.push_back(i);
    });
    until_waiting(mu, static_cast<size_t>(i) + 1);
  }
  mu.unlock();
  {
    std::lock_guard guard(mu);
    order.push_back(-1);
  }
  for (auto& t : threads) t.join();
  ASSERT_EQ(order.size(), 4u);
  // Barging happens only when the woken waiter has not yet taken it, so -1
  // may come anywhere; the waiters keep their order around it.
  std::vector<int> waiters;
  for (int v : order)
    if (v >= 0) waiters.push_back(v);
  EXPECT_EQ(waiters, (std::vector<int>{0, 1, 2}));
}

}  // namespace
}  // namespace bm
