// The Plaud answers' readers (region answers, status, listing pages, entries,
// download addresses), the cursor's text form, and sync and fetch over
// client A. The token travels only to the current base or a regional host
// under the service domain; signed addresses never reach an error.
#include "sources/plaud/plaud_adapter.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <regex>

#include <fmt/format.h>

#include "core/clock.h"
#include "core/utf8.h"
#include "ingest/import_classify.h"
#include "ingest/permits.h"
#include "jobs/job_helpers.h"
#include "net/percent_encode.h"
#include "store/text_trim.h"
#include "store/url_parse.h"

#ifndef BM_PLAUD_API_BASE
// An empty base makes api_configured() false, so check, sync and fetch refuse with
// kPlaudNotConfigured before any token is read. An empty service domain does the same.
#define BM_PLAUD_API_BASE ""
#endif
#ifndef BM_PLAUD_SERVICE_DOMAIN
#define BM_PLAUD_SERVICE_DOMAIN ""
#endif
#ifndef BM_PLAUD_STORAGE_DOMAIN
// An empty storage domain blocks nothing: plaud_download_url merely gives no points for the host.
#define BM_PLAUD_STORAGE_DOMAIN ""
#endif
#ifndef BM_PLAUD_WEB_ORIGINS
#define BM_PLAUD_WEB_ORIGINS ""
#endif
#ifndef BM_PLAUD_SIGN_IN_PAGE
#define BM_PLAUD_SIGN_IN_PAGE ""
#endif
#ifndef BM_PLAUD_HANDOVER_HOST
#define BM_PLAUD_HANDOVER_HOST ""
#endif

namespace bm::ingest {

namespace {

constexpr std::string_view kRegionText = "Plaud's account region could not be resolved; sync was not completed.";
constexpr std::string_view kUnsuccessful = "Plaud reported an unsuccessful response; sync was not completed.";
constexpr std::string_view kBadList = "Plaud returned an invalid recordings list; sync was not completed.";
constexpr std::string_view kNoAddress = "Plaud did not return a usable download URL for this recording.";

std::string_view trimmed(std::string_view s) { return store::trim_unicode_space(s); }

// A number, or a text holding a decimal number after trimming.
std::optional<double> decimal_value(const Json& v) {
  if (v.is_number()) return v.get<double>();
  if (!v.is_string()) return std::nullopt;
  std::string_view t = trimmed(v.get_ref<const std::string&>());
  if (t.empty()) return std::nullopt;
  double d = 0;
  // from_chars also reads "inf" and "nan", which is why capture_ms and duration_ms test isfinite.
  // The end check refuses trailing text, so "12s" is no number.
  auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), d);
  if (ec != std::errc() || end != t.data() + t.size()) return std::nullopt;
  return d;
}

std::optional<int64_t> integer_value(const Json& v) {
  // The unsigned case must come first, because is_number_integer is also true for unsigned values
  // and a value above INT64_MAX would then turn negative. Fractional numbers, even 5.0, give
  // nothing.
  if (v.is_number_unsigned()) {
    auto u = v.get<uint64_t>();
    if (u > static_cast<uint64_t>(INT64_MAX)) return std::nullopt;
    return static_cast<int64_t>(u);
  }
  if (v.is_number_integer()) return v.get<int64_t>();
  return std::nullopt;
}

