// The catalogue entries and the installed check.
#include "search/embed_models.h"

#include <fmt/format.h>

#include <system_error>

namespace bm::search {

namespace {

// Pins come from the build; see src/search/CMakeLists.txt.
#ifndef BM_EMBED_REPO
#define BM_EMBED_REPO ""
#endif
#ifndef BM_EMBED_REVISION
#define BM_EMBED_REVISION ""
#endif
#ifndef BM_EMBED_ONNX_SHA256
#define BM_EMBED_ONNX_SHA256 ""
#endif
#ifndef BM_EMBED_ONNX_INT8_SHA256
#define BM_EMBED_ONNX_INT8_SHA256 ""
#endif
#ifndef BM_EMBED_TOKENIZER_SHA256
#define BM_EMBED_TOKENIZER_SHA256 ""
#endif

constexpr const char* kQueryPrefix = "Represent this sentence for searching relevant passages: ";

// Both calls take an error_code, so a missing or unreadable path gives false instead of throwing.
// status follows symbolic links, so a link to a regular file counts and is measured by its target.
bool file_has_size(const std::filesystem::path& p, uint64_t bytes) {
  std::error_code ec;
  auto st = std::filesystem::status(p, ec);
  if (ec || !std::filesystem::is_regular_file(st)) return false;
  auto size = std::filesystem::file_size(p, ec);
  // On failure file_size returns the largest value of its type, so ec is tested before the sizes
  // are compared.
  return !ec && size == bytes;
}

}  // namespace

std::vector<EmbedModelSpec> embed_model_catalogue() {
  EmbedModelSpec full{
      .id = "bge-small-en-v1.5",
      .label = "bge-small (English, 384d)",
      .repo = BM_EMBED_REPO,
      .revision = BM_EMBED_REVISION,
      .onnx_file = "onnx/model.onnx",
      .onnx_sha256 = BM_EMBED_ONNX_SHA256,
      .onnx_bytes = 133'093'490,
      .tokenizer_file = "tokenizer.json",
      .tokenizer_sha256 = BM_EMBED_TOKENIZER_SHA256,
      .tokenizer_bytes = 711'396,
      .query_prefix = kQueryPrefix,
      .passage_prefix = "",
      .dims = 384,
      .max_tokens = 512,
      .total_bytes = 133'804'886,
      .pooled_output = false,
  };
  // The copy keeps the full entry's repository, revision, tokenizer, prefixes and dimensions;
  // whatever differs for INT8 must be overridden below.
  EmbedModelSpec int8 = full;
  int8.id = "bge-small-en-v1.5-int8";
  int8.label = "bge-small (English, 384d, INT8)";
  int8.onnx_file = "onnx/model_quantized.onnx";
  int8.onnx_sha256 = BM_EMBED_ONNX_INT8_SHA256;
  int8.onnx_bytes = 34'014'426;
  // Weights plus the shared tokenizer: 34,014,426 + 711,396 = 34,725,822, so it changes together
  // with onnx_bytes.
  int8.total_bytes = 34'725'822;
  return {full, int8};
}

// Both catalogue entries carry the same revision, so the id level is what keeps their files apart.
std::filesystem::path embed_model_dir(const EmbedModelSpec& spec, const std::filesystem::path& models_dir) {
  return models_dir / "embed" / spec.id / spec.revision;
}

bool embed_model_installed(const EmbedModelSpec& spec, const std::filesystem::path& models_dir) {
  // Without its pins an entry cannot have been downloaded and checked.
  if (spec.repo.empty() || spec.revision.empty() || spec.onnx_sha256.empty() || spec.tokenizer_sha256.empty())
    return false;
  auto dir = embed_model_dir(spec, models_dir);
  // onnx_file brings its own onnx/ subfolder, so the weights sit one level below the tokenizer.
  return file_has_size(dir / spec.onnx_file, spec.onnx_bytes) &&
         file_has_size(dir / spec.tokenizer_file, spec.tokenizer_bytes);
}

// The catalogue entries share repo, revision and tokenizer digest; the id alone already keeps
// their fingerprints distinct.
std::string local_fingerprint(const EmbedModelSpec& spec) {
  return fmt::format("{}:{}:{}:{}:{}", spec.id, spec.repo, spec.revision, spec.onnx_sha256, spec.tokenizer_sha256);
}

}  // namespace bm::search
