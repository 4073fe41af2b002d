// A HiDock recorder played in memory behind the same USB bus and handle
// interfaces the libusb transport implements (no recorder can be attached
// here). It answers the six commands from its own files and state, records
// every request frame, and lets a test script the raw bytes of any reply,
// hold a read, or stay silent while an injected clock moves on.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <libusb-1.0/libusb.h>

#include "sources/hidock/hidock_protocol.h"
#include "sources/hidock/hidock_transport.h"

namespace bm::fakes {

// A monotonic clock that moves only when the fake device times out a read.
class FakeHiDockClock {
 public:
  ingest::HiDockClock clock() const {
    auto ms = ms_;
    return [ms] { return std::chrono::steady_clock::time_point(std::chrono::milliseconds(ms->load())); };
  }
  void advance(std::chrono::milliseconds d) { ms_->fetch_add(d.count()); }
  int64_t now_ms() const { return ms_->load(); }

 private:
  std::shared_ptr<std::atomic<int64_t>> ms_ = std::make_shared<std::atomic<int64_t>>(1'000'000);
};

struct FakeHiDockFile {
  std::string name;
  std::vector<uint8_t> bytes;  // empty: `size` bytes of a fixed pattern
  uint32_t size = 0;
  uint32_t length() const { return bytes.empty() ? size : static_cast<uint32_t>(bytes.size()); }
  uint8_t at(uint32_t offset) const {
    return bytes.empty() ? static_cast<uint8_t>((offset * 7u + 13u) & 0xFF) : bytes[offset];
  }
};

inline void put_be32(std::vector<uint8_t>& out, uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(v >> shift));
}

inline std::vector<uint8_t> frame_bytes(uint16_t command, uint32_t sequence, const std::vector<uint8_t>& body) {
  auto f = ingest::encode_hidock_frame(command, sequence, body);
  return f ? *f : std::vector<uint8_t>{};
}

// The listing bytes of these files: an optional 0xFF 0xFF count header, then
// per file tag, u24 name length, name, u32 size, 6 reserved and 16 opaque bytes.
inline std::vector<uint8_t> listing_bytes(const std::vector<FakeHiDockFile>& files, bool count_header) {
  std::vector<uint8_t> out;
  if (count_header) {
    out.push_back(0xFF);
    out.push_back(0xFF);
    put_be32(out, static_cast<uint32_t>(files.size()));
  }
  for (const auto& f : files) {
    out.push_back(0x05);
    const auto n = static_cast<uint32_t>(f.name.size());
    out.push_back(static_cast<uint8_t>(n >> 16));
    out.push_back(static_cast<uint8_t>(n >> 8));
    out.push_back(static_cast<uint8_t>(n));
    out.insert(out.end(), f.name.begin(), f.name.end());
    put_be32(out, f.length());
    out.insert(out.end(), 6, 0);
    out.insert(out.end(), 16, 0xAB);
  }
  return out;
}

// One recorder's state, shared by every handle opened on it.
class FakeHiDock {
 public:
  // Raw read chunks answering a request instead of the device's own reply;
  // none lets the device answer.
  using Script = std::function<std::optional<std::vector<std::vector<uint8_t>>>(const ingest::HiDockFrame&)>;

  std::mutex mu;
  ingest::UsbIds ids{0x10D6, 0xB00E};
  std::string serial = "HD-P1-0001";
  uint8_t firmware[3] = {1, 2, 3};
  uint8_t battery = 80;
  bool charging = false;
  std::optional<std::string> current;
  std::vector<FakeHiDockFile> files;
  bool count_header = true;           // the listing carries its own count
  size_t listing_frame = 4096;        // listing bytes per reply frame
  size_t range_frame = 64u << 10;     // file bytes per reply frame
  int configuration = 1;
  int open_rc = 0;                    // a libusb error for open(), 0 to open
  std::optional<ingest::BulkResult> write_result;  // answers every write instead
  std::optional<ingest::BulkResult> read_result;   // answers every read instead
  Script script;
  // Called at every bulk read, outside the device's lock (a test may block it).
  std::function<void()> on_read;

  // What happened.
  std::vector<ingest::HiDockFrame> requests;
  int opens = 0;
  int closes = 0;
  int configuration_sets = 0;

  std::vector<ingest::HiDockFrame> seen() {
    std::lock_guard lock(mu);
    return requests;
  }

