// The "id" of a JSON-RPC style text, as the caller sent it. The top level of
// an object is walked by its brackets and quotes alone, so a fault inside
// another member (a number out of range, a lone surrogate, nesting past the
// reader's limit) still lets the caller answer with the id it sent; and an
// integer id too wide for 64 bits, which any reading turns into the nearest
// float, is echoed with the digits it came with. Shared by the headless shell,
// the tool server and the helper's tool server bridge.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.h"

namespace bm {

// The member "id" when the text is one JSON object at its top level; null when
// it is no such object, has no "id" or its id is itself unreadable.
// With `cut`, the text is the start of a longer one that was not kept whole:
// an id whose member ends before the cut is taken, whatever follows.
Json top_level_id(std::string_view text, bool cut = false);

// The literal of the member "id" (found as top_level_id finds it) when it is
// an integer too wide for a signed or unsigned 64-bit value; none otherwise.
std::optional<std::string> top_level_wide_id(std::string_view text, bool cut = false);

// Compact text of the object `reply` (a Json or a sorted one), its member "id"
// written as `id_literal` when one is given, every other byte as its own dump.
template <typename J>
std::string reply_text(const J& reply, const std::optional<std::string>& id_literal) {
  auto dump = [](const J& v) { return v.dump(-1, ' ', false, J::error_handler_t::replace); };
  if (!id_literal || !reply.is_object()) return dump(reply);
  std::string out = "{";
  for (auto it = reply.begin(); it != reply.end(); ++it) {
    if (out.size() > 1) out += ',';
    out += dump(J(it.key()));
    out += ':';
    out += it.key() == "id" ? *id_literal : dump(it.value());
  }
  return out + '}';
}

// The largest message the tool server reads, and so the largest the bridge
// passes on to it.
inline constexpr size_t kToolServerBodyLimit = 1'048'576;

}  // namespace bm
