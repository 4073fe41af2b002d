// The update check and download. The manifest is read strictly; the package is
// held in memory with a size cap and handed on only after its signature
// verified, so an unverified package is never written anywhere.
#include "shell/updater.h"

#include <curl/curl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <optional>

#include <fmt/format.h>

#include "core/log.h"
#include "core/text.h"
#include "shell/minisign.h"

namespace bm::shell {

namespace {

// The write callback's state for one transfer. `over` records that the callback itself stopped the
// transfer, which curl's own error code could not tell apart from other write failures.
struct Body {
  std::string data;
  size_t cap;
  bool over = false;
};

// curl calls this for each piece of the response as it arrives, so the cap holds during the
// transfer and not just at its end. With a cap of 100 and 90 bytes held, a piece of 10 is still
// stored, while a piece of 11 sets `over` and is dropped whole.
size_t on_data(char* ptr, size_t size, size_t n, void* user) {
  auto* body = static_cast<Body*>(user);
  size_t len = size * n;
  if (body->data.size() + len > body->cap) {
    body->over = true;
    return 0;  // aborts the transfer
  }
  body->data.append(ptr, len);
  return len;
}

// An answer with any HTTP status: an error status such as 404 arrives here too, so callers must
// look at `status` before they use `body`.
struct Fetched {
  long status = 0;
  std::string body;
};

// Only https: over plain http anyone on the path could choose what the feed
// offers.
Status require_https(const std::string& url, std::string_view what) {
  std::string_view u = url;
  constexpr std::string_view kHttps = "https://";
  bool https = u.size() > kHttps.size() &&
               std::equal(kHttps.begin(), kHttps.end(), u.begin(),
                          [](char a, char b) { return a == std::tolower(static_cast<unsigned char>(b)); });
  if (!https) return fail(AppError::http(fmt::format("the {} address must start with https://", what)));
  return {};
}

Result<Fetched> http_get(const std::string& url, size_t cap, const UpdaterEnv& env) {
  // curl's global set-up runs once per process, at the first request; a static local is
  // initialised by one thread while others wait. A failure is remembered, so later requests fail
  // as well.
  static const bool init = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  if (!init) return fail(AppError::http("curl did not initialise"));
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) return fail(AppError::http("curl did not initialise"));
  Body body{{}, cap};
  CURL* c = curl.get();
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https");
  // require_https sees only the first address. This holds each redirect to https as well, so a
  // feed or package host cannot send the transfer on to plain http.
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 5L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!env.ca_file.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, env.ca_file.c_str());
  curl_easy_setopt(c, CURLOPT_TIMEOUT, env.timeout_seconds);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, 15L);
  // Keeps curl from using signals for its timeouts, which would not suit a process with several
  // threads.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_USERAGENT, "brindlemoor-updater");
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_data);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &body);
  CURLcode rc = curl_easy_perform(c);
  // Looked at before `rc`: when on_data returns 0 curl reports a write error, and that would hide
  // the real reason, the size cap.
  if (body.over) return fail(AppError::http(fmt::format("response larger than {} bytes", cap)));
  if (rc != CURLE_OK) return fail(AppError::http(curl_easy_strerror(rc)));
  Fetched f;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &f.status);
  f.body = std::move(body.data);
  return f;
}

// The value of the "version:" field of a trusted comment ("timestamp:...
// file:... version:1.3.0", fields split by blanks or tabs).
std::optional<std::string> signed_version(std::string_view comment) {
  constexpr std::string_view kField = "version:";
  size_t at = 0;
  // Each pass takes one field. "file:a.zip version:1.3.0" gives "file:a.zip", which is skipped,
  // then "1.3.0" as the answer. Two blanks in a row give an empty field, which matches nothing,
  // and the first "version:" field wins.
  while (at < comment.size()) {
    size_t end = comment.find_first_of(" \t", at);
    std::string_view field = comment.substr(at, end == std::string_view::npos ? end : end - at);
    if (field.starts_with(kField)) return std::string(field.substr(kField.size()));
    if (end == std::string_view::npos) break;
    at = end + 1;
  }
  return std::nullopt;
}

}  // namespace

