// The HiDock commands with a real archive, a loopback HiNotes stand-in and
// the fake recorder: a token is kept only after the service accepted it,
// sign-out tolerates a missing token, the device check never waits for a
// running transfer, connecting switches the sources over; and the sign-in
// window (played by a window host that hands the command's own handlers to
// the test) with its navigation rule with and without its nonce.
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include "sources/hidock/hidock_commands.h"
#include "sources/hidock/hinotes_login.h"
#include "sources/hidock/hinotes_login_command.h"
#include "store/secret_store_memory.h"
#include "tests/fakes/hidock_device.h"
#include "tests/fakes/loopback_server.h"
#include "tests/ingest/hand_over_windows.h"
#include "tests/ingest/ingest_fixture.h"

namespace bm::ingest::testing {
namespace {

using namespace std::chrono_literals;

// Has 22 characters and uses '.', '-', '_' and '=', all of which a token may hold. The '+' and '/'
// of ordinary base64 are refused, as the first test shows.
const std::string kGoodToken = "eyJhbGciOi.J9-abc_DEF=";

// Each test starts with HiNotes off and USB on, so a command that switches from one source to the
// other shows in both rows. The loopback server notes what the service is sent, and the fake bus
// plays the recorder on the cable.
class HiDockCommands : public IngestArchive {
 protected:
  void SetUp() override {
    IngestArchive::SetUp();
    add_source(kHiNotesSourceId, store::SourceKind::HiDock, false);
    add_source(kHiDockUsbSourceId, store::SourceKind::HiDockUsb, true,
               R"({"serial":"OLD-SERIAL","keep":1})");
    // The cursor belongs to OLD-SERIAL, so the connect test can see that it is cleared once
    // another recorder takes over.
    sql("UPDATE sources SET cursor = '{\"serial\":\"OLD-SERIAL\",\"after\":\"x\"}' WHERE id = 'hi-dock-usb'");
    server_ = std::make_unique<fakes::LoopbackServer>([this](httplib::Server& s) {
      s.Get("/v1/note/recording/list", [this](const httplib::Request& req, httplib::Response& res) {
        // The handler answers on a server thread while the test thread waits inside a command, so
        // the reply is read here, and swapped in the tests, under mu_.
        std::lock_guard lock(mu_);
        tokens_.push_back(req.get_header_value("accesstoken"));
        res.set_content(reply_, "application/json");
      });
    });
    device_ = bus_->attach();
    env_.db = db_;
    env_.secrets = secrets_;
    // The base is the loopback server, so the token check reaches the handler above. The second
    // address lies under .invalid, which is reserved and never resolves, so a hand-over has to be
    // caught as a navigation and cannot be a page load.
    env_.addresses = HiNotesAddresses{server_->origin(), "handover.invalid"};
    // The commands and an adapter built from env_.usb share this one device lock. That sharing
    // lets the status test see a transfer that another thread is running.
    env_.usb = HiDockUsbEnv{bus_, lock_, bus_->clock.clock()};
  }

  bool enabled(const std::string& id) { return text("SELECT enabled FROM sources WHERE id = '" + id + "'") == "1"; }
  // A read that yields no token becomes nullopt, so a test can compare the result with a plain
  // string or check that nothing is kept.
  std::optional<std::string> stored_token() {
    auto t = store::read_secret(*secrets_, store::Vendor::Hidock);
    return t ? std::optional<std::string>(*t) : std::nullopt;
  }

