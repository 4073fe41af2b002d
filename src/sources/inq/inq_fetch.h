// Fetching one inq notebook: finding it in the listing, downloading its
// stroke batches one answer page at a time into a resume folder that
// survives failures and restarts, and assembling them into one stored
// manifest. Also the request of one page of any inq list, shared with the
// listing.
//
// Durability: a page's chunk is stored and flushed before the checkpoint
// naming it replaces the old one (temp file, flush, rename, folder flush),
// all under inq_files_lock(), so a checkpoint on disk never names a chunk
// that is not there. A resumed fetch repeats at most one page.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/app_error.h"
#include "sources/inq/inq_client.h"
#include "sources/inq/inq_session.h"
#include "ingest/source_adapter.h"
#include "tablets/inq_records.h"

namespace bm::ingest {

// Bounds of what the inq service answers.
inline constexpr size_t kMaxInqLastKey = 16'384;
inline constexpr size_t kMaxInqSegment = 512;
inline constexpr size_t kMaxInqPageItems = 10'000;
inline constexpr size_t kMaxInqListingPages = 4096;
inline constexpr size_t kMaxInqChunks = 4096;
inline constexpr uint64_t kMaxInqInkBytes = 268'435'456;
inline constexpr const char* kInqPurpose = "notebook requests";
inline constexpr const char* kInqStrokesExt = "inqstrokes";
inline constexpr const char* kInqProgressUnit = "stroke batches";

// The session and the data client every inq request goes through.
struct InqConnection {
  InqSessionEnv session;
  InqClient client;
};

// Msg kInvalidInqResponse for a key that is empty or over 16 KiB.
Status check_inq_last_key(const std::optional<std::string>& last_key);
// The data service's address with each segment (1..512 bytes, not "." or
// "..") percent-encoded, and "?lastKey=..." when a key is given.
Result<std::string> inq_data_url(const InqAddresses& addresses, std::span<const std::string> segments,
                                 const std::optional<std::string>& last_key);

// One page of an inq list: permit, id token (NoCredential, the session
// message, "The inq credential worker stopped"), the GET, and the answer
// checked (a readable envelope of at most 10,000 items whose lastKey is
// usable and not the one sent, else kInvalidInqResponse).
Result<tablets::inq::Envelope<tablets::inq::Notebook>> fetch_inq_notebook_page(
    const InqConnection& conn, const SyncContext& ctx, std::span<const std::string> segments,
    const std::optional<std::string>& last_key);
Result<tablets::inq::Envelope<tablets::inq::StrokeGroup>> fetch_inq_stroke_page(
    const InqConnection& conn, const SyncContext& ctx, std::string_view notebook_id,
    const std::optional<std::string>& last_key);

// The resume state of one notebook's fetch ("checkpoint.json").
struct Checkpoint {
  tablets::inq::Notebook notebook;     // as listed when the fetch began
  std::vector<std::string> chunks;     // hashes of the stored chunks, page order
  std::optional<std::string> cursor;   // the lastKey to send next
  std::set<std::string> seen;          // every lastKey answered so far
  uint64_t bytes = 0;                  // summed size of the chunks
  bool operator==(const Checkpoint&) const = default;
};
std::string serialize_inq_checkpoint(const Checkpoint& c);
// An object (any order, other members skipped) or an array in written
// order; notebook, chunks and seen required. Json errors.
Result<Checkpoint> deserialize_inq_checkpoint(std::string_view bytes);

// <media>/.inq-resume/<hex sha256 of "{source id}:{notebook id}">.
std::filesystem::path inq_resume_folder(const std::filesystem::path& media_folder, std::string_view source_id,
                                        std::string_view notebook_id);

// Finds the notebook, brings its stroke batches (resuming when the listing
// still shows exactly the checkpoint's notebook) and stores the manifest
// ("inqmanifest") with a processed-by entry of the permit.
Result<FetchedMedia> fetch_inq(const InqConnection& conn, const SyncContext& ctx, std::string_view external_id);

}  // namespace bm::ingest
