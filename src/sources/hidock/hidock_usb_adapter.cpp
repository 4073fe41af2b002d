// Check, sync and fetch of the HiDock USB source, the recordings' identities
// and cursor, and what a recording's name and first bytes say about it.
//
// A pass hands over the whole device in name order: its first batch asks the
// recorder for a fresh listing, later batches continue after the last name
// handed over using the cached listing, and the last batch clears the
// cursor. Recording a listed item skips what the archive already has, so
// nothing here judges new or old.
#include "sources/hidock/hidock_usb_adapter.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <ctime>
#include <regex>

#include <fmt/format.h>

#include "core/ids.h"
#include "core/private_temp.h"
#include "core/unique_fd.h"
#include "ingest/audio_probe.h"
#include "ingest/guarded_work.h"
#include "store/data_dir.h"
#include "store/media_store.h"
#include "store/text_trim.h"

namespace bm::ingest {

namespace {

// Shared by the check made without a device and the match made once one is open, so a missing
// serial reads the same in both places.
constexpr std::string_view kConnectFirst = "Connect Device first in Settings → Sources → HiDock → USB cable.";

AppError msg(std::string_view text) { return AppError::msg(std::string(text)); }

// The configured serial when it is a string with something besides white space.
std::optional<std::string> configured_serial(const Json& config) {
  // Trimming only decides whether the serial is blank. The text goes back as stored, and it is
  // later compared exactly, so a stray space around it would make it differ from the device's
  // serial.
  auto serial = json_string_member(config, "serial");
  if (!serial || store::trim_unicode_space(*serial).empty()) return std::nullopt;
  return serial;
}

bool leap_year(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// The month must already be known to be 1 to 12, as it indexes the table unchecked.
int days_in_month(int y, int m) {
  static constexpr int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && leap_year(y) ? 29 : days[m - 1];
}

// Up to head.size() bytes from the file's start; the file is left at its start.
Status read_head(int fd, std::span<uint8_t> head, size_t& got) {
  got = 0;
  if (::lseek(fd, 0, SEEK_SET) < 0) return fail(AppError::io_errno(errno, "rewinding the HiDock recording"));
  // A read may return less than asked, so the loop goes on until the span is full or the file
  // ends. A file of 10 bytes gives got = 10, and callers must look at no more than that.
  while (got < head.size()) {
    ssize_t n = ::read(fd, head.data() + got, head.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(AppError::io_errno(errno, "reading the HiDock recording"));
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  // The same descriptor goes on to the media store, whose reading would otherwise start up to 16
  // bytes into the recording.
  if (::lseek(fd, 0, SEEK_SET) < 0) return fail(AppError::io_errno(errno, "rewinding the HiDock recording"));
  return {};
}

}  // namespace

HiDockUsbEnv program_hidock_usb_env() { return {libusb_hidock_bus(), hidock_usb_lock(), {}}; }

// Names come from capture times, so two recorders can hold the same one; the serial tells them
// apart and lets a fetch refuse the wrong device.
std::string hidock_identity(std::string_view serial, std::string_view name) {
  Json o = Json::object();
  o["serial"] = std::string(serial);
  o["name"] = std::string(name);
  return json_text(o);
}

// Gives both fields or neither: {"serial":"A"} without "after" reads as empty. A damaged cursor
// thus starts a new pass instead of failing the sync, at the cost of handing some names over
// again.
HiDockCursor read_hidock_cursor(const std::optional<std::string>& text) {
  if (!text) return {};
  auto parsed = parse_json_strict(*text);
  if (!parsed) return {};
  auto serial = json_string_member(*parsed, "serial");
  auto after = json_string_member(*parsed, "after");
  if (!serial || !after) return {};
  return {std::move(*serial), std::move(*after)};
}

std::string write_hidock_cursor(const HiDockCursor& cursor) {
  Json o = Json::object();
  o["serial"] = cursor.serial;
  o["after"] = cursor.after;
  return json_text(o);
}

Status check_hidock_usb(const store::Source& source) {
  if (!source.enabled) return fail(msg("HiDock USB sync is off. Turn it on in Settings → Sources."));
  if (!configured_serial(source.config)) return fail(msg(kConnectFirst));
  return {};
}

// The stored serial must equal the device's byte for byte.
Status check_connected_hidock(const Json& config, const HiDockDeviceState& state) {
  auto serial = configured_serial(config);
  if (!serial) return fail(msg(kConnectFirst));
  if (*serial != state.serial)
    return fail(msg("A different HiDock is connected. Connect the device you set up, or choose Connect Device again."));
  return {};
}

Result<std::string> hidock_audio_extension(std::span<const uint8_t> head) {
  auto starts = [&](std::string_view magic, size_t at = 0) {
    // The length test comes first, so a short head is a plain mismatch instead of a read past its
    // end: "ftyp" at 4 needs 8 bytes.
    return head.size() >= at + magic.size() &&
           std::equal(magic.begin(), magic.end(), head.begin() + at,
                      [](char a, uint8_t b) { return static_cast<uint8_t>(a) == b; });
  };
  if (starts("ID3")) return std::string("mp3");
  // An MP3 without an ID3 tag starts with a frame header, whose first 11 bits are all set. FF FB
  // passes; FF D8, the start of a JPEG, does not, as D8 is below E0.
  if (head.size() >= 2 && head[0] == 0xFF && head[1] >= 0xE0) return std::string("mp3");
  // RIFF also holds other formats, such as AVI, so the type at byte 8 has to be checked too.
  if (head.size() >= 12 && starts("RIFF") && starts("WAVE", 8)) return std::string("wav");
  // MP4 files begin with a four-byte box size, so the mark stands at byte 4. Every brand of the
  // format is given the m4a extension.
  if (head.size() >= 8 && starts("ftyp", 4)) return std::string("m4a");
  if (starts("fLaC")) return std::string("flac");
  if (starts("OggS")) return std::string("ogg");
  return fail(msg("HiDock returned an unsupported audio format. The file was not imported."));
}

Result<int64_t> hidock_capture_time(std::string_view name) {
  // Takes two forms: 20250314-091530, with the dash optional, fills groups 1 to 6;
  // 2025Mar14-091530 or 25Mar14-091530 fills groups 7 to 12. Whatever follows the seconds is
  // ignored.
  static const std::regex pattern(
      R"(^(?:(\d{4})(\d{2})(\d{2})-?(\d{2})(\d{2})(\d{2})|(?:20)?(\d{2})([A-Za-z]{3})(\d{2})-(\d{2})(\d{2})(\d{2})))",
      std::regex::ECMAScript);
  std::match_results<std::string_view::const_iterator> m;
  if (!std::regex_search(name.begin(), name.end(), m, pattern, std::regex_constants::match_continuous))
    return fail(msg("HiDock recording filename has an unrecognized capture date."));
  // Only for groups of the form that matched: an unmatched group is an empty string, on which stoi
  // throws. The pattern allows at most four digits, so the value cannot overflow.
  auto num = [&](int group) { return std::stoi(m[group].str()); };
  int year, month, day, hour, minute, second;
  if (m[1].matched) {
    year = num(1), month = num(2), day = num(3), hour = num(4), minute = num(5), second = num(6);
  } else {
    static constexpr std::string_view months[] = {"jan", "feb", "mar", "apr", "may", "jun",
                                                  "jul", "aug", "sep", "oct", "nov", "dec"};
    std::string word;
    // Lowercases ASCII letters by hand, independent of the locale, so "MAR" and "Mar" both find
    // "mar".
    for (char c : m[8].str()) word += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    month = 0;
    for (int i = 0; i < 12; ++i)
      if (months[i] == word) month = i + 1;
    if (month == 0) return fail(msg("HiDock capture month is invalid."));
    year = 2000 + num(7), day = num(9), hour = num(10), minute = num(11), second = num(12);
  }
  // Has to come before the day test, which uses the month as a table index. It catches months such
  // as 00 or 13 in the all-digit form.
  if (month < 1 || month > 12) return fail(msg("HiDock capture month is invalid."));
  // mktime would quietly roll an impossible date over, turning April 31 into May 1, so the ranges
  // are tested here. 20250229 fails because 2025 has 28 days in February.
  if (day < 1 || day > days_in_month(year, month) || hour > 23 || minute > 59 || second > 59)
    return fail(msg("HiDock capture date is invalid."));
  std::tm tm{};
  // tm counts years from 1900 and months from 0, so March 2025 becomes 125 and 2.
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  tm.tm_isdst = -1;  // the system picks summer or winter time
  // -1 is also the valid time one second before the epoch, so only errno, cleared beforehand,
  // tells a failure from that result.
  errno = 0;
  const std::time_t t = std::mktime(&tm);
  if (t == static_cast<std::time_t>(-1) && errno != 0)
    return fail(msg("Could not resolve HiDock capture date."));
  return static_cast<int64_t>(t) * 1000;
}

HiDockUsbAdapter::HiDockUsbAdapter(HiDockUsbEnv env) : env_(std::move(env)) {}

Result<HiDockUsbAdapter::OpenRecorder> HiDockUsbAdapter::open_recorder(const SyncContext& ctx) const {
  // A recorder that cannot be opened or read may have been swapped: the
  // cached listing goes with it.
  auto opened = open_hidock(*env_.bus, env_.clock);
  if (!opened) {
    cache_.invalidate();
    return fail(std::move(opened).error());
  }
  auto state = read_hidock_device_state(**opened);
  if (!state) {
    cache_.invalidate();
    return fail(std::move(state).error());
  }
  // A recorder that answers but is not the configured one fails here without dropping the cached
  // listing, unlike the two failures above.
  BM_TRY_STATUS(check_connected_hidock(ctx.source.config, *state));
  return OpenRecorder{std::move(*opened), std::move(*state)};
}

Result<SyncBatch> HiDockUsbAdapter::sync(const SyncContext& ctx,
                                         const std::optional<std::string>& cursor_text) const {
  // Runs before the lock is taken, so a source that is off or has no recorder set up fails without
  // waiting for other device work.
  BM_TRY_STATUS(check(ctx.source));
  BM_TRY_STATUS(ctx.check_cancel());
  const HiDockCursor cursor = read_hidock_cursor(cursor_text);
  return run_guarded("HiDock USB sync stopped unexpectedly.", [&] { return sync_on_device(ctx, cursor); });
}

Result<SyncBatch> HiDockUsbAdapter::sync_on_device(const SyncContext& ctx, const HiDockCursor& cursor) const {
  BM_TRY(auto held, env_.lock->acquire());
  // Asked again because the wait for the lock may have been long.
  BM_TRY_STATUS(ctx.check_cancel());
  // Made after `held`: the device closes before the lock is released.
  BM_TRY(OpenRecorder recorder, open_recorder(ctx));
  HiDockConnection& conn = *recorder.conn;
  const auto* state = &recorder.state;
  // The cursor's name only has meaning on the recorder it came from; on another one it would skip
  // each recording that sorts before it. The source may have been set up with a different device
  // since the last batch.
  if (!cursor.serial.empty() && cursor.serial != state->serial)
    return fail(msg("Reconnect the HiDock whose sync was interrupted."));
  BM_TRY(HiDockListing listing, hidock_listing(cache_, conn, state->serial, cursor.after.empty()));

  const std::string* current = state->current_recording ? &*state->current_recording : nullptr;
  // Points into the listing, which must stay alive until the batch is built.
  std::vector<const HiDockFileEntry*> taken;
  for (const auto& entry : *listing) {
    // One more than a batch is gathered to learn whether anything follows. With 120 recordings the
    // batches are 50, 50 and 20; with exactly 50 left there is no 51st, so no empty batch comes
    // after.
    if (taken.size() == kHiDockBatch + 1) break;
    // Compares by order and does not look for the cursor's name, so the pass goes on even if that
    // recording has since been deleted.
    if (!cursor.after.empty() && !hidock_name_less(cursor.after, entry.name)) continue;
    // Skipped before it is counted, so the recording being made neither takes a place in the batch
    // nor becomes the cursor.
    if (current && entry.name == *current) continue;
    taken.push_back(&entry);
  }
  // Counts the whole device, not what is left of the pass: 120 listed with one being made gives
  // 119 in each batch. The one being made is taken off only if the listing has it.
  int64_t total = static_cast<int64_t>(listing->size());
  if (current && find_hidock_file(*listing, *current)) --total;

  SyncBatch batch;
  batch.total = total;
  const size_t n = std::min(taken.size(), kHiDockBatch);
  for (size_t i = 0; i < n; ++i) {
    BM_TRY_STATUS(ctx.check_cancel());
    RemoteItem item;
    item.external_id = hidock_identity(state->serial, taken[i]->name);
    item.title = taken[i]->name;
    // A name without a readable date fails the whole batch, so no cursor past it is given out.
    BM_TRY(item.captured_at, hidock_capture_time(taken[i]->name));
    item.modality = store::Modality::Audio;
    batch.items.push_back(std::move(item));
  }
  if (taken.size() > kHiDockBatch) {
    // The cursor is the 50th name, the last one handed over, not the extra 51st; the next batch
    // begins with the first name after it.
    batch.next_cursor = write_hidock_cursor({state->serial, taken[kHiDockBatch - 1]->name});
    batch.more = true;
  }
  return batch;
}

Result<FetchedMedia> HiDockUsbAdapter::fetch(const SyncContext& ctx, const FetchRequest& request) const {
  BM_TRY_STATUS(check(ctx.source));
  BM_TRY_STATUS(ctx.check_cancel());
  // Reads back what hidock_identity wrote. Text that does not parse leaves both fields unset and
  // ends in the same message as a missing field.
  auto parsed = parse_json_strict(request.external_id);
  std::optional<std::string> serial, name;
  if (parsed) {
    serial = json_string_member(*parsed, "serial");
    name = json_string_member(*parsed, "name");
  }
  if (!serial || !name) return fail(msg("HiDock recording identity is invalid. Sync the device again."));
  return run_guarded("HiDock USB download stopped unexpectedly.",
                     [&] { return fetch_on_device(ctx, *serial, *name); });
}

Result<FetchedMedia> HiDockUsbAdapter::fetch_on_device(const SyncContext& ctx, const std::string& serial,
                                                       const std::string& name) const {
  BM_TRY(auto held, env_.lock->acquire());
  BM_TRY_STATUS(ctx.check_cancel());
  BM_TRY(OpenRecorder recorder, open_recorder(ctx));
  HiDockConnection& conn = *recorder.conn;
  const auto* state = &recorder.state;
  // The recorder already matches the source here, but the recording may date from a device set up
  // earlier.
  if (serial != state->serial) return fail(msg("The recording belongs to a different HiDock. Connect that device."));
  if (state->current_recording && *state->current_recording == name)
    return fail(msg("This recording is still being made. Sync again after recording stops."));
  BM_TRY(HiDockListing listing, hidock_listing(cache_, conn, state->serial, false));
  // Points into the listing, which therefore has to outlive the download.
  const HiDockFileEntry* entry = find_hidock_file(*listing, name);
  if (!entry)
    return fail(msg("This recording is no longer on the HiDock. Sync the device again, or try HiNotes cloud if it was transferred there."));
  if (entry->size == 0) return fail(msg("HiDock recording is empty."));

  // The name stays on the device: only the random temporary name is a path.
  BM_TRY_STATUS(store::ensure_private_dir(ctx.media_folder));
  const auto temp_path = ctx.media_folder / fmt::format(".hidock-usb-{}", uuid_v4());
  // O_EXCL refuses a path that already exists, and read access is needed because the first bytes
  // are read back after the download.
  UniqueFd fd(::open(temp_path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
  if (!fd) return fail(AppError::io_errno(errno, "creating the HiDock download file"));
  TempFile remove_at_end(temp_path);  // however the download ends

  auto downloaded = download_hidock_file(conn, *entry, fd.get(), ctx.cancel, ctx.progress);
  if (!downloaded) {
    const auto kind = downloaded.error().kind();
    // Being cancelled or an Io failure keeps the cached listing. After any other kind it is
    // dropped, so later work does not rely on it.
    if (kind != ErrorKind::Cancelled && kind != ErrorKind::Io) cache_.invalidate();
    return fail(std::move(downloaded).error());
  }
  BM_TRY_STATUS(ctx.check_cancel());
  std::array<uint8_t, 16> head{};
  size_t got = 0;
  BM_TRY_STATUS(read_head(fd.get(), head, got));
  // The extension comes from the bytes, not from the recording's name. The span ends at got, so
  // the array's zero filling is not taken for file content.
  BM_TRY(std::string ext, hidock_audio_extension(std::span<const uint8_t>(head.data(), got)));
  BM_TRY(store::StoredMedia stored, store::store_media_stream(ctx.media_folder, std::move(fd), ext));
  FetchedMedia media = fetched_media_from(stored);
  // Probes the stored file, as the descriptor has been moved into the store by now.
  media.duration_ms = probe_audio_file(stored.path).duration_ms;
  return media;
}

}  // namespace bm::ingest
