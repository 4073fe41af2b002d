// Exact-name dispatch; task commands answer from the pool (in the order sent
// where the command asks it) or, when they may wait long, from a thread of
// their own; a handler that throws is answered
// with its text rather than leaving the page waiting.
#include "app/dispatcher.h"

#include <sys/resource.h>

#include <chrono>

#include <asio/post.hpp>

#include "core/log.h"
#include "jobs/job_helpers.h"
#include "store/archive_db.h"

namespace bm::app {

Dispatcher::Dispatcher(size_t task_threads)
    : pool_(std::make_unique<asio::thread_pool>(task_threads)) {}

Dispatcher::~Dispatcher() {
  pool_->join();
  long_waits_.join_all();
}

std::string Dispatcher::not_found_text(std::string_view name) {
  return fmt::format("Command {} not found", name);
}

Status Dispatcher::bind(std::string_view name, Handler handler, Wait wait, Order order) {
  const CommandSpec* spec = find_command_spec(name);
  if (!spec) return fail(AppError::msg(fmt::format("no command named {} in the command table", name)));
  if (wait == Wait::Long && spec->mode == Mode::Inline)
    return fail(AppError::msg(fmt::format("command {} runs inline and cannot wait long", name)));
  if (order == Order::AsSent && (spec->mode == Mode::Inline || wait == Wait::Long))
    return fail(AppError::msg(fmt::format("command {} cannot queue its calls in order", name)));
  Binding binding{std::move(handler), wait, std::nullopt};
  if (order == Order::AsSent) binding.in_order.emplace(asio::make_strand(pool_->get_executor()));
  handlers_[std::string(name)] = std::move(binding);
  return {};
}

bool Dispatcher::is_bound(std::string_view name) const {
  return handlers_.count(std::string(name)) > 0;
}

namespace {

// A command that failed because the archive's disk is full says which disk
// and what to do, not SQLite's or the system's bare words, which the log keeps.
AppError as_answered(const std::string& command, AppError error) {
  if (!store::archive_disk_full(error)) return error;
  log::get("brindlemoor.app.commands")
      ->warn("a command failed on a full disk command={} error={}", command, error.message());
  return AppError::msg(std::string(jobs::kArchiveDiskFull));
}

}  // namespace

void Dispatcher::run(const Handler& handler, CommandCall& call) {
  try {
    Result<Json> r = handler(call);
    if (r) call.resolve(*r);
    else call.reject(as_answered(call.command(), memory_needed_for(std::move(r).error(), call.command())));
  } catch (...) {
    // Memory running out is said as that, for this command, never as the
    // library's own word for it ("std::bad_alloc").
    AppError error = memory_needed_for(error_from_thrown(std::current_exception()), call.command());
    log::get("brindlemoor.app")->error("command handler threw command={} error={}", call.command(), error.message());
    call.reject(std::move(error));
  }
}

namespace {

// What the calling thread has used so far: its CPU time, the times it waited
// (a lock, a sleep, the disk), the times it was put aside for another thread,
// and the page faults that read the disk.
struct ThreadUse {
  double cpu_ms = 0;
  long waits = 0;
  long preempted = 0;
  long disk_faults = 0;
};

ThreadUse thread_use() {
  struct rusage u {};
  ::getrusage(RUSAGE_THREAD, &u);
  auto ms = [](const timeval& t) { return t.tv_sec * 1e3 + t.tv_usec / 1e3; };
  return {ms(u.ru_utime) + ms(u.ru_stime), u.ru_nvcsw, u.ru_nivcsw, u.ru_majflt};
}

}  // namespace

bool Dispatcher::dispatch_command(CommandCall call) {
  const CommandSpec* spec = find_command_spec(call.command());
  if (!spec) return false;
  auto it = handlers_.find(call.command());
  // A command whose subsystem is not built into this program does not exist
  // for the page yet.
  if (it == handlers_.end()) return false;
  const Binding& binding = it->second;
  if (spec->mode == Mode::Inline) {
    const auto began = std::chrono::steady_clock::now();
    const ThreadUse before = thread_use();
    std::string name = call.command();
    run(binding.handler, call);
    // Every call after it waited this long; the log names the rare one, so a
    // slow answer seen by the page can be told from a wait outside the
    // program, and its own work from waiting.
    const auto took = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - began);
    if (took >= kSlowInline) {
      const ThreadUse after = thread_use();
      log::get("brindlemoor.app.commands")
          ->info("a quick command held the command loop command={} ms={:.1f} cpu_ms={:.1f} waits={} preempted={} "
                 "disk_faults={}",
                 name, took.count(), after.cpu_ms - before.cpu_ms, after.waits - before.waits,
                 after.preempted - before.preempted, after.disk_faults - before.disk_faults);
    }
    return true;
  }
  {
    std::lock_guard lock(pending_mu_);
    ++pending_;
  }
  auto shared = std::make_shared<CommandCall>(std::move(call));
  auto task = [this, handler = binding.handler, shared] {
    run(handler, *shared);
    std::lock_guard lock(pending_mu_);
    if (--pending_ == 0) pending_cv_.notify_all();
  };
  if (binding.wait == Wait::Long) long_waits_.spawn(std::move(task));
  else if (binding.in_order) asio::post(*binding.in_order, std::move(task));
  else asio::post(*pool_, std::move(task));
  return true;
}

void Dispatcher::wait_for_tasks() {
  std::unique_lock lock(pending_mu_);
  pending_cv_.wait(lock, [this] { return pending_ == 0; });
}

bool Dispatcher::wait_for_tasks_for(std::chrono::milliseconds limit) {
  std::unique_lock lock(pending_mu_);
  return pending_cv_.wait_for(lock, limit, [this] { return pending_ == 0; });
}

}  // namespace bm::app
