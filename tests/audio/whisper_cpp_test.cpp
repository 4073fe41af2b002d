// The real whisper.cpp behind the engine: model and detector files that
// cannot load each give their text, and tiny models with random weights in
// whisper's own file format load, run over a second of noise and have their
// results read, alone and through the whole engine. No real model is ever
// fetched: the output of the random model is meaningless, the road through
// the library is not.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <optional>
#include <random>

#include "audio/whisper_cpp_runtime.h"
#include "core/ids.h"
#include "tests/audio/tiny_whisper_models.h"
#include "tests/store/store_test_util.h"

namespace bm::audio {
namespace {

using store::testing::TempDir;
using testing::tiny_speech_detector;
using testing::tiny_whisper_model;

void write_file(const fs::path& p, const std::string& bytes) {
  std::ofstream(p, std::ios::binary) << bytes;
}

class WhisperCppTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!whisper_cpp_built()) GTEST_SKIP() << "this build has no whisper.cpp (run scripts/install-deps)";
    auto made = whisper_cpp_runtime();
    ASSERT_TRUE(made) << made.error().message();
    runtime = *made;
    // An older processor cannot run the library as built; the program refuses
    // it with a sentence, so there is nothing further to try here.
    if (auto usable = runtime->check(); !usable) GTEST_SKIP() << usable.error().message();
  }
  std::string load_error(const fs::path& path) {
    auto model = runtime->load_model(path.string());
    EXPECT_FALSE(model) << path;
    return model ? std::string() : model.error().message();
  }

  TempDir dir;
  std::shared_ptr<WhisperRuntime> runtime;
};

TEST_F(WhisperCppTest, ModelFilesThatCannotLoadSayWhy) {
  const std::string good = tiny_whisper_model();
  const fs::path missing = dir.path() / "ggml-base.bin";
  EXPECT_EQ(load_error(missing), "whisper.cpp could not load the model: failed to open '" + missing.string() + "'");

  const fs::path truncated = dir.path() / "truncated.bin";
  write_file(truncated, good.substr(0, good.size() / 2));
  EXPECT_EQ(load_error(truncated),
            "whisper.cpp could not load the model: ERROR not all tensors loaded from model file - expected 50, got 24");

  std::string noise(4'096, '\0');
  std::mt19937 rng(3);
  for (auto& c : noise) c = static_cast<char>(rng());
  const fs::path corrupt = dir.path() / "corrupt.bin";
  write_file(corrupt, noise);
  EXPECT_EQ(load_error(corrupt), "whisper.cpp could not load the model: invalid model data (bad magic)");

  // A tensor of the wrong shape.
  std::string reshaped = good;
  const std::string name = "decoder.ln.bias";
  size_t at = reshaped.find(name);
  ASSERT_NE(at, std::string::npos);
  int32_t wider = 9;
  std::memcpy(reshaped.data() + at - 4, &wider, 4);
  const fs::path wrong = dir.path() / "wrong.bin";
  write_file(wrong, reshaped);
  EXPECT_EQ(load_error(wrong), "whisper.cpp could not load the model: tensor 'decoder.ln.bias' has wrong size in model file");
}

TEST_F(WhisperCppTest, ATinyRandomModelLoadsRunsAndIsRead) {
  const fs::path path = dir.path() / "ggml-tiny-random.bin";
  write_file(path, tiny_whisper_model());
  auto model = runtime->load_model(path.string());
  ASSERT_TRUE(model) << model.error().message();

  std::vector<float> noise(16'000);
  std::mt19937 rng(11);
  std::normal_distribution<float> gauss(0.0f, 0.1f);
  for (float& x : noise) x = gauss(rng);
  WhisperRunParams run;
  run.threads = 2;
  auto segments = (*model)->run(noise, run);
  ASSERT_TRUE(segments) << segments.error().message();
  // Random weights still say something (fixed seeds, so always the same),
  // which shows the segments are read back.
  ASSERT_FALSE(segments->empty());
  for (const auto& s : *segments) {
    EXPECT_TRUE(s.text);
    EXPECT_GE(s.t0, 0);
    EXPECT_LE(s.t0, s.t1);
    EXPECT_LE(s.t1, 3'000);  // inside the one 30-second window, in units of 10 ms
  }
  // More runs on the same model and state: languages by code, by name, by a
  // regional tag, and one whisper does not know.
  for (const char* language : {"en", "german", "EN-gb", "pt_BR"}) {
    run.language = language;
    auto again = (*model)->run(noise, run);
    EXPECT_TRUE(again) << language << ": " << again.error().message();
  }
  run.language = "xx-YY";
  auto unknown = (*model)->run(noise, run);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message(), "whisper.cpp does not know the language \"xx-YY\".");
}

// The whole engine on the real library: the detector hears speech, the model
// loads and runs, and the lines come back in milliseconds.
TEST_F(WhisperCppTest, TheEngineRunsEndToEndOnTinyModels) {
  LocalTranscribeParams params;
  params.detector_path = dir.path() / "ggml-silero-v6.2.0.bin";
  params.model_path = dir.path() / "ggml-base.bin";
  params.thread_count = 2;
  auto use_detector = [&](float bias) {
    std::string bytes = tiny_speech_detector(bias);
    write_file(params.detector_path, bytes);
    params.detector = {"ggml-silero-v6.2.0.bin", sha256_hex(bytes), bytes.size()};
  };
  WhisperEngine engine(runtime);
  std::vector<float> noise(16'000);
  std::mt19937 rng(11);
  std::normal_distribution<float> gauss(0.0f, 0.1f);
  for (float& x : noise) x = gauss(rng);

  // Silence: the model file does not even exist, and nothing fails, so it
  // was never opened.
  use_detector(-5.0f);
  auto silent = engine.transcribe(noise, params, nullptr);
  ASSERT_TRUE(silent) << silent.error().message();
  EXPECT_TRUE(silent->empty());

  use_detector(5.0f);
  auto missing = engine.transcribe(noise, params, nullptr);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(),
            "whisper.cpp could not load the model: failed to open '" + params.model_path.string() + "'");

  write_file(params.model_path, tiny_whisper_model());
  auto lines = engine.transcribe(noise, params, nullptr);
  ASSERT_TRUE(lines) << lines.error().message();
  ASSERT_FALSE(lines->empty());
  for (const auto& line : *lines) {
    EXPECT_FALSE(line.text.empty());
    EXPECT_EQ(line.start_ms % 10, 0);
    EXPECT_LE(line.start_ms, line.end_ms);
    EXPECT_LE(line.end_ms, 30'000);
  }
}

TEST_F(WhisperCppTest, TheEngineReportsADetectorThatCannotLoad) {
  // Pinned to its own digest, so the check passes and the library reads it.
  const std::string junk(2'000, 'j');
  LocalTranscribeParams params;
  params.detector_path = dir.path() / "ggml-silero-v6.2.0.bin";
  params.detector = {"ggml-silero-v6.2.0.bin", sha256_hex(junk), junk.size()};
  params.model_path = dir.path() / "ggml-base.bin";
  write_file(params.detector_path, junk);
  WhisperEngine engine(runtime);
  std::vector<float> samples(16'000, 0.1f);
  auto got = engine.transcribe(samples, params, nullptr);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "Could not load the speech detector: invalid model data (bad magic)");
}

}  // namespace
}  // namespace bm::audio
