// The overview page: what arrived on one day, the work still under way, and
// the note to resume with the sentence under its playhead; plus the two
// writers of resume points (opening a note, playback position). Resume points
// live in their own table so playback never races the settings object.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.h"
#include "store/archive_db.h"

namespace bm::library {

// The day window is [day_start_ms, day_end_ms) on the arrival time.
struct OverviewArgs {
  int64_t day_start_ms = 0;
  int64_t noon_ms = 0;
  int64_t day_end_ms = 0;
  std::optional<uint64_t> limit;  // arrival rows; 12 when absent
};

inline constexpr uint64_t kDefaultArrivalRows = 12;
// The resume sentence is cut to this many characters.
inline constexpr size_t kResumeSentenceChars = 240;

// The OverviewState; all reads under one hold of the archive lock.
Result<Json> overview_state(store::ArchiveDb& db, const OverviewArgs& args);

// Moves the note to the front of the resume order; a stored position stays.
// A missing document is the database's foreign-key refusal.
Result<Json> resume_mark(store::ArchiveDb& db, std::string_view doc_id, int64_t now_ms);
// Stores the playhead; an absent value keeps the stored one. The first write
// for a note also opens it.
Result<Json> resume_position(store::ArchiveDb& db, std::string_view doc_id,
                             std::optional<int64_t> position_ms,
                             std::optional<int64_t> segment_id, int64_t now_ms);

// Trimmed of Unicode white space and cut to its first `max_chars` characters.
std::string resume_sentence(std::string_view line, size_t max_chars = kResumeSentenceChars);

}  // namespace bm::library