  std::shared_ptr<store::MemorySecretStore> secrets_ = std::make_shared<store::MemorySecretStore>();
  std::unique_ptr<fakes::LoopbackServer> server_;
  std::mutex mu_;
  // Error 0 with an empty last page is what the commands take as an accepted token. Tests put
  // {"error":10000} here to have the token refused.
  std::string reply_ = R"({"error":0,"data":{"content":[],"last":true,"number":0}})";
  // The accesstoken header of each list request in order of arrival. It stays empty as long as no
  // command has asked the service.
  std::vector<std::string> tokens_;
  std::shared_ptr<fakes::FakeHiDockBus> bus_ = std::make_shared<fakes::FakeHiDockBus>();
  std::shared_ptr<fakes::FakeHiDock> device_;
  std::shared_ptr<HiDockDeviceLock> lock_ = std::make_shared<HiDockDeviceLock>();
  HiDockCommandEnv env_;
};

// Goes from malformed tokens, through a well-formed one that the service refuses, to one that it
// accepts. Only the last may change the stored secret and the source switches.
TEST_F(HiDockCommands, ATokenIsKeptOnlyAfterTheServiceAcceptedIt) {
  const std::string not_a_token = "That does not look like a HiNotes session token.";
  // Covers empty, blank, one character under the minimum of 16, a '+', a '/', and one character
  // over the maximum of 4096.
  for (std::string bad : std::vector<std::string>{"", "   ", std::string(15, 'a'), "abcdefghijklmnop+", "abcdefghijklmnop/q",
                          std::string(4097, 'a')})
    EXPECT_EQ(hidock_login_token(env_, bad).error().message(), not_a_token) << bad.size();
  // Malformed tokens are turned away before any request goes out.
  EXPECT_TRUE(tokens_.empty());

  // A token from an earlier sign-in is already there, so the refusal below must be seen to leave
  // it in place, neither overwritten nor deleted.
  ASSERT_TRUE(store::store_secret(*secrets_, store::Vendor::Hidock, "earlier-token-0123456789"));
  {
    std::lock_guard lock(mu_);
    reply_ = R"({"error":10000})";
  }
  EXPECT_EQ(hidock_login_token(env_, kGoodToken).error().message(),
            "HiNotes sign-in expired. Sign in again in Settings → Sources → HiDock.");
  EXPECT_EQ(stored_token(), "earlier-token-0123456789");
  EXPECT_FALSE(enabled(kHiNotesSourceId));

  {
    std::lock_guard lock(mu_);
    reply_ = R"({"error":0,"data":{"content":[],"last":true,"number":0}})";
  }
  // Blanks and line breaks around a pasted token are cut off first. Both the header sent and the
  // secret stored must equal the bare token.
  auto ok = hidock_login_token(env_, "  \n" + kGoodToken + "\r\n ");
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(*ok, Json(nullptr));
  EXPECT_EQ(tokens_.back(), kGoodToken);
  EXPECT_EQ(stored_token(), kGoodToken);
  EXPECT_TRUE(enabled(kHiNotesSourceId));
  // USB was on in SetUp. Signing in to HiNotes turns it off, so the two sources are not on
  // together.
  EXPECT_FALSE(enabled(kHiDockUsbSourceId));

  HiDockCommandEnv unconfigured = env_;
  // With no addresses there is no service to check against, so even a well-formed token ends with
  // the not-configured words.
  unconfigured.addresses = {};
  EXPECT_EQ(hidock_login_token(unconfigured, kGoodToken).error().message(), kHiNotesNotConfigured);
}

TEST_F(HiDockCommands, SignOutSwitchesOffAndToleratesAMissingToken) {
  ASSERT_TRUE(hidock_login_token(env_, kGoodToken));
  ASSERT_TRUE(hidock_logout(env_));
  EXPECT_FALSE(stored_token());
  EXPECT_FALSE(enabled(kHiNotesSourceId));
  EXPECT_TRUE(hidock_logout(env_));  // nothing left to forget
  // The token is already gone, yet this sign-out must fail. A missing token is tolerated, but a
  // secret store that cannot be reached is reported as a Keyring error.
  secrets_->set_unreachable("locked");
  auto refused = hidock_logout(env_);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), ErrorKind::Keyring);
}

// The sync runs on a second thread and is held inside a USB read. Status and connect are called
// while it hangs there, then the read is let go and status is asked again.
TEST_F(HiDockCommands, StatusAnswersAtOnceWhileATransferHoldsTheRecorder) {
  {
    std::lock_guard lock(device_->mu);
    device_->files = {{"20240101-100000.wav", {}, 10}};
    // Same serial as in the source's config, so the sync accepts this recorder and its one file
    // becomes the batch's single item.
    device_->serial = "OLD-SERIAL";
  }
  // A sync batch that stalls on the cable until released.
  std::promise<void> entered, release;
  // The callback holds its own copy of this future. A plain std::future cannot be copied, a shared
  // one can.
  auto released = release.get_future().share();
  // Only the first read stops. Later reads must run through, and a second set_value on the same
  // promise would throw.
  std::atomic<bool> first{true};
  {
    std::lock_guard lock(device_->mu);
    device_->on_read = [&, released] {
      if (first.exchange(false)) {
        entered.set_value();
        released.wait();
      }
    };
  }
  HiDockUsbAdapter adapter(env_.usb);
  store::Source source;
  {
    auto l = db_->lock();
    // The row is copied out in its own scope, so the database lock is free again before the sync
    // thread starts.
    source = store::get_source(*l, kHiDockUsbSourceId).value();
  }
  // launch::async is needed: a deferred task would not start before get(), and the wait for
  // `entered` below would hang.
  auto sync = std::async(std::launch::async, [&] { return adapter.sync(SyncContext{source, media_}, std::nullopt); });
  // From here on the transfer is known to be inside a read, so status cannot slip in before the
  // sync has begun.
  entered.get_future().wait();

  // Measured on the real clock, because the injected one would not show a call that truly blocks.
  // A call that waited for the transfer to end would hang, since the release comes further down.
  const auto start = std::chrono::steady_clock::now();
  auto status = hidock_usb_status(env_);
  const auto waited = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().message(), "HiDock is transferring a recording. Try again when the transfer finishes.");
  EXPECT_LT(waited, 5s);
  EXPECT_EQ(hidock_usb_connect(env_).error().message(), status.error().message());
  release.set_value();
  auto batch = sync.get();
  ASSERT_TRUE(batch) << batch.error().message();
  EXPECT_EQ(batch->items.size(), 1u);

  auto after = hidock_usb_status(env_);
  ASSERT_TRUE(after) << after.error().message();
  // The lock is free again once the sync has returned, and the recorder then answers. With no
  // current recording set, "recording" is false.
  EXPECT_EQ(json_text(*after), R"({"serial":"OLD-SERIAL","firmware":"1.2.3","battery":80,"charging":false,"recording":false})");
}

