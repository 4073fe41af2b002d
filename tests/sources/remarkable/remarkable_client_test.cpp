// The reMarkable cloud client against an https fake on loopback: address
// overrides, the user session around its expiry with an injected clock, one
// renewal after a 401, refusal texts by status, content-hash checks, the blob
// cache bounds and the body cap.
#include "sources/remarkable/remarkable_client.h"

#include <gtest/gtest.h>

#include <atomic>

#include "store/secret_store_memory.h"
#include "tests/sources/remarkable/remarkable_fake.h"

namespace bm::ingest {
namespace {

using testing::FakeRemarkableCloud;
using testing::user_jwt;

// Drives the cloud client from session renewal to blob reads against a scripted server in the same
// process, and reads that server's counters to tell what really went over the wire. The fixture
// keeps a device token in a memory keyring, and client() builds a new transport, token source and
// client on it, so a session held by one client is unknown to the next. Scripts and counters
// belong to the fake and last for a whole test, which is why the looped cases compare a count with
// one taken before the call. URL parsing, token expiry and the cache need no server and use plain
// TEST.
const std::string kPairingRemoved =
    " This computer's pairing with your reMarkable may have been removed; pair it again in Settings → Sources.";

TEST(RemarkableConfigUrl, KeepsOnlyHttpsAuthorities) {
  struct Case {
    Json config;
    std::optional<std::string> want;
  };
  // An accepted address is cut down to scheme, host and port: path, query and fragment go, spaces
  // around it are trimmed and the host is lower-cased. A value of the wrong type, or a config that
  // is an array instead of an object, has to give nothing instead of throwing.
  const Case cases[] = {
      {Json{{"sync_base", "https://sync.example.test:8443/a/path?q=1#f"}}, "https://sync.example.test:8443"},
      {Json{{"sync_base", "  https://Sync.Example.test/  "}}, "https://sync.example.test"},
      {Json{{"sync_base", "https://127.0.0.1:9/x"}}, "https://127.0.0.1:9"},
      {Json{{"sync_base", "http://sync.example.test"}}, std::nullopt},
      {Json{{"sync_base", ""}}, std::nullopt},
      {Json{{"sync_base", "   "}}, std::nullopt},
      {Json{{"sync_base", 443}}, std::nullopt},
      {Json{{"sync_base", "not a url"}}, std::nullopt},
      {Json{{"sync_base", "https://"}}, std::nullopt},
      {Json{{"other", "https://x.test"}}, std::nullopt},
      {Json::array({"https://x.test"}), std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(source_config_url(c.config, "sync_base"), c.want) << c.config.dump();
}

TEST(RemarkableSessionExpiry, ReadsExpFromThePayload) {
  // The token carries seconds and the result is in milliseconds, so 1700000000 becomes
  // 1,700,000,000,000.
  EXPECT_EQ(session_expiry_ms(user_jwt(1700000000)), 1'700'000'000'000);
  EXPECT_EQ(session_expiry_ms(user_jwt(std::nullopt)), std::nullopt);
  EXPECT_EQ(session_expiry_ms("no-dots"), std::nullopt);
  // A padded payload is not the unpadded URL-safe form.
  std::string padded = user_jwt(1700000000);
  // The token ends in ".sig", so the last dot is the one right after the payload, and the "=" put
  // in before it becomes the payload's last character.
  auto dot2 = padded.rfind('.');
  padded.insert(dot2, "=");
  EXPECT_EQ(session_expiry_ms(padded), std::nullopt);
  // Only a whole JSON number counts as an expiry: digits inside a string are refused here and a
  // fraction on the next line, with no conversion or rounding.
  EXPECT_EQ(session_expiry_ms("a." + testing::base64url(R"({"exp":"1700000000"})") + ".c"), std::nullopt);
  EXPECT_EQ(session_expiry_ms("a." + testing::base64url(R"({"exp":1.5})") + ".c"), std::nullopt);
}

class RemarkableClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(store::store_secret(*secrets_, store::Vendor::Remarkable, "device-token"));
  }
  // The cap bounds bodies in the transport, apart from the limit passed with a single request. One
  // origin serves for both token and sync routes. The clock lambda reads now_ at the time of each
  // call, so a test can move time after building the client, but the client must not be used once
  // the fixture is gone.
  std::shared_ptr<RemarkableCloudClient> client(uint64_t cap = 64ull << 20) {
    auto transport = std::make_shared<RemarkableHttp>(cloud_.ca_file(), cap);
    auto tokens = std::make_shared<DeviceTokenSource>(secrets_);
    return std::make_shared<RemarkableCloudClient>(cloud_.origin(), cloud_.origin(), transport, tokens,
                                                   [this] { return now_.load(); });
  }
  GetLimits limits(std::string what = "your reMarkable's index") { return {64ull << 20, std::move(what)}; }

  std::shared_ptr<store::MemorySecretStore> secrets_ = std::make_shared<store::MemorySecretStore>();
  FakeRemarkableCloud cloud_;
  // Starts at 0, long before the fake's default expiry, so a session is not renewed for age unless
  // a test moves the clock or swaps the token.
  std::atomic<int64_t> now_{0};
};

TEST_F(RemarkableClientTest, SessionIsReusedUntilAMinuteBeforeExp) {
  cloud_.set_user_token(user_jwt(1700000000));
  cloud_.set_root(Json{{"schemaVersion", 3}});
  auto c = client();
  std::string root = cloud_.origin() + "/sync/v4/root";
  // The expiry is 1,700,000,000,000 ms and the margin 60,000 ms, so renewal is due from
  // 1,699,999,940,000. This is one millisecond earlier, and both reads share the first session.
  now_ = 1'699'999'939'999;
  ASSERT_TRUE(authorized_get(*c, root, {}, limits()));
  ASSERT_TRUE(authorized_get(*c, root, {}, limits()));
  EXPECT_EQ(cloud_.renewals(), 1);
  // Exactly on the margin already counts as due, so the next read renews first.
  now_ = 1'699'999'940'000;
  ASSERT_TRUE(authorized_get(*c, root, {}, limits()));
  EXPECT_EQ(cloud_.renewals(), 2);
  // The device token went to the renewal; the user token to the request.
  auto auth = cloud_.authorizations();
  // A session has to be fetched before the root can be read, so the first recorded header belongs
  // to the renewal and the last to the root request.
  EXPECT_EQ(auth.front(), "Bearer device-token");
  EXPECT_EQ(auth.back(), "Bearer " + user_jwt(1700000000));
}

TEST_F(RemarkableClientTest, TokenWithoutExpIsRenewedBeforeEveryRequest) {
  cloud_.set_user_token(user_jwt(std::nullopt));
  auto c = client();
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(authorized_get(*c, cloud_.origin() + "/sync/v4/root", {}, limits()));
  // Without an expiry there is nothing to compare with the clock, so a session is not carried over
  // from one read to the next.
  EXPECT_EQ(cloud_.renewals(), 3);
}

TEST_F(RemarkableClientTest, StatusesAfterOneRenewal) {
  std::string hash = cloud_.put("blob");
  struct Case {
    // Handed out one per blob request; once the queue is empty the fake serves the blob normally.
    std::deque<int> statuses;
    std::optional<std::string> error;
    // Includes the renewal that opens the session, so 1 means no further one and 2 means one more
    // after a 401.
    int renewals;
  };
  // In the {401, 401} row a second retry would find the queue empty and succeed, so the expected
  // error also proves that the client stops after one. A 403 ends in the same pairing hint but
  // does not cause a renewal.
  const Case cases[] = {
      {{401, 200}, std::nullopt, 2},
      {{401, 401}, "reMarkable refused to hand over a page (HTTP 401)." + kPairingRemoved, 2},
      {{403}, "reMarkable refused to hand over a page (HTTP 403)." + kPairingRemoved, 1},
      {{404}, "reMarkable refused to hand over a page (HTTP 404). It is no longer on the reMarkable.", 1},
      {{429}, "reMarkable refused to hand over a page (HTTP 429). reMarkable asked us to slow down; try again shortly.", 1},
      {{503}, "reMarkable refused to hand over a page (HTTP 503). reMarkable's service is having trouble; try again shortly.", 1},
      {{418}, "reMarkable refused to hand over a page (HTTP 418).", 1},
  };
  for (const auto& c : cases) {
    // A new client has no session yet, so each case starts with exactly one renewal, whatever the
    // case before it did.
    auto cl = client();
    int before = cloud_.renewals();
    cloud_.blob_statuses(c.statuses);
    auto got = fetch_blob(*cl, hash, "x.rm", {64ull << 20, "a page"});
    if (c.error) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), *c.error);
    } else {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(*got, "blob");
    }
    EXPECT_EQ(cloud_.renewals() - before, c.renewals) << c.statuses.front();
  }
}

