// Frames, the request exchange and the reply readers of the HiDock protocol.
//
// One request is one frame out and one or more frames back. Replies arrive in
// bulk reads that cut frames anywhere, so received bytes go through a frame
// decoder that keeps the unfinished tail between reads; each command then
// has a reply rule that looks at the decoded frames one by one until it is
// satisfied. The device may be silent for a while between reads (it is
// flushing its storage); a 30-second deadline per request bounds that.
#include "sources/hidock/hidock_protocol.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>

#include <fmt/format.h>
#include <libusb-1.0/libusb.h>

#include "core/fd_io.h"
#include "core/utf8.h"
#include "store/data_dir.h"

namespace bm::ingest {

namespace {

// Turns typed requests to the recorder into frames and the frames that come back into checked
// values. An operation sends with send_request and then runs read_reply, which hands it decoded
// frames through a rule it supplies. All of them share the HiDockConnection: its sequence number
// ties a reply to its request, and its pending bytes carry a cut frame from one read to the next,
// so requests on a connection must run one after another. Lengths and counts the device reports
// are checked against the kHiDockMax bounds before memory is set aside for them.
constexpr std::string_view kUnexpected = "HiDock returned an unexpected response. Reconnect the USB cable.";
constexpr std::string_view kNotFinished =
    "HiDock did not finish responding. Reconnect the USB cable and try again.";

AppError msg(std::string_view text) { return AppError::msg(std::string(text)); }

// Numbers on the wire are big-endian: the bytes 0x01 0x02 read as 258. These readers check no
// bounds, so the caller first makes sure that enough bytes are there.
uint16_t be16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }
uint32_t be24(const uint8_t* p) { return (uint32_t{p[0]} << 16) | (uint32_t{p[1]} << 8) | p[2]; }
uint32_t be32(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}
void put32(std::vector<uint8_t>& out, uint32_t v) {
  out.push_back(static_cast<uint8_t>(v >> 24));
  out.push_back(static_cast<uint8_t>(v >> 16));
  out.push_back(static_cast<uint8_t>(v >> 8));
  out.push_back(static_cast<uint8_t>(v));
}

// A transfer that timed out or was interrupted may still have moved bytes. Dropping received ones
// would leave a hole in the frame stream, so both directions treat this case as progress rather
// than as an error.
bool partial_transfer(const BulkResult& r) {
  return (r.code == LIBUSB_ERROR_TIMEOUT || r.code == LIBUSB_ERROR_INTERRUPTED) && r.transferred > 0;
}

// Sends one request frame; answers the sequence number it carried.
Result<uint32_t> send_request(HiDockConnection& conn, HiDockCommand command,
                              std::span<const uint8_t> body) {
  // The check comes before the increment, so the number cannot wrap to 0 and repeat numbers
  // already used on this connection.
  if (conn.sequence == std::numeric_limits<uint32_t>::max())
    return fail(msg("HiDock sequence exhausted; reconnect"));
  const uint32_t sequence = ++conn.sequence;
  BM_TRY(auto frame, encode_hidock_frame(static_cast<uint16_t>(command), sequence, body));
  BulkResult written = conn.transport->bulk_write(frame, kHiDockWriteTimeout);
  // A timeout that moved some bytes goes on to the length check below, which passes if the whole
  // frame went out after all.
  if (written.code != 0 && !partial_transfer(written))
    return fail(AppError::msg(hidock_usb_error_message(written.code)));
  if (written.transferred < frame.size())
    return fail(msg("HiDock received an incomplete command. Reconnect the USB cable."));
  return sequence;
}

enum class RuleStep { More, Done };
// Looks at one decoded reply frame; Done ends the exchange and discards the
// frames that came with it in the same read.
using ReplyRule = std::function<Result<RuleStep>(HiDockFrame&)>;

// Reads until the rule answers Done, the rule or the transport fails, or the deadline passes. The
// deadline is set once for the whole reply, so arriving data does not extend it.
Status read_reply(HiDockConnection& conn, const ReplyRule& rule) {
  const auto deadline = conn.clock() + kHiDockReplyDeadline;
  std::vector<uint8_t> buffer(kHiDockReadSize);
  while (true) {
    // The clock is looked at between reads only, so a read begun just before the deadline can add
    // up to its own 500 ms timeout.
    if (conn.clock() >= deadline) return fail(msg(kNotFinished));
    std::fill(buffer.begin(), buffer.end(), 0);
    BulkResult read = conn.transport->bulk_read(buffer, kHiDockReadTimeout);
    size_t n = 0;
    if (read.code == 0 || partial_transfer(read))
      n = std::min(read.transferred, buffer.size());
    else if (read.code != LIBUSB_ERROR_TIMEOUT)
      return fail(AppError::msg(hidock_usb_error_message(read.code)));
    // A timeout without data and an empty successful read both mean that the device is still
    // quiet, so the loop goes back to the deadline check.
    if (n == 0) continue;
    BM_TRY(auto frames, decode_hidock_frames(conn.pending, std::span<const uint8_t>(buffer.data(), n)));
    for (auto& frame : frames) {
      BM_TRY(RuleStep step, rule(frame));
      if (step == RuleStep::Done) return {};
    }
  }
}

// For commands whose reply is exactly one frame. A frame with another sequence number or command
// is an error and is not skipped, since it shows that the two sides are out of step.
Result<std::vector<uint8_t>> single_reply(HiDockConnection& conn, HiDockCommand command) {
  BM_TRY(uint32_t sequence, send_request(conn, command, {}));
  std::vector<uint8_t> reply;
  BM_TRY_STATUS(read_reply(conn, [&](HiDockFrame& f) -> Result<RuleStep> {
    if (f.sequence != sequence || f.command != static_cast<uint16_t>(command))
      return fail(msg(kUnexpected));
    reply = std::move(f.body);
    return RuleStep::Done;
  }));
  return reply;
}

// An empty reply means no files; otherwise the body must be exactly one four-byte number.
Result<uint32_t> file_count(HiDockConnection& conn) {
  BM_TRY(auto reply, single_reply(conn, HiDockCommand::FileCount));
  if (reply.empty()) return 0u;
  if (reply.size() != 4) return fail(msg("HiDock returned an invalid file count"));
  return be32(reply.data());
}

// Reads the listing bytes as they grow. Entries already read never change
// when more bytes arrive, so it resumes where it stopped instead of reading
// from the start after every frame (a listing may come in thousands of small
// frames).
class ListingReader {
 public:
  explicit ListingReader(uint32_t file_count) : file_count_(file_count) {}

