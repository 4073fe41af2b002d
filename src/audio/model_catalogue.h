// The downloadable on-device models: where each file comes from (host,
// repository, revision and digest, all pinned by the build), the folder each
// lives in under the models folder, and how much of each model is on disk.
// Pins are checked before any of them reaches a request or a path.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/app_error.h"
#include "search/embed_models.h"

namespace bm::audio {

namespace fs = std::filesystem;

// One pinned file. The name may hold a folder ("onnx/model.onnx").
struct ModelPin {
  std::string name;
  std::string sha256;  // 64 lower-case hex digits; empty when the build has none
  uint64_t bytes = 0;
};

// One whisper catalogue entry with its sources. This platform has no Core ML,
// so no entry carries an encoder archive.
struct WhisperModelSpec {
  std::string id;
  std::string label;
  std::optional<std::string> repository;  // none: not downloadable
  std::string revision;
  ModelPin model;
};

enum class ModelKind { Whisper, Embed };
std::string_view model_kind_text(ModelKind kind);
std::optional<ModelKind> parse_model_kind(std::string_view text);

// Everything the build pins: the host, the whisper and speech-detector
// repositories and revisions, the digests, and the embedding entries.
struct ModelSources {
  std::string host;  // base address, no trailing slash
  std::string whisper_repository;
  std::string whisper_revision;
  std::vector<ModelPin> whisper_files;  // per whisper catalogue entry, in order
  std::string detector_repository;
  std::string detector_revision;
  ModelPin detector;
  std::vector<search::EmbedModelSpec> embed;
};

inline constexpr std::string_view kDetectorFile = "ggml-silero-v6.2.0.bin";
inline constexpr uint64_t kDetectorBytes = 885'098;

// The sources this build was configured with.
const ModelSources& built_model_sources();

// Pins as the build must give them before they are used: a 40-hex revision,
// a 64-hex digest, a repository of "owner/name" pieces without "..".
bool valid_revision(std::string_view text);
bool valid_sha256(std::string_view text);
bool valid_repository(std::string_view text);
bool valid_pin_name(std::string_view text);

// The catalogue entry of a whisper id: NotFound "no downloadable whisper model {}".
Result<WhisperModelSpec> whisper_model_spec(const ModelSources& sources, std::string_view id);
std::vector<WhisperModelSpec> whisper_model_specs(const ModelSources& sources);
// The embedding entry: NotFound "embedding model {}".
Result<search::EmbedModelSpec> embed_model_spec(const ModelSources& sources, std::string_view id);

// Fails with "{label} cannot be downloaded: this build has no pinned source
// for it. See the README." unless every pin the entry needs is present and valid.
Status check_whisper_pins(const ModelSources& sources, const WhisperModelSpec& spec);
Status check_embed_pins(const ModelSources& sources, const search::EmbedModelSpec& spec);

// <models>/whisper/<revision>, created owner-only (Io on failure).
Result<fs::path> whisper_model_dir(const fs::path& models_dir, std::string_view revision);

// Model file + speech detector (0 without a repository).
uint64_t whisper_total_bytes(const ModelSources& sources, const WhisperModelSpec& spec);

struct ModelStatus {
  std::string id;
  std::string label;
  ModelKind kind = ModelKind::Whisper;
  std::string state;  // "missing", "partial", "installed"
  uint64_t have_bytes = 0;
  uint64_t total_bytes = 0;
};

// Sizes only, never digests: what is on disk now.
Result<ModelStatus> model_status(const ModelSources& sources, const fs::path& models_dir, ModelKind kind,
                                 std::string_view id);

// 999 -> "999 bytes", 1000 -> "1 kB", 1,624,555,275 -> "1.6 GB", 487,601,967 -> "488 MB".
std::string human_bytes(uint64_t bytes);

}  // namespace bm::audio