std::optional<std::string> nonempty_text(const Json& v) {
  if (!v.is_string()) return std::nullopt;
  std::string_view t = trimmed(v.get_ref<const std::string&>());
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

// Both arguments must already be in lower case. The dot before the suffix is what separates
// "api.example.com", which lies under "example.com", from "badexample.com", which does not. An
// empty domain matches no host.
bool host_under(std::string_view host, std::string_view domain) {
  if (domain.empty()) return false;
  if (host == domain) return true;
  return host.size() > domain.size() && host.ends_with(domain) &&
         host[host.size() - domain.size() - 1] == '.';
}

std::string url_host(const store::ParsedUrl& u) {
  if (u.host.kind == store::UrlHost::Kind::Domain) return ascii_lower(u.host.name);
  return ascii_lower(u.host.serialize());
}

// The query of an address that parsed, as written.
std::string_view url_query(std::string_view url) {
  // Whichever of "?" and "#" comes first decides: in "/a#b?c" the "?" belongs to the fragment, so
  // there is no query.
  size_t q = url.find_first_of("?#");
  if (q == std::string_view::npos || url[q] != '?') return {};
  std::string_view rest = url.substr(q + 1);
  return rest.substr(0, rest.find('#'));
}

const std::regex& audio_address_pattern() {
  // The extension must be followed by the end, "?" or "#": "/a.mp3?x=1" matches, "/a.mp3x" does
  // not. The search runs over the whole address, so a file name at the end of the query counts
  // too. The pattern is compiled once, on first use.
  static const std::regex pattern(R"(\.(mp3|m4a|mp4|wav|aac|opus|ogg|flac)($|[?#]))",
                                  std::regex::ECMAScript | std::regex::icase);
  return pattern;
}

std::optional<int64_t> capture_ms(const Json& v) {
  auto d = decimal_value(v);
  if (!d || !std::isfinite(*d) || *d <= 0) return std::nullopt;
  // Values below 1e11 are taken as seconds, larger ones as milliseconds: 1,700,000,000 becomes
  // 1,700,000,000,000, and 1,700,000,000,000 stays as it is.
  double ms = *d < 100'000'000'000.0 ? *d * 1000.0 : *d;
  ms = std::round(ms);
  // Rounding can bring a tiny value down to 0, so the sign is tested again. The upper bound lies
  // just under INT64_MAX and keeps the cast defined.
  if (!(ms > 0) || ms >= 9.2e18) return std::nullopt;
  return static_cast<int64_t>(ms);
}

std::optional<int64_t> duration_ms(const Json& v) {
  auto d = decimal_value(v);
  if (!d || !std::isfinite(*d) || *d <= 0) return std::nullopt;
  // Anything over a day's worth of seconds is read as milliseconds: 3,600 means an hour and gives
  // 3,600,000, while 90,000 means 90 seconds and gives 90,000. Exactly 86,400 is still seconds.
  // The result is a whole number of seconds, and less than half a second gives nothing.
  double secs = std::round(*d > 86'400.0 ? *d / 1000.0 : *d);
  // The bound leaves room for the multiplication by 1000 below without overflow.
  if (secs <= 0 || secs >= 9.2e15) return std::nullopt;
  return static_cast<int64_t>(secs) * 1000;
}

// Blank pieces are dropped, so "a; b;;" gives "a" and "b".
std::vector<std::string> split_origins(std::string_view list) {
  std::vector<std::string> out;
  while (!list.empty()) {
    size_t at = list.find(';');
    std::string_view one = trimmed(list.substr(0, at));
    if (!one.empty()) out.emplace_back(one);
    if (at == std::string_view::npos) break;
    list.remove_prefix(at + 1);
  }
  return out;
}

}  // namespace

// Trailing slashes are cut from the base because request appends paths that begin with "/" and
// plaud_region_base compares its slash-free result with the current base. The domains are lowered
// because hosts are compared in lower case.
PlaudAddresses default_plaud_addresses() {
  PlaudAddresses a;
  a.api_base = BM_PLAUD_API_BASE;
  a.service_domain = ascii_lower(BM_PLAUD_SERVICE_DOMAIN);
  a.storage_domain = ascii_lower(BM_PLAUD_STORAGE_DOMAIN);
  a.web_origins = split_origins(BM_PLAUD_WEB_ORIGINS);
  a.sign_in_page = BM_PLAUD_SIGN_IN_PAGE;
  a.handover_host = BM_PLAUD_HANDOVER_HOST;
  while (a.api_base.ends_with('/')) a.api_base.pop_back();
  return a;
}

PlaudCursor read_plaud_cursor(const std::optional<std::string>& text) {
  PlaudCursor c;
  if (!text) return c;
  // Unreadable text is not an error: the zero cursor makes sync start over as a first run from the
  // newest page.
  auto parsed = parse_json_strict(*text);
  if (!parsed) return c;
  const Json& v = *parsed;
  auto field = [](const Json* f) { return f ? integer_value(*f).value_or(0) : 0; };
  if (v.is_object()) {
    c.high_water_ms = field(json_member(v, "high_water_ms"));
    c.skip = field(json_member(v, "skip"));
    c.pending_high_water_ms = field(json_member(v, "pending_high_water_ms"));
  } else if (v.is_array()) {
    c.high_water_ms = field(v.size() > 0 ? &v[0] : nullptr);
    c.skip = field(v.size() > 1 ? &v[1] : nullptr);
    c.pending_high_water_ms = field(v.size() > 2 ? &v[2] : nullptr);
  }
  return c;
}

std::string write_plaud_cursor(const PlaudCursor& cursor) {
  Json o = Json::object();
  o["high_water_ms"] = cursor.high_water_ms;
  o["skip"] = cursor.skip;
  o["pending_high_water_ms"] = cursor.pending_high_water_ms;
  try {
    return json_text(o);
  } catch (...) {
    // "{}" reads back as all zeros, so a cursor that cannot be written leads to a fresh first run.
    return "{}";
  }
}

std::vector<net::Header> plaud_headers(std::string_view token) {
  std::string_view t = trimmed(token);
  // Both accepted prefixes are seven characters long, including the space. Other spellings, such
  // as "BEARER ", stay part of the token.
  if (t.starts_with("Bearer ") || t.starts_with("bearer ")) t.remove_prefix(7);
  return {{"accept", "application/json, text/plain, */*", false},
          {"app-platform", "web", false},
          {"edit-from", "web", false},
          {"authorization", fmt::format("Bearer {}", t), true}};
}

bool is_region_mismatch(const Json& answer) {
  if (!answer.is_object()) return false;
  if (const Json* status = json_member(answer, "status")) {
    // The code may come as -302, -302.0 or "-302". Non-negative integers are left out, as they can
    // never equal it.
    bool eligible = (status->is_number_integer() && !status->is_number_unsigned() &&
                     status->get<int64_t>() < 0) ||
                    status->is_number_float() || status->is_string();
    if (eligible) {
      auto d = decimal_value(*status);
      if (d && *d == -302.0) return true;
    }
  }
  auto says_mismatch = [](const Json& m) {
    return m.is_string() &&
           ascii_lower(m.get_ref<const std::string&>()).find("region mismatch") != std::string::npos;
  };
  // A present "msg" settles the answer: "message" is read only when "msg" is absent, even if "msg"
  // is not a text.
  if (const Json* msg = json_member(answer, "msg")) return says_mismatch(*msg);
  if (const Json* message = json_member(answer, "message")) return says_mismatch(*message);
  return false;
}

std::optional<std::string> plaud_region_base(const Json& answer, std::string_view current,
                                             std::string_view service_domain) {
  if (!is_region_mismatch(answer)) return std::nullopt;
  const Json* api = nullptr;
  // The nested place wins when both exist, and an unusable value there does not fall back to the
  // other. Asking contains first keeps at from throwing on a missing path.
  if (answer.contains(Json::json_pointer("/data/domains/api")))
    api = &answer.at(Json::json_pointer("/data/domains/api"));
  else if (answer.contains(Json::json_pointer("/domains/api")))
    api = &answer.at(Json::json_pointer("/domains/api"));
  if (!api) return std::nullopt;
  auto text = nonempty_text(*api);
  if (!text) return std::nullopt;
  std::string address = *text;
  if (!address.starts_with("http://") && !address.starts_with("https://")) {
    if (address.find("://") != std::string::npos) return std::nullopt;
    address = "https://" + address;
  }
  auto url = store::parse_url(address);
  if (!url || url->scheme != "https" || url->host.kind == store::UrlHost::Kind::None ||
      url->host.kind == store::UrlHost::Kind::Empty)
    return std::nullopt;
  const std::string host = url_host(*url);
  // The caller sends the authorization header to the returned base, so this test limits which
  // hosts an answer can direct the token to.
  if (!host_under(host, ascii_lower(service_domain))) return std::nullopt;
  std::string base = "https://" + host;
  if (url->port) base += fmt::format(":{}", *url->port);
  // Naming the base already in use gives nothing, which keeps request from repeating the same
  // call.
  if (base == current) return std::nullopt;
  return base;
}

// The HTTP status is judged first, so a 401 or 403 reads as a missing sign-in whatever the body
// says. The region test precedes the status field because -302 would otherwise end in the less
// specific kUnsuccessful text.
Result<Json> check_plaud_response(uint16_t status, Json answer) {
  if (status < 200 || status > 299) {
    if (status == 401 || status == 403) return fail(AppError::no_credential("Plaud"));
    return fail(AppError::msg(fmt::format("Plaud returned HTTP {}; sync was not completed.", status)));
  }
  if (is_region_mismatch(answer)) return fail(AppError::msg(std::string(kRegionText)));
  if (const Json* s = json_member(answer, "status")) {
    // Success is 0, 0.0 or "0"; an answer without a status field passes as well. A boolean status
    // is refused.
    bool ok = (s->is_number() && s->get<double>() == 0.0) ||
              (s->is_string() && trimmed(s->get_ref<const std::string&>()) == "0");
    if (!ok) return fail(AppError::msg(std::string(kUnsuccessful)));
  }
  return answer;
}

Result<PlaudPage> parse_plaud_page(const Json& answer) {
  const Json* list = json_member(answer, "data_file_list");
  // "data" is tried only when "data_file_list" is absent; a list of the wrong type is an error,
  // not a reason to fall back.
  if (!list) list = json_member(answer, "data");
  if (!list || !list->is_array()) return fail(AppError::msg(std::string(kBadList)));
  PlaudPage page;
  page.entries.assign(list->begin(), list->end());
  // The total is optional: an unusable one is left unset and the page is still accepted.
  if (const Json* total = json_member(answer, "data_file_total")) {
    if (auto n = integer_value(*total)) {
      page.total = n;
    } else if (total->is_string()) {
      std::string_view t = trimmed(total->get_ref<const std::string&>());
      // from_chars does not take a leading "+", so it is removed first and "+12" reads as 12.
      if (t.starts_with('+')) t.remove_prefix(1);
      int64_t n2 = 0;
      auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), n2);
      if (!t.empty() && ec == std::errc() && end == t.data() + t.size()) page.total = n2;
    }
  }
  return page;
}

