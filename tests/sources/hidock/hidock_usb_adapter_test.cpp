// The HiDock USB source against the fake recorder and a real archive: passes
// in batches of 50 with the recording being made left out, cursors that name
// another recorder, downloads into the media store with their temporary file
// always gone, the listing cache, the device lock's broken flag, and what
// names and first bytes say about a recording.
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "sources/hidock/hidock_usb_adapter.h"
#include "ingest/ingest_job.h"
#include "store/media_store.h"
#include "tests/fakes/hidock_device.h"
#include "tests/ingest/ingest_fixture.h"

namespace bm::ingest::testing {
namespace {

namespace fs = std::filesystem;
using fakes::FakeHiDock;
using fakes::FakeHiDockBus;
using fakes::FakeHiDockFile;

// The serial written into the source's configuration. The tests pass with it because the fake
// recorder reports the same one; "HD-P1-0002" is refused as a different device.
constexpr const char* kSerial = "HD-P1-0001";

// Gives a name one minute later for each step of i, counted from 10:00, so 69 gives
// "20240101-110900.hda". The zero padding makes byte order equal index order, which the sorting
// checks depend on. From 840 on the hour would reach 24, which the capture time check refuses.
std::string name_at(int i) { return fmt::format("20240101-{:02}{:02}00.hda", 10 + i / 60, i % 60); }

// A PCM WAV of `ms` milliseconds of silence at 8 kHz, 16-bit mono.
std::vector<uint8_t> wav_bytes(int ms) {
  // 8000 samples of two bytes make 16,000 bytes a second, so 1500 ms gives 24,000 bytes of sound.
  const uint32_t data = 8000 * 2 * ms / 1000;
  std::vector<uint8_t> out;
  auto text = [&](std::string_view s) { out.insert(out.end(), s.begin(), s.end()); };
  // Writes the low n bytes of v with the least significant first, as WAV needs on a host of any
  // byte order: le(16000, 4) gives 80 3E 00 00.
  auto le = [&](uint32_t v, int n) {
    for (int i = 0; i < n; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
  };
  text("RIFF");
  // A RIFF size counts what follows the size field itself: 36 bytes of header plus the data. For
  // 24,000 bytes of sound it is 24,036, and the whole file is 24,044 bytes.
  le(36 + data, 4);
  text("WAVEfmt ");
  // The format chunk takes 16 bytes: PCM, one channel, the sample rate, the bytes per second, the
  // bytes per sample frame and the bits per sample. The byte rate must agree with the other
  // fields, since a reader may work out the duration from it.
  le(16, 4);
  le(1, 2);
  le(1, 2);
  le(8000, 4);
  le(16000, 4);
  le(2, 2);
  le(16, 2);
  text("data");
  le(data, 4);
  out.insert(out.end(), data, 0);
  return out;
}

// Joins one fake recorder on a fake bus to a source row set up for its serial. The adapter, the
// bus and the device lock are shared by the calls of one test, so a cached listing or a broken
// lock carries over from one sync or fetch to the next.
class HiDockUsbSource : public IngestArchive {
 protected:
  void SetUp() override {
    IngestArchive::SetUp();
    device_ = bus_->attach();
    add_source(kHiDockUsbSourceId, store::SourceKind::HiDockUsb, true,
               fmt::format(R"({{"serial":"{}"}})", kSerial));
  }

  // Builds the adapter on first use and hands back the same one afterwards, because the listing
  // cache lives as long as the adapter. It also joins adapters_, so a test that runs a job must
  // call this before it asks for the registry.
  std::shared_ptr<HiDockUsbAdapter> usb() {
    if (!adapter_) {
      adapter_ = std::make_shared<HiDockUsbAdapter>(HiDockUsbEnv{bus_, lock_, bus_->clock.clock()});
      adapters_.push_back(adapter_);
    }
    return adapter_;
  }
  // Replaces the recorder's files with n entries that state a size of 1000 but hold no bytes,
  // which is enough for listing. The recording being made is named by index and stays among the
  // files, so leaving it out is the adapter's work. Without a second argument, an earlier current
  // recording stays set.
  void recordings(int n, std::optional<int> current = std::nullopt) {
    std::lock_guard lock(device_->mu);
    device_->files.clear();
    for (int i = 0; i < n; ++i) device_->files.push_back({name_at(i), {}, 1000});
    if (current) device_->current = name_at(*current);
  }
  // Reads the source row again on each call, so a test that rewrites the row sees the change at
  // the next sync. The database lock ends with this function, before the adapter starts its own
  // work.
  SyncContext context() {
    auto lock = db_->lock();
    auto source = store::get_source(*lock, kHiDockUsbSourceId);
    EXPECT_TRUE(source) << source.error().message();
    return SyncContext{source.value_or(store::Source{}), media_};
  }
  Result<SyncBatch> sync(std::optional<std::string> cursor = std::nullopt) { return usb()->sync(context(), cursor); }
  // Builds the identity from a serial and a name, as a synced item would carry it. Passing another
  // serial stands for a recording that came from a different recorder.
  Result<FetchedMedia> fetch(const std::string& name, const std::string& serial = kSerial) {
    FetchRequest req;
    req.external_id = hidock_identity(serial, name);
    return usb()->fetch(context(), req);
  }
  // Counts the listing requests the recorder has received. This is how the tests tell a listing
  // taken from the cache from one read over the wire.
  int list_requests() {
    int n = 0;
    for (const auto& f : device_->seen()) n += f.command == static_cast<uint16_t>(HiDockCommand::FileList);
    return n;
  }
  // Collects the adapter's temporary files by their name prefix. They are looked for directly in
  // the media folder, without going into its subfolders.
  std::vector<std::string> leftovers() {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(media_))
      if (e.path().filename().string().starts_with(".hidock-usb-")) names.push_back(e.path().filename());
    return names;
  }
  // Checks that opens and closes balance and that the device lock can be taken. The lock taken
  // here is given back when the statement ends, so a following sync can still run.
  void expect_device_closed_and_free() {
    {
      std::lock_guard lock(device_->mu);
      EXPECT_EQ(device_->opens, device_->closes);
    }
    EXPECT_TRUE(lock_->try_acquire().has_value());
  }

  std::shared_ptr<FakeHiDockBus> bus_ = std::make_shared<FakeHiDockBus>();
  std::shared_ptr<FakeHiDock> device_;
  std::shared_ptr<HiDockDeviceLock> lock_ = std::make_shared<HiDockDeviceLock>();
  std::shared_ptr<HiDockUsbAdapter> adapter_;
};

TEST_F(HiDockUsbSource, APassOf120GoesInBatchesOf50And50And20WithoutTheRecordingBeingMade) {
  recordings(121, 60);  // 60 is being recorded
  std::vector<std::string> names;
  std::optional<std::string> cursor;
  std::vector<size_t> sizes;
  for (int batch = 0; batch < 3; ++batch) {
    auto got = sync(cursor);
    ASSERT_TRUE(got) << got.error().message();
    sizes.push_back(got->items.size());
    // The total counts candidates over the whole pass, not what remains: 121 files less the one
    // being recorded gives 120 in each of the three batches.
    EXPECT_EQ(got->total, 120);
    EXPECT_EQ(got->more, batch < 2);
    for (const auto& item : got->items) {
      names.push_back(item.title);
      EXPECT_EQ(item.external_id, fmt::format(R"({{"serial":"{}","name":"{}"}})", kSerial, item.title));
      // A sync lists recordings without their audio; the bytes come later through fetch.
      EXPECT_FALSE(item.media);
    }
    cursor = got->next_cursor;
    if (batch < 2) {
      // The cursor holds the last name handed out rather than a position, so it keeps its meaning
      // when files are deleted between batches.
      EXPECT_EQ(cursor, fmt::format(R"({{"serial":"{}","after":"{}"}})", kSerial, names.back()));
    }
    expect_device_closed_and_free();
  }
  EXPECT_EQ(sizes, (std::vector<size_t>{50, 50, 20}));
  EXPECT_FALSE(cursor);
  EXPECT_EQ(names.size(), 120u);
  EXPECT_EQ(std::count(names.begin(), names.end(), name_at(60)), 0);
  EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
  EXPECT_EQ(list_requests(), 1);  // later batches use the cached listing

  // A new pass asks the recorder again; the recording being made still cannot be fetched.
  ASSERT_TRUE(sync());
  EXPECT_EQ(list_requests(), 2);
  EXPECT_EQ(fetch(name_at(60)).error().message(),
            "This recording is still being made. Sync again after recording stops.");
}

// Checks both sides of the batch limit. With exactly 50 candidates the full batch must also be the
// last one, or the pass would end with an empty extra batch; with 51 the last name comes alone.
TEST_F(HiDockUsbSource, FiftyCandidatesEndThePassAndFiftyOneNeedOneMoreBatch) {
  for (int n : {50, 51}) {
    recordings(n);
    // A sync without a cursor reads the listing anew, so the second round sees 51 files although
    // the adapter has already cached the 50 of the first.
    auto first = sync();
    ASSERT_TRUE(first) << first.error().message();
    EXPECT_EQ(first->items.size(), 50u);
    EXPECT_EQ(first->more, n == 51);
    EXPECT_EQ(first->next_cursor.has_value(), n == 51);
    if (n == 51) {
      auto second = sync(first->next_cursor);
      ASSERT_TRUE(second) << second.error().message();
      ASSERT_EQ(second->items.size(), 1u);
      EXPECT_EQ(second->items[0].title, name_at(50));
      EXPECT_FALSE(second->next_cursor);
    }
  }
}

TEST_F(HiDockUsbSource, ASyncJobRecordsEveryRecordingOnceWithItsCaptureTime) {
  recordings(70);
  // Called for its side effect: the adapter has to be in adapters_ before the registry is used.
  usb();
  for (int pass = 0; pass < 2; ++pass) {
    auto id = enqueue_source_sync(registry(), kHiDockUsbSourceId);
    ASSERT_TRUE(id) << id.error().message();
    auto ran = run_ingest_job(registry());
    ASSERT_TRUE(ran && *ran);
    auto done = job(*id);
    ASSERT_TRUE(done);
    EXPECT_EQ(done->state, jobs::JobState::Done) << done->error.value_or("");
  }
  // Two passes hand over 140 items but leave 70 documents, because the second pass meets the same
  // external ids again.
  EXPECT_EQ(count("SELECT COUNT(*) FROM documents WHERE source_id = 'hi-dock-usb'"), 70);
  // A finished pass leaves no cursor behind, so the next job starts from the beginning.
  EXPECT_EQ(text("SELECT cursor FROM sources WHERE id = 'hi-dock-usb'"), "<null>");
  // The expected time is computed rather than written out, since names hold local time and the
  // result depends on the zone the test runs in.
  auto expected = hidock_capture_time(name_at(69));
  ASSERT_TRUE(expected);
  EXPECT_EQ(text(fmt::format("SELECT captured_at FROM documents WHERE title = '{}'", name_at(69))),
            std::to_string(*expected));
}

TEST_F(HiDockUsbSource, ACursorContinuesAfterADeletedNameButNotOnAnotherRecorder) {
  recordings(10);
  // A name that is not on the recorder. It sorts after "20240101-100300.hda", its own prefix, and
  // before "20240101-100400.hda", so the sync goes on at index 4 and six of the ten files remain.
  const std::string after = name_at(3) + "~gone";
  auto got = sync(write_hidock_cursor({kSerial, after}));
  ASSERT_TRUE(got) << got.error().message();
  ASSERT_EQ(got->items.size(), 6u);
  EXPECT_EQ(got->items[0].title, name_at(4));

  // A cursor from another recorder is an error, not a fresh start: its name says nothing about how
  // far this recorder's files have been read.
  auto other = sync(write_hidock_cursor({"HD-OTHER", name_at(3)}));
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().message(), "Reconnect the HiDock whose sync was interrupted.");
  // Unreadable cursors start a new pass.
  for (std::string junk : {"[1]", "{\"serial\":1,\"after\":\"x\"}", "not json"}) {
    auto again = sync(junk);
    ASSERT_TRUE(again) << junk << ": " << again.error().message();
    EXPECT_EQ(again->items.size(), 10u);
  }
}

TEST_F(HiDockUsbSource, ChecksAndRefusals) {
  struct Case {
    bool enabled;
    std::string config;
    std::string error;
  };
  // Each row stops at a different check. A blank serial and one that is not a string count as no
  // serial at all, while a well-formed serial that differs from the recorder's is found only once
  // a device is connected.
  const std::vector<Case> cases = {
      {false, R"({"serial":"HD-P1-0001"})", "HiDock USB sync is off. Turn it on in Settings → Sources."},
      {true, R"({})", "Connect Device first in Settings → Sources → HiDock → USB cable."},
      {true, R"({"serial":"  "})", "Connect Device first in Settings → Sources → HiDock → USB cable."},
      {true, R"({"serial":5})", "Connect Device first in Settings → Sources → HiDock → USB cable."},
      {true, R"({"serial":"HD-P1-0002"})",
       "A different HiDock is connected. Connect the device you set up, or choose Connect Device again."},
  };
  recordings(3);
  for (const auto& c : cases) {
    add_source(kHiDockUsbSourceId, store::SourceKind::HiDockUsb, c.enabled, c.config);
    auto got = sync();
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), c.error) << c.config;
  }
  add_source(kHiDockUsbSourceId, store::SourceKind::HiDockUsb, true, R"({"serial":"HD-P1-0001"})");

  // A name without a capture date ends the sync.
  {
    std::lock_guard lock(device_->mu);
    // One name without a date fails the whole sync instead of being skipped, so a recording cannot
    // go missing unnoticed.
    device_->files.push_back({"notes.txt", {}, 5});
  }
  EXPECT_EQ(sync().error().message(), "HiDock recording filename has an unrecognized capture date.");

  // Two recorders: refused, even though one is the set-up device.
  bus_->attach();
  EXPECT_EQ(sync().error().message(), "More than one HiDock P1 is connected. Connect one device at a time.");
  bus_->devices.pop_back();
  // Another USB device is ignored; no recorder at all is refused.
  bus_->attach()->ids = {0x1234, 0xB00E};
  // Takes away the real recorder and leaves the device with the foreign ids, so the next sync must
  // find nothing it can use.
  bus_->devices.erase(bus_->devices.begin());
  EXPECT_EQ(sync().error().message(), "No HiDock P1 is connected. Connect it with a USB data cable.");
}

