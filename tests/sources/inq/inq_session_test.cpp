// The inq session against an https stand-in of the identity provider and the
// data service: which tokens and hand-offs are accepted, renewal exactly when
// the id token is within 60 s of expiry (and refused for another subject or
// an already expired answer, leaving the kept session as it was), the sign-in
// check's answers, the bounded answers, the broken session lock and deletion;
// then the bounded, never redirected, cancellable data GET.
#include <atomic>
#include <memory>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "store/secrets.h"
#include "tests/sources/inq/inq_fake.h"

namespace bm::ingest::testing {
namespace {

using namespace std::chrono_literals;

const std::string kRefresh = "refresh-token-1";

// A failed read gives a marker text holding the reason, so a failed comparison shows why nothing
// could be read.
std::string kept(store::SecretStore& s) {
  auto v = store::read_secret(s, store::Vendor::Inq);
  return v ? *v : "<none: " + v.error().message() + ">";
}

// Success becomes a fixed marker, so one comparison covers both outcomes and a table can hold the
// expected text.
std::string error_text(const Status& s) { return s ? std::string("<ok>") : s.error().message(); }
template <typename T>
std::string error_text(const Result<T>& r) {
  return r ? std::string("<ok>") : r.error().message();
}

class InqSession : public ::testing::Test {
 protected:
  // By default the data service answers with an empty list, which the sign-in check accepts. Tests
  // that need another answer replace this handler.
  void SetUp() override {
    service_.on_data([](const httplib::Request&, httplib::Response& res) {
      res.set_content(R"({"items":[]})", "application/json");
    });
  }
  InqSessionEnv env() { return session_env(service_, secrets_, &lock_, clock_); }
  // An assertion in a helper ends the helper and not the test, so after a failure here the test
  // runs on with the old secret.
  void keep(const std::string& text) {
    ASSERT_TRUE(store::store_secret(*secrets_, store::Vendor::Inq, text));
  }
  // Counts requests to the identity provider by path prefix, adding one for each match. Requests
  // to the data service use other paths and are left out.
  size_t renewals() {
    size_t n = 0;
    for (const auto& r : service_.seen()) n += r.path.starts_with("/cognito/");
    return n;
  }

