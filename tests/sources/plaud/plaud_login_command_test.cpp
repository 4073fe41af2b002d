// plaud_login_start against a real archive and the memory keyring, with a
// window host that hands the command's own handlers to the test (no display
// here; the window itself is proved under Xvfb in the shell tests): what each
// outcome stores and answers, that only a hand-over with the window's nonce
// counts, and the errors of each step.
#include <condition_variable>
#include <future>
#include <mutex>

#include <gtest/gtest.h>

#include "sources/plaud/plaud_login_command.h"
#include "store/secret_store_memory.h"
#include "tests/ingest/hand_over_windows.h"
#include "tests/ingest/ingest_fixture.h"

namespace bm::ingest::testing {
namespace {

using namespace std::chrono_literals;

// The nonce the page script was given (the last thing in its config).
std::string nonce_of(const WindowRequest& r) {
  const std::string& s = r.page_script->source;
  size_t at = s.rfind("\"nonce\":\"");
  return at == std::string::npos ? std::string() : s.substr(at + 9, 32);
}

class PlaudLogin : public IngestArchive {
 protected:
  void SetUp() override {
    IngestArchive::SetUp();
    add_source("plaud", store::SourceKind::Plaud, false);
    env_.db = db_;
    env_.secrets = secrets_;
    env_.addresses.web_origins = {"https://web.plaud.test"};
    env_.addresses.sign_in_page = "https://web.plaud.test/login";
    env_.addresses.handover_host = "handover.test.invalid";
  }
  std::future<Result<Json>> start() {
    return std::async(std::launch::async, [this] { return plaud_login_start(windows_, env_); });
  }
  bool enabled() { return text("SELECT enabled FROM sources WHERE id = 'plaud'") == "1"; }

  HandOverWindows windows_;
  std::shared_ptr<store::MemorySecretStore> secrets_ = std::make_shared<store::MemorySecretStore>();
  PlaudLoginEnv env_;
  const std::string page_ = "https://web.plaud.test/app";
  const std::string hand_ = "https://handover.test.invalid/plaud/";
};

TEST_F(PlaudLogin, ATokenHandedOverWithTheNonceIsStoredAndSwitchesThePlaudSourceOn) {
  auto run = start();
  WindowRequest r = windows_.wait_for_request();
  EXPECT_EQ(r.label, "plaud-login");
  EXPECT_EQ(r.title, "Sign in to Plaud");
  EXPECT_EQ(r.url, "https://web.plaud.test/login");
  EXPECT_EQ(std::pair(r.width, r.height), std::pair(480, 720));
  ASSERT_TRUE(r.page_script && r.on_navigation && r.on_closed);
  EXPECT_EQ(r.page_script->world, "brindlemoor-plaud-sign-in");
  const std::string nonce = nonce_of(r);
  ASSERT_EQ(nonce.size(), 32u) << r.page_script->source.substr(r.page_script->source.size() - 200);
  EXPECT_NE(r.page_script->source.find(R"("origins":["https://web.plaud.test"],"handoverHost":"handover.test.invalid")"),
            std::string::npos);

  // Ordinary pages load; a hand-over the page makes up without the nonce, or
  // one while a foreign page shows, is refused and changes nothing.
  EXPECT_TRUE(r.on_navigation("https://web.plaud.test/next", page_));
  EXPECT_FALSE(r.on_navigation(hand_ + "token/planted", page_));
  EXPECT_FALSE(r.on_navigation(hand_ + "token/planted?n=" + nonce, "https://evil.test/"));
  EXPECT_EQ(run.wait_for(300ms), std::future_status::timeout) << "the sign-in still waits";
  EXPECT_FALSE(enabled());

  EXPECT_FALSE(r.on_navigation(hand_ + "token/eyJh.eyJi.c2ln?n=" + nonce, page_));
  // The window going away afterwards changes nothing: the outcome was sent.
  r.on_closed();
  auto result = run.get();
  ASSERT_TRUE(result) << result.error().message();
  EXPECT_TRUE(result->is_null());
  EXPECT_EQ(*store::read_secret(*secrets_, store::Vendor::Plaud), "eyJh.eyJi.c2ln");
  EXPECT_TRUE(enabled());
  EXPECT_EQ(windows_.closed, std::vector<std::string>{"plaud-login"});
}

TEST_F(PlaudLogin, AHandOverWithoutAUsableTokenFailsAndClosingAnswersNull) {
  for (const std::string tail : {"", "token/", "token/a%2Fb", "elsewhere"}) {
    SCOPED_TRACE(tail);
    HandOverWindows windows;
    auto run = std::async(std::launch::async, [&] { return plaud_login_start(windows, env_); });
    WindowRequest r = windows.wait_for_request();
    EXPECT_FALSE(r.on_navigation(hand_ + tail + "?n=" + nonce_of(r), page_));
    auto result = run.get();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), kPlaudTokenNotFound);
    EXPECT_EQ(windows.closed, std::vector<std::string>{"plaud-login"});
  }
  // Closed by the user (or already open, which the shell reports the same
  // way): null, and the window is not closed again.
  auto run = start();
  windows_.wait_for_request().on_closed();
  auto result = run.get();
  ASSERT_TRUE(result);
  EXPECT_TRUE(result->is_null());
  EXPECT_TRUE(windows_.closed.empty());
  EXPECT_EQ(secrets_->size(), 0u);
  EXPECT_FALSE(enabled());
}

TEST_F(PlaudLogin, EachStepFailsWithItsOwnText) {
  PlaudLoginEnv unconfigured = env_;
  unconfigured.addresses.sign_in_page.clear();
  EXPECT_EQ(plaud_login_start(windows_, unconfigured).error().message(), kPlaudNotConfigured);
  PlaudLoginEnv bad = env_;
  bad.addresses.sign_in_page = "not a url";
  EXPECT_EQ(plaud_login_start(windows_, bad).error().message(), "the Plaud sign-in address is not a URL");
  windows_.open_error = "the headless program shows no web pages";
  EXPECT_EQ(plaud_login_start(windows_, env_).error().message(),
            "could not open the Plaud sign-in window: the headless program shows no web pages");
  windows_.open_error.reset();

  // The keyring fails: its error, and the source stays off.
  secrets_->set_unreachable("locked");
  auto run = start();
  WindowRequest r = windows_.wait_for_request();
  r.on_navigation(hand_ + "token/abc?n=" + nonce_of(r), page_);
  auto result = run.get();
  ASSERT_FALSE(result);
  EXPECT_NE(result.error().message().find("locked"), std::string::npos) << result.error().message();
  EXPECT_FALSE(enabled());
}

}  // namespace
}  // namespace bm::ingest::testing
