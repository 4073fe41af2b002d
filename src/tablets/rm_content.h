// The ".content" file of a tablet document: its file type, its page ids in
// page order and the map from tablet pages to the pages of the document under
// the ink. Outside input: ids that could not be a page's are skipped.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/app_error.h"

namespace bm::tablets {

enum class RmFileType { Notebook, Pdf, Epub };

// "notebook", "pdf", "epub".
std::string_view rm_file_type_name(RmFileType t);

struct RmContent {
  RmFileType file_type = RmFileType::Notebook;
  std::vector<std::string> page_ids;
  // Per tablet page (from 0) the document page under it (from 0), or -1.
  std::optional<std::vector<int64_t>> redirection_page_map;
  bool operator==(const RmContent&) const = default;
};

// 1 to 128 bytes of ASCII letters, digits, "-", "_" and ".", not starting
// with "." and without "..".
bool is_valid_page_id(std::string_view id);

// Json when the text is not JSON; Msg "a reMarkable document of an unknown
// fileType ({})" for a file type other than notebook, pdf or epub.
Result<RmContent> parse_rm_content(std::string_view text);

}  // namespace bm::tablets
