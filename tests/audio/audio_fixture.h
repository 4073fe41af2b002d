// Shared by the audio tests: the ffmpeg and sox command lines that make real
// audio files in a private temporary folder.
#pragma once

#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/child_process.h"
#include "tests/store/store_test_util.h"

namespace bm::audio::testing {

namespace fs = std::filesystem;

using store::testing::TempDir;

// Runs /usr/bin/<tool> with the arguments; a failure stops the test with the
// tool's own complaint.
inline void run_tool(const std::string& tool, std::vector<std::string> args) {
  ChildSpec spec;
  spec.program = "/usr/bin/" + tool;
  spec.args = std::move(args);
  auto out = run_child(spec, "", ChildLimits{std::chrono::milliseconds(120'000)});
  ASSERT_TRUE(out.has_value()) << tool << ": " << out.error().message();
  ASSERT_TRUE(out->exit.success()) << tool << " failed: " << out->stderr_text;
}

// ffmpeg -y -hide_banner -loglevel error <args...>
inline void ffmpeg(std::vector<std::string> args) {
  args.insert(args.begin(), {"-y", "-hide_banner", "-loglevel", "error", "-nostdin"});
  run_tool("ffmpeg", std::move(args));
}

using store::testing::read_file;

inline void write_file(const fs::path& p, const std::string& bytes) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

}  // namespace bm::audio::testing
