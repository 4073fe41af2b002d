// Excerpt blocks, the budget cut and the user text of a question.
#include "ask/prompt.h"

#include <fmt/format.h>

#include "core/utf8.h"
#include "store/local_date.h"
#include "store/text_trim.h"

namespace bm::ask {

namespace {

// The speaker list may be shorter than the passage list, and is empty by default, so an index past
// its end gives an empty name, which format_excerpt_block writes as no prefix. The view borrows
// from the vector.
std::string_view speaker_at(const std::vector<std::string>& speakers, size_t i) {
  return i < speakers.size() ? std::string_view(speakers[i]) : std::string_view();
}

}  // namespace

int64_t char_count(std::string_view text) { return static_cast<int64_t>(utf8_char_count(text)); }

std::string_view source_kind_label(store::SourceKind kind) {
  using K = store::SourceKind;
  switch (kind) {
    case K::Plaud: return "Plaud";
    case K::HiDock: return "HiDock";
    case K::HiDockUsb: return "HiDock over USB";
    case K::ReMarkable: return "reMarkable";
    case K::ReMarkableUsb: return "reMarkable over USB";
    case K::Inq: return "inq";
    case K::LocalFolder: return "Folder";
    case K::Recorder: return "Recorder";
    case K::Authored: return "Authored";
    case K::Sample: return "Sample notes";
  }
  // Reached only by a value that the switch does not name.
  return "Folder";
}

std::string format_excerpt_block(const search::Passage& passage, std::string_view speaker) {
  std::string prefix = speaker.empty() ? std::string() : fmt::format("{}: ", speaker);
  return fmt::format("[[c:{}]] {} \u00b7 {} \u00b7 {}\n{}{}", passage.id, passage.title,
                     store::format_local_date(passage.captured_at), source_kind_label(passage.source_kind), prefix,
                     store::trim_unicode_space(passage.text));
}

size_t count_fitting_excerpts(const std::vector<search::Passage>& passages, std::optional<int64_t> budget,
                              const std::vector<std::string>& speakers) {
  // Returning early for an empty list also keeps passages[0] below from reading past the end.
  if (!budget || passages.empty()) return passages.size();
  // The first block is counted but not compared, so it is kept even when it alone exceeds the
  // budget.
  int64_t n = char_count(format_excerpt_block(passages[0], speaker_at(speakers, 0)));
  for (size_t i = 1; i < passages.size(); ++i) {
    // 7 is the length of the separator in join_excerpt_blocks and must change with it. Blocks of
    // 500, 400 and 400 characters add up to 500, 907 and 1314, so a budget of 1200 keeps two.
    n += char_count(format_excerpt_block(passages[i], speaker_at(speakers, i))) + 7;
    if (n > *budget) return i;
  }
  return passages.size();
}

std::string join_excerpt_blocks(const std::vector<search::Passage>& passages, const std::vector<std::string>& speakers) {
  std::string out;
  for (size_t i = 0; i < passages.size(); ++i) {
    if (i > 0) out += "\n\n---\n\n";
    out += format_excerpt_block(passages[i], speaker_at(speakers, i));
  }
  return out;
}

// The budget count covers blocks and their separators, not the question or the wording added here.
std::string ask_user_text(std::string_view question, std::string_view excerpt_text) {
  return fmt::format(
      "Question: {}\n\nExcerpts from the archive:\n\n{}\n\n---\n\nAnswer the question above, using only these "
      "excerpts.\n\nQuestion: {}",
      question, excerpt_text, question);
}

}  // namespace bm::ask