  // The device's own reply to one request, as read chunks; called with `mu` held.
  std::vector<std::vector<uint8_t>> reply(const ingest::HiDockFrame& req) {
    using C = ingest::HiDockCommand;
    auto one = [&](std::vector<uint8_t> body) {
      return std::vector<std::vector<uint8_t>>{frame_bytes(req.command, req.sequence, body)};
    };
    switch (static_cast<C>(req.command)) {
      case C::DeviceInfo: {
        std::vector<uint8_t> body{0x00, firmware[0], firmware[1], firmware[2]};
        body.insert(body.end(), serial.begin(), serial.end());
        if (body.size() < 20) body.push_back(0);
        return one(body);
      }
      case C::Battery:
        return one({static_cast<uint8_t>(charging ? 1 : 0), battery, 0, 0, 0, 0});
      case C::CurrentRecording:
        return one(current ? std::vector<uint8_t>(current->begin(), current->end()) : std::vector<uint8_t>{});
      case C::FileCount: {
        std::vector<uint8_t> body;
        put_be32(body, static_cast<uint32_t>(files.size()));
        return one(body);
      }
      case C::FileList: {
        auto bytes = listing_bytes(files, count_header);
        std::vector<uint8_t> chunk;
        for (size_t at = 0; at < bytes.size(); at += listing_frame) {
          size_t n = std::min(listing_frame, bytes.size() - at);
          auto f = frame_bytes(req.command, req.sequence, std::vector<uint8_t>(bytes.begin() + at, bytes.begin() + at + n));
          chunk.insert(chunk.end(), f.begin(), f.end());
        }
        if (bytes.empty()) chunk = frame_bytes(req.command, req.sequence, {});
        return {chunk};
      }
      case C::TransferRange: {
        auto be = [&](size_t at) {
          return (uint32_t{req.body[at]} << 24) | (uint32_t{req.body[at + 1]} << 16) |
                 (uint32_t{req.body[at + 2]} << 8) | req.body[at + 3];
        };
        const uint32_t offset = be(0), length = be(4);
        std::string name(req.body.begin() + 8, req.body.end());
        const FakeHiDockFile* file = nullptr;
        for (const auto& f : files)
          if (f.name == name) file = &f;
        if (!file) return one({});
        std::vector<uint8_t> out;
        for (uint32_t done = 0; done < length;) {
          const auto n = static_cast<uint32_t>(std::min<size_t>(range_frame, length - done));
          std::vector<uint8_t> body(n);
          if (!file->bytes.empty())
            std::copy_n(file->bytes.begin() + offset + done, n, body.begin());
          else
            for (uint32_t i = 0; i < n; ++i) body[i] = file->at(offset + done + i);
          auto f = frame_bytes(req.command, req.sequence, body);
          out.insert(out.end(), f.begin(), f.end());
          done += n;
        }
        return {out};
      }
    }
    return {};
  }
};

class FakeHiDockHandle final : public ingest::HiDockUsbHandle {
 public:
  FakeHiDockHandle(std::shared_ptr<FakeHiDock> device, FakeHiDockClock clock)
      : device_(std::move(device)), clock_(std::move(clock)) {}
  ~FakeHiDockHandle() override {
    std::lock_guard lock(device_->mu);
    ++device_->closes;
  }

  ingest::BulkResult bulk_write(std::span<const uint8_t> data, std::chrono::milliseconds) override {
    std::lock_guard lock(device_->mu);
    if (device_->write_result) return *device_->write_result;
    auto frames = ingest::decode_hidock_frames(inbox_, data);
    if (!frames) return {LIBUSB_ERROR_IO, 0};
    for (auto& f : *frames) {
      device_->requests.push_back(f);
      std::optional<std::vector<std::vector<uint8_t>>> scripted;
      if (device_->script) scripted = device_->script(f);
      for (auto& chunk : scripted ? *scripted : device_->reply(f)) outbox_.push_back(std::move(chunk));
    }
    return {0, data.size()};
  }

  ingest::BulkResult bulk_read(std::span<uint8_t> buffer, std::chrono::milliseconds timeout) override {
    std::function<void()> hook;
    {
      std::lock_guard lock(device_->mu);
      hook = device_->on_read;
    }
    if (hook) hook();
    std::lock_guard lock(device_->mu);
    if (device_->read_result) return *device_->read_result;
    while (!outbox_.empty() && outbox_.front().empty()) outbox_.pop_front();
    if (outbox_.empty()) {
      clock_.advance(timeout);
      return {LIBUSB_ERROR_TIMEOUT, 0};
    }
    auto& chunk = outbox_.front();
    const size_t n = std::min(buffer.size(), chunk.size());
    std::copy_n(chunk.begin(), n, buffer.begin());
    chunk.erase(chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(n));
    return {0, n};
  }

  int active_configuration(int& configuration) override {
    std::lock_guard lock(device_->mu);
    configuration = device_->configuration;
    return 0;
  }
  int set_configuration(int configuration) override {
    std::lock_guard lock(device_->mu);
    device_->configuration = configuration;
    ++device_->configuration_sets;
    return 0;
  }
  int claim_interface(int) override { return 0; }
  int set_alt_setting(int, int) override { return 0; }

 private:
  std::shared_ptr<FakeHiDock> device_;
  FakeHiDockClock clock_;
  std::vector<uint8_t> inbox_;
  std::deque<std::vector<uint8_t>> outbox_;
};

// The attached devices (any USB device: only some have HiDock ids).
class FakeHiDockBus final : public ingest::HiDockUsbBus {
 public:
  std::vector<std::shared_ptr<FakeHiDock>> devices;
  FakeHiDockClock clock;

  std::shared_ptr<FakeHiDock> attach() {
    auto d = std::make_shared<FakeHiDock>();
    std::lock_guard lock(mu_);
    devices.push_back(d);
    return d;
  }

  int list(std::vector<ingest::UsbIds>& out) override {
    std::lock_guard lock(mu_);
    out.clear();
    snapshot_ = devices;
    for (auto& d : snapshot_) {
      std::lock_guard dl(d->mu);
      out.push_back(d->ids);
    }
    return 0;
  }
  int open(size_t index, std::unique_ptr<ingest::HiDockUsbHandle>& handle) override {
    std::lock_guard lock(mu_);
    if (index >= snapshot_.size()) return LIBUSB_ERROR_NOT_FOUND;
    auto d = snapshot_[index];
    {
      std::lock_guard dl(d->mu);
      if (d->open_rc != 0) return d->open_rc;
      ++d->opens;
    }
    handle = std::make_unique<FakeHiDockHandle>(d, clock);
    return 0;
  }

 private:
  std::mutex mu_;
  std::vector<std::shared_ptr<FakeHiDock>> snapshot_;
};

}  // namespace bm::fakes
