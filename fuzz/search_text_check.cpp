// Invariants of identifier extraction and date reading on any input.
#include "search_text_check.h"

#include <set>
#include <string_view>
#include <utility>

#include "search/dates.h"
#include "search/identifiers.h"
#include "search/ip_address.h"
#include "search/words.h"

namespace bm::fuzz {

using namespace bm::search;

namespace {

// Checks one identifier against the text it came from and against its own fields: the norm has to
// agree with the parsed address or day number stored beside it. Returns the first broken rule, or
// nothing.
std::optional<std::string> check_identifier(std::string_view input, const Identifier& id) {
  if (id.text.empty()) return "empty text";
  if (id.norm.empty()) return "empty norm";
  if (input.find(id.text) == std::string_view::npos) return "text not taken from the input: " + id.text;
  if (id.confidence > kConfidenceRepaired) return "confidence out of range";
  bool address = id.kind == IdentifierKind::Ipv4 || id.kind == IdentifierKind::Ipv6 ||
                 id.kind == IdentifierKind::Cidr;
  // An address kind must have all three fields, and any other kind must not have all three. The
  // dereferences of addr_lo and addr_hi below rely on this.
  if (address != (id.family.has_value() && id.addr_lo.has_value() && id.addr_hi.has_value()))
    return "address fields do not match kind " + id.norm;
  if (address && *id.addr_lo > *id.addr_hi) return "range runs backwards " + id.norm;
  // The IPv4 address sits in the last four of the 16 bytes, highest byte first: 10, 0, 0, 1 gives
  // 0x0A000001. A norm that does not parse yields an empty optional, which also counts as
  // different.
  if (id.kind == IdentifierKind::Ipv4 && parse_ipv4(id.norm) != std::optional<uint32_t>(
                                             (uint32_t((*id.addr_lo)[12]) << 24) |
                                             (uint32_t((*id.addr_lo)[13]) << 16) |
                                             (uint32_t((*id.addr_lo)[14]) << 8) |
                                             uint32_t((*id.addr_lo)[15])))
    return "ipv4 norm does not read back " + id.norm;
  if (id.kind == IdentifierKind::Ipv6) {
    // Checked in both directions: the norm parses to the stored address, and formatting that
    // address gives the same norm, so one address cannot appear under two spellings.
    auto back = parse_ipv6(id.norm);
    if (!back || *back != *id.addr_lo || format_ipv6(*back) != id.norm)
      return "ipv6 norm is not canonical " + id.norm;
  }
  if (id.kind == IdentifierKind::Date) {
    if (id.month < 1 || id.month > 12 || id.day < 1 || id.day > 31) return "date out of range " + id.norm;
    // A date may lack a day number, but not if its year was inferred.
    if (id.epoch_day) {
      CivilDate c = civil_from_days(*id.epoch_day);
      if (format_civil_date(c) != id.norm) return "day number disagrees with norm " + id.norm;
    } else if (id.year_inferred) {
      return "inferred year without a day number " + id.norm;
    }
  } else if (id.month || id.day || id.epoch_day) {
    return "date fields on a non-date " + id.norm;
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> check_search_text(const uint8_t* data, size_t size) {
  // The first two bytes pick an optional reference date; the rest is the text.
  std::optional<CivilDate> reference;
  // An odd first byte turns the reference on. Bytes 1 and 0 give 256 * 7 - 100000 = day -98208,
  // and 255 and 255 give day 358745, so references lie a whole number of weeks apart on both sides
  // of day 0.
  if (size >= 2 && data[0] & 1) {
    int64_t day = (int64_t(data[0]) << 8 | data[1]) * 7 - 100000;
    reference = civil_from_days(day);
  }
  // An input of one byte is all text and has no reference date.
  size_t skip = size >= 2 ? 2 : 0;
  std::string_view text(reinterpret_cast<const char*>(data) + skip, size - skip);

  auto ids = extract_identifiers(text, reference);
  if (ids.size() > kMaxIdentifiersPerText) return "more identifiers than the cap";
  // Uniqueness is per kind and norm together, so two kinds may share a norm.
  std::set<std::pair<IdentifierKind, std::string>> seen;
  for (const auto& id : ids) {
    if (!seen.emplace(id.kind, id.norm).second) return "duplicate " + id.norm;
    if (auto problem = check_identifier(text, id)) return problem;
  }
  if (extract_identifiers(text, reference) != ids) return "extraction is not deterministic";

  auto words = split_words(text);
  for (const auto& w : words) {
    // Word ranges are byte offsets with an exclusive end. The end is tested against the text size
    // before the slice is compared.
    if (w.text.empty() || w.end > text.size() || text.substr(w.begin, w.end - w.begin) != w.text)
      return "word range does not match its text";
    for (const auto& r : numeric_date_readings(w.text)) {
      if (r.month < 1 || r.month > 12 || r.day < 1 || r.day > 31) return "numeric reading out of range";
      // Each numeric reading is resolved with the same reference as the extraction; with none
      // there is nothing to infer a year from.
      DateFields f = date_fields(r, reference);
      if (f.year_inferred && !reference) return "year inferred without a reference";
    }
  }
  for (const auto& p : prose_date_candidates(words)) {
    if (p.begin >= p.end || p.end > text.size()) return "prose range out of the text";
    // A reading without a year is measured against 2024, a leap year, so 29 February is accepted
    // when no year is given.
    if (p.reading.day < 1 || p.reading.day > month_length(p.reading.year.value_or(2024), p.reading.month))
      return "prose day not valid for its month";
  }
  return std::nullopt;
}

}  // namespace bm::fuzz