// An entry without a usable id gives nothing, and sync leaves it out of the batch. For id, title
// and time, the keys are tried in order and an unusable value passes on to the next key.
std::optional<RemoteItem> plaud_item(const Json& entry) {
  if (!entry.is_object()) return std::nullopt;
  RemoteItem item;
  for (const char* key : {"id", "file_id", "fileId", "_id"}) {
    const Json* v = json_member(entry, key);
    if (!v) continue;
    if (v->is_number()) {
      // A numeric id is kept as its JSON text, so 123 becomes "123".
      item.external_id = v->dump();
      break;
    }
    if (auto t = nonempty_text(*v)) {
      item.external_id = *t;
      break;
    }
  }
  if (item.external_id.empty()) return std::nullopt;
  item.title = "Untitled recording";
  for (const char* key : {"filename", "title", "name"}) {
    const Json* v = json_member(entry, key);
    if (auto t = v ? nonempty_text(*v) : std::nullopt) {
      item.title = *t;
      break;
    }
  }
  for (const char* key : {"start_time", "create_time", "created_at", "startTime"}) {
    const Json* v = json_member(entry, key);
    if (auto ms = v ? capture_ms(*v) : std::nullopt) {
      item.captured_at = *ms;
      break;
    }
  }
  if (const Json* d = json_member(entry, "duration")) item.duration_ms = duration_ms(*d);
  item.modality = store::Modality::Audio;
  return item;
}

