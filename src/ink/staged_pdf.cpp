// Staging the PDF under the ink. The name is predictable by design (one per
// document), which is safe only because the folder is private to this process.
#include "ink/staged_pdf.h"

#include <fmt/format.h>

namespace bm::ink {

std::string reduce_staging_id(std::string_view id) {
  std::string out;
  for (char c : id) {
    if (out.size() == 64) break;
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-') out.push_back(c);
  }
  return out;
}

Result<TempFile> stage_pdf_under_ink(std::string_view id, std::span<const uint8_t> pdf) {
  return write_private_temp_file(fmt::format("brindlemoor-under-{}.pdf", reduce_staging_id(id)), pdf);
}

}  // namespace bm::ink