TEST_F(HiDockUsbSource, AFailureOnTheWireClosesTheDeviceAndDropsTheListing) {
  recordings(60);
  auto first = sync();
  ASSERT_TRUE(first);
  {
    std::lock_guard lock(device_->mu);
    // A script is asked about each frame first. Returning nullopt leaves the frame to the fake's
    // normal answer; returning a list of frames replaces it. Here the battery request alone gets a
    // bad answer.
    device_->script = [](const HiDockFrame& f) -> std::optional<std::vector<std::vector<uint8_t>>> {
      if (f.command != static_cast<uint16_t>(HiDockCommand::Battery)) return std::nullopt;
      return std::vector<std::vector<uint8_t>>{fakes::frame_bytes(f.command, f.sequence, {0, 200, 0, 0, 0, 0})};
    };
  }
  // This batch could have been served from the cached listing, yet it still asks for the battery,
  // so the bad answer reaches it and the cached listing is given up with the failure.
  auto broken = sync(first->next_cursor);
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().message(), "HiDock returned invalid battery information");
  expect_device_closed_and_free();
  {
    std::lock_guard lock(device_->mu);
    device_->script = nullptr;
  }
  // The continuing batch finds no cached listing and asks the recorder again.
  auto second = sync(first->next_cursor);
  ASSERT_TRUE(second) << second.error().message();
  // The cursor of the first batch outlives the failed attempt: 60 files less the 50 already handed
  // out leave 10.
  EXPECT_EQ(second->items.size(), 10u);
  EXPECT_EQ(list_requests(), 2);
}

