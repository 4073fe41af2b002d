// One note as the text of one export file: Markdown, plain text, JSON,
// SubRip and WebVTT, byte for byte. Rule runs, the one-off export and the
// previews all render here, so one note with one set of switches always gives
// the same bytes: runs decide whether a file changed by hashing renderings.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/app_error.h"
#include "export/export_rule.h"
#include "store/authored_notes.h"
#include "store/documents.h"
#include "store/folders.h"
#include "store/linked_excerpts.h"
#include "store/note_links.h"
#include "store/segments.h"

namespace bm::export_ {

struct RenderSwitches {
  bool hide_fillers = false;
  bool timestamps = true;
  bool speakers = true;
  bool geometry = false;
};

struct Rendering {
  std::string file_name;  // "{date} {title}.{ext}"
  std::string text;
};

struct SubtitleCue {
  int64_t start_ms = 0;
  int64_t end_ms = 0;
  std::string text;
};

// What only the JSON form shows, read by render_export.
struct NoteExtras {
  std::optional<store::Folder> folder;
  std::vector<store::LinkedExcerpt> excerpts;
  std::vector<store::NoteLink> links;
  std::optional<store::AuthoredNote> authored;
  bool operator==(const NoteExtras&) const = default;
};

// "Plaud", "HiDock", ..., "Sample notes".
std::string_view source_kind_label(store::SourceKind kind);
// "0:07", "12:30", "1:02:03".
std::string short_time(int64_t ms);
// "00:01:05,300" with ',' (SubRip) or '.' (WebVTT).
std::string subtitle_time(int64_t ms, char separator);

std::vector<SubtitleCue> subtitle_cues(const store::Document& note,
                                       const std::vector<store::Segment>& lines,
                                       const store::SpeakerNames& names, bool speakers);

std::string render_markdown(const store::Document& note, const std::vector<store::Segment>& lines,
                            const store::SpeakerNames& names, const RenderSwitches& sw);
std::string render_text(const store::Document& note, const std::vector<store::Segment>& lines,
                        const store::SpeakerNames& names, const RenderSwitches& sw);
std::string render_srt(const store::Document& note, const std::vector<store::Segment>& lines,
                       const store::SpeakerNames& names, const RenderSwitches& sw);
std::string render_vtt(const store::Document& note, const std::vector<store::Segment>& lines,
                       const store::SpeakerNames& names, const RenderSwitches& sw);
Result<std::string> render_json(const store::Document& note,
                                const std::vector<store::Segment>& lines,
                                const store::SpeakerNames& names, const RenderSwitches& sw,
                                const NoteExtras& extras);

// Everything a rendering of one note is made from, as read from the archive.
struct RenderInput {
  store::Document note;
  std::vector<store::Segment> lines;
  store::SpeakerNames names;
  NoteExtras extras;  // read only when asked for (the JSON form shows them)
  bool operator==(const RenderInput&) const = default;
};

// Reads the note; NotFound "document {id}" for an unknown id. The caller
// holds the archive lock.
Result<RenderInput> read_render_input(store::Connection& conn, std::string_view doc_id,
                                      bool with_extras);
// Renders what was read, touching no database: runs render outside the lock.
Result<Rendering> render_input(const RenderInput& in, ExportFormat format,
                               const RenderSwitches& sw);

// Reads the note and renders it; NotFound "document {id}" for an unknown id.
// The caller holds the archive lock.
Result<Rendering> render_export(store::Connection& conn, std::string_view doc_id,
                                ExportFormat format, const RenderSwitches& sw);

// A subtitle rendering with at least one cue.
inline bool has_cue(std::string_view text) { return text.find("-->") != std::string_view::npos; }

}  // namespace bm::export_