TEST_F(HiDockCommands, ConnectSwitchesToTheRecorderOnTheCable) {
  ASSERT_TRUE(hidock_login_token(env_, kGoodToken));  // HiNotes on, USB off
  {
    std::lock_guard lock(device_->mu);
    device_->serial = "NEW-SERIAL";
    // A recording in progress is known by its file name. The answer gives just true or false, not
    // the name.
    device_->current = "20240101-100000.wav";
    device_->charging = true;
  }
  auto got = hidock_usb_connect(env_);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(json_text(*got), R"({"serial":"NEW-SERIAL","firmware":"1.2.3","battery":80,"charging":true,"recording":true})");
  // Only the serial is replaced. The unrelated "keep" entry must survive the rewrite of the
  // config.
  EXPECT_EQ(text("SELECT config FROM sources WHERE id = 'hi-dock-usb'"), R"({"serial":"NEW-SERIAL","keep":1})");
  // The old position was for OLD-SERIAL and means nothing on the new recorder, so it is cleared to
  // NULL.
  EXPECT_EQ(text("SELECT cursor FROM sources WHERE id = 'hi-dock-usb'"), "<null>");
  EXPECT_TRUE(enabled(kHiDockUsbSourceId));
  EXPECT_FALSE(enabled(kHiNotesSourceId));

  // Two recorders: refused, and nothing changes.
  bus_->attach()->serial = "THIRD";
  EXPECT_EQ(hidock_usb_connect(env_).error().message(),
            "More than one HiDock P1 is connected. Connect one device at a time.");
  EXPECT_EQ(text("SELECT config FROM sources WHERE id = 'hi-dock-usb'"), R"({"serial":"NEW-SERIAL","keep":1})");
  // Takes the third recorder off the bus again. Otherwise the next connect would fail for having
  // two devices and not for the missing row.
  bus_->devices.pop_back();

  // No USB source row: nothing is half-done.
  sql("DELETE FROM sources WHERE id = 'hi-dock-usb'");
  auto missing = hidock_usb_connect(env_);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), ErrorKind::NotFound);
}

// The nonce the page script hands over with.
std::string nonce_of(const WindowRequest& r) {
  const std::string& s = r.page_script->source;
  // The searched text is 12 characters long, so the nonce begins at `at` + 12 and runs for 32. If
  // the text is absent the result is empty, and the caller's size check fails.
  size_t at = s.find("/hinotes/?n=");
  return at == std::string::npos ? std::string() : s.substr(at + 12, 32);
}

