// Opening the HiDock recorder (selection by ids, configuration 1, interface
// 0), the libusb bus, the device lock and the listing cache.
#include "sources/hidock/hidock_transport.h"

#include <algorithm>
#include <exception>

#include <libusb-1.0/libusb.h>

namespace bm::ingest {

namespace {

// Finds the recorder on the USB bus, opens it as the transport of a HiDockConnection, and keeps
// operations from using it at the same time. The bus takes a snapshot of the attached devices,
// open_hidock picks the one match by its index there, and the opened handle moves into the
// connection, whose end closes the device. HiDockDeviceLock is taken before opening and outlives
// the connection; the listing cache's own mutex is taken inside it. Both remember an exception
// that passed through them and refuse work from then on, while error results leave them usable.
constexpr uint8_t kEndpointOut = 0x01;
constexpr uint8_t kEndpointIn = 0x82;

AppError usb_failure(int code) { return AppError::msg(hidock_usb_error_message(code)); }

// libusb reads a timeout of 0 as no limit at all, so callers must pass a positive one for the
// reply deadline to hold.
int timeout_ms(std::chrono::milliseconds t) { return static_cast<int>(t.count()); }

// Owns the libusb handle and remembers whether interface 0 was claimed, so that a half-finished
// opening is undone correctly too.
class LibusbHandle final : public HiDockUsbHandle {
 public:
  explicit LibusbHandle(libusb_device_handle* handle) : handle_(handle) {
    // The kernel's own driver, when one grabbed the interface, steps aside
    // while we hold it and comes back when we release it.
    libusb_set_auto_detach_kernel_driver(handle_, 1);
  }
  ~LibusbHandle() override {
    // The release must come before the close, and it is also what lets the kernel driver return.
    if (claimed_) libusb_release_interface(handle_, 0);
    libusb_close(handle_);
  }
  LibusbHandle(const LibusbHandle&) = delete;
  LibusbHandle& operator=(const LibusbHandle&) = delete;

  BulkResult bulk_write(std::span<const uint8_t> data, std::chrono::milliseconds timeout) override {
    int moved = 0;
    // libusb takes one non-const buffer type for both directions; an OUT transfer only reads from
    // it, which makes the cast sound.
    int rc = libusb_bulk_transfer(handle_, kEndpointOut, const_cast<uint8_t*>(data.data()),
                                  static_cast<int>(data.size()), &moved, timeout_ms(timeout));
    return {rc, static_cast<size_t>(std::max(moved, 0))};
  }
  BulkResult bulk_read(std::span<uint8_t> buffer, std::chrono::milliseconds timeout) override {
    int moved = 0;
    int rc = libusb_bulk_transfer(handle_, kEndpointIn, buffer.data(), static_cast<int>(buffer.size()),
                                  &moved, timeout_ms(timeout));
    return {rc, static_cast<size_t>(std::max(moved, 0))};
  }
  int active_configuration(int& configuration) override {
    return libusb_get_configuration(handle_, &configuration);
  }
  int set_configuration(int configuration) override {
    return libusb_set_configuration(handle_, configuration);
  }
  int claim_interface(int number) override {
    int rc = libusb_claim_interface(handle_, number);
    if (rc == 0) claimed_ = true;
    return rc;
  }
  int set_alt_setting(int number, int alt) override {
    return libusb_set_interface_alt_setting(handle_, number, alt);
  }

 private:
  libusb_device_handle* handle_;
  bool claimed_ = false;
};

// The mutex guards the snapshot, but an index is good only until the next list(). A caller
// therefore keeps others from listing between its own list() and open(), which the device lock
// does.
class LibusbBus final : public HiDockUsbBus {
 public:
  LibusbBus() = default;
  ~LibusbBus() override {
    // The device references must go before libusb_exit ends the context they belong to.
    release_snapshot();
    if (init_ && *init_ == 0) libusb_exit(nullptr);
  }
  LibusbBus(const LibusbBus&) = delete;
  LibusbBus& operator=(const LibusbBus&) = delete;

