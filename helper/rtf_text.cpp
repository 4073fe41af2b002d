// rtf-text: read the file, take its plain text, and answer one line per
// non-blank piece between line breaks, then the done line.
#include "helper/rtf_text.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "core/json.h"
#include "helper/output_file.h"
#include "helper/reply.h"
#include "helper/rtf_reader.h"
#include "helper/text_units.h"

namespace bm::helper {
namespace {

// Larger files are refused as unreadable rather than risk exhausting memory;
// documents with many embedded pictures stay well below this.
constexpr off_t kMaxRtfBytes = off_t{512} << 20;

// The whole file; a path that is not a regular file is refused at once (a
// named pipe would otherwise block the read for ever).
Result<std::string> read_whole_file(const std::string& path) {
  auto fd = open_regular_input(path);
  if (!fd) return fail(fd.error());
  struct stat st {};
  if (::fstat(fd->get(), &st) != 0) return fail(AppError::io_errno(errno));
  if (st.st_size > kMaxRtfBytes) return fail(AppError::msg("it is larger than 512 MiB"));
  std::string bytes(static_cast<std::size_t>(st.st_size), '\0');
  std::size_t got = 0;
  while (got < bytes.size()) {
    ssize_t n = ::read(fd->get(), bytes.data() + got, bytes.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(AppError::io(std::strerror(errno)));
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  bytes.resize(got);
  return bytes;
}

}  // namespace

int run_rtf_text(const Invocation& inv) {
  if (inv.args.empty()) return fail("usage: rtf-text <path>");
  const std::string& path = inv.args[0];
  auto bytes = read_whole_file(path);
  if (!bytes) return fail(file_error(fmt::format("could not read {}", path), bytes.error()));
  auto text = rtf_plain_text(*bytes);
  if (!text) return fail("that file is not RTF this computer can read");
  std::string().swap(*bytes);  // the text is all that is needed from here on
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
