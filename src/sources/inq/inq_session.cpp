// The inq session: reading and checking handed-over tokens, the renewal
// through the identity provider's InitiateAuth, and the kept session's
// operations under the session lock.
#include "sources/inq/inq_session.h"

#include <chrono>
#include <exception>
#include <utility>
#include <vector>

#include "core/clock.h"
#include "net/jwt.h"
#include "store/text_trim.h"

#ifndef BM_INQ_WEB_APP
#define BM_INQ_WEB_APP ""
#endif
#ifndef BM_INQ_DATA_SERVICE
#define BM_INQ_DATA_SERVICE ""
#endif
#ifndef BM_INQ_ISSUER
#define BM_INQ_ISSUER ""
#endif
#ifndef BM_INQ_REGION
#define BM_INQ_REGION ""
#endif
#ifndef BM_INQ_HANDOFF_HOST
#define BM_INQ_HANDOFF_HOST ""
#endif

namespace bm::ingest {

namespace {

// Malformed, foreign and expired sessions share this one message, so a caller cannot tell from it
// which check failed.
AppError session_error() { return AppError::msg(kInqSessionMessage); }

// A request of the sign-in client that failed: Cancelled (the program's
// stop) as it is, any other failure as `text`.
AppError unreached(const AppError& error, const char* text) {
  return error.is(ErrorKind::Cancelled) ? AppError::cancelled() : AppError::msg(text);
}

// C0 controls, DEL and the C1 controls (U+0080..U+009F, "\xC2\x80".."\xC2\x9F").
bool holds_control(std::string_view s) {
  for (size_t i = 0; i < s.size(); ++i) {
    // Without the cast, a platform with signed char would see bytes from 0x80 up as negative and
    // so below 0x20, and refuse all non-ASCII text.
    auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x20 || b == 0x7F) return true;
    if (b == 0xC2 && i + 1 < s.size()) {
      auto n = static_cast<unsigned char>(s[i + 1]);
      if (n >= 0x80 && n <= 0x9F) return true;
    }
  }
  return false;
}

}  // namespace

InqAddresses default_inq_addresses() {
  InqAddresses a;
  a.web_app = BM_INQ_WEB_APP;
  // Trailing slashes are stripped below so that appending "/notebooks" gives exactly one slash.
  a.data_service = BM_INQ_DATA_SERVICE;
  while (a.data_service.ends_with('/')) a.data_service.pop_back();
  a.issuer = BM_INQ_ISSUER;
  std::string region = BM_INQ_REGION;
  // Without a region the address is left unset instead of being built around a gap in the host
  // name.
  if (!region.empty()) a.identity_provider = "https://cognito-idp." + region + ".amazonaws.com/";
  a.handoff_host = BM_INQ_HANDOFF_HOST;
  return a;
}

Status require_inq_configured(const InqAddresses& addresses) {
  if (!addresses.configured()) return fail(AppError::msg(kInqNotConfigured));
  return {};
}

// Takes over a mutex that take() has already locked; the constructor itself locks nothing. The
// exception count is kept for comparison in the destructor.
InqSessionLock::Guard::Guard(InqSessionLock& lock)
    : lock_(&lock), exceptions_at_entry_(std::uncaught_exceptions()) {}

// The moved-from guard is left with no lock, so its destructor does nothing and the mutex is
// unlocked once.
InqSessionLock::Guard::Guard(Guard&& o) noexcept
    : lock_(std::exchange(o.lock_, nullptr)), exceptions_at_entry_(o.exceptions_at_entry_) {}

InqSessionLock::Guard::~Guard() {
  if (!lock_) return;
  // Comparing counts, not testing for any exception, keeps a guard made during unwinding from
  // breaking the lock: 1 at entry and 1 at exit is a normal end, 0 and then 1 means an exception
  // is passing through the guarded work. An error returned as a Result does not break the lock.
  if (std::uncaught_exceptions() > exceptions_at_entry_) {
    // The flag has its own mutex so that broken() can be asked without waiting for the session
    // lock. It is set before mu_ is unlocked, so the next thread to get mu_ sees it.
    std::lock_guard state(lock_->state_mu_);
    lock_->broken_ = true;
  }
  lock_->mu_.unlock();
}

