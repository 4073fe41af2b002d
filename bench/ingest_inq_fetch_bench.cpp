// Fetching one inq notebook of many stroke pages from a loopback data
// service into a fresh media folder: every page is stored as a chunk and the
// checkpoint rewritten, each with its flushes (file, fan-out folder, batches
// folder, resume folder), so the figure is mostly the cost of making each
// page durable; then the merged manifest.
#include <benchmark/benchmark.h>

#include <sodium.h>
#include <stdlib.h>

#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "bench/bench_check.h"
#include "core/json.h"
#include "ingest/http_fetcher.h"
#include "sources/inq/inq_fetch.h"
#include "store/secret_store_memory.h"
#include "tests/fakes/loopback_server.h"

namespace {

namespace fs = std::filesystem;
using bm::Json;

// The session's clock and the token's expiry both derive from this fixed number of seconds, so the
// token has an hour left whatever the machine's date.
constexpr int64_t kNow = 1'800'000'000;
// Goes into both the token's iss claim and the session's issuer address, so the two agree; change
// it here only.
constexpr const char* kIssuer = "https://idp.inq.test/pool";
constexpr int kGroupsPerPage = 20;

// Encodes without padding. The length macro counts the closing NUL, so the string is first sized
// one too long and then cut at that NUL: "{}" gets 4 bytes and ends as the 3 characters "e30".
std::string base64url(std::string_view bytes) {
  // sodium_init may be called again for each token part: it returns 1 when already initialised,
  // and only a negative result means failure.
  if (sodium_init() < 0) std::abort();
  std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_URLSAFE_NO_PADDING), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                    sodium_base64_VARIANT_URLSAFE_NO_PADDING);
  out.resize(out.find('\0'));
  return out;
}

// Builds one reply of the stroke listing: 20 groups, each with one stroke of 50 points, so 1,000
// points. Group ids differ across all replies, while page addresses repeat.
std::string page_of(int page, int pages) {
  Json items = Json::array();
  for (int g = 0; g < kGroupsPerPage; ++g) {
    // Addresses cycle through 100 values, so reply 5 group 0 (100 % 100 = 0) lands on the same
    // address as reply 0 group 0. With 64 replies, 1,280 groups share those 100 addresses, which
    // the merge has to bring together.
    std::string address = std::to_string(2427721741492232 + (page * kGroupsPerPage + g) % 100);
    Json points = Json::array();
    for (int p = 0; p < 50; ++p)
      points.push_back(Json{{"x", 800 + p * 10}, {"y", 900 + g * 40}, {"pressure", 100}, {"timestamp", "t"},
                            {"type", "Coordinate"}});
    Json stroke{{"coordinates", points}, {"pageAddress", address}, {"pid", 1811}, {"syncTimestamp", nullptr},
                {"penId", "pen"}};
    items.push_back(Json{{"id", fmt::format("g{}-{}", page, g)},
                         {"notebookId", "nb-1"},
                         {"pageAddress", address},
                         {"_version", 1},
                         {"updatedAt", "2026-01-01T00:00:00Z"},
                         {"strokes", Json::array({stroke})}});
  }
  // Chains the replies: of 64, reply 0 names "s1", reply 62 names "s63", and reply 63 carries
  // null, which ends the listing.
  Json last = page + 1 < pages ? Json("s" + std::to_string(page + 1)) : Json(nullptr);
  return bm::json_text(Json{{"items", items}, {"lastKey", last}});
}

void BM_InqFetchManyChunks(benchmark::State& state) {
  const int pages = static_cast<int>(state.range(0));
  // Built before the timed loop so that making JSON is not measured. The handlers hold this and
  // the listing by reference, so both are declared before the server and outlive it.
  std::vector<std::string> bodies;
  for (int i = 0; i < pages; ++i) bodies.push_back(page_of(i, pages));
  std::string listing = bm::json_text(
      Json{{"items", Json::array({Json{{"id", "nb-1"},
                                       {"name", "Bench"},
                                       {"notebookTypeId", "PRD_A5_SPIRAL_BLACK_pen_0.2208.4.62.7"},
                                       {"numberOfPages", 96},
                                       {"createdAt", "2026-01-01T00:00:00Z"},
                                       {"updatedAt", "2026-01-01T00:00:00Z"}}})},
           {"lastKey", nullptr}});
  bm::fakes::LoopbackServer server([&](httplib::Server& s) {
    s.Get("/inq/notebooks", [&](const httplib::Request&, httplib::Response& res) {
      res.set_content(listing, "application/json");
    });
    s.Get("/inq/stroke/notebook/nb-1", [&](const httplib::Request& req, httplib::Response& res) {
      // A request without a key gets reply 0; otherwise the leading "s" is dropped, so "s5" picks
      // bodies[5]. Keys from page_of stay below the number of replies, which keeps the index in
      // range.
      int page = req.has_param("lastKey") ? std::stoi(req.get_param_value("lastKey").substr(1)) : 0;
      res.set_content(bodies[page], "application/json");
    });
  });

  auto secrets = std::make_shared<bm::store::MemorySecretStore>();
  Json claims{{"sub", "u"}, {"aud", bm::ingest::kInqClientId}, {"iss", kIssuer}, {"token_use", "id"},
              {"exp", kNow + 3600}};
  // The token has the three dot-separated parts of a JWT: an empty header object, the claims, and
  // a literal last part.
  bm::bench::check(bm::store::store_secret(*secrets, bm::store::Vendor::Inq,
                                           base64url("{}") + "." + base64url(bm::json_text(claims)) + ".sig"));
  // The session environment keeps a pointer to this lock, so it is declared first and lives
  // longer.
  bm::ingest::InqSessionLock lock;
  bm::ingest::InqSessionEnv env;
  env.secrets = secrets;
  env.addresses.web_app = server.url("/app/");
  env.addresses.data_service = server.url("/inq");
  env.addresses.issuer = kIssuer;
  env.addresses.identity_provider = server.url("/cognito/");
  env.now_seconds = [] { return kNow; };
  env.lock = &lock;
  bm::ingest::InqConnection conn{env, bm::ingest::InqClient::build(
                                          bm::ingest::source_client_options(bm::ingest::SourceClient::C))};
  bm::store::Source source;
  source.id = "inq";
  source.kind = bm::store::SourceKind::Inq;
  source.enabled = true;

  std::string tmpl = (fs::temp_directory_path() / "bm-inq-fetch-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) std::abort();
  fs::path dir = tmpl;
  for (auto _ : state) {
    state.PauseTiming();
    // Emptying the folder, untimed, makes each round store every page anew, with no chunks or
    // checkpoint left from the round before. In the first round there is nothing to remove, which
    // is not an error.
    fs::remove_all(dir / "media");
    fs::create_directories(dir / "media");
    state.ResumeTiming();
    bm::ingest::SyncContext ctx{source, dir / "media"};
    auto fetched = bm::bench::check(bm::ingest::fetch_inq(conn, ctx, "nb-1"));
    benchmark::DoNotOptimize(fetched);
  }
  fs::remove_all(dir);
  state.counters["pages"] = pages;
  // Seconds per stroke page (shown with an SI prefix: "2.1m" is 2.1 ms).
  state.counters["per_page"] = benchmark::Counter(static_cast<double>(state.iterations() * pages),
                                                  benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
// Two sizes, so per_page can be compared: a higher figure at 512 than at 64 means the cost of a
// page grows with the notebook.
BENCHMARK(BM_InqFetchManyChunks)->Arg(64)->Arg(512)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
