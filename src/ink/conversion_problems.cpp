// The sentences a conversion leaves on its note.
#include "ink/conversion_problems.h"

#include <cctype>

#include <fmt/format.h>

namespace bm::ink {
namespace {

// "3", "2 and 5", "1, 2 and 5", the first ten and how many more.
std::string page_list(const std::vector<int64_t>& pages) {
  // Past ten pages the list is cut: pages 1 to 12 come out as the first ten, all joined by commas,
  // then " and 2 more".
  constexpr size_t kNamed = 10;
  std::string out;
  const size_t named = std::min(pages.size(), kNamed);
  for (size_t i = 0; i < named; ++i) {
    // " and " goes before the last number only when that number really ends the list: 1, 2, 5 gets
    // a comma before 2 and " and " before 5. In a cut list every separator is a comma, since the
    // tail added after the loop brings its own "and".
    if (i > 0) out += i + 1 == named && pages.size() <= kNamed ? " and " : ", ";
    out += std::to_string(pages[i]);
  }
  if (pages.size() > kNamed) out += fmt::format(" and {} more", pages.size() - kNamed);
  return out;
}

// "Page 3 of “file”" or "Pages 2 and 5 of “file”".
std::string pages_of(const std::vector<int64_t>& pages, std::string_view file) {
  // written_by_conversion recognises these sentences by their opening word and the digit after it.
  // If the wording here changes without that check, sentences of an earlier conversion are taken
  // for fetched text and pile up on the note. The list must not be empty, or no number follows the
  // word.
  return fmt::format("{} {} of “{}”", pages.size() == 1 ? "Page" : "Pages", page_list(pages), file);
}

template <class T>
std::vector<int64_t> numbers(const std::vector<T>& items) {
  std::vector<int64_t> out;
  for (const T& item : items) out.push_back(item.page);
  return out;
}

// A line a conversion wrote: "Page 3 …" or "Pages 2 and 5 …".
bool written_by_conversion(std::string_view line) {
  // Both leads are needed, because "Page " with its space does not match "Pages 2". The digit test
  // lets a fetched line such as "Page missing" stay, and the size test comes first so that the
  // index is in range.
  for (std::string_view lead : {"Page ", "Pages "})
    if (line.starts_with(lead) && line.size() > lead.size() &&
        std::isdigit(static_cast<unsigned char>(line[lead.size()])))
      return true;
  return false;
}

}  // namespace

// Each kind of problem adds at most one sentence, in a fixed order, and each sentence starts with
// pages_of so that the next conversion can find and drop it.
std::string conversion_problems_text(const ConversionProblems& p, std::string_view file) {
  std::vector<std::string> lines;
  if (!p.undrawn.empty()) {
    const bool one = p.undrawn.size() == 1;
    lines.push_back(fmt::format("{} could not be drawn{}{}, so there was no picture to read: {} text is missing; "
                                "the rest of the note is not.",
                                pages_of(p.undrawn, file), p.drawn_from_strokes ? " from its strokes" : "",
                                p.undrawn_why.empty() ? std::string() : fmt::format(" ({})", p.undrawn_why),
                                one ? "its" : "their"));
  }
  if (!p.redrawn.empty())
    lines.push_back(fmt::format("{} had lost {} picture from the archive's media folder, so the note's pages were "
                                "drawn again.",
                                pages_of(p.redrawn, file), p.redrawn.size() == 1 ? "its" : "their"));
  // A single page is told with its own two counts. Several pages share one sentence with one
  // figure, taken from the first entry.
  if (p.cut.size() == 1) {
    const ConversionProblems::Cut& c = p.cut.front();
    lines.push_back(fmt::format("{} holds {} characters of text, more than one page is read to: the first {}, from "
                                "its top, are in the note, and the rest of the page is not.",
                                pages_of({c.page}, file), c.characters, c.read));
  } else if (!p.cut.empty()) {
    lines.push_back(fmt::format("{} hold more text than one page is read to: each is in the note up to its first "
                                "{} characters, from its top, and the rest of those pages is not.",
                                pages_of(numbers(p.cut), file), p.cut.front().read));
  }
  if (!p.unread.empty()) {
    const bool one = p.unread.size() == 1;
    // One error speaks for the whole list, the first page's. The ending depends on text_under_ink:
    // either the printed text is absent, or the picture was read in its place.
    lines.push_back(fmt::format(
        "{}: the text layer could not be read ({}), so {}.", pages_of(numbers(p.unread), file),
        p.unread.front().error,
        p.text_under_ink ? (one ? "its printed text is not in the note" : "their printed text is not in the note")
                         : (one ? "the page was read from its picture instead"
                                : "those pages were read from their pictures instead")));
  }
  std::string out;
  for (const std::string& line : lines) out += (out.empty() ? "" : "\n") + line;
  return out;
}

std::optional<std::string> kept_before_conversion(const std::optional<std::string>& error) {
  if (!error) return std::nullopt;
  std::string kept;
  size_t start = 0;
  // The bound is inclusive so that an empty text still makes one pass. The last line sets end to
  // the size, so start becomes size + 1 and the loop stops. Blank lines are dropped too: "A", a
  // blank line and "Page 3 of …" leave just "A".
  while (start <= error->size()) {
    size_t end = error->find('\n', start);
    if (end == std::string::npos) end = error->size();
    std::string_view line(error->data() + start, end - start);
    if (!written_by_conversion(line) && !line.empty()) kept += (kept.empty() ? "" : "\n") + std::string(line);
    start = end + 1;
  }
  // A text made up only of conversion sentences becomes no text at all, not an empty string.
  if (kept.empty()) return std::nullopt;
  return kept;
}

std::optional<std::string> note_text_after_conversion(const std::optional<std::string>& kept,
                                                      std::string_view problems) {
  // With no new problems the kept text goes back as it came, so a conversion without problems also
  // clears the sentences of the one before it.
  if (problems.empty()) return kept;
  if (!kept || kept->empty()) return std::string(problems);
  return *kept + "\n" + std::string(problems);
}

}  // namespace bm::ink
