// Embedding throughput: the local model path (our tokenizer and ONNX Runtime
// on the tiny BERT-shaped test graph, so this measures the program's own
// overhead per text, not a real model's arithmetic) by batch size, and the
// embed job end to end against a loopback /embeddings server (texts/s with
// the request building, reply checks, ledger and both vector stores).
#include <benchmark/benchmark.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "tests/fakes/embeddings_server.h"
#include "core/child_process.h"
#include "jobs/queue.h"
#include "search/chunk.h"
#include "search/embed_job.h"
#include "search/embedder_install.h"
#include "search/index_writer.h"
#include "search/local_embedder.h"
#include "store/archive_open.h"
#include "store/secret_store_memory.h"
#include "store/settings_store.h"

namespace bm::search {
namespace {

namespace fs = std::filesystem;

// Aborts the whole process instead of skipping one benchmark, so no rate is ever printed from a
// half-built setup or a failed job.
void check(bool ok, const std::string& what) {
  if (!ok) {
    fmt::print(stderr, "bench setup failed: {}\n", what);
    std::abort();
  }
}

// The static local runs the Python script on the first call only; later calls return the same
// path. The process id in the name keeps concurrent runs from writing to one directory.
fs::path tiny_bert_dir() {
  static const fs::path dir = [] {
    fs::path out = fs::temp_directory_path() / fmt::format("bm-bench-tinybert-{}", ::getpid());
    ChildSpec spec{"/usr/bin/python3", {BM_SOURCE_DIR "/tests/search/make_tiny_bert.py", out.string()}};
    spec.stdin_mode = ChildStream::Null;
    auto ran = run_child(spec, "", ChildLimits{std::chrono::seconds(120)});
    check(ran && ran->exit.success(), "make_tiny_bert.py");
    return out;
  }();
  return dir;
}

// The same i gives the same text on every run, and the line number keeps texts distinct even where
// the boat count repeats: 3 and 20 both give 3 boats.
std::string passage(int i) {
  return fmt::format("Line {} of the harbour log: the tide rose at dawn and the cafe opened, {} boats.", i, i % 17);
}

void BM_LocalEmbedBatch(benchmark::State& state) {
  // SkipWithError only marks the run as failed and does not leave the function, hence the return
  // before any model is loaded.
  if (!onnx_runtime_available()) {
    state.SkipWithError("no ONNX Runtime in this build");
    return;
  }
  EmbedModelSpec spec = embed_model_catalogue().front();
  spec.id = "tiny-bert";
  auto e = load_local_embedder_files(spec, tiny_bert_dir() / "model-384.onnx", tiny_bert_dir() / "tokenizer.json");
  check(e.has_value(), "load tiny model");
  std::vector<std::string> texts;
  for (int i = 0; i < state.range(0); ++i) texts.push_back(passage(i));
  for (auto _ : state) {
    auto v = (*e)->embed_batch(texts);
    benchmark::DoNotOptimize(v);
  }
  // Counts texts, not batches, so the rates for 1, 8 and 32 compare directly: 10 iterations at 32
  // make 320 items.
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_LocalEmbedBatch)->Arg(1)->Arg(8)->Arg(32)->Unit(benchmark::kMillisecond);

// Each iteration builds a new archive with the clock stopped, because a finished job leaves its
// chunks already embedded. Only run_embed_job and the check of its result are timed.
void BM_EmbedJobLoopback(benchmark::State& state) {
  const int chunks = static_cast<int>(state.range(0));
  fakes::EmbeddingsServer server(384);
  for (auto _ : state) {
    state.PauseTiming();
    fs::path dir = fs::temp_directory_path() / fmt::format("bm-bench-embed-{}", ::getpid());
    fs::remove_all(dir);
    auto db = store::open_archive_in(dir / "data");
    check(db.has_value(), "open archive");
    {
      auto lock = (*db)->lock();
      check(lock->exec("INSERT INTO sources (id, kind, created_at, own_server_embed) VALUES ('src', 'plaud', 0, 1)")
                .has_value(),
            "source");
      // The endpoint's id and embed_endpoint_id must match, as that is how the setting picks the
      // loopback server.
      check(store::change_settings(*lock, [&](store::Settings& s) {
              store::ModelEndpoint ep;
              ep.id = "ep";
              ep.base_url = server.base_url();
              ep.embed_model = "bench";
              s.model_endpoints = {ep};
              s.embed_provider = store::EmbedProviderKind::OwnServer;
              s.embed_endpoint_id = "ep";
            }).has_value(),
            "settings");
      // Whole documents of 20 chunks, so the argument must be a multiple of 20: 640 gives 32
      // documents, while 650 would still index 640 and fail the embedded count below.
      for (int d = 0; d < chunks / 20; ++d) {
        std::string doc = fmt::format("d{}", d);
        check(lock->exec(fmt::format("INSERT INTO documents (id, source_id, title, modality, status, captured_at, "
                                     "created_at, updated_at) VALUES ('{}', 'src', 't', 'text', 'ready', 0, 0, 0)",
                                     doc))
                  .has_value(),
              "document");
        std::vector<Chunk> cs;
        for (int k = 0; k < 20; ++k) {
          Chunk c;
          c.doc_id = doc;
          // Segments restart at 0 in each document while passage numbers run on: d = 3, k = 5 is
          // segment 5 holding passage 65.
          c.seg_lo = c.seg_hi = k;
          c.text = passage(d * 20 + k);
          cs.push_back(std::move(c));
        }
        check(index_document(*lock, doc, cs).has_value(), "index");
      }
    }
    InstallServices services;
    services.secrets = std::make_shared<store::MemorySecretStore>();
    // value_or(false) treats an error and a plain false alike, so either one stops the run.
    check(install_embedder(**db, services).value_or(false), "install");
    std::string job;
    {
      auto lock = (*db)->lock();
      jobs::NewJob nj;
      nj.kind = jobs::JobKind::Embed;
      job = jobs::enqueue_job(*lock, nj).value();
    }
    jobs::WorkerStop stop;
    state.ResumeTiming();
    auto ran = run_embed_job(job, **db, stop, EmbedJobServices{});
    check(ran.has_value() && ran->embedded == chunks, "embed job");
    state.PauseTiming();
    // Lets go of the archive before its directory is deleted.
    db->reset();
    fs::remove_all(dir);
    // The clock must be running again when the iteration ends, since the next one starts by
    // pausing it.
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * chunks);
}
// A fixed count keeps the library from adding iterations to fill its minimum time, each of which
// would repeat the untimed setup.
BENCHMARK(BM_EmbedJobLoopback)->Arg(640)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
}  // namespace bm::search

BENCHMARK_MAIN();
