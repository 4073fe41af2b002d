// The compiled-in configuration: the declared window, the permission sets per
// window, the content policy and the updater switch.
#include <gtest/gtest.h>

#include <set>

#include "shell/app_config.h"

namespace bm::shell {
namespace {

// Checks the values that default_app_config() returns and the small decisions built on them: which
// window may call which operation, and when the updater runs. Exact names, sizes and counts are
// compared, so a deliberate change to the configuration has to be repeated here. The updater is
// tested with hand-made values first and then as this build has it, since that part differs
// between builds.
TEST(AppConfigTest, DeclaresTheHiddenMainWindow) {
  AppConfig c = default_app_config();
  EXPECT_EQ(c.identity.product_name, "Brindlemoor");
  EXPECT_EQ(c.identity.identifier, "com.brindlemoor");
  EXPECT_EQ(c.identity.version, "1.2.0");
  ASSERT_EQ(c.windows.size(), 1u);
  const WindowDeclaration* main = c.window("main");
  ASSERT_NE(main, nullptr);
  EXPECT_EQ(main->window.url, "index.html");
  EXPECT_EQ(main->window.title, "Brindlemoor");
  EXPECT_EQ(main->window.width, 1320);
  EXPECT_EQ(main->window.height, 860);
  EXPECT_EQ(main->window.min_width, 880);
  EXPECT_EQ(main->window.min_height, 560);
  // The window is created at start but stays hidden, so something has to show it later.
  EXPECT_FALSE(main->window.visible);
  EXPECT_TRUE(main->create_at_start);
  EXPECT_EQ(c.asset_scope, std::vector<std::string>{"$APPDATA/media/**"});
  EXPECT_EQ(json_text(c.deep_link.to_json()), R"({"desktop":{"schemes":["brindlemoor"]}})");
}

TEST(AppConfigTest, PermissionSetsPerWindow) {
  AppConfig c = default_app_config();
  const auto& shared = shared_window_operations();
  EXPECT_EQ(shared.size(), 108u);
  // The count alone would not notice one name listed twice in place of another; the set drops
  // duplicates and must still have 108 entries.
  EXPECT_EQ(std::set<std::string>(shared.begin(), shared.end()).size(), 108u) << "duplicate names";

  struct Case {
    const char* window;
    const char* op;
    bool allowed;
  };
  // Pairs an allowed operation with refused ones. "queue" may show itself and write text but not
  // take the focus, "main" may write to the clipboard but not read text from it, and "plaud-login"
  // is refused even the operations the other windows share.
  const Case cases[] = {
      {"main", "window:show", true},          {"queue", "window:show", true},
      {"clip-capture", "window:show", true},  {"main", "window:set-focus", true},
      {"queue", "window:set-focus", false},   {"clip-capture", "window:set-focus", false},
      {"main", "clipboard:write-html", true}, {"queue", "clipboard:write-html", false},
      {"queue", "clipboard:write-text", true}, {"main", "clipboard:read-text", false},
      {"main", "process:restart", true},      {"main", "process:exit", false},
      {"main", "global-shortcut:register", false}, {"clip-capture", "global-shortcut:register", false},
      {"plaud-login", "window:show", false},  {"plaud-login", "clipboard:write-text", false},
      {"main", "updater:check", true},        {"main", "deep-link:get-current", true},
  };
  for (const auto& k : cases)
    EXPECT_EQ(c.allows(k.window, k.op), k.allowed) << k.window << " " << k.op;
}

TEST(AppConfigTest, ContentPolicyAllowsNoNetworkOrigin) {
  const std::string csp = default_app_config().content_security_policy;
  EXPECT_NE(csp.find("default-src 'self'"), std::string::npos);
  // Without a script-src of its own, a content policy applies default-src to scripts, so they stay
  // limited to 'self'. Adding the directive would replace that rule.
  EXPECT_EQ(csp.find("script-src"), std::string::npos);
  EXPECT_EQ(csp.find("https:"), std::string::npos);
  EXPECT_EQ(csp.find("*"), std::string::npos);
  // The only http origins are the local asset and ipc hosts.
  for (size_t at = csp.find("http://"); at != std::string::npos; at = csp.find("http://", at + 1)) {
    // An origin ends at a space or a semicolon. If it is the last thing in the policy, neither is
    // found and substr simply takes the rest of the text.
    std::string origin = csp.substr(at, csp.find_first_of(" ;", at) - at);
    EXPECT_TRUE(origin == "http://asset.localhost" || origin == "http://ipc.localhost") << origin;
  }
}

TEST(AppConfigTest, UpdaterIsOffWithoutFeedOrKey) {
  UpdaterConfig none;
  EXPECT_FALSE(none.enabled());
  EXPECT_EQ(*none.disabled_reason(), "this build has no update feed address and no update key");
  // An address without a key is not enough: the updater stays off, and the reason names only the
  // part that is absent.
  UpdaterConfig no_key{"https://updates.invalid/updates/latest.json", ""};
  EXPECT_FALSE(no_key.enabled());
  EXPECT_EQ(*no_key.disabled_reason(), "this build has no update key");
  UpdaterConfig both{"https://updates.invalid/x", "key"};
  EXPECT_TRUE(both.enabled());
  EXPECT_FALSE(both.disabled_reason());
  // This build was configured without either.
  AppConfig c = default_app_config();
  // Which branch runs depends on how the build was configured. With an address, the three
  // placeholders must still be in it, unfilled.
  if (c.updater.endpoint.empty()) EXPECT_FALSE(c.updater.enabled());
  else EXPECT_NE(c.updater.endpoint.find("version={{current_version}}&target={{target}}&arch={{arch}}"),
                 std::string::npos);
}

}  // namespace
}  // namespace bm::shell
