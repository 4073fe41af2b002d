// The scene tree of a stroke file (internal to the stroke reader): the groups
// (layers and sub-groups) with their child sequences, the order of siblings
// from their left/right links, and the walk that lists the stroke positions
// under visible and hidden groups.
#pragma once

#include <cstdint>
#include <unordered_map>
#include <vector>

#include "core/app_error.h"

namespace bm::ink::scene {

struct SceneId {
  uint8_t author = 0;
  uint64_t counter = 0;
  bool is_none() const { return author == 0 && counter == 0; }
  bool operator==(const SceneId&) const = default;
};

inline constexpr SceneId kRootGroup{0, 1};

struct SceneIdHash {
  size_t operator()(const SceneId& id) const {
    return std::hash<uint64_t>{}(id.counter * 0x9E3779B97F4A7C15ull ^ id.author);
  }
};

enum class Visibility { Unset, Visible, Hidden };

struct SceneChild {
  bool is_group = false;
  SceneId group;          // the child group, when is_group
  size_t stroke = 0;      // position in the parsed strokes, when a line
  SceneId item, left, right;
};

struct SceneGroup {
  std::vector<SceneChild> children;  // in block order
  Visibility visibility = Visibility::Unset;
};

using GroupTable = std::unordered_map<SceneId, SceneGroup, SceneIdHash>;

// Sibling order from the left/right links: a topological order in which,
// among children that are otherwise unordered, the higher author byte comes
// first, then the lower counter; children on a cycle follow in list order.
// Returns indexes into `children`.
std::vector<size_t> order_children(const std::vector<SceneChild>& children);

struct WalkResult {
  std::vector<size_t> visible;  // stroke positions, in drawing order
  std::vector<size_t> hidden;
};

// Walks from the root group, consuming the table (each group is expanded at
// most once, so cycles end). Fails when groups nest deeper than the bound.
Result<WalkResult> walk_scene(GroupTable& groups, uint64_t max_depth);

}  // namespace bm::ink::scene
