// A real archive for the export tests, with a fixed UTC zone for dates, row
// builders for notes with timed lines, and helpers that read files back.
#pragma once

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "export/export_rule.h"
#include "tests/store/library_fixture.h"
#include "tests/store/store_test_util.h"

namespace bm::export_::testing {

namespace fs = std::filesystem;
using store::testing::add_doc;
using store::testing::add_lines;
using store::testing::add_tag;
using store::testing::DocSpec;
using store::testing::read_file;
using store::testing::run_sql;

// Dates in file names and headers are local: every export test runs in UTC.
inline const bool kUtc = [] {
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  return true;
}();

inline constexpr int64_t kJan5 = 1767614400000;  // 2026-01-05 12:00 UTC

struct Line {
  std::optional<int64_t> start;
  std::optional<int64_t> end;
  std::optional<std::string> speaker;
  std::string text;
  std::optional<int64_t> page;
};

class ExportArchive : public store::testing::FreshArchive {
 protected:
  void add_note(const std::string& id, const std::string& title, int64_t captured_at,
                const std::vector<Line>& lines, const std::string& source = "plaud",
                const std::string& modality = "audio", int64_t created_at = 1000) {
    auto lock = db_->lock();
    // The sources the program seeds at launch, under their display names.
    run_sql(*lock,
            "INSERT OR IGNORE INTO sources (id, kind, enabled, display_name, config, created_at) "
            "VALUES (?1, ?1, 0, CASE ?1 WHEN 'plaud' THEN 'Plaud' WHEN 'recorder' THEN 'Recorder' "
            "WHEN 're-markable' THEN 'reMarkable' ELSE ?1 END, '{}', 0)",
            source);
    DocSpec d;
    d.title = title;
    d.modality = modality;
    d.captured_at = captured_at;
    d.created_at = created_at;
    add_doc(*lock, id, source, d);
    for (size_t i = 0; i < lines.size(); ++i) {
      const auto& l = lines[i];
      run_sql(*lock,
              "INSERT INTO segments (doc_id, ord, t_start_ms, t_end_ms, speaker, text, page_no) "
              "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)",
              id, static_cast<int64_t>(i), l.start, l.end, l.speaker, l.text, l.page);
    }
  }
  void tag(const std::string& doc, const std::string& tag) {
    auto lock = db_->lock();
    add_tag(*lock, doc, tag);
  }
  void sql(const std::string& s) { exec(s); }
  void add_folder(const std::string& id, const std::string& name) {
    exec("INSERT INTO folders (id, name, normalized_name, created_at, updated_at) VALUES ('" + id +
         "', '" + name + "', lower('" + name + "'), 0, 0)");
  }
  void file_into(const std::string& doc, const std::string& folder) {
    exec("INSERT OR REPLACE INTO folder_documents (folder_id, doc_id, added_at) VALUES ('" +
         folder + "', '" + doc + "', 0)");
  }
  fs::path out_dir(const std::string& name = "out") {
    fs::path p = tmp_.path() / name;
    fs::create_directories(p);
    return p;
  }
  // A plain export rule with a tag scope; not yet stored.
  static ExportRule rule_for_tag(const std::string& tag, const fs::path& dest,
                                 std::vector<FormatSpec> formats = {FormatSpec{}}) {
    ExportRule r;
    r.name = "Work";
    r.scope.tag = tag;
    r.dest_dir = dest.string();
    r.formats = std::move(formats);
    return r;
  }
};

// Every regular file below `dir`, as paths relative to it, sorted.
inline std::vector<std::string> files_below(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(dir))
    if (e.is_regular_file()) out.push_back(fs::relative(e.path(), dir).string());
  std::sort(out.begin(), out.end());
  return out;
}

inline void write_text(const fs::path& p, const std::string& text) {
  std::ofstream(p, std::ios::binary) << text;
}

}  // namespace bm::export_::testing
