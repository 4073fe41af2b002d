// Settings that make a model server the embedder: one endpoint "ep1" at the
// given address with the embedding model "nomic"; and that embedder installed
// from them, as the program installs it.
#pragma once

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "search/embedder_install.h"
#include "store/archive_db.h"
#include "store/secret_store_memory.h"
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

// The settings above, then the embedder installed from them with its keys in
// memory; a failure names why it is not live.
inline ::testing::AssertionResult install_own_server_embedder(store::ArchiveDb& db, const std::string& base_url) {
  {
    auto lock = db.lock();
    if (auto set = use_own_server_embedding(*lock, base_url); !set)
      return ::testing::AssertionFailure() << set.error().message();
  }
  InstallServices services;
  services.secrets = std::make_shared<store::MemorySecretStore>();
  auto live = install_embedder(db, services);
  if (!live) return ::testing::AssertionFailure() << live.error().message();
  if (!*live) return ::testing::AssertionFailure() << "not live";
  return ::testing::AssertionSuccess();
}

}  // namespace bm::search::testing