// Walks the whole answer, scores every http(s) text by its key, host, signature and extension, and
// returns the best. An address under "temp_url" on a storage subdomain, signed and ending in
// ".mp3", scores 50 + 45 + 35 + 35 = 165. One that earns no points is not a candidate, so an
// ordinary link elsewhere in the answer is not mistaken for audio.
std::optional<std::string> plaud_download_url(const Json& answer, std::string_view storage_domain) {
  struct Candidate {
    int score = 0;
    size_t number = 0;
    std::string address;
  };
  static constexpr std::string_view kAddressKeys[] = {
      "url",      "tempurl",  "temp_url",     "fileurl",      "file_url",
      "audiourl", "audio_url", "downloadurl", "download_url", "temp_url_opus"};
  const std::string storage = ascii_lower(storage_domain);
  std::vector<Candidate> found;
  auto consider = [&](const std::string& key, const std::string& text) {
    std::string_view t = trimmed(text);
    if (t.size() < 7) return;
    const std::string lower = ascii_lower(t.substr(0, 8));
    if (!lower.starts_with("http://") && !lower.starts_with("https://")) return;
    auto url = store::parse_url(t);
    if (!url) return;
    int score = 0;
    const std::string lkey = ascii_lower(key);
    if (std::find(std::begin(kAddressKeys), std::end(kAddressKeys), lkey) != std::end(kAddressKeys))
      score += 50;
    // The leading dot asks for a subdomain: the bare storage domain earns no points here.
    if (!storage.empty() && url_host(*url).ends_with("." + storage)) score += 35;
    if (ascii_lower(url_query(t)).find("x-amz-signature=") != std::string::npos) score += 45;
    if (std::regex_search(t.begin(), t.end(), audio_address_pattern())) score += 35;
    if (score == 0) return;
    found.push_back({score, found.size(), std::string(t)});
  };
  auto walk = [&](auto& self, const Json& v, const std::string& key, int depth) -> void {
    // The root is depth 0, so values down to depth 8 are read. The limit bounds the recursion on
    // deeply nested answers.
    if (depth >= 9) return;
    if (v.is_string()) {
      consider(key, v.get_ref<const std::string&>());
    } else if (v.is_object()) {
      // Members are visited in key order, so a tie between equal scores does not depend on how the
      // answer orders its fields.
      std::vector<std::pair<std::string, const Json*>> members;
      for (auto it = v.begin(); it != v.end(); ++it) members.emplace_back(it.key(), &it.value());
      std::sort(members.begin(), members.end(),
                [](const auto& a, const auto& b) { return a.first < b.first; });
      for (const auto& [k, child] : members) self(self, *child, k, depth + 1);
    } else if (v.is_array()) {
      for (const auto& child : v) self(self, child, key, depth + 1);
    }
  };
  walk(walk, answer, "$", 0);
  if (found.empty()) return std::nullopt;
  // The sort must be stable: among equal scores the address found first wins.
  std::stable_sort(found.begin(), found.end(),
                   [](const Candidate& a, const Candidate& b) { return a.score > b.score; });
  return found.front().address;
}

