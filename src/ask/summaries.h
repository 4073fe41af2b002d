// Summaries of one note by template: the six templates and the system text
// they share, generation through the chosen answering back end (the note's
// passages cut to the back end's budget, citations checked), and the stored
// rows, one per note and template, that the inspector lists and deletes.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ask/answer_provider.h"
#include "core/json.h"
#include "store/archive_db.h"
#include "store/secrets.h"

namespace bm::ask {

enum class SummaryTemplate { Minutes, Actions, Lecture, Interview, DailyLog, Plain };

struct SummaryTemplateInfo {
  SummaryTemplate id;
  std::string_view id_text;
  std::string_view label;
  std::vector<std::string_view> headings;
  // The template's own instructions; "{HEADINGS}" stands for its headings.
  std::string_view shape;
};

// The six, in the order the inspector offers them.
const std::vector<SummaryTemplateInfo>& summary_template_list();
const SummaryTemplateInfo& summary_template_info(SummaryTemplate t);
// Exact, case-sensitive.
std::optional<SummaryTemplate> parse_summary_template(std::string_view text);
// [{"headings", "id", "label"}, ...].
Json summary_templates_json();

// 18 lines, 1,334 bytes, each line ending in a newline.
inline constexpr std::string_view SUMMARY_SYSTEM_TEXT =
    "You summarise one of the user's own notes — a voice recording they made or pages they wrote by hand — using ONLY the excerpts provided.\n"
    "\n"
    "CITATION FORMAT — MANDATORY.\n"
    "Each excerpt starts with an id in the form [[c:NN]].\n"
    "After EVERY line that draws on an excerpt, write that excerpt's id verbatim.\n"
    "A line drawn from an excerpt with no id after it is a formatting error.\n"
    "Cite ONLY ids that appear in the excerpts. Never invent one.\n"
    "Never write a timestamp, a date or a page number as a citation — the application resolves an id to the exact moment in the audio or the exact lines on the page.\n"
    "\n"
    "WHAT THE EXCERPTS ARE\n"
    "Voice excerpts came from automatic speech-to-text and contain errors. Handwriting excerpts came from handwriting recognition and are often worse on proper nouns. When a name or figure looks misheard, say so rather than repeating it confidently.\n"
    "Speaker names were assigned by the user, not heard in the audio.\n"
    "\n"
    "THE RULE THAT MATTERS MOST\n"
    "A summary is read INSTEAD of the recording. Nobody checks it. That makes an invented sentence here more dangerous than an invented answer to a question, because no one is looking for it.\n"
    "Write nothing the excerpts do not support. Where the recording is unclear, say it is unclear. An empty section is a finding; a filled one that should be empty is a fabrication.\n"
    "\n"
    "THE SHAPE\n";

// SUMMARY_SYSTEM_TEXT followed by the template's shape with its headings.
std::string summary_system_text(SummaryTemplate t);

struct Summary {
  std::string doc_id;
  SummaryTemplate template_id = SummaryTemplate::Plain;
  std::string text;
  std::string model;
  std::optional<std::string> vendor;
  int64_t created_at = 0;
  bool operator==(const Summary&) const = default;
};

// {"docId", "template", "text", "model", "vendor", "createdAt"}.
Json summary_to_json(const Summary& s);

// The note's summaries, newest first; an unknown note has none.
Result<std::vector<Summary>> summaries_for(store::ArchiveDb& archive, std::string_view doc_id);
// True when a row was deleted.
Result<bool> summary_delete(store::ArchiveDb& archive, std::string_view doc_id, std::string_view template_text);

// What generation needs besides the archive. The program passes the helper
// and the keyring and keeps the rest; tests point the addresses at loopback
// servers and shorten the silence limit.
struct SummaryServices {
  std::filesystem::path helper;
  std::shared_ptr<store::SecretStore> secrets;
  AnswerAddresses addresses;
  std::chrono::milliseconds silence_limit = kUncancellableSilenceLimit;
  // Set when the program closes: the model's answer is given up.
  CancelFlag cancel;
};

// Writes (or rewrites) the note's summary in the template and returns it.
// The archive lock is never held while the model writes.
Result<Summary> summary_generate(store::ArchiveDb& archive, std::string_view doc_id, std::string_view template_text,
                                 const SummaryServices& services);

}  // namespace bm::ask
