// Loading and running the local model. Tokenising happens before the session
// lock is taken; the lock is held from the run through reading the output.
// A model can return non-finite components with no error at any layer, and
// such a vector stores cleanly and then matches nothing, so every component
// is checked before and after normalisation.
#include "search/local_embedder.h"

#include <chrono>
#include <cmath>
#include <fstream>
#include <sstream>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "core/log.h"

#ifdef BM_HAVE_ONNXRUNTIME
#include <onnxruntime_c_api.h>
#endif

namespace bm::search {

namespace {

// Turns text into unit-length float vectors by running an ONNX model inside the process.
// load_local_embedder locates the installed model; load_local_embedder_files reads the tokenizer,
// opens the session, matches the graph's inputs and outputs to the spec and embeds a test text
// before handing the embedder out. The query and passage calls add their prefix and meet in
// embed_batch, which tokenizes, pads, runs the graph and cuts one normalised vector per text from
// the output. Without BM_HAVE_ONNXRUNTIME a substitute OnnxSession refuses to open, so loading
// answers an error.
std::shared_ptr<spdlog::logger> logger() { return bm::log::get("brindlemoor.search"); }

AppError onnx_error(std::string_view text) { return AppError::msg(fmt::format("onnx runtime: {}", text)); }

constexpr std::string_view kSelfTestText = "brindlemoor embedding self test";

std::string shape_text(const std::vector<int64_t>& shape) { return fmt::format("[{}]", fmt::join(shape, ", ")); }

}  // namespace

#ifdef BM_HAVE_ONNXRUNTIME

namespace {

const OrtApi& ort() {
  // The function table is fetched once, on first use, for the API version of the headers this was
  // built with.
  static const OrtApi* api = OrtGetApiBase()->GetApi(ORT_API_VERSION);
  return *api;
}

// Turns an OrtStatus into the Msg text, releasing it.
Status check(OrtStatus* status) {
  // The runtime reports success as a null status.
  if (!status) return {};
  // The message belongs to the status, so it is copied out before the release.
  std::string text = ort().GetErrorMessage(status);
  ort().ReleaseStatus(status);
  return fail(onnx_error(text));
}

// The process-wide environment, created on first use and kept.
Result<OrtEnv*> environment() {
  static std::mutex mu;
  static OrtEnv* env = nullptr;
  // Makes the null test and the creation one step, so that threads arriving together on first use
  // share one environment.
  std::lock_guard g(mu);
  if (!env) BM_TRY_STATUS(check(ort().CreateEnv(ORT_LOGGING_LEVEL_WARNING, "brindlemoor", &env)));
  return env;
}

// Owns one runtime object; `release` is the API's matching release call.
template <typename T>
struct OrtPtr {
  explicit OrtPtr(void (*release)(T*)) : release(release) {}
  T* p = nullptr;
  void (*release)(T*);
  // A copy would release the same object a second time.
  OrtPtr(const OrtPtr&) = delete;
  OrtPtr& operator=(const OrtPtr&) = delete;
  ~OrtPtr() {
    // p is still null when the create call that should have filled it failed.
    if (p) release(p);
  }
};

}  // namespace

// The session and the names it declares.
class OnnxSession {
 public:
  ~OnnxSession() {
    // session_ is null when CreateSession failed after open had already made the object.
    if (session_) ort().ReleaseSession(session_);
  }
  static Result<std::unique_ptr<OnnxSession>> open(const std::filesystem::path& path) {
    // A session needs its environment for as long as it lives; that holds because the environment
    // is never released.
    BM_TRY(OrtEnv * env, environment());
    // Needed only until CreateSession has returned; the wrapper releases the options on the early
    // error returns as well.
    OrtPtr<OrtSessionOptions> options(ort().ReleaseSessionOptions);
    BM_TRY_STATUS(check(ort().CreateSessionOptions(&options.p)));
    BM_TRY_STATUS(check(ort().SessionOptionsSetEpSelectionPolicy(options.p, OrtExecutionProviderDevicePolicy_MAX_EFFICIENCY)));
    BM_TRY_STATUS(check(ort().SetSessionGraphOptimizationLevel(options.p, ORT_ENABLE_LAYOUT)));
    BM_TRY_STATUS(check(ort().SetIntraOpNumThreads(options.p, 4)));
    std::error_code ec;
    // The error_code form does not throw: a directory or a path that cannot be examined ends in
    // the same message as a missing file.
    if (!std::filesystem::is_regular_file(path, ec))
      return fail(onnx_error(fmt::format("model file {} does not exist", path.string())));
    // Owned before the session is created, so that a failure while reading the names below still
    // releases the session through the destructor. The constructor is private, which rules out
    // make_unique.
    auto s = std::unique_ptr<OnnxSession>(new OnnxSession());
    BM_TRY_STATUS(check(ort().CreateSession(env, path.c_str(), options.p, &s->session_)));
    BM_TRY(s->inputs_, s->names(true));
    BM_TRY(s->outputs_, s->names(false));
    return s;
  }

