// Model files in whisper.cpp's own format with small random weights, for
// the tests and benchmarks of the real engine (no real model is ever
// fetched): a one-layer whisper model and a speech detector of the real
// detector's shape whose final bias decides whether it hears speech.
#pragma once

#include <cstdint>
#include <cstring>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

namespace bm::audio::testing {

// Writes model files in whisper.cpp's format: little-endian integers, then
// tensors as (dimensions, name length, type, sizes, name, values), with small
// random values from a fixed seed.
class ModelWriter {
 public:
  explicit ModelWriter(unsigned seed) : rng_(seed) {}
  void i32(int32_t v) { out_.append(reinterpret_cast<const char*>(&v), 4); }
  void text(const std::string& t) {
    i32(static_cast<int32_t>(t.size()));
    out_ += t;
  }
  void floats(size_t n) {
    for (size_t k = 0; k < n; ++k) f32(weight_(rng_));
  }
  void f32(float v) { out_.append(reinterpret_cast<const char*>(&v), 4); }
  // A tensor of random values; 16-bit floats where the library wants them.
  void tensor(const std::string& name, std::vector<int32_t> ne, bool f16 = false,
              std::optional<float> all = std::nullopt) {
    i32(static_cast<int32_t>(ne.size()));
    i32(static_cast<int32_t>(name.size()));
    i32(f16 ? 1 : 0);
    size_t n = 1;
    for (int32_t d : ne) {
      i32(d);
      n *= static_cast<size_t>(d);
    }
    out_ += name;
    for (size_t k = 0; k < n; ++k) {
      float v = all ? *all : weight_(rng_);
      if (f16)
        half(v);
      else
        f32(v);
    }
  }
  std::string take() { return std::move(out_); }

 private:
  // Small normal values only; anything below half's normal range becomes 0.
  void half(float v) {
    uint32_t x = 0;
    std::memcpy(&x, &v, 4);
    int exp = static_cast<int>((x >> 23) & 0xff) - 127 + 15;
    uint16_t h = static_cast<uint16_t>((x >> 16) & 0x8000);
    if (exp > 0) h |= static_cast<uint16_t>((exp << 10) | ((x >> 13) & 0x3ff));
    out_.append(reinterpret_cast<const char*>(&h), 2);
  }
  std::string out_;
  std::mt19937 rng_;
  std::uniform_real_distribution<float> weight_{-0.1f, 0.1f};
};

inline constexpr int32_t kGgmlMagic = 0x67676d6c;  // "ggml"

// A whisper model of one encoder and one decoder layer, 8 wide (matrices and
// convolutions in 16-bit floats as in whisper's own f16 files): about 1 MB,
// mostly the token embedding of the English vocabulary size.
inline std::string tiny_whisper_model() {
  constexpr int32_t n_vocab = 51864, n_audio_ctx = 1500, s = 8, n_head = 2, n_text_ctx = 448, n_mels = 80,
                    n_fft = 201;
  ModelWriter w(7);
  w.i32(kGgmlMagic);
  for (int32_t v : {n_vocab, n_audio_ctx, s, n_head, 1, n_text_ctx, s, n_head, 1, n_mels, 1}) w.i32(v);
  w.i32(n_mels);
  w.i32(n_fft);
  w.floats(static_cast<size_t>(n_mels) * n_fft);
  // The few words whisper looks up by text; it names the other tokens itself.
  const std::vector<std::string> words = {" ", " -", " '", " la", " lo"};
  w.i32(static_cast<int32_t>(words.size()));
  for (const auto& word : words) w.text(word);

  auto block = [&](const std::string& p, bool cross) {
    w.tensor(p + "mlp_ln.weight", {s});
    w.tensor(p + "mlp_ln.bias", {s});
    w.tensor(p + "mlp.0.weight", {s, 4 * s}, true);
    w.tensor(p + "mlp.0.bias", {4 * s});
    w.tensor(p + "mlp.2.weight", {4 * s, s}, true);
    w.tensor(p + "mlp.2.bias", {s});
    for (std::string a : cross ? std::vector<std::string>{"attn", "cross_attn"} : std::vector<std::string>{"attn"}) {
      w.tensor(p + a + "_ln.weight", {s});
      w.tensor(p + a + "_ln.bias", {s});
      w.tensor(p + a + ".query.weight", {s, s}, true);
      w.tensor(p + a + ".query.bias", {s});
      w.tensor(p + a + ".key.weight", {s, s}, true);
      w.tensor(p + a + ".value.weight", {s, s}, true);
      w.tensor(p + a + ".value.bias", {s});
      w.tensor(p + a + ".out.weight", {s, s}, true);
      w.tensor(p + a + ".out.bias", {s});
    }
  };
  w.tensor("encoder.positional_embedding", {s, n_audio_ctx});
  w.tensor("encoder.conv1.weight", {3, n_mels, s}, true);
  w.tensor("encoder.conv1.bias", {1, s});
  w.tensor("encoder.conv2.weight", {3, s, s}, true);
  w.tensor("encoder.conv2.bias", {1, s});
  w.tensor("encoder.ln_post.weight", {s});
  w.tensor("encoder.ln_post.bias", {s});
  block("encoder.blocks.0.", false);
  w.tensor("decoder.positional_embedding", {s, n_text_ctx});
  w.tensor("decoder.token_embedding.weight", {s, n_vocab}, true);
  w.tensor("decoder.ln.weight", {s});
  w.tensor("decoder.ln.bias", {s});
  block("decoder.blocks.0.", true);
  return w.take();
}

// A speech detector of the detector's own shape (512-sample windows, four
// convolutions, one LSTM) with small random weights and a final bias that
// decides the answer: +5 hears speech everywhere (about 0.99), -5 nowhere.
inline std::string tiny_speech_detector(float final_bias) {
  ModelWriter w(5);
  w.i32(kGgmlMagic);
  w.text("silero-16k");
  for (int32_t v : {6, 2, 0, 512, 64, 4}) w.i32(v);  // version, window, context, layers
  const int32_t in[] = {129, 128, 64, 64}, out[] = {128, 64, 64, 128};
  for (int i = 0; i < 4; ++i) {
    w.i32(in[i]);
    w.i32(out[i]);
    w.i32(3);
  }
  for (int32_t v : {128, 128, 128, 1}) w.i32(v);  // LSTM input and hidden, final in and out
  w.tensor("_model.stft.forward_basis_buffer", {256, 1, 258}, true);
  for (int i = 0; i < 4; ++i) {
    w.tensor(fmt::format("_model.encoder.{}.reparam_conv.weight", i), {3, in[i], out[i]}, true);
    w.tensor(fmt::format("_model.encoder.{}.reparam_conv.bias", i), {out[i]});
  }
  w.tensor("_model.decoder.rnn.weight_ih", {128, 512});
  w.tensor("_model.decoder.rnn.weight_hh", {128, 512});
  w.tensor("_model.decoder.rnn.bias_ih", {512});
  w.tensor("_model.decoder.rnn.bias_hh", {512});
  w.tensor("_model.decoder.decoder.2.weight", {128, 1}, true);
  w.tensor("_model.decoder.decoder.2.bias", {1}, false, final_bias);
  return w.take();
}

}  // namespace bm::audio::testing