// Plays a whole sign-in by calling the command's own handlers: navigations that must not end it,
// then the right hand-over, then the window closing.
TEST_F(HiDockCommands, TheSignInWindowKeepsATokenHandedOverWithItsNonce) {
  HandOverWindows windows;
  // hidock_login_start does not return until the sign-in ends, so it runs on its own thread while
  // the test drives the window.
  auto run = std::async(std::launch::async, [&] { return hidock_login_start(windows, env_); });
  WindowRequest r = windows.wait_for_request();
  EXPECT_EQ(r.label, "hinotes-login");
  EXPECT_EQ(r.title, "Sign in to HiNotes");
  EXPECT_EQ(r.url, server_->origin() + "/login");
  EXPECT_EQ(std::pair(r.width, r.height), std::pair(600, 760));
  // The handlers are called below, and calling an empty std::function would throw, so their
  // presence is asserted first.
  ASSERT_TRUE(r.page_script && r.on_navigation && r.on_closed);
  EXPECT_EQ(r.page_script->world, "brindlemoor-hinotes-sign-in");
  const std::string nonce = nonce_of(r);
  ASSERT_EQ(nonce.size(), 32u) << r.page_script->source;
  const std::string page = server_->origin() + "/home";
  const std::string hand = "https://handover.invalid/hinotes/";

  // A second sign-in while this window is open focuses it and fails at once.
  auto second = hidock_login_start(windows, env_);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message(), "Finish signing in in the HiNotes window already open.");

  // Another https site may load, since a sign-in can lead through an outside account page. The
  // same address over plain http may not.
  EXPECT_TRUE(r.on_navigation("https://accounts.other.test/sso", page));
  EXPECT_FALSE(r.on_navigation("http://accounts.other.test/sso", page));
  EXPECT_FALSE(r.on_navigation(hand + "#" + kGoodToken, page));                                // no nonce
  EXPECT_FALSE(r.on_navigation(hand + "?n=" + nonce + "#" + kGoodToken, "https://evil.test/"));  // foreign page
  // Gives a wrongly ended sign-in 300 ms to show itself. None of the four navigations above may
  // have finished it.
  EXPECT_EQ(run.wait_for(300ms), std::future_status::timeout) << "the sign-in still waits";
  EXPECT_TRUE(tokens_.empty());

  // The navigation is refused even though the hand-over counts: the address just carries the token
  // and is not to be loaded.
  EXPECT_FALSE(r.on_navigation(hand + "?n=" + nonce + "#" + kGoodToken, page));
  r.on_closed();  // the window going away afterwards changes nothing
  auto result = run.get();
  ASSERT_TRUE(result) << result.error().message();
  EXPECT_TRUE(result->is_null());
  // Exactly one request was made, with the handed-over token, so neither the refused navigations
  // nor the later close caused another.
  EXPECT_EQ(tokens_, std::vector<std::string>{kGoodToken}) << "checked against the service first";
  EXPECT_EQ(stored_token(), kGoodToken);
  EXPECT_TRUE(enabled(kHiNotesSourceId));
  EXPECT_FALSE(enabled(kHiDockUsbSourceId));
  EXPECT_EQ(windows.closed, std::vector<std::string>{"hinotes-login"});
}

// In each case the secret store stays empty and the sources stay as SetUp left them, whether the
// answer is null or an error.
TEST_F(HiDockCommands, TheSignInWindowEndsWithNullOrTheServicesRefusalAndKeepsNothing) {
  const std::string page = server_->origin() + "/login";
  struct Case {
    std::string what;
    std::string handover;  // "" closes the window instead; "{n}" is the nonce
    bool refused_by_service;
    std::string error;  // "" answers null
  };
  const std::vector<Case> cases = {
      {"closed before signing in", "", false, ""},
      {"no final slash", "https://handover.invalid/hinotes?n={n}#" + kGoodToken, false, ""},
      {"plain http", "http://handover.invalid/hinotes/?n={n}#" + kGoodToken, false, ""},
      {"ten characters", "https://handover.invalid/hinotes/?n={n}#0123456789", false, ""},
      {"refused by the service", "https://handover.invalid/hinotes/?n={n}#" + kGoodToken, true,
       "HiNotes sign-in expired. Sign in again in Settings → Sources → HiDock."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    {
      std::lock_guard lock(mu_);
      reply_ = c.refused_by_service ? R"({"error":10000})" : R"({"error":0,"data":{"content":[],"last":true,"number":0}})";
    }
    // A new host for each case, so the count of closed windows starts from zero.
    HandOverWindows windows;
    auto run = std::async(std::launch::async, [&] { return hidock_login_start(windows, env_); });
    WindowRequest r = windows.wait_for_request();
    if (c.handover.empty()) {
      r.on_closed();
    } else {
      std::string address = c.handover;
      // Puts the real nonce in place of the three characters "{n}". Each hand-over in the table
      // must contain that mark, because replace() throws when find() returns npos.
      address.replace(address.find("{n}"), 3, nonce_of(r));
      EXPECT_FALSE(r.on_navigation(address, page));
    }
    auto result = run.get();
    if (c.error.empty()) {
      ASSERT_TRUE(result) << result.error().message();
      EXPECT_TRUE(result->is_null());
    } else {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().message(), c.error);
    }
    // The window is closed by the sign-in only when its page handed over.
    EXPECT_EQ(windows.closed.size(), c.handover.empty() ? 0u : 1u);
    EXPECT_FALSE(stored_token());
    EXPECT_FALSE(enabled(kHiNotesSourceId));
    EXPECT_TRUE(enabled(kHiDockUsbSourceId));
  }

  HandOverWindows refusing;
  // The host's own reason does not reach the user; the command answers with its general words.
  refusing.open_error = "the headless program shows no web pages";
  EXPECT_EQ(hidock_login_start(refusing, env_).error().message(), "Could not open the HiNotes sign-in window.");
  HiDockCommandEnv unconfigured = env_;
  // The same refusing host now yields the not-configured message, which shows that the address is
  // checked before a window is asked for.
  unconfigured.addresses.base.clear();
  EXPECT_EQ(hidock_login_start(refusing, unconfigured).error().message(), kHiNotesNotConfigured);
}

