// RTF is read in one pass with a stack of group states. Bytes of text (literal
// or \'hh) are gathered and decoded together through the document's code page
// with an ICU converter, so double-byte code pages decode whole characters;
// \uN adds UTF-16 units directly and skips its \ucN fallback characters.
#include "helper/rtf_reader.h"

#include <array>
#include <map>
#include <memory>
#include <vector>

#include <fmt/format.h>
#include <unicode/ucnv.h>
#include <unicode/unistr.h>

namespace bm::helper {
namespace {

struct ConverterCloser {
  void operator()(UConverter* c) const { ucnv_close(c); }
};
using Converter = std::unique_ptr<UConverter, ConverterCloser>;

// The first name ICU can open wins: 65001 tries UTF-8, windows-65001, cp65001, then ibm-65001. The
// result is empty when none opens.
Converter open_code_page(int code_page) {
  std::vector<std::string> names;
  if (code_page == 65001) names.push_back("UTF-8");
  if (code_page == 10000) names.push_back("macintosh");
  names.push_back(fmt::format("windows-{}", code_page));
  names.push_back(fmt::format("cp{}", code_page));
  names.push_back(fmt::format("ibm-{}", code_page));
  for (const auto& name : names) {
    UErrorCode status = U_ZERO_ERROR;
    Converter c(ucnv_open(name.c_str(), &status));
    if (U_SUCCESS(status) && c) return c;
  }
  return {};
}

// Destinations whose text the reader does not show, even without \*.
bool is_hidden_destination(std::string_view word) {
  static constexpr std::string_view kHidden[] = {
      "annotation", "atnauthor", "atnid", "author", "bkmkend", "bkmkstart", "buptim", "colortbl", "comment",
      "creatim", "datafield", "datastore", "docvar", "falt", "fldinst", "filetbl", "fonttbl", "footer",
      "footerf", "footerl", "footerr", "footnote", "ftncn", "ftnsep", "ftnsepc", "generator", "header",
      "headerf", "headerl", "headerr", "info", "keywords", "latentstyles", "listoverridetable",
      "listtable", "nonshppict", "objclass", "objdata", "objname", "operator", "pict", "printim",
      "private", "revtbl", "revtim", "rsidtbl", "shpinst", "stylesheet", "subject", "tc", "template",
      "themedata", "title", "txe", "userprops", "xe", "xmlnstbl", "colorschememapping", "mmathPr",
      "pgdsctbl",
  };
  for (auto h : kHidden) {
    if (h == word) return true;
  }
  return false;
}

// Control words that stand for a character.
const char16_t* symbol_for(std::string_view word) {
  static const std::map<std::string_view, const char16_t*> kSymbols = {
      {"par", u"\n"},         {"sect", u"\n"},        {"page", u"\n"},      {"line", u"\u2028"},
      {"tab", u"\t"},         {"cell", u"\n"},        {"nestcell", u"\n"},  {"row", u"\n"},
      {"nestrow", u"\n"},     {"emdash", u"\u2014"},  {"endash", u"\u2013"}, {"bullet", u"\u2022"},
      {"lquote", u"\u2018"},  {"rquote", u"\u2019"},  {"ldblquote", u"\u201C"}, {"rdblquote", u"\u201D"},
      {"emspace", u"\u2003"}, {"enspace", u"\u2002"}, {"qmspace", u"\u2005"}, {"zwj", u"\u200D"},
      {"zwnj", u"\u200C"},    {"ltrmark", u"\u200E"}, {"rtlmark", u"\u200F"}, {"zwbo", u"\u200B"},
  };
  auto it = kSymbols.find(word);
  return it == kSymbols.end() ? nullptr : it->second;
}

// Gives -1 for a character that is not a hex digit, so the caller can tell it from the digit 0.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool is_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// A new group starts as a copy of its parent, so a hidden destination also hides the groups inside
// it, and closing a group brings back the outer values.
struct GroupState {
  bool hidden = false;  // inside a destination whose text is not shown
  int uc = 1;           // fallback characters that follow \uN
};

class RtfParser {
 public:
  RtfParser(std::string_view in, const RtfLimits& limits) : in_(in), limits_(limits) {}

  // Needs input that starts with a brace. The state pushed here stands for that outermost group
  // and is not popped, so state() is valid throughout the parse.
  std::string run() {
    stack_.push_back(GroupState{});
    pos_ = 1;  // past the opening brace
    group_start_ = true;
    while (pos_ < in_.size() && !ended_) step();
    flush_bytes();
    // This constructor makes a read-only alias of out_ without copying, so out_ must stay
    // unchanged while text is in use; false says the buffer is not declared to be null-terminated.
    icu::UnicodeString text(false, reinterpret_cast<const UChar*>(out_.data()), static_cast<int32_t>(out_.size()));
    std::string utf8;
    text.toUTF8String(utf8);
    return utf8;
  }