TEST_F(RemarkableClientTest, RenewalFailuresAndMissingDeviceToken) {
  auto c = client();
  // A 200 whose body is only white space must count as a failure, or a blank token would be kept
  // as the session.
  cloud_.user_token_answers({{200, "   \n"}});
  auto empty = renew_remarkable_session(*c);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message(),
            "reMarkable returned an empty session for this computer. Pair it again in Settings → Sources.");
  cloud_.user_token_answers({{500, "oops"}});
  // The failed renewal above left no session behind, so this call goes to the server again and
  // meets the 500.
  auto refused = remarkable_session_token(*c);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "reMarkable refused to hand over a session for your reMarkable (HTTP 500). reMarkable's service is having "
            "trouble; try again shortly.");
  ASSERT_TRUE(store::delete_secret(*secrets_, store::Vendor::Remarkable));
  auto none = remarkable_session_token(*c);
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().is(ErrorKind::NoCredential));
  EXPECT_EQ(none.error().message(), "no credential stored for reMarkable");
  // Still the two scripted answers: a missing device token is noticed before a request is made.
  EXPECT_EQ(cloud_.renewals(), 2);
}

TEST_F(RemarkableClientTest, HashesAreCheckedBeforeAnyRequest) {
  auto c = client();
  // Each value breaks the form in one way: upper case, one character short, one too long, and a
  // path. What passes is exactly 64 lower-case hex digits.
  for (std::string bad : {std::string(64, 'A'), std::string(63, 'a'), std::string(65, 'a'), std::string("../x")}) {
    auto got = fetch_blob_cached(*c, bad, "x", "a note's details");
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(),
              "reMarkable named a note's details with something that is not a content hash; refusing to request it.");
  }
  std::string good = cloud_.put("x");
  // The hash is valid and its blob exists, so only the line break in the name can cause the
  // refusal. The name travels as a request header, where a line break must not appear.
  auto named = fetch_blob_cached(*c, good, "id\n.metadata", "a note's details");
  ASSERT_FALSE(named);
  EXPECT_EQ(named.error().message(), "reMarkable listed a file name with control characters; that note was skipped.");
  EXPECT_EQ(cloud_.blob_reads(), 0);
  EXPECT_EQ(cloud_.renewals(), 0);
}

