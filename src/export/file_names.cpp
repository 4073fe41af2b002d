// Template expansion and name stepping.
#include "export/file_names.h"

#include <filesystem>

#include <fmt/format.h>

#include "core/utf8.h"
#include "store/text_trim.h"

namespace bm::export_ {

namespace {

// The parameter is unsigned so that UTF-8 bytes from 0x80 up count as large values. As a signed
// char they would be negative, pass the test below 0x20 and turn accented letters into dashes.
bool replaced_in_names(unsigned char c) {
  if (c < 0x20) return true;
  switch (c) {
    case '"': case '*': case '/': case ':': case '<': case '>': case '?': case '\\': case '|':
      return true;
    default:
      return false;
  }
}

std::string_view trim_dots(std::string_view s) {
  while (!s.empty() && s.front() == '.') s.remove_prefix(1);
  while (!s.empty() && s.back() == '.') s.remove_suffix(1);
  return s;
}

// Empty pieces are kept: "a//b" gives "a", "" and "b", and an empty text gives one empty piece.
// The caller drops them after expansion. The pieces are views into `s`.
std::vector<std::string_view> split_slashes(std::string_view s) {
  std::vector<std::string_view> pieces;
  size_t start = 0;
  for (;;) {
    size_t at = s.find('/', start);
    if (at == std::string_view::npos) {
      pieces.push_back(s.substr(start));
      return pieces;
    }
    pieces.push_back(s.substr(start, at - start));
    start = at + 1;
  }
}

// Works in one pass from left to right, and what it inserts is not scanned again: a title that
// itself contains "{date}" keeps those characters. An unknown name stays as written, braces
// included.
std::string expand_piece(std::string_view piece, const TemplateValues& values) {
  std::string out;
  size_t i = 0;
  while (i < piece.size()) {
    size_t open = piece.find('{', i);
    if (open == std::string_view::npos) {
      out.append(piece.substr(i));
      break;
    }
    out.append(piece.substr(i, open - i));
    size_t close = piece.find('}', open);
    if (close == std::string_view::npos) {
      out.append(piece.substr(open));
      break;
    }
    // The name runs to the first "}" after the "{", so "{a{title}" is read as the unknown name
    // "a{title" and copied unchanged.
    std::string_view name = piece.substr(open + 1, close - open - 1);
    if (name == "date")
      out += sanitize_name_part(values.date);
    else if (name == "title")
      out += sanitize_name_part(values.title);
    else if (name == "source")
      out += sanitize_name_part(values.source);
    else
      out.append(piece.substr(open, close - open + 1));
    i = close + 1;
  }
  return out;
}

}  // namespace

std::string sanitize_name_part(std::string_view text) {
  std::string s(text);
  for (char& c : s)
    if (replaced_in_names(static_cast<unsigned char>(c))) c = '-';
  // The second trim of white space is needed because removing dots can uncover more: ".. x .."
  // becomes " x " and then "x".
  std::string_view v = store::trim_unicode_space(s);
  v = trim_dots(v);
  v = store::trim_unicode_space(v);
  return std::string(v);
}

std::string title_for_file_name(std::string_view text) {
  std::string s = sanitize_name_part(text);
  if (s.empty()) return "Untitled";
  return std::string(utf8_cut(s, kMaxNamePieceBytes));
}

std::string render_name_template(std::string_view tmpl, const TemplateValues& values,
                                 ExportFormat format) {
  std::vector<std::string> kept;
  // Splitting comes before expansion, so a "/" inside a value cannot start a new folder. With the
  // source "A/B" and the title "x", "{source}/../{title}" gives "A-B/x" plus the extension.
  for (std::string_view piece : split_slashes(tmpl)) {
    // The values are already clean here; this second cleaning covers the template's own text and
    // the edges of the joined piece.
    std::string clean = sanitize_name_part(expand_piece(piece, values));
    clean = std::string(utf8_cut(clean, kMaxNamePieceBytes));
    if (!clean.empty()) kept.push_back(std::move(clean));
  }
  // The last piece that survived names the file, and "Untitled" does when none did. The extension
  // is added after the cut, so it comes on top of the 120 bytes.
  std::string last = kept.empty() ? std::string() : kept.back();
  std::string file = fmt::format("{}.{}", title_for_file_name(last), format_extension(format));
  if (kept.empty())
    kept.push_back(std::move(file));
  else
    kept.back() = std::move(file);
  std::string out;
  for (const auto& p : kept) {
    if (!out.empty()) out += '/';
    out += p;
  }
  return out;
}

std::pair<std::string, std::string> split_stem(std::string_view file_name) {
  // "a.b.md" splits into "a.b" and "md", so a number added by choose_new_path lands right before
  // the extension.
  size_t dot = file_name.rfind('.');
  if (dot == std::string_view::npos) return {std::string(file_name), "txt"};
  return {std::string(file_name.substr(0, dot)), std::string(file_name.substr(dot + 1))};
}

namespace {

// The folder of the rendered name below `dest`, and its file name.
std::pair<std::filesystem::path, std::string_view> folder_and_file(const std::string& dest,
                                                                   std::string_view rendered) {
  std::filesystem::path folder(dest);
  std::string_view file_name = rendered;
  if (size_t slash = rendered.rfind('/'); slash != std::string_view::npos) {
    folder /= std::string(rendered.substr(0, slash));
    file_name = rendered.substr(slash + 1);
  }
  return {std::move(folder), file_name};
}

}  // namespace

std::string candidate_prefix(const std::string& dest, std::string_view rendered) {
  auto [folder, file_name] = folder_and_file(dest, rendered);
  // For "a/Call.md" this ends in "a/Call", which begins both "Call.md" and "Call (2).md". It also
  // begins "Callback.md", so a path that matches the prefix need not be a candidate.
  return (folder / split_stem(file_name).first).string();
}

Result<std::string> choose_new_path(const std::string& dest, std::string_view rendered,
                                    const PathTaken& taken) {
  auto [folder, file_name] = folder_and_file(dest, rendered);
  auto [stem, ext] = split_stem(file_name);
  std::string candidate = (folder / std::string(file_name)).string();
  // `counter` is the number of the next candidate, not of the one being tested: the plain name is
  // tested at 2 and "(999)" at 1000, where the search gives up. An error from `taken` ends the
  // search at once. Nothing is created or reserved here.
  for (int counter = 2;; ++counter) {
    BM_TRY(bool is_taken, taken(candidate));
    if (!is_taken) return candidate;
    if (counter >= 1000)
      return fail(AppError::msg(fmt::format("a thousand files in {} already answer to that name",
                                            folder.string())));
    candidate = (folder / fmt::format("{} ({}).{}", stem, counter, ext)).string();
  }
}

}  // namespace bm::export_