Result<InqSessionLock::Guard> InqSessionLock::take() {
  // Fails at once when the lock is already broken, without waiting for the present holder.
  if (broken()) return fail(session_error());
  mu_.lock();
  // Asked again because the holder may have broken the lock while this thread waited. No Guard
  // exists yet, so the mutex has to be unlocked by hand.
  if (broken()) {
    mu_.unlock();
    return fail(session_error());
  }
  return Guard(*this);
}

bool InqSessionLock::broken() const {
  std::lock_guard state(state_mu_);
  return broken_;
}

InqSessionLock& inq_session_lock() {
  // One lock for the whole process, built on first use; C++ makes that first construction safe
  // between threads.
  static InqSessionLock lock;
  return lock;
}

int64_t InqSessionEnv::now() const {
  // A given now_seconds replaces the system clock, which lets expiry be decided against a chosen
  // time.
  if (now_seconds) return now_seconds();
  return unix_millis_now() / 1000;
}

net::ClientOptions inq_auth_client_options() {
  net::ClientOptions o;
  // These requests carry the refresh token in a body or the id token in a header, so they must go
  // to the address asked for and not be led to another host.
  o.redirects = net::RedirectPolicy::None;
  o.timeout = std::chrono::seconds(30);
  return o;
}

InqSessionEnv default_inq_session_env(std::shared_ptr<store::SecretStore> secrets) {
  InqSessionEnv env;
  env.secrets = std::move(secrets);
  env.addresses = default_inq_addresses();
  env.auth_client = inq_auth_client_options();
  return env;
}

AppError inq_session_error() { return session_error(); }

Result<Claims> inq_token_claims(std::string_view id_token, std::string_view issuer) {
  if (id_token.size() > kMaxInqToken) return fail(session_error());
  // The token must have exactly three parts, so exactly two dots: "a.b" and "a.b.c.d" are both
  // refused before anything is decoded.
  size_t first = id_token.find('.');
  if (first == std::string_view::npos) return fail(session_error());
  size_t second = id_token.find('.', first + 1);
  if (second == std::string_view::npos || id_token.find('.', second + 1) != std::string_view::npos)
    return fail(session_error());
  auto payload = net::jwt_payload(id_token);
  if (!payload) return fail(session_error());

  // Repeats of members we do not read are the token's business; a repeated
  // claim we do read would be ambiguous.
  std::vector<std::vector<std::string>> repeated;
  JsonReadOptions options;
  options.repeated_keys = &repeated;
  auto parsed = parse_json_strict(*payload, options);
  if (!parsed || !parsed->is_object()) return fail(session_error());
  for (const auto& path : repeated) {
    // Only members of the outermost object are read below, so a repeat deeper down, whose path has
    // two or more names, does not matter.
    if (path.size() != 1) continue;
    const std::string& k = path[0];
    if (k == "iss" || k == "aud" || k == "token_use" || k == "sub" || k == "exp") return fail(session_error());
  }
  const Json& o = *parsed;
  Claims c;
  auto iss = json_string_member(o, "iss");
  auto aud = json_string_member(o, "aud");
  auto use = json_string_member(o, "token_use");
  auto sub = json_string_member(o, "sub");
  auto exp = o.find("exp");
  if (!iss || !aud || !use || !sub || exp == o.end()) return fail(session_error());
  // The expiry must be a whole number but is not compared with the clock here. An expired token
  // has to stay readable, because a renewal takes its sub from it; callers judge exp themselves.
  auto seconds = json_to_i64(*exp);
  if (!seconds) return fail(session_error());
  c.exp = *seconds;
  c.iss = std::move(*iss);
  c.aud = std::move(*aud);
  c.token_use = std::move(*use);
  c.sub = std::move(*sub);
  if (c.iss != issuer || c.aud != kInqClientId || c.token_use != "id" || c.sub.empty())
    return fail(session_error());
  return c;
}

