// A playback stream fed as the server asks for data, then drained.
#include "helper/pulse_playback.h"

#include <algorithm>

namespace bm::helper {
namespace {

void wake_stream(pa_stream*, void* loop) {
  pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(loop), 0);
}
void wake_write(pa_stream*, size_t, void* loop) {
  pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(loop), 0);
}
struct Drain {
  pa_threaded_mainloop* loop;
  bool done = false;
};
void drained(pa_stream*, int, void* data) {
  auto* d = static_cast<Drain*>(data);
  d->done = true;
  pa_threaded_mainloop_signal(d->loop, 0);
}

std::chrono::milliseconds left(std::chrono::steady_clock::time_point deadline) {
  auto d = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                 std::chrono::steady_clock::now());
  return std::max(d, std::chrono::milliseconds(0));
}

}  // namespace

Status play_pcm16(PulseConnection& connection, std::span<const int16_t> samples, uint32_t rate,
                  std::chrono::steady_clock::time_point deadline) {
  const AppError timed_out = AppError::msg("the audio did not finish playing in time");
  pa_sample_spec spec{PA_SAMPLE_S16LE, rate, 1};
  PulseLock lock(connection.loop());
  pa_stream* stream = pa_stream_new(connection.context(), "Brindlemoor voice", &spec, nullptr);
  if (!stream) return fail(AppError::msg(pa_strerror(pa_context_errno(connection.context()))));
  auto finish = [&](Status result) {
    pa_stream_set_state_callback(stream, nullptr, nullptr);
    pa_stream_set_write_callback(stream, nullptr, nullptr);
    pa_stream_disconnect(stream);
    pa_stream_unref(stream);
    return result;
  };
  pa_stream_set_state_callback(stream, wake_stream, connection.loop());
  pa_stream_set_write_callback(stream, wake_write, connection.loop());
  if (pa_stream_connect_playback(stream, nullptr, nullptr, pa_stream_flags_t(0), nullptr,
                                 nullptr) < 0) {
    return finish(fail(AppError::msg(pa_strerror(pa_context_errno(connection.context())))));
  }
  auto state_settled = [stream] {
    pa_stream_state_t st = pa_stream_get_state(stream);
    return st == PA_STREAM_READY || !PA_STREAM_IS_GOOD(st);
  };
  if (!connection.wait_for(state_settled, left(deadline))) return finish(fail(timed_out));
  if (pa_stream_get_state(stream) != PA_STREAM_READY) {
    return finish(fail(AppError::msg(pa_strerror(pa_context_errno(connection.context())))));
  }

  const auto* bytes = reinterpret_cast<const uint8_t*>(samples.data());
  size_t remaining = samples.size_bytes();
  while (remaining > 0) {
    auto can_write = [stream] {
      return pa_stream_writable_size(stream) > 0 || !PA_STREAM_IS_GOOD(pa_stream_get_state(stream));
    };
    if (!connection.wait_for(can_write, left(deadline))) return finish(fail(timed_out));
    if (pa_stream_get_state(stream) != PA_STREAM_READY) {
      return finish(fail(AppError::msg(pa_strerror(pa_context_errno(connection.context())))));
    }
    size_t n = std::min(remaining, pa_stream_writable_size(stream));
    n -= n % 2;
    if (n == 0) n = std::min<size_t>(remaining, 2);
    if (pa_stream_write(stream, bytes, n, nullptr, 0, PA_SEEK_RELATIVE) < 0) {
      return finish(fail(AppError::msg(pa_strerror(pa_context_errno(connection.context())))));
    }
    bytes += n;
    remaining -= n;
  }

  Drain drain{connection.loop()};
  pa_operation* op = pa_stream_drain(stream, drained, &drain);
  bool finished = connection.wait_for(
      [&] { return drain.done || !PA_STREAM_IS_GOOD(pa_stream_get_state(stream)); },
      left(deadline));
  if (op) {
    if (!drain.done) pa_operation_cancel(op);
    pa_operation_unref(op);
  }
  if (!finished || !drain.done) return finish(fail(timed_out));
  return finish({});
}

}  // namespace bm::helper
