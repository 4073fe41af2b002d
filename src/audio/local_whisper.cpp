// Model resolution, preparation and one piece's transcription for the local
// provider; the engine does the speech gate and whisper itself.
#include "audio/local_whisper.h"

#include <unistd.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <system_error>

#include "audio/model_files.h"
#include "audio/provider_catalogue.h"
#include "audio/whisper_cpp_runtime.h"
#include "net/shared_client.h"
#include "store/data_dir.h"
#include "store/text_trim.h"

namespace bm::audio {

namespace {

// Turns a model id and a piece of samples into text on this machine, in steps that a caller runs
// in order: settle the id, install its files, then transcribe piece by piece. The later steps look
// the id up in the catalogue again and return at the first failed check. Installing and
// transcribing share the pins and models folder held in services_, so both look for the same
// pinned files. Transcribing never downloads: it reports a missing model instead.
constexpr std::string_view kDefaultModel = "large-v3-turbo";

AppError no_such_model(std::string_view id) {
  return AppError::msg(fmt::format("There is no on-device model called \"{}\".", id));
}

// Replaces the lookup's own error with the wording users see here, whatever the cause of the
// failure.
Result<WhisperModelSpec> catalogue_entry(const ModelSources& sources, std::string_view id) {
  auto spec = whisper_model_spec(sources, id);
  if (!spec) return fail(no_such_model(id));
  return spec;
}

}  // namespace

Result<std::string> resolve_whisper_model(const std::optional<std::string>& requested) {
  // Only the outer space is trimmed. The comparison below is exact, so " small " resolves to
  // "small" while "Small" is refused.
  std::string id = requested ? std::string(store::trim_unicode_space(*requested)) : std::string();
  if (id.empty()) return std::string(kDefaultModel);
  std::vector<std::string> known;
  for (const auto& model : whisper_catalogue()) {
    if (model.id == id) return id;
    known.push_back(model.id);
  }
  return fail(AppError::msg(
      fmt::format("There is no on-device model called \"{}\". Available: {}.", id, fmt::join(known, ", "))));
}

unsigned whisper_thread_count_for(long online_processors) {
  // sysconf gives -1 on failure, which must be caught before the subtraction. Otherwise 8
  // processors give 6 threads, and 2 give max(1, 0) = 1.
  if (online_processors <= 0) return 4;
  return static_cast<unsigned>(std::max(1L, online_processors - 2));
}

unsigned whisper_thread_count() { return whisper_thread_count_for(::sysconf(_SC_NPROCESSORS_ONLN)); }

LocalWhisperProvider::LocalWhisperProvider(std::shared_ptr<LocalEngine> engine, LocalWhisperServices services)
    : engine_(std::move(engine)), services_(std::move(services)) {}

const ProviderInfo& LocalWhisperProvider::provider_info() const {
  return provider_info_for(TranscribeProviderKind::Local);
}

// Nothing is sent anywhere.
std::optional<AppError> LocalWhisperProvider::consent_error(const store::Source&) const { return std::nullopt; }

Status LocalWhisperProvider::check_credential() { return {}; }

// No vendor processes the audio.
std::optional<store::ProcessedBy> LocalWhisperProvider::usage_record(const std::string&,
                                                                     std::optional<int64_t>) const {
  return std::nullopt;
}

Result<std::string> LocalWhisperProvider::resolve_model(const std::optional<std::string>& requested,
                                                        const CancelFlag&) {
  return resolve_whisper_model(requested);
}

Status LocalWhisperProvider::prepare_model(const std::string& model, ProgressSink& progress,
                                           const CancelFlag& cancel) {
  // The engine is checked first, so an unusable engine is reported before a large download starts.
  BM_TRY_STATUS(engine_->check());
  BM_TRY(WhisperModelSpec spec, catalogue_entry(services_.sources, model));
  BM_TRY(std::filesystem::path models, services_.models_dir());
  if (!services_.client) return fail(AppError::msg("no client for model downloads"));
  // The installer takes a flag by reference, so a request without one gets a local flag that stays
  // false. It lives on this stack frame, as does the sink, so the install call must finish with
  // both before it returns.
  std::atomic<bool> never{false};
  const std::atomic<bool>& stop = cancel ? *cancel : never;
  DownloadSink sink = [&progress](const DownloadEvent& e) {
    if (e.kind == DownloadEvent::Kind::Bytes) progress.report(DownloadingOf{e.file, e.done, e.size});
  };
  return install_model_files(services_.sources, models, spec, *services_.client, sink, stop);
}

Result<TranscriptChunk> LocalWhisperProvider::transcribe_chunk(const TranscribeRequest& request) {
  if (is_cancelled(request.cancel)) return fail(AppError::cancelled());
  if (!request.samples) return fail(AppError::msg("The local engine needs raw 16 kHz samples."));
  BM_TRY(WhisperModelSpec spec, catalogue_entry(services_.sources, request.model));
  BM_TRY_STATUS(engine_->check());
  // The pin check below also refuses a spec without a repository, but with a text about a missing
  // source. Testing here first keeps the two cases apart.
  if (!spec.repository) return fail(AppError::msg(fmt::format("{} is not a downloadable model.", spec.id)));
  // A build without pins has no revision folder to look in.
  BM_TRY_STATUS(check_whisper_pins(services_.sources, spec));
  BM_TRY(std::filesystem::path models, services_.models_dir());
  BM_TRY(std::filesystem::path folder, whisper_model_dir(models, spec.revision));
  const std::filesystem::path model_path = folder / spec.model.name;
  std::error_code ec;
  // The error_code overload makes an unreadable path count as not installed instead of throwing.
  if (!std::filesystem::is_regular_file(model_path, ec))
    return fail(AppError::msg(
        fmt::format("The {} model is not installed yet. It downloads once on first use.", spec.label)));
  const std::filesystem::path detector_path = folder / services_.sources.detector.name;
  BM_TRY_STATUS(verify_model_file(detector_path, services_.sources.detector));
  // Cancellation is tested again after the file checks, so a stop made meanwhile does not start
  // the engine.
  if (is_cancelled(request.cancel)) return fail(AppError::cancelled());

  LocalTranscribeParams params;
  params.model_path = model_path;
  params.detector_path = detector_path;
  params.language = request.language;
  params.prompt = request.prompt;
  // Calling an empty std::function throws, so an unset hook falls back to the measured count.
  params.thread_count = services_.thread_count ? services_.thread_count() : whisper_thread_count();
  params.detector = services_.sources.detector;
  BM_TRY(std::vector<TranscriptLine> lines, engine_->transcribe(*request.samples, params, request.cancel));

  TranscriptChunk chunk;
  // Joins the trimmed, non-blank lines with single spaces: " Hello", " " and "world " become
  // "Hello world". The lines themselves stay untrimmed, blanks included, and are moved into the
  // chunk only after this loop has read them.
  for (const TranscriptLine& line : lines) {
    std::string_view text = store::trim_unicode_space(line.text);
    if (text.empty()) continue;
    if (!chunk.text.empty()) chunk.text += ' ';
    chunk.text += text;
  }
  chunk.lines = std::move(lines);
  return chunk;
}

Result<std::shared_ptr<TranscriptionProvider>> program_local_whisper_provider() {
  BM_TRY(std::shared_ptr<WhisperRuntime> runtime, whisper_cpp_runtime());
  LocalWhisperServices services;
  services.sources = built_model_sources();
  services.models_dir = [] { return store::models_dir(); };
  // Only the address is kept, so the shared client must outlive the provider.
  services.client = &net::shared_download_client();
  return std::make_shared<LocalWhisperProvider>(std::make_shared<WhisperEngine>(std::move(runtime)),
                                                std::move(services));
}

}  // namespace bm::audio