  int list(std::vector<UsbIds>& out) override {
    std::lock_guard lock(mu_);
    // The default context is made on first use, so a program that never
    // looks for a recorder never touches the USB system.
    if (!init_) init_ = libusb_init(nullptr);
    if (*init_ != 0) return *init_;
    release_snapshot();
    libusb_device** devices = nullptr;
    ssize_t n = libusb_get_device_list(nullptr, &devices);
    if (n < 0) return static_cast<int>(n);
    out.clear();
    int rc = 0;
    for (ssize_t i = 0; i < n; ++i) {
      libusb_device_descriptor d{};
      rc = libusb_get_device_descriptor(devices[i], &d);
      if (rc != 0) break;
      // Both lists grow together, so an index into out names the same device in snapshot_.
      out.push_back({d.idVendor, d.idProduct});
      snapshot_.push_back(libusb_ref_device(devices[i]));
    }
    // Drops the references the list itself held. The devices in the snapshot live on through the
    // ones taken above.
    libusb_free_device_list(devices, 1);
    // A partial snapshot is thrown away, so a later open() cannot pick from it.
    if (rc != 0) release_snapshot();
    return rc;
  }

  int open(size_t index, std::unique_ptr<HiDockUsbHandle>& handle) override {
    std::lock_guard lock(mu_);
    if (index >= snapshot_.size()) return LIBUSB_ERROR_NOT_FOUND;
    libusb_device_handle* h = nullptr;
    int rc = libusb_open(snapshot_[index], &h);
    if (rc != 0) return rc;
    handle = std::make_unique<LibusbHandle>(h);
    return 0;
  }

 private:
  void release_snapshot() {
    for (auto* d : snapshot_) libusb_unref_device(d);
    snapshot_.clear();
  }

  std::mutex mu_;
  std::optional<int> init_;  // libusb_init's answer once asked
  std::vector<libusb_device*> snapshot_;
};

// Raises a broken flag, guarded by a lock the caller holds for the whole
// scope, when the scope is left by an exception.
class BreakOnThrow {
 public:
  // Counts exceptions in flight rather than asking whether there is one. A scope entered while
  // another exception is already unwinding starts at 1, and leaving it normally at 1 does not
  // raise the flag.
  explicit BreakOnThrow(bool& flag) : flag_(flag), at_start_(std::uncaught_exceptions()) {}
  ~BreakOnThrow() {
    if (std::uncaught_exceptions() > at_start_) flag_ = true;
  }
  BreakOnThrow(const BreakOnThrow&) = delete;
  BreakOnThrow& operator=(const BreakOnThrow&) = delete;

