// Routes every front-end call by exact name to its bound handler, inline on
// the delivering thread or as a task: quick tasks share a small pool, and
// tasks that may wait minutes on a server get threads of their own so they
// never hold the threads the quick ones need.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include <asio/strand.hpp>
#include <asio/thread_pool.hpp>

#include "app/command_call.h"
#include "app/command_table.h"
#include "core/blocking_pool.h"

namespace bm::app {

// A handler reads its arguments from the call and returns the JSON result or
// an error; the dispatcher answers the call with it.
using Handler = std::function<Result<Json>(CommandCall&)>;

// How long a task command may wait: Long ones wait on something outside the
// program (a model server, a feed, a sign-in service, a device, the sound
// server), whose silence may last minutes, or work as long as their input
// (copying dropped files), so they run on threads of their own and never
// hold the few task threads quick commands answer from.
enum class Wait { Short, Long };

// Whether a task command's answers keep the order its calls came in: a page
// typing a query wants the answer to its last search after the earlier ones,
// so such calls run one after another, beside every other command.
enum class Order { Any, AsSent };

class Dispatcher {
 public:
  // Long waits beyond this many at once queue for a free thread; no person
  // starts that many model requests at a time.
  static constexpr size_t kMaxLongWaits = 64;
  // An inline command running this long is logged with its name and time.
  static constexpr std::chrono::milliseconds kSlowInline{20};

  explicit Dispatcher(size_t task_threads = 4);
  ~Dispatcher();
  Dispatcher(const Dispatcher&) = delete;
  Dispatcher& operator=(const Dispatcher&) = delete;

  // Binds a handler to a name of the command table; a name outside the table
  // is a programming error and is refused, and so is a Long wait or an
  // order on an inline command (it answers before the next call is read).
  Status bind(std::string_view name, Handler handler, Wait wait = Wait::Short, Order order = Order::Any);
  bool is_bound(std::string_view name) const;

  // True when the call was taken (it is answered now or by its task); false
  // when no command has that name, and the shell answers "Command {} not found".
  bool dispatch_command(CommandCall call);

  // Waits for every task started so far (end of headless input, tests).
  void wait_for_tasks();
  // The same for at most `limit`; false when some are still running then.
  bool wait_for_tasks_for(std::chrono::milliseconds limit);

  // The shell's own text for a name no command has.
  static std::string not_found_text(std::string_view name);

 private:
  using Strand = asio::strand<asio::thread_pool::executor_type>;
  struct Binding {
    Handler handler;
    Wait wait = Wait::Short;
    // Calls of an AsSent command queue here, one at a time on the pool.
    std::optional<Strand> in_order;
  };
  static void run(const Handler& handler, CommandCall& call);

  std::unordered_map<std::string, Binding> handlers_;
  std::unique_ptr<asio::thread_pool> pool_;
  BlockingPool long_waits_{kMaxLongWaits};
  std::mutex pending_mu_;
  std::condition_variable pending_cv_;
  size_t pending_ = 0;
};

}  // namespace bm::app
