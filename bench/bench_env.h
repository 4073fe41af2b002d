// What benchmarks that work on files share: the machine's load average to
// report beside a figure, and a fresh temporary folder.
#pragma once

#include <stdlib.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <fcntl.h>

#include <fmt/format.h>

#include "bench/bench_check.h"
#include "core/unique_fd.h"
#include "store/media_store.h"

namespace bm::bench {

// The one-minute load average; 0 when it cannot be read.
inline double load_average() {
  double one = 0;
  if (FILE* f = std::fopen("/proc/loadavg", "r")) {
    if (std::fscanf(f, "%lf", &one) != 1) one = 0;
    std::fclose(f);
  }
  return one;
}

// A new folder "{stem}-XXXXXX" under the temporary folder; ends the program
// when it cannot be made (the figures would mean nothing).
inline std::filesystem::path make_temp(const char* stem) {
  std::string tmpl = (std::filesystem::temp_directory_path() / fmt::format("{}-XXXXXX", stem)).string();
  if (!::mkdtemp(tmpl.data())) std::abort();
  return tmpl;
}

// Each file opened and stored by stream into `media` (hash, full sync,
// rename), nothing else: the floor of any intake of the same files.
template <typename Paths>
void store_each_bare(const Paths& files, const std::filesystem::path& media) {
  for (const auto& f : files) {
    UniqueFd fd(::open(std::filesystem::path(f).c_str(), O_RDONLY | O_CLOEXEC));
    check(store::store_media_stream(media, std::move(fd), "txt"));
  }
}

}  // namespace bm::bench
