// Where a benchmark keeps its generated archive: under BM_BENCH_CORPUS when
// that is set, so a large corpus is built once and reused by later runs, or
// in a fresh temporary folder removed at the end.
#pragma once

#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

namespace bm::bench {

class CorpusDir {
 public:
  explicit CorpusDir(std::string_view name) {
    namespace fs = std::filesystem;
    if (const char* kept = std::getenv("BM_BENCH_CORPUS"); kept && *kept) {
      keep_ = true;
      path_ = fs::path(kept) / name;
      fs::create_directories(path_);
    } else {
      std::string tmpl = (fs::temp_directory_path() / "bm-bench-XXXXXX").string();
      if (!::mkdtemp(tmpl.data())) std::abort();
      path_ = tmpl;
    }
  }
  ~CorpusDir() {
    std::error_code ec;
    if (!keep_) std::filesystem::remove_all(path_, ec);
  }
  CorpusDir(const CorpusDir&) = delete;
  CorpusDir& operator=(const CorpusDir&) = delete;

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
  bool keep_ = false;
};

}  // namespace bm::bench
