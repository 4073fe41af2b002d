// The sign-in window's navigation decision: only the hand-over host is
// intercepted, and a hand-over counts only with the window's nonce while a
// Plaud page shows.
#include <gtest/gtest.h>

#include "sources/plaud/plaud_login.h"

namespace bm::ingest {
namespace {

// Each row is one navigation. allow says whether the window may go there, and outcome says whether
// the navigation ended the sign-in. A row with allow false and no outcome is blocked and the
// sign-in goes on.
TEST(PlaudNavigation, OnlyAHandOverWithTheNonceFromAPlaudPageCounts) {
  PlaudAddresses a;
  a.web_origins = {"https://web.plaud.test", "https://app.plaud.test:8443"};
  a.handover_host = "handover.test.invalid";
  // 32 lower-case hex digits, the same shape new_plaud_nonce must produce below.
  const std::string n = "0123456789abcdef0123456789abcdef";
  const std::string plaud_page = "https://web.plaud.test/login";
  const std::string hand = "https://handover.test.invalid/plaud/";
  using K = PlaudOutcomeKind;
  struct Case {
    std::string address;
    std::string current;
    bool allow;
    std::optional<K> outcome;
    std::string token;
  };
  const std::vector<Case> cases = {
      {"https://web.plaud.test/home", plaud_page, true, {}, ""},
      {"https://elsewhere.test/plaud/token/eyJa", plaud_page, true, {}, ""},
      {"https://handover.test.invalid/other/token/x?n=" + n, plaud_page, true, {}, ""},
      {hand + "token/eyJhbGc.eyJzdWIi.c2ln?n=" + n, plaud_page, false, K::Token, "eyJhbGc.eyJzdWIi.c2ln"},
      {hand + "token/abc=?x=1&n=" + n + "#f", "https://app.plaud.test:8443/x", false, K::Token, "abc="},
      {"HTTPS://HANDOVER.test.invalid/plaud/token/abc?n=" + n, plaud_page, false, K::Token, "abc"},
      {hand + "token/a%2Fb?n=" + n, plaud_page, false, K::NoToken, ""},
      {hand + "?n=" + n, plaud_page, false, K::NoToken, ""},
      {hand + "token/?n=" + n, plaud_page, false, K::NoToken, ""},
      {hand + "nothing?n=" + n, plaud_page, false, K::NoToken, ""},
      // Refused and ignored: no nonce, a wrong one, or a page that is not Plaud's.
      {hand + "token/abc", plaud_page, false, {}, ""},
      {hand + "token/abc?n=" + n.substr(1) + "0", plaud_page, false, {}, ""},
      {hand + "token/abc?m=" + n, plaud_page, false, {}, ""},
      {hand + "token/abc?n=" + n, "https://evil.test/", false, {}, ""},
      {hand + "token/abc?n=" + n, "http://web.plaud.test/login", false, {}, ""},
      {hand + "token/abc?n=" + n, "https://app.plaud.test/x", false, {}, ""},
      {hand + "token/abc?n=" + n, "about:blank", false, {}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address + " from " + c.current);
    auto nav = plaud_navigation(c.address, c.current, a, n);
    EXPECT_EQ(nav.allow, c.allow);
    // This has to be an ASSERT, because the lines below dereference both optionals.
    ASSERT_EQ(nav.outcome.has_value(), c.outcome.has_value());
    if (!nav.outcome) continue;
    EXPECT_EQ(nav.outcome->kind, *c.outcome);
    EXPECT_EQ(nav.outcome->token, c.token);
  }
  // Without a hand-over host nothing is intercepted.
  a.handover_host.clear();
  // The nonce and the page are both valid here, so only the cleared host can be what lets the
  // navigation through.
  EXPECT_TRUE(plaud_navigation(hand + "token/abc?n=" + n, plaud_page, a, n).allow);
}

TEST(PlaudNavigation, NoncesAreFreshHex) {
  auto one = new_plaud_nonce();
  auto two = new_plaud_nonce();
  ASSERT_TRUE(one && two);
  EXPECT_EQ(one->size(), 32u);
  // The allowed set has no capitals, so upper-case hex fails as well.
  EXPECT_EQ(one->find_first_not_of("0123456789abcdef"), std::string::npos);
  // 32 hex digits hold 128 bits, so two fresh values would practically never be equal by chance.
  EXPECT_NE(*one, *two);
}

}  // namespace
}  // namespace bm::ingest
