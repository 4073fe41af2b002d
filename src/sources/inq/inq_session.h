// The inq sign-in: the kept session (an id token and its refresh token, as
// JSON in the keyring item of the vendor inq), the checks every token passes,
// the renewal of the id token through the identity provider shortly before
// it expires, and the one process-wide lock under which the kept session is
// read, checked, renewed, stored and deleted.
//
// Usage (on a blocking thread):
//   InqSessionEnv env = default_inq_session_env(store::system_secret_store());
//   BM_TRY_STATUS(check_and_store_inq_session(env, handed_over_text));
//   BM_TRY(std::string token, inq_id_token(env));   // renewed when due
//
// The token's signature is never examined: the claims are a sanity filter
// on what the user handed in, never an authorisation decision of our own.
// The data service decides what the token may read.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/app_error.h"
#include "core/json.h"
#include "net/http_client.h"
#include "store/secrets.h"

namespace bm::ingest {

// The identity provider's app client of the inq web application.
inline constexpr const char* kInqClientId = "q3w8zk2m5rt7yx1np4hc9vd6fj";
inline constexpr const char* kInqSessionMessage =
    "Sign in to inq again. This session is missing, expired, or invalid.";
inline constexpr const char* kInqNotConfigured = "inq is not configured in this build. See the README.";

// Bounds of what the user and the services hand in.
inline constexpr size_t kMaxInqSessionText = 32'768;
inline constexpr size_t kMaxInqToken = 16'384;
inline constexpr uint64_t kMaxInqAuthAnswer = 1'048'576;
// An id token this close to its expiry (seconds) is renewed before use.
inline constexpr int64_t kInqRenewMargin = 60;

// Where inq answers. The program's values come from the build (empty unless
// set when it was configured); tests pass loopback ones.
struct InqAddresses {
  std::string web_app;            // https start page of the web app, root path "/"
  std::string data_service;       // https base of the data service, no trailing "/"
  std::string issuer;             // the user pool's issuer, compared exactly
  std::string identity_provider;  // https address of the regional identity provider
  std::string handoff_host;       // a name under ".invalid" the sign-in page hands over to
  bool configured() const {
    return !web_app.empty() && !data_service.empty() && !issuer.empty() && !identity_provider.empty();
  }
};
InqAddresses default_inq_addresses();
// Msg kInqNotConfigured while an address is missing.
Status require_inq_configured(const InqAddresses& addresses);

struct Session {
  std::string id_token;
  std::optional<std::string> refresh_token;
  bool operator==(const Session&) const = default;
};

struct Claims {
  std::string iss;
  std::string aud;
  std::string token_use;
  int64_t exp = 0;  // Unix seconds
  std::string sub;
  bool operator==(const Claims&) const = default;
};

// The session lock: a mutex with a broken mark. A holder that leaves by an
// exception marks it broken, and every later taker is refused with the
// session message, since the kept session may be half-written.
class InqSessionLock {
 public:
  class Guard {
   public:
    Guard(Guard&& o) noexcept;
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    Guard& operator=(Guard&&) = delete;
    ~Guard();

   private:
    friend class InqSessionLock;
    explicit Guard(InqSessionLock& lock);
    InqSessionLock* lock_;
    int exceptions_at_entry_;
  };

  // Msg kInqSessionMessage when broken (before or after waiting for it).
  Result<Guard> take();
  bool broken() const;

 private:
  std::mutex mu_;
  mutable std::mutex state_mu_;
  bool broken_ = false;
};

// The process's one session lock.
InqSessionLock& inq_session_lock();

// What the session operations work with; tests replace every member.
struct InqSessionEnv {
  std::shared_ptr<store::SecretStore> secrets;
  InqAddresses addresses;
  // The sign-in client's settings (no redirects, 30 s per request); tests
  // add their certificate authority and host mapping. The program sets its
  // cancel hook to its stop, which also ends the sign-in window's wait.
  net::ClientOptions auth_client;
  // Unix seconds; empty reads the system clock.
  std::function<int64_t()> now_seconds;
  InqSessionLock* lock = &inq_session_lock();
  int64_t now() const;
};
net::ClientOptions inq_auth_client_options();
InqSessionEnv default_inq_session_env(std::shared_ptr<store::SecretStore> secrets);

// Msg kInqSessionMessage.
AppError inq_session_error();

// Reads a handed-over text: the JSON {"idToken", "refreshToken"} or a bare
// id token; the token must pass inq_token_claims against `issuer` and a
// refresh token be 1..16384 bytes without control characters. Every
// refusal is the session message.
Result<Session> parse_inq_session(std::string_view text, std::string_view issuer);
// The payload of an id token (base64url without padding, the signature
// unread) with iss == issuer, aud == kInqClientId, token_use "id" and a
// non-empty sub; every refusal is the session message.
Result<Claims> inq_token_claims(std::string_view id_token, std::string_view issuer);
// {"idToken": ..., "refreshToken": ... or null}, compact.
std::string inq_session_json(const Session& session);

// Msg "Could not start the inq connection." when libcurl cannot start.
Result<net::HttpClient> inq_auth_client(const net::ClientOptions& options);
// A sign-in-client reply as JSON: a status outside 2xx is the session
// message; an interrupted body, one over 1 MiB, or one that is not JSON have
// their own texts.
Result<Json> read_inq_auth_answer(const net::CappedReply& reply);
// A new id token from the identity provider for the same subject, valid
// after `now_seconds`; the refresh token stays as it was.
Result<Session> renew_inq_session(const Session& session, const net::HttpClient& client,
                                  const InqAddresses& addresses, int64_t now_seconds);

// Under the session lock: parses the text, renews when due, asks the data
// service for the notebook list to prove the token works, and stores the
// session in place of any earlier one. A failure stores nothing.
Status check_and_store_inq_session(const InqSessionEnv& env, std::string_view text);
// Under the session lock: the kept id token, renewed and stored again when
// it expires within 60 seconds. NoCredential for inq when none is kept; a
// failed renewal leaves the kept session as it was.
Result<std::string> inq_id_token(const InqSessionEnv& env);
// Under the session lock: deletes the kept session; none kept counts as
// deleted. A broken lock is the session message; keyring failures Keyring.
Status delete_inq_session(const InqSessionEnv& env);

}  // namespace bm::ingest
