// The adapter of HiDock recorders on a USB cable (source kind "hi-dock-usb"):
// sync hands over every recording on the set-up recorder in batches of 50,
// leaving out the one being made; fetch downloads one recording into the
// media store. All device work holds the process's device lock, so syncs,
// downloads and device checks take turns on the one recorder.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/app_error.h"
#include "core/json.h"
#include "sources/hidock/hidock_transport.h"
#include "ingest/source_adapter.h"

namespace bm::ingest {

inline constexpr size_t kHiDockBatch = 50;
inline constexpr const char* kHiDockUsbSourceId = "hi-dock-usb";

// Where the adapter reaches the recorder. The program's: libusb, the process
// lock, the steady clock; tests give the fake bus, a lock and clock of their own.
struct HiDockUsbEnv {
  std::shared_ptr<HiDockUsbBus> bus;
  std::shared_ptr<HiDockDeviceLock> lock;
  HiDockClock clock;
};
HiDockUsbEnv program_hidock_usb_env();

// The external id of a recording: {"serial":..,"name":..} as compact JSON.
std::string hidock_identity(std::string_view serial, std::string_view name);

struct HiDockCursor {
  std::string serial;
  std::string after;  // the last name handed over; empty starts a new pass
};
// Lenient: anything but an object with both fields as strings is the empty cursor.
HiDockCursor read_hidock_cursor(const std::optional<std::string>& text);
std::string write_hidock_cursor(const HiDockCursor& cursor);

// The source may be synced: switched on, with a recorder set up.
Status check_hidock_usb(const store::Source& source);
// The recorder on the cable is the one set up for the source.
Status check_connected_hidock(const Json& config, const HiDockDeviceState& state);

// "mp3", "wav", "m4a", "flac" or "ogg" from a file's first bytes (up to 16).
Result<std::string> hidock_audio_extension(std::span<const uint8_t> head);
// Unix ms of the local date and time a recording's name begins with.
Result<int64_t> hidock_capture_time(std::string_view name);

class HiDockUsbAdapter final : public SourceAdapter {
 public:
  explicit HiDockUsbAdapter(HiDockUsbEnv env = program_hidock_usb_env());

  store::SourceKind kind() const override { return store::SourceKind::HiDockUsb; }
  Status check(const store::Source& source) const override { return check_hidock_usb(source); }
  Result<SyncBatch> sync(const SyncContext& ctx,
                         const std::optional<std::string>& cursor) const override;
  Result<FetchedMedia> fetch(const SyncContext& ctx, const FetchRequest& request) const override;

 private:
  struct OpenRecorder {
    std::unique_ptr<HiDockConnection> conn;
    HiDockDeviceState state;
  };
  // Opens the recorder, reads its state and matches it to the source; the
  // caller holds the device lock.
  Result<OpenRecorder> open_recorder(const SyncContext& ctx) const;
  Result<SyncBatch> sync_on_device(const SyncContext& ctx, const HiDockCursor& cursor) const;
  Result<FetchedMedia> fetch_on_device(const SyncContext& ctx, const std::string& serial,
                                       const std::string& name) const;

  HiDockUsbEnv env_;
  mutable HiDockListingCache cache_;
};

}  // namespace bm::ingest
