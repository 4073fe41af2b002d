// Record-stream plumbing on the threaded main loop.
#include "helper/pulse_capture.h"

namespace bm::helper {
namespace {

// Runs a record stream on the sound server's threaded loop. Opening builds a sample spec, connects
// the stream and blocks under the loop lock until it is ready; after that the loop thread calls
// the static callbacks, which find the object through their user pointer and pass audio, moves and
// failures to the handlers. Two format functions translate between the converter's sample types
// and the server's. The connection is held by reference, so a capture must be closed before its
// connection is destroyed.
pa_sample_format_t pa_format(SampleType t) {
  switch (t) {
    case SampleType::u8:
      return PA_SAMPLE_U8;
    case SampleType::s16:
      return PA_SAMPLE_S16LE;
    case SampleType::s32:
      return PA_SAMPLE_S32LE;
    case SampleType::f32:
      return PA_SAMPLE_FLOAT32LE;
  }
  return PA_SAMPLE_FLOAT32LE;
}

}  // namespace

// Starts from float at the source's rate and channel count, so only a matching case changes the
// type: a 24-bit stereo source at 48000 Hz gives f32, 48000, 2.
PcmFormat capture_format(const pa_sample_spec& spec) {
  PcmFormat f{SampleType::f32, spec.rate, spec.channels};
  switch (spec.format) {
    case PA_SAMPLE_U8:
      f.type = SampleType::u8;
      break;
    case PA_SAMPLE_S16LE:
      f.type = SampleType::s16;
      break;
    case PA_SAMPLE_S32LE:
      f.type = SampleType::s32;
      break;
    default:  // big-endian, 24-bit, a-law, mu-law: the server converts to float
      break;
  }
  return f;
}

Result<std::unique_ptr<PulseCapture>> PulseCapture::open(PulseConnection& connection,
                                                         const std::optional<std::string>& device,
                                                         const PcmFormat& format,
                                                         Handlers handlers,
                                                         const char* stream_name,
                                                         std::chrono::milliseconds timeout) {
  // Declared before the lock, so on a failed return the lock is released first and the
  // destructor's close() can then take it afresh.
  std::unique_ptr<PulseCapture> c(new PulseCapture(connection, format, std::move(handlers)));
  pa_sample_spec spec{pa_format(format.type), format.rate, uint8_t(format.channels)};
  if (!pa_sample_spec_valid(&spec)) {
    return fail(AppError::msg("the input's audio format is not one the sound server accepts"));
  }
  PulseLock lock(connection.loop());
  c->stream_ = pa_stream_new(connection.context(), stream_name, &spec, nullptr);
  if (!c->stream_) return fail(AppError::msg(pa_strerror(pa_context_errno(connection.context()))));
  pa_stream_set_state_callback(c->stream_, on_state, c.get());
  pa_stream_set_read_callback(c->stream_, on_read, c.get());
  pa_stream_set_moved_callback(c->stream_, on_moved, c.get());

  // About 4096 frames a fragment, the size of the buffers the recorder expects.
  pa_buffer_attr attr;
  attr.maxlength = uint32_t(-1);
  attr.tlength = attr.prebuf = attr.minreq = uint32_t(-1);
  // A fragment is counted in bytes: stereo 32-bit float has 8 bytes a frame, which makes 32768.
  attr.fragsize = uint32_t(4096 * format.frame_bytes());
  if (pa_stream_connect_record(c->stream_, device ? device->c_str() : nullptr, &attr,
                               PA_STREAM_ADJUST_LATENCY) < 0) {
    std::string why = pa_strerror(pa_context_errno(connection.context()));
    // Clearing the member keeps the destructor's close() from releasing the stream a second time.
    pa_stream_unref(std::exchange(c->stream_, nullptr));
    return fail(AppError::msg(why));
  }
  pa_stream* stream = c->stream_;
  bool settled = connection.wait_for(
      [stream] {
        pa_stream_state_t st = pa_stream_get_state(stream);
        return st == PA_STREAM_READY || !PA_STREAM_IS_GOOD(st);
      },
      timeout);
  // The wait also ends when the stream fails, so a settled wait alone does not mean it is
  // recording.
  if (!settled || pa_stream_get_state(stream) != PA_STREAM_READY) {
    std::string why = settled ? pa_strerror(pa_context_errno(connection.context()))
                              : "the sound server did not answer in time";
    pa_stream_set_state_callback(stream, nullptr, nullptr);
    pa_stream_set_read_callback(stream, nullptr, nullptr);
    pa_stream_set_moved_callback(stream, nullptr, nullptr);
    pa_stream_disconnect(stream);
    pa_stream_unref(std::exchange(c->stream_, nullptr));
    return fail(AppError::msg(why));
  }
  // Until this is set on_state stays quiet, so a failure while opening is reported by the return
  // value and not also through on_failed.
  c->ready_ = true;
  return c;
}

PulseCapture::~PulseCapture() { close(); }

void PulseCapture::close() {
  PulseLock lock(connection_.loop());
  if (!stream_) return;
  closing_ = true;
  // Callbacks go before the disconnect, so ending the stream on purpose cannot be reported as a
  // failure.
  pa_stream_set_state_callback(stream_, nullptr, nullptr);
  pa_stream_set_read_callback(stream_, nullptr, nullptr);
  pa_stream_set_moved_callback(stream_, nullptr, nullptr);
  pa_stream_disconnect(stream_);
  pa_stream_unref(stream_);
  stream_ = nullptr;
}

std::optional<std::string> PulseCapture::device_name() {
  PulseLock lock(connection_.loop());
  if (!stream_ || pa_stream_get_state(stream_) != PA_STREAM_READY) return std::nullopt;
  const char* name = pa_stream_get_device_name(stream_);
  if (!name) return std::nullopt;
  return std::string(name);
}

void PulseCapture::on_state(pa_stream* s, void* self) {
  auto* c = static_cast<PulseCapture*>(self);
  pa_stream_state_t st = pa_stream_get_state(s);
  if (c->ready_ && !c->closing_ && (st == PA_STREAM_FAILED || st == PA_STREAM_TERMINATED)) {
    if (c->handlers_.on_failed) {
      c->handlers_.on_failed(pa_strerror(pa_context_errno(pa_stream_get_context(s))));
    }
  }
  // Wakes the wait in open(), which checks the stream's state again.
  pa_threaded_mainloop_signal(c->connection_.loop(), 0);
}

void PulseCapture::on_read(pa_stream* s, size_t, void* self) {
  auto* c = static_cast<PulseCapture*>(self);
  const size_t frame_bytes = c->format_.frame_bytes();
  for (;;) {
    const void* data = nullptr;
    size_t n = 0;
    if (pa_stream_peek(s, &data, &n) < 0 || n == 0) return;
    // A hole (data null) carries no audio; it is dropped like an empty buffer.
    if (data && c->handlers_.on_data && frame_bytes > 0) {
      c->handlers_.on_data(PcmBuffer{c->format_, data, n / frame_bytes});
    }
    // Gives the fragment back, holes included, and moves on to the next. The data pointer ends
    // here, so on_data must copy what it wants to keep.
    pa_stream_drop(s);
  }
}

void PulseCapture::on_moved(pa_stream*, void* self) {
  auto* c = static_cast<PulseCapture*>(self);
  if (c->handlers_.on_moved) c->handlers_.on_moved();
}

}  // namespace bm::helper
