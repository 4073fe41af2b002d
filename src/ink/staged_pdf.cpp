// Staging the PDF under the ink. The name is predictable by design (one per
// document), which is safe only because the folder is private to this process.
#include "ink/staged_pdf.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include <fmt/format.h>

#include "core/fd_io.h"
#include "core/unique_fd.h"

namespace bm::ink {

// Other characters are dropped, not replaced, so "a/b_1" gives "ab1" and no slash or dot from an
// id reaches the file name.
std::string reduce_staging_id(std::string_view id) {
  std::string out;
  for (char c : id) {
    // The limit counts characters kept, not characters read.
    if (out.size() == 64) break;
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-') out.push_back(c);
  }
  return out;
}

namespace {

std::string staged_name(std::string_view id) {
  return fmt::format("brindlemoor-under-{}.pdf", reduce_staging_id(id));
}

}  // namespace

Result<TempFile> stage_pdf_under_ink(std::string_view id, std::span<const uint8_t> pdf) {
  return write_private_temp_file(staged_name(id), pdf);
}

Result<TempFile> stage_pdf_under_ink_with(std::string_view id, const std::function<Status(int fd)>& fill) {
  return write_private_temp_file_with(staged_name(id), fill);
}

Result<TempFile> stage_pdf_file_under_ink(std::string_view id, const std::filesystem::path& pdf) {
  // Opened before staging starts, so a PDF that cannot be opened fails here without touching an
  // already staged file.
  UniqueFd in(::open(pdf.c_str(), O_RDONLY | O_CLOEXEC));
  if (!in) return fail(AppError::io_errno(errno, "opening the PDF under the ink"));
  return stage_pdf_under_ink_with(id, [&](int out) -> Status {
    std::vector<char> buf(1u << 20);
    for (;;) {
      ssize_t n = ::read(in.get(), buf.data(), buf.size());
      // A signal interrupted the read before any bytes arrived, so trying again loses nothing.
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return fail(AppError::io_errno(errno, "reading the PDF under the ink"));
      // Zero is the end of the file; an empty PDF succeeds with nothing written.
      if (n == 0) return {};
      // A read may fill only part of the buffer, and the rest still holds older bytes, so just the
      // first n are written.
      BM_TRY_STATUS(write_all(out, std::string_view(buf.data(), static_cast<size_t>(n))));
    }
  });
}

}  // namespace bm::ink
