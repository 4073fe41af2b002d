// A fresh archive in a temporary folder for a benchmark, holding one recorder
// source "src"; the folder goes when the object does.
#pragma once

#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "store/archive_open.h"

namespace bm::bench {

struct TempArchive {
  std::filesystem::path dir;
  store::ArchiveDbPtr db;

  TempArchive() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "bm-bench-XXXXXX").string();
    dir = ::mkdtemp(tmpl.data());
    auto opened = store::open_archive_in(dir / "data");
    if (!opened) std::abort();
    db = *opened;
    auto lock = db->lock();
    if (!lock->exec("INSERT INTO sources (id, kind, created_at) VALUES ('src', 'recorder', 0)")) std::abort();
  }
  ~TempArchive() {
    db.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  TempArchive(const TempArchive&) = delete;
  TempArchive& operator=(const TempArchive&) = delete;
};

}  // namespace bm::bench
