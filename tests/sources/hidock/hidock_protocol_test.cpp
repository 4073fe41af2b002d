// The HiDock wire protocol against the fake recorder: framing across reads,
// sequence numbers, every reply reader's limits and words, file ranges, and
// the 30-second deadline on an injected clock.
#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "sources/hidock/hidock_protocol.h"
#include "sources/hidock/hidock_transport.h"
#include "tests/store/store_test_util.h"
#include "tests/fakes/hidock_device.h"

namespace bm::ingest {
namespace {

using fakes::FakeHiDock;
using fakes::FakeHiDockBus;
using fakes::FakeHiDockFile;
using fakes::frame_bytes;
using Chunks = std::vector<std::vector<uint8_t>>;

// Frames carry the command as a plain 16-bit number, and script() compares with that, so the enum
// values are converted once here.
constexpr uint16_t kList = static_cast<uint16_t>(HiDockCommand::FileList);
constexpr uint16_t kRange = static_cast<uint16_t>(HiDockCommand::TransferRange);

// A literal passed in ends at its first zero byte, so bodies that contain zeros are written as
// number lists instead.
std::vector<uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

// Puts several frames into one chunk, which is how the tests make them arrive in a single USB
// read.
std::vector<uint8_t> join(const Chunks& parts) {
  std::vector<uint8_t> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// One fake recorder is attached for each test. Tests steer it through its fields and its script,
// under its mutex, and look at the requests it has seen.
class HiDockProtocol : public ::testing::Test {
 protected:
  void SetUp() override { device_ = bus_.attach(); }

  // A failed open is recorded as a test failure and gives null, so a test can stop there with
  // ASSERT_TRUE.
  std::unique_ptr<HiDockConnection> open() {
    auto conn = open_hidock(bus_, bus_.clock.clock());
    EXPECT_TRUE(conn) << conn.error().message();
    return conn ? std::move(*conn) : nullptr;
  }
  // Answers requests of `command` with these raw chunks; others as the device would.
  void script(uint16_t command, std::function<Chunks(const HiDockFrame&)> answer) {
    std::lock_guard lock(device_->mu);
    device_->script = [command, answer](const HiDockFrame& f) -> std::optional<Chunks> {
      // nullopt leaves the request to the fake's normal answer. An empty list of chunks is
      // different: it means the device says nothing.
      if (f.command != command) return std::nullopt;
      return answer(f);
    };
  }
  // Sets the files and lists them over a new connection, giving "ok" or the error's words. It
  // leaves a script set earlier in place, which EmptyListings relies on.
  std::string listing_error(std::vector<FakeHiDockFile> files, bool header = true) {
    {
      std::lock_guard lock(device_->mu);
      device_->files = std::move(files);
      device_->count_header = header;
    }
    auto conn = open();
    auto got = list_hidock_files(*conn);
    return got ? "ok" : got.error().message();
  }

  FakeHiDockBus bus_;
  std::shared_ptr<FakeHiDock> device_;
};

TEST(HiDockFrames, DecodingWaitsForWholeFramesAndKeepsTheirOrder) {
  auto a = frame_bytes(0x0001, 7, bytes("hello"));
  auto b = frame_bytes(0x1004, 8, {});
  auto both = join({a, b});
  // A 12-byte header and the 5 bytes of "hello".
  EXPECT_EQ(a.size(), 17u);
  // The header is two fixed bytes 0x12 0x34, the command in two bytes, then the sequence and the
  // body length in four bytes each, highest byte first.
  EXPECT_EQ((std::vector<uint8_t>(a.begin(), a.begin() + 12)),
            (std::vector<uint8_t>{0x12, 0x34, 0x00, 0x01, 0, 0, 0, 7, 0, 0, 0, 5}));

  // Byte by byte: nothing until the last byte of each frame, then exactly that frame.
  std::vector<uint8_t> buffer;
  std::vector<HiDockFrame> got;
  // The two frames are 17 and 12 bytes long, so a frame may come out at index 16 and at index 28
  // and nowhere else. The buffer has to carry the partial frame from call to call.
  for (size_t i = 0; i < both.size(); ++i) {
    auto frames = decode_hidock_frames(buffer, std::span<const uint8_t>(&both[i], 1));
    ASSERT_TRUE(frames) << frames.error().message();
    const bool frame_ends = i == a.size() - 1 || i == both.size() - 1;
    EXPECT_EQ(frames->size(), frame_ends ? 1u : 0u) << "at byte " << i;
    for (auto& f : *frames) got.push_back(f);
  }
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].command, 0x0001);
  EXPECT_EQ(got[0].sequence, 7u);
  EXPECT_EQ(got[0].body, bytes("hello"));
  EXPECT_EQ(got[1].command, 0x1004);
  EXPECT_TRUE(got[1].body.empty());
  // Finished frames are taken out of the buffer; bytes left behind would be read as the start of
  // the next header.
  EXPECT_TRUE(buffer.empty());