// Tests the navigation rule as a plain function, without window or server. Each row gives the
// target address, the page it comes from, whether it may load, and what it does to the sign-in.
TEST(HiNotesSignIn, TheHandOverCountsOnlyWithTheNonceFromAHiNotesPage) {
  const HiNotesAddresses addresses{"https://app.hinotes.test", "handover.brindlemoor.invalid"};
  const std::string nonce = "0123456789abcdef0123456789abcdef";
  const std::string token = "eyJhbGciOiJIUzI1NiJ9.payload.sig-_=";
  const std::string on_page = "https://app.hinotes.test/login";
  const std::string handover = "https://handover.brindlemoor.invalid/hinotes/?n=" + nonce + "#";
  struct Case {
    std::string address;
    std::string current;
    bool allow;
    std::string outcome;  // "-" none, "null" ends with no token, else the token
  };
  const std::vector<Case> cases = {
      {handover + token, on_page, false, token},
      {"https://HANDOVER.brindlemoor.invalid/hinotes/?n=" + nonce + "#" + token, on_page, false, token},
      {"https://handover.brindlemoor.invalid/hinotes?n=" + nonce + "#" + token, on_page, false, "null"},
      {"http://handover.brindlemoor.invalid/hinotes/?n=" + nonce + "#" + token, on_page, false, "null"},
      {handover + "0123456789", on_page, false, "null"},
      {handover + token + "+", on_page, false, "null"},
      {handover, on_page, false, "null"},
      // Without the nonce, or from a page off the service's origin: refused, the sign-in goes on.
      {"https://handover.brindlemoor.invalid/hinotes/#" + token, on_page, false, "-"},
      {"https://handover.brindlemoor.invalid/hinotes/?n=" + nonce.substr(1) + "#" + token, on_page, false, "-"},
      {handover + token, "https://evil.test/page", false, "-"},
      {handover + token, "http://app.hinotes.test/login", false, "-"},
      // Everything else loads over https only.
      {"https://accounts.other.test/oauth?x=1", on_page, true, "-"},
      {"http://app.hinotes.test/login", on_page, false, "-"},
      {"javascript:alert(1)", on_page, false, "-"},
  };
  for (const auto& c : cases) {
    auto nav = hinotes_navigation(c.address, c.current, addresses, nonce);
    EXPECT_EQ(nav.allow, c.allow) << c.address;
    // The outcome is an optional inside an optional. An empty outer one lets the sign-in go on, an
    // empty inner one ends it without a token, and a filled one carries the token.
    std::string outcome = !nav.outcome ? "-" : (*nav.outcome ? **nav.outcome : "null");
    EXPECT_EQ(outcome, c.outcome) << c.address << " from " << c.current;
  }
  EXPECT_EQ(hinotes_sign_in_page(addresses), "https://app.hinotes.test/login");
  // The page script carries the origin and the hand-over with this nonce as data.
  auto script = hinotes_page_script(addresses, nonce);
  EXPECT_NE(script.find(R"(var origin = "https://app.hinotes.test";)"), std::string::npos);
  // The quoted text ends at '#', which leaves the token to be added behind it by the script.
  EXPECT_NE(script.find("\"" + handover + "\""), std::string::npos);
  // The length limits are 16 and 4096, both included. A run of '=' alone passes, so the check
  // looks at characters and length, not at the structure of a token.
  EXPECT_FALSE(is_hinotes_token(std::string(15, 'a')));
  EXPECT_TRUE(is_hinotes_token(std::string(16, 'a')));
  EXPECT_TRUE(is_hinotes_token(std::string(4096, '=')));
}

}  // namespace
}  // namespace bm::ingest::testing
