// Self-update: fetches the feed manifest over https, picks this platform's
// package, and verifies the package's minisign signature against the
// compiled-in key before anything is written. The feed itself is not signed,
// so the signature's trusted comment must name the version the feed offers
// ("version:1.3.0" among its fields): an old signed package cannot be passed
// off as a new one to roll the program back. A package is installed only into
// a self-contained install folder; anywhere else the updater only reports
// that an update exists.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "core/app_error.h"
#include "core/json.h"
#include "shell/app_config.h"

namespace bm::shell {

struct UpdateInfo {
  std::string version;
  std::string notes;
  std::string pub_date;
  std::string url;        // the package (a zip of the install folder)
  std::string signature;  // minisign signature of the package, as text or base64
  Json to_json() const;
};

struct UpdaterEnv {
  std::string current_version;
  std::string target = "linux";
  std::string arch = "x86_64";
  std::filesystem::path executable;  // the running program
  long timeout_seconds = 60;
  size_t max_manifest_bytes = 1u << 20;
  size_t max_package_bytes = 512u << 20;
  // Certificates to trust in place of the system's (a test's own authority);
  // empty: the system's.
  std::string ca_file;
};

enum class InstallOutcome {
  Installed,        // the new files are in place; a restart runs them
  UpdateAvailable,  // verified, but this is no self-contained install folder
};

// The feed address with its placeholders filled.
std::string fill_feed_placeholders(const std::string& endpoint, const UpdaterEnv& env);
// -1, 0 or 1 for dotted numeric versions ("1.2.0" < "1.10.0"); a pre-release
// ("1.3.0-beta") sorts before its release.
int compare_versions(std::string_view a, std::string_view b);
// The update a manifest offers this platform, nullopt when it is not newer.
Result<std::optional<UpdateInfo>> read_update_manifest(const Json& manifest, const UpdaterEnv& env);
// The install folder when the program runs from a self-contained one
// (<root>/bin/<program> with the marker file <root>/.brindlemoor-install).
std::optional<std::filesystem::path> self_contained_root(const std::filesystem::path& executable);

class Updater {
 public:
  Updater(UpdaterConfig config, UpdaterEnv env) : config_(std::move(config)), env_(std::move(env)) {}

  // Fails with the reason when the build has no updater.
  Result<std::optional<UpdateInfo>> check() const;
  // The package bytes, only once their signature verified.
  Result<std::string> download(const UpdateInfo& update) const;
  // Verifies the bytes, then installs them when the install folder allows it.
  Result<InstallOutcome> install(const UpdateInfo& update, const std::string& package) const;
  Result<InstallOutcome> download_and_install(const UpdateInfo& update) const;

 private:
  Status require_enabled() const;
  UpdaterConfig config_;
  UpdaterEnv env_;
};

// Ok when the package's signature verifies with the key and its trusted
// comment has the field "version:{version}".
Status verify_update_package(const std::string& pubkey, const UpdateInfo& update,
                             const std::string& package);

// Unpacks a zip package into `root`, replacing the entries it holds. Entry
// names are checked first: absolute names, ".." and links are refused.
Status install_package(const std::string& package, const std::filesystem::path& root);

}  // namespace bm::shell