  const std::vector<std::string>& inputs() const { return inputs_; }
  const std::vector<std::string>& outputs() const { return outputs_; }

  // Runs with int64 [n, seq] inputs in the given order; answers the output's
  // shape and floats.
  Result<std::pair<std::vector<int64_t>, std::vector<float>>> run(
      const std::vector<std::pair<std::string, std::vector<int64_t>*>>& feeds, int64_t n, int64_t seq,
      const std::string& output) {
    OrtPtr<OrtMemoryInfo> mem(ort().ReleaseMemoryInfo);
    BM_TRY_STATUS(check(ort().CreateCpuMemoryInfo(OrtArenaAllocator, OrtMemTypeDefault, &mem.p)));
    std::vector<OrtValue*> values;
    // The values are bare handles with no owner, so both the exit for a tensor that could not be
    // made and the path after the run have to call this.
    auto release_values = [&] {
      for (auto* v : values) ort().ReleaseValue(v);
    };
    std::vector<const char*> names;
    const int64_t shape[2] = {n, seq};
    for (const auto& [name, data] : feeds) {
      OrtValue* v = nullptr;
      // The tensor borrows the vector's buffer instead of copying it: the caller's vectors must
      // stay alive and unresized until Run returns, and each must hold n * seq numbers to fill the
      // shape.
      auto st = check(ort().CreateTensorWithDataAsOrtValue(mem.p, data->data(), data->size() * sizeof(int64_t), shape, 2,
                                                           ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64, &v));
      if (!st) {
        release_values();
        return fail(st.error());
      }
      values.push_back(v);
      // Points into the string held by feeds. names and values grow together because Run pairs
      // them by position.
      names.push_back(name.c_str());
    }
    const char* out_name = output.c_str();
    OrtValue* out = nullptr;
    // Passing out as null makes the runtime allocate the output tensor, which then has to be
    // released here.
    auto ran = check(ort().Run(session_, nullptr, names.data(), values.data(), values.size(), &out_name, 1, &out));
    // Released before the result is tested, so a failed run frees its inputs too.
    release_values();
    if (!ran) return fail(ran.error());
    OrtPtr<OrtValue> result(ort().ReleaseValue);
    result.p = out;
    OrtPtr<OrtTensorTypeAndShapeInfo> info(ort().ReleaseTensorTypeAndShapeInfo);
    BM_TRY_STATUS(check(ort().GetTensorTypeAndShape(out, &info.p)));
    ONNXTensorElementDataType type;
    BM_TRY_STATUS(check(ort().GetTensorElementType(info.p, &type)));
    // The data is read below through a float pointer, so any other element type would be misread
    // without an error.
    if (type != ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT) return fail(onnx_error("the output is not a tensor of 32-bit floats"));
    size_t dims = 0;
    BM_TRY_STATUS(check(ort().GetDimensionsCount(info.p, &dims)));
    std::vector<int64_t> out_shape(dims);
    BM_TRY_STATUS(check(ort().GetDimensions(info.p, out_shape.data(), dims)));
    size_t count = 0;
    BM_TRY_STATUS(check(ort().GetTensorShapeElementCount(info.p, &count)));
    float* data = nullptr;
    BM_TRY_STATUS(check(ort().GetTensorMutableData(out, reinterpret_cast<void**>(&data))));
    // data points into the output tensor, which result releases on return, so the floats are
    // copied out first.
    return std::make_pair(std::move(out_shape), std::vector<float>(data, data + count));
  }

