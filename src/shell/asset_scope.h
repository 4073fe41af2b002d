// The folders the asset scheme may serve from. A request's path is decoded and
// canonicalised (symbolic links resolved) before it is compared, part by part,
// with each canonical root, so "..", encoded separators and links that leave a
// root are all refused. The file is then opened once, without following a
// last link, and the open file itself is checked again: a path swapped for a
// link after the check cannot lead the scheme out of the root.
#pragma once

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

#include "core/app_error.h"
#include "core/unique_fd.h"

namespace bm::shell {

// An opened file the scheme may serve.
struct AssetFile {
  UniqueFd fd;
  std::filesystem::path path;  // where the open file really is
  uint64_t size = 0;
};

class AssetScope {
 public:
  // The root must exist; it is kept in canonical form.
  Status allow(const std::filesystem::path& root);
  // A regular file under an allowed root, open for reading, or an error
  // (NotFound for a missing file or one that is not a regular file, a refusal
  // for anything outside the scope).
  Result<AssetFile> open(std::string_view encoded_path) const;
  std::vector<std::filesystem::path> roots() const;

 private:
  bool allowed(const std::filesystem::path& canonical) const;

  mutable std::mutex mu_;
  std::vector<std::filesystem::path> roots_;
};

// Decodes %XX escapes; nullopt for a bad escape or an encoded NUL.
std::optional<std::string> percent_decode(std::string_view text);
// The address under which the page loads a file: "asset://localhost/" and the
// percent-encoded absolute path.
std::string asset_url(const std::filesystem::path& file);

}  // namespace bm::shell