  // A header whose body has not arrived waits; the rest keeps the tail.
  buffer.clear();
  // The whole first frame plus 11 bytes of the second, one short of a header. The first frame must
  // come out and the 11 bytes must stay in the buffer.
  auto head_and_more = join({a, std::vector<uint8_t>(b.begin(), b.begin() + 12 - 1)});
  auto part = decode_hidock_frames(buffer, head_and_more);
  ASSERT_TRUE(part);
  EXPECT_EQ(part->size(), 1u);
  EXPECT_EQ(buffer.size(), 11u);
}

TEST(HiDockFrames, LimitsAndBadHeadersFailWithTheirWords) {
  // One byte over the largest body. The line after next sends the same data without that byte,
  // which must pass.
  std::vector<uint8_t> big(kHiDockMaxBody + 1);
  EXPECT_EQ(encode_hidock_frame(0x15, 2, big).error().message(), "HiDock request is too large");
  EXPECT_TRUE(encode_hidock_frame(0x15, 2, std::span<const uint8_t>(big.data(), kHiDockMaxBody)));

  std::vector<uint8_t> buffer;
  // The second byte is 0x35 where 0x34 belongs. The text is 12 bytes long, so a complete header is
  // there to be judged.
  EXPECT_EQ(decode_hidock_frames(buffer, bytes("\x12\x35 junk junk")).error().message(),
            "HiDock sent an invalid frame header");
  buffer.clear();
  // The length field is 0x00100001, which is 1,048,577 and one over 1 MiB. It is refused from the
  // header alone, before any body has arrived.
  std::vector<uint8_t> oversized{0x12, 0x34, 0, 1, 0, 0, 0, 2, 0x00, 0x10, 0x00, 0x01};
  EXPECT_EQ(decode_hidock_frames(buffer, oversized).error().message(), "HiDock frame exceeded the receive limit");
  // A body of exactly 1 MiB is fine while it arrives.
  buffer.clear();
  std::vector<uint8_t> at_limit{0x12, 0x34, 0, 1, 0, 0, 0, 2, 0x00, 0x10, 0x00, 0x00};
  EXPECT_TRUE(decode_hidock_frames(buffer, at_limit));
  // The buffer is full, so one more byte breaks the limit on pending data. The zeros are no valid
  // header either, yet the size error is the one reported, so size is checked first.
  buffer.assign(kHiDockMaxPending, 0);
  EXPECT_EQ(decode_hidock_frames(buffer, bytes("x")).error().message(),
            "HiDock response exceeded the receive limit");
}

// One state read sends three requests in a fixed order, numbered 2, 3 and 4. The test then moves
// the counter to the end of its range.
TEST_F(HiDockProtocol, SequenceStartsAtTwoAndRefusesToWrap) {
  auto conn = open();
  ASSERT_TRUE(conn);
  auto state = read_hidock_device_state(*conn);
  ASSERT_TRUE(state) << state.error().message();
  auto seen = device_->seen();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].sequence, 2u);
  EXPECT_EQ(seen[0].command, static_cast<uint16_t>(HiDockCommand::DeviceInfo));
  EXPECT_EQ(seen[1].command, static_cast<uint16_t>(HiDockCommand::Battery));
  EXPECT_EQ(seen[2].command, static_cast<uint16_t>(HiDockCommand::CurrentRecording));
  EXPECT_EQ(seen[2].sequence, 4u);

  // The connection holds the last number used. From 4,294,967,294 the next request goes out as
  // 4,294,967,295, and the one after that is refused, because wrapping would reuse numbers.
  conn->sequence = std::numeric_limits<uint32_t>::max() - 1;
  EXPECT_TRUE(hidock_request(*conn, HiDockCommand::Battery));
  EXPECT_EQ(device_->seen().back().sequence, std::numeric_limits<uint32_t>::max());
  auto refused = hidock_request(*conn, HiDockCommand::Battery);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "HiDock sequence exhausted; reconnect");
  // The three state requests and the one battery request that still went through.
  EXPECT_EQ(device_->seen().size(), 4u);  // nothing sent
  EXPECT_EQ(conn->sequence, std::numeric_limits<uint32_t>::max());
}

