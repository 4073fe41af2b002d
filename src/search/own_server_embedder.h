// The embedder that runs on a model server of the user's through its
// OpenAI-compatible /embeddings route, with the request pieces the server
// probe and the installation's measurement share: the client, the body, the
// key bound to the server's origin, the bounded reply reader and the checks a
// reply must pass before any of its vectors is used.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/app_error.h"
#include "net/http_client.h"
#include "search/embedder.h"
#include "store/endpoints.h"
#include "store/secrets.h"
#include "store/settings.h"

namespace bm::search {

inline constexpr size_t kOwnServerInputBytes = 32'768;
inline constexpr size_t kOwnServerInputsPerRequest = 16;
inline constexpr size_t kOwnServerReplyBytes = 8'388'608;
inline constexpr size_t kMinEmbeddingWidth = 8;
inline constexpr size_t kMaxEmbeddingWidth = 8192;

using Vectors = std::vector<std::vector<float>>;

// Called before each request with the range [first, end) of text positions
// it carries; an error ends the whole call before that request is sent.
using EmbedProgress = std::function<Status(size_t first, size_t end)>;

class OwnServerEmbedder final : public Embedder {
 public:
  OwnServerEmbedder(store::ModelEndpoint endpoint, store::endpoints::EndpointAddress address,
                    std::string model, size_t dims, std::shared_ptr<store::SecretStore> secrets);

  std::string model_id() const override { return model_; }
  std::string fingerprint() const override { return fingerprint_; }
  size_t dims() const override { return dims_; }
  Result<std::vector<float>> embed_query(std::string_view text) const override;
  Result<std::vector<float>> embed_passage(std::string_view text) const override;

  const store::ModelEndpoint& endpoint() const { return endpoint_; }
  const store::endpoints::EndpointAddress& address() const { return address_; }
  store::SecretStore& secrets() const { return *secrets_; }
  // The server's key (none when none is stored), kept in memory for this
  // embedder's life so a query does not ask the keyring each time; read
  // again after any change through the key store. A failed read is not kept.
  Result<std::optional<std::string>> key() const;
  // A server off this machine takes the cloud_embed switch.
  bool is_cloud() const { return address_.klass != store::endpoints::EndpointClass::Loopback; }

 private:
  store::ModelEndpoint endpoint_;
  store::endpoints::EndpointAddress address_;
  std::string model_;
  std::string fingerprint_;
  size_t dims_;
  std::shared_ptr<store::SecretStore> secrets_;
  struct KeptKey {
    uint64_t changes = 0;  // the store's change count when it was read
    std::optional<std::string> key;
  };
  mutable std::mutex key_lock_;  // guards kept_key_ only; never held across the keyring read
  mutable std::optional<KeptKey> kept_key_;
};

// "own-server/{base}/{model}/d{dims}/p{FNV-1a of the passage prefix, 16 hex}".
std::string own_server_fingerprint(std::string_view base_url, std::string_view model, size_t dims,
                                   std::string_view passage_prefix);

// "Your server at {authority}": how every message names the server.
std::string own_server_label(const store::endpoints::EndpointAddress& address);

// Embeds the texts, each behind the prefix and cut to 32,768 bytes at a
// character boundary, 16 to a request; vectors in input order, every one of
// the embedder's width. Any failure drops everything. `stopped` is asked
// every few milliseconds while a request waits: true ends it (Cancelled).
Result<Vectors> own_server_embed_batch(const OwnServerEmbedder& embedder,
                                       std::span<const std::string> texts, std::string_view prefix,
                                       const EmbedProgress& progress, const std::function<bool()>& stopped = {});

// One request of the installation's measurement: the single measuring line,
// no prefix, no width expected. Answers the width (8..8192).
Result<size_t> measure_own_server(const store::endpoints::EndpointAddress& address,
                                  std::string_view endpoint_id, std::string_view model,
                                  store::SecretStore& secrets);

// The request pieces, shared with the server probe.
// No redirects, 60 s, "Brindlemoor/0.1"; a client that cannot start is Msg.
Result<net::HttpClient> build_model_http_client();
std::string embeddings_request_body(std::string_view model, std::span<const std::string> inputs);
// Adds "authorization: Bearer {key}", marked secret; a key that cannot be a
// header value makes the request fail when it is sent.
void add_bearer_key(net::Request& request, std::string_view key);
// Sends and reads the reply, at most 8 MiB, with the label's messages for an
// unreachable server, a reply that stopped early and one that was too large,
// each ending in the sentence of what was not done. A cancel passes through.
// `report`, when given, says how far the request got.
Result<net::Reply> read_reply_body(const net::HttpClient& client, const net::Request& request,
                                   std::string_view label, std::string_view undone = "Nothing was embedded.",
                                   net::SendReport* report = nullptr);
// "{label}: {reason}" for a status outside 200-299: http_status_reason's
// text (which names a proxy the reply came through), else "it answered HTTP
// {status}".
AppError server_status_error(std::string_view label, const net::ReplyHead& head);
inline AppError server_status_error(std::string_view label, int status) {
  return server_status_error(label, net::ReplyHead{.status = status});
}
// Every check of a reply, in order; vectors in input order.
Result<Vectors> parse_embeddings_reply(std::string_view label, int status, std::string_view body,
                                       size_t expected, bool check_width, size_t width);
Result<size_t> check_embedding_width(std::string_view label, size_t width);

}  // namespace bm::search
