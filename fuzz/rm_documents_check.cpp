// Invariants of the readers of tablet document files on any bytes: the first
// byte picks the reader (".content", notebook manifest, bundle), the rest is
// its input.
#include "fuzz_checks.h"
#include "ink/rm_bundle.h"
#include "ink/rm_content.h"
#include "tablets/notebook_manifest.h"

namespace bm::fuzz {
namespace {

// Reads the text twice and compares the two results; a failed read passes as long as its error
// carries a message.
std::optional<std::string> check_content(std::string_view text) {
  auto c = ink::parse_rm_content(text);
  if (!c) return c.error().message().empty() ? std::optional<std::string>("a failure without a message") : std::nullopt;
  for (const auto& id : c->page_ids)
    if (!ink::is_valid_page_id(id)) return "an invalid page id kept: " + id;
  // Both reads get the same bytes, so a difference can only come from something other than the
  // input.
  auto again = ink::parse_rm_content(text);
  if (!again || *again != *c) return "two reads of the same .content differ";
  return std::nullopt;
}

// Takes the manifest through read, write, read and write again. The value must survive the first
// round, and the second write must give the same bytes as the first. The input's own bytes are not
// compared, since they need not be in the writer's form.
std::optional<std::string> check_manifest(std::string_view text) {
  auto m = tablets::parse_notebook_manifest(text);
  if (!m) return m.error().message().empty() ? std::optional<std::string>("a failure without a message") : std::nullopt;
  auto written = tablets::write_notebook_manifest(*m);
  if (!written) return "a manifest that was read cannot be written: " + written.error().message();
  auto back = tablets::parse_notebook_manifest(*written);
  if (!back) return "a written manifest does not read back: " + back.error().message();
  if (*back != *m) return "a manifest changed in a write and read";
  auto twice = tablets::write_notebook_manifest(*back);
  if (!twice || *twice != *written) return "writing a manifest twice gave different bytes";
  return std::nullopt;
}

// Runs three bundle readers over the same bytes. The PDF reader's result is discarded, so that
// call only has to return.
std::optional<std::string> check_bundle(std::span<const uint8_t> bytes) {
  auto pages = ink::read_rmdoc_entries(bytes);
  if (!pages && pages.error().message().empty()) return "a bundle failure without a message";
  if (pages)
    for (const auto& p : *pages)
      if (p.page_id.find('/') != std::string::npos) return "a page id with a folder in it";
  auto content = ink::read_rmdoc_content(bytes);
  auto peeked = ink::peek_bundle_content(bytes);
  // Both must succeed or both must fail; passing this test also makes it valid to dereference
  // peeked on the next line.
  if (content.has_value() != peeked.has_value()) return "peek and read of .content disagree";
  if (content && *content != *peeked) return "peek and read of .content give different contents";
  (void)ink::read_bundle_pdf(bytes);
  return std::nullopt;
}

}  // namespace

std::optional<std::string> check_rm_documents(const uint8_t* data, size_t size) {
  // Without this test data[0] would be out of bounds and size - 1 would wrap around.
  if (size == 0) return std::nullopt;
  std::span<const uint8_t> rest(data + 1, size - 1);
  std::string_view text(reinterpret_cast<const char*>(rest.data()), rest.size());
  // For example, a first byte of 7 gives 7 % 3 = 1 and selects the manifest check.
  switch (data[0] % 3) {
    case 0:
      return check_content(text);
    case 1:
      return check_manifest(text);
    default:
      return check_bundle(rest);
  }
}

}  // namespace bm::fuzz