TEST_F(HiDockProtocol, ARepliesSplitOrJoinedAcrossReadsAreFramedRight) {
  // DeviceInfo split into 3-byte reads; Battery followed by a stray frame in
  // the same read, which is dropped rather than taken for the next reply.
  {
    std::lock_guard lock(device_->mu);
    device_->script = [&](const HiDockFrame& f) -> std::optional<Chunks> {
      if (f.command == static_cast<uint16_t>(HiDockCommand::DeviceInfo)) {
        // The body's bytes 1 to 3 are the firmware, read as "4.5.6", and the serial starts at byte
        // 4. The zero byte ends the serial, so the 'x' behind it is ignored.
        auto whole = frame_bytes(f.command, f.sequence, {0, 4, 5, 6, 'S', 'N', '9', 0, 'x'});
        Chunks parts;
        // The frame has 21 bytes, so it arrives in seven reads of three, and even the header is
        // spread over four of them.
        for (size_t at = 0; at < whole.size(); at += 3)
          parts.emplace_back(whole.begin() + at, whole.begin() + std::min(whole.size(), at + 3));
        return parts;
      }
      // Byte 0 is the charging flag and byte 1 the charge, here 55. The stray frame carries the
      // number that the next request will use, so if it were kept it would be the first thing read
      // as that request's reply.
      if (f.command == static_cast<uint16_t>(HiDockCommand::Battery))
        return Chunks{join({frame_bytes(f.command, f.sequence, {1, 55, 0, 0, 0, 0}),
                            frame_bytes(f.command, f.sequence + 1, {9, 9, 9})})};
      return std::nullopt;
    };
  }
  auto conn = open();
  auto state = read_hidock_device_state(*conn);
  ASSERT_TRUE(state) << state.error().message();
  EXPECT_EQ(state->serial, "SN9");  // up to the first zero byte
  EXPECT_EQ(state->firmware, "4.5.6");
  EXPECT_TRUE(state->charging);
  EXPECT_EQ(state->battery, 55);
  EXPECT_FALSE(state->current_recording);
}

