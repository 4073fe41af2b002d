// The commands of the settings and sources views that reach the reMarkable
// cloud: pairing this machine from a one-time code, forgetting the pairing,
// and sending one note to the tablet with its entry in the note's
// processing ledger kept, or taken back when nothing can have left.
#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>

#include "core/app_error.h"
#include "core/json.h"
#include "sources/remarkable/remarkable_client.h"
#include "store/archive_db.h"
#include "store/secrets.h"

namespace bm::ingest {

// The notes being sent now; a second send of one of them is refused.
class SendsInFlight {
 public:
  bool try_add(const std::string& doc_id);
  void remove(const std::string& doc_id);

 private:
  std::mutex mu_;
  std::set<std::string, std::less<>> ids_;
};

struct RemarkableCommandEnv {
  store::ArchiveDbPtr db;
  std::filesystem::path media_folder;
  std::shared_ptr<store::SecretStore> secrets;
  RemarkableAddresses addresses = default_remarkable_addresses();
  RemarkableLimits limits;
  std::filesystem::path helper;
  std::function<Result<std::filesystem::path>()> data_dir;  // holds "tmp" for typeset PDFs
  std::shared_ptr<SendsInFlight> in_flight = std::make_shared<SendsInFlight>();
  // The program's stop: once set, a request to the cloud or the helper's
  // typesetting ends, and the command fails with Cancelled.
  std::shared_ptr<const std::atomic<bool>> stop;
};

inline constexpr const char* kRemarkableSourceId = "re-markable";

// Registers this machine with the code; stores the device token in the
// keyring, `device_id` in the source's config, and switches the source on
// (which switches the USB source off). Answers null.
Result<Json> remarkable_pair(const RemarkableCommandEnv& env, std::string_view code);
// Forgets the device token and switches the source off; `device_id` stays.
Result<Json> remarkable_unpair(const RemarkableCommandEnv& env);
// Sends the note; answers {name, kind, pages, bytes}.
Result<Json> remarkable_send(const RemarkableCommandEnv& env, std::string_view doc_id);

}  // namespace bm::ingest
