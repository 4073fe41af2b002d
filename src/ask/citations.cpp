// Citation checking and the streaming hold-back: byte-level scans over
// UTF-8 text, linear in its length.
#include "ask/citations.h"

#include <charconv>
#include <limits>
#include <optional>
#include <unordered_set>

#include "core/text.h"
#include "core/utf8.h"
#include "store/text_trim.h"

namespace bm::ask {

namespace {

using store::trim_unicode_space;

struct Marker {
  size_t start = 0;
  size_t end = 0;  // one past the last "]"
  std::string_view body;
};

// The first byte at or after `pos` that does not begin a white-space code
// point (invalid UTF-8 stops the skip, as trimming does).
size_t skip_unicode_space(std::string_view text, size_t pos, size_t end) {
  while (pos < end) {
    size_t len = utf8_sequence_length(static_cast<uint8_t>(text[pos]));
    char32_t c = 0;
    if (pos + len > end || !utf8_decode_at(text, pos, len, c) || !store::is_unicode_space(c)) break;
    pos += len;
  }
  return pos;
}

// One pass: the next "]]" and the next newline only move forward as the scan
// does, so no stretch of the text is searched twice, however many "[[" it
// holds. The white space skipped after one "[[" ends before the next "[["
// (a "[" is no white space), so those skips never overlap either.
std::vector<Marker> find_markers(std::string_view text) {
  std::vector<Marker> out;
  if (text.size() < 5) return out;
  size_t close = 0;
  size_t newline = 0;
  bool close_known = false, newline_known = false;
  size_t i = 0;
  while (i + 4 <= text.size()) {
    if (text[i] != '[' || text[i + 1] != '[') {
      ++i;
      continue;
    }
    size_t inner = i + 2;
    if (!close_known || close < inner) {
      close = text.find("]]", inner);
      close_known = true;
    }
    if (close == std::string_view::npos) break;  // no later "[[" can close either
    if (!newline_known || newline < inner) {
      newline = text.find('\n', inner);
      newline_known = true;
    }
    if (newline == std::string_view::npos || newline > close) {
      size_t first = skip_unicode_space(text, inner, close);
      if (first + 2 <= close && text[first] == 'c' && text[first + 1] == ':') {
        std::string_view body = text.substr(first + 2, close - (first + 2));
        out.push_back({i, close + 2, trim_unicode_space(body)});
        i = close + 2;
        continue;
      }
    }
    ++i;
  }
  return out;
}

// A signed decimal: optional sign, at least one ASCII digit, nothing else,
// within 64 bits.
std::optional<int64_t> parse_id(std::string_view piece) {
  piece = trim_unicode_space(piece);
  if (piece.starts_with("c:")) piece = trim_unicode_space(piece.substr(2));
  bool negative = false;
  if (!piece.empty() && (piece[0] == '+' || piece[0] == '-')) {
    negative = piece[0] == '-';
    piece.remove_prefix(1);
  }
  if (piece.empty()) return std::nullopt;
  uint64_t magnitude = 0;
  for (char c : piece) {
    if (c < '0' || c > '9') return std::nullopt;
    uint64_t digit = static_cast<uint64_t>(c - '0');
    if (magnitude > (std::numeric_limits<uint64_t>::max() - digit) / 10) return std::nullopt;
    magnitude = magnitude * 10 + digit;
  }
  constexpr uint64_t kMaxPositive = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  if (negative) {
    if (magnitude > kMaxPositive + 1) return std::nullopt;
    return magnitude == kMaxPositive + 1 ? std::numeric_limits<int64_t>::min()
                                         : -static_cast<int64_t>(magnitude);
  }
  if (magnitude > kMaxPositive) return std::nullopt;
  return static_cast<int64_t>(magnitude);
}

std::vector<int64_t> marker_ids(std::string_view body) {
  std::vector<int64_t> ids;
  size_t pos = 0;
  for (;;) {
    size_t comma = body.find(',', pos);
    std::string_view piece = body.substr(pos, comma == std::string_view::npos ? std::string_view::npos : comma - pos);
    if (auto id = parse_id(piece)) ids.push_back(*id);
    if (comma == std::string_view::npos) break;
    pos = comma + 1;
  }
  return ids;
}

std::string collapse_spaces(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == ' ' && i > 0 && text[i - 1] == ' ') continue;
    out.push_back(text[i]);
  }
  return out;
}

}  // namespace

CitationCheck check_citations(std::string_view text, const std::vector<int64_t>& given_ids) {
  std::unordered_set<int64_t> given(given_ids.begin(), given_ids.end());
  std::unordered_set<int64_t> cited;
  CitationCheck result;
  std::string rebuilt;
  rebuilt.reserve(text.size());
  size_t copied = 0;
  for (const Marker& m : find_markers(text)) {
    rebuilt.append(text.substr(copied, m.start - copied));
    copied = m.end;
    std::vector<int64_t> ids = marker_ids(m.body);
    if (ids.empty()) {
      result.dropped_ids.emplace_back(m.body);
      continue;
    }
    for (int64_t id : ids) {
      if (!given.contains(id)) {
        result.dropped_ids.push_back(std::to_string(id));
        continue;
      }
      rebuilt.append("[[c:").append(std::to_string(id)).append("]]");
      if (cited.insert(id).second) result.cited_ids.push_back(id);
    }
  }
  rebuilt.append(text.substr(copied));

  std::string tidy = collapse_spaces(rebuilt);
  for (auto [from, to] : {std::pair<std::string_view, std::string_view>{" .", "."},
                          {" ,", ","},
                          {" ;", ";"},
                          {" )", ")"},
                          {"( ", "("}})
    tidy = replace_all(tidy, from, to);
  result.text = std::move(tidy);
  return result;
}

bool has_words(std::string_view text) {
  size_t from = 0;
  for (const Marker& m : find_markers(text)) {
    if (store::says_anything(text.substr(from, m.start - from))) return true;
    from = m.end;
  }
  return store::says_anything(text.substr(from));
}

// Only the window at the end is searched, and the walk back over a run of
// "[" stops where the previous walk began (text already received never
// changes), so a long answer streamed in small pieces stays linear.
void StreamHoldBack::push(std::string_view piece) {
  if (cancelled_ && cancelled_->load()) return;
  buffer_.append(piece);
  size_t len = buffer_.size();
  size_t window_start = len > kHoldBackWindow ? len - kHoldBackWindow : 0;
  std::string_view window = std::string_view(buffer_).substr(window_start);
  size_t cut = len;
  size_t in_window = window.rfind('[');
  if (in_window != std::string_view::npos && window.substr(in_window).find("]]") == std::string_view::npos) {
    size_t last_open = window_start + in_window;
    size_t run = last_open + 1 == run_end_ ? run_start_ : last_open;
    while (run > 0 && buffer_[run - 1] == '[') {
      if (run == run_end_) {
        run = run_start_;
        break;
      }
      --run;
    }
    run_start_ = run;
    run_end_ = last_open + 1;
    if (run == 0) return;
    cut = run;
  }
  if (!spoke_) {
    // Each stretch is looked at once: a wordless one ends after a blank or a
    // whole marker (a trailing "[" is held back above), so no marker
    // straddles two.
    if (cut <= wordless_) return;
    if (!has_words(std::string_view(buffer_).substr(wordless_, cut - wordless_))) {
      wordless_ = cut;
      return;
    }
    spoke_ = true;
  }
  if (cut > emitted_) {
    std::string_view out = std::string_view(buffer_).substr(emitted_, cut - emitted_);
    emitted_ = cut;
    emit_(out);
  }
}

}  // namespace bm::ask
