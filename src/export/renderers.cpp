// The five export layouts.
#include "export/renderers.h"

#include <array>

#include <fmt/format.h>

#include "export/export_json.h"
#include "export/file_names.h"
#include "search/speaker_display_name.h"
#include "store/archive_db.h"
#include "store/fillers.h"
#include "store/local_date.h"
#include "store/text_trim.h"

namespace bm::export_ {

namespace {

constexpr std::string_view kDot = " \xC2\xB7 ";  // " · "

// The result is a view into `s`, so the string must outlive it; don't pass a temporary whose
// result is kept.
std::string_view trimmed(const std::string& s) { return store::trim_unicode_space(s); }

// An empty result means that no name is to be shown, either because names are switched off or
// because the line has no speaker. Callers test for empty instead of checking the switch again.
std::string speaker_of(const store::SpeakerNames& names, const store::Segment& line,
                       bool speakers) {
  if (!speakers || !line.speaker) return {};
  return search::speaker_display_name(names, std::string_view(*line.speaker));
}

// Writes a heading where the page number changes. A line without a page ends the current page, so
// lines on pages 1, 1, none, 1 get the heading "Page 1" twice. `page` means something only while
// `on_page` is true.
void markdown_pages(std::string& out, const std::vector<store::Segment>& lines) {
  bool on_page = false;
  int64_t page = 0;
  for (const auto& line : lines) {
    if (line.page_no) {
      if (!on_page || page != *line.page_no) {
        out += fmt::format("\n## Page {}\n\n", *line.page_no);
        on_page = true;
        page = *line.page_no;
      }
    } else {
      on_page = false;
    }
    out += trimmed(line.text);
    out += '\n';
  }
}

// Writes a speaker's name once above each run of lines. Runs are told apart by the displayed name,
// not the stored label, so two labels shown under the same name share one heading. Lines by A, A,
// B give A's heading, two lines, a blank line, then B's heading and line.
void markdown_speakers(std::string& out, const std::vector<store::Segment>& lines,
                       const store::SpeakerNames& names, const RenderSwitches& sw) {
  std::optional<std::string> previous;
  for (const auto& line : lines) {
    std::string name = speaker_of(names, line, sw.speakers);
    if (!name.empty()) {
      if (!previous)
        out += fmt::format("**{}**\n", name);
      else if (*previous != name)
        out += fmt::format("\n**{}**\n", name);
      previous = name;
    } else if (previous) {
      // The blank line keeps an unnamed line from reading as part of the last speaker's run.
      // Forgetting the name makes the next named line write its heading again, even for the same
      // speaker.
      out += '\n';
      previous.reset();
    }
    if (sw.timestamps && line.t_start_ms) out += fmt::format("[{}] ", short_time(*line.t_start_ms));
    out += trimmed(line.text);
    out += '\n';
  }
}

// Optional values that are missing leave their key out of the object. The text goes in untrimmed,
// unlike in the other layouts, and the speaker keys depend only on whether the line has a speaker,
// not on the `speakers` switch.
Json segment_json(const store::Segment& line, const store::SpeakerNames& names,
                  const RenderSwitches& sw) {
  Json o = Json::object();
  o["ord"] = line.ord;
  o["text"] = line.text;
  o["origin"] = store::segment_origin_json(line.origin);
  if (line.speaker) {
    o["speakerLabel"] = *line.speaker;
    o["speaker"] = search::speaker_display_name(names, std::string_view(*line.speaker));
  }
  if (sw.timestamps && line.t_start_ms) o["tStartMs"] = *line.t_start_ms;
  if (sw.timestamps && line.t_end_ms) o["tEndMs"] = *line.t_end_ms;
  if (line.page_no) o["pageNo"] = *line.page_no;
  if (sw.geometry && line.bbox) {
    // Widened as they are: 0.1f is written 0.10000000149011612.
    Json b = Json::object();
    b["x"] = static_cast<double>(line.bbox->x);
    b["y"] = static_cast<double>(line.bbox->y);
    b["w"] = static_cast<double>(line.bbox->w);
    b["h"] = static_cast<double>(line.bbox->h);
    o["bbox"] = std::move(b);
  }
  if (line.confidence) o["confidence"] = static_cast<double>(*line.confidence);
  return o;
}

}  // namespace

std::string_view source_kind_label(store::SourceKind kind) {
  // Indexed by the numeric value of the kind, so the labels must stand in the order of the enum's
  // values. A value past the end of the table is shown as "Folder".
  static constexpr std::array<std::string_view, 10> kLabels = {
      "Plaud",  "HiDock", "HiDock over USB", "reMarkable", "reMarkable over USB",
      "inq",    "Folder", "Recorder",        "Authored",   "Sample notes"};
  auto i = static_cast<size_t>(kind);
  return i < kLabels.size() ? kLabels[i] : std::string_view("Folder");
}

// Fractions of a second are cut off, not rounded, and a negative time counts as zero. The hours
// appear from 3,600,000 ms on: 750,000 gives "12:30" and 3,723,000 gives "1:02:03".
std::string short_time(int64_t ms) {
  int64_t t = ms < 0 ? 0 : ms;
  int64_t hours = t / 3'600'000;
  int64_t minutes = (t / 1000 % 3600) / 60;
  int64_t seconds = t / 1000 % 60;
  if (ms <= 3'599'999) return fmt::format("{}:{:02}", minutes, seconds);
  return fmt::format("{}:{:02}:{:02}", hours, minutes, seconds);
}

// Each unit is what remains after the larger one: 65,300 ms leaves 1 minute, then 5,300 ms, which
// is 5 seconds and 300 ms. Hours have at least two digits and grow wider past 99. A negative time
// counts as zero.
std::string subtitle_time(int64_t ms, char separator) {
  int64_t t = ms < 0 ? 0 : ms;
  return fmt::format("{:02}:{:02}:{:02}{}{:03}", t / 3'600'000, t % 3'600'000 / 60'000,
                     t % 60'000 / 1000, separator, t % 1000);
}

namespace {

// "-->" on a line of a cue's text reads as a timing line, in SubRip as in
// WebVTT: a reader starts a new cue there and the text after it goes astray.
// One pass: a ">" after a run of dashes keeps one dash, so "--->" also ends
// as "->".
std::string without_arrows(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    // The dashes are taken off the output already built, so only a run directly before the ">"
    // shrinks. Dashes elsewhere in the text stay.
    if (c == '>')
      while (out.ends_with("--")) out.pop_back();
    out.push_back(c);
  }
  return out;
}

std::string subtitle_cue_text(std::string_view text) {
  // A blank line ends a cue in both formats, and everything after it would
  // be read as the next cue's number or timing: keep the lines, drop the blanks.
  std::string out;
  size_t start = 0;
  while (start <= text.size()) {
    // Either character ends a line, so "\r\n" yields an extra empty line, which is dropped like
    // any blank one: "a\r\n\r\nb" comes out as "a\nb". Lines that are kept are not trimmed.
    size_t end = text.find_first_of("\r\n", start);
    std::string_view line = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (!store::trim_unicode_space(line).empty()) {
      if (!out.empty()) out += '\n';
      out += line;
    }
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  // This runs on the finished text, speaker name included. has_cue depends on it: "-->" in a
  // subtitle file can then come only from a timing line.
  return without_arrows(out);
}

}  // namespace

// Turns lines into cues for both subtitle formats. A line with no text or no start time gives no
// cue. The end is the line's own if it lies after the start, else the next start time, else the
// length of the note, else two seconds after the start; each is used only if later than the start,
// so no cue has zero or negative length.
std::vector<SubtitleCue> subtitle_cues(const store::Document& note,
                                       const std::vector<store::Segment>& lines,
                                       const store::SpeakerNames& names, bool speakers) {
  std::vector<SubtitleCue> cues;
  for (size_t i = 0; i < lines.size(); ++i) {
    const auto& line = lines[i];
    std::string_view text = trimmed(line.text);
    if (text.empty() || !line.t_start_ms) continue;
    int64_t start = *line.t_start_ms;
    std::optional<int64_t> end;
    if (line.t_end_ms && *line.t_end_ms > start) {
      end = line.t_end_ms;
    } else {
      std::optional<int64_t> candidate;
      // Only the first following line that has a start time is looked at, even if its text is
      // empty. If it does not start later, the search stops and the note's length is tried: a
      // start of 5,000 followed by another 5,000 in a note of 60,000 ends at 60,000, and in a note
      // of 4,000 at 7,000.
      for (size_t j = i + 1; j < lines.size(); ++j) {
        if (!lines[j].t_start_ms) continue;
        if (*lines[j].t_start_ms > start) candidate = lines[j].t_start_ms;
        break;
      }
      // The narration length wins over the duration when the note has both.
      if (!candidate) candidate = note.narration_ms ? note.narration_ms : note.duration_ms;
      end = candidate && *candidate > start ? *candidate : start + 2000;
    }
    std::string name = speaker_of(names, line, speakers);
    std::string cue_text = name.empty() ? std::string(text) : fmt::format("{}: {}", name, text);
    // Names are joined to the text before the cleaning, so a line break or an arrow in a name is
    // handled too. `end` is set on both branches above.
    cues.push_back({start, *end, subtitle_cue_text(cue_text)});
  }
  return cues;
}

std::string render_markdown(const store::Document& note, const std::vector<store::Segment>& lines,
                            const store::SpeakerNames& names, const RenderSwitches& sw) {
  std::string out = fmt::format("# {}\n\n*{}{}{}", note.title, source_kind_label(note.source_kind),
                                kDot, store::format_local_date(note.captured_at));
  if (note.duration_ms) out += fmt::format("{}{}", kDot, short_time(*note.duration_ms));
  if (note.page_count)
    out += fmt::format("{}{} page{}", kDot, *note.page_count, *note.page_count == 1 ? "" : "s");
  out += "*\n";
  if (!note.tags.empty()) {
    out += '\n';
    for (size_t i = 0; i < note.tags.size(); ++i)
      out += fmt::format("{}`{}`", i == 0 ? "" : " ", note.tags[i]);
    out += '\n';
  }
  // This blank line closes the header whether or not there were tags. The first speaker heading
  // adds no blank line of its own and relies on it.
  out += '\n';
  // Audio notes are laid out by speaker and everything else by page, so the `speakers` and
  // `timestamps` switches have no effect on notes that are not audio.
  if (note.modality == store::Modality::Audio)
    markdown_speakers(out, lines, names, sw);
  else
    markdown_pages(out, lines);
  return out;
}

// Puts the speaker's name before each line instead of once above a run, so every line can be read
// alone. Of the switches only `speakers` matters here; times are not written.
std::string render_text(const store::Document& note, const std::vector<store::Segment>& lines,
                        const store::SpeakerNames& names, const RenderSwitches& sw) {
  std::string out = fmt::format("{}\n{}{}{}\n\n", note.title, source_kind_label(note.source_kind),
                                kDot, store::format_local_date(note.captured_at));
  for (const auto& line : lines) {
    std::string name = speaker_of(names, line, sw.speakers);
    if (!name.empty()) out += fmt::format("{}: ", name);
    out += trimmed(line.text);
    out += '\n';
  }
  return out;
}

std::string render_srt(const store::Document& note, const std::vector<store::Segment>& lines,
                       const store::SpeakerNames& names, const RenderSwitches& sw) {
  std::string out;
  // Counts the cues written, not the note's lines, so lines that give no cue leave no gap in the
  // numbering.
  size_t n = 0;
  for (const auto& cue : subtitle_cues(note, lines, names, sw.speakers))
    out += fmt::format("{}\n{} --> {}\n{}\n\n", ++n, subtitle_time(cue.start_ms, ','),
                       subtitle_time(cue.end_ms, ','), cue.text);
  return out;
}

std::string render_vtt(const store::Document& note, const std::vector<store::Segment>& lines,
                       const store::SpeakerNames& names, const RenderSwitches& sw) {
  // The header is written even when there are no cues, so the result is never empty; has_cue tells
  // whether there is anything to show.
  std::string out = "WEBVTT\n\n";
  for (const auto& cue : subtitle_cues(note, lines, names, sw.speakers))
    out += fmt::format("{} --> {}\n{}\n\n", subtitle_time(cue.start_ms, '.'),
                       subtitle_time(cue.end_ms, '.'), cue.text);
  return out;
}

Result<std::string> render_json(const store::Document& note,
                                const std::vector<store::Segment>& lines,
                                const store::SpeakerNames& names, const RenderSwitches& sw,
                                const NoteExtras& extras) {
  Json o = Json::object();
  o["id"] = note.id;
  o["title"] = note.title;
  o["device"] = std::string(store::to_text(note.source_kind));
  o["modality"] = std::string(store::to_text(note.modality));
  o["capturedAt"] = note.captured_at;
  // The local day is stored beside the raw capture time, so a reader of the file need not work it
  // out in the right time zone.
  o["capturedDate"] = store::format_local_date(note.captured_at);
  o["durationMs"] = json_opt(note.duration_ms);
  o["pageCount"] = json_opt(note.page_count);
  o["tags"] = note.tags;
  o["processedBy"] = store::serialize_processed_by_list(note.processed_by);
  Json segments = Json::array();
  for (const auto& line : lines) segments.push_back(segment_json(line, names, sw));
  o["segments"] = std::move(segments);
  // A note without a folder gets an explicit null, while "authoredDocument" below is left out
  // altogether when there is none.
  o["folder"] = extras.folder ? store::folder_to_json(*extras.folder) : Json(nullptr);
  Json excerpts = Json::array();
  for (const auto& e : extras.excerpts) excerpts.push_back(store::linked_excerpt_to_json(e));
  o["linkedExcerpts"] = std::move(excerpts);
  o["noteLinks"] = store::serialize_note_link(extras.links);
  if (extras.authored) o["authoredDocument"] = store::serialize_authored_note(*extras.authored);
  return write_export_json(o);
}

// The note is put together from several queries, and the caller's hold on the lock keeps them from
// mixing two states of it. The first query that fails ends the read with its error.
Result<RenderInput> read_render_input(store::Connection& conn, std::string_view doc_id,
                                      bool with_extras) {
  RenderInput in;
  BM_TRY(in.note, store::get_document(conn, doc_id));
  BM_TRY(in.lines, store::list_segments(conn, doc_id));
  BM_TRY(in.names, store::load_speaker_names(conn, doc_id));
  // Without extras these fields keep their defaults. Two inputs that are to be compared with ==
  // should therefore be read with the same `with_extras`, or they can differ though the note did
  // not change.
  if (with_extras) {
    BM_TRY(in.extras.folder, store::document_folder_rows(conn, doc_id));
    BM_TRY(in.extras.excerpts,
           store::query_linked_excerpts(conn, store::kExcerptsOfDestinationSql, doc_id));
    BM_TRY(in.extras.links, store::note_links_from(conn, doc_id));
    if (in.note.source_kind == store::SourceKind::Authored) {
      BM_TRY(auto authored, store::load_authored_note(conn, doc_id));
      in.extras.authored = std::move(authored);
    }
  }
  return in;
}

Result<Rendering> render_input(const RenderInput& in, ExportFormat format,
                               const RenderSwitches& sw) {
  // Declared outside the `if` because `lines` below may refer to it for the rest of the function.
  // The input itself is not changed; the copy is made only when fillers are hidden.
  std::vector<store::Segment> stripped;
  if (sw.hide_fillers) {
    stripped = in.lines;
    for (auto& line : stripped) line.text = store::strip_fillers(line.text);
  }
  // Every layout gets the same stripped lines. A line that stripping leaves empty gives no cue in
  // the subtitle formats but still an empty line in Markdown and plain text.
  const auto& lines = sw.hide_fillers ? stripped : in.lines;
  const auto& note = in.note;
  Rendering r;
  switch (format) {
    case ExportFormat::Markdown:
      r.text = render_markdown(note, lines, in.names, sw);
      break;
    case ExportFormat::Text:
      r.text = render_text(note, lines, in.names, sw);
      break;
    case ExportFormat::Srt:
      r.text = render_srt(note, lines, in.names, sw);
      break;
    case ExportFormat::Vtt:
      r.text = render_vtt(note, lines, in.names, sw);
      break;
    case ExportFormat::Json:
      // The only layout that can fail, and the only one that uses the extras.
      BM_TRY(r.text, render_json(note, lines, in.names, sw, in.extras));
      break;
  }
  // Only the title is cleaned and cut to length; the date and the extension are added around it,
  // so the whole name can be longer than kMaxNamePieceBytes.
  r.file_name = fmt::format("{} {}.{}", store::format_local_date(note.captured_at),
                            title_for_file_name(note.title), format_extension(format));
  return r;
}

Result<Rendering> render_export(store::Connection& conn, std::string_view doc_id,
                                ExportFormat format, const RenderSwitches& sw) {
  // The extras cost further queries, so they are read for JSON alone.
  BM_TRY(RenderInput in, read_render_input(conn, doc_id, format == ExportFormat::Json));
  return render_input(in, format, sw);
}

}  // namespace bm::export_