TEST_F(HiDockUsbSource, FetchStoresTheAudioAndAlwaysRemovesTheTemporaryFile) {
  auto wav = wav_bytes(1500);
  {
    std::lock_guard lock(device_->mu);
    // Four files for four outcomes: a real WAV, a RIFF file whose type is not WAVE, an entry with
    // neither bytes nor a size, and one that states 100 bytes but is answered by the script
    // further down.
    device_->files = {{name_at(0), wav, 0},
                      {name_at(1), {'R', 'I', 'F', 'F', 1, 2, 3, 4, 'A', 'V', 'I', ' ', 0, 0}, 0},
                      {name_at(2), {}, 0},
                      {name_at(3), {}, 100}};
  }
  std::vector<SyncProgress> progress;
  auto ctx = context();
  ctx.progress = [&](const SyncProgress& p) { progress.push_back(p); };
  FetchRequest req;
  req.external_id = hidock_identity(kSerial, name_at(0));
  auto got = usb()->fetch(ctx, req);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->ext, "wav");
  EXPECT_EQ(got->byte_size, static_cast<int64_t>(wav.size()));
  // The duration is read from the WAV itself: 24,000 bytes at 16,000 bytes a second is 1.5
  // seconds.
  EXPECT_EQ(got->duration_ms, 1500);
  EXPECT_TRUE(got->processed_by.empty());
  auto stored = store::read_media(media_, got->sha, got->ext);
  ASSERT_TRUE(stored);
  EXPECT_EQ(*stored, wav);
  ASSERT_FALSE(progress.empty());
  // The last progress report must reach the full file size, here 24,044 bytes, header included.
  EXPECT_EQ(progress.back().done, static_cast<int64_t>(wav.size()));
  EXPECT_EQ(leftovers(), std::vector<std::string>{});

  EXPECT_EQ(fetch(name_at(1)).error().message(), "HiDock returned an unsupported audio format. The file was not imported.");
  EXPECT_EQ(leftovers(), std::vector<std::string>{});
  EXPECT_EQ(fetch(name_at(2)).error().message(), "HiDock recording is empty.");
  EXPECT_EQ(fetch(name_at(9)).error().message(),
            "This recording is no longer on the HiDock. Sync the device again, or try HiNotes cloud if it was transferred there.");
  EXPECT_EQ(fetch(name_at(0), "HD-OTHER").error().message(),
            "The recording belongs to a different HiDock. Connect that device.");
  FetchRequest bad;
  // An identity has to be the JSON object with serial and name; any other form of id is refused
  // with its own message.
  bad.external_id = "sha256:abc";
  EXPECT_EQ(usb()->fetch(context(), bad).error().message(),
            "HiDock recording identity is invalid. Sync the device again.");
  // A range that breaks off mid-download: the temporary file goes too.
  {
    std::lock_guard lock(device_->mu);
    // Answers a range request with an empty payload. The entry states 100 bytes, so the download
    // does begin, and the missing bytes are reported as an incomplete range.
    device_->script = [](const HiDockFrame& f) -> std::optional<std::vector<std::vector<uint8_t>>> {
      if (f.command != static_cast<uint16_t>(HiDockCommand::TransferRange)) return std::nullopt;
      return std::vector<std::vector<uint8_t>>{fakes::frame_bytes(f.command, f.sequence, {})};
    };
  }
  EXPECT_EQ(fetch(name_at(3)).error().message(), "HiDock returned an incomplete or oversized file range");
  EXPECT_EQ(leftovers(), std::vector<std::string>{});
  expect_device_closed_and_free();
}