 private:
  GroupState& state() { return stack_.back(); }

  void step() {
    char c = in_[pos_];
    if (c == '{') {
      ++pos_;
      open_group();
    } else if (c == '}') {
      ++pos_;
      close_group();
    } else if (c == '\\') {
      ++pos_;
      control();
      group_start_ = false;
    } else if (c == '\r' || c == '\n' || c == '\0') {
      ++pos_;  // line ends in the source carry no meaning
    } else {
      text_run();
      group_start_ = false;
    }
  }

  void open_group() {
    flush_bytes();
    fallback_left_ = 0;
    if (stack_.size() < limits_.max_depth) {
      stack_.push_back(state());
    } else {
      // Groups past the limit are only counted, so their closing braces still pair up. With a
      // limit of 512, the 513th level makes this 1 and its brace makes it 0 again, with stack_
      // untouched.
      ++overflow_;
    }
    group_start_ = true;
    star_ = false;
  }

  void close_group() {
    flush_bytes();
    fallback_left_ = 0;
    if (overflow_ > 0) {
      --overflow_;
    } else if (stack_.size() > 1) {
      stack_.pop_back();
    } else {
      ended_ = true;  // the document's own closing brace; what follows is not read
    }
    group_start_ = false;
    star_ = false;
  }

  // Plain bytes up to the next special character, taken in one go.
  void text_run() {
    std::size_t start = pos_;
    while (pos_ < in_.size()) {
      char c = in_[pos_];
      if (c == '{' || c == '}' || c == '\\' || c == '\r' || c == '\n' || c == '\0') break;
      ++pos_;
    }
    std::string_view run = in_.substr(start, pos_ - start);
    if (fallback_left_ > 0) {
      std::size_t skip = std::min<std::size_t>(fallback_left_, run.size());
      fallback_left_ -= static_cast<int>(skip);
      run.remove_prefix(skip);
    }
    if (!state().hidden) bytes_.append(run);
  }

  void control() {
    if (pos_ >= in_.size()) return;
    char c = in_[pos_];
    if (is_letter(c)) {
      std::size_t start = pos_;
      while (pos_ < in_.size() && is_letter(in_[pos_]) && pos_ - start < 32) ++pos_;
      std::string_view word = in_.substr(start, pos_ - start);
      bool has_param = false;
      bool negative = false;
      long long param = 0;
      // A minus sign belongs to the word only when a digit follows, so \par- leaves the hyphen to
      // be read as text.
      if (pos_ < in_.size() && in_[pos_] == '-' && pos_ + 1 < in_.size() && in_[pos_ + 1] >= '0' &&
          in_[pos_ + 1] <= '9') {
        negative = true;
        ++pos_;
      }
      std::size_t digits = 0;
      while (pos_ < in_.size() && in_[pos_] >= '0' && in_[pos_] <= '9') {
        // Digits after the tenth are consumed but not added, which keeps param far from
        // overflowing.
        if (digits < 10) param = param * 10 + (in_[pos_] - '0');
        ++digits;
        ++pos_;
      }
      has_param = digits > 0;
      if (negative) param = -param;
      if (pos_ < in_.size() && in_[pos_] == ' ') ++pos_;  // the delimiting space belongs to the word
      control_word(word, has_param, param);
      return;
    }
    ++pos_;
    control_symbol(c);
  }

  void control_word(std::string_view word, bool has_param, long long param) {
    if (word == "bin") {
      // Binary data is skipped unread, whatever bytes it holds.
      long long n = has_param && param > 0 ? param : 0;
      std::size_t left = in_.size() - pos_;
      // A length beyond the end of the input stops at the end: \bin100 with 40 bytes left moves on
      // by 40.
      pos_ += static_cast<std::size_t>(n) < left ? static_cast<std::size_t>(n) : left;
      // The word and all its data together count as a single fallback character.
      if (fallback_left_ > 0) --fallback_left_;
      return;
    }
    // Comes before the words are interpreted, so a \par standing in as fallback uses up one count
    // and adds no line break.
    if (fallback_left_ > 0) {
      --fallback_left_;
      return;
    }
    // A destination is the first word of its group; \* before it marks one
    // this reader need not know, whose text is never shown.
    if (star_ || (group_start_ && is_hidden_destination(word))) state().hidden = true;
    star_ = false;
    if (word == "uc") {
      state().uc = has_param && param >= 0 && param < 1000 ? static_cast<int>(param) : 1;
      return;
    }
    if (word == "u" && has_param) {
      flush_bytes();
      long long v = param < 0 ? param + 65536 : param;
      if (!state().hidden && v >= 0 && v <= 0xFFFF) out_.push_back(static_cast<char16_t>(v));
      fallback_left_ = state().uc;
      return;
    }
    if (word == "ansicpg" && has_param) {
      // Usually follows \ansi, which has already selected 1252, so the more exact page named here
      // takes over.
      set_code_page(static_cast<int>(param));
    } else if (word == "ansi") {
      set_code_page(1252);
    } else if (word == "mac") {
      set_code_page(10000);
    } else if (word == "pc") {
      set_code_page(437);
    } else if (word == "pca") {
      set_code_page(850);
    } else if (const char16_t* symbol = symbol_for(word)) {
      if (!state().hidden) {
        flush_bytes();
        out_.append(symbol);
      }
    }
  }

