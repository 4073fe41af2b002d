// The program's stop reaches the sign-in and cloud commands through the
// environments their bindings build: a sign-in window nobody answers, a
// request to a silent service and the helper typesetting a note all end with
// Cancelled once the program ends, and a sign-out waiting for the session
// held by a sign-in then finishes. The services' addresses are this build's
// (often none), so each environment is pointed at loopback stand-ins here.
#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <thread>

#include "app/app_state.h"
#include "app/hidock_bindings.h"
#include "app/inq_bindings.h"
#include "app/plaud_bindings.h"
#include "app/remarkable_bindings.h"
#include "sources/hidock/hinotes_login_command.h"
#include "sources/inq/inq_login.h"
#include "store/archive_open.h"
#include "store/documents.h"
#include "store/media_store.h"
#include "store/secret_store_memory.h"
#include "tests/fakes/loopback_server.h"
#include "tests/fakes/silent_port.h"
#include "tests/fakes/stalling_server.h"
#include "tests/helper/helper_harness.h"
#include "tests/ingest/hand_over_windows.h"
#include "tests/sources/inq/inq_fake.h"
#include "tests/store/library_fixture.h"
#include "tests/store/store_test_util.h"

namespace bm::app {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using ingest::testing::HandOverWindows;
using store::testing::add_doc;
using store::testing::add_lines;
using store::testing::add_source;
using store::testing::run_sql;

using helper::testing::hanging_helper;

struct Row {
  std::string command;
  std::function<Result<Json>()> run;
  std::function<bool()> begun;  // its wait has started
  bool cancelled = true;        // false: it finishes once the others end
};

TEST(SignInStop, TheProgramsStopEndsEverySignInAndCloudCommand) {
  store::testing::TempDir home;
  const fs::path data = home.path() / "data";
  auto db = store::open_archive_in(data);
  ASSERT_TRUE(db) << db.error().message();
  auto state = new_app_state(*db, data / "media");
  fs::create_directories(state->media_folder);
  auto secrets = std::make_shared<store::MemorySecretStore>();
  ASSERT_TRUE(store::store_secret(*secrets, store::Vendor::Remarkable, "device-token"));
  auto pdf = store::store_media_bytes(state->media_folder, "%PDF-1.4 plan", "pdf");
  ASSERT_TRUE(pdf);
  {
    auto lock = (*db)->lock();
    add_source(*lock, "hi-dock", "hi-dock");
    add_source(*lock, "inq", "inq");
    add_source(*lock, "re-markable", "re-markable");
    add_source(*lock, "rec", "recorder", "{}", true);
    add_doc(*lock, "typed", "rec", {.title = "Ferry notes", .modality = "document"});
    add_lines(*lock, "typed", {"Buy rope."});
    add_doc(*lock, "plan", "rec", {.title = "Plan", .modality = "document"});
    run_sql(*lock, "UPDATE documents SET media_sha = ?1, media_ext = 'pdf' WHERE id = 'plan'", pdf->sha);
  }

  fakes::StallingServer hinotes, inq, remarkable_auth;
  // The upload's answer never begins: a 2xx head would confirm it.
  bm::testing::SilentPort remarkable_upload;
  const std::string upload_origin = fmt::format("http://127.0.0.1:{}", remarkable_upload.port());
  // The session renewal answers, so the send's wait is its upload.
  fakes::LoopbackServer remarkable_sessions([](httplib::Server& s) {
    s.Post("/token/json/2/user/new",
           [](const httplib::Request&, httplib::Response& res) { res.set_content("user-token", "text/plain"); });
  });
  const fs::path started = home.path() / "helper-started";
  const fs::path helper = hanging_helper(home.path(), started);
  HandOverWindows plaud_window, hinotes_window, inq_window;

  ingest::PlaudLoginEnv plaud = program_plaud_env(*state);
  plaud.secrets = secrets;
  plaud.addresses.web_origins = {"https://web.plaud.test"};
  plaud.addresses.sign_in_page = "https://web.plaud.test/login";
  plaud.addresses.handover_host = "plaud-handover.brindlemoor.invalid";

  ingest::HiDockCommandEnv hidock = program_hidock_env(*state);
  hidock.secrets = secrets;
  hidock.addresses = ingest::HiNotesAddresses{hinotes.origin(), "hinotes-handover.brindlemoor.invalid"};

  ingest::InqSessionEnv inq_env = program_inq_env(*state);
  inq_env.secrets = secrets;
  inq_env.addresses = ingest::InqAddresses{"https://web.inq.test/", inq.origin(), ingest::testing::kTestIssuer,
                                           inq.url("/cognito/"), "inq-handoff.brindlemoor.invalid"};
  inq_env.now_seconds = [] { return ingest::testing::kTestNow; };
  // A session lock of its own, so the sign-out below waits for this test's sign-in alone.
  ingest::InqSessionLock session_lock;
  inq_env.lock = &session_lock;

  auto remarkable = [&](const std::string& auth) {
    ingest::RemarkableCommandEnv env = program_remarkable_env(*state);
    env.secrets = secrets;
    env.addresses = {auth, upload_origin, upload_origin, "connect.remarkable.test", std::nullopt};
    env.helper = helper;
    env.data_dir = [data]() -> Result<fs::path> { return data; };
    return env;
  };
  ingest::RemarkableCommandEnv pairing = remarkable(remarkable_auth.origin());
  ingest::RemarkableCommandEnv sending = remarkable(remarkable_sessions.origin());

  std::vector<Row> rows = {
      {"plaud_login_start", [&] { return ingest::plaud_login_start(plaud_window, plaud); },
       [&] { return plaud_window.has_window(ingest::kPlaudLoginLabel); }},
      {"hidock_login_start", [&] { return ingest::hidock_login_start(hinotes_window, hidock); },
       [&] { return hinotes_window.has_window(ingest::kHiNotesLoginLabel); }},
      {"hidock_login_token", [&] { return ingest::hidock_login_token(hidock, "abcdefghijklmnopqrstuvwx"); },
       [&] { return hinotes.requests() >= 1; }},
      {"inq_login_start", [&] { return ingest::inq_login_start(inq_window, **db, inq_env); },
       [&] { return inq_window.has_window(ingest::kInqLoginWindow); }},
      {"inq_login_session",
       [&]() -> Result<Json> {
         BM_TRY_STATUS(ingest::inq_sign_in(**db, inq_env, ingest::testing::id_token()));
         return Json(nullptr);
       },
       [&] { return inq.requests() >= 1; }},
      {"inq_logout",
       [&]() -> Result<Json> {
         BM_TRY_STATUS(ingest::inq_sign_out(**db, inq_env));
         return Json(nullptr);
       },
       [] { return true; }, false},
      {"remarkable_pair", [&] { return ingest::remarkable_pair(pairing, "abcd1234"); },
       [&] { return remarkable_auth.requests() >= 1; }},
      {"remarkable_send (typeset)", [&] { return ingest::remarkable_send(sending, "typed"); },
       [&] { return fs::exists(started); }},
      {"remarkable_send (upload)", [&] { return ingest::remarkable_send(sending, "plan"); },
       [&] { return remarkable_upload.taken() >= 1; }},
  };

  // What still waits is let go before the commands are joined, so a failing
  // run ends too.
  auto let_go = [&] {
    for (auto* server : {&hinotes, &inq, &remarkable_auth}) server->release();
    for (auto* windows : {&plaud_window, &hinotes_window, &inq_window})
      if (auto request = windows->wait_for_request(); request.on_closed) request.on_closed();
  };
  // Each starts once the one before it waits, so the sign-out finds the
  // session held by the sign-in.
  std::vector<std::future<Result<Json>>> running;
  struct LetGo {
    std::function<void()> action;
    ~LetGo() { action(); }
  } let_go_at_end{let_go};
  for (const auto& row : rows) {
    running.push_back(std::async(std::launch::async, row.run));
    for (int i = 0; i < 6000 && !row.begun(); ++i) std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(row.begun()) << row.command << " never began its wait";
  }

  stop_waits(*state, 0ms);
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  std::vector<bool> ended;
  for (auto& r : running) ended.push_back(r.wait_until(deadline) == std::future_status::ready);
  let_go();

  for (size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(rows[i].command);
    EXPECT_TRUE(ended[i]) << "still running a minute after the program's stop";
    auto answer = running[i].get();
    const std::string said = answer ? answer->dump() : answer.error().message();
    if (rows[i].cancelled)
      EXPECT_TRUE(!answer && answer.error().is(ErrorKind::Cancelled)) << said;
    else
      EXPECT_TRUE(answer) << said;
  }
  // The upload may have arrived (its connection was made): its ledger entry stays.
  {
    auto lock = (*db)->lock();
    auto plan = store::get_document(*lock, "plan");
    ASSERT_TRUE(plan);
    EXPECT_EQ(plan->processed_by.size(), 1u);
  }
  EXPECT_FALSE(store::has_secret(*secrets, store::Vendor::Hidock));
  EXPECT_FALSE(store::has_secret(*secrets, store::Vendor::Inq));
  EXPECT_EQ(store::read_secret(*secrets, store::Vendor::Remarkable).value_or(""), "device-token");
}

}  // namespace
}  // namespace bm::app
