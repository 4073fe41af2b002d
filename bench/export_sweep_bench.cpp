// A rule sweep over 10,000 notes in five formats: the first sweep, which
// renders and writes 50,000 files, and an unchanged sweep, which renders,
// hashes and reads them all back and writes nothing. A probe thread stands in
// for the commands served meanwhile: it takes the archive lock over and over
// during each sweep, and its waits are reported as p99_lock_wait_ms and
// max_lock_wait_ms. user_cpu_s and sys_cpu_s are the CPU time of the whole
// process during the sweep (the sweep's helper threads included), in our own
// code and libraries and in the kernel (creating, writing and syncing files).
#include <benchmark/benchmark.h>

#include <stdlib.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "bench_check.h"
#include "export/export_commands.h"
#include "export/export_run.h"
#include "jobs/queue.h"
#include "store/archive_open.h"

namespace {

namespace fs = std::filesystem;
using namespace bm::export_;

// BM_EXPORT_BENCH_NOTES overrides the number of notes (for profiling runs).
int note_count() {
  const char* v = ::getenv("BM_EXPORT_BENCH_NOTES");
  return v && std::atoi(v) > 0 ? std::atoi(v) : 10'000;
}
constexpr int kLines = 20;

using bm::bench::check;

struct Corpus {
  fs::path dir;
  bm::store::ArchiveDbPtr db;
  std::string rule_id;

  Corpus() {
    std::string tmpl = (fs::temp_directory_path() / "bm-export-bench-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) std::abort();
    dir = tmpl;
    db = check(bm::store::open_archive_in(dir / "data"));
    fs::create_directories(dir / "out");
    auto lock = db->lock();
    auto tx = check(lock->begin());
    check(lock->exec(
        "INSERT OR IGNORE INTO sources (id, kind, enabled, display_name, config, created_at) "
        "VALUES ('plaud', 'plaud', 0, 'Plaud', '{}', 0);"
        "INSERT OR IGNORE INTO tags (name, created_at) VALUES ('work', 0)"));
    for (int n = 0, notes = note_count(); n < notes; ++n) {
      std::string id = fmt::format("note-{:05}", n);
      auto doc = check(lock->cached(
          "INSERT INTO documents (id, source_id, title, modality, status, captured_at, duration_ms, "
          "created_at, updated_at) VALUES (?1, 'plaud', ?2, 'audio', 'ready', ?3, ?4, 1, 1)"));
      doc.bind_all(id, fmt::format("Meeting {} about the plan", n % 97),
                   int64_t{1767614400000} + int64_t{n} * 3'600'000, int64_t{kLines} * 4000);
      check(doc.run());
      auto tag = check(lock->cached("INSERT INTO document_tags (doc_id, tag) VALUES (?1, 'work')"));
      tag.bind_all(id);
      check(tag.run());
      for (int l = 0; l < kLines; ++l) {
        auto seg = check(lock->cached(
            "INSERT INTO segments (doc_id, ord, t_start_ms, t_end_ms, speaker, text) "
            "VALUES (?1, ?2, ?3, ?4, ?5, ?6)"));
        seg.bind_all(id, int64_t{l}, int64_t{l} * 4000, int64_t{l} * 4000 + 3500,
                     l % 3 == 0 ? "A" : "B",
                     fmt::format("um so line {} of the meeting, where we talk about item {}", l, n));
        check(seg.run());
      }
    }
    check(tx.commit());
  }
  ~Corpus() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

// (user, system) CPU seconds of the process so far.
std::pair<double, double> cpu_seconds() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  auto s = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return {s(u.ru_utime), s(u.ru_stime)};
}

Corpus& corpus() {
  static Corpus c;
  return c;
}

// Runs the rule once while a probe thread measures how long the lock is held.
void sweep(benchmark::State& state, bool first) {
  Corpus& c = corpus();
  for (auto _ : state) {
    state.PauseTiming();
    if (first) {
      ExportRule r;
      r.name = "bench";
      r.scope.tag = "work";
      r.dest_dir = (c.dir / "out").string();
      r.name_template = "{source}/{date} {title}";
      r.backfilled = true;
      for (auto f : {ExportFormat::Markdown, ExportFormat::Text, ExportFormat::Json,
                     ExportFormat::Srt, ExportFormat::Vtt})
        r.formats.push_back(FormatSpec{f, true, true, false});
      c.rule_id = check(save_export_rule(*c.db, r)).id;
    } else {
      auto lock = c.db->lock();
      check(lock->exec("UPDATE export_rules SET last_sweep_at = last_sweep_at - 300000"));
    }
    std::string job;
    {
      auto lock = c.db->lock();
      bm::jobs::NewJob j;
      j.kind = bm::jobs::JobKind::Export;
      j.payload = c.rule_id;
      job = check(bm::jobs::enqueue_job(*lock, j));
    }
    std::atomic<bool> done{false};
    std::vector<int64_t> waits_us;  // the probe's own until it is joined
    std::thread probe([&] {
      while (!done) {
        auto t0 = std::chrono::steady_clock::now();
        { auto lock = c.db->lock(); }
        waits_us.push_back(std::chrono::duration_cast<std::chrono::microseconds>(
                               std::chrono::steady_clock::now() - t0).count());
        std::this_thread::sleep_for(std::chrono::microseconds(200));
      }
    });
    bm::jobs::WorkerStop stop;
    state.ResumeTiming();
    auto cpu0 = cpu_seconds();
    auto report = check(run_export_rule(RunContext{c.db.get(), job, &stop}, c.rule_id, false));
    auto cpu1 = cpu_seconds();
    state.PauseTiming();
    done = true;
    probe.join();
    std::sort(waits_us.begin(), waits_us.end());
    auto at = [&](double q) {
      if (waits_us.empty()) return 0.0;
      size_t i = std::min(waits_us.size() - 1, static_cast<size_t>(q * waits_us.size()));
      return static_cast<double>(waits_us[i]) / 1000.0;
    };
    state.counters["written"] = static_cast<double>(report.written);
    state.counters["unchanged"] = static_cast<double>(report.unchanged);
    state.counters["user_cpu_s"] = cpu1.first - cpu0.first;
    state.counters["sys_cpu_s"] = cpu1.second - cpu0.second;
    state.counters["lock_probes"] = static_cast<double>(waits_us.size());
    state.counters["p99_lock_wait_ms"] = at(0.99);
    state.counters["max_lock_wait_ms"] = waits_us.empty() ? 0.0 : at(1.0);
    state.ResumeTiming();
  }
}

void BM_FirstSweep(benchmark::State& state) { sweep(state, true); }
void BM_UnchangedSweep(benchmark::State& state) { sweep(state, false); }

BENCHMARK(BM_FirstSweep)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_UnchangedSweep)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
