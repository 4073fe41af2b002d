// The threaded-main-loop plumbing: connect with a deadline, then each query is
// one operation whose callbacks fill a result and wake the waiting thread.
#include "helper/pulse_connection.h"

#include <fmt/format.h>

namespace bm::helper {
namespace {

// Keeps one client context on a threaded main loop and turns the library's asynchronous calls into
// blocking ones. A query takes the loop lock, starts an operation with a result on its own stack,
// and sleeps in wait(), which builds on wait_for(); sleeping releases the lock, so the loop thread
// can run the callback that fills the result and signals. Each wake only prompts another check of
// the condition, so unrelated signals do no harm. Abandoning the connection is permanent and ends
// waits early.
void wake(pa_context*, void* loop) {
  pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(loop), 0);
}

// Lives on the stack of one wait_for() call, so each wait has its own timer flag even when several
// threads share the loop.
struct Deadline {
  pa_threaded_mainloop* loop;
  bool passed = false;
};

void on_deadline(pa_mainloop_api*, pa_time_event*, const struct timeval*, void* data) {
  auto* d = static_cast<Deadline*>(data);
  d->passed = true;
  pa_threaded_mainloop_signal(d->loop, 0);
}

std::map<std::string, std::string> proplist_map(pa_proplist* p) {
  std::map<std::string, std::string> out;
  if (!p) return out;
  void* state = nullptr;
  while (const char* key = pa_proplist_iterate(p, &state)) {
    // A property whose value is not text yields null here and is left out.
    if (const char* v = pa_proplist_gets(p, key)) out.emplace(key, v);
  }
  return out;
}

PulseSource to_source(const pa_source_info* i) {
  PulseSource s;
  s.index = i->index;
  s.name = i->name ? i->name : "";
  // Falls back to the name, so a source without a description still has something to show.
  s.description = i->description ? i->description : s.name;
  s.is_monitor = i->monitor_of_sink != PA_INVALID_INDEX;
  s.spec = i->sample_spec;
  s.properties = proplist_map(i->proplist);
  return s;
}

struct SourceList {
  pa_threaded_mainloop* loop;
  std::vector<PulseSource> items;
};

void on_source(pa_context*, const pa_source_info* i, int eol, void* data) {
  auto* list = static_cast<SourceList*>(data);
  // The library owns the entry only for the length of this call, so it is copied out. A nonzero
  // eol marks the end of the list or an error and carries no entry.
  if (eol == 0 && i) list->items.push_back(to_source(i));
  if (eol != 0) pa_threaded_mainloop_signal(list->loop, 0);
}

struct SinkOne {
  pa_threaded_mainloop* loop;
  std::optional<PulseSink> item;
};

void on_sink(pa_context*, const pa_sink_info* i, int eol, void* data) {
  auto* one = static_cast<SinkOne*>(data);
  if (eol == 0 && i) {
    one->item = PulseSink{i->name ? i->name : "", i->monitor_source_name ? i->monitor_source_name : ""};
  }
  if (eol != 0) pa_threaded_mainloop_signal(one->loop, 0);
}

struct ServerOne {
  pa_threaded_mainloop* loop;
  PulseServerInfo info;
};

void on_server(pa_context*, const pa_server_info* i, void* data) {
  auto* one = static_cast<ServerOne*>(data);
  if (i) {
    one->info.default_sink = i->default_sink_name ? i->default_sink_name : "";
    one->info.default_source = i->default_source_name ? i->default_source_name : "";
  }
  pa_threaded_mainloop_signal(one->loop, 0);
}

}  // namespace

Result<std::unique_ptr<PulseConnection>> PulseConnection::connect(
    std::chrono::milliseconds timeout) {
  std::unique_ptr<PulseConnection> c(new PulseConnection);
  c->loop_ = pa_threaded_mainloop_new();
  if (!c->loop_) return fail(AppError::msg("the sound server's client could not start"));
  if (pa_threaded_mainloop_start(c->loop_) < 0) {
    return fail(AppError::msg("the sound server's client could not start"));
  }
  // Declared after the connection so that a failed return unlocks before the destructor runs:
  // stopping the loop joins its thread, which must not be done with the lock held.
  PulseLock lock(c->loop_);
  if (auto opened = c->open_context(timeout); !opened) return fail(opened.error());
  return c;
}

