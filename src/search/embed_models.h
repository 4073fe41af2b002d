// The catalogue of on-device embedding models: what each entry is, where its
// files live under the models folder, and whether they are there at their
// pinned sizes. The host repository, revision and digests are pinned by the
// build (CMake cache values); an entry whose pins are empty is never installed.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "core/app_error.h"

namespace bm::search {

struct EmbedModelSpec {
  std::string id;
  std::string label;
  std::string repo;
  std::string revision;
  std::string onnx_file;
  std::string onnx_sha256;
  uint64_t onnx_bytes = 0;
  std::string tokenizer_file;
  std::string tokenizer_sha256;
  uint64_t tokenizer_bytes = 0;
  std::string query_prefix;
  std::string passage_prefix;
  size_t dims = 0;
  size_t max_tokens = 0;
  uint64_t total_bytes = 0;
  bool pooled_output = false;
};

// "bge-small-en-v1.5", then "bge-small-en-v1.5-int8": the order is the preference.
std::vector<EmbedModelSpec> embed_model_catalogue();

// {models}/embed/{id}/{revision}.
std::filesystem::path embed_model_dir(const EmbedModelSpec& spec, const std::filesystem::path& models_dir);

// Both files present at exactly their pinned sizes (digests are checked at
// download); any failure, or an entry without pins, gives false.
bool embed_model_installed(const EmbedModelSpec& spec, const std::filesystem::path& models_dir);

// id:repo:revision:onnx_sha256:tokenizer_sha256.
std::string local_fingerprint(const EmbedModelSpec& spec);

}  // namespace bm::search
