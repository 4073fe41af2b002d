// A deterministic embedder for tests and benchmarks: each lower-cased word is
// hashed into one of the dimensions and counted, and the sum is normalised,
// so texts that share words lie close together. Its faults can be chosen.
#pragma once

#include <atomic>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "search/embedder.h"
#include "search/query_terms.h"

namespace bm::search::testing {

class HashedEmbedder : public Embedder {
 public:
  enum class Fault { None, WrongWidth, NaN, Fails };

  explicit HashedEmbedder(Fault fault = Fault::None, size_t dims = 384) : fault_(fault), dims_(dims) {}

  std::string model_id() const override { return "hashed-words"; }
  std::string fingerprint() const override { return "hashed-words:fnv1a:1"; }
  size_t dims() const override { return dims_; }

  Result<std::vector<float>> embed_query(std::string_view text) const override {
    ++query_calls;
    switch (fault_) {
      case Fault::WrongWidth: {
        auto v = embed(text);
        v.resize(512, 0.01f);
        return v;
      }
      case Fault::NaN: {
        auto v = embed(text);
        v[7] = std::numeric_limits<float>::quiet_NaN();
        return v;
      }
      case Fault::Fails:
        return fail(AppError::http("the embedding server did not answer"));
      case Fault::None:
        break;
    }
    return embed(text);
  }
  Result<std::vector<float>> embed_passage(std::string_view text) const override { return embed(text); }

  // The vector of a text, before the store normalises it.
  std::vector<float> embed(std::string_view text) const {
    std::vector<float> v(dims_, 0.0f);
    uint64_t h = kOffset;
    bool in_word = false;
    auto finish = [&] {
      if (in_word) v[h % dims_] += 1.0f;
      h = kOffset;
      in_word = false;
    };
    for (char32_t cp : utf8_to_chars(text)) {
      if (!is_query_word_char(cp)) {
        finish();
        continue;
      }
      std::u32string lower;
      append_lower(cp, lower);
      for (char32_t c : lower) h = (h ^ c) * 1099511628211ull;
      in_word = true;
    }
    finish();
    return v;
  }

  mutable std::atomic<int> query_calls{0};

 private:
  static constexpr uint64_t kOffset = 1469598103934665603ull;
  Fault fault_;
  size_t dims_;
};

}  // namespace bm::search::testing