// Accepts two forms: a JSON object with an idToken and perhaps a refreshToken, or the bare id
// token. A bare token leaves refresh_token empty, so that session cannot be renewed. Success does
// not mean the token is still current.
Result<Session> parse_inq_session(std::string_view text, std::string_view issuer) {
  if (text.size() > kMaxInqSessionText) return fail(session_error());
  std::string_view trimmed = store::trim_unicode_space(text);
  Session s;
  if (trimmed.starts_with('{')) {
    auto parsed = parse_json_strict(text);
    if (!parsed || !parsed->is_object()) return fail(session_error());
    for (const auto& [key, value] : parsed->items()) {
      if (key == "idToken") {
        if (!value.is_string()) return fail(session_error());
        s.id_token = value.get<std::string>();
      } else if (key == "refreshToken") {
        // Null counts as no refresh token, which is what inq_session_json writes for a session
        // without one, so a kept session reads back the same.
        if (value.is_string()) {
          s.refresh_token = value.get<std::string>();
        } else if (!value.is_null()) {
          return fail(session_error());
        }
      } else {
        // Any other member refuses the whole text, so a field added to inq_session_json must be
        // added here too, or kept sessions stop being readable.
        return fail(session_error());
      }
    }
    if (!parsed->contains("idToken")) return fail(session_error());
  } else {
    s.id_token = std::string(trimmed);
  }
  if (!inq_token_claims(s.id_token, issuer)) return fail(session_error());
  if (s.refresh_token) {
    const std::string& r = *s.refresh_token;
    if (r.empty() || r.size() > kMaxInqToken || holds_control(r)) return fail(session_error());
  }
  return s;
}

std::string inq_session_json(const Session& session) {
  Json o = Json::object();
  o["idToken"] = session.id_token;
  o["refreshToken"] = json_opt(session.refresh_token);
  return json_text(o);
}

Result<net::HttpClient> inq_auth_client(const net::ClientOptions& options) {
  auto client = net::HttpClient::create(options);
  if (!client) return fail(AppError::msg("Could not start the inq connection."));
  return client;
}

Result<Json> read_inq_auth_answer(const net::CappedReply& reply) {
  // The status comes first, so a refusal gives the session message even when its body is too large
  // or was cut off. A server failure such as 503 gives that message too.
  if (reply.status() < 200 || reply.status() > 299) return fail(session_error());
  if (reply.over_limit)
    return fail(AppError::msg("inq returned an unexpectedly large authentication response."));
  if (reply.body_error) return fail(unreached(*reply.body_error, "The inq connection was interrupted. Try again."));
  auto parsed = parse_json_strict(reply.body);
  if (!parsed) return fail(AppError::msg("inq returned an unreadable authentication response."));
  return std::move(*parsed);
}

Result<Session> renew_inq_session(const Session& session, const net::HttpClient& client,
                                  const InqAddresses& addresses, int64_t now_seconds) {
  // Refused before any request is made, since there is nothing to renew with.
  if (!session.refresh_token) return fail(session_error());
  Json body = Json::object();
  body["AuthFlow"] = "REFRESH_TOKEN_AUTH";
  body["AuthParameters"] = Json::object({{"REFRESH_TOKEN", *session.refresh_token}});
  body["ClientId"] = kInqClientId;
  net::Request req;
  req.method = "POST";
  req.url = addresses.identity_provider;
  req.add_header("X-Amz-Target", "AWSCognitoIdentityProviderService.InitiateAuth");
  req.add_header("Content-Type", "application/x-amz-json-1.1");
  req.body = json_text(body);
  // The refresh token is in the body, never in an address or a header.
  auto reply = client.fetch_capped(req, kMaxInqAuthAnswer, 0);
  if (!reply) return fail(unreached(reply.error(), "Could not renew the inq session. Check your connection and try again."));
  BM_TRY(Json answer, read_inq_auth_answer(*reply));
  // The old token, expired or not, tells whose session this is; its sub is compared with the new
  // token's below.
  BM_TRY(Claims current, inq_token_claims(session.id_token, addresses.issuer));
  const Json* token = nullptr;
  try {
    // at throws when a step of the path is missing or the answer is not an object, so one catch
    // covers each wrong shape.
    token = &answer.at(Json::json_pointer("/AuthenticationResult/IdToken"));
  } catch (const Json::exception&) {
    return fail(session_error());
  }
  if (!token->is_string()) return fail(session_error());
  const std::string& fresh = token->get_ref<const std::string&>();
  auto claims = inq_token_claims(fresh, addresses.issuer);
  // The new token must belong to the same user and still be running: with now at 1,000, an exp of
  // 1,000 is refused and 1,001 accepted. The renewal margin is not applied here.
  if (!claims || claims->sub != current.sub || claims->exp <= now_seconds) return fail(session_error());
  // Starting from a copy keeps the old refresh token; only the id token is replaced.
  Session renewed = session;
  renewed.id_token = fresh;
  return renewed;
}

