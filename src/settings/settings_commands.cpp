// Settings commands. Every write goes through the store's one save routine, so
// a stored text that could not be read is kept aside before it is replaced.
#include "settings/settings_commands.h"

#include <algorithm>

#include <fmt/format.h>

#include "store/endpoints.h"
#include "store/settings_store.h"

namespace bm::settings {

namespace {

const store::ModelEndpoint* selected_embed_server(const store::Settings& s) {
  if (!s.embed_endpoint_id) return nullptr;
  for (const auto& e : s.model_endpoints)
    if (e.id == *s.embed_endpoint_id) return &e;
  return nullptr;
}

// What the archive may keep of the servers' addresses: no username or
// password anywhere in the record, and for a server that is new or moved, an
// address every use would accept (refused with the sentence use gives). A
// server an older build stored under the same id and address passes as it
// is, so it does not hold back every other setting; its uses refuse it still.
Status check_addresses(const store::Settings& incoming, const store::Settings& stored) {
  auto holds_credentials = [](const std::string& address) {
    return store::endpoints::without_credentials(address) != address;
  };
  for (const store::ModelEndpoint& e : incoming.model_endpoints) {
    if (holds_credentials(e.base_url) || (e.speech && holds_credentials(e.speech->base_url)) ||
        (e.embedding && holds_credentials(e.embedding->base_url)))
      return fail(AppError::msg(std::string(store::endpoints::credentials_refusal())));
    bool kept = std::any_of(stored.model_endpoints.begin(), stored.model_endpoints.end(),
                            [&e](const store::ModelEndpoint& s) { return s.id == e.id && s.base_url == e.base_url; });
    if (kept) continue;
    if (auto address = store::endpoints::classify(e.base_url); !address) return fail(address.error());
  }
  return {};
}

}  // namespace

std::string embedder_identity(const store::Settings& s) {
  // Fields are JSON-quoted so a "|" inside a value cannot make two different
  // choices read alike.
  std::string out(store::to_text(s.embed_provider));
  out += '|';
  const store::ModelEndpoint* e = selected_embed_server(s);
  if (!e) return out;
  auto quoted = [](const std::string& v) { return Json(v).dump(); };
  out += fmt::format("{}|{}|{}|{}|{}|", quoted(e->id), quoted(e->base_url), quoted(e->embed_model),
                     quoted(e->embed_query_prefix), quoted(e->embed_passage_prefix));
  if (!e->embedding) {
    out += "none";
  } else {
    const auto& p = *e->embedding;
    out += fmt::format("{}|{}|{}|{}", p.supported, p.dims, quoted(p.base_url), quoted(p.model));
  }
  return out;
}

Result<Json> settings_get(store::ArchiveDb& db) {
  store::Settings s;
  {
    auto lock = db.read();
    BM_TRY(s, store::load_settings(*lock));
  }
  return store::settings_to_json(s);
}

Result<Json> settings_set(store::ArchiveDb& db, store::Settings incoming,
                          const std::function<void()>& reinstall_embedder) {
  std::string before;
  {
    auto lock = db.lock();
    BM_TRY(store::Settings stored, store::load_settings(*lock));
    before = embedder_identity(stored);
  }
  store::Settings stored_back;
  {
    auto lock = db.lock();
    BM_TRY(store::Settings stored, store::load_settings(*lock));
    BM_TRY_STATUS(check_addresses(incoming, stored));
    // These two have commands of their own; a stale copy from the page must
    // not undo them.
    incoming.source_card_expanded = std::move(stored.source_card_expanded);
    incoming.time_machine_backup = stored.time_machine_backup;
    BM_TRY_STATUS(store::save_settings(*lock, incoming));
    BM_TRY(stored_back, store::load_settings(*lock));
  }
  if (embedder_identity(stored_back) != before && reinstall_embedder) reinstall_embedder();
  return store::settings_to_json(stored_back);
}

Status source_card_set_expanded(store::ArchiveDb& db, const std::string& card_id, bool expanded) {
  auto lock = db.lock();
  BM_TRY_STATUS(store::change_settings(*lock, [&](store::Settings& s) { s.source_card_expanded[card_id] = expanded; }));
  return {};
}

}  // namespace bm::settings
