// On-device whisper with a scripted runtime in place of whisper.cpp: the real
// engine steps (speech gate, sample checks, what loads when, segment times
// and texts, cancel points) and the real local provider over pinned files in
// a models folder, installed from a loopback model host; then one whole
// transcription job on a real archive through that provider.
#include <sys/mman.h>

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <limits>

#include "audio/local_whisper.h"
#include "audio/model_files.h"
#include "audio/provider_factory.h"
#include "audio/whisper_cpp_runtime.h"
#include "audio/transcribe_job.h"
#include "audio/upload_pieces.h"
#include "core/ids.h"
#include "store/documents.h"
#include "store/media_store.h"
#include "store/segments.h"
#include "tests/audio/audio_archive.h"
#include "tests/audio/model_host.h"
#include "tests/store/store_test_util.h"

namespace bm::audio {
namespace {

using store::testing::TempDir;
using testing::kRevision;
using testing::ModelHost;

// These tests drive on-device transcription at three depths. Engine tests run WhisperEngine over a
// scripted runtime: samples pass the checks, then the detector, then the model, and come back as
// timed lines. Provider tests swap in an engine that only records its input, and look at model
// files, refusals and progress. The job test joins the real provider and engine over the scripted
// runtime and a loopback host. A test fills the shared Script before the call and reads its
// counters afterwards, when the detector and model are already gone.
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

void write_file(const fs::path& p, const std::string& bytes) {
  fs::create_directories(p.parent_path());
  // The temporary stream is closed at the end of this statement, so the bytes are written out
  // before the caller opens the file. An existing file is replaced.
  std::ofstream(p, std::ios::binary) << bytes;
}

// What the scripted runtime answers and what it saw.
struct Script {
  // The default holds one value above the 0.5 speech limit, so a test that doesn't care about the
  // gate gets through to the model.
  std::vector<float> probabilities{0.2f, 0.9f};
  std::vector<RawWhisperSegment> segments;
  // The two hooks run inside the detector and model calls, which lets a test raise the cancel flag
  // in the middle of a step.
  std::function<void()> while_detecting;
  std::function<void()> while_running;
  std::optional<AppError> run_error;

  int detector_loads = 0;
  int model_loads = 0;
  int detectors_alive = 0;
  // Here -1 means that no model was ever loaded, which keeps that case apart from 0, where the
  // detector was gone by the time of the load.
  int detectors_alive_at_model_load = -1;
  int models_alive = 0;
  std::string detector_path;
  std::string model_path;
  size_t samples_seen = 0;
  // Holds the parameters of the latest run only and stays empty until whisper has been called.
  std::optional<WhisperRunParams> run;
};

// The detectors and models made here share ownership of the Script, so their destructors can still
// count down and the test can read the totals after the engine has dropped them.
class ScriptedRuntime final : public WhisperRuntime {
 public:
  explicit ScriptedRuntime(std::shared_ptr<Script> s) : s_(std::move(s)) {}
  Status check() override { return {}; }

  Result<std::unique_ptr<SpeechDetector>> load_detector(const std::string& path) override {
    struct Detector final : SpeechDetector {
      std::shared_ptr<Script> s;
      // The parameter hides the member of the same name and has just been moved from, so the count
      // must go through this->s; plain s would be a null pointer here.
      explicit Detector(std::shared_ptr<Script> s) : s(std::move(s)) { ++this->s->detectors_alive; }
      ~Detector() override { --s->detectors_alive; }
      Result<std::vector<float>> probabilities(std::span<const float> samples) override {
        s->samples_seen = samples.size();
        if (s->while_detecting) s->while_detecting();
        return s->probabilities;
      }
    };
    ++s_->detector_loads;
    s_->detector_path = path;
    return std::unique_ptr<SpeechDetector>(std::make_unique<Detector>(s_));
  }

