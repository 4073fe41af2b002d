// The local embedding model on ONNX Runtime with a tiny BERT-shaped graph and
// a 30-token tokenizer.json made by Debian's python3-onnx: golden token ids,
// truncation, token_type_ids fed only when declared, the width, output, NaN
// and zero-row rules, padding that changes no vector, the installed check by
// exact sizes, and a corrupt model or tokenizer that leaves the previous
// embedder and every stored vector in place.
#include "search/local_embedder.h"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>

#include "core/child_process.h"
#include "search/embedder_install.h"
#include "tests/search/search_archive.h"

namespace bm::search {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using store::testing::read_file;

// The fixture files, made once for the suite.
class TinyBert {
 public:
  // The first call runs the generator and later calls return the same path, because the local
  // static is initialised once. A run that needs no fixture file never starts Python.
  static const fs::path& dir() {
    // Removed when the suite ends, so runs leave no folder behind.
    struct Made {
      fs::path path;
      ~Made() {
        // The overload with an error code reports failure without throwing; an exception leaving
        // this destructor would end the process.
        std::error_code ec;
        fs::remove_all(path, ec);
      }
    };
    static const Made d{[] {
      // The process id keeps test processes that run at the same time in separate folders, so one
      // that ends does not remove files another still reads.
      fs::path out = fs::temp_directory_path() / ("bm-tinybert-" + std::to_string(::getpid()));
      ChildSpec spec{"/usr/bin/python3", {BM_SOURCE_DIR "/tests/search/make_tiny_bert.py", out.string()}};
      spec.stdin_mode = ChildStream::Null;
      auto ran = run_child(spec, "", ChildLimits{120s});
      // A child that could not be run gives its error message, one that ran and failed gives its
      // stderr. The path is returned either way, so the tests that read the files then fail as
      // well.
      EXPECT_TRUE(ran && ran->exit.success()) << (ran ? ran->stderr_text : ran.error().message());
      return out;
    }()};
    return d.path;
  }
};

// Starts from the first catalogue entry, so whatever is not set here, such as the tokenizer's file
// name, comes from a real model. dims is the width the graph must return, and pooled picks which
// output is read.
EmbedModelSpec tiny_spec(size_t dims = 384, bool pooled = false) {
  EmbedModelSpec s = embed_model_catalogue().front();
  s.id = "tiny-bert";
  s.dims = dims;
  s.pooled_output = pooled;
  return s;
}

// max_tokens counts the opening and closing ids too: a limit of 5 leaves room for three word
// pieces.
WordPieceTokenizer tokenizer(size_t max_tokens = 512) {
  auto t = WordPieceTokenizer::parse(read_file(TinyBert::dir() / "tokenizer.json"));
  EXPECT_TRUE(t) << t.error().message();
  t->set_truncation(max_tokens);
  return std::move(*t);
}

// Ids 2 and 3 open and close each sequence, so empty text still gives two ids. A word may split
// into pieces: "tides" is 7 and 8, and in "xx" the first x is 27 while the x that continues the
// word is 28.
TEST(WordPieceTokenizerTest, GoldenIds) {
  auto t = tokenizer();
  EXPECT_EQ(t.vocab_size(), 30u);
  struct Case {
    const char* text;
    std::vector<int64_t> ids;
  } cases[] = {
      {"The harbour tides rose at dawn.", {2, 5, 6, 7, 8, 9, 10, 11, 12, 3}},
      {"Café, UNBELIEVABLE!", {2, 15, 13, 16, 17, 18, 14, 3}},  // accents go, case folds
      {"中x", {2, 29, 27, 3}},                                   // a Chinese character stands alone
      {"xx", {2, 27, 28, 3}},
      {"zzz harbour", {2, 1, 6, 3}},  // an unknown word is one [UNK]
      {"harbourzz", {2, 1, 3}},       // an unmatched rest makes the whole word [UNK]
      {"a\x01\tx", {2, 26, 27, 3}},   // control characters go, tabs split
      {"", {2, 3}},
  };
  for (const auto& k : cases) {
    auto ids = t.encode(k.text);
    ASSERT_TRUE(ids) << k.text;
    EXPECT_EQ(*ids, k.ids) << k.text;
  }
  // Six words would give eight ids with the two end marks. The cut drops words from the end and
  // keeps the closing 3.
  auto cut = tokenizer(5).encode("the harbour tide rose at dawn");
  EXPECT_EQ(*cut, (std::vector<int64_t>{2, 5, 6, 7, 3}));
}

TEST(WordPieceTokenizerTest, OtherComponentsAreRefusedByName) {
  Json def = Json::parse(read_file(TinyBert::dir() / "tokenizer.json"));
  struct Case {
    const char* pointer;
    Json value;
    const char* message;
  } cases[] = {
      {"/model/type", "BPE", "the model BPE is not supported (only WordPiece)"},
      {"/normalizer", Json{{"type", "NFKC"}}, "the normalizer NFKC is not supported"},
      {"/pre_tokenizer", Json{{"type", "Whitespace"}}, "the pre-tokenizer Whitespace is not supported"},
      {"/post_processor", Json{{"type", "RobertaProcessing"}}, "the post-processor RobertaProcessing is not supported"},
      {"/model/unk_token", "[NOPE]", "the token [NOPE] is not in the vocabulary"},
  };
  for (const auto& k : cases) {
    // Each case alters a fresh copy in one place, so the refusal can only come from that
    // component.
    Json changed = def;
    changed[Json::json_pointer(k.pointer)] = k.value;
    auto t = WordPieceTokenizer::parse(changed.dump());
    ASSERT_FALSE(t) << k.pointer;
    EXPECT_EQ(t.error().message(), k.message);
  }
  // JSON that breaks off comes back as an error and not as an exception.
  EXPECT_FALSE(WordPieceTokenizer::parse("{\"model\":"));
}

class LocalEmbedderTest : public ::testing::Test {
 protected:
  // A skip in SetUp keeps the test body from running. The tokenizer tests don't use this fixture,
  // so they run in builds without ONNX Runtime too.
  void SetUp() override {
    if (!onnx_runtime_available()) GTEST_SKIP() << "this build has no ONNX Runtime";
  }
  // Graph and spec are chosen separately, so a test can pair a graph with a spec it does not fit.
  static Result<std::shared_ptr<LocalEmbedder>> load(const char* graph, EmbedModelSpec spec = tiny_spec()) {
    return load_local_embedder_files(spec, TinyBert::dir() / graph, TinyBert::dir() / "tokenizer.json");
  }
};

float length(const std::vector<float>& v) {
  double s = 0;
  for (float x : v) s += double(x) * x;
  return static_cast<float>(std::sqrt(s));
}

TEST_F(LocalEmbedderTest, LoadsSelfTestsAndEmbedsNormalisedVectors) {
  auto e = load("model-384.onnx");
  ASSERT_TRUE(e) << e.error().message();
  EXPECT_TRUE((*e)->feeds_token_type_ids());
  auto no_types = load("model-384-no-types.onnx");
  ASSERT_TRUE(no_types) << no_types.error().message();
  EXPECT_FALSE((*no_types)->feeds_token_type_ids());

  // The lengths differ on purpose: the first text gives 10 ids and "x" only 3, so "x" is padded in
  // the batch and not when embedded alone.
  std::vector<std::string> texts = {"the harbour tides rose at dawn .", "x", "cafe un ##believ"};
  auto batch = (*e)->embed_batch(texts);
  ASSERT_TRUE(batch) << batch.error().message();
  ASSERT_EQ(batch->size(), 3u);
  for (size_t i = 0; i < texts.size(); ++i) {
    EXPECT_EQ((*batch)[i].size(), 384u);
    EXPECT_NEAR(length((*batch)[i]), 1.0f, 1e-4);
    // Padding to the longest text changes no vector.
    auto alone = (*e)->embed_batch(std::span(&texts[i], 1));
    ASSERT_TRUE(alone);
    for (size_t k = 0; k < 384; ++k) EXPECT_NEAR((*alone)[0][k], (*batch)[i][k], 1e-5) << i;
    // The graph without token_type_ids gives the same vectors.
    auto other = (*no_types)->embed_batch(std::span(&texts[i], 1));
    ASSERT_TRUE(other);
    EXPECT_NEAR((*other)[0][0], (*batch)[i][0], 1e-5);
  }
  // Without this, a model that gave one and the same unit vector for every text would pass the
  // checks above.
  EXPECT_NE((*batch)[0], (*batch)[1]);

  // A text past 512 tokens is cut and still embedded.
  std::string long_text;
  // "harbour" is a single piece, so this makes 702 ids with the end marks.
  for (int i = 0; i < 700; ++i) long_text += "harbour ";
  auto cut = (*e)->embed_passage(long_text);
  ASSERT_TRUE(cut);
  EXPECT_NEAR(length(*cut), 1.0f, 1e-4);

  auto pooled = load("model-pooled.onnx", tiny_spec(384, true));
  ASSERT_TRUE(pooled) << pooled.error().message();
  EXPECT_NEAR(length((*pooled)->embed_query("dawn").value()), 1.0f, 1e-4);
}

TEST_F(LocalEmbedderTest, WidthOutputAndNonFiniteRulesRefuse) {
  // The width is checked while loading, so a graph that does not fit is refused before it embeds
  // any caller's text.
  auto wide = load("model-768.onnx");
  ASSERT_FALSE(wide);
  EXPECT_EQ(wide.error().message(),
            "the graph returned 768 dimensions; this model is pinned at 384 and `vec_chunks` is float[384]. A padded "
            "or truncated vector is a valid blob with meaningless geometry, so this is an error rather than a fix-up.");
  // The spec here is not pooled, but the graph offers only the pooled output.
  auto wrong_output = load("model-pooled.onnx");
  ASSERT_FALSE(wrong_output);
  EXPECT_EQ(wrong_output.error().message(),
            "tiny-bert expects a `last_hidden_state` output; this graph exposes [\"sentence_embedding\"]");

  auto e = load("model-384.onnx");
  ASSERT_TRUE(e);
  // One bad text fails the whole batch, although "dawn" alone would embed.
  std::vector<std::string> with_nan = {"dawn", "a nan"};
  auto nan = (*e)->embed_batch(with_nan);
  ASSERT_FALSE(nan);
  EXPECT_TRUE(nan.error().message().starts_with("embedding component 0 of 384 is nan, not a finite number — refusing"))
      << nan.error().message();
  std::vector<std::string> zero = {"zero"};
  auto zeros = (*e)->embed_batch(zero);
  // An all-zero vector has no direction, and dividing by its length of 0 would give NaN, so it
  // comes back as zeros and is not an error.
  ASSERT_TRUE(zeros) << zeros.error().message();
  EXPECT_EQ((*zeros)[0], std::vector<float>(384, 0.0f));

  // Corrupt files give their texts.
  fs::path bad = TinyBert::dir() / "corrupt";
  fs::create_directories(bad);
  // The unnamed stream closes at the end of the statement, so the bytes are on disk before the
  // load below.
  std::ofstream(bad / "model.onnx") << "not a graph";
  std::ofstream(bad / "tokenizer.json") << "{\"model\": 3";
  // Each load gets one corrupt file and one good one, so the message shows which was refused.
  auto corrupt_model =
      load_local_embedder_files(tiny_spec(), bad / "model.onnx", TinyBert::dir() / "tokenizer.json");
  ASSERT_FALSE(corrupt_model);
  EXPECT_TRUE(corrupt_model.error().message().starts_with("onnx runtime: ")) << corrupt_model.error().message();
  auto corrupt_tokenizer =
      load_local_embedder_files(tiny_spec(), TinyBert::dir() / "model-384.onnx", bad / "tokenizer.json");
  ASSERT_FALSE(corrupt_tokenizer);
  EXPECT_TRUE(corrupt_tokenizer.error().message().starts_with("could not read " + (bad / "tokenizer.json").string() + ": "))
      << corrupt_tokenizer.error().message();
}

class LocalInstallTest : public testing::SearchArchive {
 protected:
  void SetUp() override {
    SearchArchive::SetUp();
    if (!onnx_runtime_available()) GTEST_SKIP() << "this build has no ONNX Runtime";
    spec = tiny_spec();
    spec.repo = "org/tiny";
    spec.revision = std::string(40, 'a');
    spec.onnx_sha256 = std::string(64, 'b');
    spec.tokenizer_sha256 = std::string(64, 'c');
    spec.onnx_file = "onnx/model.onnx";
    // The installed check compares exact sizes, so these are read from the files copied below and
    // stay right when the fixture changes.
    spec.onnx_bytes = fs::file_size(TinyBert::dir() / "model-384.onnx");
    spec.tokenizer_bytes = fs::file_size(TinyBert::dir() / "tokenizer.json");
    auto dir = embed_model_dir(spec, models);
    // onnx_file has a folder part, and copy_file does not create missing folders.
    fs::create_directories(dir / "onnx");
    fs::copy_file(TinyBert::dir() / "model-384.onnx", dir / spec.onnx_file);
    fs::copy_file(TinyBert::dir() / "tokenizer.json", dir / spec.tokenizer_file);
    services.catalogue = {spec};
    services.models_dir = [this]() -> Result<fs::path> { return models; };
    // Wraps the loaded embedder in the general handle; a load error is passed on unchanged.
    services.load_local = [](const EmbedModelSpec& s, const fs::path& m) -> Result<EmbedderHandle> {
      BM_TRY(auto e, load_local_embedder(s, m));
      return EmbedderHandle(e);
    };
  }
  fs::path models = tmp_ / "models";
  EmbedModelSpec spec;
  InstallServices services;
};

TEST_F(LocalInstallTest, ACorruptModelLeavesThePreviousEmbedderAndVectors) {
  auto live = install_embedder(*db_, services);
  ASSERT_TRUE(live) << live.error().message();
  ASSERT_TRUE(*live);
  EXPECT_EQ(installed_embedder()->model_id(), "tiny-bert");
  int64_t chunk = note({.id = "n1"}, "the harbour");
  {
    auto v = installed_embedder()->embed_passage("the harbour").value();
    auto lock = db_->lock();
    ASSERT_TRUE(store_chunk_vector(*lock, chunk, v, 384));
  }
  // Kept to show below that the very same embedder stays installed, not an equal one loaded again.
  auto before = installed_embedder();

  // Same size, other bytes: still "installed", but it will not load.
  auto model = embed_model_dir(spec, models) / spec.onnx_file;
  std::string bytes = read_file(model);
  // Overwrites 64 bytes in place, so the size still matches the spec and the failure comes from
  // loading the graph.
  std::fill(bytes.begin(), bytes.begin() + 64, '\xff');
  std::ofstream(model, std::ios::binary | std::ios::trunc) << bytes;
  // A model that will not load makes the answer false, not an error.
  EXPECT_FALSE(install_embedder(*db_, services).value());
  EXPECT_EQ(installed_embedder(), before);
  EXPECT_EQ(count("SELECT count(*) FROM chunk_vec_blob"), 1);

  // One byte more: not installed at all.
  std::ofstream(model, std::ios::binary | std::ios::app) << "x";
  // Loads directly, because install_embedder above showed only false. The file is now one byte
  // over the size in the spec, and the answer is not_found, not an ONNX Runtime error.
  auto missing = load_local_embedder(spec, models);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(),
            AppError::not_found("the weights for tiny-bert are not installed — run the model download first"));
}

}  // namespace
}  // namespace bm::search
