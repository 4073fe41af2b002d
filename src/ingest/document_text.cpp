// Document text: the line and paragraph rules, the Markdown tidy, a forward
// scan of WordprocessingML (libzip opens the package), and the helper's
// "rtf-text" answer read line by line as JSON.
#include "ingest/document_text.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <cerrno>
#include <memory>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/child_process.h"
#include "core/file_error.h"
#include "core/json.h"
#include "core/text.h"
#include "core/utf8.h"
#include "store/text_trim.h"

namespace bm::ingest {
namespace {

using store::trim_unicode_space;

AppError too_large() { return AppError::msg(std::string(kDocumentTooLarge)); }
AppError unpacks_too_large() { return AppError::msg(std::string(kDocumentUnpacksTooLarge)); }

// Each byte as the character with its number.
std::string latin1_to_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() + bytes.size() / 4);
  for (unsigned char b : bytes) {
    if (b < 0x80) {
      out += static_cast<char>(b);
    } else {
      // Values from 0x80 to 0xFF fit in two UTF-8 bytes: the top two bits go into the lead byte
      // and the low six into the second. 0xE9 becomes 0xC3 0xA9.
      out += static_cast<char>(0xC0 | (b >> 6));
      out += static_cast<char>(0x80 | (b & 0x3F));
    }
  }
  return out;
}

// Calls `line` for each line; a "\r" before "\n" is dropped, a last line
// without "\n" counts.
template <typename F>
void for_each_line(std::string_view text, F line) {
  size_t start = 0;
  // Text ending in "\n" gives no extra empty line after it, and empty text gives no call at all.
  // The views handed out point into `text`, so they last only as long as it does.
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    const bool last = end == std::string_view::npos;
    if (last) end = text.size();
    std::string_view l = text.substr(start, end - start);
    // Only a "\r" that stood before a "\n" goes: "a\r\nb\r" gives "a" and then "b\r".
    if (!last && !l.empty() && l.back() == '\r') l.remove_suffix(1);
    line(l);
    start = end + 1;
  }
}

// Paragraphs being built: the one in progress joins the list, trimmed,
// when it ends and holds anything.
struct Paragraphs {
  std::vector<std::string> list;
  std::string current;
  // Calling this with nothing gathered adds no entry, so several blank lines in a row, or a last
  // call after the text has ended, do no harm.
  void finish() {
    const std::string_view t = trim_unicode_space(current);
    if (!t.empty()) list.emplace_back(t);
    current.clear();
  }
};

// Takes off one heading mark, then one list or quote mark, in that order: "# - milk" gives "milk".
// Lines are already joined when this runs, so only a mark at the front of the paragraph goes.
std::string tidy_markdown(std::string_view paragraph) {
  std::string_view t = trim_unicode_space(paragraph);
  const size_t hashes = t.find_first_not_of('#');
  // A paragraph made up of hashes alone gives npos, which fails the upper bound before t[hashes]
  // is read. "#tag" has no space after its hash and stays whole.
  if (hashes >= 1 && hashes <= 6 && hashes != std::string_view::npos && t[hashes] == ' ')
    t = trim_unicode_space(t.substr(hashes + 1));
  if (t.size() >= 2 && (t[0] == '-' || t[0] == '*' || t[0] == '+' || t[0] == '>') && t[1] == ' ')
    t = trim_unicode_space(t.substr(2));
  // A horizontal rule such as "---" gives an empty string, which read_document_text leaves out.
  if (t.size() >= 3 && t.find_first_not_of("*-_") == std::string_view::npos) return {};
  return std::string(t);
}

