// Signing in to inq and out: the sign-in window's navigation decision (the
// hand-off's shape and bounds, and the nonce and web-app page it needs to end
// the wait at all), the one-shot slot, and the sign-in and sign-out steps
// against a real archive and the https stand-in.
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "sources/inq/inq_login.h"
#include "jobs/job_helpers.h"
#include "store/sources.h"
#include "tests/ingest/hand_over_windows.h"
#include "tests/sources/inq/inq_fake.h"
#include "tests/ingest/ingest_fixture.h"

namespace bm::ingest::testing {
namespace {

// Escapes every byte, letters included, so the result is three times as long as the input: a+b
// becomes %61%2B%62. The loop variable is unsigned so that bytes above 0x7F also print as two hex
// digits.
std::string encode_all(std::string_view bytes) {
  std::string out;
  for (unsigned char c : bytes) out += fmt::format("%{:02X}", c);
  return out;
}

TEST(InqNavigation, TheHandOffEndsTheWaitOnlyWithTheNonceFromTheWebApp) {
  InqAddresses a;
  a.web_app = "https://app.inq.test/";
  a.handoff_host = "inq-handoff.brindlemoor.invalid";
  const std::string n = "0123456789abcdef0123456789abcdef";
  const std::string page = "https://app.inq.test/signin?x=1";
  const std::string hand = "https://inq-handoff.brindlemoor.invalid/inq/?n=" + n;
  const std::string tokens = R"({"idToken":"a+b","refreshToken":"r"})";
  // The text around the token takes 14 bytes, 12 before it and 2 after, so 32,754 letters bring
  // the object to exactly 32,768 bytes.
  std::string object_32k = R"({"idToken":")" + std::string(32'768 - 14, 'i') + R"("})";
  ASSERT_EQ(object_32k.size(), 32'768u);
  // Fully escaped, the largest accepted object is 3 x 32,768 = 98,304 characters, so a bound on
  // the raw fragment must leave room for that.
  ASSERT_EQ(encode_all(object_32k).size(), 98'304u);
  // One byte over the limit. Its case sends it unescaped, far below 98,304 characters, so the
  // refusal rests on the decoded length.
  std::string object_32k1 = R"({"idToken":")" + std::string(32'769 - 14, 'i') + R"("})";

  struct Case {
    const char* what;
    std::string address;
    std::string current;
    // Whether the window may load the address. It is false for an accepted hand-off as well, since
    // the tokens are taken from the address and the page is not loaded.
    bool allow;
    bool ends;
    // Empty while ends is true means that the wait finishes with nothing handed over, as it does
    // for a malformed hand-off.
    std::optional<std::string> text;
  };
  // The nonce and the current page decide whether the wait ends; scheme, path and fragment then
  // decide whether it ends with a text. The wrong nonce is the right one shifted by a character
  // with a 0 added, so it still has 32 characters and length alone cannot refuse it.
  const Case cases[] = {
      {"another https page", "https://idp.inq.test/login", page, true, false, {}},
      {"an http page", "http://app.inq.test/", page, false, false, {}},
      {"not an address", "javascript:alert(1)", page, false, false, {}},
      {"the hand-off", hand + "#" + encode_all(tokens), page, false, true, tokens},
      {"plus signs stay", hand + R"(#{"idToken":"a+b","refreshToken":"r"})", page, false, true, tokens},
      {"upper-case host", "https://INQ-HANDOFF.brindlemoor.invalid/inq/?n=" + n + "#" + encode_all(tokens), page,
       false, true, tokens},
      {"32 KiB, all escaped", hand + "#" + encode_all(object_32k), page, false, true, object_32k},
      {"decodes past 32 KiB", hand + "#" + object_32k1, page, false, true, {}},
      {"http", "http://inq-handoff.brindlemoor.invalid/inq/?n=" + n + "#" + encode_all(tokens), page, false, true,
       {}},
      {"other path", "https://inq-handoff.brindlemoor.invalid/inq/x?n=" + n + "#" + encode_all(tokens), page, false,
       true, {}},
      {"no fragment", hand, page, false, true, {}},
      {"dangling escape", hand + "#" + encode_all(tokens) + "%4", page, false, true, {}},
      {"bad escape", hand + "#%7G", page, false, true, {}},
      {"a JSON array", hand + "#" + encode_all("[1]"), page, false, true, {}},
      {"not JSON", hand + "#hello", page, false, true, {}},
      // Refused without ending the wait: no nonce, a wrong one, or not the web app's page.
      {"no nonce", "https://inq-handoff.brindlemoor.invalid/inq/#" + encode_all(tokens), page, false, false, {}},
      {"wrong nonce", "https://inq-handoff.brindlemoor.invalid/inq/?n=" + n.substr(1) + "0#" + encode_all(tokens),
       page, false, false, {}},
      {"foreign page", hand + "#" + encode_all(tokens), "https://evil.test/", false, false, {}},
      {"web app over http", hand + "#" + encode_all(tokens), "http://app.inq.test/", false, false, {}},
  };
  for (const auto& c : cases) {
    auto nav = inq_navigation(c.address, c.current, a, n);
    EXPECT_EQ(nav.allow, c.allow) << c.what;
    EXPECT_EQ(nav.ends_wait, c.ends) << c.what;
    EXPECT_EQ(nav.handoff, c.text) << c.what;
  }
}

class InqSignInOut : public IngestArchive {
 protected:
  // The base fixture comes first because adding sources needs its database. The empty notebook
  // list lets the sign-in check succeed, and inq starts switched off so that a test can see
  // sign-in switch it on.
  void SetUp() override {
    IngestArchive::SetUp();
    service_.on_data([](const httplib::Request&, httplib::Response& res) {
      res.set_content(R"({"items":[]})", "application/json");
    });
    add_source("inq", store::SourceKind::Inq, false);
    add_source("plaud", store::SourceKind::Plaud, true);
  }
  // Every environment made here shares the fixture's secrets, lock and clock, so what one
  // operation stores or breaks is seen by the next.
  InqSessionEnv env() { return session_env(service_, secrets_, &lock_, clock_); }
  bool inq_enabled() { return count("SELECT enabled FROM sources WHERE id = 'inq'") == 1; }
  std::optional<std::string> kept() {
    auto v = store::read_secret(*secrets_, store::Vendor::Inq);
    return v ? std::optional(*v) : std::nullopt;
  }

  // The sign-in blocks until a hand-off or a closed window, so it runs on its own thread while the
  // test plays the window. The windows object is captured by reference and must outlive the
  // future.
  std::future<Result<Json>> start(HandOverWindows& windows) {
    return std::async(std::launch::async, [this, &windows] { return inq_login_start(windows, *db_, env()); });
  }
  // The nonce the page script hands over with.
  static std::string nonce_of(const WindowRequest& r) {
    const std::string& s = r.page_script->source;
    // The marker is 8 characters long, so the nonce starts at at + 8 and runs for 32. A script
    // without the marker gives an empty string, which the caller's length check reports.
    size_t at = s.find("/inq/?n=");
    return at == std::string::npos ? std::string() : s.substr(at + 8, 32);
  }

  InqService service_;
  std::shared_ptr<store::MemorySecretStore> secrets_ = std::make_shared<store::MemorySecretStore>();
  InqSessionLock lock_;
  std::shared_ptr<std::atomic<int64_t>> clock_ = std::make_shared<std::atomic<int64_t>>(kTestNow);
};

TEST_F(InqSignInOut, TheSignInWindowHandsTheTokensOverOnlyWithItsNonce) {
  using namespace std::chrono_literals;
  HandOverWindows windows;
  auto run = start(windows);
  WindowRequest r = windows.wait_for_request();
  EXPECT_EQ(r.label, "inq-login");
  EXPECT_EQ(r.title, "Sign in to inq");
  EXPECT_EQ(r.url, service_.addresses().web_app);
  EXPECT_EQ(std::pair(r.width, r.height), std::pair(600, 760));
  // These callbacks are called directly below, so the test has to stop here if one is unset.
  ASSERT_TRUE(r.page_script && r.on_navigation && r.on_closed);
  EXPECT_EQ(r.page_script->world, "brindlemoor-inq-sign-in");
  const std::string nonce = nonce_of(r);
  ASSERT_EQ(nonce.size(), 32u) << r.page_script->source;
  const std::string page = service_.addresses().web_app + "signed-in";
  const std::string hand = "https://inq-handoff.brindlemoor.invalid/inq/";
  const std::string tokens = encode_all(handoff(id_token(), "r"));

  // A second sign-in while this window is open focuses it and fails.
  auto second = inq_login_start(windows, *db_, env());
  EXPECT_EQ(second.error().message(), "Finish signing in in the inq window already open.");

  EXPECT_TRUE(r.on_navigation("https://idp.inq.test/login", page));
  EXPECT_FALSE(r.on_navigation(hand + "#" + tokens, page));                             // no nonce
  EXPECT_FALSE(r.on_navigation(hand + "?n=" + nonce + "#" + tokens, "https://evil.test/"));  // foreign page
  // Had either refused hand-off filled the one-shot slot, the future would become ready and this
  // wait would not time out.
  EXPECT_EQ(run.wait_for(300ms), std::future_status::timeout) << "the sign-in still waits";
  EXPECT_FALSE(kept());

  // False is the answer to a good hand-off too: the navigation is stopped, and the tokens reach
  // the waiting thread through the slot.
  EXPECT_FALSE(r.on_navigation(hand + "?n=" + nonce + "#" + tokens, page));
  r.on_closed();  // the window closing afterwards changes nothing
  auto result = run.get();
  ASSERT_TRUE(result) << result.error().message();
  // Success answers null just as a closed window does, so the outcome has to be read from the kept
  // session and the source's switch.
  EXPECT_TRUE(result->is_null());
  EXPECT_EQ(kept(), handoff(id_token(), "r"));
  EXPECT_TRUE(inq_enabled());
  EXPECT_EQ(windows.closed, std::vector<std::string>{"inq-login"});
}

TEST_F(InqSignInOut, AClosedWindowOrAMalformedHandOffAnswersNullAndStoresNothing) {
  const std::string hand = "https://inq-handoff.brindlemoor.invalid/inq/";
  const std::string page = service_.addresses().web_app;
  // Both ways of ending without tokens go through the same checks, with new windows each time so
  // that no earlier request is picked up.
  for (bool closed : {true, false}) {
    HandOverWindows windows;
    auto run = start(windows);
    WindowRequest r = windows.wait_for_request();
    if (closed) r.on_closed();
    else EXPECT_FALSE(r.on_navigation(hand + "?n=" + nonce_of(r) + "#" + encode_all("[1]"), page));
    auto result = run.get();
    ASSERT_TRUE(result) << result.error().message();
    EXPECT_TRUE(result->is_null());
  }
  EXPECT_FALSE(kept());
  EXPECT_FALSE(inq_enabled());

  HandOverWindows refusing;
  refusing.open_error = "the headless program shows no web pages";
  // The user gets a fixed text; the window system's own reason is not part of it.
  EXPECT_EQ(inq_login_start(refusing, *db_, env()).error().message(), "Could not open the inq sign-in window.");
  InqSessionEnv unconfigured = env();
  unconfigured.addresses.web_app.clear();
  // These windows would refuse to open, yet the configuration text is what comes back, so the
  // addresses are checked before a window is asked for.
  EXPECT_EQ(inq_login_start(refusing, *db_, unconfigured).error().message(), kInqNotConfigured);
}

TEST_F(InqSignInOut, SigningInKeepsTheSessionAndSwitchesTheSourceOn) {
  // A text that is no token fails before anything changes: the source stays off and no secret is
  // written.
  EXPECT_EQ(inq_sign_in(*db_, env(), "not a token").error().message(), kInqSessionMessage);
  EXPECT_FALSE(inq_enabled());
  EXPECT_FALSE(kept());

  ASSERT_TRUE(inq_sign_in(*db_, env(), handoff(id_token(), "r")));
  EXPECT_TRUE(inq_enabled());
  EXPECT_EQ(kept(), handoff(id_token(), "r"));
}

TEST_F(InqSignInOut, SigningOutCancelsOnlyInqJobsThenDeletesTheSession) {
  ASSERT_TRUE(inq_sign_in(*db_, env(), id_token()));
  std::string a = enqueue(jobs::new_sync_job("inq", "inq"));
  std::string b = enqueue(jobs::new_sync_job("inq", "inq"));
  // The job of another source is there to show that cancelling goes by source; it must still be
  // queued afterwards.
  std::string other = enqueue(jobs::new_sync_job("plaud", "Plaud"));
  ASSERT_TRUE(inq_sign_out(*db_, env()));
  EXPECT_EQ(job(a)->state, jobs::JobState::Cancelled);
  EXPECT_EQ(job(b)->state, jobs::JobState::Cancelled);
  EXPECT_EQ(job(other)->state, jobs::JobState::Queued);
  EXPECT_FALSE(inq_enabled());
  EXPECT_FALSE(kept());

  // Nothing kept: still a success.
  EXPECT_TRUE(inq_sign_out(*db_, env()));
}

// A keyring that throws, as a defect deep inside an operation would.
class ThrowingStore : public store::MemorySecretStore {
 public:
  // Both reading and removing throw, so sign-out meets the defect whichever of the two it calls
  // first.
  Result<std::optional<std::string>> read(const std::string&, const std::string&) override {
    throw std::runtime_error("keyring defect");
  }
  Status remove(const std::string&, const std::string&) override { throw std::runtime_error("keyring defect"); }
};

TEST_F(InqSignInOut, ADefectInsideTheSessionStepsIsReportedAndBreaksTheLock) {
  InqSessionEnv dying = env();
  // Swapping the secrets leaves the lock pointer as it was, so the damage done here is carried to
  // later calls made with a healthy store.
  dying.secrets = std::make_shared<ThrowingStore>();
  std::string job_id = enqueue(jobs::new_sync_job("inq", "inq"));
  // Sign-out turns the exception into an error for its caller, so the test needs no throw check
  // here.
  EXPECT_EQ(inq_sign_out(*db_, dying).error().message(), "inq sign-out stopped unexpectedly.");
  // The database half stays committed.
  EXPECT_EQ(job(job_id)->state, jobs::JobState::Cancelled);
  // The lock is broken now: every later session step gives the session text.
  EXPECT_EQ(inq_sign_out(*db_, env()).error().message(), kInqSessionMessage);
  EXPECT_EQ(inq_sign_in(*db_, env(), id_token()).error().message(), kInqSessionMessage);
  EXPECT_FALSE(inq_enabled());
}

}  // namespace
}  // namespace bm::ingest::testing