// base_ is read from the member addresses_, as the parameter has been moved from by then. This
// relies on the class declaring addresses_ before base_, since members are initialised in
// declaration order.
PlaudAdapter::PlaudAdapter(std::shared_ptr<store::SecretStore> secrets, PlaudAddresses addresses,
                           net::ClientOptions client)
    : secrets_(std::move(secrets)),
      addresses_(std::move(addresses)),
      fetcher_(std::move(client)),
      base_(addresses_.api_base) {}

// Returns a copy taken under the lock, because another thread's request may replace base_ at any
// time.
std::string PlaudAdapter::current_base() const {
  std::lock_guard lock(base_mu_);
  return base_;
}

// Sends no request to Plaud: it only asks whether a token is kept. A token the service refuses
// shows up later, when check_plaud_response meets a 401 or 403.
Status PlaudAdapter::check(const store::Source& source) const {
  if (!source.enabled) return fail(AppError::consent_required("Plaud", "this source"));
  if (!addresses_.api_configured()) return fail(AppError::msg(kPlaudNotConfigured));
  if (!secrets_) return fail(AppError::no_credential("Plaud"));
  BM_TRY(bool signed_in, store::secret_present(*secrets_, store::Vendor::Plaud));
  if (!signed_in) return fail(AppError::no_credential("Plaud"));
  return {};
}

