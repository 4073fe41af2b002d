// Names of exported files: every piece of a rule's template made safe as a
// file name and cut to length, so no value can add a folder or climb out of
// the destination, and the numbered names that step around a taken one.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "core/app_error.h"
#include "export/export_rule.h"

namespace bm::export_ {

inline constexpr size_t kMaxNamePieceBytes = 120;

struct TemplateValues {
  std::string date;    // "YYYY-MM-DD"
  std::string title;   // as stored
  std::string source;  // the source's display name, or its kind label
  bool operator==(const TemplateValues&) const = default;
};

// Control characters and " * / : < > ? \ | become "-"; then white space,
// dots, and white space again are trimmed from both ends.
std::string sanitize_name_part(std::string_view text);
// sanitize_name_part, "Untitled" when nothing is left, cut to 120 bytes.
std::string title_for_file_name(std::string_view text);

// A relative path: the template's "/"-separated pieces expanded, made safe and
// cut; pieces that end up empty (".", "..", "") are left out; the last one
// ends in "." and the format's extension.
std::string render_name_template(std::string_view tmpl, const TemplateValues& values,
                                 ExportFormat format);

// What every candidate choose_new_path tries for the rendered name begins
// with: the folder and the stem of the file name.
std::string candidate_prefix(const std::string& dest, std::string_view rendered);

// Whether a candidate path is taken; may fail.
using PathTaken = std::function<Result<bool>(const std::string& path)>;

// The first free path for the rendered name under `dest`: the plain name,
// then "{stem} ({n}).{ext}" for n = 2 to 999. Msg "a thousand files in {}
// already answer to that name" when all are taken.
Result<std::string> choose_new_path(const std::string& dest, std::string_view rendered,
                                    const PathTaken& taken);

// Splits a file name at its last "." ("txt" when there is none).
std::pair<std::string, std::string> split_stem(std::string_view file_name);

}  // namespace bm::export_
