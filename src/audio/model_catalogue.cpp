// The pinned sources, the catalogue lookups, the folder layout and the
// on-disk status of each model.
#include "audio/model_catalogue.h"

#include <fmt/format.h>

#include <cmath>
#include <system_error>

#include "audio/provider_catalogue.h"
#include "store/data_dir.h"

// Pins come from the build; see src/audio/CMakeLists.txt.
#ifndef BM_MODEL_HOST
#define BM_MODEL_HOST "https://huggingface.co"
#endif
#ifndef BM_WHISPER_REPO
// Joins the build's pins with the fixed model catalogue, and answers from them which files a model
// needs, where they belong and how much of them is on disk. The sources are assembled once and
// then passed to each lookup, so other pins can be supplied by the caller. Revisions and names
// become parts of paths, so they are validated before a path is built from them. The pin checks
// turn a missing or malformed pin into one readable refusal, while the status query just reports
// such a model as not installed.
#define BM_WHISPER_REPO ""
#endif
#ifndef BM_WHISPER_REVISION
#define BM_WHISPER_REVISION ""
#endif
#ifndef BM_WHISPER_LARGE_V3_TURBO_SHA256
#define BM_WHISPER_LARGE_V3_TURBO_SHA256 ""
#endif
#ifndef BM_WHISPER_SMALL_SHA256
#define BM_WHISPER_SMALL_SHA256 ""
#endif
#ifndef BM_WHISPER_BASE_SHA256
#define BM_WHISPER_BASE_SHA256 ""
#endif
#ifndef BM_SILERO_REPO
#define BM_SILERO_REPO ""
#endif
#ifndef BM_SILERO_REVISION
#define BM_SILERO_REVISION ""
#endif
#ifndef BM_SILERO_SHA256
#define BM_SILERO_SHA256 ""
#endif