  // True once the whole listing is read.
  Result<bool> advance(const std::vector<uint8_t>& bytes) {
    const size_t size = bytes.size();
    if (!header_read_) {
      if (size < 2) return false;
      // A listing may open with FF FF and its own count, which then replaces the one from
      // FileCount. No valid entry can look like this: its second byte is the top of the name
      // length, and 0xFF there would mean a name of at least 16,711,680 bytes.
      if (bytes[0] == 0xFF && bytes[1] == 0xFF) {
        if (size < 6) return false;
        count_ = be32(bytes.data() + 2);
        pos_ = 6;
      } else {
        count_ = file_count_;
        pos_ = 0;
      }
      // Checked before the reserve below, so a wild count cannot ask for a huge allocation.
      if (count_ > kHiDockMaxFiles) return fail(msg("HiDock reported an invalid file count"));
      header_read_ = true;
      entries_.reserve(count_);
    }
    while (entries_.size() < count_) {
      // pos_ never passes size, so the subtraction cannot wrap. Four bytes cover the tag and the
      // three-byte name length.
      if (size - pos_ < 4) return false;
      const uint8_t* at = bytes.data() + pos_;
      const size_t n = be24(at + 1);
      if (n == 0 || n > kHiDockMaxName) return fail(msg("HiDock reported an invalid filename length"));
      // An entry takes 30 bytes plus the name: tag 1, name length 3, the name, size 4, 6 bytes
      // that are skipped, opaque 16. With a 10-byte name that is 40 bytes, the size at offset 14
      // and the opaque bytes at 24 to 39.
      if (size - pos_ < 30 + n) return false;
      std::string_view name(reinterpret_cast<const char*>(at + 4), n);
      // One closing zero byte is allowed and dropped. A name that was nothing but that byte
      // becomes empty and fails the filename check below; a second zero byte fails it as a control
      // byte.
      if (name.back() == '\0') name.remove_suffix(1);
      if (!utf8_valid(name)) return fail(msg("HiDock filename is not UTF-8"));
      if (!is_safe_hidock_filename(name)) return fail(msg("HiDock reported an unsafe filename"));
      HiDockFileEntry entry;
      entry.tag = at[0];
      entry.name = std::string(name);
      entry.size = be32(at + 4 + n);
      std::copy_n(at + 14 + n, entry.opaque.size(), entry.opaque.begin());
      entries_.push_back(std::move(entry));
      pos_ += 30 + n;
    }
    // Bytes left over after the last entry mean that the count and the data disagree, so the
    // listing is refused as a whole.
    if (pos_ != size) return fail(msg("HiDock listing contains unexpected trailing bytes"));
    return true;
  }

