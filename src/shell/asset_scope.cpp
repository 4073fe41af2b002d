// Asset scope checks: canonicalise first, compare whole path parts second.
#include "shell/asset_scope.h"

#include <fmt/format.h>

namespace bm::shell {

namespace fs = std::filesystem;

namespace {

bool within(const fs::path& file, const fs::path& root) {
  auto f = file.begin();
  for (auto r = root.begin(); r != root.end(); ++r, ++f) {
    if (r->empty()) continue;  // a trailing separator
    if (f == file.end() || *f != *r) return false;
  }
  return true;
}

int hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::optional<std::string> percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out.push_back(text[i]);
      continue;
    }
    if (i + 2 >= text.size()) return std::nullopt;
    int hi = hex(text[i + 1]), lo = hex(text[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    char c = static_cast<char>(hi * 16 + lo);
    if (c == '\0') return std::nullopt;
    out.push_back(c);
    i += 2;
  }
  return out;
}

std::string asset_url(const fs::path& file) {
  std::string out = "asset://localhost";
  for (unsigned char c : file.string()) {
    if (std::isalnum(c) || c == '/' || c == '-' || c == '_' || c == '.' || c == '~')
      out.push_back(static_cast<char>(c));
    else
      out += fmt::format("%{:02X}", c);
  }
  return out;
}

Status AssetScope::allow(const fs::path& root) {
  std::error_code ec;
  fs::path canonical = fs::canonical(root, ec);
  if (ec) return fail(AppError::io(fmt::format("{}: {}", root.string(), ec.message())));
  if (!fs::is_directory(canonical, ec))
    return fail(AppError::io(fmt::format("{}: not a folder", root.string())));
  std::lock_guard lock(mu_);
  roots_.push_back(std::move(canonical));
  return {};
}

std::vector<fs::path> AssetScope::roots() const {
  std::lock_guard lock(mu_);
  return roots_;
}

Result<fs::path> AssetScope::resolve(std::string_view encoded_path) const {
  auto decoded = percent_decode(encoded_path);
  if (!decoded || decoded->empty() || decoded->front() != '/')
    return fail(AppError::msg("asset path is not an absolute path"));
  std::error_code ec;
  fs::path file = fs::canonical(*decoded, ec);
  if (ec) return fail(AppError::not_found(fmt::format("asset {}", *decoded)));
  {
    std::lock_guard lock(mu_);
    bool allowed = false;
    for (const auto& root : roots_)
      if (within(file, root)) allowed = true;
    if (!allowed) return fail(AppError::msg(fmt::format("asset {} is outside the allowed scope", *decoded)));
  }
  if (!fs::is_regular_file(file, ec)) return fail(AppError::not_found(fmt::format("asset {}", *decoded)));
  return file;
}

}  // namespace bm::shell
