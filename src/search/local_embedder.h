// The on-device embedding model: a BERT-style ONNX graph run through the ONNX
// Runtime C API with our WordPiece tokenizer, CLS pooling (or a pooled
// output), L2-normalised vectors, and the checks that refuse a model whose
// vectors would be silently useless (wrong width, non-finite components).
#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/app_error.h"
#include "search/embed_models.h"
#include "search/embedder.h"
#include "search/wordpiece_tokenizer.h"

namespace bm::search {

class OnnxSession;

class LocalEmbedder final : public Embedder {
 public:
  LocalEmbedder(EmbedModelSpec spec, WordPieceTokenizer tokenizer, std::unique_ptr<OnnxSession> session,
                std::string output_name, bool token_type_ids);
  ~LocalEmbedder() override;

  std::string model_id() const override { return spec_.id; }
  std::string fingerprint() const override { return local_fingerprint(spec_); }
  size_t dims() const override { return spec_.dims; }
  Result<std::vector<float>> embed_query(std::string_view text) const override;
  Result<std::vector<float>> embed_passage(std::string_view text) const override;
  Result<std::vector<std::vector<float>>> embed_passages(std::span<const std::string> texts) const override;

  // The texts as they are (prefixes already in front): one vector each.
  Result<std::vector<std::vector<float>>> embed_batch(std::span<const std::string> texts) const;

  const EmbedModelSpec& spec() const { return spec_; }
  bool feeds_token_type_ids() const { return token_type_ids_; }

 private:
  EmbedModelSpec spec_;
  WordPieceTokenizer tokenizer_;
  std::string output_name_;
  bool token_type_ids_;
  mutable std::mutex session_lock_;  // one inference at a time
  std::unique_ptr<OnnxSession> session_;
};

// Loads and self-tests one catalogue entry from the models folder.
Result<std::shared_ptr<LocalEmbedder>> load_local_embedder(const EmbedModelSpec& spec,
                                                           const std::filesystem::path& models_dir);

// The same from explicit file paths, for an entry whose files were checked
// already (tests give their own).
Result<std::shared_ptr<LocalEmbedder>> load_local_embedder_files(const EmbedModelSpec& spec,
                                                                 const std::filesystem::path& onnx_path,
                                                                 const std::filesystem::path& tokenizer_path);

// False when this build has no ONNX Runtime.
bool onnx_runtime_available();

}  // namespace bm::search
