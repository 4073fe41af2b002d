// Reassembles dotted quads from number words, digits and "dot"/"point".
#include "search/spoken_addresses.h"

#include <cstdint>
#include <limits>

#include "search/ip_address.h"

namespace bm::search {

namespace {

enum class WordClass { Separator, Number, NumberWord, Other };

struct ClassifiedWord {
  WordClass cls = WordClass::Other;
  uint64_t value = 0;  // Number and NumberWord
  bool hundred = false;
};

bool is_separator(const Word& word, const std::string& n) {
  return word.text == "." || n == "point" || n == "dot";
}

ClassifiedWord classify(const Word& word, const std::string& n) {
  if (is_separator(word, n)) return {WordClass::Separator};
  if (!n.empty() && n.size() <= 3 &&
      n.find_first_not_of("0123456789") == std::string::npos)
    return {WordClass::Number, std::stoull(n)};
  if (n == "hundred") return {WordClass::NumberWord, 0, true};
  if (auto v = number_word(n)) return {WordClass::NumberWord, *v};
  if (auto v = tens_word(n)) return {WordClass::NumberWord, *v};
  return {};
}

constexpr uint64_t kMax32 = std::numeric_limits<uint32_t>::max();

// Reads one octet at words[i]; advances i past it. Nothing when no octet starts
// there or its value leaves the 32-bit range.
std::optional<uint64_t> read_octet(const std::vector<ClassifiedWord>& words, size_t& i) {
  if (i >= words.size()) return std::nullopt;
  if (words[i].cls == WordClass::Number) return words[i++].value;
  if (words[i].cls != WordClass::NumberWord || words[i].hundred) return std::nullopt;
  uint64_t value = 0;
  while (i < words.size() && words[i].cls == WordClass::NumberWord) {
    value = words[i].hundred ? value * 100 : value + words[i].value;
    if (value > kMax32) return std::nullopt;
    ++i;
  }
  return value;
}

}  // namespace

std::vector<Identifier> find_spoken_ipv4(std::string_view text, const std::vector<Word>& words,
                                         const std::vector<std::string>& normalized) {
  // Four octets need three separators between them: a text with fewer (most
  // of them) is left before every word is classified.
  size_t separators = 0;
  for (size_t i = 0; i < words.size(); ++i)
    if (is_separator(words[i], normalized[i])) ++separators;
  if (separators < 3) return {};
  std::vector<ClassifiedWord> classes;
  classes.reserve(words.size());
  for (size_t i = 0; i < words.size(); ++i) classes.push_back(classify(words[i], normalized[i]));

  std::vector<Identifier> found;
  size_t i = 0;
  while (i < classes.size()) {
    if (classes[i].cls != WordClass::Number && classes[i].cls != WordClass::NumberWord) {
      ++i;
      continue;
    }
    size_t start = i;
    size_t cursor = i;
    size_t last_octet_end = i;  // one past the last word of the last octet read
    std::vector<uint64_t> octets;
    while (true) {
      auto octet = read_octet(classes, cursor);
      if (!octet) break;
      octets.push_back(*octet);
      last_octet_end = cursor;
      if (cursor < classes.size() && classes[cursor].cls == WordClass::Separator)
        ++cursor;
      else
        break;
    }
    if (octets.size() == 4 && octets[0] <= 255 && octets[1] <= 255 && octets[2] <= 255 &&
        octets[3] <= 255) {
      uint32_t address = static_cast<uint32_t>((octets[0] << 24) | (octets[1] << 16) |
                                               (octets[2] << 8) | octets[3]);
      Identifier id;
      id.kind = IdentifierKind::Ipv4;
      id.text = std::string(text.substr(words[start].begin,
                                        words[last_octet_end - 1].end - words[start].begin));
      id.norm = format_ipv4(address);
      id.confidence = kConfidenceDerived;
      id.family = AddressFamily::V4;
      id.addr_lo = id.addr_hi = ipv4_mapped(address);
      found.push_back(std::move(id));
    }
    i = std::max(cursor, start + 1);
  }
  return found;
}

}  // namespace bm::search
