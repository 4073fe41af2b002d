// Ordering siblings and walking the scene tree of a stroke file.
//
// A group's children form a doubly linked sequence by item ids (each names its
// left and right neighbour), but files written by several devices can disagree,
// repeat ids or form cycles. The order is therefore a topological sort of the
// links with a fixed tie rule: the ready node with the smallest key (negated
// author byte, then counter, both signed 64-bit) goes next, the earlier one in
// the ready list on equal keys, and a taken node's place in the ready list is
// filled by the list's last entry. A plain scan for the minimum is quadratic in
// the number of ready children, which a hostile file can make a million; the
// ready list here is indexed by key, then position, so each step is
// logarithmic while the choice stays exactly the scan's.
#include "ink/scene_tree.h"

#include <fmt/format.h>

#include <limits>
#include <map>
#include <set>
#include <tuple>

namespace bm::ink::scene {
namespace {

constexpr size_t kStart = 0;
constexpr size_t kEnd = 1;

// (rank, negated author, counter): the start ranks before every child, the
// end after.
using NodeKey = std::tuple<int, int64_t, int64_t>;

NodeKey node_key(size_t node, const std::vector<SceneChild>& children) {
  if (node == kStart) return {0, 0, 0};
  if (node == kEnd) return {2, 0, 0};
  const SceneId& id = children[node - 2].item;
  return {1, -static_cast<int64_t>(id.author), static_cast<int64_t>(id.counter)};
}

// The ready list with its index: each key's positions in ascending order.
class ReadyList {
 public:
  explicit ReadyList(const std::vector<SceneChild>& children) : children_(children) {}
  bool empty() const { return nodes_.empty(); }
  void push(size_t node) {
    nodes_.push_back(node);
    by_key_[node_key(node, children_)].insert(nodes_.size() - 1);
  }
  // The first node of the smallest key, its place taken by the last entry.
  size_t take() {
    auto first = by_key_.begin();
    size_t pos = *first->second.begin();
    first->second.erase(first->second.begin());
    if (first->second.empty()) by_key_.erase(first);
    size_t node = nodes_[pos];
    size_t last = nodes_.size() - 1;
    if (pos != last) {
      size_t moved = nodes_[last];
      auto& slots = by_key_[node_key(moved, children_)];
      slots.erase(last);
      slots.insert(pos);
      nodes_[pos] = moved;
    }
    nodes_.pop_back();
    return node;
  }

 private:
  const std::vector<SceneChild>& children_;
  std::vector<size_t> nodes_;
  std::map<NodeKey, std::set<size_t>> by_key_;
};

}  // namespace

std::vector<size_t> order_children(const std::vector<SceneChild>& children) {
  const size_t n = children.size() + 2;
  std::unordered_map<SceneId, size_t, SceneIdHash> node_of;
  node_of.reserve(children.size());
  for (size_t i = 0; i < children.size(); ++i) node_of[children[i].item] = i + 2;  // later wins
  auto resolve = [&](const SceneId& id, size_t none) {
    if (id.is_none()) return none;
    auto it = node_of.find(id);
    return it == node_of.end() ? none : it->second;
  };

  // Links in the order they are added (left -> child, child -> right), kept
  // per source node in that order (compressed rows).
  std::vector<std::pair<size_t, size_t>> links;
  links.reserve(children.size() * 2);
  for (size_t i = 0; i < children.size(); ++i) {
    links.emplace_back(resolve(children[i].left, kStart), i + 2);
    links.emplace_back(i + 2, resolve(children[i].right, kEnd));
  }
  std::vector<size_t> row(n + 1, 0), incoming(n, 0);
  for (const auto& [from, to] : links) {
    ++row[from + 1];
    ++incoming[to];
  }
  for (size_t i = 0; i < n; ++i) row[i + 1] += row[i];
  std::vector<size_t> targets(links.size()), fill(row.begin(), row.end() - 1);
  for (const auto& [from, to] : links) targets[fill[from]++] = to;

  ReadyList ready(children);
  for (size_t node = 0; node < n; ++node)
    if (incoming[node] == 0) ready.push(node);
  std::vector<size_t> order;
  order.reserve(children.size());
  std::vector<bool> placed(children.size(), false);
  while (!ready.empty()) {
    size_t node = ready.take();
    if (node >= 2) {
      order.push_back(node - 2);
      placed[node - 2] = true;
    }
    for (size_t k = row[node]; k < row[node + 1]; ++k)
      if (--incoming[targets[k]] == 0) ready.push(targets[k]);
  }
  for (size_t i = 0; i < children.size(); ++i)
    if (!placed[i]) order.push_back(i);
  return order;
}

Result<WalkResult> walk_scene(GroupTable& groups, uint64_t max_depth) {
  struct Frame {
    std::vector<SceneChild> children;
    std::vector<size_t> order;
    size_t next = 0;
    bool visible = true;
  };
  WalkResult out;
  std::vector<Frame> stack;
  // Takes the group out of the table (so it is expanded at most once) and
  // pushes its frame; an absent group contributes nothing.
  auto enter = [&](const SceneId& id, bool parent_visible) -> Status {
    auto it = groups.find(id);
    if (it == groups.end()) return {};
    if (stack.size() > max_depth)
      return fail(AppError::msg(fmt::format("reMarkable .rm v6: groups nest deeper than {} levels", max_depth)));
    SceneGroup group = std::move(it->second);
    groups.erase(it);
    Frame f;
    f.visible = parent_visible && group.visibility != Visibility::Hidden;
    f.children = std::move(group.children);
    if (f.children.size() > 1) {
      f.order = order_children(f.children);
    } else {
      f.order.assign(f.children.size(), 0);
    }
    stack.push_back(std::move(f));
    return {};
  };
  BM_TRY_STATUS(enter(kRootGroup, true));
  while (!stack.empty()) {
    Frame& top = stack.back();
    if (top.next == top.order.size()) {
      stack.pop_back();
      continue;
    }
    const SceneChild child = top.children[top.order[top.next++]];
    if (child.is_group) {
      BM_TRY_STATUS(enter(child.group, top.visible));  // may move `top`
    } else {
      (top.visible ? out.visible : out.hidden).push_back(child.stroke);
    }
  }
  return out;
}

}  // namespace bm::ink::scene