 private:
  OnnxSession() = default;
  // Lists the graph's declared input or output names in index order. It queries session_, so open
  // calls it only after CreateSession has succeeded.
  Result<std::vector<std::string>> names(bool inputs) {
    OrtAllocator* alloc = nullptr;
    BM_TRY_STATUS(check(ort().GetAllocatorWithDefaultOptions(&alloc)));
    size_t n = 0;
    BM_TRY_STATUS(check(inputs ? ort().SessionGetInputCount(session_, &n) : ort().SessionGetOutputCount(session_, &n)));
    std::vector<std::string> out;
    for (size_t i = 0; i < n; ++i) {
      char* name = nullptr;
      BM_TRY_STATUS(check(inputs ? ort().SessionGetInputName(session_, i, alloc, &name)
                                 : ort().SessionGetOutputName(session_, i, alloc, &name)));
      // The runtime allocated this string: it is copied here, then given back to the same
      // allocator.
      out.emplace_back(name);
      (void)alloc->Free(alloc, name);
    }
    return out;
  }
  OrtSession* session_ = nullptr;
  std::vector<std::string> inputs_;
  std::vector<std::string> outputs_;
};

bool onnx_runtime_available() { return true; }

#else

// Has the members LocalEmbedder and the loader use, so both compile unchanged without the runtime.
// As open always fails, the loader returns before it reaches the name lists or run.
class OnnxSession {
 public:
  static Result<std::unique_ptr<OnnxSession>> open(const std::filesystem::path&) {
    return fail(onnx_error("this build has no ONNX Runtime"));
  }
  const std::vector<std::string>& inputs() const { return none_; }
  const std::vector<std::string>& outputs() const { return none_; }
  Result<std::pair<std::vector<int64_t>, std::vector<float>>> run(
      const std::vector<std::pair<std::string, std::vector<int64_t>*>>&, int64_t, int64_t, const std::string&) {
    return fail(onnx_error("this build has no ONNX Runtime"));
  }