TEST_F(RemarkableClientTest, CacheKeepsSmallBlobsOnly) {
  auto c = client();
  // 65,536 bytes is the largest blob that is kept. On the second pass the small one comes from the
  // cache, while the one a byte larger is requested again.
  std::string small = cloud_.put(std::string(65'536, 's'));
  std::string big = cloud_.put(std::string(65'537, 'b'));
  for (int i = 0; i < 2; ++i) {
    auto s = fetch_blob_cached(*c, small, "a.content", "x");
    auto b = fetch_blob_cached(*c, big, "b.content", "x");
    ASSERT_TRUE(s && b);
    EXPECT_EQ(b->size(), 65'537u);
  }
  EXPECT_EQ(cloud_.blob_reads(small), 1);
  EXPECT_EQ(cloud_.blob_reads(big), 2);
  EXPECT_EQ(cloud_.file_names().front(), "a.content");
  // Uncached reads always go out.
  ASSERT_TRUE(fetch_blob(*c, small, "a.content", {64ull << 20, "x"}));
  EXPECT_EQ(cloud_.blob_reads(small), 2);
}

TEST(RemarkableBlobCache, EmptiesWholesaleWhenFull) {
  // Built without transport or token source, which works because the cache calls below need
  // neither.
  RemarkableCloudClient c("https://a.test", "https://s.test", nullptr, nullptr);
  // 127 × 65,536 is 8,323,072 bytes, and the 56,928 added next bring the total to 8,380,000, still
  // within the bound.
  for (int i = 0; i < 127; ++i) c.cache_blob(fmt::format("{:064x}", i), std::string(65'536, 'x'));
  c.cache_blob("extra", std::string(56'928, 'x'));
  ASSERT_EQ(c.cached_bytes(), 8'380'000u);
  // The known key has to be noticed before the size is weighed: 8,380,000 + 10,000 would overflow
  // the cache and empty it, as the next new key does.
  c.cache_blob(fmt::format("{:064x}", 0), std::string(10'000, 'y'));  // already there: nothing
  EXPECT_EQ(c.cached_bytes(), 8'380'000u);
  c.cache_blob("new", std::string(10'000, 'n'));
  EXPECT_EQ(c.cached_bytes(), 10'000u);
  EXPECT_TRUE(c.cached_blob("new"));
  EXPECT_FALSE(c.cached_blob("extra"));
}

TEST_F(RemarkableClientTest, BodiesPastTheCapStopWithTheCapText) {
  // Transport cap and request limit are both 1,048,576 bytes: a body of exactly that size passes,
  // and one more byte is refused.
  auto c = client(1u << 20);
  std::string at_cap = cloud_.put(std::string(1u << 20, 'a'));
  std::string past = cloud_.put(std::string((1u << 20) + 1, 'b'));
  EXPECT_TRUE(fetch_blob(*c, at_cap, "p.rm", {1u << 20, "a page of this note"}));
  auto got = fetch_blob(*c, past, "p.rm", {1u << 20, "a page of this note"});
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(),
            "reMarkable sent more than 1 MB for a page of this note, so Brindlemoor stopped reading it.");
}

TEST_F(RemarkableClientTest, TransportRefusesServicesItDoesNotTrust) {
  // Without the test's authority the fake's certificate is not trusted.
  RemarkableHttp untrusting(std::nullopt, 1024);
  auto got = untrusting.get(cloud_.origin() + "/sync/v4/root", "t", {}, {1024, "x"});
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().is(ErrorKind::Http));
  auto up = untrusting.post_bytes(cloud_.origin() + "/doc/v2/files", "t", {}, "body");
  ASSERT_FALSE(up);
  // This flag decides whether a failed upload may be reported as possibly delivered. No request is
  // sent before the handshake completes, so it must be false here.
  EXPECT_FALSE(up.error().may_have_arrived) << "the TLS handshake never finished";
  EXPECT_TRUE(up.error().error.message().starts_with("the connection to reMarkable failed: "));
  // Nothing listens: nothing can have arrived either.
  RemarkableHttp trusting(cloud_.ca_file(), 1024);
  auto closed = trusting.post_bytes("https://127.0.0.1:1/doc/v2/files", "t", {}, "body");
  ASSERT_FALSE(closed);
  EXPECT_FALSE(closed.error().may_have_arrived);
}

}  // namespace
}  // namespace bm::ingest
