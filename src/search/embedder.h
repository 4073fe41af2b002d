// The Embedder interface that every producer of vectors shares, the record of
// which embedder is active, and the two process-wide slots that hold the
// installed embedder for search, answering and the embed job to read.
#pragma once

#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/app_error.h"
#include "store/endpoints.h"

namespace bm::search {

// Turns text into fixed-width vectors. Implementations are shared by
// reference counting, called from several threads at once and never change
// after construction.
class Embedder {
 public:
  virtual ~Embedder() = default;
  // The model's name as the vector index records it in meta "embed_model".
  virtual std::string model_id() const = 0;
  // Everything that decides the vectors, as meta "embed_model_fingerprint".
  virtual std::string fingerprint() const = 0;
  virtual size_t dims() const = 0;
  virtual Result<std::vector<float>> embed_query(std::string_view text) const = 0;
  virtual Result<std::vector<float>> embed_passage(std::string_view text) const = 0;
  // Several passages in one go, vectors in input order; by default one at a
  // time through embed_passage. Any failure fails the whole batch.
  virtual Result<std::vector<std::vector<float>>> embed_passages(std::span<const std::string> texts) const;
};

using EmbedderHandle = std::shared_ptr<const Embedder>;

// The on-device model is active; it names its catalogue entry by id.
struct ActiveLocal {
  std::string model_id;
};

// A model server of the user's is active: its embedder and where the server
// lives, which decides the sending permission its vectors need.
struct ActiveOwnServer {
  EmbedderHandle embedder;
  store::endpoints::EndpointClass endpoint_class = store::endpoints::EndpointClass::Public;
};

// Which embedder is active: none (monostate), the local model or an own server.
using ActiveEmbedder = std::variant<std::monostate, ActiveLocal, ActiveOwnServer>;

// The installed embedder, or none; a handle of the caller's own, so a
// reinstallation while it is in use does not disturb the user.
EmbedderHandle installed_embedder();
// A copy of the active-embedder record.
ActiveEmbedder active_embedder();
// Writes both slots, the active one first. Only the embedder installation
// calls this (and tests, to set the stage).
void install_embedder(ActiveEmbedder active, EmbedderHandle embedder);

}  // namespace bm::search