// Each row spoils one reply; the other requests get the fake's normal answers, so the error can
// come from that reply alone.
TEST_F(HiDockProtocol, DeviceStateRepliesAreChecked) {
  using C = HiDockCommand;
  struct Case {
    C command;
    std::vector<uint8_t> body;
    std::string error;
  };
  // The bodies sit just beyond the rules: 4 and 21 bytes of device information, a serial that is
  // empty because it starts with a zero byte, 5 battery bytes where 6 are sent, a charge of 101,
  // and bytes that are not UTF-8.
  const std::vector<Case> cases = {
      {C::DeviceInfo, {0, 1, 2, 3}, "HiDock returned invalid device information (4 bytes)"},
      {C::DeviceInfo, std::vector<uint8_t>(21, 'A'), "HiDock returned invalid device information (21 bytes)"},
      {C::DeviceInfo, {0, 1, 2, 3, 0, 'A'}, "HiDock did not report its serial number"},
      {C::DeviceInfo, {0, 1, 2, 3, 0xC3, 0x28}, "HiDock serial number was invalid"},
      {C::Battery, {0, 50, 0, 0, 0}, "HiDock returned invalid battery information"},
      {C::Battery, {0, 101, 0, 0, 0, 0}, "HiDock returned invalid battery information"},
      {C::CurrentRecording, {'a', 0xFF}, "HiDock recording name was invalid"},
  };
  for (const auto& c : cases) {
    script(static_cast<uint16_t>(c.command), [&](const HiDockFrame& f) {
      return Chunks{frame_bytes(f.command, f.sequence, c.body)};
    });
    auto conn = open();
    auto state = read_hidock_device_state(*conn);
    ASSERT_FALSE(state);
    EXPECT_EQ(state.error().message(), c.error);
  }
  // A reply to another request, or of another command, is refused.
  script(static_cast<uint16_t>(C::DeviceInfo),
         [](const HiDockFrame& f) { return Chunks{frame_bytes(f.command, f.sequence + 1, {0, 1, 2, 3, 'A'})}; });
  auto conn = open();
  EXPECT_EQ(read_hidock_device_state(*conn).error().message(),
            "HiDock returned an unexpected response. Reconnect the USB cable.");
}

TEST_F(HiDockProtocol, ASilentDeviceFailsAfterThirtySecondsNotAfterOneRead) {
  // No chunk at all, so every read of the reply runs into its timeout without data.
  script(static_cast<uint16_t>(HiDockCommand::Battery), [](const HiDockFrame&) { return Chunks{}; });
  auto conn = open();
  // The time is taken from the injected clock, which the silent reads move forward, so the test
  // does not wait half a minute.
  const int64_t start = bus_.clock.now_ms();
  auto got = hidock_request(*conn, HiDockCommand::Battery);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "HiDock did not finish responding. Reconnect the USB cable and try again.");
  EXPECT_EQ(bus_.clock.now_ms() - start, 30'000);  // 60 silent reads of 500 ms
}

// A failed write stops the request before any reply is read. A short write counts as a failure
// too, whatever the result code says.
TEST_F(HiDockProtocol, TransferFailuresUseTheirLibusbWords) {
  struct Case {
    // BulkResult holds the libusb code and the number of bytes moved. A side left unset behaves
    // normally.
    std::optional<BulkResult> write, read;
    std::string error;
  };
  // In the second row 3 bytes went out before the timeout. In the third the code is success, but
  // 11 bytes are one short of the 12-byte frame of a request without a body.
  const std::vector<Case> cases = {
      {BulkResult{LIBUSB_ERROR_NO_DEVICE, 0}, {}, "HiDock was disconnected. Reconnect the USB cable and try again."},
      {BulkResult{LIBUSB_ERROR_TIMEOUT, 3}, {}, "HiDock received an incomplete command. Reconnect the USB cable."},
      {BulkResult{0, 11}, {}, "HiDock received an incomplete command. Reconnect the USB cable."},
      {{}, BulkResult{LIBUSB_ERROR_BUSY, 0},
       "HiDock is in use. Disconnect it in HiNotes or close its device tab, then try again."},
      {{}, BulkResult{LIBUSB_ERROR_INTERRUPTED, 0}, "Could not read HiDock over USB: LIBUSB_ERROR_INTERRUPTED"},
      {{}, BulkResult{LIBUSB_ERROR_PIPE, 0}, "Could not read HiDock over USB: LIBUSB_ERROR_PIPE"},
  };
  for (const auto& c : cases) {
    auto conn = open();
    {
      std::lock_guard lock(device_->mu);
      // Both results are set in each round, so an empty one also clears what the round before left
      // behind.
      device_->write_result = c.write;
      device_->read_result = c.read;
    }
    auto got = hidock_request(*conn, HiDockCommand::Battery);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), c.error);
  }
}