  std::vector<HiDockFileEntry> take() { return std::move(entries_); }

 private:
  uint32_t file_count_;
  bool header_read_ = false;
  uint32_t count_ = 0;
  size_t pos_ = 0;
  std::vector<HiDockFileEntry> entries_;
};

}  // namespace

Result<std::vector<uint8_t>> encode_hidock_frame(uint16_t command, uint32_t sequence,
                                                 std::span<const uint8_t> body) {
  // Keeps the body length within what the four-byte length field and the reserve below can take.
  if (body.size() > kHiDockMaxBody) return fail(msg("HiDock request is too large"));
  std::vector<uint8_t> out;
  out.reserve(kHiDockHeaderSize + body.size());
  out.push_back(0x12);
  out.push_back(0x34);
  out.push_back(static_cast<uint8_t>(command >> 8));
  out.push_back(static_cast<uint8_t>(command));
  put32(out, sequence);
  put32(out, static_cast<uint32_t>(body.size()));
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

Result<std::vector<HiDockFrame>> decode_hidock_frames(std::vector<uint8_t>& buffer,
                                                      std::span<const uint8_t> incoming) {
  // The unfinished tail is always shorter than one largest frame, 1 MiB plus 12 bytes, so a 64 KiB
  // read on top of it stays well under the 2 MiB limit.
  if (buffer.size() + incoming.size() > kHiDockMaxPending)
    return fail(msg("HiDock response exceeded the receive limit"));
  buffer.insert(buffer.end(), incoming.begin(), incoming.end());
  std::vector<HiDockFrame> frames;
  size_t pos = 0;
  while (buffer.size() - pos >= kHiDockHeaderSize) {
    const uint8_t* at = buffer.data() + pos;
    if (at[0] != 0x12 || at[1] != 0x34) return fail(msg("HiDock sent an invalid frame header"));
    const uint32_t length = be32(at + 8);
    if (length > kHiDockMaxBody) return fail(msg("HiDock frame exceeded the receive limit"));
    // Compares the bytes after the header with the length, and the loop condition keeps that
    // subtraction from wrapping. With 20 bytes buffered and a body length of 5, one frame of 17
    // bytes is cut and 3 bytes wait for the next read.
    if (buffer.size() - pos - kHiDockHeaderSize < length) break;
    HiDockFrame frame;
    frame.command = be16(at + 2);
    frame.sequence = be32(at + 4);
    frame.body.assign(at + kHiDockHeaderSize, at + kHiDockHeaderSize + length);
    frames.push_back(std::move(frame));
    pos += kHiDockHeaderSize + length;
  }
  // Erased once after the loop, so the tail is moved a single time however many frames were cut.
  // On an error return the buffer keeps its bytes, and the connection is of no further use.
  buffer.erase(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(pos));
  return frames;
}

Result<std::vector<uint8_t>> hidock_request(HiDockConnection& conn, HiDockCommand command) {
  return single_reply(conn, command);
}

Result<HiDockDeviceState> read_hidock_device_state(HiDockConnection& conn) {
  HiDockDeviceState state;
  BM_TRY(auto info, single_reply(conn, HiDockCommand::DeviceInfo));
  // Four leading bytes plus a serial of 1 to 16 bytes give the range 5 to 20. It also makes the
  // fixed offsets below valid.
  if (info.size() < 5 || info.size() > 20)
    return fail(AppError::msg(fmt::format("HiDock returned invalid device information ({} bytes)", info.size())));
  // The serial ends at the first zero byte or at the end of the reply, whichever comes first.
  auto serial_end = std::find(info.begin() + 4, info.end(), uint8_t{0});
  std::string serial(info.begin() + 4, serial_end);
  if (serial.empty()) return fail(msg("HiDock did not report its serial number"));
  if (!utf8_valid(serial)) return fail(msg("HiDock serial number was invalid"));
  state.serial = std::move(serial);
  state.firmware = fmt::format("{}.{}.{}", info[1], info[2], info[3]);

  BM_TRY(auto battery, single_reply(conn, HiDockCommand::Battery));
  // The reply must have six bytes although only the first two are read: the charging state and the
  // percentage.
  if (battery.size() < 6 || battery[1] > 100) return fail(msg("HiDock returned invalid battery information"));
  state.charging = battery[0] == 1;
  state.battery = battery[1];

  BM_TRY(auto current, single_reply(conn, HiDockCommand::CurrentRecording));
  // An empty reply means that nothing is being recorded, and current_recording stays unset.
  if (!current.empty()) {
    std::string name(current.begin(), current.end());
    if (!utf8_valid(name)) return fail(msg("HiDock recording name was invalid"));
    state.current_recording = std::move(name);
  }
  return state;
}

Result<std::vector<HiDockFileEntry>> list_hidock_files(HiDockConnection& conn) {
  // The count is asked for first because a listing without its own header has no other way to tell
  // where it ends.
  BM_TRY(uint32_t count, file_count(conn));
  BM_TRY(uint32_t sequence, send_request(conn, HiDockCommand::FileList, {}));
  ListingReader reader(count);
  std::vector<uint8_t> bytes;
  BM_TRY_STATUS(read_reply(conn, [&](HiDockFrame& f) -> Result<RuleStep> {
    if (f.sequence != sequence || f.command != static_cast<uint16_t>(HiDockCommand::FileList))
      return fail(msg(kUnexpected));
    if (f.body.empty()) {
      // An empty frame is a valid answer only for a recorder with no files. Anywhere else it would
      // be taken for a complete listing that is in fact cut short.
      if (count == 0 && bytes.empty()) return RuleStep::Done;
      return fail(msg("HiDock ended its file listing before all files arrived"));
    }
    if (bytes.size() + f.body.size() > kHiDockMaxListing) return fail(msg("HiDock file listing is too large"));
    bytes.insert(bytes.end(), f.body.begin(), f.body.end());
    BM_TRY(bool complete, reader.advance(bytes));
    return complete ? RuleStep::Done : RuleStep::More;
  }));
  return reader.take();
}

Status download_hidock_file(HiDockConnection& conn, const HiDockFileEntry& entry, int fd,
                            const CancelFlagPtr& cancel, const ProgressReporter& progress) {
  auto cancelled = [&] { return cancel && cancel->load(); };
  // A recording of 0 bytes skips the loop: no request goes out and nothing is written.
  const uint32_t total = entry.size;
  uint32_t offset = 0;
  std::vector<uint8_t> range;
  while (offset < total) {
    if (cancelled()) return fail(AppError::cancelled());
    // The last range is the remainder: 150,000 bytes are fetched as 65,536, 65,536 and 18,928.
    const uint32_t length = std::min(total - offset, kHiDockRangeSize);
    std::vector<uint8_t> body;
    body.reserve(8 + entry.name.size());
    // The request body is the offset, the length and then the name without a closing zero, its end
    // given by the frame's body length.
    put32(body, offset);
    put32(body, length);
    body.insert(body.end(), entry.name.begin(), entry.name.end());
    BM_TRY(uint32_t sequence, send_request(conn, HiDockCommand::TransferRange, body));
    range.clear();
    BM_TRY_STATUS(read_reply(conn, [&](HiDockFrame& f) -> Result<RuleStep> {
      if (f.sequence != sequence || f.command != static_cast<uint16_t>(HiDockCommand::TransferRange))
        return fail(msg(kUnexpected));
      // The frames of a range must add up to exactly the length asked for. An empty frame would
      // bring no progress, and extra bytes would shift everything written after them.
      if (f.body.empty() || range.size() + f.body.size() > length)
        return fail(msg("HiDock returned an incomplete or oversized file range"));
      range.insert(range.end(), f.body.begin(), f.body.end());
      return range.size() == length ? RuleStep::Done : RuleStep::More;
    }));
    // A range is written only when it is complete, so after a failure the file holds whole ranges,
    // apart from a write that itself failed midway.
    BM_TRY_STATUS(bm::write_all(fd, std::string_view(reinterpret_cast<const char*>(range.data()), range.size()),
                                "writing the HiDock recording"));
    offset += length;
    if (progress) progress(SyncProgress{offset, total, std::nullopt, "bytes"});
  }
  // Catches a cancel that came during the last range; the call then answers Cancelled although
  // every byte has been written.
  if (cancelled()) return fail(AppError::cancelled());
  return {};
}

std::string hidock_usb_error_message(int code) {
  switch (code) {
    case LIBUSB_ERROR_ACCESS:
      // Without the udev rule the device node belongs to root alone.
      return fmt::format(
          "Brindlemoor has no permission to open the HiDock USB device. Install the udev rule that comes with "
          "Brindlemoor once: sudo install -m 644 '{}' /etc/udev/rules.d/ && sudo udevadm control --reload && sudo "
          "udevadm trigger (see \"HiDock over USB: device access\" in the README), then reconnect the USB cable and "
          "try again.",
          store::locate_shipped_file(kUdevRuleName).string());
    case LIBUSB_ERROR_BUSY:
      return "HiDock is in use. Disconnect it in HiNotes or close its device tab, then try again.";
    case LIBUSB_ERROR_NO_DEVICE:
      return "HiDock was disconnected. Reconnect the USB cable and try again.";
    // Reached when a transfer timed out without moving a byte, for example a request the device
    // did not take.
    case LIBUSB_ERROR_TIMEOUT:
      return std::string(kNotFinished);
    default:
      return fmt::format("Could not read HiDock over USB: {}", libusb_error_name(code));
  }
}

bool is_safe_hidock_filename(std::string_view name) {
  if (name.empty() || name.size() > kHiDockMaxName) return false;
  if (name == "." || name == "..") return false;
  // The bytes are compared as unsigned. As signed characters, those from 0x80 up would be
  // negative, fall under 0x1F and make every non-ASCII name fail.
  for (unsigned char c : name)
    if (c <= 0x1F || c == '/' || c == '\\' || c == 0x7F) return false;
  return true;
}

}  // namespace bm::ingest
