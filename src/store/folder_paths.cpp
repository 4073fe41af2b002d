// Splitting paths into components and comparing them.
#include "store/folder_paths.h"

#include <algorithm>

namespace bm::store {

// Breaks paths into typed pieces so that they compare folder by folder instead of byte by byte.
// The walk takes the text between slashes and skips empty pieces, so "/a//b/./" gives the root,
// "a" and "b", while "./a" keeps its leading ".". A ".." is recorded, not resolved. path_less and
// path_order_key both build on this list and so agree; names are views into the path, which must
// outlive them.
std::vector<PathComponent> path_components(std::string_view path) {
  std::vector<PathComponent> out;
  size_t at = 0;
  if (path.starts_with('/')) out.push_back({PathComponent::Root, {}});
  bool first = true;
  while (at <= path.size()) {
    size_t end = path.find('/', at);
    if (end == std::string_view::npos) end = path.size();
    std::string_view piece = path.substr(at, end - at);
    if (piece == ".") {
      if (first && out.empty()) out.push_back({PathComponent::CurDir, {}});
    } else if (piece == "..") {
      out.push_back({PathComponent::ParentDir, {}});
    } else if (!piece.empty()) {
      out.push_back({PathComponent::Normal, piece});
    }
    first = false;
    at = end + 1;
  }
  return out;
}

// Plain text order would put "a-b" before "a/b", since "-" sorts below "/"; here "a/b" comes first
// because "a" is shorter than "a-b".
bool path_less(std::string_view a, std::string_view b) {
  auto ca = path_components(a);
  auto cb = path_components(b);
  return std::lexicographical_compare(ca.begin(), ca.end(), cb.begin(), cb.end());
}

std::string path_order_key(std::string_view path) {
  std::string key;
  key.reserve(path.size() + 8);
  for (const PathComponent& c : path_components(path)) {
    // Kinds 1..4 keep their order and stay above the NUL that ends a name
    // (names hold neither NUL nor "/").
    key += static_cast<char>(c.kind + 1);
    key.append(c.name);
    // NUL sorts below every byte of a name, so a shorter name comes before a longer one that
    // starts with it.
    key += '\0';
  }
  return key;
}

std::string_view trim_trailing_slashes(std::string_view path) {
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  return path;
}

}  // namespace bm::store
