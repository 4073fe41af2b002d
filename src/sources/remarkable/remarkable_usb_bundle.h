// The ".rmdoc" bundle a tablet fetch writes, built on disk: each file read
// from the tablet goes straight into a staging folder of its own, and the
// zip writer packs the staged files into the bundle file there, so a
// notebook of any size costs a fixed amount of memory (the archive format is
// the one the ink side reads, unchanged).
//
// Usage:
//   BM_TRY(BundleStaging staging, BundleStaging::create());
//   BM_TRY(StagedFile page, staging.new_file());
//   ... write the page's bytes to page.fd, then close it ...
//   entries.push_back({id + "/" + page_id + ".rm", page.path});
//   BM_TRY(std::filesystem::path bundle, staging.write_bundle(entries, cancel));
#pragma once

#include <atomic>
#include <filesystem>
#include <string>
#include <vector>

#include "core/app_error.h"
#include "core/unique_fd.h"

namespace bm::ingest {

// One entry of the bundle: its name inside the archive and the staged file
// that holds its bytes.
struct BundleEntryFile {
  std::string name;
  std::filesystem::path path;
};

struct StagedFile {
  std::filesystem::path path;
  UniqueFd fd;  // open for writing
};

// A private folder (mode 0700, inside the process's private temporary
// folder, so a copy that was killed leaves nothing a later start-up does not
// remove) that is removed with everything in it when this is dropped.
class BundleStaging {
 public:
  // Io when the folder cannot be made.
  static Result<BundleStaging> create();
  BundleStaging(BundleStaging&& o) noexcept;
  BundleStaging& operator=(BundleStaging&&) = delete;
  BundleStaging(const BundleStaging&) = delete;
  BundleStaging& operator=(const BundleStaging&) = delete;
  ~BundleStaging();

  const std::filesystem::path& dir() const { return dir_; }
  // A new empty file in the folder (O_EXCL, mode 0600). Io on failure.
  Result<StagedFile> new_file();
  // Packs the entries, in the given order, into the bundle file in the
  // folder and removes their staged files: each entry deflated at level 6,
  // dated 1980-01-01 00:00:00, mode 0644. Msg "could not build the .rmdoc
  // bundle: {}"; Cancelled once `cancel` is set while packing.
  Result<std::filesystem::path> write_bundle(const std::vector<BundleEntryFile>& entries,
                                             const std::atomic<bool>* cancel = nullptr);

 private:
  explicit BundleStaging(std::filesystem::path dir) : dir_(std::move(dir)) {}
  std::filesystem::path dir_;
  int next_ = 0;
};

}  // namespace bm::ingest
