// The source "re-markable-usb": notebooks read straight from the tablet over
// SSH (its USB cable or the local network), without the vendor's cloud. Sync
// prints every ".metadata" file with one command and lists what is new since
// the cursor ("{lastModified}:{id}", at most 100 a run); fetch reads one
// document's files and packs them into one ".rmdoc" bundle, on disk as they
// arrive (remarkable_usb_bundle.h). Nothing leaves this machine, so no
// sending permission and no ledger entry.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/app_error.h"
#include "ingest/source_adapter.h"
#include "store/secrets.h"
#include "tablets/ssh_session.h"

namespace bm::ingest {

inline constexpr const char* kRemarkableUsbSourceId = "re-markable-usb";
inline constexpr size_t kTabletSyncLimit = 100;
// Bounds on what the tablet sends: the listing and the small files of a
// document, and the document under the ink.
inline constexpr size_t kMaxTabletSmallRead = 64u << 20;
inline constexpr size_t kMaxTabletDocumentRead = 1u << 30;

// The tablet's document folder under its home.
std::string tablet_document_folder(const tablets::TabletPlace& place);

// The lines of the sync command for the document folder.
std::string build_listing_script(std::string_view document_folder);

// What the listing found: (id, trimmed ".metadata" text) per record, skipping
// records whose name is not "{id}.metadata" with a valid id or whose text is
// blank; and how many names held control characters. The script marks those
// with an empty name rather than print them, since a record separator or a
// line break in a name could frame a record of the name's choosing.
struct MetadataListing {
  std::vector<std::pair<std::string, std::string>> records;
  size_t control_names = 0;
};
MetadataListing parse_metadata_listing(std::string_view output);

// The per-note failure for such a name, as the cloud sync words it.
inline constexpr std::string_view kControlCharacterNameSkipped =
    "reMarkable listed a file name with control characters; that note was skipped.";

struct TabletCursor {
  int64_t last_modified = 0;
  std::string id;
  bool operator==(const TabletCursor&) const = default;
};
// None for an empty text or one whose number part is not a signed decimal.
std::optional<TabletCursor> parse_tablet_cursor(std::string_view text);

class RemarkableUsbAdapter final : public SourceAdapter {
 public:
  explicit RemarkableUsbAdapter(std::shared_ptr<store::SecretStore> secrets,
                                tablets::TabletPlace place = tablets::default_tablet_place(),
                                tablets::SshTimings timings = {});

  store::SourceKind kind() const override { return store::SourceKind::ReMarkableUsb; }
  // Off: ConsentRequired; no key in the keyring: the "not connected yet" text.
  Status check(const store::Source& source) const override;
  Result<SyncBatch> sync(const SyncContext& ctx, const std::optional<std::string>& cursor) const override;
  Result<FetchedMedia> fetch(const SyncContext& ctx, const FetchRequest& request) const override;
  // A cursor just before the document's (lastModified, id), when the stored
  // one is at or past it.
  std::optional<std::string> cursor_to_list_again(const std::optional<std::string>& cursor,
                                                  const store::Document& document) const override;

  // Finds the tablet and logs in with this machine's key and the pin; the
  // cancel flag (the job's) stays with the session.
  Result<tablets::TabletSession> open_source_session(const store::Source& source,
                                                     const std::atomic<bool>* cancel = nullptr) const;

 private:
  std::shared_ptr<store::SecretStore> secrets_;
  tablets::TabletPlace place_;
  tablets::SshTimings timings_;
};

// A whole file into the sink as it arrives, over SFTP when the session has
// it, else with "cat --". Msg "Could not read {path} from the reMarkable:
// {why}", where a connection that ended says why (tablets::tablet_end_text);
// errors of the command itself pass unchanged, and so do Cancelled once
// `cancel` is set and the sink's own failures.
Status read_tablet_file_to(tablets::TabletSession& session, const std::string& path,
                           const tablets::OutputSink& sink, size_t max_bytes = kMaxTabletSmallRead,
                           const tablets::SshTimings& timings = {}, const std::atomic<bool>* cancel = nullptr);
// The same, answering false only when the tablet says the file is not there
// (SFTP's "no such file", or the shell's test after cat failed); nothing then
// reached the sink. Every other failure fails as above: a note must never
// come across without a page that the tablet has but could not send.
Result<bool> read_optional_tablet_file_to(tablets::TabletSession& session, const std::string& path,
                                          const tablets::OutputSink& sink, size_t max_bytes = kMaxTabletSmallRead,
                                          const tablets::SshTimings& timings = {},
                                          const std::atomic<bool>* cancel = nullptr);
// The first, with the file's bytes held and answered.
Result<std::string> read_tablet_file(tablets::TabletSession& session, const std::string& path,
                                     size_t max_bytes = kMaxTabletSmallRead, const tablets::SshTimings& timings = {},
                                     const std::atomic<bool>* cancel = nullptr);

}  // namespace bm::ingest
