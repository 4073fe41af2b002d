// Lines of a note (rows of `segments`): the forgiving row reader, the list
// queries, speaker names, and segments::replace_all, the one way lines are
// written, which also advances the transcript revision and its fingerprint.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "store/records.h"

namespace bm::store {

class Connection;
class Statement;

struct Segment {
  int64_t id = 0;
  std::string doc_id;
  int64_t ord = 0;
  std::optional<int64_t> t_start_ms;
  std::optional<int64_t> t_end_ms;
  std::optional<int64_t> page_no;
  std::optional<std::string> speaker;  // the provider's label, never a name
  std::string text;
  bool printed = false;
  std::optional<BBox> bbox;
  SegmentOrigin origin = SegmentOrigin::WhisperLocal;
  std::optional<float> confidence;
  bool operator==(const Segment&) const = default;
};

// One line handed to replace_all; its position in the list is its place.
struct NewSegment {
  std::optional<int64_t> t_start_ms;
  std::optional<int64_t> t_end_ms;
  std::optional<int64_t> page_no;
  std::string text;
  std::optional<std::string> speaker;
  std::optional<float> confidence;
  std::optional<BBox> bbox;
  bool printed = false;
  std::optional<SegmentOrigin> origin;  // none is stored as "whisper-local"
};

// Speaker label -> the name the user gave it.
using SpeakerNames = std::map<std::string, std::string>;

// The object the front end receives, keys in field order of the line view.
Json segment_to_json(const Segment& s);

// Reads the current row by column name. printed, bbox and origin degrade
// (false, none, "whisper-local"); other malformed columns fail the row.
Result<Segment> segment_from_row(const Statement& st);

Result<int64_t> count_segments(Connection& conn, std::string_view doc_id);
Result<std::vector<Segment>> list_segments(Connection& conn, std::string_view doc_id);
Result<std::vector<Segment>> list_segments_page(Connection& conn, std::string_view doc_id,
                                                uint64_t limit, uint64_t offset);
Result<SpeakerNames> load_speaker_names(Connection& conn, std::string_view doc_id);

// SHA-256 (lower-case hex) over each line's id, ord, start and end (-1 when
// absent) as 8-byte little-endian integers, its UTF-8 text and a zero byte.
std::string transcript_fingerprint(const std::vector<Segment>& lines);

namespace segments {

// Records the next transcript revision with the fingerprint of the
// document's lines as they are now; every change of a line's text or times
// goes through it, so quotes of the lines can tell they moved on.
Status record_next_revision(Connection& conn, std::string_view doc_id);

// Replaces every line of the document with `lines`, numbered from 0 in list
// order, then records the next transcript revision with the fingerprint of
// the lines as stored. Runs under a savepoint of its own: on any failure the
// document keeps its previous lines and revision, with or without a
// transaction around the call. Returns the number of lines written.
Result<int64_t> replace_all(Connection& conn, std::string_view doc_id,
                            const std::vector<NewSegment>& lines);

}  // namespace segments

}  // namespace bm::store