Status check_and_store_inq_session(const InqSessionEnv& env, std::string_view text) {
  BM_TRY_STATUS(require_inq_configured(env.addresses));
  // The guard is held to the end, network requests included, so a renewal running elsewhere cannot
  // store its session between this check and the store.
  BM_TRY(auto guard, env.lock->take());
  BM_TRY(Session session, parse_inq_session(text, env.addresses.issuer));
  BM_TRY(net::HttpClient client, inq_auth_client(env.auth_client));
  BM_TRY(Claims claims, inq_token_claims(session.id_token, env.addresses.issuer));
  // Renewed before the test request, so the list is not asked for with a token about to run out. A
  // token ending exactly at now plus the margin is renewed, the same edge as in inq_id_token.
  if (claims.exp <= env.now() + kInqRenewMargin) {
    BM_TRY(session, renew_inq_session(session, client, env.addresses, env.now()));
  }
  // A real request for the list shows that the data service accepts the token. Nothing is stored
  // before it succeeds, so a failed sign-in leaves the earlier kept session as it was.
  net::Request req = net::Request::get(env.addresses.data_service + "/notebooks");
  req.add_header("Authorization", session.id_token, /*secret=*/true);
  req.add_header("Accept", "application/json");
  auto reply = client.fetch_capped(req, kMaxInqAuthAnswer, 0);
  if (!reply) return fail(unreached(reply.error(), "Could not reach inq. Check your connection and try again."));
  BM_TRY(Json answer, read_inq_auth_answer(*reply));
  // The order matters: operator[] would throw on a value such as an array and would insert a null
  // for a missing member.
  if (!answer.is_object() || !answer.contains("items") || !answer["items"].is_array())
    return fail(AppError::msg("inq returned an unexpected notebook list."));
  return store::store_secret(*env.secrets, store::Vendor::Inq, inq_session_json(session));
}

Result<std::string> inq_id_token(const InqSessionEnv& env) {
  BM_TRY_STATUS(require_inq_configured(env.addresses));
  // Held across the renewal: callers arriving together wait here, and those after the first read
  // the token it stored instead of renewing again.
  BM_TRY(auto guard, env.lock->take());
  BM_TRY(std::string kept, store::read_secret(*env.secrets, store::Vendor::Inq));
  BM_TRY(Session session, parse_inq_session(kept, env.addresses.issuer));
  BM_TRY(Claims claims, inq_token_claims(session.id_token, env.addresses.issuer));
  int64_t now = env.now();
  // The common case ends here without a network request or a write to the secret store.
  if (claims.exp > now + kInqRenewMargin) return session.id_token;
  BM_TRY(net::HttpClient client, inq_auth_client(env.auth_client));
  BM_TRY(Session renewed, renew_inq_session(session, client, env.addresses, now));
  // Stored before it is returned, so if storing fails the call fails and the new token is not
  // handed out.
  BM_TRY_STATUS(store::store_secret(*env.secrets, store::Vendor::Inq, inq_session_json(renewed)));
  return renewed.id_token;
}

Status delete_inq_session(const InqSessionEnv& env) {
  // Waits for a renewal under way; without the lock that renewal could store its session again
  // after the deletion and undo the sign-out.
  BM_TRY(auto guard, env.lock->take());
  return store::delete_secret(*env.secrets, store::Vendor::Inq);
}

}  // namespace bm::ingest
