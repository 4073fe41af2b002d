// Reading the built-in sample set and writing its notes: media first, off
// the archive lock, then every row in one transaction.
#include "library/samples.h"

#include <map>
#include <sstream>

#include <fmt/format.h>

#include "audio/decode.h"
#include "audio/waveform.h"
#include "core/clock.h"
#include "core/json.h"
#include "jobs/job_helpers.h"
#include "library/sample_media.h"
#include "search/index_writer.h"
#include "search/reindex.h"
#include "store/documents.h"
#include "store/media_store.h"
#include "store/pages.h"
#include "store/sources.h"

namespace bm::library {

using store::Connection;

namespace {

// An absent key and an explicit null both give an empty list, so a note without text lines needs
// no placeholder.
Result<std::vector<std::string>> texts_of(const Json* v) {
  if (!v || v->is_null()) return std::vector<std::string>{};
  return json_array_of<std::string>(*v, json_to_string);
}

Result<SampleAudioLine> audio_line_of(const Json& v) {
  BM_TRY(auto r, RecordReader::open(v, "AudioLine", {"tStartMs", "tEndMs", "speaker", "text"}));
  SampleAudioLine line;
  BM_TRY(line.t_start_ms, r.i64("tStartMs"));
  BM_TRY(line.t_end_ms, r.i64("tEndMs"));
  BM_TRY(line.speaker, r.str("speaker"));
  BM_TRY(line.text, r.str("text"));
  return line;
}

Result<SamplePageLine> page_line_of(const Json& v) {
  BM_TRY(auto r, RecordReader::open(v, "PageLine", {"text", "bbox", "confidence"}));
  SamplePageLine line;
  BM_TRY(line.text, r.str("text"));
  // The box is a nested record with its own reader, so an error in it stops the line and, through
  // the callers, the whole set.
  BM_TRY(const Json* box, r.require("bbox"));
  BM_TRY(auto b, RecordReader::open(*box, "bbox", {"x", "y", "w", "h"}));
  BM_TRY(line.bbox.x, b.f32("x"));
  BM_TRY(line.bbox.y, b.f32("y"));
  BM_TRY(line.bbox.w, b.f32("w"));
  BM_TRY(line.bbox.h, b.f32("h"));
  BM_TRY(auto confidence, r.opt_f64("confidence"));
  // Assigned only when the set gives a value; otherwise the field keeps its default.
  if (confidence) line.confidence = static_cast<float>(*confidence);
  return line;
}

Result<SamplePage> page_of(const Json& v) {
  BM_TRY(auto r, RecordReader::open(v, "Page", {"image", "width", "height", "lines"}));
  SamplePage page;
  BM_TRY(page.image, r.str("image"));
  BM_TRY(page.width, r.i64("width"));
  BM_TRY(page.height, r.i64("height"));
  BM_TRY(const Json* lines, r.require("lines"));
  BM_TRY(page.lines, json_array_of<SamplePageLine>(*lines, page_line_of));
  return page;
}

// Checks the shape of a note, not whether its parts suit its modality: segments and page may each
// be absent or null. An ink note without a page therefore parses, and is refused later by
// write_note_content.
Result<SampleNote> note_of(const Json& v) {
  BM_TRY(auto r, RecordReader::open(v, "Note", {"id", "title", "modality", "minutesAgo", "lines", "segments",
                                                "page", "media", "durationMs"}));
  SampleNote note;
  BM_TRY(note.id, r.str("id"));
  BM_TRY(note.title, r.str("title"));
  BM_TRY(note.modality, r.str("modality"));
  BM_TRY(note.minutes_ago, r.i64("minutesAgo"));
  BM_TRY(note.lines, texts_of(r.get("lines")));
  if (const Json* segments = r.get("segments"); segments && !segments->is_null()) {
    BM_TRY(note.segments, json_array_of<SampleAudioLine>(*segments, audio_line_of));
  }
  if (const Json* page = r.get("page"); page && !page->is_null()) {
    BM_TRY(note.page, page_of(*page));
  }
  BM_TRY(note.media, r.opt_str("media"));
  BM_TRY(note.duration_ms, r.opt_i64("durationMs"));
  return note;
}

// A stored built-in file, and the waveform of a recording.
struct StoredSample {
  store::StoredMedia media;
  // Set for m4a files only; write_note_content links the waveform to the document when it is
  // present.
  std::optional<std::string> peaks_sha;
};

// Takes what follows the last dot, without the dot: "page-1.png" gives "png", and a name with no
// dot gives "bin".
std::string extension_of(std::string_view name) {
  size_t dot = name.rfind('.');
  return dot == std::string_view::npos ? std::string("bin") : std::string(name.substr(dot + 1));
}

// Stores the file each note names and returns the results keyed by that name, which is how
// write_note_content finds them again. Storing and decoding happen here, before samples_load takes
// the archive lock, so slow work does not hold up other users of the database.
Result<std::map<std::string, StoredSample>> store_sample_files(const std::vector<SampleNote>& notes,
                                                                const std::filesystem::path& media) {
  std::map<std::string, StoredSample> stored;
  for (const auto& note : notes) {
    std::optional<std::string> name = note.media;
    // At most one file is stored per note, and media wins over the page image. A note with
    // neither, such as a plain text one, is passed over.
    if (!name && note.page) name = note.page->image;
    if (!name) continue;
    auto bytes = sample_file(*name);
    if (!bytes) return fail(AppError::msg("the sample set has no file " + *name));
    std::string ext = extension_of(*name);
    StoredSample sample;
    BM_TRY(sample.media, store::store_media_bytes(media, *bytes, ext));
    // Only recordings are decoded, to 16 kHz mono, for their peaks; an image keeps peaks_sha
    // empty.
    if (ext == "m4a") {
      std::istringstream in{std::string(*bytes)};
      BM_TRY(auto decoded, audio::decode_audio_16k_mono(in, "m4a"));
      BM_TRY(auto peaks, audio::compute_waveform_peaks(media, decoded.samples));
      sample.peaks_sha = peaks.sha;
    }
    stored[*name] = std::move(sample);
  }
  return stored;
}

// Notes in the trash are left out, so trashing one sample lowers the count and lets samples_load
// run again.
Result<int64_t> count_live(Connection& conn) {
  BM_TRY(auto st, conn.cached("SELECT COUNT(*) FROM documents WHERE source_id = ?1 AND deleted_at IS NULL"));
  st.bind(1, kSampleSourceId);
  BM_TRY(bool row, st.step());
  return row ? st.col_i64(0) : 0;
}

// The note's lines by modality, with its pages and media recorded on the way.
Result<std::vector<store::NewSegment>> write_note_content(Connection& conn, const std::string& doc_id,
                                                          const SampleNote& note,
                                                          const std::map<std::string, StoredSample>& stored) {
  std::vector<store::NewSegment> lines;
  if (note.modality == "text") {
    for (const auto& text : note.lines)
      lines.push_back(store::NewSegment{.text = text, .origin = store::SegmentOrigin::DocumentText});
  } else if (note.modality == "ink") {
    // The parser lets the page be absent, so it has to be checked before it is dereferenced below.
    if (!note.page) return fail(AppError::msg("an ink sample has no page"));
    auto image = stored.find(note.page->image);
    if (image == stored.end()) return fail(AppError::msg("sample page image missing"));
    // An ink sample has exactly one page, numbered 1, and its lines below carry the same page_no.
    // The sha and extension come from the stored file, not from the sample set, so the row names
    // the blob that was really written.
    store::PageRecord page{.page_no = 1, .image_sha = image->second.media.sha, .image_ext = image->second.media.ext,
                           .width = note.page->width, .height = note.page->height};
    BM_TRY(int64_t pages, store::write_document_pages(conn, doc_id, std::span(&page, 1)));
    (void)pages;
    for (const auto& line : note.page->lines)
      lines.push_back(store::NewSegment{.page_no = 1, .text = line.text, .confidence = line.confidence,
                                        .bbox = line.bbox, .origin = store::SegmentOrigin::AppleVision});
  } else {
    // This branch takes whatever is neither text nor ink; samples_load has already refused
    // everything but audio by then. Media is optional here, so an audio note may consist of its
    // segments alone.
    if (note.media) {
      if (auto file = stored.find(*note.media); file != stored.end()) {
        const auto& m = file->second.media;
        BM_TRY_STATUS(store::set_document_media(conn, doc_id, m.sha, m.ext, static_cast<int64_t>(m.byte_size),
                                                note.duration_ms));
        // The peaks are written apart from the media, because only a decoded recording has them.
        if (file->second.peaks_sha) {
          BM_TRY(int64_t changed, audio::update_document_peaks(conn, doc_id, *file->second.peaks_sha));
          (void)changed;
        }
      }
    }
    for (const auto& s : note.segments)
      lines.push_back(store::NewSegment{.t_start_ms = s.t_start_ms, .t_end_ms = s.t_end_ms, .text = s.text,
                                        .speaker = s.speaker, .origin = store::SegmentOrigin::Human});
  }
  return lines;
}

}  // namespace

// The set must be an object with a notes array. The version key is accepted, but its value is not
// read.
Result<std::vector<SampleNote>> parse_sample_set(std::string_view text) {
  BM_TRY(Json root, parse_json_strict(text));
  if (!root.is_object()) return fail(AppError::json("the sample set is not an object"));
  BM_TRY(auto r, RecordReader::open(root, "sample set", {"version", "notes"}));
  BM_TRY(const Json* notes, r.require("notes"));
  return json_array_of<SampleNote>(*notes, note_of);
}

// Uses a read connection that is given back on return, so samples_load can call it both before
// taking the archive lock and after releasing it.
Result<int64_t> samples_count(store::ArchiveDb& db) {
  auto conn = db.read();
  return count_live(*conn);
}

// Parses the set, stores its files off the lock, then writes the source and every note in one
// transaction. An error inside the block returns before the commit, so the notes appear together
// or not at all. The result is the number of live sample notes.
Result<int64_t> samples_load(store::ArchiveDb& db, const std::filesystem::path& media,
                             const search::ChunkerSlot& slot) {
  BM_TRY(auto notes, parse_sample_set(sample_set_text()));
  BM_TRY(int64_t live, samples_count(db));
  // Nothing is written when enough samples are live. With three notes in the set and three live,
  // it returns 3 at once; with one of them in the trash, the count is 2 and all three are written
  // again.
  if (live >= static_cast<int64_t>(notes.size())) return live;
  // One time for the whole load, so the gaps between the notes' capture times come out exactly as
  // the set gives them.
  const int64_t now = unix_millis_now();
  // Files already stored stay if a later step fails; the sweep takes them
  // when nothing ever refers to them.
  BM_TRY(auto stored, store_sample_files(notes, media));
  {
    // The enclosing block ends the hold on the lock before the final count asks for a connection
    // of its own.
    auto conn = db.lock();
    BM_TRY(auto tx, conn->begin());
    {
      // On a repeated load the source row already exists and is left as it is, its created_at
      // included. That is why the enabled flag is set separately afterwards: the insert alone
      // would not turn a disabled source back on.
      BM_TRY(auto st, conn->cached(
                          "INSERT OR IGNORE INTO sources(id, kind, enabled, display_name, created_at)\n"
                          "VALUES(?1, ?2, 1, ?3, ?4)"));
      st.bind_all(kSampleSourceId, "sample", "Sample notes", now);
      BM_TRY_STATUS(st.run());
    }
    BM_TRY_STATUS(store::set_source_enabled(*conn, kSampleSourceId, true));
    BM_TRY_STATUS(store::update_cloud_consent(*conn, kSampleSourceId, false, true, false));
    for (const auto& note : notes) {
      auto modality = store::parse_modality(note.modality);
      // Checked by name as well as parsed, because write_note_content treats any other modality as
      // audio. Refusing here, inside the transaction, also undoes the notes written earlier in the
      // loop.
      bool known = note.modality == "audio" || note.modality == "ink" || note.modality == "text";
      if (!known || !modality) return fail(AppError::msg("sample " + note.id + " has an unknown modality"));
      // The note's id doubles as its external id, so each load offers the same identity. The
      // capture time counts back from the load: minutesAgo 90 gives now - 5,400,000 ms.
      store::NewDocument row{.id = note.id, .source_id = kSampleSourceId, .external_id = note.id,
                             .title = note.title, .modality = *modality,
                             .captured_at = now - note.minutes_ago * 60000, .duration_ms = note.duration_ms,
                             .page_count = note.page ? std::optional<int64_t>(1) : std::nullopt};
      // The writes that follow use the id the upsert returns, not the one in the set.
      BM_TRY(std::string id, store::documents::upsert(*conn, row));
      {
        // Takes the note out of the trash; without this, a sample deleted earlier would stay
        // hidden and count_live would not include it.
        BM_TRY(auto st, conn->cached("UPDATE documents SET deleted_at=NULL, updated_at=?2 WHERE id=?1"));
        st.bind_all(id, unix_millis_now());
        BM_TRY_STATUS(st.run());
      }
      // Pages and media are recorded during this call, but the text lines are only returned; the
      // next step stores them in place of the note's earlier segments, so a second load does not
      // double them.
      BM_TRY(auto lines, write_note_content(*conn, id, note, stored));
      BM_TRY(int64_t written, store::segments::replace_all(*conn, id, lines));
      (void)written;
      BM_TRY_STATUS(jobs::set_document_status(*conn, id, store::DocumentStatus::Ready, std::nullopt));
      // Runs after the segments are stored and in the same transaction, so a rollback takes the
      // index changes with it.
      BM_TRY(size_t chunks, search::reindex_document(*conn, slot, id));
      (void)chunks;
    }
    // Recounted once after the loop instead of once per note, and before the commit, so the
    // counters change together with the rows.
    BM_TRY_STATUS(search::index_counts(*conn));
    BM_TRY_STATUS(tx.commit());
  }
  // Counted afresh from the database, since the source's live notes need not equal the size of the
  // set.
  return samples_count(db);
}

}  // namespace bm::library
