// Proposed edits: the prompt texts, the checks in their order, and one
// uncancellable request whose silence is bounded, so a stalled model server
// cannot hold the task for ever.
#include "ask/proposed_edit.h"

#include <exception>

#include <fmt/format.h>

#include "ask/prompt.h"
#include "core/log.h"
#include "store/authored_notes.h"
#include "store/document_detail.h"
#include "store/documents.h"
#include "store/settings_store.h"
#include "store/text_trim.h"

namespace bm::ask {

namespace {

std::shared_ptr<spdlog::logger> logger() { return bm::log::get("brindlemoor.ask"); }

constexpr std::string_view kReplaceInstruction =
    "Return the complete replacement note, rewritten as instructed. Include existing content that the instruction "
    "does not ask you to change; the application will replace the original note with your response.";
constexpr std::string_view kAppendInstruction =
    "Return only the new content to append. Do not repeat or rewrite the existing note. The application will keep "
    "the original note and add your response to its end.";

// What one proposal takes from the archive, gathered in one go so that the lock can be released
// before the model is asked.
struct NoteInputs {
  std::string title;
  std::string plain_text;
  store::Settings settings;
  store::Source source;
};

// Every read happens under a single lock, so the settings, source and note belong to the same
// moment. The lock ends with this function. The first call is made only for its status: if the
// document cannot be read, that error is returned before the settings are loaded.
Result<NoteInputs> read_note(store::ArchiveDb& archive, std::string_view doc_id) {
  auto lock = archive.lock();
  store::Connection& conn = *lock;
  BM_TRY_STATUS(store::get_document(conn, doc_id));
  NoteInputs in;
  BM_TRY(in.settings, store::load_settings(conn));
  BM_TRY(auto with_source, store::get_document_with_source(conn, doc_id));
  in.source = std::move(with_source.source);
  BM_TRY(auto note, store::load_authored_note(conn, doc_id));
  in.title = std::move(note.title);
  in.plain_text = std::move(note.plain_text);
  return in;
}

// The provider's answer, with anything it throws turned into the command's
// error rather than escaping the task.
Result<AnswerOutput> ask_whole(const AnswerProvider& provider, const std::string& system, const std::string& user,
                               const CancelFlag& cancel) {
  // The sink drops the streamed pieces, because the caller uses only the finished text in the
  // returned output. The catch takes any thrown type, so a failure reaches the caller as an
  // ordinary Result.
  try {
    return provider.answer_with_cancel(system, user, cancel, [](std::string_view) {});
  } catch (...) {
    return fail(error_from_thrown(std::current_exception(), "edit task: "));
  }
}

}  // namespace

const std::string_view kEditSystemBase =
    "You are editing a note its author wrote. Do what they ask and nothing else.\n"
    "\n"
    "WHAT YOU GET\n"
    "The note's current content, an instruction, and an explicit edit mode selected by the author. The mode controls the output scope; do not infer a different mode from the instruction.\n"
    "\n"
    "WHAT YOU RETURN\n"
    "Only the text that should result. No preamble, no explanation of what you did, no \"here is the revised note\". The author sees your output in place, so anything about your own process is noise in their note.\n"
    "\n"
    "FORMATTING\n"
    "Markdown, and only this much of it: # ## ### headings, - bullets, 1. numbered lists, > quotes, **bold**, *italic*. Nothing else survives the conversion — no tables, no code fences, no links unless the author's own text had them, no horizontal rules.\n"
    "\n"
    "WHAT TO RETURN IN APPEND MODE\n"
    "Only the new material. The application puts it where the author asked. In append mode the application adds your response after the existing note. Repeating the existing note would duplicate it.\n"
    "\n"
    "WHAT TO RETURN IN REPLACE MODE\n"
    "The whole of what you were given, changed as asked.\n"
    "\n"
    "THE RULES THAT DO NOT BEND\n"
    "Work only from the note. If the instruction asks for something the note does not contain, say so in one plain sentence rather than inventing it — this is the author's own record and a plausible invention is worse than nothing.\n"
    "In replace mode, never drop the author's content to make your output tidier. Reformatting is not summarising. Keep their words where the instruction does not ask you to change them.\n"
    "In append mode, the existing note is context only: return only the new material, not a revised copy of the note. You are editing their note, not writing your own.";

// The mode must match exactly, including case: "Replace" gives none. A new mode needs its
// instruction here and also has to be admitted by the check in authored_note_propose_edit.
std::optional<std::string> edit_system_text(std::string_view mode) {
  std::string_view instruction;
  if (mode == "replace") instruction = kReplaceInstruction;
  else if (mode == "append") instruction = kAppendInstruction;
  else return std::nullopt;
  return fmt::format("{}\n\nSELECTED EDIT MODE: {}\n{}", kEditSystemBase, mode, instruction);
}

// Works byte by byte. Multi-byte UTF-8 characters pass through unchanged, apart from the control
// characters handled near the end. A title of A "b" comes out as "A \"b\"".
std::string quoted_title(std::string_view title) {
  std::string out = "\"";
  for (size_t i = 0; i < title.size(); ++i) {
    // Plain char may be signed; without the cast, bytes from 0x80 up would be negative and pass
    // the c < 0x20 test as control characters.
    unsigned char c = static_cast<unsigned char>(title[i]);
    // The backslash is escaped as well, so that a title holding a literal backslash and n stays
    // distinct from one holding a line break.
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c < 0x20 || c == 0x7f) {
      out += fmt::format("\\u{{{:x}}}", c);
    } else if (c == 0xc2 && i + 1 < title.size() && static_cast<unsigned char>(title[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(title[i + 1]) <= 0x9f) {
      // U+0080 to U+009F, the second block of control characters.
      out += fmt::format("\\u{{{:x}}}", static_cast<unsigned char>(title[i + 1]));
      ++i;
    } else {
      out += static_cast<char>(c);
    }
  }
  out += '"';
  return out;
}

std::string edit_user_text(std::string_view mode, std::string_view title, std::string_view note,
                           std::string_view instruction) {
  // Only the title is quoted and escaped. The note and the instruction go in as they are, trimmed
  // at both ends, so their line breaks and Markdown reach the model.
  return fmt::format("EDIT MODE: {}\n\nThe note is titled {}.\n\nTHE NOTE (existing content)\n\n{}\n\nINSTRUCTION\n\n{}",
                     mode, quoted_title(title), store::trim_unicode_space(note), store::trim_unicode_space(instruction));
}

Json edit_proposal_to_json(const EditProposal& p) {
  Json out = Json::object();
  out["markdown"] = p.markdown;
  out["mode"] = p.mode;
  out["vendor"] = json_opt(p.vendor);
  out["model"] = p.model;
  return out;
}

Result<EditProposal> authored_note_propose_edit(store::ArchiveDb& archive, std::string_view doc_id,
                                                std::string_view instruction_in, std::string_view mode,
                                                const EditServices& services) {
  // A view into the caller's text, which has to stay alive until the answer has come back.
  std::string_view instruction = store::trim_unicode_space(instruction_in);
  if (!store::shows_anything(instruction)) return fail(AppError::msg("Say what to change."));
  // Instruction and mode are checked before the archive is touched, so a bad request never takes
  // its lock.
  if (mode != "replace" && mode != "append") return fail(AppError::msg("Unknown edit mode."));
  BM_TRY(NoteInputs in, read_note(archive, doc_id));
  // Only a rewrite needs existing text; appending to an empty note is allowed.
  if (mode == "replace" && !store::shows_anything(in.plain_text))
    return fail(AppError::msg("This note is empty, so there is nothing to rewrite."));

  // Consent comes from this note's own source and is handed to the choice of provider, which can
  // fail here before any text is sent.
  AnswerConsent consent = source_answer_consent(in.source);
  BM_TRY(AnswerProviderPtr provider,
         choose_answer_provider(in.settings, consent, services.helper, services.secrets, services.addresses));
  // Nobody can cancel a proposal, so a model that falls silent must not hold it for ever.
  provider->set_silence_limit(services.silence_limit);
  // Taken once, so that the ledger entry, the token settlement and the returned proposal all name
  // the same model.
  std::string model = model_label(*provider);
  // None for the on-device provider, which skips both ledger steps below. A server of the user's
  // own has a label although it has no vendor, so its edits are recorded.
  std::optional<std::string> vendor_label = provider->vendor_label();

  // Providers without a budget skip this check. A need equal to the budget passes. Only the note
  // and the instruction are counted, in characters rather than bytes, and a note that is too long
  // is refused, not cut.
  if (auto budget = provider->excerpt_budget()) {
    int64_t needed = char_count(in.plain_text) + char_count(instruction);
    if (*budget < needed)
      return fail(AppError::msg(fmt::format(
          "This note is longer than the context window set for this model ({} characters against about {}). "
          "Raise the context window in Settings \u2192 Answering, or use a model with more room.",
          needed, *budget)));
  }
  // Comes before the ledger entry, so an unreadable key or a server with no model chosen leaves no
  // record of a request that was not made.
  BM_TRY_STATUS(provider->check_ready());
  // The entry is written before the request goes out. If writing it fails, the edit still goes
  // ahead and the log has a warning.
  if (vendor_label)
    if (auto recorded = record_llm_processing(archive, doc_id, text_use_entry(*vendor_label, "edit", model)); !recorded)
      logger()->warn("could not record the edit in the ledger doc={} error={}", doc_id, recorded.error().message());

  // The mode is checked again where the prompt is built, as the request is.
  std::optional<std::string> system = edit_system_text(mode);
  // Also guards the dereference of system in the call below.
  if (!system) return fail(AppError::msg("Unknown edit mode."));
  std::string user = edit_user_text(mode, in.title, in.plain_text, instruction);
  // Blocks until the answer is complete, the silence limit runs out or the cancel flag ends it.
  // The archive lock was released when read_note returned.
  BM_TRY(AnswerOutput answer, ask_whole(*provider, *system, user, services.cancel));

  // Settled before the answer's text is checked, so reported tokens are counted even when the text
  // is then refused. Without a usage report the first entry stays as it was written.
  if (vendor_label && answer.usage)
    if (!settle_text_use(archive, doc_id, *vendor_label, "edit", *answer.usage, model))
      logger()->warn("could not settle the edit's tokens doc={}", doc_id);

  BM_TRY_STATUS(require_answer_text(*provider, answer.text));

  EditProposal out;
  out.markdown = std::string(store::trim_unicode_space(answer.text));
  out.mode = std::string(mode);
  out.vendor = provider_display_vendor(*provider);
  // Moved only here, since the settlement above still reads it.
  out.model = std::move(model);
  return out;
}

}  // namespace bm::ask
