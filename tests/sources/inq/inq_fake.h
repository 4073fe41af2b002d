// An https stand-in of the inq services on 127.0.0.1 (a certificate made by
// the test): the identity provider's InitiateAuth at "/cognito/" and the data
// service under "/inq", each answered by a function the test sets, with every
// request recorded. Also id tokens minted by the test and a session
// environment pointed at the stand-in with an injected clock.
#pragma once

#include <sodium.h>

#include <atomic>
#include <functional>
#include <map>
#include <optional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <httplib.h>

#include "core/json.h"
#include "ingest/http_fetcher.h"
#include "sources/inq/inq_client.h"
#include "sources/inq/inq_fetch.h"
#include "sources/inq/inq_session.h"
#include "store/secret_store_memory.h"
#include "tablets/inq_catalog.h"
#include "tests/store/store_test_util.h"
#include "tests/fakes/tls_loopback_server.h"

namespace bm::ingest::testing {

// Used both as the iss claim of the minted tokens and as the issuer in the service addresses, so
// the two agree unless a test changes one.
inline constexpr const char* kTestIssuer = "https://idp.inq.test/eu-test-1_TestPool";
inline constexpr int64_t kTestNow = 1'800'000'000;  // the injected clock, Unix seconds

// Encodes without padding, as token parts need. The length macro counts the closing NUL, so two
// bytes give a buffer of 4: three characters and the NUL, which the resize then cuts off. The
// result is empty if libsodium cannot start.
inline std::string base64url(std::string_view bytes) {
  if (sodium_init() < 0) return {};
  std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_URLSAFE_NO_PADDING), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                    sodium_base64_VARIANT_URLSAFE_NO_PADDING);
  out.resize(out.find('\0'));
  return out;
}

// "header.payload.signature" around the claims; the signature is never read.
inline std::string token_with(const Json& claims) {
  return base64url(R"({"alg":"RS256","kid":"test"})") + "." + base64url(json_text(claims)) + ".c2lnbmF0dXJl";
}
// The default expiry is one hour after the injected clock, 1800003600, so a token is current while
// the clock stands at kTestNow and can be aged by moving the clock or passing another exp.
inline Json claims(std::string sub = "user-1", int64_t exp = kTestNow + 3600) {
  return Json{{"sub", sub}, {"aud", kInqClientId}, {"iss", kTestIssuer}, {"token_use", "id"}, {"exp", exp}};
}
inline std::string id_token(std::string sub = "user-1", int64_t exp = kTestNow + 3600) {
  return token_with(claims(std::move(sub), exp));
}
inline std::string handoff(const std::string& id, const std::optional<std::string>& refresh) {
  return json_text(Json{{"idToken", id}, {"refreshToken", json_opt(refresh)}});
}

// last_key is empty when the parameter was not sent, which is different from one sent with no
// text. A header that was not sent is recorded as an empty string.
struct SeenRequest {
  std::string method;
  std::string path;
  std::optional<std::string> last_key;
  std::string authorization;
  std::string body;
  std::string target;  // X-Amz-Target
};

using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;

// Server threads answer while the test thread swaps handlers and reads the record, so mu_ guards
// both handlers and the list of requests.
class InqService {
 public:
  InqService()
      : server_([this](httplib::Server& s) {
          // Records the request and copies the handler under the lock, then calls the copy outside
          // it. A handler that sleeps or blocks therefore does not hold up seen, on_data or other
          // requests, and replacing a handler does not disturb one already running.
          auto route = [this](const httplib::Request& req, httplib::Response& res) {
            Handler h;
            {
              std::lock_guard lock(mu_);
              SeenRequest seen{req.method, req.path, std::nullopt, req.get_header_value("Authorization"),
                               req.body, req.get_header_value("X-Amz-Target")};
              if (req.has_param("lastKey")) seen.last_key = req.get_param_value("lastKey");
              seen_.push_back(std::move(seen));
              // The path prefix alone picks the handler; whatever is not under "/cognito/" goes to
              // the data handler, and with no handler set the answer is 404.
              h = req.path.starts_with("/cognito/") ? on_renew_ : on_data_;
            }
            if (h) h(req, res);
            else res.status = 404;
          };
          s.Get(".*", route);
          s.Post(".*", route);
        }) {}

  InqAddresses addresses() const {
    InqAddresses a;
    a.web_app = server_.origin() + "/app/";
    a.data_service = server_.origin() + "/inq";
    a.issuer = kTestIssuer;
    a.identity_provider = server_.origin() + "/cognito/";
    a.handoff_host = "inq-handoff.brindlemoor.invalid";
    return a;
  }
  std::string origin() const { return server_.origin(); }
  std::filesystem::path ca_file() const { return server_.ca_file(); }
  net::ClientOptions trust(net::ClientOptions o) const {
    o.ca_file = server_.ca_file();
    return o;
  }

  void on_renew(Handler h) {
    std::lock_guard lock(mu_);
    on_renew_ = std::move(h);
  }
  void on_data(Handler h) {
    std::lock_guard lock(mu_);
    on_data_ = std::move(h);
  }
  // Returns a copy, so callers can walk the list without the lock while requests still arrive.
  std::vector<SeenRequest> seen() const {
    std::lock_guard lock(mu_);
    return seen_;
  }
  // Clears only the record and keeps the handlers, so a test can look at the requests of its next
  // step alone.
  void forget() {
    std::lock_guard lock(mu_);
    seen_.clear();
  }

 private:
  mutable std::mutex mu_;
  Handler on_renew_;
  Handler on_data_;
  std::vector<SeenRequest> seen_;
  fakes::TlsLoopbackServer server_;  // last: stops before the handlers go
};

