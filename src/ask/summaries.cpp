// Summary generation in its fixed order: reads under the lock, the back end
// chosen by the note's own sending permissions, the prompt cut to its budget,
// the ledger entry before sending, the answer checked for citations, and one
// INSERT OR REPLACE of the row.
#include "ask/summaries.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "ask/citations.h"
#include "ask/prompt.h"
#include "core/clock.h"
#include "core/log.h"
#include "search/passages.h"
#include "store/document_detail.h"
#include "store/documents.h"
#include "store/settings_store.h"

namespace bm::ask {

namespace {

std::shared_ptr<spdlog::logger> logger() { return bm::log::get("brindlemoor.ask"); }

// The order must match the SummaryTemplate enum, because summary_template_info uses the enum value
// as the index: Minutes is 0 and Plain is 5. A new template goes at the same place in both. The id
// text is also what the summaries table stores, so changing one cuts existing rows off from their
// template. A template without headings leaves the list empty and has no {HEADINGS} in its shape.
const std::vector<SummaryTemplateInfo> kTemplates = {
    {SummaryTemplate::Minutes, "minutes", "Meeting minutes", {"Attendees", "Decisions", "Action items", "Open questions"},
     "Write meeting minutes under exactly these headings, in this order:\n"
     "\n"
     "{HEADINGS}\n"
     "\n"
     "Under Attendees, list only people the excerpts show were present or speaking. Under Action items, one line each: "
     "what, who owns it, when it is due — and write \"owner not stated\" or \"no date given\" rather than guessing "
     "either. Under Open questions, what was raised and left unresolved.\n"
     "\n"
     "If a heading has nothing under it, write \"None recorded.\" and move on. A meeting with no decisions is a real "
     "meeting; inventing one to fill a heading is the failure this template is most prone to."},
    {SummaryTemplate::Actions, "actions", "Action items only", {},
     "List only the commitments. Nothing else — no summary, no context, no headings.\n"
     "\n"
     "One line each: what, who owns it, when it is due. Write \"owner not stated\" or \"no date given\" rather than "
     "guessing either.\n"
     "\n"
     "A commitment is something a person said they would do. A topic that was discussed is not a commitment, and an "
     "idea someone floated is not a commitment. If there are none, write \"No commitments recorded.\" and stop."},
    {SummaryTemplate::Lecture, "lecture", "Lecture notes", {"Cue questions", "Key points", "Summary"},
     "Write notes in the Cornell shape, under exactly these headings:\n"
     "\n"
     "{HEADINGS}\n"
     "\n"
     "Cue questions are the questions this material answers, written so they can be used to test recall later — not a "
     "list of topics. Key points are the content, in the order it was taught. Summary is two or three sentences of "
     "plain prose.\n"
     "\n"
     "Every cue question must be answerable from the key points below it. A question this material does not answer is "
     "worse than no question at all."},
    {SummaryTemplate::Interview, "interview", "Interview", {"Questions asked", "Answers in brief", "Follow-ups owed"},
     "Write up an interview under exactly these headings:\n"
     "\n"
     "{HEADINGS}\n"
     "\n"
     "Keep a question and its answer together. Where an answer was partial or evaded, say so — that is often the most "
     "useful line in an interview write-up, and a tidy summary erases it. Follow-ups are what either side said they "
     "would send, check or come back on."},
    {SummaryTemplate::DailyLog, "daily-log", "Daily log", {"What happened", "What was decided", "What is next"},
     "Write a day's log under exactly these headings:\n"
     "\n"
     "{HEADINGS}\n"
     "\n"
     "Keep it short. This is a record to scan later, not a narrative. If the day held no decisions, write \"Nothing "
     "decided.\" rather than promoting an observation into one."},
    {SummaryTemplate::Plain, "plain", "Plain summary", {},
     "Write a short prose summary in paragraphs. No headings and no bullets.\n"
     "\n"
     "Leave a blank line between paragraphs, and start a new one when the subject changes. Prose does not mean one "
     "unbroken block: a summary nobody can find their way back into is one nobody reads twice.\n"
     "\n"
     "This template exists because most recordings have no structure to find, and imposing one on them invents "
     "decisions nobody made. Say what the recording is about and what it contains. Where it wanders, say that it "
     "wanders."},
};

AppError no_such_template(std::string_view text) { return AppError::msg(fmt::format("there is no {} template", text)); }

// Everything generation reads from the archive, in one hold of the lock.
struct SummaryInputs {
  store::DocumentAndSource note;
  store::Settings settings;
  // Runs parallel to speakers: the entry at one index describes the passage at the same index, so
  // both lists must be shortened together.
  std::vector<search::Passage> passages;
  std::vector<std::string> speakers;  // per passage; empty when it has none
};

// Fails on the first read that fails, so a caller never gets a partly filled result. The lock is
// released on return, which leaves summary_generate free to wait for the model on copies.
Result<SummaryInputs> read_inputs(store::ArchiveDb& archive, std::string_view doc_id) {
  auto lock = archive.lock();
  // Refers to what the lock guards, so it must not be used once the lock has gone.
  store::Connection& conn = *lock;
  // The document itself is not used. The call is here for its failure, which ends the read before
  // the settings are loaded.
  BM_TRY(auto document, store::get_document(conn, doc_id));
  (void)document;
  SummaryInputs in;
  BM_TRY(in.settings, store::load_settings(conn));
  BM_TRY(in.note, store::get_document_with_source(conn, doc_id));
  // Ordered by seg_lo because summary_generate keeps the front of the list and tells the model
  // that the last excerpts are missing.
  std::vector<int64_t> ids;
  {
    // The inner block ends the statement before load_passages uses the same connection.
    BM_TRY(auto st, conn.prepare("SELECT id FROM chunks WHERE doc_id = ?1 ORDER BY seg_lo"));
    st.bind(1, doc_id);
    for (;;) {
      BM_TRY(bool row, st.step());
      if (!row) break;
      ids.push_back(st.col_i64(0));
    }
  }
  BM_TRY(in.passages, search::load_passages(conn, ids));
  // A passage's speaker already reads through the note's speaker names (the
  // name the user gave its label, else the label): mapping it through them a
  // second time would rename a speaker whose new name is another's label.
  for (const auto& p : in.passages) in.speakers.push_back(p.speaker.value_or(std::string()));
  return in;
}

}  // namespace

const std::vector<SummaryTemplateInfo>& summary_template_list() { return kTemplates; }

// Does no range check: the value must be one of the enum's own, as parse_summary_template returns.
const SummaryTemplateInfo& summary_template_info(SummaryTemplate t) { return kTemplates[static_cast<size_t>(t)]; }

std::optional<SummaryTemplate> parse_summary_template(std::string_view text) {
  for (const auto& t : kTemplates)
    if (t.id_text == text) return t.id;
  return std::nullopt;
}

Json summary_templates_json() {
  Json out = Json::array();
  for (const auto& t : kTemplates) {
    // Made an array from the start, so a template without headings gives [] and not null.
    Json headings = Json::array();
    for (auto h : t.headings) headings.push_back(std::string(h));
    // A generic JSON object: its members come out in byte-wise order.
    out.push_back(Json{{"headings", headings}, {"id", std::string(t.id_text)}, {"label", std::string(t.label)}});
  }
  return out;
}

std::string summary_system_text(SummaryTemplate t) {
  const auto& info = summary_template_info(t);
  std::string shape(info.shape);
  // The 10 is the length of "{HEADINGS}", braces included, and must change with it. For Minutes
  // the placeholder becomes four lines, from Attendees to Open questions. Actions and Plain have
  // no placeholder, so their shape passes through unchanged. Only the first placeholder is
  // replaced.
  if (auto at = shape.find("{HEADINGS}"); at != std::string::npos)
    shape.replace(at, 10, fmt::format("{}", fmt::join(info.headings, "\n")));
  // The shared text ends with the line "THE SHAPE", so the template's instructions must come
  // directly after it.
  return std::string(SUMMARY_SYSTEM_TEXT) + shape;
}

Json summary_to_json(const Summary& s) {
  Json out = Json::object();
  out["docId"] = s.doc_id;
  out["template"] = std::string(summary_template_info(s.template_id).id_text);
  out["text"] = s.text;
  out["model"] = s.model;
  // Written as null when there is no vendor, so the key is present either way.
  out["vendor"] = s.vendor ? Json(*s.vendor) : Json(nullptr);
  out["createdAt"] = s.created_at;
  return out;
}

Result<std::vector<Summary>> summaries_for(store::ArchiveDb& archive, std::string_view doc_id) {
  auto lock = archive.read();
  // The column order here fixes the indexes 0 to 5 read below; change both together.
  BM_TRY(auto st, lock->prepare("SELECT doc_id, template, text, model, vendor, created_at\n"
                                "           FROM summaries WHERE doc_id = ?1 ORDER BY created_at DESC"));
  st.bind(1, doc_id);
  std::vector<Summary> out;
  for (;;) {
    BM_TRY(bool row, st.step());
    if (!row) break;
    Summary s;
    s.doc_id = st.col_text(0);
    // A stored id that matches no template is listed as Plain, so one such row does not make the
    // whole list fail.
    s.template_id = parse_summary_template(st.col_text(1)).value_or(SummaryTemplate::Plain);
    s.text = st.col_text(2);
    s.model = st.col_text(3);
    s.vendor = st.col_opt_text(4);
    s.created_at = st.col_i64(5);
    out.push_back(std::move(s));
  }
  return out;
}

Result<bool> summary_delete(store::ArchiveDb& archive, std::string_view doc_id, std::string_view template_text) {
  // Parsed before the lock is taken. An unknown template is an error, while a known one with no
  // stored row gives false.
  auto t = parse_summary_template(template_text);
  if (!t) return fail(no_such_template(template_text));
  auto lock = archive.lock();
  BM_TRY(auto st, lock->prepare("DELETE FROM summaries WHERE doc_id = ?1 AND template = ?2"));
  st.bind(1, doc_id);
  st.bind(2, summary_template_info(*t).id_text);
  BM_TRY_STATUS(st.run());
  // Read while the lock is still held, so no other holder's statement can change the count first.
  return lock->changes() > 0;
}

// Every early return leaves a stored summary as it was, since the row is written only at the end.
// Failures up to check_ready also leave no ledger entry.
Result<Summary> summary_generate(store::ArchiveDb& archive, std::string_view doc_id, std::string_view template_text,
                                 const SummaryServices& services) {
  auto t = parse_summary_template(template_text);
  if (!t) return fail(no_such_template(template_text));
  BM_TRY(SummaryInputs in, read_inputs(archive, doc_id));
  if (in.passages.empty()) return fail(AppError::msg("This note has no text yet, so there is nothing to summarise."));

  // Worked out from the note read in the same hold as the settings and passages, so the choice of
  // back end and the text to send rest on one state of the archive.
  AnswerConsent consent = note_answer_consent(in.note);
  BM_TRY(AnswerProviderPtr provider,
         choose_answer_provider(in.settings, consent, services.helper, services.secrets, services.addresses));
  // Nobody can cancel a summary, so a model that falls silent must not hold it for ever.
  provider->set_silence_limit(services.silence_limit);

  std::string system = summary_system_text(*t);
  // Gets the speakers too, as join_excerpt_blocks does for the same passages. With 12 passages of
  // which 9 fit, kept is 9, left is 3, both lists shrink to 9 and the prompt says the last 3 are
  // not shown.
  size_t kept = count_fitting_excerpts(in.passages, provider->excerpt_budget(), in.speakers);
  size_t left = in.passages.size() - kept;
  in.passages.resize(kept);
  in.speakers.resize(kept);
  std::string excerpts = join_excerpt_blocks(in.passages, in.speakers);
  // Begins with its own blank line because it is joined straight after the title's full stop; when
  // nothing was cut it adds nothing.
  std::string cut_note =
      left == 0 ? std::string()
                : fmt::format("\n\nThe last {} excerpt(s) of this note did not fit your context window and are not "
                              "shown. Say so at the end of the summary rather than implying the note ends here.",
                              left);
  std::string user =
      fmt::format("Summarise this note. Its title is {}.{}\n\nEXCERPTS\n\n{}", in.note.document.title, cut_note, excerpts);

  // Taken once, so the ledger entry, the token settlement and the stored row all carry the same
  // model name.
  std::string model = model_label(*provider);
  std::optional<std::string> vendor_label = provider->vendor_label();
  // Must come before the ledger entry: a back end that is not ready then leaves no record of a
  // sending that did not happen.
  BM_TRY_STATUS(provider->check_ready());
  // A back end without a vendor label gets neither this entry nor the settlement below. The entry
  // stays even if the request then fails.
  if (vendor_label) {
    if (auto recorded = record_llm_processing(archive, doc_id, text_use_entry(*vendor_label, "summarise", model));
        !recorded)
      logger()->warn("could not record the summary in the ledger doc={} error={}", doc_id, recorded.error().message());
  }

  // The streamed pieces are ignored, because the citations are checked on the whole answer.
  BM_TRY(AnswerOutput answer, provider->answer_with_cancel(system, user, services.cancel, [](std::string_view) {}));

  // Settled before the answer is checked, so the tokens are counted even when a blank reply is
  // then refused. The vendor, purpose and model are the ones used for the entry above.
  if (vendor_label && answer.usage)
    if (!settle_text_use(archive, doc_id, *vendor_label, "summarise", *answer.usage, model))
      logger()->warn("could not settle the summary's tokens doc={}", doc_id);

  // Built from the shortened list, so a citation of a passage that was cut counts as one the model
  // was not given.
  std::vector<int64_t> given;
  given.reserve(in.passages.size());
  for (const auto& p : in.passages) given.push_back(p.id);
  CitationCheck check = check_citations(answer.text, given);
  if (!check.dropped_ids.empty())
    logger()->warn("the model cited excerpts it was not given doc={} dropped={}", doc_id,
                   fmt::format("{}", fmt::join(check.dropped_ids, ",")));
  // Checked before the row is written, so a blank reply never replaces a stored summary.
  BM_TRY_STATUS(require_answer_text(*provider, check.text));

  Summary out;
  out.doc_id = std::string(doc_id);
  out.template_id = *t;
  // The checked text is stored, not the raw answer.
  out.text = std::move(check.text);
  out.model = std::move(model);
  out.vendor = provider_display_vendor(*provider);
  // Taken after the answer has arrived. Rewriting a summary gives it a new time, which moves it to
  // the front in summaries_for.
  out.created_at = unix_millis_now();
  {
    // A second, short hold of the lock, as the first ended with read_inputs. Replacing relies on
    // the table allowing one row per note and template, so a second "minutes" summary takes the
    // place of the first.
    auto lock = archive.lock();
    BM_TRY(auto st, lock->prepare("INSERT OR REPLACE INTO summaries(doc_id, template, text, model, vendor, created_at)\n"
                                  "         VALUES(?1,?2,?3,?4,?5,?6)"));
    st.bind(1, out.doc_id);
    // The same id text that summary_delete matches and summaries_for parses back.
    st.bind(2, summary_template_info(*t).id_text);
    st.bind(3, out.text);
    st.bind(4, out.model);
    st.bind(5, out.vendor);
    st.bind(6, out.created_at);
    BM_TRY_STATUS(st.run());
  }
  return out;
}

}  // namespace bm::ask
