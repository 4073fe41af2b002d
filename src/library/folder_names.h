// Folder names as the user types them, brought to the stored form: white
// space runs made one blank, nothing at either end, 1 to 120 characters, no
// control or invisible format characters, and the lower-case form that
// sibling names must not share.
#pragma once

#include <string>
#include <string_view>

#include "core/app_error.h"

namespace bm::library {

inline constexpr size_t kMaxFolderNameChars = 120;

struct FolderName {
  std::string name;
  std::string normalized;  // Unicode lower case of name
  bool operator==(const FolderName&) const = default;
};

// "A folder needs a name." when nothing but white space is given;
// "Folder names can be at most 120 characters." past the limit (characters,
// not bytes); "Folder names cannot contain control or formatting characters."
// for a character titles refuse too (store::refused_in_names). Names stored
// before this rule are read as they are.
Result<FolderName> normalize_folder_name(std::string_view text);

}  // namespace bm::library