 private:
  std::vector<std::string> none_;
};

bool onnx_runtime_available() { return false; }

#endif

// output_name and token_type_ids must fit the graph in session; load_local_embedder_files derives
// both from the names the session declares and the spec.
LocalEmbedder::LocalEmbedder(EmbedModelSpec spec, WordPieceTokenizer tokenizer, std::unique_ptr<OnnxSession> session,
                             std::string output_name, bool token_type_ids)
    : spec_(std::move(spec)),
      tokenizer_(std::move(tokenizer)),
      output_name_(std::move(output_name)),
      token_type_ids_(token_type_ids),
      session_(std::move(session)) {}

// Defined here because destroying the unique_ptr needs the complete OnnxSession, which exists only
// in this source.
LocalEmbedder::~LocalEmbedder() = default;

Result<std::vector<float>> LocalEmbedder::embed_query(std::string_view text) const {
  std::string one = spec_.query_prefix + std::string(text);
  BM_TRY(auto v, embed_batch(std::span(&one, 1)));
  // embed_batch answers one vector per text, so a success here has exactly one.
  return std::move(v.front());
}

Result<std::vector<float>> LocalEmbedder::embed_passage(std::string_view text) const {
  std::string one = spec_.passage_prefix + std::string(text);
  BM_TRY(auto v, embed_batch(std::span(&one, 1)));
  return std::move(v.front());
}

Result<std::vector<std::vector<float>>> LocalEmbedder::embed_passages(std::span<const std::string> texts) const {
  // With no prefix to add, the caller's texts go through without being copied.
  if (spec_.passage_prefix.empty()) return embed_batch(texts);
  std::vector<std::string> prefixed;
  prefixed.reserve(texts.size());
  for (const auto& t : texts) prefixed.push_back(spec_.passage_prefix + t);
  return embed_batch(prefixed);
}

Result<std::vector<std::vector<float>>> LocalEmbedder::embed_batch(std::span<const std::string> texts) const {
  const size_t n = texts.size();
  // An empty batch is a success with no vectors and never reaches the session.
  if (n == 0) return std::vector<std::vector<float>>{};
  std::vector<std::vector<int64_t>> encodings;
  encodings.reserve(n);
  // Starts at 1 so that the tensors keep a non-zero width even if every encoding is empty; the
  // longest encoding then sets the width for the whole batch.
  size_t seq = 1;
  for (const auto& t : texts) {
    auto ids = tokenizer_.encode(t);
    if (!ids) return fail(AppError::msg(fmt::format("tokenizer: {}", ids.error().text())));
    seq = std::max(seq, ids->size());
    encodings.push_back(std::move(*ids));
  }
  std::vector<int64_t> input_ids(n * seq, 0), mask(n * seq, 0), types;
  for (size_t i = 0; i < n; ++i)
    for (size_t j = 0; j < encodings[i].size(); ++j) {
      // Rows lie one after another, each seq wide. For encodings of 3 and 5 ids seq is 5: the
      // first row is its 3 ids and two zeros with mask 1 1 1 0 0, and the second row starts at
      // index 5. The mask is what tells the model to ignore the padding.
      input_ids[i * seq + j] = encodings[i][j];
      mask[i * seq + j] = 1;
    }
  std::vector<std::pair<std::string, std::vector<int64_t>*>> feeds = {{"input_ids", &input_ids},
                                                                       {"attention_mask", &mask}};
  if (token_type_ids_) {
    // All zeros: each text is a single segment. types is declared outside this block because feeds
    // keeps a pointer to it until the run.
    types.assign(n * seq, 0);
    feeds.emplace_back("token_type_ids", &types);
  }

  std::vector<int64_t> shape;
  std::vector<float> data;
  {
    // The scope ends the lock right after the run. What run answers is already a copy, so the
    // checks and the normalising below do not hold up other callers.
    std::lock_guard g(session_lock_);
    BM_TRY(auto out, session_->run(feeds, static_cast<int64_t>(n), static_cast<int64_t>(seq), output_name_));
    shape = std::move(out.first);
    data = std::move(out.second);
  }

  const size_t dims = spec_.dims;
  if (shape.empty()) return fail(AppError::msg("empty output shape"));
  int64_t hidden = shape.back();
  if (hidden != static_cast<int64_t>(dims))
    return fail(AppError::msg(fmt::format(
        "the graph returned {} dimensions; this model is pinned at {} and `vec_chunks` is float[{}]. A padded or "
        "truncated vector is a valid blob with meaningless geometry, so this is an error rather than a fix-up.",
        hidden, dims, dims)));
  if (!spec_.pooled_output && shape.size() != 3)
    return fail(AppError::msg(fmt::format("CLS pooling wants a [batch, seq, hidden] tensor; got {}", shape_text(shape))));
  // How far apart the vectors of neighbouring texts lie. A pooled output has one vector per text;
  // otherwise each text has one per token and only the first, the CLS token's, is taken. With dims
  // 4 and 3 tokens the stride is 12, so the text at index 2 is read from floats 24 to 27.
  size_t stride = spec_.pooled_output ? dims : dims * static_cast<size_t>(std::max<int64_t>(shape[1], 0));
  size_t floats = 1;
  for (int64_t d : shape) floats = d < 0 ? 0 : floats * static_cast<size_t>(d);
  if (floats < n * stride || data.size() < n * stride)
    return fail(AppError::msg(
        fmt::format("output tensor {} holds {} floats, too few for {} rows", shape_text(shape), floats, n)));

  std::vector<std::vector<float>> out;
  out.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    std::vector<float> v(data.begin() + static_cast<std::ptrdiff_t>(i * stride),
                         data.begin() + static_cast<std::ptrdiff_t>(i * stride + dims));
    for (size_t j = 0; j < dims; ++j)
      if (!std::isfinite(v[j]))
        return fail(AppError::msg(fmt::format(
            "embedding component {} of {} is {}, not a finite number — refusing to return it. A model can return an "
            "entirely non-finite embedding with no error raised at any layer: `Session::run` returns Ok, the blob "
            "writes cleanly into vec_chunks, and every later search silently returns nothing. Measured, not "
            "hypothetical — see spikes/embedding/RESULTS.md §5.",
            j, dims, v[j])));
    // Summed in double because the square of a large finite float can overflow a float, and small
    // squares would lose precision.
    double sum = 0;
    for (float x : v) sum += double(x) * double(x);
    double norm = std::sqrt(sum);
    // Scales to length 1: (3, 4) has norm 5 and becomes (0.6, 0.8). At or below the threshold the
    // division would only blow up noise or divide by zero, so the vector is returned as it is,
    // with a warning; callers cannot assume unit length in that case.
    if (norm > 1e-12) {
      double inv = 1.0 / norm;
      for (auto& x : v) x = static_cast<float>(double(x) * inv);
    } else {
      logger()->warn("an embedding pooled to a zero vector; it will match nothing in particular");
    }
    for (size_t j = 0; j < dims; ++j)
      if (!std::isfinite(v[j]))
        return fail(AppError::msg(
            fmt::format("embedding component {} became {} during normalisation — refusing to return it", j, v[j])));
    out.push_back(std::move(v));
  }
  return out;
}

