// A reMarkable cloud played over https on loopback: the token routes, the
// sync root and content-addressed blobs, and the upload route, each with
// scripted statuses, stalls and a gate, recording what the client sent.
// Builders lay out a library the way the cloud stores it (document indexes
// under a root index).
#pragma once

#include <sodium.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/ids.h"
#include "core/json.h"
#include "sources/remarkable/remarkable_client.h"
#include "store/sources.h"
#include "tests/fakes/tls_loopback_server.h"

namespace bm::ingest::testing {

// Answers token, root, blob and upload requests on a local TLS server from state that the test
// sets, and records what arrived. The library is built from the bottom up: files become blobs,
// put_index lists them in another blob, and set_library lists those in a root blob that root_
// points to. Test and server threads meet under mu_. Queued answers are used one per request,
// after which the default returns. base64url, which the unsigned tokens are built with, cuts off
// the terminating NUL that sodium counts in the encoded length, and gives an empty string if
// sodium cannot start.
inline std::string base64url(std::string_view bytes) {
  if (sodium_init() < 0) return {};
  std::string out(sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_URLSAFE_NO_PADDING), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                    sodium_base64_VARIANT_URLSAFE_NO_PADDING);
  out.resize(out.size() - 1);
  return out;
}

// A user token whose payload carries `exp` (seconds), or none.
inline std::string user_jwt(std::optional<int64_t> exp, const std::string& tag = "u") {
  // A different tag makes a different token for the same expiry. The last part is the fixed text
  // "sig", so only code that does not verify signatures can use these tokens.
  Json payload = Json::object();
  payload["sub"] = tag;
  if (exp) payload["exp"] = *exp;
  return base64url(R"({"alg":"none"})") + "." + base64url(payload.dump()) + ".sig";
}

// The cloud source as a paired, switched-on archive row reads.
inline store::Source paired_source() {
  store::Source s;
  s.id = "re-markable";
  s.kind = store::SourceKind::ReMarkable;
  s.enabled = true;
  s.display_name = "reMarkable";
  s.config = Json{{"device_id", "dev-1"}};
  return s;
}

struct UploadSeen {
  std::vector<std::pair<std::string, std::string>> headers;  // names as sent, in order
  std::string body;
};

class FakeRemarkableCloud {
 public:
  // server_ is the last member to be constructed, so the mutex, queues and maps exist before a
  // handler can touch them.
  FakeRemarkableCloud()
      : server_([this](httplib::Server& s) { routes(s); }) {}

  // One server plays all three services, so their base addresses are equal. The fourth value is
  // the host that the pairing messages show to the user.
  RemarkableAddresses addresses() const {
    return {server_.origin(), server_.origin(), server_.origin(), "my.remarkable.test", server_.ca_file()};
  }
  std::string origin() const { return server_.origin(); }
  std::filesystem::path ca_file() const { return server_.ca_file(); }

  // --- library ---
  std::string put(const std::string& bytes) {
    // The hash is the key, so putting the same bytes twice leaves one blob and returns the same
    // hash.
    std::string hash = sha256_hex(bytes);
    std::lock_guard lock(mu_);
    blobs_[hash] = bytes;
    return hash;
  }
  // A document index (schema 3) over its files, each stored as a blob.
  std::string put_index(const std::vector<std::pair<std::string, std::string>>& files) {
    // The first line is the schema number, then comes one line per file. A five-byte file
    // "a.content" gives "<its hash>:0:a.content:0:5".
    std::string text = "3\n";
    for (const auto& [name, bytes] : files) text += fmt::format("{}:0:{}:0:{}\n", put(bytes), name, bytes.size());
    return put(text);
  }
  // A note: its .metadata, .content and further files (names relative to the id).
  std::string put_document(const std::string& id, const Json& metadata, const std::optional<Json>& content,
                           const std::vector<std::pair<std::string, std::string>>& extra = {}) {
    // File names start with the note's id: for id "n1" an extra named "/p.rm" is listed as
    // "n1/p.rm". Leaving out content gives a note without a .content file.
    std::vector<std::pair<std::string, std::string>> files;
    files.emplace_back(id + ".metadata", metadata.dump());
    if (content) files.emplace_back(id + ".content", content->dump());
    for (const auto& [name, bytes] : extra) files.emplace_back(id + name, bytes);
    return put_index(files);
  }
  // The root index over (id, document index hash) and the root pointer to it.
  std::string set_library(const std::vector<std::pair<std::string, std::string>>& docs, int64_t generation = 7) {
    std::string text = "3\n";
    // Hash and id are the only parts that vary; the other fields are constants and do not reflect
    // what the document holds.
    for (const auto& [id, hash] : docs) text += fmt::format("{}:80000000:{}:4:0\n", hash, id);
    // put() takes mu_ itself and the mutex is not recursive, so it has to run before the lock
    // below. Holding the lock across it would deadlock.
    std::string root = put(text);
    std::lock_guard lock(mu_);
    root_ = Json{{"schemaVersion", 3}, {"hash", root}, {"generation", generation}};
    return root;
  }
  // Takes any JSON and checks nothing, so a test can also serve a root with no hash or with
  // unexpected fields.
  void set_root(Json root) {
    std::lock_guard lock(mu_);
    root_ = std::move(root);
  }
  static Json metadata(const std::string& name, const std::string& type = "DocumentType",
                       const std::string& parent = "", std::optional<bool> deleted = std::nullopt) {
    Json m{{"type", type}, {"visibleName", name}, {"parent", parent}, {"createdTime", "1700000000000"}};
    // The key is absent unless a value is given, so "not mentioned" and "deleted: false" can be
    // told apart.
    if (deleted) m["deleted"] = *deleted;
    return m;
  }

