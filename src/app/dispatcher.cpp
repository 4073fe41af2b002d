// Exact-name dispatch; task commands answer from the pool, and a handler that
// throws is answered with its text rather than leaving the page waiting.
#include "app/dispatcher.h"

#include <asio/post.hpp>

#include "core/log.h"

namespace bm::app {

Dispatcher::Dispatcher(size_t task_threads)
    : pool_(std::make_unique<asio::thread_pool>(task_threads)), task_threads_(task_threads) {}

Dispatcher::~Dispatcher() {
  pool_->join();
}

std::string Dispatcher::not_found_text(std::string_view name) {
  return fmt::format("Command {} not found", name);
}

Status Dispatcher::bind(std::string_view name, Handler handler) {
  if (!find_command_spec(name))
    return fail(AppError::msg(fmt::format("no command named {} in the command table", name)));
  handlers_[std::string(name)] = std::move(handler);
  return {};
}

bool Dispatcher::is_bound(std::string_view name) const {
  return handlers_.count(std::string(name)) > 0;
}

void Dispatcher::run(const Handler& handler, CommandCall& call) {
  try {
    Result<Json> r = handler(call);
    if (r) call.resolve(*r);
    else call.reject(r.error());
  } catch (const std::exception& e) {
    log::get("brindlemoor.app")->error("command handler threw command={} error={}", call.command(), e.what());
    call.reject(AppError::msg(e.what()));
  }
}

bool Dispatcher::dispatch_command(CommandCall call) {
  const CommandSpec* spec = find_command_spec(call.command());
  if (!spec) return false;
  auto it = handlers_.find(call.command());
  // A command whose subsystem is not built into this program does not exist
  // for the page yet.
  if (it == handlers_.end()) return false;
  if (spec->mode == Mode::Inline) {
    run(it->second, call);
    return true;
  }
  {
    std::lock_guard lock(pending_mu_);
    ++pending_;
  }
  auto shared = std::make_shared<CommandCall>(std::move(call));
  asio::post(*pool_, [this, handler = it->second, shared] {
    run(handler, *shared);
    std::lock_guard lock(pending_mu_);
    if (--pending_ == 0) pending_cv_.notify_all();
  });
  return true;
}

void Dispatcher::wait_for_tasks() {
  std::unique_lock lock(pending_mu_);
  pending_cv_.wait(lock, [this] { return pending_ == 0; });
}

}  // namespace bm::app
