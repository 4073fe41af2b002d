// Invariants of citation checking and the streaming hold-back on any input.
// The first byte picks the ids that count as given; the rest is the model's
// text, streamed in pieces cut at every 0x1F byte.
#include <algorithm>
#include <atomic>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "ask/citations.h"
#include "fuzz_checks.h"

namespace bm::fuzz {

std::optional<std::string> check_citation_text(const uint8_t* data, size_t size) {
  if (size == 0) return std::nullopt;
  std::vector<int64_t> given;
  for (int bit = 0; bit < 8; ++bit)
    if (data[0] & (1u << bit)) given.push_back(bit == 7 ? -1 : bit * 3);
  std::string_view input(reinterpret_cast<const char*>(data + 1), size - 1);

  std::string text;
  std::vector<std::string> pieces(1);
  for (char c : input) {
    if (c == '\x1f') {
      pieces.emplace_back();
    } else {
      text.push_back(c);
      pieces.back().push_back(c);
    }
  }

  ask::CitationCheck check = ask::check_citations(text, given);
  std::set<int64_t> allowed(given.begin(), given.end());
  std::set<int64_t> seen;
  for (int64_t id : check.cited_ids) {
    if (!allowed.contains(id)) return "cited an id that was not given";
    if (!seen.insert(id).second) return "cited an id twice";
  }
  for (std::string_view left : {"  ", " .", " ,", " ;", " )", "( "})
    if (check.text.find(left) != std::string::npos) return "spacing left untidy: '" + std::string(left) + "'";
  if (ask::check_citations(text, given) != check) return "not deterministic";

  auto cancelled = std::make_shared<std::atomic<bool>>(false);
  std::string emitted;
  size_t emits = 0;
  ask::StreamHoldBack hold(cancelled, [&](std::string_view s) {
    emitted.append(s);
    ++emits;
  });
  for (const auto& piece : pieces) {
    size_t before = hold.emitted();
    hold.push(piece);
    if (hold.emitted() < before) return "emitted length went down";
    if (hold.emitted() != emitted.size()) return "emitted length disagrees with what was sent";
    if (hold.received().compare(0, emitted.size(), emitted) != 0) return "sent text is not a prefix of the stream";
    std::string_view rest = std::string_view(hold.received()).substr(hold.emitted());
    // What waits is a possible marker, or, while nothing went out yet,
    // leading blanks and markers waiting for a word (then a possible marker).
    if (!rest.empty() && rest.front() != '[') {
      if (hold.emitted() > 0) return "held back text that is not a possible marker";
      bool wordless = !ask::has_words(rest);
      for (size_t k = rest.find('['); !wordless && k != std::string_view::npos; k = rest.find('[', k + 1))
        wordless = !ask::has_words(rest.substr(0, k));
      if (!wordless) return "held back words";
    }
  }
  if (hold.received() != text) return "pieces lost on the way";
  size_t emits_before = emits;
  cancelled->store(true);
  hold.push("after the cancel");
  if (emits != emits_before || hold.received() != text) return "a piece after the cancel was used";
  return std::nullopt;
}

}  // namespace bm::fuzz
