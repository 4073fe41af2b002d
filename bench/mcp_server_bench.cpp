// Requests per second through the tool server over loopback keep-alive
// connections (1, 8 and 64 clients, one connection each): ping, a refused
// token, tools/list and search_notes over a generated archive of 2,000 notes
// made as a user's is (a recorder and a watched folder shared with
// assistants, a Plaud that is not; addresses and dates in the text; vectors
// from the user's own embedding server, which also embeds each query),
// beside a bare cpp-httplib server answering the same ping bytes. The guard,
// the JSON-RPC layer and our connection loops should cost nothing next to
// HTTP itself: compare BM_PingBare with BM_Ping, or read BM_PingBeside,
// which measures both under the same load.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <chrono>
#include <cstdlib>
#include <sys/resource.h>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <httplib.h>

#include "mcp/mcp_server.h"
#include "search/embedder_install.h"
#include "search/index_writer.h"
#include "search/own_server_embedder.h"
#include "search/vector_store.h"
#include "store/archive_open.h"
#include "store/secret_store_memory.h"
#include "tests/fakes/embeddings_server.h"
#include "tests/mcp/raw_http.h"
#include "tests/search/own_server_settings.h"

namespace {

namespace fs = std::filesystem;
using namespace bm;
using bm::mcp::testing::RawHttp;
using bm::mcp::testing::http_request;

constexpr int kNotes = 2000;
// A thread per kept-alive client for the bare server, so 64 clients fit.
constexpr size_t kBareThreads = 64;
constexpr const char* kPing = R"({"jsonrpc":"2.0","id":1,"method":"ping"})";

// Pseudo-words so the index is not one word over and over.
std::string word(int i) {
  static constexpr std::string_view kSyl[] = {"ba", "de", "fi", "go", "hu", "ka", "le", "mi", "no", "pu"};
  std::string w;
  do {
    w += kSyl[i % 10];
    i /= 10;
  } while (i > 0);
  return w;
}

struct Servers {
  fs::path dir;
  std::shared_ptr<store::MemorySecretStore> secrets = std::make_shared<store::MemorySecretStore>();
  fakes::EmbeddingsServer embeddings{768};
  std::unique_ptr<mcp::McpServer> server;
  std::string token;
  uint16_t port = 0;
  httplib::Server bare;
  uint16_t bare_port = 0;
  std::thread bare_thread;