TEST_F(HiDockUsbSource, AnExceptionInDeviceWorkBreaksTheLockForGood) {
  recordings(3);
  {
    std::lock_guard lock(device_->mu);
    // Throws from inside a read, standing for a driver that fails in a way the protocol code does
    // not expect. The sync has to turn this into an error result, not let it escape to the caller.
    device_->on_read = [] { throw std::runtime_error("driver fault"); };
  }
  EXPECT_EQ(sync().error().message(), "HiDock USB sync stopped unexpectedly.");
  // After an unexpected exception the state of the device work is unknown, so the lock stays
  // broken and can no longer be taken.
  EXPECT_TRUE(lock_->broken());
  EXPECT_FALSE(lock_->try_acquire().has_value());
  {
    std::lock_guard lock(device_->mu);
    device_->on_read = nullptr;
  }
  // The fake reads normally again at this point, yet both sync and fetch are refused: the broken
  // flag outlasts its cause for as long as this lock object is in use.
  EXPECT_EQ(sync().error().message(), "HiDock USB worker stopped. Restart Brindlemoor.");
  EXPECT_EQ(fetch(name_at(0)).error().message(), "HiDock USB worker stopped. Restart Brindlemoor.");
}

TEST(HiDockDevice, OpeningSwitchesToConfigurationOneOnlyWhenNeeded) {
  for (int configuration : {1, 0, 2}) {
    FakeHiDockBus bus;
    auto device = bus.attach();
    device->configuration = configuration;
    auto conn = open_hidock(bus);
    ASSERT_TRUE(conn) << conn.error().message();
    // A device already in configuration 1 is left alone; from 0 or 2 it is switched exactly once.
    EXPECT_EQ(device->configuration_sets, configuration == 1 ? 0 : 1);
    EXPECT_EQ(device->configuration, 1);
    EXPECT_EQ((*conn)->sequence, 1u);
  }
  FakeHiDockBus forbidden;
  forbidden.attach()->open_rc = LIBUSB_ERROR_ACCESS;
  EXPECT_TRUE(open_hidock(forbidden).error().message().starts_with(
      "Brindlemoor has no permission to open the HiDock USB device."));
  FakeHiDockBus busy;
  busy.attach()->open_rc = LIBUSB_ERROR_BUSY;
  EXPECT_EQ(open_hidock(busy).error().message(),
            "HiDock is in use. Disconnect it in HiNotes or close its device tab, then try again.");
  for (auto ids : {fakes::FakeHiDock().ids, UsbIds{0x3887, 0x2040}, UsbIds{0x3887, 0xAF0E}})
    EXPECT_TRUE(is_hidock_ids(ids));
  for (auto ids : {UsbIds{0x10D6, 0x2041}, UsbIds{0x3888, 0xB00E}}) EXPECT_FALSE(is_hidock_ids(ids));
}

