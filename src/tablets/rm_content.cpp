// Reading ".content" files. Only the members this program uses are read; the
// rest of the file (which tablets extend from release to release) is ignored.
#include "tablets/rm_content.h"

#include <fmt/format.h>

#include <limits>

#include "core/json.h"
#include "store/text_trim.h"

namespace bm::tablets {
namespace {

// Two layouts are known: objects under "cPages"."pages", and a plain list of id strings under a
// top-level "pages". The first wins whenever it is an array.
std::vector<std::string> page_ids_from(const Json& content) {
  std::vector<std::string> ids;
  auto take = [&](const Json& id) {
    // An id that is no string or fails is_valid_page_id is skipped without an error.
    if (id.is_string() && is_valid_page_id(id.get_ref<const std::string&>())) ids.push_back(id.get<std::string>());
  };
  auto cpages = content.find("cPages");
  if (cpages != content.end() && cpages->is_object()) {
    auto pages = cpages->find("pages");
    if (pages != cpages->end() && pages->is_array()) {
      for (const Json& page : *pages) {
        // The mere presence of "deleted" drops the page, whatever its value.
        if (!page.is_object() || page.contains("deleted")) continue;
        auto id = page.find("id");
        if (id != page.end()) take(*id);
      }
      // Returns even when `ids` is empty, so a document whose "cPages" entries are all deleted
      // does not fall back to the plain list.
      return ids;
    }
  }
  auto pages = content.find("pages");
  if (pages != content.end() && pages->is_array())
    for (const Json& id : *pages) take(id);
  return ids;
}

std::optional<std::vector<int64_t>> redirection_map_from(const Json& content) {
  auto map = content.find("redirectionPageMap");
  // No map is kept apart from an empty map, which gives an empty vector.
  if (map == content.end() || !map->is_array()) return std::nullopt;
  std::vector<int64_t> out;
  out.reserve(map->size());
  for (const Json& e : *map) {
    // is_number_integer is true for unsigned values too, so the second test leaves only the signed
    // ones, which are kept as they are.
    if (e.is_number_integer() && !e.is_number_unsigned()) {
      out.push_back(e.get<int64_t>());
    } else if (e.is_number_unsigned()) {
      uint64_t u = e.get<uint64_t>();
      // 9223372036854775808 does not fit an int64_t and becomes -1 instead of wrapping.
      out.push_back(u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) ? -1 : static_cast<int64_t>(u));
    } else {
      // Each entry gives exactly one output, so position i still belongs to tablet page i.
      out.push_back(-1);
    }
  }
  return out;
}

}  // namespace

std::string_view rm_file_type_name(RmFileType t) {
  switch (t) {
    case RmFileType::Pdf:
      return "pdf";
    case RmFileType::Epub:
      return "epub";
    case RmFileType::Notebook:
      break;
  }
  return "notebook";
}

bool is_valid_page_id(std::string_view id) {
  // "a.b" passes, while ".a" and "a..b" do not. As the loop below also refuses slashes, an
  // accepted id is a single path component.
  if (id.empty() || id.size() > 128 || id.front() == '.' || id.find("..") != std::string_view::npos) return false;
  for (char c : id) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
              c == '.';
    if (!ok) return false;
  }
  return true;
}

Result<RmContent> parse_rm_content(std::string_view text) {
  JsonReadOptions options;
  options.all_duplicates_keep_last = true;
  BM_TRY(Json content, parse_json_strict(text, options));
  RmContent out;
  // Valid JSON that is no object, such as [], reads as a notebook without pages and not as an
  // error.
  if (!content.is_object()) return out;
  std::string_view type;
  auto file_type = content.find("fileType");
  if (file_type != content.end() && file_type->is_string())
    type = store::trim_unicode_space(file_type->get_ref<const std::string&>());
  if (type == "pdf") {
    out.file_type = RmFileType::Pdf;
  } else if (type == "epub") {
    out.file_type = RmFileType::Epub;
  } else if (!type.empty() && type != "notebook") {
    // Names are compared exactly, so "PDF" ends here. A missing, blank or non-string type leaves
    // `type` empty and the document stays a notebook.
    return fail(AppError::msg(fmt::format("a reMarkable document of an unknown fileType ({})", type)));
  }
  out.page_ids = page_ids_from(content);
  out.redirection_page_map = redirection_map_from(content);
  return out;
}

}  // namespace bm::tablets
