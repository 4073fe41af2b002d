// A playback stream fed as the server asks for data, then drained. A frozen
// server stops asking and never reports the drain, so every wait is cut into
// short slices, and between slices the server is asked for the stream's
// timing: a question left unanswered ends playback long before the deadline.
#include "helper/pulse_playback.h"

#include <algorithm>
#include <functional>

namespace bm::helper {
namespace {

// How long a wait runs before the server is asked whether it is still there.
constexpr std::chrono::milliseconds kLivenessSlice = std::chrono::seconds(1);

void wake_stream(pa_stream*, void* loop) {
  pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(loop), 0);
}
void wake_write(pa_stream*, size_t, void* loop) {
  pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(loop), 0);
}
void wake_success(pa_stream*, int, void* loop) {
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

enum class Waited { Done, ServerGone, OutOfTime };

// With the loop locked: waits until `done()` holds, the stream fails, the
// server stops answering or the deadline passes.
Waited wait_while_answering(PulseConnection& connection, pa_stream* stream, const std::function<bool()>& done,
                            std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    auto slice = std::min(left(deadline), kLivenessSlice);
    bool settled = connection.wait_for(
        [&] { return done() || !PA_STREAM_IS_GOOD(pa_stream_get_state(stream)); }, slice);
    if (!PA_STREAM_IS_GOOD(pa_stream_get_state(stream))) return Waited::ServerGone;
    if (settled) return Waited::Done;
    if (left(deadline).count() == 0) return Waited::OutOfTime;
    // Still waiting: the server must at least answer a question.
    if (!connection.wait(pa_stream_update_timing_info(stream, wake_success, connection.loop()))) {
      return Waited::ServerGone;
    }
  }
}

}  // namespace

PlaybackEnd play_pcm16(PulseConnection& connection, std::span<const int16_t> samples, uint32_t rate,
                       std::chrono::steady_clock::time_point deadline) {
  pa_sample_spec spec{PA_SAMPLE_S16LE, rate, 1};
  PulseLock lock(connection.loop());
  pa_stream* stream = pa_stream_new(connection.context(), "Brindlemoor voice", &spec, nullptr);
  if (!stream) return PlaybackEnd::ServerGone;
  auto finish = [&](PlaybackEnd end) {
    pa_stream_set_state_callback(stream, nullptr, nullptr);
    pa_stream_set_write_callback(stream, nullptr, nullptr);
    pa_stream_disconnect(stream);
    pa_stream_unref(stream);
    return end;
  };
  auto ended = [&](Waited w) { return finish(w == Waited::OutOfTime ? PlaybackEnd::OutOfTime : PlaybackEnd::ServerGone); };
  pa_stream_set_state_callback(stream, wake_stream, connection.loop());
  pa_stream_set_write_callback(stream, wake_write, connection.loop());
  if (pa_stream_connect_playback(stream, nullptr, nullptr, pa_stream_flags_t(0), nullptr, nullptr) < 0) {
    return finish(PlaybackEnd::ServerGone);
  }
  // A stream still being set up cannot be asked for its timing: this wait
  // has the server's answer time as its bound instead.
  if (!connection.wait_for(
          [stream] {
            pa_stream_state_t st = pa_stream_get_state(stream);
            return st == PA_STREAM_READY || !PA_STREAM_IS_GOOD(st);
          },
          std::min(left(deadline), std::chrono::milliseconds(kPulseAnswerTimeout)))) {
    return finish(left(deadline).count() == 0 ? PlaybackEnd::OutOfTime : PlaybackEnd::ServerGone);
  }
  if (pa_stream_get_state(stream) != PA_STREAM_READY) return finish(PlaybackEnd::ServerGone);

  const auto* bytes = reinterpret_cast<const uint8_t*>(samples.data());
  size_t remaining = samples.size_bytes();
  while (remaining > 0) {
    Waited w = wait_while_answering(connection, stream, [stream] { return pa_stream_writable_size(stream) > 0; },
                                    deadline);
    if (w != Waited::Done) return ended(w);
    size_t n = std::min(remaining, pa_stream_writable_size(stream));
    n -= n % 2;
    if (n == 0) n = std::min<size_t>(remaining, 2);
    if (pa_stream_write(stream, bytes, n, nullptr, 0, PA_SEEK_RELATIVE) < 0) return finish(PlaybackEnd::ServerGone);
    bytes += n;
    remaining -= n;
  }

  Drain drain{connection.loop()};
  pa_operation* op = pa_stream_drain(stream, drained, &drain);
  Waited w = op ? wait_while_answering(connection, stream, [&] { return drain.done; }, deadline) : Waited::ServerGone;
  if (op) {
    if (!drain.done) pa_operation_cancel(op);
    pa_operation_unref(op);
  }
  if (w != Waited::Done) return ended(w);
  return finish(PlaybackEnd::Played);
}

}  // namespace bm::helper