  Servers() {
    char tmpl[] = "/tmp/bm-mcp-bench-XXXXXX";
    dir = ::mkdtemp(tmpl);
    auto db = store::open_archive_in(dir / "data");
    if (!db) std::abort();
    {
      auto lock = (*db)->lock();
      if (!search::testing::use_own_server_embedding(*lock, embeddings.base_url())) std::abort();
    }
    search::InstallServices services;
    services.secrets = secrets;
    auto installed = search::install_embedder(**db, services);
    auto embedder = std::dynamic_pointer_cast<const search::OwnServerEmbedder>(search::installed_embedder());
    if (!installed || !*installed || !embedder) std::abort();
    {
      auto lock = (*db)->lock();
      // Shared with assistants: the recorder and the Notes folder; the
      // server embeds those and the Plaud.
      (void)lock->exec(
          "INSERT INTO sources (id, kind, display_name, config, cloud_answer, own_server_embed, enabled, created_at) "
          "VALUES ('rec', 'recorder', 'Recorder', '{}', 1, 1, 1, 0), ('pl', 'plaud', 'Plaud', '{}', 0, 1, 1, 0), "
          "('fold', 'local-folder', 'Notes', '{\"path\":\"/home/me/Notes\"}', 1, 1, 1, 0)");
      const char* sources[] = {"rec", "pl", "fold"};
      for (int n = 0; n < kNotes; ++n) {
        std::string id = fmt::format("n{}", n);
        const char* source = sources[n % 3];
        auto st = lock->prepare("INSERT INTO documents (id, source_id, title, modality, status, captured_at, "
                                "created_at, updated_at) VALUES (?1, ?2, ?3, ?4, 'ready', ?5, 0, 0)");
        st->bind_all(id, source, "Note " + word(n), n % 3 == 2 ? "text" : "audio", int64_t{1'700'000'000'000} + n);
        (void)st->run();
        if (n % 3 == 2) {
          auto at = lock->prepare("INSERT INTO document_locations (path, doc_id, source_id, seen_at) VALUES (?1, ?2, ?3, 0)");
          at->bind_all(fmt::format("/home/me/Notes/{}.md", id), id, source);
          (void)at->run();
        }
        std::vector<search::Chunk> chunks;
        std::vector<std::string> texts;
        for (int c = 0; c < 4; ++c) {
          search::Chunk chunk;
          chunk.doc_id = id;
          chunk.seg_lo = chunk.seg_hi = c;
          for (int w = 0; w < 40; ++w) chunk.text += word((n * 131 + c * 17 + w * 7919) % 5000) + " ";
          chunk.text += n % 10 == 0 ? "harbour" : "field";
          if (c == 1) chunk.text += fmt::format(" at 10.20.{}.{} on 2024-03-{:02}", n % 40, 1 + n % 200, 1 + n % 28);
          texts.push_back(chunk.text);
          chunks.push_back(std::move(chunk));
        }
        auto ids = search::index_document(*lock, id, chunks);
        auto vectors = search::own_server_embed_batch(*embedder, texts, "", {});
        if (!ids || !vectors) std::abort();
        for (size_t k = 0; k < ids->size(); ++k)
          if (!search::store_chunk_vector(*lock, (*ids)[k], (*vectors)[k], embedder->dims())) std::abort();
      }
      if (!search::index_counts(*lock)) std::abort();
    }
    server = std::make_unique<mcp::McpServer>(secrets);
    token = *mcp::read_mcp_token(*secrets);
    port = *mcp::bind_mcp_listener(*server, *db, 0, token);

    bare.new_task_queue = [] { return new httplib::ThreadPool(kBareThreads); };
    bare.set_keep_alive_max_count(mcp::kKeepAliveRequests);
    bare.set_keep_alive_timeout(5);
    bare.set_tcp_nodelay(true);  // as the tool server sets it: no delayed-ACK stalls
    bare.Post("/mcp", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(R"({"id":1,"jsonrpc":"2.0","result":{}})", "application/json");
    });
    bare_port = static_cast<uint16_t>(bare.bind_to_any_port("127.0.0.1"));
    bare_thread = std::thread([this] { bare.listen_after_bind(); });
  }
};

Servers& servers() {
  // Lives to the end of the process (its threads serve until then); only the
  // generated archive is removed at exit.
  static Servers* s = [] {
    auto* made = new Servers();
    static fs::path dir = made->dir;
    std::atexit([] {
      std::error_code ec;
      fs::remove_all(dir, ec);
    });
    return made;
  }();
  return *s;
}

