// Requests per second through the tool server over loopback keep-alive
// connections (1, 8 and 64 clients, one connection each): ping, a refused
// token, tools/list and search_notes over a generated archive of 2,000
// notes, beside a bare cpp-httplib server answering the same ping bytes.
// The guard, the JSON-RPC layer and our connection loop should cost little
// next to HTTP itself: compare BM_PingBare with BM_Ping.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include <fmt/format.h>
#include <httplib.h>

#include "../tests/mcp/raw_http.h"
#include "mcp/mcp_server.h"
#include "search/index_writer.h"
#include "store/archive_open.h"
#include "store/secret_store_memory.h"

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
      (void)lock->exec("INSERT INTO sources (id, kind, display_name, cloud_answer, enabled, created_at) "
                       "VALUES ('rec', 'recorder', 'Recorder', 1, 1, 0)");
      for (int n = 0; n < kNotes; ++n) {
        std::string id = fmt::format("n{}", n);
        auto st = lock->prepare("INSERT INTO documents (id, source_id, title, modality, status, captured_at, "
                                "created_at, updated_at) VALUES (?1, 'rec', ?2, 'audio', 'ready', ?3, 0, 0)");
        st->bind_all(id, "Note " + word(n), int64_t{1'700'000'000'000} + n);
        (void)st->run();
        std::vector<search::Chunk> chunks;
        for (int c = 0; c < 4; ++c) {
          search::Chunk chunk;
          chunk.doc_id = id;
          chunk.seg_lo = chunk.seg_hi = c;
          for (int w = 0; w < 40; ++w) chunk.text += word((n * 131 + c * 17 + w * 7919) % 5000) + " ";
          chunk.text += n % 10 == 0 ? "harbour" : "field";
          chunks.push_back(std::move(chunk));
        }
        (void)search::index_document(*lock, id, chunks);
      }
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

}  // namespace

BENCHMARK_MAIN();
