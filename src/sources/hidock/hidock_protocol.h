// The framed request and reply protocol a HiDock recorder speaks on its two
// bulk endpoints: frames, the exchange of one request with its reply frames,
// and the readers of every reply the archive uses (device state, file count,
// file listing, file ranges). Pure code over a bulk-transport interface, so
// the libusb transport and the tests' fake device run the same logic.
//
// Usage (the device lock held, on a blocking thread):
//   BM_TRY(auto conn, open_hidock(bus));            // hidock_transport.h
//   BM_TRY(auto state, read_hidock_device_state(*conn));
//   BM_TRY(auto files, list_hidock_files(*conn));
//
// Failure behaviour: every failure is a Msg with the user's words, apart
// from Cancelled and Io (a failed file write). After any failure the caller
// makes no further request on the connection and closes it.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/app_error.h"
#include "ingest/source_adapter.h"

namespace bm::ingest {

// Bounds of what one request may send and what the device may make us hold.
inline constexpr size_t kHiDockMaxBody = 1u << 20;        // a frame's body, both ways
inline constexpr size_t kHiDockMaxPending = 2u << 20;     // received bytes not yet framed
inline constexpr size_t kHiDockMaxListing = 16u << 20;    // the whole file listing
inline constexpr uint32_t kHiDockMaxFiles = 100'000;
inline constexpr size_t kHiDockMaxName = 1024;
inline constexpr size_t kHiDockHeaderSize = 12;
inline constexpr size_t kHiDockReadSize = 64u << 10;      // one bulk read
inline constexpr uint32_t kHiDockRangeSize = 64u << 10;   // one file range
inline constexpr std::chrono::milliseconds kHiDockWriteTimeout{2000};
inline constexpr std::chrono::milliseconds kHiDockReadTimeout{500};
inline constexpr std::chrono::seconds kHiDockReplyDeadline{30};

enum class HiDockCommand : uint16_t {
  DeviceInfo = 0x0001,
  FileList = 0x0004,
  FileCount = 0x0006,
  CurrentRecording = 0x0012,
  TransferRange = 0x0015,
  Battery = 0x1004,
};

struct HiDockFrame {
  uint16_t command = 0;
  uint32_t sequence = 0;
  std::vector<uint8_t> body;
};

// What one bulk transfer did: a libusb_error value (0 = success) and the
// bytes moved, which may be non-zero even when the code is not.
struct BulkResult {
  int code = 0;
  size_t transferred = 0;
};

// The two bulk endpoints of an open recorder: 0x01 (OUT) and 0x82 (IN).
class HiDockBulkTransport {
 public:
  virtual ~HiDockBulkTransport() = default;
  virtual BulkResult bulk_write(std::span<const uint8_t> data, std::chrono::milliseconds timeout) = 0;
  virtual BulkResult bulk_read(std::span<uint8_t> buffer, std::chrono::milliseconds timeout) = 0;
};

// The monotonic clock the reply deadline is measured on (tests inject one).
using HiDockClock = std::function<std::chrono::steady_clock::time_point()>;

// One open device, owned by the operation that opened it. Destroying it
// closes the device (the transport releases what it claimed).
struct HiDockConnection {
  explicit HiDockConnection(std::unique_ptr<HiDockBulkTransport> t, HiDockClock c = {})
      : transport(std::move(t)), clock(c ? std::move(c) : HiDockClock([] { return std::chrono::steady_clock::now(); })) {}
  std::unique_ptr<HiDockBulkTransport> transport;
  HiDockClock clock;
  uint32_t sequence = 1;          // the first request carries 2
  std::vector<uint8_t> pending;   // received bytes that are not yet a whole frame
};

struct HiDockDeviceState {
  std::string serial;    // 1 to 16 bytes
  std::string firmware;  // "1.2.3"
  std::optional<std::string> current_recording;
  bool charging = false;
  uint8_t battery = 0;   // percent, 0 to 100
};

struct HiDockFileEntry {
  std::string name;  // passes is_safe_hidock_filename
  uint32_t size = 0;
  uint8_t tag = 0;
  std::array<uint8_t, 16> opaque{};
};

// The frame bytes; Msg "HiDock request is too large" past kHiDockMaxBody.
Result<std::vector<uint8_t>> encode_hidock_frame(uint16_t command, uint32_t sequence,
                                                 std::span<const uint8_t> body);
// Appends `incoming` to `buffer` and cuts off every whole frame, in arrival
// order; a partial frame stays at the front of the buffer.
Result<std::vector<HiDockFrame>> decode_hidock_frames(std::vector<uint8_t>& buffer,
                                                      std::span<const uint8_t> incoming);

// Sends the command with an empty body and answers the body of its reply.
Result<std::vector<uint8_t>> hidock_request(HiDockConnection& conn, HiDockCommand command);
// DeviceInfo, Battery and CurrentRecording, in that order.
Result<HiDockDeviceState> read_hidock_device_state(HiDockConnection& conn);
// FileCount, then FileList; the entries in the device's order.
Result<std::vector<HiDockFileEntry>> list_hidock_files(HiDockConnection& conn);
// Writes the whole recording into `fd` (at its current position) range by
// range; progress in bytes when `progress` is set.
Status download_hidock_file(HiDockConnection& conn, const HiDockFileEntry& entry, int fd,
                            const CancelFlagPtr& cancel, const ProgressReporter& progress);

// The udev rule that lets the user at the seat open the recorder, shipped
// with the program.
inline constexpr std::string_view kUdevRuleName = "70-brindlemoor-hidock.rules";

// The user's words for a failed libusb call; no access names the shipped rule
// where it lies.
std::string hidock_usb_error_message(int libusb_code);
// 1 to 1,024 bytes, no control byte, "/", backslash or DEL, and not "." or "..".
bool is_safe_hidock_filename(std::string_view name);

}  // namespace bm::ingest