// Sends the same request over one kept-alive connection per thread.
void run_requests(benchmark::State& state, uint16_t port, const std::string& request, int expect) {
  RawHttp client(port);
  for (auto _ : state) {
    auto r = client.exchange(request, 30000);
    if (r.status != expect) {
      state.SkipWithError(fmt::format("status {} instead of {}", r.status, expect).c_str());
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}

std::vector<std::string> headers(uint16_t port, const std::string& token) {
  return {fmt::format("Host: 127.0.0.1:{}", port), "Authorization: Bearer " + token,
          "Content-Type: application/json"};
}

void BM_PingBare(benchmark::State& state) {
  auto& s = servers();
  run_requests(state, s.bare_port, http_request("POST", "/mcp", headers(s.bare_port, s.token), kPing), 200);
}

void BM_Ping(benchmark::State& state) {
  auto& s = servers();
  run_requests(state, s.port, http_request("POST", "/mcp", headers(s.port, s.token), kPing), 200);
}

// The tool server and the bare server side by side, for a busy machine:
// the clients (one connection to each server per client) ping one server
// together for a short phase, then the other, in rounds that alternate which
// goes first, so each pair of phases meets the same load. Reports the median
// over rounds of each server's requests per second and of their ratio
// `tool_per_bare` (1 or more: the tool server is at least as fast), with the
// ratio's 10th and 90th percentiles, and the processor time a request costs
// the whole process (clients included) with either server.
void BM_PingBeside(benchmark::State& state) {
  auto& s = servers();
  const auto clients = static_cast<int>(state.range(0));
  const int per_phase = std::max(25, 1000 / clients);
  const std::string to_tool = http_request("POST", "/mcp", headers(s.port, s.token), kPing);
  const std::string to_bare = http_request("POST", "/mcp", headers(s.bare_port, s.token), kPing);
  std::barrier sync(clients + 1);
  std::atomic<bool> tool_phase{false}, stop{false}, failed{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < clients; ++t)
    threads.emplace_back([&] {
      RawHttp tool(s.port), bare(s.bare_port);
      while (true) {
        sync.arrive_and_wait();  // the phase begins
        if (stop) return;
        const bool to_the_tool = tool_phase;
        for (int i = 0; i < per_phase; ++i)
          if ((to_the_tool ? tool.exchange(to_tool, 30000) : bare.exchange(to_bare, 30000)).status != 200)
            failed = true;
        sync.arrive_and_wait();  // the phase ends
      }
    });
  using Clock = std::chrono::steady_clock;
  // The process's processor time (both servers and the clients, whose share
  // is the same in either phase): what a request costs, whatever the load.
  auto cpu_now = [] {
    rusage u{};
    ::getrusage(RUSAGE_SELF, &u);
    auto s = [](timeval t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
    return s(u.ru_utime) + s(u.ru_stime);
  };
  double tool_cpu = 0, bare_cpu = 0;
  auto phase = [&](bool tool) {
    tool_phase = tool;
    auto began = Clock::now();
    double cpu = cpu_now();
    sync.arrive_and_wait();
    sync.arrive_and_wait();
    double took = std::chrono::duration<double>(Clock::now() - began).count();
    (tool ? tool_cpu : bare_cpu) += cpu_now() - cpu;
    return std::pair(took, clients * per_phase / took);
  };
  std::vector<double> tool_rps, bare_rps, ratio;
  bool tool_first = true;
  for (auto _ : state) {
    auto first = phase(tool_first);
    auto second = phase(!tool_first);
    const auto& [tool, bare] = tool_first ? std::pair(first, second) : std::pair(second, first);
    tool_rps.push_back(tool.second);
    bare_rps.push_back(bare.second);
    ratio.push_back(tool.second / bare.second);
    state.SetIterationTime(first.first + second.first);
    tool_first = !tool_first;
  }
  stop = true;
  sync.arrive_and_wait();
  for (auto& t : threads) t.join();
  if (failed) state.SkipWithError("a ping was not answered 200");
  auto at = [](std::vector<double> v, double p) {
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
  };
  state.counters["tool_rps"] = at(tool_rps, 0.5);
  state.counters["bare_rps"] = at(bare_rps, 0.5);
  state.counters["tool_per_bare"] = at(ratio, 0.5);
  state.counters["tool_per_bare_p10"] = at(ratio, 0.1);
  state.counters["tool_per_bare_p90"] = at(ratio, 0.9);
  const double requests = static_cast<double>(state.iterations()) * clients * per_phase;
  state.counters["tool_cpu_us"] = tool_cpu / requests * 1e6;
  state.counters["bare_cpu_us"] = bare_cpu / requests * 1e6;
}

// A wrong token without a body, so the connection stays open.
void BM_RefusedToken(benchmark::State& state) {
  auto& s = servers();
  run_requests(state, s.port, http_request("POST", "/mcp", headers(s.port, std::string(64, '0'))), 401);
}

void BM_ToolsList(benchmark::State& state) {
  auto& s = servers();
  run_requests(state, s.port,
               http_request("POST", "/mcp", headers(s.port, s.token),
                            R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})"),
               200);
}

void BM_SearchNotes(benchmark::State& state) {
  auto& s = servers();
  run_requests(state, s.port,
               http_request("POST", "/mcp", headers(s.port, s.token),
                            R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"search_notes",)"
                            R"("arguments":{"query":"harbour"}}})"),
               200);
}

#define MCP_BENCH(fn) BENCHMARK(fn)->Threads(1)->Threads(8)->Threads(64)->UseRealTime()
MCP_BENCH(BM_PingBare);
MCP_BENCH(BM_Ping);
MCP_BENCH(BM_RefusedToken);
MCP_BENCH(BM_ToolsList);
MCP_BENCH(BM_SearchNotes);
BENCHMARK(BM_PingBeside)->Arg(1)->Arg(8)->Arg(64)->Iterations(40)->UseManualTime();

}  // namespace

BENCHMARK_MAIN();