Status verify_update_package(const std::string& pubkey, const UpdateInfo& update,
                             const std::string& package) {
  BM_TRY(auto key, parse_minisign_public_key(pubkey));
  BM_TRY(auto sig, parse_minisign_signature(update.signature));
  // The trusted comment is used only after this step has passed; before it, the version it names
  // proves nothing.
  BM_TRY_STATUS(minisign_verify(key, sig, package));
  auto version = signed_version(sig.trusted_comment);
  if (!version)
    return fail(AppError::msg(fmt::format(
        "minisign: the signature's trusted comment names no version; the feed offers {}", update.version)));
  // The texts must match exactly. "v1.3.0" and "1.3.0" are refused as different here, although
  // compare_versions holds them equal.
  if (*version != update.version)
    return fail(AppError::msg(fmt::format(
        "minisign: the package is signed as version {}, but the feed offers it as {}", *version,
        update.version)));
  return {};
}

// The signature is left out of this form, so an UpdateInfo cannot be rebuilt from it for
// download() or install().
Json UpdateInfo::to_json() const {
  Json j = Json::object();
  j["version"] = version;
  j["notes"] = notes;
  j["pubDate"] = pub_date;
  j["url"] = url;
  return j;
}

std::string fill_feed_placeholders(const std::string& endpoint, const UpdaterEnv& env) {
  std::string url = endpoint;
  url = replace_all(url, "{{current_version}}", env.current_version);
  url = replace_all(url, "{{target}}", env.target);
  url = replace_all(url, "{{arch}}", env.arch);
  return url;
}

int compare_versions(std::string_view a, std::string_view b) {
  auto split = [](std::string_view v) {
    if (!v.empty() && (v.front() == 'v' || v.front() == 'V')) v.remove_prefix(1);
    // The first of "-" or "+" ends the numbers and decides the kind: "1.3.0-beta" is a
    // pre-release, while "1.3.0+b-2" is not, because its "+" comes first.
    size_t dash = v.find_first_of("-+");
    bool pre = dash != std::string_view::npos && v[dash] == '-';
    std::string_view core = v.substr(0, dash);
    std::vector<long> parts;
    while (!core.empty()) {
      size_t dot = core.find('.');
      std::string_view p = core.substr(0, dot);
      // `n` stays 0 when a part does not start with a number, so "1.x.2" reads as 1, 0, 2.
      long n = 0;
      std::from_chars(p.data(), p.data() + p.size(), n);
      parts.push_back(n);
      if (dot == std::string_view::npos) break;
      core.remove_prefix(dot + 1);
    }
    // Missing parts count as zero, which makes "1.3" equal to "1.3.0".
    parts.resize(std::max<size_t>(parts.size(), 3), 0);
    return std::pair{parts, pre};
  };
  auto [pa, prea] = split(a);
  auto [pb, preb] = split(b);
  size_t n = std::max(pa.size(), pb.size());
  pa.resize(n, 0);
  pb.resize(n, 0);
  // The first differing part decides, as numbers: for "1.2.0" and "1.10.0" that is 2 against 10,
  // giving -1.
  for (size_t i = 0; i < n; ++i)
    if (pa[i] != pb[i]) return pa[i] < pb[i] ? -1 : 1;
  // Reached only when the numbers are equal. Two pre-releases of the same numbers compare as 0,
  // whatever their suffixes say.
  if (prea != preb) return prea ? -1 : 1;
  return 0;
}

Result<std::optional<UpdateInfo>> read_update_manifest(const Json& manifest, const UpdaterEnv& env) {
  if (!manifest.is_object()) return fail(AppError::json("update manifest is not an object"));
  UpdateInfo info;
  info.version = json_string_member(manifest, "version").value_or("");
  if (info.version.empty()) return fail(AppError::json("update manifest has no version"));
  info.notes = json_string_member(manifest, "notes").value_or("");
  info.pub_date = json_string_member(manifest, "pub_date").value_or("");
  // Comes before the platform lookup, so a feed that offers nothing newer is no error even if it
  // lacks a package for this platform. An equal version is not offered either.
  if (compare_versions(info.version, env.current_version) <= 0) return std::optional<UpdateInfo>();
  std::string platform = fmt::format("{}-{}", env.target, env.arch);
  auto platforms = manifest.find("platforms");
  if (platforms == manifest.end() || !platforms->is_object() || !platforms->contains(platform))
    return fail(AppError::json(fmt::format("update manifest has no package for {}", platform)));
  const Json& entry = (*platforms)[platform];
  if (!entry.is_object()) return fail(AppError::json("update manifest entry is not an object"));
  info.url = json_string_member(entry, "url").value_or("");
  info.signature = json_string_member(entry, "signature").value_or("");
  if (info.url.empty() || info.signature.empty())
    return fail(AppError::json(fmt::format("update manifest entry for {} lacks url or signature",
                                           platform)));
  return std::optional<UpdateInfo>(std::move(info));
}

