// A loopback model host for the download tests: serves pinned files under
// /{repository}/resolve/{revision}/{name}, honours Range like the real host,
// and can be told to misbehave (ignore Range, refuse every resume, send too
// much, send other bytes, redirect elsewhere, send 1 KiB and then go silent).
#pragma once

#include <atomic>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "audio/model_catalogue.h"
#include "core/ids.h"
#include "tests/fakes/loopback_server.h"

namespace bm::audio::testing {

enum class HostMode { Honest, IgnoreRange, Refuse416, Longer, OtherBytes, Redirect, NotFound, Stall };

class ModelHost {
 public:
  ModelHost()
      : server_([this](httplib::Server& s) {
          s.Get(R"(/moved/(.+))", [this](const httplib::Request& req, httplib::Response& res) {
            serve(req.matches[1].str(), req, res, HostMode::Honest);
          });
          s.Get(R"(/([^/]+/[^/]+)/resolve/([0-9a-f]{40})/(.+))",
                [this](const httplib::Request& req, httplib::Response& res) {
                  std::string key = req.matches[1].str() + "@" + req.matches[2].str() + "/" + req.matches[3].str();
                  HostMode m = mode.load();
                  if (m == HostMode::Redirect) {
                    res.status = 302;
                    res.set_header("Location", "/moved/" + key);
                    return;
                  }
                  serve(key, req, res, m);
                });
        }) {}
  // A silent reply is let go first, so the server's threads can be joined.
  ~ModelHost() { release_stalls(); }

  // Waits until a reply has sent its first KiB and gone silent.
  void wait_for_stall() {
    std::unique_lock lock(stall_mu_);
    stall_cv_.wait(lock, [&] { return stalled_ > 0; });
  }
  // Ends every silent reply (its connection breaks off) and any to come.
  void release_stalls() {
    std::lock_guard lock(stall_mu_);
    released_ = true;
    stall_cv_.notify_all();
  }

  // Adds a file of `size` random bytes and returns its pin.
  ModelPin add(const std::string& repository, const std::string& revision, const std::string& name, size_t size) {
    std::string bytes(size, '\0');
    std::mt19937 rng(static_cast<unsigned>(size));
    for (auto& c : bytes) c = static_cast<char>(rng());
    std::lock_guard lock(mu_);
    files_[repository + "@" + revision + "/" + name] = bytes;
    return {name, sha256_hex(bytes), size};
  }
  std::string bytes(const std::string& repository, const std::string& revision, const std::string& name) {
    std::lock_guard lock(mu_);
    return files_[repository + "@" + revision + "/" + name];
  }
  // The Range header of every request, in order ("" for none).
  std::vector<std::string> ranges() {
    std::lock_guard lock(mu_);
    return ranges_;
  }
  // The path of every request, in order.
  std::vector<std::string> paths() {
    std::lock_guard lock(mu_);
    return paths_;
  }
  std::string origin() const { return server_.origin(); }

  std::atomic<HostMode> mode{HostMode::Honest};
  std::atomic<int> slow_ms{0};  // per piece of the body; 0 sends at once

 private:
  void serve(const std::string& key, const httplib::Request& req, httplib::Response& res, HostMode m) {
    // The range is answered here, by the rules of each mode, so the
    // library's own range handling must not slice the body a second time.
    const_cast<httplib::Request&>(req).ranges.clear();
    std::string body;
    {
      std::lock_guard lock(mu_);
      ranges_.push_back(req.get_header_value("Range"));
      paths_.push_back(req.path);
      auto it = files_.find(key);
      if (it == files_.end() || m == HostMode::NotFound) {
        res.status = 404;
        return;
      }
      body = it->second;
    }
    if (m == HostMode::Refuse416 && req.has_header("Range")) {
      res.status = 416;
      return;
    }
    if (m == HostMode::Longer) body += std::string(70'000, 'x');
    if (m == HostMode::OtherBytes) body[body.size() / 2] ^= 0x5a;
    size_t start = 0;
    std::string range = req.get_header_value("Range");
    if (!range.empty() && m != HostMode::IgnoreRange) {
      start = std::stoull(range.substr(6));
      if (start >= body.size()) {
        res.status = 416;
        res.set_header("Content-Range", "bytes */" + std::to_string(body.size()));
        return;
      }
      res.status = 206;
      res.set_header("Content-Range",
                     "bytes " + std::to_string(start) + "-" + std::to_string(body.size() - 1) + "/" +
                         std::to_string(body.size()));
    }
    if (m == HostMode::Stall) {
      auto rest = std::make_shared<std::string>(body.substr(start));
      res.set_content_provider(rest->size(), "application/octet-stream",
                               [this, rest](size_t offset, size_t, httplib::DataSink& sink) {
                                 if (offset == 0) {
                                   sink.write(rest->data(), std::min<size_t>(rest->size(), 1024));
                                   return true;
                                 }
                                 std::unique_lock lock(stall_mu_);
                                 ++stalled_;
                                 stall_cv_.notify_all();
                                 stall_cv_.wait(lock, [&] { return released_; });
                                 return false;
                               });
      return;
    }
    int pause = slow_ms.load();
    if (pause > 0) {
      // Small pieces with a pause each, so a download lasts long enough to be stopped.
      auto rest = std::make_shared<std::string>(body.substr(start));
      res.set_content_provider(rest->size(), "application/octet-stream",
                               [rest, pause](size_t offset, size_t length, httplib::DataSink& sink) {
                                 std::this_thread::sleep_for(std::chrono::milliseconds(pause));
                                 sink.write(rest->data() + offset, std::min<size_t>(length, 16'384));
                                 return true;
                               });
      return;
    }
    res.set_content(body.substr(start), "application/octet-stream");
  }

  std::mutex stall_mu_;
  std::condition_variable stall_cv_;
  int stalled_ = 0;
  bool released_ = false;
  std::mutex mu_;
  std::map<std::string, std::string> files_;
  std::vector<std::string> ranges_;
  std::vector<std::string> paths_;
  fakes::LoopbackServer server_;
};

inline const std::string kRevision = "0123456789abcdef0123456789abcdef01234567";
inline const std::string kDetectorRevision = "89abcdef0123456789abcdef0123456789abcdef";

// Sources naming the loopback host, with small files for the three whisper
// models and the detector (sizes scaled down; names as the real ones).
inline ModelSources loopback_sources(ModelHost& host, const std::vector<size_t>& sizes = {300'000, 120'000, 60'000},
                                     size_t detector_size = 40'000) {
  ModelSources s = built_model_sources();
  s.host = host.origin();
  s.whisper_repository = "whisper/models";
  s.whisper_revision = kRevision;
  s.whisper_files.clear();
  const char* names[] = {"ggml-large-v3-turbo.bin", "ggml-small.bin", "ggml-base.bin"};
  for (size_t i = 0; i < 3; ++i) s.whisper_files.push_back(host.add("whisper/models", kRevision, names[i], sizes[i]));
  s.detector_repository = "whisper/vad";
  s.detector_revision = kDetectorRevision;
  s.detector = host.add("whisper/vad", kDetectorRevision, std::string(kDetectorFile), detector_size);
  return s;
}

}  // namespace bm::audio::testing