// The token is asked for at each call and not held in the adapter, so a later sync or fetch works
// with what the store then returns.
Result<std::vector<net::Header>> PlaudAdapter::token_headers() const {
  if (!addresses_.api_configured()) return fail(AppError::msg(kPlaudNotConfigured));
  if (!secrets_) return fail(AppError::no_credential("Plaud"));
  BM_TRY(std::string token, store::read_secret(*secrets_, store::Vendor::Plaud));
  return plaud_headers(token);
}

template <typename T, typename F>
Result<T> PlaudAdapter::request(std::string_view path, const std::vector<net::Header>& headers,
                                const CancelFlagPtr& cancel, F interpret) const {
  // One copy serves the request and the comparison with the regional base, so a change by another
  // thread cannot mix the two. The lock is not held during network calls.
  const std::string base = current_base();
  BM_TRY(TextReply first, fetcher_.get_text(base + std::string(path), headers, cancel));
  // This runs before the HTTP status is judged, so a region answer is followed even when it comes
  // with an error status. If it names no usable base, the first answer goes through
  // check_plaud_response below and fails there.
  if (is_region_mismatch(first.body)) {
    if (auto regional = plaud_region_base(first.body, base, addresses_.service_domain)) {
      BM_TRY(TextReply second, fetcher_.get_text(*regional + std::string(path), headers, cancel));
      BM_TRY(Json checked, check_plaud_response(second.status, std::move(second.body)));
      BM_TRY(T result, interpret(checked));
      // The new base is stored only after the second answer was checked and interpreted, so a
      // region that gave no usable result is not kept. It lives in memory only: a new adapter
      // starts from the configured base again.
      std::lock_guard lock(base_mu_);
      base_ = *regional;
      return result;
    }
  }
  BM_TRY(Json checked, check_plaud_response(first.status, std::move(first.body)));
  return interpret(checked);
}