TEST(HiDockListing, SortedByBytesCachedPerSerialAndDroppedOnFailure) {
  FakeHiDockBus bus;
  auto device = bus.attach();
  // Given out of order on purpose. Byte order puts "B" (0x42) before "a" (0x61), and "a" before
  // "a1" because a prefix sorts first.
  device->files = {{"b", {}, 1}, {"a1", {}, 1}, {"B", {}, 1}, {"a", {}, 1}};
  HiDockListingCache cache;
  auto conn = open_hidock(bus);
  ASSERT_TRUE(conn);
  auto listing = hidock_listing(cache, **conn, "S1", true);
  ASSERT_TRUE(listing) << listing.error().message();
  std::vector<std::string> names;
  for (const auto& e : **listing) names.push_back(e.name);
  EXPECT_EQ(names, (std::vector<std::string>{"B", "a", "a1", "b"}));
  EXPECT_EQ(find_hidock_file(**listing, "a1")->name, "a1");
  // "a0" would fall between two entries and "c" after the last one. Both must give null, not the
  // nearest neighbour.
  EXPECT_EQ(find_hidock_file(**listing, "a0"), nullptr);
  EXPECT_EQ(find_hidock_file(**listing, "c"), nullptr);

  auto lists = [&] {
    int n = 0;
    for (const auto& f : device->seen()) n += f.command == static_cast<uint16_t>(HiDockCommand::FileList);
    return n;
  };
  // The last argument asks for a fresh listing. With false, the same serial is served from the
  // cache and the count stays at 1.
  ASSERT_TRUE(hidock_listing(cache, **conn, "S1", false));
  EXPECT_EQ(lists(), 1);
  ASSERT_TRUE(hidock_listing(cache, **conn, "S2", false));  // another recorder
  EXPECT_EQ(lists(), 2);

  // A refresh that fails leaves nothing behind, while a reader keeps its copy.
  HiDockListing kept = *listing;
  device->script = [](const HiDockFrame& f) -> std::optional<std::vector<std::vector<uint8_t>>> {
    if (f.command != static_cast<uint16_t>(HiDockCommand::FileList)) return std::nullopt;
    return std::vector<std::vector<uint8_t>>{fakes::frame_bytes(f.command, f.sequence, {})};
  };
  EXPECT_FALSE(hidock_listing(cache, **conn, "S2", true));
  device->script = nullptr;
  ASSERT_TRUE(hidock_listing(cache, **conn, "S2", false));
  // Four requests in all: one for S1, one for S2, the refresh that failed, and one more because
  // that failure had emptied the cache.
  EXPECT_EQ(lists(), 4);
  EXPECT_EQ(kept->size(), 4u);
}