  Result<std::unique_ptr<WhisperModel>> load_model(const std::string& path) override {
    struct Model final : WhisperModel {
      std::shared_ptr<Script> s;
      explicit Model(std::shared_ptr<Script> s) : s(std::move(s)) { ++this->s->models_alive; }
      ~Model() override { --s->models_alive; }
      Result<std::vector<RawWhisperSegment>> run(std::span<const float>, const WhisperRunParams& p) override {
        s->run = p;
        if (s->while_running) s->while_running();
        // The hook has already run at this point, so one run can both raise the cancel flag and
        // fail. A set error wins over the scripted segments.
        if (s->run_error) return fail(*s->run_error);
        return s->segments;
      }
    };
    ++s_->model_loads;
    s_->model_path = path;
    // This must be read during the load itself. After the call the count is back to 0 however long
    // the detector was kept.
    s_->detectors_alive_at_model_load = s_->detectors_alive;
    return std::unique_ptr<WhisperModel>(std::make_unique<Model>(s_));
  }

 private:
  std::shared_ptr<Script> s_;
};

// A detector file with its pin, and a model file, in a temporary folder.
class EngineTest : public ::testing::Test {
 protected:
  EngineTest() {
    std::string detector(4'000, 'd');
    for (size_t i = 0; i < detector.size(); ++i) detector[i] = static_cast<char>(i * 31);
    params.detector_path = dir.path() / std::string(kDetectorFile);
    // The pin is worked out from the very bytes written below, so the detector passes its check
    // until a test rewrites the file.
    params.detector = {std::string(kDetectorFile), sha256_hex(detector), detector.size()};
    write_file(params.detector_path, detector);
    params.model_path = dir.path() / "ggml-base.bin";
    // The scripted runtime never opens this file and the parameters here carry no pin for it, so
    // any content will do.
    write_file(params.model_path, "model");
    params.thread_count = 6;
  }

  Result<std::vector<TranscriptLine>> transcribe(std::span<const float> samples) {
    return engine.transcribe(samples, params, cancel);
  }

  TempDir dir;
  LocalTranscribeParams params;
  // Must be declared before the engine, whose initializer hands this pointer to the runtime;
  // members are built in the order of their declaration.
  std::shared_ptr<Script> script = std::make_shared<Script>();
  WhisperEngine engine{std::make_shared<ScriptedRuntime>(script)};
  CancelFlag cancel = std::make_shared<std::atomic<bool>>(false);
  // One second of audio at 16 kHz. The value is constant because the scripted detector answers
  // from the Script and looks only at the length.
  std::vector<float> speech = std::vector<float>(16'000, 0.25f);
};

TEST(LocalWhisper, ModelIdsResolveExactlyAfterTrimming) {
  // Closes the quote that each expected error text opens before the id.
  const std::string refused_tail = "\". Available: large-v3-turbo, small, base.";
  struct Case {
    std::optional<std::string> requested;
    std::string result;  // the id, or the whole error text
    bool ok;
  } cases[] = {
      {std::nullopt, "large-v3-turbo", true},
      {"", "large-v3-turbo", true},
      {" \t\u3000", "large-v3-turbo", true},
      {"  small\n", "small", true},
      {"\u00a0base\u2003", "base", true},
      {"large-v3-turbo", "large-v3-turbo", true},
      {"Small", "There is no on-device model called \"Small" + refused_tail, false},
      {" tiny ", "There is no on-device model called \"tiny" + refused_tail, false},
      {"small.en", "There is no on-device model called \"small.en" + refused_tail, false},
  };
  for (const auto& c : cases) {
    // Trimming covers Unicode blanks such as U+3000 and U+00A0, and an id that is blank afterwards
    // counts as not given. Letter case is kept, so "Small" is refused, and the error shows the
    // trimmed id: " tiny " is reported as "tiny".
    auto got = resolve_whisper_model(c.requested);
    ASSERT_EQ(got.has_value(), c.ok) << c.result;
    EXPECT_EQ(c.ok ? *got : got.error().message(), c.result);
  }
}

TEST(LocalWhisper, ThreadCounts) {
  // Two fewer than the given count, but at least 1: 8 gives 6 and 3 gives 1, while 2 and 1 would
  // fall to 0 and below and are held at 1.
  EXPECT_EQ(whisper_thread_count_for(8), 6u);
  EXPECT_EQ(whisper_thread_count_for(3), 1u);
  EXPECT_EQ(whisper_thread_count_for(2), 1u);
  EXPECT_EQ(whisper_thread_count_for(1), 1u);
  EXPECT_EQ(whisper_thread_count_for(-1), 4u);  // unreadable
  EXPECT_GE(whisper_thread_count(), 1u);
  // The count handed to whisper is kept within 1 to 32, whatever the caller asked for.
  EXPECT_EQ(whisper_run_threads(0), 1);
  EXPECT_EQ(whisper_run_threads(6), 6);
  EXPECT_EQ(whisper_run_threads(32), 32);
  EXPECT_EQ(whisper_run_threads(200), 32);
}

TEST(LocalWhisper, ProbabilityRule) {
  struct Case {
    std::vector<float> p;
    bool valid;
    bool speech;
  } cases[] = {
      {{}, false, false},
      {{0.1f, 0.49f}, true, false},
      {{0.1f, 0.5f}, true, true},
      {{1.0f}, true, true},
      {{0.3f, 0.0f}, false, false},  // an exact 0 is refused
      {{0.3f, 1.0001f}, false, true},
      {{0.9f, kNaN}, false, true},
      {{-0.2f}, false, false},
      {{std::numeric_limits<float>::infinity()}, false, true},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    // The two rules are separate. A valid list is not empty and has values above 0 and up to 1;
    // speech needs just one value of 0.5 or more. {0.9, NaN} counts as speech but is not valid, so
    // the engine can't rely on the speech rule alone.
    EXPECT_EQ(speech_probabilities_valid(cases[i].p), cases[i].valid) << i;
    EXPECT_EQ(speech_present(cases[i].p), cases[i].speech) << i;
  }
}

// Segment times come in units of 10 ms, so 150 becomes 1'500 ms and 2'999 becomes 29'990 ms. Of
// the four segments two survive, and they keep their own times: the second line starts at 1'700,
// with the dropped ones leaving a gap.
TEST_F(EngineTest, SpeechIsTranscribedWithWhispersUnitsAndCleanTexts) {
  script->segments = {
      {std::string("  Hello there. "), 0, 150},
      {std::string(" \t\u3000 "), 150, 160},  // only blanks: dropped
      {std::nullopt, 160, 170},               // no text: skipped
      {std::string("caf\xc3\xa9 \xff bar\n"), 170, 2'999},
  };
  params.language = "de";
  params.prompt = "earlier words";
  params.thread_count = 100;
  auto lines = transcribe(speech);
  ASSERT_TRUE(lines) << lines.error().message();
  // Texts are trimmed at both ends, and the stray byte 0xFF, which can't occur in UTF-8, becomes
  // U+FFFD instead of failing the whole transcript.
  std::vector<TranscriptLine> want = {{"Hello there.", std::nullopt, std::nullopt, 0, 1'500},
                                      {"caf\u00e9 \ufffd bar", std::nullopt, std::nullopt, 1'700, 29'990}};
  EXPECT_EQ(*lines, want);
  EXPECT_EQ(script->detector_loads, 1);
  EXPECT_EQ(script->model_loads, 1);
  EXPECT_EQ(script->detectors_alive_at_model_load, 0);  // freed before the model loads
  // Both counts are back to 0, so neither the detector nor the model outlives the call.
  EXPECT_EQ(script->detectors_alive + script->models_alive, 0);
  EXPECT_EQ(script->detector_path, params.detector_path.string());
  EXPECT_EQ(script->model_path, params.model_path.string());
  EXPECT_EQ(script->samples_seen, speech.size());
  ASSERT_TRUE(script->run);
  EXPECT_EQ(script->run->threads, 32);
  EXPECT_EQ(script->run->language, "de");
  EXPECT_EQ(script->run->prompt, "earlier words");

  // No language asked: none is passed, so whisper keeps its English default.
  params.language.reset();
  params.prompt.reset();
  params.thread_count = 0;
  ASSERT_TRUE(transcribe(speech));
  EXPECT_EQ(script->run->language, std::nullopt);
  EXPECT_EQ(script->run->prompt, std::nullopt);
  EXPECT_EQ(script->run->threads, 1);
}

TEST_F(EngineTest, SamplesThatCannotBeTranscribedLoadNothing) {
  const std::string refused = "Speech detection requires finite 16 kHz audio within the supported length.";
  auto empty = transcribe({});
  // No samples is a success with no lines, unlike the refusals below.
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());

  for (float bad : {kNaN, std::numeric_limits<float>::infinity(), -std::numeric_limits<float>::infinity()}) {
    std::vector<float> samples = speech;
    // The bad value sits deep inside the buffer, so a check of the first samples alone would miss
    // it.
    samples[12'345] = bad;
    auto got = transcribe(samples);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), refused);
  }

  // One sample past 2,147,483,647, reserved but never touched: the length is
  // refused before any sample is read.
  const size_t too_long = static_cast<size_t>(std::numeric_limits<int32_t>::max()) + 1;
  // 2^31 floats take 8 GiB of address space. The mapping is read-only and reserves no memory, so
  // it costs next to nothing as long as no page is read.
  void* mem = ::mmap(nullptr, too_long * sizeof(float), PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  ASSERT_NE(mem, MAP_FAILED);
  auto got = transcribe(std::span<const float>(static_cast<const float*>(mem), too_long));
  ::munmap(mem, too_long * sizeof(float));
  // The assertions come after the unmapping because a failed ASSERT leaves the test at once and
  // would keep the mapping.
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), refused);
  EXPECT_EQ(script->detector_loads + script->model_loads, 0);
}

TEST_F(EngineTest, SilenceNeverLoadsTheModel) {
  // The last value lies just under the 0.5 limit. Silence is a success without lines, not an
  // error.
  script->probabilities = {0.01f, 0.3f, 0.49999f};
  auto lines = transcribe(speech);
  ASSERT_TRUE(lines) << lines.error().message();
  EXPECT_TRUE(lines->empty());
  EXPECT_EQ(script->detector_loads, 1);
  EXPECT_EQ(script->model_loads, 0);
  EXPECT_EQ(script->detectors_alive, 0);
}

TEST_F(EngineTest, InvalidProbabilitiesFailWithoutWhisper) {
  // The first two lists contain 0.9, which counts as speech, so validity has to be judged before
  // the speech gate. The empty list must fail too, or it would pass for silence.
  for (std::vector<float> p : std::vector<std::vector<float>>{{0.9f, 0.0f}, {0.9f, 1.5f}, {kNaN, 0.9f}, {}}) {
    script->probabilities = p;
    auto got = transcribe(speech);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), "Speech detection returned invalid probabilities. Nothing was transcribed.");
  }
  EXPECT_EQ(script->model_loads, 0);
  EXPECT_EQ(script->detectors_alive, 0);
}

TEST_F(EngineTest, DetectorFileIsCheckedBeforeItLoads) {
  auto pinned = params.detector;
  // Same size, other bytes.
  write_file(params.detector_path, std::string(pinned.bytes, 'x'));
  auto changed = transcribe(speech);
  ASSERT_FALSE(changed);
  EXPECT_EQ(changed.error().message(),
            "ggml-silero-v6.2.0.bin does not match its pinned checksum. The file was not installed.");
  // The size is compared before the digest: five bytes are reported as a wrong length, not as a
  // checksum mismatch.
  write_file(params.detector_path, "short");
  auto truncated = transcribe(speech);
  ASSERT_FALSE(truncated);
  EXPECT_EQ(truncated.error().message(),
            "ggml-silero-v6.2.0.bin is 5 bytes, expected 4000 — the download is incomplete or the file changed.");
  EXPECT_EQ(script->detector_loads, 0);
}

TEST_F(EngineTest, PathsThatAreNotUtf8AreRefused) {
  // A file name of Latin-1 bytes, as an old copy could leave one.
  const fs::path odd_folder = dir.path() / "caf\xe9";
  fs::create_directories(odd_folder);
  // With a good copy in the odd folder, the name is the only thing wrong with this path.
  fs::copy_file(params.detector_path, odd_folder / std::string(kDetectorFile));
  LocalTranscribeParams odd = params;
  odd.detector_path = odd_folder / std::string(kDetectorFile);
  auto detector = engine.transcribe(speech, odd, cancel);
  ASSERT_FALSE(detector);
  EXPECT_EQ(detector.error().message(), "The speech detector path is not UTF-8.");
  EXPECT_EQ(script->detector_loads, 0);

  odd = params;
  // No file is written at this path, and the error must still be about its bytes rather than a
  // missing model. The detector path is the good one again.
  odd.model_path = odd_folder / "ggml-base.bin";
  auto model = engine.transcribe(speech, odd, cancel);
  ASSERT_FALSE(model);
  EXPECT_EQ(model.error().message(), "the model path is not valid UTF-8");
  EXPECT_EQ(script->model_loads, 0);
}

TEST_F(EngineTest, CancelIsReadOnEntryAfterDetectionAndAfterWhisper) {
  *cancel = true;
  auto on_entry = transcribe(speech);
  ASSERT_FALSE(on_entry);
  EXPECT_TRUE(on_entry.error().is(ErrorKind::Cancelled));
  // The detector would have loaded had the flag been read any later.
  EXPECT_EQ(script->detector_loads, 0);

  *cancel = false;
  // The default probabilities contain speech, so the flag alone keeps the model from loading.
  script->while_detecting = [&] { *cancel = true; };
  auto after_detection = transcribe(speech);
  ASSERT_FALSE(after_detection);
  EXPECT_TRUE(after_detection.error().is(ErrorKind::Cancelled));
  EXPECT_EQ(script->model_loads, 0);

  *cancel = false;
  // Left in place, this hook would raise the flag again during detection and whisper would never
  // be reached.
  script->while_detecting = nullptr;
  // Whisper finishes with usable words here, and the result must still be Cancelled rather than
  // these lines.
  script->segments = {{std::string("words"), 0, 100}};
  script->while_running = [&] { *cancel = true; };
  auto after_whisper = transcribe(speech);
  ASSERT_FALSE(after_whisper);
  EXPECT_TRUE(after_whisper.error().is(ErrorKind::Cancelled));
  EXPECT_EQ(script->models_alive, 0);

  // An engine failure comes back unchanged, with everything freed.
  *cancel = false;
  script->while_running = nullptr;
  // The text must arrive exactly as the runtime gave it, with no prefix added by the engine.
  script->run_error = AppError::msg("whisper.cpp failed: could not encode the audio");
  auto failed = transcribe(speech);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "whisper.cpp failed: could not encode the audio");
  EXPECT_EQ(script->models_alive + script->detectors_alive, 0);
}