// Handles one page per call; the cursor carries the state between calls. The newest time seen is
// held as pending and becomes the high-water mark only once the run is complete, so a run that
// stops halfway does not hide the older recordings it had not reached. A first run over 450
// recordings moves skip to 200, then 400, and the third page of 50 completes it: the mark takes
// the newest time and skip returns to 0.
Result<SyncBatch> PlaudAdapter::sync(const SyncContext& ctx,
                                     const std::optional<std::string>& cursor_text) const {
  BM_TRY_STATUS(ctx.check_cancel());
  // The permit comes before the token is read, so a refused source never touches the keyring.
  BM_TRY(auto permit, permit_source_sync(ctx.source.enabled, store::SourceKind::Plaud, "metadata"));
  (void)permit;
  BM_TRY(auto headers, token_headers());
  PlaudCursor cursor = read_plaud_cursor(cursor_text);
  // True for every page of a first run, not just its first, since the mark stays 0 until the run
  // completes. The total is therefore reported with each of those pages.
  const bool first_call = cursor.high_water_ms == 0;
  const std::string path =
      fmt::format("/file/simple/web?skip={}&limit={}&is_trash=2&sort_by=start_time&is_desc=true",
                  cursor.skip, kPlaudPageSize);
  BM_TRY(PlaudPage page, request<PlaudPage>(path, headers, ctx.cancel, parse_plaud_page));
  const auto n = static_cast<int64_t>(page.entries.size());

  std::vector<RemoteItem> items;
  int64_t newest = 0;
  for (const auto& entry : page.entries) {
    if (auto item = plaud_item(entry)) {
      newest = std::max(newest, item->captured_at);
      items.push_back(std::move(*item));
    }
  }
  bool complete = false;
  if (cursor.high_water_ms <= 0) {
    // Pages come newest first, so the first page's newest time is the run's newest; later pages
    // must not overwrite it with older times.
    if (cursor.pending_high_water_ms == 0) cursor.pending_high_water_ms = newest;
    // Skip advances by the raw entry count, including entries plaud_item refused; counting only
    // the readable ones would fetch part of the page again.
    cursor.skip += n;
  } else {
    const int64_t mark = cursor.high_water_ms;
    // Must be worked out before the erase below removes the very items it looks for. With a mark
    // of 1000 and items at 1300, 1100 and 1000, the first two are kept and the third shows that
    // the run has reached known recordings, so it ends even on a full page.
    const bool known = std::any_of(items.begin(), items.end(),
                                   [&](const RemoteItem& i) { return i.captured_at <= mark; });
    std::erase_if(items, [&](const RemoteItem& i) { return i.captured_at <= mark; });
    if (cursor.pending_high_water_ms == 0) cursor.pending_high_water_ms = newest;
    cursor.skip += n;
    complete = known;
  }
  // A short page is the last one. If the count is an exact multiple of 200, one more call gets an
  // empty page and ends the run.
  if (!complete && n < kPlaudPageSize) complete = true;
  if (complete) {
    // The maximum keeps the mark from moving back, for instance when an empty page left pending at
    // 0. A first run that finds no times leaves the mark at 0, so the next sync is a first run
    // again.
    cursor.high_water_ms = std::max(cursor.high_water_ms, cursor.pending_high_water_ms);
    cursor.skip = 0;
    cursor.pending_high_water_ms = 0;
  }
  SyncBatch batch;
  batch.items = std::move(items);
  batch.next_cursor = write_plaud_cursor(cursor);
  batch.more = !complete;
  if (first_call) batch.total = page.total;
  return batch;
}

Result<FetchedMedia> PlaudAdapter::fetch(const SyncContext& ctx, const FetchRequest& req) const {
  BM_TRY_STATUS(ctx.check_cancel());
  BM_TRY(auto permit, permit_source_sync(ctx.source.enabled, store::SourceKind::Plaud, "audio"));
  BM_TRY(auto headers, token_headers());
  // The id is text taken from a listing, so it is encoded before it becomes part of the path.
  const std::string path = "/file/temp-url/" + net::percent_encode(req.external_id);
  const std::string storage = addresses_.storage_domain;
  // A missing address fails inside the interpreter rather than after request returns, so a
  // regional base that gave none is not kept.
  BM_TRY(std::string address,
         request<std::string>(path, headers, ctx.cancel, [&](const Json& answer) -> Result<std::string> {
           auto found = plaud_download_url(answer, storage);
           if (!found) return fail(AppError::msg(std::string(kNoAddress)));
           return std::move(*found);
         }));
  // The extension comes from the address's path; without one the audio is stored as "m4a".
  const std::string ext = url_path_extension(address).value_or("m4a");
  BM_TRY_STATUS(ctx.check_cancel());
  // The header list is empty on purpose: the address may lie on a storage host, and the Plaud
  // token must not travel there.
  BM_TRY(store::StoredMedia stored, fetcher_.download(address, {}, ext, ctx.media_folder, ctx.cancel));
  FetchedMedia media = fetched_media_from(stored);
  // The permit obtained at the start is recorded with the media, so the stored audio carries the
  // permission it was fetched under.
  media.processed_by.push_back(jobs::new_processed_by(permit, std::nullopt, unix_millis_now(), std::nullopt));
  return media;
}

}  // namespace bm::ingest