namespace bm::audio {

namespace {

// Lower case only, and true for an empty text, so callers must test the length as well.
bool all_hex(std::string_view s) {
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

// Path pieces of letters, digits, '-', '_', '.', never "." or "..".
bool clean_pieces(std::string_view text, bool allow_folders) {
  if (text.empty()) return false;
  size_t start = 0;
  // The "<=" matters: after a trailing slash, start equals the size and one more, empty piece is
  // seen and refused, as in "a/b/". A leading slash gives an empty first piece, so absolute paths
  // are refused too; joined to a folder, one would replace it.
  while (start <= text.size()) {
    size_t end = text.find('/', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view piece = text.substr(start, end - start);
    if (piece.empty() || piece == "." || piece == "..") return false;
    for (char c : piece) {
      bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                c == '_' || c == '.';
      if (!ok) return false;
    }
    if (end == text.size()) break;
    if (!allow_folders) return false;
    start = end + 1;
  }
  return true;
}

// The final file's size when it is exactly the pin, else its ".part" capped at the pin.
uint64_t bytes_on_disk(const fs::path& final_path, uint64_t pinned, bool* complete) {
  std::error_code ec;
  // Only the size is compared, not the digest, which keeps a status query cheap on large files. A
  // final file of the wrong size counts for nothing: with a pin of 100 bytes, a final file of 90
  // and a ".part" of 40, the result is 40.
  if (fs::is_regular_file(final_path, ec) && fs::file_size(final_path, ec) == pinned && !ec) {
    if (complete) *complete = true;
    return pinned;
  }
  if (complete) *complete = false;
  fs::path part = final_path;
  // "+=" appends to the file name itself, where "/" would add a folder level.
  part += ".part";
  ec.clear();
  auto size = fs::file_size(part, ec);
  if (ec) return 0;
  return std::min<uint64_t>(size, pinned);
}

std::string no_source(std::string_view label) {
  return fmt::format("{} cannot be downloaded: this build has no pinned source for it. See the README.", label);
}

}  // namespace

std::string_view model_kind_text(ModelKind kind) { return kind == ModelKind::Whisper ? "whisper" : "embed"; }

std::optional<ModelKind> parse_model_kind(std::string_view text) {
  if (text == "whisper") return ModelKind::Whisper;
  if (text == "embed") return ModelKind::Embed;
  return std::nullopt;
}

// The full 40 digits are required, so a branch name such as "main", whose content can move, is no
// pin.
bool valid_revision(std::string_view t) { return t.size() == 40 && all_hex(t); }
bool valid_sha256(std::string_view t) { return t.size() == 64 && all_hex(t); }
bool valid_repository(std::string_view t) { return clean_pieces(t, true); }
bool valid_pin_name(std::string_view t) { return clean_pieces(t, true); }

const ModelSources& built_model_sources() {
  // A function-local static is built on the first call, once even when threads race, and the
  // reference stays valid afterwards.
  static const ModelSources sources = [] {
    ModelSources s;
    s.host = BM_MODEL_HOST;
    while (!s.host.empty() && s.host.back() == '/') s.host.pop_back();
    s.whisper_repository = BM_WHISPER_REPO;
    s.whisper_revision = BM_WHISPER_REVISION;
    // These are matched to the catalogue by position, so they must stay in the order of
    // whisper_catalogue().
    const char* digests[] = {BM_WHISPER_LARGE_V3_TURBO_SHA256, BM_WHISPER_SMALL_SHA256, BM_WHISPER_BASE_SHA256};
    auto catalogue = whisper_catalogue();
    for (size_t i = 0; i < catalogue.size(); ++i) {
      const auto& d = catalogue[i].download;
      // An entry without a download still gets a blank slot. Skipping it would shift every later
      // file onto the wrong model, as whisper_model_specs pairs the two lists by index.
      s.whisper_files.push_back(
          {d ? d->file : std::string(), i < std::size(digests) ? digests[i] : "", d ? d->bytes : 0});
    }
    s.detector_repository = BM_SILERO_REPO;
    s.detector_revision = BM_SILERO_REVISION;
    s.detector = {std::string(kDetectorFile), BM_SILERO_SHA256, kDetectorBytes};
    s.embed = search::embed_model_catalogue();
    return s;
  }();
  return sources;
}

std::vector<WhisperModelSpec> whisper_model_specs(const ModelSources& sources) {
  std::vector<WhisperModelSpec> out;
  auto catalogue = whisper_catalogue();
  for (size_t i = 0; i < catalogue.size(); ++i) {
    const auto& info = catalogue[i];
    WhisperModelSpec spec;
    spec.id = info.id;
    spec.label = info.label;
    spec.revision = sources.whisper_revision;
    // Without a download the repository stays unset. That is the mark the pin check, the size sum
    // and the status query go by.
    if (info.download && i < sources.whisper_files.size()) {
      spec.repository = sources.whisper_repository;
      spec.model = sources.whisper_files[i];
    }
    out.push_back(std::move(spec));
  }
  return out;
}

Result<WhisperModelSpec> whisper_model_spec(const ModelSources& sources, std::string_view id) {
  // The list is built for this call alone, so the match is returned as a copy.
  for (auto& spec : whisper_model_specs(sources))
    if (spec.id == id) return spec;
  return fail(AppError::not_found(fmt::format("no downloadable whisper model {}", id)));
}

Result<search::EmbedModelSpec> embed_model_spec(const ModelSources& sources, std::string_view id) {
  for (const auto& spec : sources.embed)
    if (spec.id == id) return spec;
  return fail(AppError::not_found(fmt::format("embedding model {}", id)));
}

Status check_whisper_pins(const ModelSources& s, const WhisperModelSpec& spec) {
  // The detector's pins are tested along with the model's, because a whisper model counts as
  // installed only with both files. One bad pin therefore blocks every whisper model.
  bool ok = spec.repository && valid_repository(*spec.repository) && valid_revision(spec.revision) &&
            valid_sha256(spec.model.sha256) && valid_pin_name(spec.model.name) &&
            valid_repository(s.detector_repository) && valid_revision(s.detector_revision) &&
            valid_sha256(s.detector.sha256) && valid_pin_name(s.detector.name) && !s.host.empty();
  if (!ok) return fail(AppError::msg(no_source(spec.label)));
  return {};
}

Status check_embed_pins(const ModelSources& sources, const search::EmbedModelSpec& spec) {
  bool ok = valid_repository(spec.repo) && valid_revision(spec.revision) && valid_sha256(spec.onnx_sha256) &&
            valid_sha256(spec.tokenizer_sha256) && valid_pin_name(spec.onnx_file) &&
            valid_pin_name(spec.tokenizer_file) && !sources.host.empty();
  if (!ok) return fail(AppError::msg(no_source(spec.label)));
  return {};
}

Result<fs::path> whisper_model_dir(const fs::path& models_dir, std::string_view revision) {
  // The revision becomes a folder name, so it is checked before anything is created.
  if (!valid_revision(revision)) return fail(AppError::io(fmt::format("not a pinned revision: {}", revision)));
  fs::path whisper = models_dir / "whisper";
  // Folders are made from the parent down. This function writes to the disk, which is why
  // model_status puts the path together itself.
  BM_TRY_STATUS(store::ensure_private_dir(models_dir));
  BM_TRY_STATUS(store::ensure_private_dir(whisper));
  fs::path dir = whisper / std::string(revision);
  BM_TRY_STATUS(store::ensure_private_dir(dir));
  return dir;
}

uint64_t whisper_total_bytes(const ModelSources& sources, const WhisperModelSpec& spec) {
  if (!spec.repository) return 0;
  // The detector is counted in each model's total, even if another model of the same revision has
  // already brought it.
  return spec.model.bytes + sources.detector.bytes;
}

Result<ModelStatus> model_status(const ModelSources& sources, const fs::path& models_dir, ModelKind kind,
                                 std::string_view id) {
  ModelStatus st;
  st.kind = kind;
  uint64_t have = 0;
  bool installed = false;
  if (kind == ModelKind::Whisper) {
    BM_TRY(auto spec, whisper_model_spec(sources, id));
    st.id = spec.id;
    st.label = spec.label;
    st.total_bytes = whisper_total_bytes(sources, spec);
    // Without a valid revision there is no folder to look in.
    if (spec.repository && valid_revision(spec.revision) && valid_pin_name(spec.model.name)) {
      fs::path dir = models_dir / "whisper" / spec.revision;
      bool model_done = false, detector_done = false;
      have += bytes_on_disk(dir / spec.model.name, spec.model.bytes, &model_done);
      have += bytes_on_disk(dir / sources.detector.name, sources.detector.bytes, &detector_done);
      installed = model_done && detector_done;
    }
  } else {
    BM_TRY(auto spec, embed_model_spec(sources, id));
    st.id = spec.id;
    st.label = spec.label;
    st.total_bytes = spec.total_bytes;
    if (valid_revision(spec.revision) && valid_pin_name(spec.onnx_file) && valid_pin_name(spec.tokenizer_file)) {
      fs::path dir = search::embed_model_dir(spec, models_dir);
      bool a = false, b = false;
      have += bytes_on_disk(dir / spec.onnx_file, spec.onnx_bytes, &a);
      have += bytes_on_disk(dir / spec.tokenizer_file, spec.tokenizer_bytes, &b);
      // Two complete files report the catalogue's total, so the progress reads as full even if
      // that total is not the exact sum of the two.
      if (a && b) have = spec.total_bytes;
      // Whether it is installed is decided by the search module, not by the sizes counted here.
      // Files of full size that it does not accept are shown as "partial".
      installed = search::embed_model_installed(spec, models_dir);
    }
  }
  // The cap keeps the progress from passing the total. A model without a repository has a total of
  // 0 and so reads as "missing".
  st.have_bytes = std::min(have, st.total_bytes);
  st.state = installed ? "installed" : (st.have_bytes > 0 ? "partial" : "missing");
  return st;
}

std::string human_bytes(uint64_t bytes) {
  if (bytes < 1000) return fmt::format("{} bytes", bytes);
  static constexpr const char* kUnits[] = {"kB", "MB", "GB", "TB"};
  double value = static_cast<double>(bytes) / 1000.0;
  size_t unit = 0;
  // Units go up in steps of 1000, and the limit on the index keeps anything larger in TB.
  // 1,624,000,000 bytes becomes 1,624,000 kB, then 1,624 MB, then 1.624 GB.
  while (value >= 1000.0 && unit < 3) {
    value /= 1000.0;
    ++unit;
  }
  // Values from 100 up are rounded to whole units and smaller ones to one decimal, so 1.624 GB is
  // shown as 1.6 and 147.9 MB as 148.
  double shown = value >= 100.0 ? std::round(value) : std::round(value * 10.0) / 10.0;
  return fmt::format("{} {}", shown, kUnits[unit]);
}

}  // namespace bm::audio