TEST(LocalWhisper, TheProgramBuildsTheLocalProviderForLocal) {
  auto made = program_provider_factory(nullptr)(ProviderChoice{.kind = TranscribeProviderKind::Local});
  // The test holds for builds with and without whisper.cpp: without it, asking for the local
  // provider must fail with advice on what to choose instead.
  if (!whisper_cpp_built()) {
    ASSERT_FALSE(made);
    EXPECT_EQ(made.error().message(),
              "On-device transcription is not part of this build. Choose a cloud service or your own server in "
              "Settings → Transcription.");
    return;
  }
  ASSERT_TRUE(made) << made.error().message();
  EXPECT_EQ((*made)->provider_info().kind, TranscribeProviderKind::Local);
  EXPECT_TRUE((*made)->provider_info().takes_samples);
  // An empty answer means no consent is needed, and the next line likewise expects no usage to
  // record.
  EXPECT_FALSE((*made)->consent_error(store::Source{}));
  EXPECT_FALSE((*made)->usage_record("small", 1'000));
  EXPECT_EQ((*made)->resolve_model(std::nullopt, nullptr).value_or(""), "large-v3-turbo");
}

// An engine that records what the provider hands it.
class RecordingEngine final : public LocalEngine {
 public:
  Status check() override {
    if (check_error) return fail(*check_error);
    return {};
  }
  Result<std::vector<TranscriptLine>> transcribe(std::span<const float> samples, const LocalTranscribeParams& p,
                                                 const CancelFlag&) override {
    // Stays empty until the first call, so the refusal tests use it as proof that the engine was
    // never reached.
    seen = p;
    samples_seen = samples.size();
    return lines;
  }
  std::optional<AppError> check_error;
  std::vector<TranscriptLine> lines;
  std::optional<LocalTranscribeParams> seen;
  size_t samples_seen = 0;
};

class RecordingSink final : public ProgressSink {
 public:
  void report(const ProgressEvent& e) override {
    // Reports may come from several threads at once. The tests read the events without the lock,
    // after the call has returned.
    std::lock_guard lock(mu);
    events.push_back(e);
  }
  std::mutex mu;
  std::vector<ProgressEvent> events;
};

// The provider over a models folder filled from a loopback model host.
class ProviderTest : public ::testing::Test {
 protected:
  ProviderTest() {
    client = *net::HttpClient::create({.redirects = net::RedirectPolicy::Follow});
    LocalWhisperServices services;
    services.sources = testing::loopback_sources(host);
    services.models_dir = [this]() -> Result<fs::path> {
      // Counts the lookups so that a test can tell whether a refusal came before the models folder
      // was asked for.
      ++models_dir_calls;
      return dir.path() / "models";
    };
    // The provider keeps a plain pointer to this client. The client member is declared before the
    // provider and so is destroyed after it.
    services.client = &*client;
    services.thread_count = [] { return 5u; };
    // Copied before the services are moved into the provider, because the tests need the pins to
    // verify the installed files.
    sources = services.sources;
    provider = std::make_unique<LocalWhisperProvider>(engine, std::move(services));
  }
  fs::path folder() const { return dir.path() / "models" / "whisper" / kRevision; }
  TranscribeRequest request(const std::string& model) {
    TranscribeRequest r;
    r.model = model;
    r.cancel = cancel;
    // The request only views the fixture's samples and must not outlive them.
    r.samples = std::span<const float>(samples);
    return r;
  }

  ModelHost host;
  TempDir dir;
  std::optional<net::HttpClient> client;
  ModelSources sources;
  std::shared_ptr<RecordingEngine> engine = std::make_shared<RecordingEngine>();
  std::unique_ptr<LocalWhisperProvider> provider;
  CancelFlag cancel = std::make_shared<std::atomic<bool>>(false);
  std::vector<float> samples = std::vector<float>(32'000, 0.1f);
  int models_dir_calls = 0;
};

TEST_F(ProviderTest, PreparingInstallsTheFilesAndPiecesGoToTheEngine) {
  RecordingSink sink;
  ASSERT_TRUE(provider->prepare_model("small", sink, cancel));
  EXPECT_TRUE(verify_model_file(folder() / "ggml-small.bin", sources.whisper_files[1]));
  EXPECT_TRUE(verify_model_file(folder() / std::string(kDetectorFile), sources.detector));
  ASSERT_FALSE(sink.events.empty());
  // The last event belongs to the model, with done equal to total, so the caller sees the download
  // reach its end and nothing from the detector after it.
  auto* last = std::get_if<DownloadingOf>(&sink.events.back());
  ASSERT_NE(last, nullptr);
  EXPECT_EQ(last->name, "ggml-small.bin");
  EXPECT_EQ(last->done, 120'000u);
  EXPECT_EQ(last->total, 120'000u);

  engine->lines = {{"first words", std::nullopt, std::nullopt, 0, 900},
                   {" \u3000", std::nullopt, std::nullopt, 900, 1'000},
                   {"  second  ", std::nullopt, std::nullopt, 1'000, 1'900}};
  auto req = request("small");
  req.language = "fr";
  req.prompt = "the tail before";
  auto chunk = provider->transcribe_chunk(req);
  ASSERT_TRUE(chunk) << chunk.error().message();
  // The text joins the trimmed lines with single spaces and skips blank ones, while the lines
  // themselves are passed on as the engine gave them.
  EXPECT_EQ(chunk->text, "first words second");
  EXPECT_EQ(chunk->lines, engine->lines);
  EXPECT_EQ(chunk->language, std::nullopt);
  ASSERT_TRUE(engine->seen);
  EXPECT_EQ(engine->seen->model_path, folder() / "ggml-small.bin");
  EXPECT_EQ(engine->seen->detector_path, folder() / std::string(kDetectorFile));
  EXPECT_EQ(engine->seen->language, "fr");
  EXPECT_EQ(engine->seen->prompt, "the tail before");
  EXPECT_EQ(engine->seen->thread_count, 5u);
  EXPECT_EQ(engine->samples_seen, samples.size());

  // Installed already: a second preparation makes no request. The model's
  // digest was checked when it was installed and is not read again (a byte
  // changed since goes unnoticed); the small detector is checked every time.
  size_t requests = host.ranges().size();
  ASSERT_TRUE(provider->prepare_model("small", sink, cancel));
  EXPECT_EQ(host.ranges().size(), requests);
  {
    // Opening for both reading and writing keeps the old content, so just the byte at offset 500
    // changes and the file size stays the same.
    std::fstream model(folder() / "ggml-small.bin", std::ios::in | std::ios::out | std::ios::binary);
    model.seekp(500);
    model.put('\x7f');
  }
  // Confirms that the changed byte really breaks the digest; otherwise the quiet success below
  // would show nothing.
  ASSERT_FALSE(verify_model_file(folder() / "ggml-small.bin", sources.whisper_files[1]));
  ASSERT_TRUE(provider->prepare_model("small", sink, cancel));
  EXPECT_EQ(host.ranges().size(), requests);
}

TEST_F(ProviderTest, RefusalsAndTheirTexts) {
  auto no_samples = request("base");
  no_samples.samples.reset();
  // Encoded audio is no substitute: a request without samples is refused even when it carries
  // bytes.
  no_samples.encoded = "RIFF";
  auto refused = provider->transcribe_chunk(no_samples);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "The local engine needs raw 16 kHz samples.");
  EXPECT_EQ(models_dir_calls, 0);  // before any file is touched

  auto unknown = provider->transcribe_chunk(request("tiny"));
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message(), "There is no on-device model called \"tiny\".");
  RecordingSink sink;
  auto unknown_prepare = provider->prepare_model("Small", sink, cancel);
  ASSERT_FALSE(unknown_prepare);
  EXPECT_EQ(unknown_prepare.error().message(), "There is no on-device model called \"Small\".");

  // Neither file exists yet, and the message names the model, not the detector.
  auto missing = provider->transcribe_chunk(request("small"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(),
            "The Whisper Small (488 MB, faster) model is not installed yet. It downloads once on first use.");

  // The model is there but the detector is damaged: its own text, no engine call.
  write_file(folder() / "ggml-small.bin", "x");
  // The length matches the pin, so it is the checksum that fails and not the size.
  write_file(folder() / std::string(kDetectorFile), std::string(sources.detector.bytes, 'z'));
  auto damaged = provider->transcribe_chunk(request("small"));
  ASSERT_FALSE(damaged);
  EXPECT_EQ(damaged.error().message(),
            "ggml-silero-v6.2.0.bin does not match its pinned checksum. The file was not installed.");
  EXPECT_FALSE(engine->seen);

  *cancel = true;
  // The detector is still damaged, so a Cancelled result shows that the flag is read before the
  // files are checked.
  auto cancelled = provider->transcribe_chunk(request("small"));
  ASSERT_FALSE(cancelled);
  EXPECT_TRUE(cancelled.error().is(ErrorKind::Cancelled));

  // The engine's own refusal passes through unchanged, before any download.
  *cancel = false;
  engine->check_error = AppError::msg("no engine here");
  auto unusable = provider->prepare_model("base", sink, cancel);
  ASSERT_FALSE(unusable);
  EXPECT_EQ(unusable.error().message(), "no engine here");
  // Covers the whole test: none of these refusals, including the two preparations, asked the host
  // for anything.
  EXPECT_TRUE(host.ranges().empty());
  EXPECT_FALSE(engine->seen);
}

TEST_F(ProviderTest, ABuildWithoutPinsSaysSo) {
  LocalWhisperServices services;
  services.sources = built_model_sources();
  // Clearing the revision alone is enough to make every model count as having no source.
  services.sources.whisper_revision.clear();
  services.models_dir = [this]() -> Result<fs::path> { return dir.path() / "models"; };
  services.client = &*client;
  LocalWhisperProvider unpinned(engine, std::move(services));
  RecordingSink sink;
  const std::string text =
      "Whisper Large v3 Turbo (1.6 GB, best) cannot be downloaded: this build has no pinned source for it. See the "
      "README.";
  auto prepared = unpinned.prepare_model("large-v3-turbo", sink, cancel);
  ASSERT_FALSE(prepared);
  EXPECT_EQ(prepared.error().message(), text);
  // Transcribing gives the same text as preparing. The usual "not installed yet" message would
  // promise a download that can't happen.
  auto chunk = unpinned.transcribe_chunk(request("large-v3-turbo"));
  ASSERT_FALSE(chunk);
  EXPECT_EQ(chunk.error().message(), text);
  EXPECT_TRUE(host.ranges().empty());
}

// The whole job on a real archive: the provider downloads the model from the
// loopback host on first use, the engine (scripted whisper) hears speech,
// and the note ends ready with the engine's lines.
class LocalJobTest : public testing::AudioArchive {};

TEST_F(LocalJobTest, FirstTranscriptionDownloadsTheModelAndWritesTheLines) {
  ModelHost host;
  auto client = *net::HttpClient::create({.redirects = net::RedirectPolicy::Follow});
  auto script = std::make_shared<Script>();
  // In units of 10 ms, the second segment's 130 to 290 becomes 1'300 to 2'900 ms in the stored
  // lines.
  script->segments = {{std::string(" Good morning."), 0, 120}, {std::string("Second line"), 130, 290}};
  LocalWhisperServices services;
  services.sources = testing::loopback_sources(host);
  fs::path models = tmp_ / "models";
  services.models_dir = [models]() -> Result<fs::path> { return models; };
  services.client = &client;
  auto provider = std::make_shared<LocalWhisperProvider>(
      std::make_shared<WhisperEngine>(std::make_shared<ScriptedRuntime>(script)), services);

  // Three seconds at 16 kHz, or 48,000 samples.
  std::vector<float> tone(3 * 16'000);
  for (size_t i = 0; i < tone.size(); ++i) tone[i] = 0.3f * static_cast<float>(std::sin(0.05 * i));
  auto stored = store::store_media_bytes(media_, encode_wav_16k_mono(tone), "wav");
  ASSERT_TRUE(stored) << stored.error().message();
  add_doc({.id = "n1", .title = "Standup", .media_sha = stored->sha, .media_ext = "wav"});
  std::string job_id;
  {
    // The lock is held only inside this block, so it is free again before the worker body uses the
    // database.
    auto lock = db_->lock();
    jobs::NewJob j;
    j.kind = jobs::JobKind::Transcribe;
    j.doc_id = "n1";
    j.label = "Transcribing Standup";
    j.unit = "seconds of audio";
    auto id = jobs::enqueue_job(*lock, j);
    ASSERT_TRUE(id);
    job_id = *id;
  }
  TranscribeServices ts;
  // The job gets the provider prepared above, so its engine writes to the Script this test reads.
  ts.make_provider = [provider](const ProviderChoice& c) -> Result<std::shared_ptr<TranscriptionProvider>> {
    EXPECT_EQ(c.kind, TranscribeProviderKind::Local);  // the setting's default
    return std::static_pointer_cast<TranscriptionProvider>(provider);
  };
  jobs::WorkerEnv env;
  env.db = db_;
  env.media_dir = media_;
  auto ran = transcribe_worker_body(ts)(env);
  ASSERT_TRUE(ran) << ran.error().message();

  // A NULL error is turned into an empty string, so "done|" means finished without an error.
  EXPECT_EQ(*text("SELECT state || '|' || coalesce(error,'') FROM jobs WHERE id='" + job_id + "'"), "done|");
  EXPECT_EQ(*text("SELECT status FROM documents WHERE id='n1'"), "ready");
  auto lock = db_->lock();
  auto lines = store::list_segments(*lock, "n1");
  ASSERT_TRUE(lines);
  ASSERT_EQ(lines->size(), 2u);
  EXPECT_EQ((*lines)[0].text, "Good morning.");
  EXPECT_EQ((*lines)[1].t_start_ms, 1'300);
  EXPECT_EQ((*lines)[1].t_end_ms, 2'900);
  // The large default model was fetched (the setting names it), and the
  // engine saw the whole recording in one piece.
  EXPECT_TRUE(fs::exists(models / "whisper" / kRevision / "ggml-large-v3-turbo.bin"));
  // The Script keeps the length of the latest detection only, so equality means that call received
  // the full 48,000 samples.
  EXPECT_EQ(script->samples_seen, tone.size());
  // Nothing leaves the machine: no ledger entry.
  auto doc = store::get_document(*lock, "n1");
  ASSERT_TRUE(doc);
  EXPECT_TRUE(doc->processed_by.empty());
}

}  // namespace
}  // namespace bm::audio
