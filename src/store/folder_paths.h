// The one order of folder paths, shared by the split of the legacy folder
// source (which keeps one source per folder) and the folder roots that narrow
// a note's permissions, so both agree on which path comes first.
#pragma once

#include <compare>
#include <string>
#include <string_view>
#include <vector>

namespace bm::store {

// One piece of a path, ordered the way paths sort: the root first, then a
// leading ".", then "..", then names by their bytes.
struct PathComponent {
  enum Kind { Root, CurDir, ParentDir, Normal } kind;
  std::string_view name;
  auto operator<=>(const PathComponent&) const = default;
};

// Separators at the end or doubled and "." inside the path leave no trace;
// a "." that begins a relative path is kept.
std::vector<PathComponent> path_components(std::string_view path);

// Component by component; a path that ends where another goes on comes first.
bool path_less(std::string_view a, std::string_view b);

// A byte string that sorts as path_less does, for sorting many paths once:
// each component becomes its kind, its name and a NUL. Equal keys mean equal
// component lists, and a folder's key is a prefix of the keys of the paths
// inside it.
std::string path_order_key(std::string_view path);

// The path without its trailing "/" (a path of slashes only becomes empty).
std::string_view trim_trailing_slashes(std::string_view path);

}  // namespace bm::store