  void control_symbol(char c) {
    if (c == '\'') {
      int hi = pos_ < in_.size() ? hex_value(in_[pos_]) : -1;
      int lo = pos_ + 1 < in_.size() ? hex_value(in_[pos_ + 1]) : -1;
      if (hi < 0 || lo < 0) return;
      pos_ += 2;
      if (fallback_left_ > 0) {
        --fallback_left_;
        return;
      }
      // \'e9 gives 14 * 16 + 9 = 233, kept as a raw byte because it may be half of a double-byte
      // character.
      if (!state().hidden) bytes_.push_back(static_cast<char>(hi * 16 + lo));
      return;
    }
    if (c == '*') {
      // step() clears group_start_ right after this symbol, so star_ carries the mark on to the
      // next control word. A \* later in the group sets nothing.
      star_ = group_start_;
      return;
    }
    if (fallback_left_ > 0) {
      --fallback_left_;
      return;
    }
    if (state().hidden) return;
    switch (c) {
      case '\\':
      case '{':
      case '}':
        bytes_.push_back(c);
        break;
      case '~':
        flush_bytes();
        out_.push_back(u'\u00A0');
        break;
      case '_':
        flush_bytes();
        out_.push_back(u'\u2011');
        break;
      // A backslash before a line end is a paragraph break. With CR LF the CR is taken here and
      // step() skips the LF, so only one break comes out.
      case '\n':
      case '\r':
        flush_bytes();
        out_.push_back(u'\n');
        break;
      case '\t':
        bytes_.push_back('\t');
        break;
      default:
        break;  // \- (optional hyphen), \| and \: show nothing
    }
  }

  void set_code_page(int code_page) {
    if (code_page == code_page_) return;
    // Bytes gathered so far belong to the old page and must be decoded before the converter
    // changes. If the new page cannot be opened, the old converter and number both stay.
    flush_bytes();
    if (Converter c = open_code_page(code_page)) {
      converter_ = std::move(c);
      code_page_ = code_page;
    }
  }

  void flush_bytes() {
    if (bytes_.empty()) return;
    if (!converter_) converter_ = open_code_page(1252);
    if (!converter_) {
      bytes_.clear();
      return;
    }
    std::size_t old = out_.size();
    // Room for two units per byte plus 16, cut back below to what was written: 3 bytes after 10
    // units grow out_ to 32, and 3 decoded units leave 13. A failed conversion drops the whole
    // batch.
    out_.resize(old + bytes_.size() * 2 + 16);
    UErrorCode status = U_ZERO_ERROR;
    // Each batch starts afresh, so a lead byte cut off at the end of one cannot combine with the
    // first byte of the next.
    ucnv_reset(converter_.get());
    int32_t n = ucnv_toUChars(converter_.get(), reinterpret_cast<UChar*>(out_.data() + old),
                              static_cast<int32_t>(out_.size() - old), bytes_.data(),
                              static_cast<int32_t>(bytes_.size()), &status);
    out_.resize(U_SUCCESS(status) ? old + static_cast<std::size_t>(n) : old);
    bytes_.clear();
  }

  std::string_view in_;
  RtfLimits limits_;
  std::size_t pos_ = 0;
  std::vector<GroupState> stack_;
  std::size_t overflow_ = 0;
  bool group_start_ = false;
  bool star_ = false;
  bool ended_ = false;
  int fallback_left_ = 0;
  // Already 1252 while converter_ is still empty; flush_bytes() opens that page when the first
  // bytes need it.
  int code_page_ = 1252;
  Converter converter_;
  std::string bytes_;
  std::u16string out_;
};

}  // namespace

Result<std::string> rtf_plain_text(std::string_view bytes, const RtfLimits& limits) {
  // Also guarantees the opening brace that run() steps over without looking. A blank or byte-order
  // mark in front is refused.
  if (!bytes.starts_with("{\\rtf")) return fail(AppError::msg("not RTF"));
  RtfParser parser(bytes, limits);
  return parser.run();
}

}  // namespace bm::helper
