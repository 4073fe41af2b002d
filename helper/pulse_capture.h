// A record stream on one source of the sound server: delivers the source's
// audio as PCM buffers and reports when the server moves the stream to another
// source or the stream dies.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "helper/audio_converter.h"
#include "helper/pulse_connection.h"

namespace bm::helper {

// The format to ask for: the source's own when the converter reads it,
// otherwise 32-bit float at the source's rate and channel count.
PcmFormat capture_format(const pa_sample_spec& spec);

class PulseCapture {
 public:
  // Handlers run on the connection's loop thread with its lock held; they must
  // not call back into the connection's blocking queries.
  struct Handlers {
    std::function<void(const PcmBuffer&)> on_data;
    std::function<void()> on_moved;
    std::function<void(const std::string& why)> on_failed;
  };

  // Opens a stream on `device`, or on the default source (and then follows the
  // default as it changes) when none is given. Waits until it is recording.
  static Result<std::unique_ptr<PulseCapture>> open(PulseConnection& connection,
                                                    const std::optional<std::string>& device,
                                                    const PcmFormat& format, Handlers handlers,
                                                    const char* stream_name,
                                                    std::chrono::milliseconds timeout);
  ~PulseCapture();
  PulseCapture(const PulseCapture&) = delete;
  PulseCapture& operator=(const PulseCapture&) = delete;

  // Disconnects; no handler runs once this returns. Not on the loop thread.
  void close();
  // The source the stream records from now, if known.
  std::optional<std::string> device_name();
  const PcmFormat& format() const { return format_; }

 private:
  PulseCapture(PulseConnection& c, PcmFormat f, Handlers h)
      : connection_(c), format_(f), handlers_(std::move(h)) {}
  static void on_state(pa_stream* s, void* self);
  static void on_read(pa_stream* s, size_t nbytes, void* self);
  static void on_moved(pa_stream* s, void* self);

  PulseConnection& connection_;
  PcmFormat format_;
  Handlers handlers_;
  pa_stream* stream_ = nullptr;
  bool closing_ = false;  // guarded by the loop lock
  bool ready_ = false;
};

}  // namespace bm::helper
