// The program's end as stop_waits runs it: its stop set at once (the
// workers' own flag), running answers given their time, and those still
// running after it cancelled.
#include "app/app_state.h"

#include <gtest/gtest.h>

#include <thread>

namespace bm::app {
namespace {

using namespace std::chrono_literals;

TEST(StopWaits, TheStopComesAtOnceAndAnswersGetTheirTimeBeforeTheCancel) {
  auto workers_flag = std::make_shared<jobs::WorkerStop>();
  auto state = new_app_state(nullptr, "", std::make_shared<BackgroundWork>(workers_flag));
  EXPECT_EQ(state->stop, workers_flag) << "the program's stop is the flag the workers read";

  // An answer that ends within its time is left alone, and the wait ends with it.
  auto quick = std::make_unique<RunningAnswer>(state->answer_requests);
  auto quick_flag = quick->flag();
  std::thread ends_on_stop([&] {
    while (!state->stop->is_set()) std::this_thread::sleep_for(1ms);
    quick.reset();
  });
  stop_waits(*state, 10min);
  ends_on_stop.join();
  EXPECT_TRUE(state->stop->is_set());
  EXPECT_FALSE(quick_flag->load());
  EXPECT_EQ(state->answer_requests->size(), 0u);

  // One still running after its time is cancelled, and so is one when no time is given.
  for (auto grace : {50ms, 0ms}) {
    RunningAnswer slow(state->answer_requests);
    stop_waits(*state, grace);
    EXPECT_TRUE(slow.flag()->load()) << grace.count();
  }
  EXPECT_EQ(state->answer_requests->size(), 0u);
}

// An answer a command starts after the end (its task had not begun yet)
// begins cancelled, also when every answer had ended within its time.
TEST(StopWaits, AnAnswerStartedAfterTheEndBeginsCancelled) {
  auto state = new_app_state(nullptr, "", std::make_shared<BackgroundWork>(std::make_shared<jobs::WorkerStop>()));
  stop_waits(*state, 10min);
  RunningAnswer late(state->answer_requests);
  EXPECT_TRUE(late.flag()->load());
  EXPECT_TRUE(state->answer_requests->add("ask-1")->load());
}

}  // namespace
}  // namespace bm::app