Result<std::shared_ptr<LocalEmbedder>> load_local_embedder(const EmbedModelSpec& spec,
                                                           const std::filesystem::path& models_dir) {
  // Checked first so that a model not yet downloaded is answered as not_found, apart from the
  // plain message errors for files that are present but unusable.
  if (!embed_model_installed(spec, models_dir))
    return fail(AppError::not_found(
        fmt::format("the weights for {} are not installed — run the model download first", spec.id)));
  auto dir = embed_model_dir(spec, models_dir);
  return load_local_embedder_files(spec, dir / spec.onnx_file, dir / spec.tokenizer_file);
}

Result<std::shared_ptr<LocalEmbedder>> load_local_embedder_files(const EmbedModelSpec& spec,
                                                                 const std::filesystem::path& onnx_path,
                                                                 const std::filesystem::path& tokenizer_path) {
  auto started = std::chrono::steady_clock::now();
  // Puts the tokenizer's path into the error for each way reading it can fail: opening, reading
  // and parsing.
  auto unreadable = [&](std::string why) {
    return AppError::msg(fmt::format("could not read {}: {}", tokenizer_path.string(), why));
  };
  std::ifstream in(tokenizer_path, std::ios::binary);
  if (!in) return fail(unreadable("the file cannot be opened"));
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) return fail(unreadable("the file cannot be read"));
  auto tokenizer = WordPieceTokenizer::parse(text.str());
  if (!tokenizer) return fail(unreadable(tokenizer.error().text()));
  // Has to happen before the tokenizer is moved into the embedder below.
  tokenizer->set_truncation(spec.max_tokens);

  BM_TRY(auto session, OnnxSession::open(onnx_path));
  const auto& inputs = session->inputs();
  // Only some graphs declare this input, and the runtime rejects a run that feeds a name the graph
  // does not have, so embed_batch sends it only when it is listed here.
  bool token_types = std::find(inputs.begin(), inputs.end(), "token_type_ids") != inputs.end();
  // A graph that pools for itself gives one vector per text; the other kind gives one per token,
  // and embed_batch picks the first.
  std::string output = spec.pooled_output ? "sentence_embedding" : "last_hidden_state";
  const auto& outputs = session->outputs();
  // Tested at load time, so that a graph that does not fit the spec is reported with the outputs
  // it does have instead of failing at the first run.
  if (std::find(outputs.begin(), outputs.end(), output) == outputs.end()) {
    std::vector<std::string> quoted;
    for (const auto& o : outputs) quoted.push_back(fmt::format("\"{}\"", o));
    return fail(AppError::msg(fmt::format("{} expects a `{}` output; this graph exposes [{}]", spec.id, output,
                                          fmt::join(quoted, ", "))));
  }
  auto embedder = std::make_shared<LocalEmbedder>(spec, std::move(*tokenizer), std::move(session), output, token_types);

  // Takes the same path as a real query, from prefix to normalising, so a model that loads but
  // cannot embed fails here and no embedder is handed out.
  BM_TRY(auto v, embedder->embed_query(kSelfTestText));
  if (v.size() != spec.dims)
    return fail(AppError::msg(fmt::format("{} returned {} dimensions, not {}", spec.id, v.size(), spec.dims)));
  float sum = 0;
  for (float x : v) sum += x * x;
  float length = std::sqrt(sum);
  // Written as a negated range so that a NaN length fails too. It also turns away the zero vector
  // that embed_batch lets through with a warning, since its length is 0.
  if (!(length >= 0.99f && length <= 1.01f))
    return fail(AppError::msg(fmt::format("{} produced a vector of length {}, which is not L2-normalised", spec.id, length)));
  // The time covers reading the tokenizer, opening the session and the self test; a steady clock
  // is not disturbed by changes to the system time.
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
  logger()->info("embedding model loaded model={} dims={} token_type_ids={} ms={}", spec.id, spec.dims, token_types, ms);
  return embedder;
}

}  // namespace bm::search
