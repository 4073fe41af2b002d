// Settings that make a model server the embedder: one endpoint "ep1" at the
// given address with the embedding model "nomic".
#pragma once

#include <string>

#include "store/archive_db.h"
#include "store/settings_store.h"

namespace bm::search::testing {

inline Result<store::Settings> use_own_server_embedding(store::Connection& conn, const std::string& base_url) {
  return store::change_settings(conn, [&](store::Settings& s) {
    store::ModelEndpoint ep;
    ep.id = "ep1";
    ep.base_url = base_url;
    ep.embed_model = "nomic";
    s.model_endpoints = {ep};
    s.embed_provider = store::EmbedProviderKind::OwnServer;
    s.embed_endpoint_id = "ep1";
  });
}

}  // namespace bm::search::testing