std::optional<std::filesystem::path> self_contained_root(const std::filesystem::path& executable) {
  std::error_code ec;
  // Links are resolved first, so a program started through a link elsewhere is judged by the
  // folder it really lies in. For /opt/app/bin/prog the root is /opt/app.
  auto exe = std::filesystem::weakly_canonical(executable, ec);
  if (ec || exe.parent_path().filename() != "bin") return std::nullopt;
  auto root = exe.parent_path().parent_path();
  if (!std::filesystem::is_regular_file(root / ".brindlemoor-install", ec)) return std::nullopt;
  if (::access(root.c_str(), W_OK) != 0) return std::nullopt;
  return root;
}

Status Updater::require_enabled() const {
  if (auto reason = config_.disabled_reason())
    return fail(AppError::msg(fmt::format("the updater is off: {}", *reason)));
  return {};
}

Result<std::optional<UpdateInfo>> Updater::check() const {
  BM_TRY_STATUS(require_enabled());
  std::string url = fill_feed_placeholders(config_.endpoint, env_);
  // Checked after the placeholders are filled, so it judges the address that is really requested.
  BM_TRY_STATUS(require_https(url, "update feed"));
  BM_TRY(auto got, http_get(url, env_.max_manifest_bytes, env_));
  // Status 204 is the feed's way to say there is no update; it must be caught before the 2xx range
  // lets its body go to the JSON parser.
  if (got.status == 204) return std::optional<UpdateInfo>();
  if (got.status < 200 || got.status > 299)
    return fail(AppError::http(fmt::format("update feed answered status {}", got.status)));
  BM_TRY(auto manifest, parse_json_strict(got.body));
  return read_update_manifest(manifest, env_);
}

Result<std::string> Updater::download(const UpdateInfo& update) const {
  BM_TRY_STATUS(require_enabled());
  BM_TRY_STATUS(require_https(update.url, "update package"));
  BM_TRY(auto got, http_get(update.url, env_.max_package_bytes, env_));
  if (got.status < 200 || got.status > 299)
    return fail(AppError::http(fmt::format("update package answered status {}", got.status)));
  BM_TRY_STATUS(verify_update_package(config_.pubkey, update, got.body));
  // The move is spelled out because `got.body` is a member, which a plain return would copy, and a
  // package may be hundreds of megabytes.
  return std::move(got.body);
}

Result<InstallOutcome> Updater::install(const UpdateInfo& update, const std::string& package) const {
  BM_TRY_STATUS(require_enabled());
  // Checked again here: the bytes may not have come through download().
  BM_TRY_STATUS(verify_update_package(config_.pubkey, update, package));
  auto root = self_contained_root(env_.executable);
  // An unsuitable folder is an outcome, not an error, and nothing is written. As verification came
  // first, UpdateAvailable also tells the caller that the package was genuine.
  if (!root) {
    log::get("brindlemoor.shell")
        ->info("update {} is available; this install is not self-contained, so it is not installed",
               update.version);
    return InstallOutcome::UpdateAvailable;
  }
  BM_TRY_STATUS(install_package(package, *root));
  log::get("brindlemoor.shell")->info("update {} installed into {}", update.version, root->string());
  return InstallOutcome::Installed;
}

// A failed download or verification returns here before install() is reached.
Result<InstallOutcome> Updater::download_and_install(const UpdateInfo& update) const {
  BM_TRY(auto package, download(update));
  return install(update, package);
}

}  // namespace bm::shell
