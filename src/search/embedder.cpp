// The two process-wide embedder slots, each behind its own reader-writer lock
// held only to copy or replace the handle.
#include "search/embedder.h"

#include <mutex>
#include <shared_mutex>

namespace bm::search {

namespace {

struct ActiveSlot {
  std::shared_mutex lock;
  ActiveEmbedder value;
};

struct InstalledSlot {
  std::shared_mutex lock;
  EmbedderHandle value;
};

// The static is built on the first call, which C++ makes thread-safe, so callers need no set-up
// order.
ActiveSlot& active_slot() {
  static ActiveSlot slot;
  return slot;
}

InstalledSlot& installed_slot() {
  static InstalledSlot slot;
  return slot;
}

}  // namespace

Result<std::vector<std::vector<float>>> Embedder::embed_passages(std::span<const std::string> texts) const {
  std::vector<std::vector<float>> out;
  out.reserve(texts.size());
  for (const auto& t : texts) {
    // The first failure returns at once and drops the vectors already made; empty input gives an
    // empty result.
    BM_TRY(auto v, embed_passage(t));
    out.push_back(std::move(v));
  }
  return out;
}

EmbedderHandle installed_embedder() {
  auto& slot = installed_slot();
  std::shared_lock guard(slot.lock);
  // The copy is made under the shared lock, and its reference keeps the embedder alive after the
  // slot is replaced.
  return slot.value;
}

ActiveEmbedder active_embedder() {
  auto& slot = active_slot();
  std::shared_lock guard(slot.lock);
  return slot.value;
}

void install_embedder(ActiveEmbedder active, EmbedderHandle embedder) {
  {
    // This scope ends before the second lock is taken, so the two are never held together; in
    // between, a reader can see the new active record beside the old handle.
    auto& slot = active_slot();
    std::unique_lock guard(slot.lock);
    slot.value = std::move(active);
  }
  auto& slot = installed_slot();
  std::unique_lock guard(slot.lock);
  slot.value = std::move(embedder);
}

}  // namespace bm::search
