// A folder where writes run out of room: a 16 KB tmpfs mounted for the test
// when the test may mount (root, as CI runs), else an ordinary folder with
// the helper started under a 16 KB file-size limit (RLIMIT_FSIZE, through
// prlimit, with SIGXFSZ ignored so writes fail with EFBIG instead of killing
// it). Either way the helper's writes fail part-way as on a full disk.
#pragma once

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/child_process.h"
#include "tests/helper/helper_harness.h"

namespace bm::helper::testing {

class FullDisk {
 public:
  static constexpr const char* kSize = "16k";

  // `size` in mount's words ("16k", "4m"); the file-size limit stands in
  // for the default size only.
  explicit FullDisk(const std::string& size = kSize) {
    auto out = run_child(tool("/usr/bin/mount", {"-t", "tmpfs", "-o", "size=" + size + ",mode=0700",
                                                 "tmpfs", dir_.path().string()}),
                         {}, {.timeout = std::chrono::seconds(10)});
    mounted_ = out && out->exit.success();
  }
  ~FullDisk() {
    if (mounted_) (void)run_child(tool("/usr/bin/umount", {"-l", dir_.path().string()}), {});
  }
  FullDisk(const FullDisk&) = delete;
  FullDisk& operator=(const FullDisk&) = delete;

  bool mounted() const { return mounted_; }
  std::string file(std::string_view name) const { return dir_.file(name); }
  const std::filesystem::path& path() const { return dir_.path(); }
  // What runs before the helper's own path and arguments: nothing on the
  // tmpfs, the file-size limit otherwise.
  std::vector<std::string> wrapper() const {
    if (mounted_) return {};
    return {"/bin/sh", "-c", "trap '' XFSZ; exec /usr/bin/prlimit --fsize=16384 -- \"$@\"", "sh"};
  }
  // The system's text for the failure writes meet here.
  std::string error_text() const { return mounted_ ? "No space left on device" : "File too large"; }
  // Names of what is left in the folder.
  std::vector<std::string> entries() const {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir_.path())) names.push_back(e.path().filename());
    return names;
  }

 private:
  static ChildSpec tool(std::string program, std::vector<std::string> args) {
    ChildSpec spec;
    spec.program = std::move(program);
    spec.args = std::move(args);
    spec.stdin_mode = ChildStream::Null;
    return spec;
  }
  TempDir dir_;
  bool mounted_ = false;
};

}  // namespace bm::helper::testing