TEST(HiDockNames, CaptureTimesAreLocalAndChecked) {
  // A zone with summer time, written out so no zone database is needed.
  const char* old = std::getenv("TZ");
  // Copies the value before setenv runs, since the pointer from getenv may no longer be valid
  // after the variable changes.
  std::string saved = old ? old : "";
  // Central European time by POSIX rules: one hour ahead of UTC, and two from the last Sunday in
  // March to the last Sunday in October. So 12:00 is 11:00 UTC in February and 10:00 UTC in July.
  setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 1);
  tzset();
  struct Case {
    std::string name;
    std::string want;  // Unix ms, or the error
  };
  // The accepted names show the different spellings of a date. Among the refused ones, 30 February
  // and 24:00 must not roll over into the next day, 2023 has no 29 February, and a wrong month has
  // its own message. A "T" between date and time, or a letter in front, matches no known form.
  const std::vector<Case> cases = {
      {"2024Feb29-120000-Rec01.hda", "1709204400000"},          // 11:00 UTC
      {"24feb29-120000.hda", "1709204400000"},
      {"20240229-120000.wav", "1709204400000"},
      {"20240229120000.wav", "1709204400000"},
      {"20240701-120000.wav", "1719828000000"},                 // summer time: 10:00 UTC
      {"2023Feb29-120000.hda", "HiDock capture date is invalid."},
      {"20240230-120000.hda", "HiDock capture date is invalid."},
      {"20240101-240000.hda", "HiDock capture date is invalid."},
      {"20241301-120000.hda", "HiDock capture month is invalid."},
      {"2024Foo01-120000.hda", "HiDock capture month is invalid."},
      {"20240101T120000.hda", "HiDock recording filename has an unrecognized capture date."},
      {"notes.txt", "HiDock recording filename has an unrecognized capture date."},
      {"x20240101-120000.hda", "HiDock recording filename has an unrecognized capture date."},
  };
  for (const auto& c : cases) {
    auto got = hidock_capture_time(c.name);
    EXPECT_EQ(got ? std::to_string(*got) : got.error().message(), c.want) << c.name;
  }
  // Restores the zone for later tests in the same process, and removes the variable if it was not
  // set before. The loop above uses EXPECT, which does not return early, so a failing case still
  // gets here.
  if (old)
    setenv("TZ", saved.c_str(), 1);
  else
    unsetenv("TZ");
  tzset();
}