TEST(HiDockUsbErrors, EachLibusbFailureHasItsOwnWords) {
  namespace fs = std::filesystem;
  // The rule lies beside the build's programs as beside an install's.
  const fs::path rule = fs::path(BM_BIN_DIR).parent_path() / "share/brindlemoor" / kUdevRuleName;
  // The permission message quotes this file's full path, so the words expected below hold only if
  // the rule is really there.
  ASSERT_TRUE(fs::is_regular_file(rule)) << rule;
  const std::string access =
      "Brindlemoor has no permission to open the HiDock USB device. Install the udev rule that comes with "
      "Brindlemoor once: sudo install -m 644 '" + rule.string() + "' /etc/udev/rules.d/ && sudo "
      "udevadm control --reload && sudo udevadm trigger (see \"HiDock over USB: device access\" in the README), "
      "then reconnect the USB cable and try again.";
  // The first four codes have sentences of their own. The last two get a general sentence with
  // libusb's name for the code at its end.
  const std::pair<int, std::string> cases[] = {
      {LIBUSB_ERROR_ACCESS, access},
      {LIBUSB_ERROR_BUSY, "HiDock is in use. Disconnect it in HiNotes or close its device tab, then try again."},
      {LIBUSB_ERROR_NO_DEVICE, "HiDock was disconnected. Reconnect the USB cable and try again."},
      {LIBUSB_ERROR_TIMEOUT, "HiDock did not finish responding. Reconnect the USB cable and try again."},
      {LIBUSB_ERROR_IO, "Could not read HiDock over USB: LIBUSB_ERROR_IO"},
      {LIBUSB_ERROR_OTHER, "Could not read HiDock over USB: LIBUSB_ERROR_OTHER"},
  };
  for (const auto& [code, words] : cases) EXPECT_EQ(hidock_usb_error_message(code), words) << code;

  // The shipped rule is the checkout's, and the README step the message names exists.
  EXPECT_EQ(store::testing::read_file(rule), store::testing::read_file(fs::path(BM_SOURCE_DIR) / "scripts" / kUdevRuleName));
  // The permission message sends the user to this README heading, so renaming the heading alone
  // makes the test fail.
  EXPECT_NE(store::testing::read_file(fs::path(BM_SOURCE_DIR) / "README.md").find("HiDock over USB: device access"),
            std::string::npos);
}

TEST_F(HiDockProtocol, ListingsInManySmallFramesWithOrWithoutTheirOwnCount) {
  std::vector<FakeHiDockFile> files;
  // Sizes run from 1000 to 1039, so each entry differs and the last one shows whether any entry
  // was shifted.
  for (int i = 0; i < 40; ++i) files.push_back({"2024Jan0" + std::to_string(i % 9 + 1) + "-120000-" + std::to_string(i) + ".hda", {}, 1000u + i});
  for (bool header : {true, false}) {
    {
      std::lock_guard lock(device_->mu);
      device_->files = files;
      device_->count_header = header;
      // Seven bytes to a frame is less than one entry, so names, lengths and sizes are cut across
      // frames and have to be joined before they are read.
      device_->listing_frame = 7;
    }
    auto conn = open();
    auto got = list_hidock_files(*conn);
    ASSERT_TRUE(got) << got.error().message();
    ASSERT_EQ(got->size(), files.size());
    EXPECT_EQ((*got)[39].name, files[39].name);
    EXPECT_EQ((*got)[39].size, 1039u);
    // The fake's own fill values. They come after or before the name, so they match only if the
    // offsets around it are right.
    EXPECT_EQ((*got)[39].tag, 0x05);
    EXPECT_EQ((*got)[39].opaque[15], 0xAB);
  }
  // With its own header the listing's count wins over FileCount's.
  script(static_cast<uint16_t>(HiDockCommand::FileCount), [](const HiDockFrame& f) {
    // FileCount claims 5 files while the listing's header says 40. All 40 must come back, so the
    // smaller count must not end the listing early.
    std::vector<uint8_t> five{0, 0, 0, 5};
    return Chunks{frame_bytes(f.command, f.sequence, five)};
  });
  {
    std::lock_guard lock(device_->mu);
    device_->count_header = true;
  }
  auto conn = open();
  auto got = list_hidock_files(*conn);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->size(), 40u);
}