 private:
  bool& flag_;
  int at_start_;
};

}  // namespace

bool is_hidock_ids(UsbIds ids) {
  const bool vendor = ids.vendor == 0x10D6 || ids.vendor == 0x3887;
  const bool product = ids.product == 0x2040 || ids.product == 0xAF0E || ids.product == 0xB00E;
  return vendor && product;
}

std::shared_ptr<HiDockUsbBus> libusb_hidock_bus() {
  static auto bus = std::make_shared<LibusbBus>();
  return bus;
}

// Runs in a fixed order: list, pick, open, configuration, claim, alternate setting. The caller
// holds the device lock throughout.
Result<std::unique_ptr<HiDockConnection>> open_hidock(HiDockUsbBus& bus, HiDockClock clock) {
  std::vector<UsbIds> devices;
  if (int rc = bus.list(devices); rc != 0) return fail(usb_failure(rc));
  std::optional<size_t> found;
  for (size_t i = 0; i < devices.size(); ++i) {
    if (!is_hidock_ids(devices[i])) continue;
    // The whole list is searched before anything is opened, so a second recorder is noticed
    // instead of one being picked by chance.
    if (found)
      return fail(AppError::msg("More than one HiDock P1 is connected. Connect one device at a time."));
    found = i;
  }
  if (!found) return fail(AppError::msg("No HiDock P1 is connected. Connect it with a USB data cable."));
  std::unique_ptr<HiDockUsbHandle> handle;
  if (int rc = bus.open(*found, handle); rc != 0 || !handle) return fail(usb_failure(rc));
  // From here on a failure destroys `handle`, which closes the device again.
  int configuration = 0;
  if (int rc = handle->active_configuration(configuration); rc != 0) return fail(usb_failure(rc));
  // Set only when it differs, because setting the active configuration again makes the device
  // reset itself. It must precede the claim, as libusb refuses the change while an interface is
  // claimed.
  if (configuration != 1)
    if (int rc = handle->set_configuration(1); rc != 0) return fail(usb_failure(rc));
  if (int rc = handle->claim_interface(0); rc != 0) return fail(usb_failure(rc));
  if (int rc = handle->set_alt_setting(0, 0); rc != 0) return fail(usb_failure(rc));
  return std::make_unique<HiDockConnection>(std::move(handle), std::move(clock));
}

// Takes over a device_ mutex that the caller has already locked; it does no locking itself.
HiDockDeviceLock::Held::Held(HiDockDeviceLock& lock)
    : lock_(&lock), exceptions_at_start_(std::uncaught_exceptions()) {}

// The emptied source skips its destructor's work, so the mutex is unlocked exactly once.
HiDockDeviceLock::Held::Held(Held&& other) noexcept
    : lock_(std::exchange(other.lock_, nullptr)), exceptions_at_start_(other.exceptions_at_start_) {}

HiDockDeviceLock::Held::~Held() {
  if (!lock_) return;
  if (std::uncaught_exceptions() > exceptions_at_start_) {
    // The flag is set before the unlock, so a thread waiting in acquire() sees it as soon as it
    // gets the mutex. The unlock must run on the thread that locked, as std::mutex demands.
    std::lock_guard guard(lock_->mu_);
    lock_->broken_ = true;
  }
  lock_->device_.unlock();
}

// Uses its own small mutex, so the flag can be read while a long transfer holds device_.
bool HiDockDeviceLock::broken() const {
  std::lock_guard guard(mu_);
  return broken_;
}

Result<HiDockDeviceLock::Held> HiDockDeviceLock::acquire() {
  static constexpr const char* kStopped = "HiDock USB worker stopped. Restart Brindlemoor.";
  if (broken()) return fail(AppError::msg(kStopped));
  device_.lock();
  // Asked again because the previous holder may have ended by an exception during the wait.
  if (broken()) {
    device_.unlock();
    return fail(AppError::msg(kStopped));
  }
  return Held(*this);
}

std::optional<HiDockDeviceLock::Held> HiDockDeviceLock::try_acquire() {
  if (broken() || !device_.try_lock()) return std::nullopt;
  if (broken()) {
    device_.unlock();
    return std::nullopt;
  }
  return std::optional<Held>(std::in_place, *this);
}

std::shared_ptr<HiDockDeviceLock> hidock_usb_lock() {
  static auto lock = std::make_shared<HiDockDeviceLock>();
  return lock;
}

Result<HiDockListing> HiDockListingCache::listing(HiDockConnection& conn, std::string_view serial,
                                                  bool refresh) {
  std::lock_guard lock(mu_);
  if (broken_) return fail(AppError::msg("HiDock listing cache stopped. Restart Brindlemoor."));
  // Declared after the lock and so destroyed before it, which means the flag is written while mu_
  // is still held.
  BreakOnThrow guard(broken_);
  if (!refresh && serial_ == serial && listing_) return listing_;
  // Dropped before the device is asked, so a failed read cannot leave an old listing that a later
  // call would take as current.
  listing_.reset();
  BM_TRY(auto entries, list_hidock_files(conn));
  // Sorted for the bisection in find_hidock_file; entries with equal names keep the device's
  // order.
  std::stable_sort(entries.begin(), entries.end(),
                   [](const HiDockFileEntry& a, const HiDockFileEntry& b) { return hidock_name_less(a.name, b.name); });
  serial_ = std::string(serial);
  listing_ = std::make_shared<const std::vector<HiDockFileEntry>>(std::move(entries));
  return listing_;
}

void HiDockListingCache::invalidate() {
  std::lock_guard lock(mu_);
  listing_.reset();
}

// Bytes compare as unsigned, so "a" (0x61) comes before a name starting with 0xC3. As signed
// characters the order would be reversed.
bool hidock_name_less(std::string_view a, std::string_view b) {
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    return static_cast<unsigned char>(x) < static_cast<unsigned char>(y);
  });
}

// The listing must be sorted by hidock_name_less. Among equal names the first is found. The
// pointer leads into the listing, so the caller keeps that listing alive while using it.
const HiDockFileEntry* find_hidock_file(const std::vector<HiDockFileEntry>& listing, std::string_view name) {
  auto it = std::lower_bound(listing.begin(), listing.end(), name,
                             [](const HiDockFileEntry& e, std::string_view n) { return hidock_name_less(e.name, n); });
  if (it == listing.end() || it->name != name) return nullptr;
  return &*it;
}

}  // namespace bm::ingest
