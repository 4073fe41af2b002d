// Reaching the one HiDock recorder on the cable: finding and opening it
// through a USB bus (libusb in the program, a fake device in tests), the
// process-wide device lock that lets one operation at a time use it, and the
// file-listing cache that lets a sync go on batch after batch and a download
// find its file without asking the device for the whole listing again.
//
// Usage (on a blocking thread):
//   BM_TRY(auto held, lock.acquire());          // waits; fails once broken
//   BM_TRY(auto conn, open_hidock(bus));
//   BM_TRY(auto state, read_hidock_device_state(*conn));
//   BM_TRY(auto files, hidock_listing(cache, *conn, state.serial, /*refresh=*/true));
//   // conn closes the device when it goes out of scope, before `held` unlocks.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/app_error.h"
#include "sources/hidock/hidock_protocol.h"

namespace bm::ingest {

struct UsbIds {
  uint16_t vendor = 0;
  uint16_t product = 0;
};

// True for the vendor and product ids of a HiDock P1 (either vendor id with
// any of the three product ids).
bool is_hidock_ids(UsbIds ids);

// An opened USB device. Every call answers a libusb_error value (0 = done).
// Destroying it releases a claimed interface and closes the device.
class HiDockUsbHandle : public HiDockBulkTransport {
 public:
  virtual int active_configuration(int& configuration) = 0;
  virtual int set_configuration(int configuration) = 0;
  virtual int claim_interface(int interface_number) = 0;
  virtual int set_alt_setting(int interface_number, int alt_setting) = 0;
};

// The attached devices.
class HiDockUsbBus {
 public:
  virtual ~HiDockUsbBus() = default;
  // The ids of every attached device, in one snapshot that open() indexes.
  virtual int list(std::vector<UsbIds>& devices) = 0;
  virtual int open(size_t index, std::unique_ptr<HiDockUsbHandle>& handle) = 0;
};

// The process's bus: libusb's default context, made on first use.
std::shared_ptr<HiDockUsbBus> libusb_hidock_bus();

// Finds the one recorder, opens it in configuration 1 with interface 0
// claimed (alternate setting 0); sequence 1, nothing received. Messages:
// "More than one HiDock P1 is connected. ...", "No HiDock P1 is connected.
// ...", or the libusb failure's words. `clock` is the reply deadline's clock.
Result<std::unique_ptr<HiDockConnection>> open_hidock(HiDockUsbBus& bus, HiDockClock clock = {});

// One process-wide right to use the recorder, with a broken flag set when a
// holder ends by an exception (not by an error result) and never cleared.
class HiDockDeviceLock {
 public:
  class Held {
   public:
    explicit Held(HiDockDeviceLock& lock);
    ~Held();
    Held(Held&&) noexcept;
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;
    Held& operator=(Held&&) = delete;

   private:
    HiDockDeviceLock* lock_;
    int exceptions_at_start_;
  };

  // Waits without a time limit; Msg "HiDock USB worker stopped. Restart
  // Brindlemoor." when the flag is set (before or after the wait).
  Result<Held> acquire();
  // None at once when another holder has it or the flag is set.
  std::optional<Held> try_acquire();
  bool broken() const;

 private:
  friend class Held;
  mutable std::mutex mu_;
  std::mutex device_;
  bool broken_ = false;
};

// The lock every HiDock USB operation of this process shares.
std::shared_ptr<HiDockDeviceLock> hidock_usb_lock();

// Shared and read-only once made; a reader may keep it after the cache
// dropped or replaced it.
using HiDockListing = std::shared_ptr<const std::vector<HiDockFileEntry>>;

// The listing of the recorder last asked, sorted by name (bytes compared, a
// prefix first, stable). Guarded by its own lock, always taken after the
// device lock, with a broken flag like the device lock's.
class HiDockListingCache {
 public:
  // The cached listing when `refresh` is off and it came from `serial`;
  // otherwise the device's (list_hidock_files), sorted and kept. A failure
  // leaves nothing cached and is passed on. Msg "HiDock listing cache
  // stopped. Restart Brindlemoor." once broken.
  Result<HiDockListing> listing(HiDockConnection& conn, std::string_view serial, bool refresh);
  // Drops the listing; the serial stays.
  void invalidate();

 private:
  std::mutex mu_;
  bool broken_ = false;
  std::string serial_;
  HiDockListing listing_;
};

inline Result<HiDockListing> hidock_listing(HiDockListingCache& cache, HiDockConnection& conn,
                                            std::string_view serial, bool refresh) {
  return cache.listing(conn, serial, refresh);
}
inline void invalidate_hidock_listing(HiDockListingCache& cache) { cache.invalidate(); }

// Byte-wise name order, a prefix before the longer name.
bool hidock_name_less(std::string_view a, std::string_view b);
// Bisection over a listing sorted by hidock_name_less.
const HiDockFileEntry* find_hidock_file(const std::vector<HiDockFileEntry>& listing, std::string_view name);

}  // namespace bm::ingest