// An InitiateAuth answer carrying `token`.
inline Handler renew_with(std::string token) {
  // The token is captured by value because the handler outlives this call; every renewal it
  // answers gets the same token.
  return [token](const httplib::Request&, httplib::Response& res) {
    res.set_content(json_text(Json{{"AuthenticationResult", {{"IdToken", token}, {"ExpiresIn", 3600}}}}),
                    "application/x-amz-json-1.1");
  };
}

inline constexpr const char* kTypeId = "PRD_A5_SPIRAL_BLACK_pen_0.2208.4.62.7";
inline constexpr int64_t kFirstPageAddress = 2427721741492232;

// The updated time is the part tests vary to make a notebook count as changed; the other times
// stay fixed.
inline Json notebook_json(const std::string& id, const std::string& updated = "2026-01-02T03:04:05.000Z") {
  return Json{{"id", id},
              {"name", "Notebook " + id},
              {"notebookTypeId", kTypeId},
              {"numberOfPages", 96},
              {"createdAt", "2026-01-01T00:00:00.000Z"},
              {"updatedAt", updated},
              {"lastEditedAt", nullptr},
              {"coverColor", "#111213"}};
}

// One batch with one stroke of one point on page `page` (from 1).
inline Json group_json(const std::string& id, const std::string& notebook, int page, int64_t version = 1,
                       const std::string& updated = "2026-01-02T00:00:00Z") {
  // Page 1 has the first address and each further page adds one, so page 3 is 2427721741492234.
  std::string address = std::to_string(kFirstPageAddress + page - 1);
  // The x value carries the page number, 1003 for page 3, so points of different pages differ in
  // the stored bytes.
  Json point{{"x", 1000 + page}, {"y", 1500}, {"pressure", 120}, {"timestamp", "t"}, {"type", "Coordinate"}};
  Json stroke{{"coordinates", Json::array({point})},
              {"pageAddress", address},
              {"pid", 1811},
              {"syncTimestamp", nullptr},
              {"penId", "pen-1"}};
  return Json{{"id", id},           {"notebookId", notebook}, {"pageAddress", address},
              {"_version", version}, {"updatedAt", updated},   {"strokes", Json::array({stroke})}};
}

// The lastKey field is written on the final page too, where there is no next key to give.
inline std::string page_json(const Json& items, const std::optional<std::string>& last_key) {
  return json_text(Json{{"items", items}, {"lastKey", json_opt(last_key)}});
}

// The data service's lists: per path, the answer to each lastKey sent (""
// when none); an unknown page is a 404.
class Lists {
 public:
  // Replaces an earlier answer for the same path and key and leaves the path's other keys as they
  // were, so pages from a longer list stay served until clear is called.
  void set(const std::string& path, const std::string& key, std::string body, int status = 200) {
    std::lock_guard lock(mu_);
    pages_[path][key] = {status, std::move(body)};
  }
  void clear(const std::string& path) {
    std::lock_guard lock(mu_);
    pages_.erase(path);
  }
  Handler handler() {
    // Captures a pointer to this object, so the Lists must outlive every server that uses the
    // handler.
    return [this](const httplib::Request& req, httplib::Response& res) {
      std::string key = req.has_param("lastKey") ? req.get_param_value("lastKey") : "";
      std::lock_guard lock(mu_);
      auto p = pages_.find(req.path);
      // The key is tested before the lookups below, because operator[] would add an empty page for
      // an unknown key and turn its 404 into an answer.
      if (p == pages_.end() || !p->second.contains(key)) return void(res.status = 404);
      res.status = p->second[key].first;
      res.set_content(p->second[key].second, "application/json");
    };
  }

 private:
  std::mutex mu_;
  std::map<std::string, std::map<std::string, std::pair<int, std::string>>> pages_;
};

// The lock is passed as a bare pointer that the caller must keep alive as long as the environment.
// The clock is shared, so storing a new value later changes the time the session sees.
inline InqSessionEnv session_env(const InqService& service, std::shared_ptr<store::SecretStore> secrets,
                                 InqSessionLock* lock, std::shared_ptr<std::atomic<int64_t>> clock) {
  InqSessionEnv env;
  env.secrets = std::move(secrets);
  env.addresses = service.addresses();
  env.auth_client = service.trust(inq_auth_client_options());
  env.now_seconds = [clock] { return clock->load(); };
  env.lock = lock;
  return env;
}

inline store::Source inq_source() {
  store::Source source;
  source.id = "inq";
  source.kind = store::SourceKind::Inq;
  source.enabled = true;
  return source;
}

// A signed-in inq source over the stand-in's lists, with a connection as
// the adapter would hold it.
class InqServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    service_.on_data(lists_.handler());
    ASSERT_TRUE(store::store_secret(*secrets_, store::Vendor::Inq, id_token()));
  }
  // Builds a new connection on each call, over the same secrets, lock and clock.
  InqConnection connection() {
    return InqConnection{session_env(service_, secrets_, &lock_, clock_),
                         InqClient::build(service_.trust(source_client_options(SourceClient::C)))};
  }

  store::testing::TempDir tmp_;
  // Comes before service_ so that the server has stopped before the lists its handler reads are
  // destroyed.
  Lists lists_;
  InqService service_;
  std::shared_ptr<store::MemorySecretStore> secrets_ = std::make_shared<store::MemorySecretStore>();
  InqSessionLock lock_;
  std::shared_ptr<std::atomic<int64_t>> clock_ = std::make_shared<std::atomic<int64_t>>(kTestNow);
  store::Source source_ = inq_source();
};

}  // namespace bm::ingest::testing