// The scripts set here stay on the device from step to step, each replacing the one before, while
// listing_error opens a new connection each time.
TEST_F(HiDockProtocol, EmptyListings) {
  // No files, no header, FileCount 0: one empty frame ends an empty listing.
  EXPECT_EQ(listing_error({}, false), "ok");
  // FileCount 0 (an empty reply) but listing bytes without a header: trailing bytes.
  script(kList, [](const HiDockFrame& f) {
    // Neither FileCount nor a header announces a file, so the first listing byte is already one
    // too many.
    return Chunks{frame_bytes(f.command, f.sequence, fakes::listing_bytes({{"a.wav", {}, 1}}, false))};
  });
  EXPECT_EQ(listing_error({}, false), "HiDock listing contains unexpected trailing bytes");
  // An empty frame after part of a listing.
  script(kList, [](const HiDockFrame& f) {
    auto part = fakes::listing_bytes({{"a.wav", {}, 1}}, true);
    // Ten bytes are the 6-byte header, which announces one file, and the first 4 bytes of its
    // entry. The empty frame then ends the listing while that file is still missing.
    part.resize(10);
    return Chunks{join({frame_bytes(f.command, f.sequence, part), frame_bytes(f.command, f.sequence, {})})};
  });
  EXPECT_EQ(listing_error({}, true), "HiDock ended its file listing before all files arrived");
  // A listing frame of another request.
  script(kList, [](const HiDockFrame& f) { return Chunks{frame_bytes(f.command, f.sequence - 1, {1})}; });
  // The reply carries the number of the request before, so it is refused even though the command
  // is right.
  EXPECT_EQ(listing_error({}, true), "HiDock returned an unexpected response. Reconnect the USB cable.");
}