Status PulseConnection::open_context(std::chrono::milliseconds timeout) {
  pa_proplist* props = pa_proplist_new();
  pa_proplist_sets(props, PA_PROP_APPLICATION_NAME, "Brindlemoor");
  pa_proplist_sets(props, PA_PROP_APPLICATION_ID, "com.brindlemoor");
  context_ = pa_context_new_with_proplist(pa_threaded_mainloop_get_api(loop_), "Brindlemoor", props);
  // The context keeps its own copy of the properties.
  pa_proplist_free(props);
  if (!context_) return fail(AppError::msg("the sound server's client could not start"));
  pa_context_set_state_callback(context_, wake, loop_);
  if (pa_context_connect(context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
    return fail(AppError::msg(pa_strerror(pa_context_errno(context_))));
  }
  pa_context* ctx = context_;
  // A refused connection also settles the wait, so the state is checked again below to tell
  // refusal from readiness.
  bool settled = wait_for(
      [ctx] {
        pa_context_state_t st = pa_context_get_state(ctx);
        return st == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(st);
      },
      timeout);
  if (!settled) return fail(AppError::msg("the sound server did not answer in time"));
  if (pa_context_get_state(ctx) != PA_CONTEXT_READY) {
    return fail(AppError::msg(pa_strerror(pa_context_errno(ctx))));
  }
  return {};
}

Status PulseConnection::reconnect(std::chrono::milliseconds timeout) {
  PulseLock lock(loop_);
  if (abandoned_) return fail(AppError::msg("the connection to the sound server was closed"));
  if (context_ && PA_CONTEXT_IS_GOOD(pa_context_get_state(context_))) return {};
  if (context_) {
    // Streams of the old context hold their own reference to it.
    pa_context_set_state_callback(context_, nullptr, nullptr);
    pa_context_disconnect(context_);
    pa_context_unref(std::exchange(context_, nullptr));
  }
  return open_context(timeout);
}

void PulseConnection::abandon() {
  PulseLock lock(loop_);
  abandoned_ = true;
  // A waiter sleeps until signalled, so the flag alone would go unnoticed until something else
  // woke it.
  pa_threaded_mainloop_signal(loop_, 0);
}

PulseConnection::~PulseConnection() {
  // Once the loop thread has stopped no callback can run, so the context is torn down without the
  // lock. The loop is freed last because the context was built on its API.
  if (loop_) pa_threaded_mainloop_stop(loop_);
  if (context_) {
    pa_context_disconnect(context_);
    pa_context_unref(context_);
  }
  if (loop_) pa_threaded_mainloop_free(loop_);
}

bool PulseConnection::good() const {
  PulseLock lock(loop_);
  return PA_CONTEXT_IS_GOOD(pa_context_get_state(context_));
}

std::string PulseConnection::last_error() const {
  PulseLock lock(loop_);
  return pa_strerror(pa_context_errno(context_));
}

bool PulseConnection::wait_for(const std::function<bool()>& done,
                               std::chrono::milliseconds timeout) {
  // The timer callback writes to this local, so the timer must be freed before returning. A
  // timeout of 3000 ms is added to the clock as 3000000 microseconds.
  Deadline d{loop_};
  // A timer on the client's own loop: it fires even when the server is frozen.
  pa_time_event* event = pa_context_rttime_new(
      context_, pa_rtclock_now() + pa_usec_t(timeout.count()) * PA_USEC_PER_MSEC, on_deadline, &d);
  bool ok = true;
  // The condition is tested before the deadline, so an answer that arrives together with the
  // timeout still counts. The lock is held from the test until the sleep, so no signal is lost
  // between them.
  while (!done()) {
    if (d.passed || abandoned_) {
      ok = false;
      break;
    }
    pa_threaded_mainloop_wait(loop_);
  }
  if (event) pa_threaded_mainloop_get_api(loop_)->time_free(event);
  return ok;
}

bool PulseConnection::wait(pa_operation* op) {
  if (!op) return false;
  pa_context* ctx = context_;
  bool finished = wait_for(
      [op, ctx] {
        return pa_operation_get_state(op) != PA_OPERATION_RUNNING ||
               !PA_CONTEXT_IS_GOOD(pa_context_get_state(ctx));
      },
      kPulseAnswerTimeout);
  // Cancelled, the operation's callbacks never run again, so the caller's
  // result it points to may go away.
  if (pa_operation_get_state(op) == PA_OPERATION_RUNNING) pa_operation_cancel(op);
  // A broken context also ends the wait, so only an operation that really completed counts as
  // success.
  bool done = finished && pa_operation_get_state(op) == PA_OPERATION_DONE;
  pa_operation_unref(op);
  return done;
}

AppError PulseConnection::query_error() const {
  // Checked first because an abandoned connection may still be in a good state and would otherwise
  // be reported as a timeout.
  if (abandoned_) return AppError::msg("the connection to the sound server was closed");
  if (PA_CONTEXT_IS_GOOD(pa_context_get_state(context_))) {
    return AppError::msg("the sound server did not answer in time");
  }
  return AppError::msg(pa_strerror(pa_context_errno(context_)));
}

Result<PulseServerInfo> PulseConnection::server_info() {
  PulseLock lock(loop_);
  // May live on the stack because wait() returns only once the operation has ended or been
  // cancelled.
  ServerOne one{loop_};
  if (!wait(pa_context_get_server_info(context_, on_server, &one))) return fail(query_error());
  return one.info;
}

Result<std::vector<PulseSource>> PulseConnection::sources() {
  PulseLock lock(loop_);
  SourceList list{loop_};
  if (!wait(pa_context_get_source_info_list(context_, on_source, &list))) return fail(query_error());
  // The list is a member of a local, which a plain return would copy, hence the explicit move.
  return std::move(list.items);
}

// A name the server does not know ends the operation with no entry.
Result<std::optional<PulseSource>> PulseConnection::source(const std::string& name) {
  PulseLock lock(loop_);
  SourceList list{loop_};
  if (!wait(pa_context_get_source_info_by_name(context_, name.c_str(), on_source, &list))) {
    return fail(query_error());
  }
  if (list.items.empty()) return std::optional<PulseSource>();
  return std::optional<PulseSource>(std::move(list.items.front()));
}

Result<std::optional<PulseSink>> PulseConnection::sink(const std::string& name) {
  PulseLock lock(loop_);
  SinkOne one{loop_};
  if (!wait(pa_context_get_sink_info_by_name(context_, name.c_str(), on_sink, &one))) {
    return fail(query_error());
  }
  // For an unknown name on_sink never stores an entry, so the result is a success holding an empty
  // optional; an error means the query itself failed.
  return one.item;
}

}  // namespace bm::helper
