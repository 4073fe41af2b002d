// The folders the asset scheme may serve from. A request's path is decoded and
// canonicalised (symbolic links resolved) before it is compared, part by part,
// with each canonical root, so "..", encoded separators and links that leave a
// root are all refused.
#pragma once

#include <filesystem>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

#include "core/app_error.h"

namespace bm::shell {

class AssetScope {
 public:
  // The root must exist; it is kept in canonical form.
  Status allow(const std::filesystem::path& root);
  // The canonical path of a regular file under an allowed root, or an error
  // (NotFound for a missing file, a refusal for anything outside the scope).
  Result<std::filesystem::path> resolve(std::string_view encoded_path) const;
  std::vector<std::filesystem::path> roots() const;

 private:
  mutable std::mutex mu_;
  std::vector<std::filesystem::path> roots_;
};

// Decodes %XX escapes; nullopt for a bad escape or an encoded NUL.
std::optional<std::string> percent_decode(std::string_view text);
// The address under which the page loads a file: "asset://localhost/" and the
// percent-encoded absolute path.
std::string asset_url(const std::filesystem::path& file);

}  // namespace bm::shell
