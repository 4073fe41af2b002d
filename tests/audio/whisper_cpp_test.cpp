// The real whisper.cpp behind the engine: model and detector files that
// cannot load each give their text, and a tiny model with random weights,
// written here in whisper's own file format, loads, runs over a second of
// noise and has its segments read. No real model is ever fetched: the output
// of the random model is meaningless, the road through the library is not.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <random>

#include "audio/whisper_cpp_runtime.h"
#include "core/ids.h"
#include "tests/store/store_test_util.h"

namespace bm::audio {
namespace {

using store::testing::TempDir;

void write_file(const fs::path& p, const std::string& bytes) {
  std::ofstream(p, std::ios::binary) << bytes;
}

// A whisper model file of one encoder and one decoder layer, 8 wide, with
// small random values: matrices and convolutions in 16-bit floats (as
// whisper's own f16 files), the rest 32-bit. About 1 MB, mostly the token
// embedding of the English vocabulary size.
std::string tiny_whisper_model() {
  constexpr int32_t n_vocab = 51864, n_audio_ctx = 1500, n_state = 8, n_head = 2, n_text_ctx = 448, n_mels = 80,
                    n_fft = 201;
  std::string out;
  auto i32 = [&](int32_t v) { out.append(reinterpret_cast<const char*>(&v), 4); };
  std::mt19937 rng(7);
  std::uniform_real_distribution<float> weight(-0.1f, 0.1f);
  auto floats = [&](size_t n) {
    for (size_t k = 0; k < n; ++k) {
      float v = weight(rng);
      out.append(reinterpret_cast<const char*>(&v), 4);
    }
  };
  // Small normal values only; anything below half's normal range becomes 0.
  auto halves = [&](size_t n) {
    for (size_t k = 0; k < n; ++k) {
      float v = weight(rng);
      uint32_t x = 0;
      std::memcpy(&x, &v, 4);
      int exp = static_cast<int>((x >> 23) & 0xff) - 127 + 15;
      uint16_t h = static_cast<uint16_t>((x >> 16) & 0x8000);
      if (exp > 0) h |= static_cast<uint16_t>((exp << 10) | ((x >> 13) & 0x3ff));
      out.append(reinterpret_cast<const char*>(&h), 2);
    }
  };

  i32(0x67676d6c);  // "ggml"
  for (int32_t v : {n_vocab, n_audio_ctx, n_state, n_head, 1, n_text_ctx, n_state, n_head, 1, n_mels, 1}) i32(v);
  i32(n_mels);
  i32(n_fft);
  floats(static_cast<size_t>(n_mels) * n_fft);
  // The few words whisper looks up by text; it names the other tokens itself.
  const std::vector<std::string> words = {" ", " -", " '", " la", " lo"};
  i32(static_cast<int32_t>(words.size()));
  for (const auto& w : words) {
    i32(static_cast<int32_t>(w.size()));
    out += w;
  }

  auto tensor = [&](const std::string& name, std::vector<int32_t> ne, bool f16 = false) {
    i32(static_cast<int32_t>(ne.size()));
    i32(static_cast<int32_t>(name.size()));
    i32(f16 ? 1 : 0);
    size_t n = 1;
    for (int32_t d : ne) {
      i32(d);
      n *= static_cast<size_t>(d);
    }
    out += name;
    if (f16)
      halves(n);
    else
      floats(n);
  };
  const int32_t s = n_state;
  auto block = [&](const std::string& p, bool cross) {
    tensor(p + "mlp_ln.weight", {s});
    tensor(p + "mlp_ln.bias", {s});
    tensor(p + "mlp.0.weight", {s, 4 * s}, true);
    tensor(p + "mlp.0.bias", {4 * s});
    tensor(p + "mlp.2.weight", {4 * s, s}, true);
    tensor(p + "mlp.2.bias", {s});
    for (std::string a : cross ? std::vector<std::string>{"attn", "cross_attn"} : std::vector<std::string>{"attn"}) {
      tensor(p + a + "_ln.weight", {s});
      tensor(p + a + "_ln.bias", {s});
      tensor(p + a + ".query.weight", {s, s}, true);
      tensor(p + a + ".query.bias", {s});
      tensor(p + a + ".key.weight", {s, s}, true);
      tensor(p + a + ".value.weight", {s, s}, true);
      tensor(p + a + ".value.bias", {s});
      tensor(p + a + ".out.weight", {s, s}, true);
      tensor(p + a + ".out.bias", {s});
    }
  };
  tensor("encoder.positional_embedding", {s, n_audio_ctx});
  tensor("encoder.conv1.weight", {3, n_mels, s}, true);
  tensor("encoder.conv1.bias", {1, s});
  tensor("encoder.conv2.weight", {3, s, s}, true);
  tensor("encoder.conv2.bias", {1, s});
  tensor("encoder.ln_post.weight", {s});
  tensor("encoder.ln_post.bias", {s});
  block("encoder.blocks.0.", false);
  tensor("decoder.positional_embedding", {s, n_text_ctx});
  tensor("decoder.token_embedding.weight", {s, n_vocab}, true);
  tensor("decoder.ln.weight", {s});
  tensor("decoder.ln.bias", {s});
  block("decoder.blocks.0.", true);
  return out;
}

class WhisperCppTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!whisper_cpp_built()) GTEST_SKIP() << "this build has no whisper.cpp (run scripts/install-deps)";
    auto made = whisper_cpp_runtime();
    ASSERT_TRUE(made) << made.error().message();
    runtime = *made;
    ASSERT_TRUE(runtime->check()) << "this processor cannot run the library as built";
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
  // A second run on the same model and state works too.
  run.language = "en";
  EXPECT_TRUE((*model)->run(noise, run));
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