  // --- scripts ---
  void user_token_answers(std::deque<std::pair<int, std::string>> answers) {
    std::lock_guard lock(mu_);
    // Replaces the whole queue, so answers left over from an earlier script are dropped. The blob
    // and upload queues work the same way.
    token_answers_ = std::move(answers);
  }
  void set_user_token(std::string token) {
    std::lock_guard lock(mu_);
    user_token_ = std::move(token);
  }
  void blob_statuses(std::deque<int> statuses) {
    std::lock_guard lock(mu_);
    blob_statuses_ = std::move(statuses);
  }
  void upload_statuses(std::deque<int> statuses) {
    std::lock_guard lock(mu_);
    upload_statuses_ = std::move(statuses);
  }
  void device_answer(int status, std::string body) {
    std::lock_guard lock(mu_);
    device_status_ = status;
    device_body_ = std::move(body);
  }
  void stall(const std::string& hash, std::chrono::milliseconds for_how_long) {
    std::lock_guard lock(mu_);
    // Stays set for this hash, so each successful read of the blob is delayed, not just the next
    // one.
    stalls_[hash] = for_how_long;
  }
  // While closed, uploads wait inside the handler.
  void close_upload_gate() {
    std::lock_guard lock(mu_);
    gate_open_ = false;
  }
  void open_upload_gate() {
    std::lock_guard lock(mu_);
    gate_open_ = true;
    // Uploads held in the handler and a test in wait_for_uploads share this condition variable, so
    // waking just one could pick the wrong waiter.
    cv_.notify_all();
  }
  bool wait_for_uploads(size_t n, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    std::unique_lock lock(mu_);
    // Counts arrivals since the fake was built, including uploads held at the gate that uploads()
    // does not list yet. Gives false if n is not reached within the limit.
    return cv_.wait_for(lock, limit, [&] { return upload_arrivals_ >= n; });
  }

  // --- what was seen ---
  int renewals() const { return counter("renew"); }
  int root_reads() const { return counter("root"); }
  // Counts requests, not deliveries: scripted refusals and unknown hashes are included.
  int blob_reads() const { return counter("blob"); }
  int blob_reads(const std::string& hash) const { return counter("blob:" + hash); }
  int device_registrations() const { return counter("device"); }
  std::vector<std::string> file_names() const {
    // The list is copied under the lock, so the caller can go through it while the server keeps
    // recording.
    std::lock_guard lock(mu_);
    return file_names_;
  }
  std::vector<std::string> authorizations() const {
    std::lock_guard lock(mu_);
    return authorizations_;
  }
  std::vector<Json> device_requests() const {
    std::lock_guard lock(mu_);
    return device_requests_;
  }
  std::vector<UploadSeen> uploads() const {
    std::lock_guard lock(mu_);
    return uploads_;
  }

 private:
  int counter(const std::string& k) const {
    std::lock_guard lock(mu_);
    auto it = counts_.find(k);
    // A route that has not been called has no entry and reads as 0.
    return it == counts_.end() ? 0 : it->second;
  }

