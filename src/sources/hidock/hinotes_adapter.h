// The adapter of the HiNotes cloud (source kind "hi-dock"): recordings a
// HiDock recorder transferred to the service come in through its web API
// with the sign-in token kept in the keyring. A pass pages through the
// recordings list, then the whispers list, one page per batch; fetch streams
// one note's audio to a temporary file and stores it in the media store.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/app_error.h"
#include "core/json.h"
#include "ingest/source_adapter.h"
#include "net/http_client.h"
#include "store/secrets.h"

namespace bm::ingest {

inline constexpr uint32_t kHiNotesPageSize = 50;
inline constexpr uint64_t kHiNotesAnswerLimit = 8u << 20;
inline constexpr const char* kHiNotesNotConfigured = "HiNotes is not configured in this build. See the README.";
inline constexpr const char* kHiNotesSourceId = "hi-dock";

// Where the service answers. The program's come from the build (the base is
// empty unless set when it was configured); tests pass loopback ones.
struct HiNotesAddresses {
  std::string base;           // "https://host[:port]", no trailing "/"
  std::string handover_host;  // the sign-in hand-over's host, under ".invalid"
  bool configured() const { return !base.empty(); }
};
HiNotesAddresses default_hinotes_addresses();

struct HiNotesCursor {
  bool whispers = false;
  uint32_t page = 0;
  bool operator==(const HiNotesCursor&) const = default;
};
// Lenient: anything but an object whose present members have the right types
// reads as recordings, page 0.
HiNotesCursor read_hinotes_cursor(const std::optional<std::string>& text);
std::string write_hinotes_cursor(const HiNotesCursor& cursor);

// base + "/v1/note/recording/list" or "/v1/note/whisper/list" + the query of
// the page (50 per page, newest first).
std::string hinotes_list_url(std::string_view base, const HiNotesCursor& at);

// GETs `url` with the token in "accesstoken" and answers the "data" member
// of the service's answer, or the user's words for what went wrong.
Result<Json> hinotes_request(const net::HttpClient& client, std::string_view url, std::string_view token);

struct HiNotesPage {
  std::vector<RemoteItem> items;
  std::optional<std::string> next_cursor;  // none ends the pass
  bool more = false;
};
// One page of a list, read whole: one bad note fails the page.
Result<HiNotesPage> parse_hinotes_page(const Json& data, uint32_t page, bool whispers);

// The most of one recording's audio a download takes (the largest file a
// HiDock recorder holds); past it: "HiNotes sent more than {} MB for this
// recording, so Brindlemoor stopped reading it."
inline constexpr uint64_t kHiNotesMaxAudioBytes = 4ull << 30;

class HiNotesAdapter final : public SourceAdapter {
 public:
  HiNotesAdapter(std::shared_ptr<store::SecretStore> secrets,
                 HiNotesAddresses addresses = default_hinotes_addresses(),
                 net::ClientOptions client = hinotes_client_options(),
                 uint64_t max_audio_bytes = kHiNotesMaxAudioBytes);

  // 15 s to connect, 120 s in all, redirects followed (the token stays with
  // its origin), user agent "Brindlemoor/0.1".
  static net::ClientOptions hinotes_client_options();

  store::SourceKind kind() const override { return store::SourceKind::HiDock; }
  Status check(const store::Source& source) const override;
  Result<SyncBatch> sync(const SyncContext& ctx,
                         const std::optional<std::string>& cursor) const override;
  Result<FetchedMedia> fetch(const SyncContext& ctx, const FetchRequest& request) const override;

 private:
  Result<net::HttpClient> client(const CancelFlagPtr& cancel) const;

  std::shared_ptr<store::SecretStore> secrets_;
  HiNotesAddresses addresses_;
  net::ClientOptions options_;
  uint64_t max_audio_bytes_;
};

}  // namespace bm::ingest
