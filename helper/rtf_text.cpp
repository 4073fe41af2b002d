// rtf-text: read the file, take its plain text, and answer one line per
// non-blank piece between line breaks, then the done line.
#include "helper/rtf_text.h"

#include <sys/stat.h>

#include <cstdio>
#include <memory>

#include <fmt/format.h>

#include "core/json.h"
#include "helper/reply.h"
#include "helper/rtf_reader.h"
#include "helper/text_units.h"

namespace bm::helper {
namespace {

// Larger files are refused as unreadable rather than risk exhausting memory;
// documents with many embedded pictures stay well below this.
constexpr off_t kMaxRtfBytes = off_t{512} << 20;

struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};

std::optional<std::string> read_whole_file(const std::string& path) {
  std::unique_ptr<std::FILE, FileCloser> f(std::fopen(path.c_str(), "rb"));
  if (!f) return std::nullopt;
  struct stat st {};
  if (::fstat(::fileno(f.get()), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > kMaxRtfBytes) return std::nullopt;
  std::string bytes;
  bytes.resize(static_cast<std::size_t>(st.st_size));
  std::size_t got = std::fread(bytes.data(), 1, bytes.size(), f.get());
  if (std::ferror(f.get())) return std::nullopt;
  bytes.resize(got);
  return bytes;
}

}  // namespace

int run_rtf_text(const Invocation& inv) {
  if (inv.args.empty()) return fail("usage: rtf-text <path>");
  const std::string& path = inv.args[0];
  auto bytes = read_whole_file(path);
  if (!bytes) return fail(fmt::format("could not read {}", path));
  auto text = rtf_plain_text(*bytes);
  if (!text) return fail("that file is not RTF this Mac can read");
  bytes.reset();
  for (std::string_view piece : split_line_breaks(*text)) {
    std::string_view trimmed = trim_blanks(piece);
    if (trimmed.empty()) continue;
    Json line = Json::object();
    line["type"] = "line";
    line["text"] = std::string(trimmed);
    write_line(line);
  }
  write_line(Json{{"type", "done"}});
  return 0;
}

}  // namespace bm::helper