TEST_F(HiDockProtocol, ListingNamesCountsAndTrailingBytes) {
  // Runs one raw listing through a new connection and gives "ok:" with the first name, or the
  // error's words, so good and bad rows share one table.
  auto listing_of = [&](std::vector<uint8_t> raw) {
    script(kList, [raw](const HiDockFrame& f) { return Chunks{frame_bytes(f.command, f.sequence, raw)}; });
    auto conn = open();
    auto got = list_hidock_files(*conn);
    return got ? std::string("ok:") + (got->empty() ? "" : got->front().name) : got.error().message();
  };
  auto one = [](std::string name) { return fakes::listing_bytes({{std::move(name), {}, 9}}, true); };
  struct Case {
    std::vector<uint8_t> raw;
    std::string want;
  };
  std::vector<uint8_t> count_too_big{0xFF, 0xFF, 0x00, 0x01, 0x86, 0xA1};  // 100,001
  // Says one file, then an entry with tag 0x05 and a name length of zero in its three length
  // bytes.
  std::vector<uint8_t> zero_length{0xFF, 0xFF, 0, 0, 0, 1, 0x05, 0, 0, 0};
  auto trailing = one("a.wav");
  // The one announced file is complete, so this extra zero byte belongs to nothing.
  trailing.push_back(0);
  // Lengths from 1 to 1024 bytes are valid. One zero byte at the end of a name is dropped, but a
  // second remains and is refused like other control characters. Dots alone and both kinds of
  // slash are refused, as they could lead to another directory.
  const std::vector<Case> cases = {
      {one(std::string(1024, 'n')), "ok:" + std::string(1024, 'n')},
      {one(std::string(1025, 'n')), "HiDock reported an invalid filename length"},
      {zero_length, "HiDock reported an invalid filename length"},
      {one(std::string("ab\0", 3)), "ok:ab"},
      {one(std::string("ab\0\0", 4)), "HiDock reported an unsafe filename"},
      {one("."), "HiDock reported an unsafe filename"},
      {one(".."), "HiDock reported an unsafe filename"},
      {one("dir/x.wav"), "HiDock reported an unsafe filename"},
      {one("dir\\x.wav"), "HiDock reported an unsafe filename"},
      {one("a\x01.wav"), "HiDock reported an unsafe filename"},
      {one("a\x7F.wav"), "HiDock reported an unsafe filename"},
      {one("caf\xC3"), "HiDock filename is not UTF-8"},
      {one("caf\xC3\xA9.wav"), "ok:caf\xC3\xA9.wav"},
      {count_too_big, "HiDock reported an invalid file count"},
      {trailing, "HiDock listing contains unexpected trailing bytes"},
  };
  for (const auto& c : cases) EXPECT_EQ(listing_of(c.raw), c.want);
}

// The listing test above refuses a count of 100,001; here the limit itself has to pass, with every
// entry read to the end.
TEST_F(HiDockProtocol, AHundredThousandFilesIsTheMost) {
  std::vector<FakeHiDockFile> files(kHiDockMaxFiles);
  for (size_t i = 0; i < files.size(); ++i) files[i] = {std::to_string(i), {}, 1};
  {
    std::lock_guard lock(device_->mu);
    device_->files = std::move(files);
    // The largest frames the protocol allows, so this long listing does not arrive in a great
    // number of small ones.
    device_->listing_frame = kHiDockMaxBody;
  }
  auto conn = open();
  auto got = list_hidock_files(*conn);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->size(), kHiDockMaxFiles);
  EXPECT_EQ(got->back().name, "99999");
}

// Gives the download an open file to write into and reads the result back through the same
// descriptor.
class HiDockDownload : public HiDockProtocol {
 protected:
  void SetUp() override {
    HiDockProtocol::SetUp();
    path_ = tmp_.path() / "out";
    // O_EXCL makes the open fail if the file already exists, so the bytes checked later come from
    // the download alone.
    fd_ = ::open(path_.c_str(), O_CREAT | O_RDWR | O_EXCL, 0600);
    ASSERT_GE(fd_, 0);
  }
  void TearDown() override { ::close(fd_); }
  std::vector<uint8_t> written() {
    std::vector<uint8_t> out(std::filesystem::file_size(path_));
    // pread names its own offset, so the check does not depend on where the download left the file
    // position.
    EXPECT_EQ(::pread(fd_, out.data(), out.size(), 0), static_cast<ssize_t>(out.size()));
    return out;
  }

  store::testing::TempDir tmp_;
  std::filesystem::path path_;
  int fd_ = -1;
};