// Decodes the five predefined entities in one pass.
void append_decoded(std::string& out, std::string_view s) {
  static constexpr std::pair<std::string_view, char> kEntities[] = {
      {"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}, {"&apos;", '\''}, {"&amp;", '&'}};
  size_t i = 0;
  while (i < s.size()) {
    // What has been decoded is not scanned again, so "&amp;lt;" gives "&lt;" and not "<". An
    // ampersand that begins none of the five names, as in a numeric reference, is copied as it
    // stands.
    if (s[i] == '&') {
      bool matched = false;
      for (const auto& [name, ch] : kEntities) {
        if (s.substr(i, name.size()) == name) {
          out += ch;
          i += name.size();
          matched = true;
          break;
        }
      }
      if (matched) continue;
    }
    out += s[i++];
  }
}

Result<std::vector<std::string>> rtf_paragraphs(const std::filesystem::path& path,
                                                const std::filesystem::path& helper,
                                                const std::string& named) {
  // The same string is passed to the helper and searched for in its error message, so the path it
  // names can be replaced exactly.
  const std::string given = std::filesystem::absolute(path).string();
  ChildSpec spec;
  spec.program = helper.string();
  spec.args = {"rtf-text", given};
  ChildLimits limits;
  limits.timeout = std::chrono::minutes(10);
  limits.max_stdout_bytes = kDocumentTextCap;
  auto out = run_child(spec, "", limits);
  if (!out) return fail(AppError::msg(fmt::format("could not run the sidecar: {}", out.error().message())));
  // An answer cut off at the cap is refused whole instead of passing for the complete text.
  if (out->stdout_truncated) return fail(too_large());

  std::vector<std::string> paragraphs;
  std::optional<AppError> failure;
  // Invalid bytes are replaced first, since JSON must be UTF-8. Lines that are not JSON objects,
  // or have another type, are skipped. for_each_line cannot be stopped early, so after the first
  // error the remaining lines are passed over.
  for_each_line(utf8_replacing_invalid(out->stdout_text), [&](std::string_view line) {
    if (failure) return;
    auto parsed = parse_json_strict(line);
    if (!parsed || !parsed->is_object()) return;
    const Json& obj = *parsed;
    const auto type = obj.find("type");
    if (type == obj.end() || !type->is_string()) return;
    if (*type == "line") {
      const auto text = obj.find("text");
      // Each "line" object becomes one paragraph as sent, neither trimmed nor dropped when empty.
      if (text != obj.end() && text->is_string()) paragraphs.push_back(text->get<std::string>());
    } else if (*type == "error") {
      const auto message = obj.find("message");
      // The helper names the path it was handed, which may be the media
      // store's copy; the user knows the file by its own.
      failure = AppError::msg(message != obj.end() && message->is_string()
                                  ? replace_all(message->get<std::string>(), given, utf8_replacing_invalid(named))
                                  : "unreadable RTF");
    }
  });
  // An error discards the paragraphs that came before it.
  if (failure) return fail(*failure);
  return paragraphs;
}

struct ZipClose {
  // The archive is only read, so it is discarded: that writes nothing back and has no failure to
  // handle, unlike zip_close.
  void operator()(zip_t* z) const { zip_discard(z); }
};
struct ZipFileClose {
  void operator()(zip_file_t* f) const { zip_fclose(f); }
};

Result<std::vector<std::string>> docx_file_paragraphs(const std::filesystem::path& path,
                                                      const std::string& named) {
  // Opened only to learn the errno: a missing or unreadable file is then reported as such under
  // the user's name for it, not as a bad zip.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(bm::file_error(errno, named));
  ::close(fd);
  int code = 0;
  std::unique_ptr<zip_t, ZipClose> archive(zip_open(path.c_str(), ZIP_RDONLY, &code));
  if (!archive) {
    zip_error_t error;
    zip_error_init_with_code(&error, code);
    // Copied into a string because zip_error_fini may free the text it points to.
    const std::string reason = zip_error_strerror(&error);
    zip_error_fini(&error);
    return fail(AppError::msg(fmt::format("that .docx is not a readable zip: {}", reason)));
  }

  const char* kEntry = "word/document.xml";
  zip_stat_t st;
  zip_stat_init(&st);
  // Declared after `archive`, so it is destroyed first and the entry is closed while its archive
  // is still open.
  std::unique_ptr<zip_file_t, ZipFileClose> entry;
  if (zip_stat(archive.get(), kEntry, 0, &st) == 0) entry.reset(zip_fopen(archive.get(), kEntry, 0));
  if (!entry) return fail(AppError::msg("that .docx has no word/document.xml"));
  // An early refusal when the zip states a size, before anything is unpacked.
  if ((st.valid & ZIP_STAT_SIZE) && st.size > kDocumentTextCap) return fail(unpacks_too_large());

  // The declared size is not trusted: the read stops one byte past the cap.
  std::string xml;
  char buf[64 * 1024];
  for (;;) {
    const zip_int64_t n = zip_fread(entry.get(), buf, sizeof buf);
    if (n < 0)
      return fail(AppError::io(fmt::format("could not read word/document.xml: {}",
                                           zip_error_strerror(zip_file_get_error(entry.get())))));
    if (n == 0) break;
    xml.append(buf, static_cast<size_t>(n));
    // Checked after each chunk, so `xml` can pass the cap by at most one 64 KiB buffer before the
    // refusal. Exactly 64 MiB is still accepted.
    if (xml.size() > kDocumentTextCap) return fail(unpacks_too_large());
  }
  // Unlike a text file, this has no ISO 8859-1 fallback; docx_paragraphs steps through the XML by
  // UTF-8 characters.
  if (!utf8_valid(xml)) return fail(AppError::io("word/document.xml is not UTF-8"));
  return docx_paragraphs(xml);
}

}  // namespace

Result<std::string> read_text_file(const std::filesystem::path& path, const std::filesystem::path& named_as) {
  const std::string named = (named_as.empty() ? path : named_as).string();
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(bm::file_error(errno, named));
  struct stat st {};
  // Only a regular file's size says how much there is to read. For a pipe, a failed fstat or a
  // file that grows meanwhile, the check inside the loop enforces the cap.
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && static_cast<uint64_t>(st.st_size) > kDocumentTextCap) {
    ::close(fd);
    return fail(too_large());
  }
  std::string bytes;
  char buf[64 * 1024];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved before close, which may overwrite errno.
      const int err = errno;
      ::close(fd);
      return fail(AppError::io_errno(err, named));
    }
    if (n == 0) break;
    bytes.append(buf, static_cast<size_t>(n));
    if (bytes.size() > kDocumentTextCap) {
      ::close(fd);
      return fail(too_large());
    }
  }
  ::close(fd);
  // The choice is made for the whole file: a single invalid byte has all of it read as ISO 8859-1,
  // so a valid "é" elsewhere in it comes out as "Ã©".
  if (utf8_valid(bytes)) return bytes;
  return latin1_to_utf8(bytes);
}