  InqService service_;
  std::shared_ptr<store::MemorySecretStore> secrets_ = std::make_shared<store::MemorySecretStore>();
  // Each test has its own lock, so one that breaks it does not affect the next.
  InqSessionLock lock_;
  // The clock is shared with the environments and stands still at kTestNow, so expiry times can be
  // set to the exact second.
  std::shared_ptr<std::atomic<int64_t>> clock_ = std::make_shared<std::atomic<int64_t>>(kTestNow);
};

TEST(InqTokens, TheClaimsFilterRefusesEveryMalformedOrForeignToken) {
  Json good = claims();
  // Works on a copy of the good claims, so a case differs from an accepted token in a single
  // claim.
  auto with = [&](const char* key, Json value) {
    Json c = good;
    c[key] = std::move(value);
    return token_with(c);
  };
  auto without = [&](const char* key) {
    Json c = good;
    c.erase(key);
    return token_with(c);
  };
  // The header is an empty object and is still accepted in the case with the unread signature, so
  // a test token needs no algorithm or key id.
  std::string head = base64url("{}");
  std::string body = base64url(json_text(good));
  // base64 of a payload whose length pads, with the padding written out.
  Json odd = good;
  // The extra member changes the payload's length so that its base64 form needs padding. The
  // assertion below guards this: with a remainder of 0 the padding expression would add four
  // equals signs.
  odd["x"] = "";
  std::string odd_body = base64url(json_text(odd));
  ASSERT_NE(odd_body.size() % 4, 0u);
  // A remainder of 3 gives one equals sign and a remainder of 2 gives two. The payload is
  // otherwise good, so the padding alone causes the refusal.
  std::string padded = odd_body + std::string(4 - odd_body.size() % 4, '=');
  struct Case {
    const char* what;
    std::string token;
    bool accepted;
  };
  // The expiry must be a JSON integer that fits a signed 64-bit number: 1.8e9 is whole but stored
  // as a float, and 18446744073709551615 is 2^64 - 1. The token needs exactly three parts, and its
  // size is limited as a whole, so an oversized claim that is otherwise ignored still refuses it.
  const Case cases[] = {
      {"good", token_with(good), true},
      {"extra claim", with("email", "a@b.test"), true},
      {"signature not read", head + "." + body + ".!!not-base64!!", true},
      {"padded payload", head + "." + padded + ".sig", false},
      {"access token", with("token_use", "access"), false},
      {"other client", with("aud", "another-client"), false},
      {"other issuer", with("iss", "https://idp.inq.test/other"), false},
      {"empty sub", with("sub", ""), false},
      {"no sub", without("sub"), false},
      {"exp as a float", with("exp", 1.8e9), false},
      {"exp past 64 bits", with("exp", Json(18446744073709551615ull)), false},
      {"two parts", head + "." + body, false},
      {"four parts", head + "." + body + ".sig.more", false},
      {"payload not JSON", head + "." + base64url("nope") + ".sig", false},
      {"junk after payload", head + "." + base64url(json_text(good) + " x") + ".sig", false},
      {"over 16 KiB", with("pad", std::string(16'384, 'a')), false},
  };
  for (const auto& c : cases) {
    auto r = inq_token_claims(c.token, kTestIssuer);
    EXPECT_EQ(r.has_value(), c.accepted) << c.what;
    if (!r) {
      EXPECT_EQ(r.error().message(), kInqSessionMessage) << c.what;
    }
  }
  auto read = inq_token_claims(token_with(good), kTestIssuer);
  ASSERT_TRUE(read);
  // The expiry is in seconds, here one hour after the test clock's time.
  EXPECT_EQ(*read, (Claims{kTestIssuer, kInqClientId, "id", kTestNow + 3600, "user-1"}));
}

TEST(InqTokens, HandedOverTextsAreReadAsASessionOrRefused) {
  std::string t = id_token();
  struct Case {
    const char* what;
    std::string text;
    // No value means that the text must be refused.
    std::optional<Session> expected;
  };
  // A bare token is trimmed, and an absent refresh token reads the same as a null one. The 32 KiB
  // limit counts white space: that case is a short valid object followed by 32,768 spaces. The C1
  // case is U+0085 in its two-byte UTF-8 form, so a check for bytes below 0x20 would miss it.
  const Case cases[] = {
      {"bare token with white space", "  " + t + "\n", Session{t, std::nullopt}},
      {"both tokens", handoff(t, "r1"), Session{t, "r1"}},
      {"null refresh token", handoff(t, std::nullopt), Session{t, std::nullopt}},
      {"no refresh member", json_text(Json{{"idToken", t}}), Session{t, std::nullopt}},
      {"a third member", json_text(Json{{"idToken", t}, {"refreshToken", "r"}, {"user", "u"}}), std::nullopt},
      {"repeated idToken", "{\"idToken\":\"" + t + "\",\"idToken\":\"" + t + "\"}", std::nullopt},
      {"junk after the object", handoff(t, "r") + " x", std::nullopt},
      {"no idToken", R"({"refreshToken":"r"})", std::nullopt},
      {"refresh token a number", "{\"idToken\":\"" + t + "\",\"refreshToken\":5}", std::nullopt},
      {"empty refresh token", handoff(t, ""), std::nullopt},
      {"control in refresh token", handoff(t, "a\x01z"), std::nullopt},
      {"C1 control in refresh token", handoff(t, "a\xC2\x85z"), std::nullopt},
      {"refresh token over 16 KiB", handoff(t, std::string(16'385, 'r')), std::nullopt},
      {"text over 32 KiB", handoff(t, "r") + std::string(32'768, ' '), std::nullopt},
      {"bad id token", handoff("a.b.c", "r"), std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = parse_inq_session(c.text, kTestIssuer);
    // This has to be an assertion, because the branch below reads the expected session and may do
    // so only when there is one.
    ASSERT_EQ(r.has_value(), c.expected.has_value()) << c.what << ": " << error_text(r);
    if (r) {
      EXPECT_EQ(*r, *c.expected) << c.what;
    } else {
      EXPECT_EQ(r.error().message(), kInqSessionMessage) << c.what;
    }
  }
  // A session without a refresh token is written with an explicit null, a form the reader accepts,
  // as the null case above shows.
  EXPECT_EQ(inq_session_json(Session{"i", std::nullopt}), R"({"idToken":"i","refreshToken":null})");
}

TEST_F(InqSession, TheIdTokenIsRenewedExactlyWhenItExpiresWithinSixtySeconds) {
  std::string fresh = id_token("user-1", kTestNow + 3600);
  service_.on_renew(renew_with(fresh));

  // With 61 seconds left the token is just outside the window, so it is returned as it stands and
  // the identity provider is not asked.
  std::string later = id_token("user-1", kTestNow + 61);
  keep(handoff(later, kRefresh));
  auto token = inq_id_token(env());
  ASSERT_TRUE(token) << token.error().message();
  EXPECT_EQ(*token, later);
  EXPECT_EQ(renewals(), 0u);

  // One second less puts it on the boundary, and exactly 60 seconds already counts as due.
  std::string due = id_token("user-1", kTestNow + 60);
  keep(handoff(due, kRefresh));
  token = inq_id_token(env());
  ASSERT_TRUE(token) << token.error().message();
  EXPECT_EQ(*token, fresh);
  // Stops the test if no renewal was sent, since the last recorded request is read next.
  ASSERT_EQ(renewals(), 1u);
  SeenRequest renewal = service_.seen().back();
  EXPECT_EQ(renewal.method, "POST");
  EXPECT_EQ(renewal.target, "AWSCognitoIdentityProviderService.InitiateAuth");
  // The body is compared as text, so the order of its members matters as well as their values.
  EXPECT_EQ(renewal.body, std::string(R"({"AuthFlow":"REFRESH_TOKEN_AUTH","AuthParameters":{"REFRESH_TOKEN":")") +
                              kRefresh + R"("},"ClientId":"q3w8zk2m5rt7yx1np4hc9vd6fj"})");
  // Kept in place with the old refresh token; the next use needs no renewal.
  EXPECT_EQ(kept(*secrets_), handoff(fresh, kRefresh));
  // The renewed token has 3,600 seconds left. If it had not been stored, this second call would
  // renew again and the count would be 2.
  EXPECT_EQ(inq_id_token(env()).value_or(""), fresh);
  EXPECT_EQ(renewals(), 1u);
}

TEST_F(InqSession, AFailedRenewalLeavesTheKeptSessionAsItWas) {
  // With 10 seconds left the token is due, so every case in the table goes through a renewal.
  std::string due = id_token("user-1", kTestNow + 10);
  struct Case {
    const char* what;
    Handler answer;
    std::string error;
  };
  // An answer whose expiry equals the current time counts as expired already. A refused request
  // and an answer without a usable token both give the session text; an answer that is not JSON
  // has a text of its own.
  const Case cases[] = {
      {"another subject", renew_with(id_token("user-2", kTestNow + 3600)), kInqSessionMessage},
      {"already expired", renew_with(id_token("user-1", kTestNow)), kInqSessionMessage},
      {"no id token", [](auto&, auto& res) { res.set_content(R"({"AuthenticationResult":{}})", "a/b"); },
       kInqSessionMessage},
      {"refused", [](auto&, auto& res) { res.status = 400; }, kInqSessionMessage},
      {"not JSON", [](auto&, auto& res) { res.set_content("<html>", "text/html"); },
       "inq returned an unreadable authentication response."},
  };
  for (const auto& c : cases) {
    // The session is put back for each case, so a case that overwrote it could not affect the one
    // after.
    keep(handoff(due, kRefresh));
    service_.on_renew(c.answer);
    EXPECT_EQ(error_text(inq_id_token(env())), c.error) << c.what;
    EXPECT_EQ(kept(*secrets_), handoff(due, kRefresh)) << c.what;
  }
  // A bare token cannot be renewed: it serves until it is due, then not at all.
  keep(due);
  // The bare token still has 10 seconds to run, but that is inside the 60-second window and there
  // is no refresh token to renew it with.
  EXPECT_EQ(error_text(inq_id_token(env())), kInqSessionMessage);
  EXPECT_EQ(kept(*secrets_), due);
}

TEST_F(InqSession, TheSignInCheckKeepsOnlyATokenTheDataServiceAccepts) {
  std::string t = id_token();
  // The earlier session belongs to another subject, so a check that overwrote it before the data
  // service had answered would show up in the comparison.
  std::string earlier = handoff(id_token("user-0"), "old");
  struct Case {
    const char* what;
    int status;
    std::string body;
    std::string error;
  };
  // A refused token and a server error both ask for a new sign-in. An answer with status 200 must
  // also be an object whose items member is an array.
  const Case cases[] = {
      {"object items", 200, R"({"items":{}})", "inq returned an unexpected notebook list."},
      {"bare array", 200, R"([])", "inq returned an unexpected notebook list."},
      {"token refused", 401, R"({"message":"Unauthorized"})", kInqSessionMessage},
      {"server error", 500, "", kInqSessionMessage},
  };
  for (const auto& c : cases) {
    keep(earlier);
    // The handler refers to the loop's case and body, which is sound because it is replaced before
    // any request is made outside this iteration.
    service_.on_data([&](const httplib::Request&, httplib::Response& res) {
      res.status = c.status;
      res.set_content(c.body, "application/json");
    });
    EXPECT_EQ(error_text(check_and_store_inq_session(env(), handoff(t, "r"))), c.error) << c.what;
    EXPECT_EQ(kept(*secrets_), earlier) << c.what;
  }

  service_.on_data([](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"items":[],"lastKey":null})", "application/json");
  });
  // Clears the requests of the refused cases so that the count below covers this sign-in alone.
  service_.forget();
  ASSERT_TRUE(check_and_store_inq_session(env(), "  " + t + " "));
  // The text handed in was a bare token with spaces around it; what is kept is the JSON form with
  // a null refresh token.
  EXPECT_EQ(kept(*secrets_), handoff(t, std::nullopt));
  ASSERT_EQ(service_.seen().size(), 1u);
  EXPECT_EQ(service_.seen()[0].path, "/inq/notebooks");
  EXPECT_FALSE(service_.seen()[0].last_key);
  EXPECT_EQ(service_.seen()[0].authorization, t);  // the token itself, no scheme word

  // A due token is renewed first, and the renewed one is checked and kept.
  std::string fresh = id_token("user-1", kTestNow + 3600);
  service_.on_renew(renew_with(fresh));
  // With 5 seconds left the token is renewed before the data service is asked, so the last
  // recorded request carries the renewed token.
  ASSERT_TRUE(check_and_store_inq_session(env(), handoff(id_token("user-1", kTestNow + 5), "r")));
  EXPECT_EQ(kept(*secrets_), handoff(fresh, "r"));
  EXPECT_EQ(service_.seen().back().authorization, fresh);
}

TEST_F(InqSession, SignInAnswersAreReadUpToOneMebibyte) {
  // Builds a valid list of exactly the wanted size. The opening takes 19 bytes and the closing 2,
  // so 1,048,576 bytes need 1,048,555 filler letters.
  auto answer_of = [](size_t size) {
    std::string head = R"({"items":[],"pad":")";
    return head + std::string(size - head.size() - 2, 'p') + "\"}";
  };
  for (size_t size : {size_t{1'048'576}, size_t{1'048'577}}) {
    std::string body = answer_of(size);
    ASSERT_EQ(body.size(), size);
    // The body is captured by value because the handler stays installed after the iteration that
    // made it has ended.
    service_.on_data([body](const httplib::Request&, httplib::Response& res) {
      res.set_content(body, "application/json");
    });
    auto r = check_and_store_inq_session(env(), id_token());
    // Both answers are well formed and differ by one byte, so size alone decides: 1,048,576 passes
    // and 1,048,577 is refused.
    EXPECT_EQ(error_text(r), size == 1'048'576 ? std::string("<ok>")
                                               : "inq returned an unexpectedly large authentication response.");
  }
}

TEST_F(InqSession, WithoutAKeptSessionOrAConfigurationTheOperationsSaySo) {
  auto no_session = inq_id_token(env());
  ASSERT_FALSE(no_session);
  EXPECT_EQ(no_session.error(), AppError::no_credential("inq"));
  // Deleting what is not there is a success.
  EXPECT_TRUE(delete_inq_session(env()));

  InqSessionEnv unconfigured = env();
  unconfigured.addresses.data_service.clear();
  EXPECT_EQ(error_text(check_and_store_inq_session(unconfigured, id_token())), kInqNotConfigured);
  // No session is kept at this point, yet the answer is the configuration text and not the missing
  // credential, so the addresses are checked before the keyring. The data service address is
  // needed here even though renewal goes to the identity provider.
  EXPECT_EQ(error_text(inq_id_token(unconfigured)), kInqNotConfigured);
  EXPECT_EQ(renewals() + service_.seen().size(), 0u);

  service_.on_renew(renew_with(id_token()));
  InqSessionEnv unreachable = env();
  // Port 1 on the local machine is used as an address where nothing answers, so the connection
  // itself fails.
  unreachable.addresses.identity_provider = "https://127.0.0.1:1/";
  unreachable.addresses.data_service = "https://127.0.0.1:1";
  // This token expires at the current time, which forces a renewal and so reaches the identity
  // provider first.
  keep(handoff(id_token("user-1", kTestNow), "r"));
  EXPECT_EQ(error_text(inq_id_token(unreachable)),
            "Could not renew the inq session. Check your connection and try again.");
  // The token handed in here is not due, so the renewal is skipped and the data service is the one
  // that cannot be reached. The two texts tell the user which step failed.
  EXPECT_EQ(error_text(check_and_store_inq_session(unreachable, id_token())),
            "Could not reach inq. Check your connection and try again.");
}

// A keyring that throws, as a defect deep inside an operation would.
class ThrowingStore : public store::MemorySecretStore {
 public:
  // Reading is the step that throws here, and it happens while the session lock is held.
  Result<std::optional<std::string>> read(const std::string&, const std::string&) override {
    throw std::runtime_error("keyring defect");
  }
};

TEST_F(InqSession, AnOperationThatDiesHoldingTheLockBreaksItForEveryLaterTaker) {
  keep(id_token());
  // With the lock intact, deletion works. This sets a baseline for the refusal of the same call
  // further down.
  ASSERT_TRUE(delete_inq_session(env()));
  EXPECT_EQ(kept(*secrets_), "<none: no credential stored for inq>");

  InqSessionEnv dying = env();
  // The copied environment still points at the fixture's lock, so the failure is visible to every
  // environment made afterwards.
  dying.secrets = std::make_shared<ThrowingStore>();
  // Unlike sign-out, this operation lets the exception through to its caller; the lock is marked
  // broken as it passes.
  EXPECT_THROW((void)inq_id_token(dying), std::runtime_error);
  EXPECT_TRUE(lock_.broken());

  // This writes straight to the store without taking the lock, so it still works and gives the
  // refused deletion something to leave behind.
  keep(id_token());
  EXPECT_EQ(error_text(delete_inq_session(env())), kInqSessionMessage);
  EXPECT_EQ(error_text(inq_id_token(env())), kInqSessionMessage);
  EXPECT_EQ(error_text(check_and_store_inq_session(env(), id_token())), kInqSessionMessage);
  // The refused deletion and sign-in check must both have left the secret alone.
  EXPECT_EQ(kept(*secrets_), id_token());
}

TEST_F(InqSession, DeletionFailuresOfTheKeyringAreKeyringErrors) {
  keep(id_token());
  // An unreachable keyring must not look like an absent session: deleting an absent one succeeds,
  // while this has to be reported.
  secrets_->set_unreachable("no secret service");
  auto r = delete_inq_session(env());
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(ErrorKind::Keyring));
}

class InqGet : public ::testing::Test {
 protected:
  // The default token is not a real one, and that is enough: the download sends the text it is
  // given and does not check its claims.
  Result<std::string> get(const std::string& path, const std::string& token = "tok",
                          CancelFlagPtr cancel = std::make_shared<CancelFlag>(false)) {
    InqClient client = InqClient::build(service_.trust(source_client_options(SourceClient::C)));
    return inq_get(client, service_.addresses().data_service + path, token, cancel);
  }
  InqService service_;
};

TEST_F(InqGet, AnswersAreBoundedAndOnly200IsABody) {
  // The cap is 32 MiB, that is 32 x 1,048,576 bytes. A body of exactly this size is accepted and
  // one byte more is refused.
  constexpr size_t kCap = 33'554'432;
  service_.on_data([](const httplib::Request& req, httplib::Response& res) {
    if (req.path == "/inq/exact") return res.set_content(std::string(kCap, 'a'), "application/json");
    if (req.path == "/inq/over") return res.set_content(std::string(kCap + 1, 'a'), "application/json");
    if (req.path == "/inq/over-streamed") {
      // No declared length: the cap is found while reading.
      res.set_chunked_content_provider("application/json", [](size_t offset, httplib::DataSink& sink) {
        // Pieces are 1 MiB. After 32 of them the offset equals the cap, which is not yet past it,
        // so a 33rd goes out and the body ends at 33 MiB.
        if (offset > kCap) return sink.done(), true;
        std::string piece(1 << 20, 'a');
        return sink.write(piece.data(), piece.size());
      });
      return;
    }
    // The cast to void lets the assignment sit in a return statement, since the handler returns
    // nothing.
    if (req.path == "/inq/forbidden") return void(res.status = 403);
    if (req.path == "/inq/unauthorised") return void(res.status = 401);
    if (req.path == "/inq/broken") return void(res.status = 500);
    // The target of the redirect would answer with a full body, so following it would show both as
    // a success and as a second request.
    if (req.path == "/inq/moved") return res.set_redirect("/inq/exact");
  });
  auto exact = get("/exact");
  ASSERT_TRUE(exact) << exact.error().message();
  EXPECT_EQ(exact->size(), kCap);
  EXPECT_EQ(service_.seen().back().authorization, "tok");

  EXPECT_EQ(error_text(get("/over")), tablets::inq::kInvalidInqResponse);
  EXPECT_EQ(error_text(get("/over-streamed")), tablets::inq::kInvalidInqResponse);
  // Status 403 and 401 both mean that the credential no longer serves, so they give the same error
  // as having none. Other statuses are reported by number.
  EXPECT_EQ(get("/forbidden").error(), AppError::no_credential("inq"));
  EXPECT_EQ(get("/unauthorised").error(), AppError::no_credential("inq"));
  EXPECT_EQ(error_text(get("/broken")), "inq refused the request (HTTP 500)");
  service_.forget();
  EXPECT_EQ(error_text(get("/moved")), "inq refused the request (HTTP 302)");
  EXPECT_EQ(service_.seen().size(), 1u);  // the redirect was not followed

  // A line break in the token would start a header line of its own, so the token is refused before
  // it can be sent.
  EXPECT_EQ(error_text(get("/exact", "tok\nX-Evil: 1")), tablets::inq::kInvalidInqResponse);
  InqClient nowhere = InqClient::build(source_client_options(SourceClient::C));
  // The cancel flag is optional: a null pointer is accepted, and the failed connection is reported
  // like any other interruption.
  EXPECT_EQ(error_text(inq_get(nowhere, "https://127.0.0.1:1/x", "t", nullptr)),
            "The inq connection was interrupted");
}

TEST_F(InqGet, ACancelledJobEndsTheDownloadMidBody) {
  // The flag is shared between the server's handler and the download, which lets the test cancel
  // from inside the body at a known point.
  auto cancel = std::make_shared<CancelFlag>(false);
  service_.on_data([cancel](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("application/json", [cancel](size_t offset, httplib::DataSink& sink) {
      std::string piece(4096, 'a');
      // The first piece goes out without delay and without cancelling, so the download is already
      // reading the body when the flag is set.
      if (offset > 0) {
        // The first piece is out; the user cancels, and the body goes on slowly.
        cancel->store(true);
        std::this_thread::sleep_for(20ms);
      }
      // This bound ends the body even if the client reads on. At 4,096 bytes every 20 ms the
      // download would need over two minutes to reach its own 32 MiB cap, so a prompt end comes
      // from the flag.
      if (offset > (64u << 20)) return sink.done(), true;
      return sink.write(piece.data(), piece.size());
    });
  });
  auto r = get("/slow", "tok", cancel);
  ASSERT_FALSE(r);
  // The kind is checked as well as the failure, because going over the cap or losing the
  // connection would also fail, but with a different error.
  EXPECT_TRUE(r.error().is(ErrorKind::Cancelled)) << r.error().message();
}

}  // namespace
}  // namespace bm::ingest::testing