// A range holds at most 65,536 bytes, so 65,537 is the smallest size that needs a second request.
TEST_F(HiDockDownload, AFileOneByteOverARangeTakesTwoRanges) {
  FakeHiDockFile file{"rec.wav", {}, 65'537};
  {
    std::lock_guard lock(device_->mu);
    device_->files = {file};
  }
  auto conn = open();
  std::vector<SyncProgress> progress;
  auto done = download_hidock_file(*conn, HiDockFileEntry{"rec.wav", 65'537}, fd_, nullptr,
                                   [&](const SyncProgress& p) { progress.push_back(p); });
  ASSERT_TRUE(done) << done.error().message();
  auto seen = device_->seen();
  ASSERT_EQ(seen.size(), 2u);
  // The body is a 4-byte offset, a 4-byte length and the name. The first asks for 0x00010000 =
  // 65,536 bytes from offset 0, the second for 1 byte from offset 65,536.
  EXPECT_EQ(seen[0].body, join({{0, 0, 0, 0, 0, 1, 0, 0}, bytes("rec.wav")}));
  EXPECT_EQ(seen[1].body, join({{0, 1, 0, 0, 0, 0, 0, 1}, bytes("rec.wav")}));
  auto out = written();
  ASSERT_EQ(out.size(), 65'537u);
  // The first byte, the last of the first range and the first of the second: a range written at
  // the wrong offset would show at one of them.
  for (uint32_t i : {0u, 65'535u, 65'536u}) EXPECT_EQ(out[i], file.at(i));
  ASSERT_EQ(progress.size(), 2u);
  // Progress counts the bytes of the whole file so far, not those of the last range, and is
  // reported once for each range.
  EXPECT_EQ(progress[1].done, 65'537);
  EXPECT_EQ(progress[1].total, 65'537);
  EXPECT_EQ(progress[1].unit, "bytes");
}

TEST_F(HiDockDownload, ARangeInThreeFramesCompletesAndAFourthIsDropped) {
  // 30,000 + 30,000 + 5,536 bytes make 65,536, so the range is full after the third frame. The
  // fourth arrives in the same read and must not reach the file.
  script(kRange, [](const HiDockFrame& f) {
    return Chunks{join({frame_bytes(f.command, f.sequence, std::vector<uint8_t>(30'000, 1)),
                        frame_bytes(f.command, f.sequence, std::vector<uint8_t>(30'000, 2))}),
                  join({frame_bytes(f.command, f.sequence, std::vector<uint8_t>(5'536, 3)),
                        frame_bytes(f.command, f.sequence, std::vector<uint8_t>(10, 4))})};
  });
  auto conn = open();
  ASSERT_TRUE(download_hidock_file(*conn, HiDockFileEntry{"r.wav", 65'536}, fd_, nullptr, {}));
  auto out = written();
  ASSERT_EQ(out.size(), 65'536u);
  EXPECT_EQ(out[29'999], 1);
  EXPECT_EQ(out[30'000], 2);
  EXPECT_EQ(out.back(), 3);
}

TEST_F(HiDockDownload, BadRangesAndCancellation) {
  // For a file of 100 bytes, a reply with no data and one with 101 bytes. Both fail, since a range
  // must neither end early nor run over.
  for (auto body : {std::vector<uint8_t>{}, std::vector<uint8_t>(101, 1)}) {
    script(kRange, [body](const HiDockFrame& f) { return Chunks{frame_bytes(f.command, f.sequence, body)}; });
    auto conn = open();
    auto got = download_hidock_file(*conn, HiDockFileEntry{"r.wav", 100}, fd_, nullptr, {});
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), "HiDock returned an incomplete or oversized file range");
  }
  {
    std::lock_guard lock(device_->mu);
    // Removes the script of the loop above so that the fake serves the file itself.
    device_->script = nullptr;
    device_->files = {{"r.wav", {}, 200'000}};
  }
  auto cancel = std::make_shared<CancelFlag>(false);
  auto conn = open();
  // The device remembers requests from earlier connections too, so just those made after this
  // point are counted.
  const size_t before = device_->seen().size();
  auto got = download_hidock_file(*conn, HiDockFileEntry{"r.wav", 200'000}, fd_, cancel,
                                  [&](const SyncProgress&) { cancel->store(true); });
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().is(ErrorKind::Cancelled));
  EXPECT_EQ(device_->seen().size() - before, 1u);  // stopped after the first range
}

}  // namespace
}  // namespace bm::ingest