  void routes(httplib::Server& s) {
    s.Post("/token/json/2/user/new", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mu_);
      ++counts_["renew"];
      authorizations_.push_back(req.get_header_value("authorization"));
      if (!token_answers_.empty()) {
        auto [status, body] = token_answers_.front();
        token_answers_.pop_front();
        res.status = status;
        res.set_content(body, "text/plain");
        return;
      }
      res.set_content(user_token_, "text/plain");
    });
    s.Post("/token/json/2/device/new", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mu_);
      ++counts_["device"];
      authorizations_.push_back(req.get_header_value("authorization"));
      // With exceptions switched off, a body that is not JSON is recorded as a discarded value
      // instead of throwing inside the handler.
      device_requests_.push_back(Json::parse(req.body, nullptr, false));
      res.status = device_status_;
      res.set_content(device_body_, "text/plain");
    });
    s.Get("/sync/v4/root", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mu_);
      ++counts_["root"];
      authorizations_.push_back(req.get_header_value("authorization"));
      res.set_content(root_.dump(), "application/json");
    });
    s.Get(R"(/sync/v3/files/(.+))", [this](const httplib::Request& req, httplib::Response& res) {
      std::string hash = req.matches[1];
      std::chrono::milliseconds stall{0};
      {
        // The lock ends with this block, before the stall, so a delayed blob does not hold up
        // other routes or the test's own calls.
        std::lock_guard lock(mu_);
        ++counts_["blob"];
        ++counts_["blob:" + hash];
        file_names_.push_back(req.get_header_value("rm-filename"));
        authorizations_.push_back(req.get_header_value("authorization"));
        if (!blob_statuses_.empty()) {
          res.status = blob_statuses_.front();
          blob_statuses_.pop_front();
          // A scripted 200 goes on to the normal lookup and returns the real bytes, as the second
          // answer in {401, 200} does. Other statuses end here without a body.
          if (res.status != 200) return;
        }
        auto it = blobs_.find(hash);
        if (it == blobs_.end()) {
          res.status = 404;
          return;
        }
        res.set_content(it->second, "application/octet-stream");
        if (auto st = stalls_.find(hash); st != stalls_.end()) stall = st->second;
      }
      if (stall.count() > 0) std::this_thread::sleep_for(stall);
    });
    s.Post("/doc/v2/files", [this](const httplib::Request& req, httplib::Response& res) {
      std::unique_lock lock(mu_);
      ++upload_arrivals_;
      cv_.notify_all();
      // Waiting releases mu_, which open_upload_gate needs in order to open the gate. The arrival
      // was counted and announced beforehand, so a test can tell that the upload is being held.
      cv_.wait(lock, [&] { return gate_open_; });
      UploadSeen seen;
      // The names and their order are fixed here, so tests can address a header by index. One that
      // the client did not send is recorded with an empty value.
      for (const char* name : {"authorization", "content-type", "rm-meta", "rm-source"})
        seen.headers.emplace_back(name, req.get_header_value(name));
      seen.body = req.body;
      // Recorded before the status is chosen, so refused uploads appear in the list as well.
      uploads_.push_back(std::move(seen));
      if (!upload_statuses_.empty()) {
        res.status = upload_statuses_.front();
        upload_statuses_.pop_front();
      } else {
        res.status = 201;
      }
      res.set_content("{}", "application/json");
    });
  }

  // Mutable because the const getters lock it too.
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, std::string> blobs_;
  // Has no hash until set_library or set_root supplies one.
  Json root_ = Json{{"schemaVersion", 3}, {"generation", 1}};
  std::string user_token_ = user_jwt(4'102'444'800);  // 2100: reused for the whole test
  std::deque<std::pair<int, std::string>> token_answers_;
  std::deque<int> blob_statuses_;
  std::deque<int> upload_statuses_;
  int device_status_ = 200;
  std::string device_body_ = "device-token-1";
  std::map<std::string, std::chrono::milliseconds> stalls_;
  bool gate_open_ = true;
  size_t upload_arrivals_ = 0;
  std::map<std::string, int> counts_;
  std::vector<std::string> file_names_;
  std::vector<std::string> authorizations_;
  std::vector<Json> device_requests_;
  std::vector<UploadSeen> uploads_;
  fakes::TlsLoopbackServer server_;  // last: stopped first, before the state it serves
};

}  // namespace bm::ingest::testing