TEST(HiDockNames, AudioFormatFromTheFirstBytes) {
  auto ext = [](std::string_view head) {
    auto got = hidock_audio_extension(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(head.data()), head.size()));
    return got ? *got : got.error().message();
  };
  const std::string unsupported = "HiDock returned an unsupported audio format. The file was not imported.";
  using namespace std::literals;
  // The sv suffix keeps the full length of a literal; without it, the heads further down that
  // contain zero bytes would be cut at the first one.
  EXPECT_EQ(ext("ID3\x04"sv), "mp3");
  EXPECT_EQ(ext("\xFF\xFB\x90"sv), "mp3");
  // An MPEG audio frame starts with eleven set bits. 0xFB has its top three bits set and passes,
  // 0xD0 has only two and does not.
  EXPECT_EQ(ext("\xFF\xD0\x90"sv), unsupported);
  EXPECT_EQ(ext("RIFF\x10\0\0\0WAVEfmt "sv), "wav");
  EXPECT_EQ(ext("RIFF\x10\0\0\0AVI LIST"sv), unsupported);
  // Eleven bytes, one short of the twelve that hold the RIFF header and its type, so the check
  // must not read past the end.
  EXPECT_EQ(ext("RIFF\x10\0\0\0WAV"sv), unsupported);
  // The mark of an MP4 file sits at offset 4, after the box size. The literal is split because "f"
  // is a hex digit and would otherwise be read as part of the escape before it.
  EXPECT_EQ(ext("\0\0\0\x20" "ftypM4A "sv), "m4a");
  EXPECT_EQ(ext("fLaC\0\0\0\x22"sv), "flac");
  EXPECT_EQ(ext("OggS\0\x02"sv), "ogg");
  EXPECT_EQ(ext(""), unsupported);
}

}  // namespace
}  // namespace bm::ingest::testing