std::vector<std::string> text_paragraphs(std::string_view text) {
  Paragraphs paragraphs;
  for_each_line(text, [&](std::string_view raw) {
    const std::string_view line = trim_unicode_space(raw);
    // Lines holding only white space count as blank. " a \nb\n\nc" gives "a b" and "c".
    if (line.empty()) {
      paragraphs.finish();
      return;
    }
    if (!paragraphs.current.empty()) paragraphs.current += ' ';
    paragraphs.current.append(line);
  });
  // The last paragraph usually has no blank line after it, so it is closed here.
  paragraphs.finish();
  return std::move(paragraphs.list);
}

std::vector<std::string> docx_paragraphs(std::string_view xml) {
  Paragraphs paragraphs;
  // `at` is always below xml.size() here, as substr requires; near the end the shorter view simply
  // compares unequal.
  auto starts = [&](size_t at, std::string_view s) { return xml.substr(at, s.size()) == s; };
  size_t i = 0;
  while (i < xml.size()) {
    // The character after "<w:t" has to end the name, or <w:tbl> and <w:tab> would be taken for
    // text runs.
    if (starts(i, "<w:t") && i + 4 < xml.size() &&
        (xml[i + 4] == '>' || xml[i + 4] == '/' || xml[i + 4] == ' ' || xml[i + 4] == '\t' ||
         xml[i + 4] == '\n' || xml[i + 4] == '\r')) {
      const size_t close = xml.find('>', i);
      // Markup that breaks off ends the scan, not the call: the text gathered so far is still
      // returned, without the unfinished run.
      if (close == std::string_view::npos) break;
      // An empty <w:t/> has no closing tag; searching for one would run on to the next run's and
      // take the markup between as text.
      if (xml[close - 1] == '/') {
        i = close + 1;
        continue;
      }
      const size_t end = xml.find("</w:t>", close + 1);
      if (end == std::string_view::npos) break;
      append_decoded(paragraphs.current, xml.substr(close + 1, end - close - 1));
      i = end + 6;
    } else if (starts(i, "</w:p>")) {
      // Only paragraph ends are looked for, so an entry holds all run text since the previous end.
      paragraphs.finish();
      i += 6;
    } else if (starts(i, "<w:tab") || starts(i, "<w:br")) {
      // A space keeps the words on either side apart, and a line break does not split the
      // paragraph. The prefix also matches <w:tabs>, whose space is trimmed by finish when no text
      // precedes it. One step on is enough, as the rest of the tag matches nothing.
      paragraphs.current += ' ';
      ++i;
    } else {
      // At least one byte is passed each time, so the scan always moves forward.
      i += std::max<size_t>(1, utf8_char_bytes(xml, i));
    }
  }
  paragraphs.finish();
  return std::move(paragraphs.list);
}

namespace {

bool read_as_plain_text(std::string_view kind) {
  // Expects a lowercased extension, and has to list the same names as the two plain-text branches
  // of read_document_text.
  return kind == "txt" || kind == "text" || kind == "md" || kind == "markdown";
}

}  // namespace

bool document_too_large(std::string_view ext, uint64_t size) {
  // The same strict comparison as in read_text_file, so a file of exactly 67108864 bytes is
  // accepted by both.
  return size > kDocumentTextCap && read_as_plain_text(ascii_lower(ext));
}

Result<std::vector<std::string>> read_document_text(const std::filesystem::path& path,
                                                    std::string_view ext,
                                                    const std::filesystem::path& helper,
                                                    const std::filesystem::path& named_as) {
  const std::filesystem::path& named = named_as.empty() ? path : named_as;
  const std::string kind = ascii_lower(ext);
  if (kind == "txt" || kind == "text") {
    BM_TRY(std::string text, read_text_file(path, named));
    return text_paragraphs(text);
  }
  if (kind == "md" || kind == "markdown") {
    BM_TRY(std::string text, read_text_file(path, named));
    std::vector<std::string> paragraphs;
    // Marks are tidied after the lines are joined: "- a" above "- b" becomes "- a - b" and then "a
    // - b".
    for (const std::string& p : text_paragraphs(text))
      if (std::string tidy = tidy_markdown(p); !tidy.empty()) paragraphs.push_back(std::move(tidy));
    return paragraphs;
  }
  if (kind == "rtf") return rtf_paragraphs(path, helper, named.string());
  if (kind == "docx") return docx_file_paragraphs(path, named.string());
  // Reached without opening the file; the message shows the extension in lower case.
  return fail(AppError::msg(fmt::format("{} is not a text document", kind)));
}

}  // namespace bm::ingest
