// Quick Add through the program's bindings on the headless shell's stand-in
// shortcut facility and a real archive: the shortcut saved trimmed, a taken
// or unparsable one refused with the previous one working again, disabling,
// the status, and the capture window made once.
#include "app/quick_add.h"

#include <stdlib.h>

#include <sstream>

#include <gtest/gtest.h>

#include "app/app_state.h"
#include "app/compose.h"
#include "shell/headless_shell.h"
#include "store/settings_store.h"
#include "tests/store/store_test_util.h"

namespace bm::app {
namespace {

class QuickAdd : public store::testing::FreshArchive {
 protected:
  void SetUp() override {
    FreshArchive::SetUp();
    shell_ = std::make_shared<shell::HeadlessShell>(in_, out_);
    bind_program_commands(dispatcher_, shell_);
    states_->manage(new_app_state(db_, tmp_ / "media"));
    states_->manage(status_);
  }
  void TearDown() override { ::unsetenv("BRINDLEMOOR_TAKEN_SHORTCUTS"); }

  std::pair<bool, Json> call(const std::string& name, const Json& args = Json::object()) {
    std::pair<bool, Json> answer{false, nullptr};
    EXPECT_TRUE(dispatcher_.dispatch_command(CommandCall(
        name, args, "main", [&](bool ok, const Json& p) { answer = {ok, p}; }, nullptr, states_)));
    dispatcher_.wait_for_tasks();
    return answer;
  }
  std::pair<bool, Json> configure(bool enabled, const std::string& shortcut) {
    return call("clip_shortcut_configure", {{"enabled", enabled}, {"shortcut", shortcut}});
  }
  store::Settings settings() {
    auto lock = db_->lock();
    return *store::load_settings(*lock);
  }
  // Registers the launch shortcut as setup does.
  Status launch() { return register_clip_shortcut({*shell_, shell_.get()}, settings().clip_shortcut); }

  std::istringstream in_;
  std::ostringstream out_;
  std::shared_ptr<shell::HeadlessShell> shell_;
  Dispatcher dispatcher_{1};
  std::shared_ptr<StateRegistry> states_ = std::make_shared<StateRegistry>();
  std::shared_ptr<ClipShortcutError> status_ = std::make_shared<ClipShortcutError>();
};

TEST_F(QuickAdd, ShortcutsAreSavedTrimmedAndAFailedOneRestoresThePrevious) {
  ASSERT_TRUE(launch());
  EXPECT_EQ(call("clip_shortcut_status").second, nullptr);

  auto saved = configure(true, "  Alt+F5 \t");
  ASSERT_TRUE(saved.first) << saved.second;
  EXPECT_EQ(settings().clip_shortcut, "Alt+F5");
  EXPECT_FALSE(shell_->press_shortcut("CommandOrControl+Shift+Space")) << "the old one was let go";
  EXPECT_TRUE(shell_->press_shortcut("Alt+F5"));
  EXPECT_TRUE(shell_->window_visible(kClipWindowLabel)) << "a press opens the capture window";

  // Held by another program, then not a shortcut at all: refused, kept in
  // the status, the settings unchanged, the previous shortcut working.
  ::setenv("BRINDLEMOOR_TAKEN_SHORTCUTS", "Ctrl+Alt+K;Super+J", 1);
  struct Case {
    std::string text, shown, reason;
  };
  for (const Case& c : {Case{"CommandOrControl+Alt+K", "Ctrl+Alt+K", "the keys are taken"},
                        Case{"Ctrl+Shift+Nonsense", "Ctrl+Shift+Nonsense", "\"Nonsense\" is not a key"}}) {
    auto refused = configure(true, c.text);
    ASSERT_FALSE(refused.first) << c.text;
    // Shown as Linux writes it; the setting keeps what was stored.
    std::string message = "The shortcut " + c.shown +
                           " could not be registered, likely because another app uses it: " + c.reason;
    EXPECT_EQ(refused.second, message);
    EXPECT_EQ(call("clip_shortcut_status").second, message);
    EXPECT_EQ(settings().clip_shortcut, "Alt+F5");
    EXPECT_TRUE(shell_->press_shortcut("Alt+F5")) << c.text;
  }

  // The same shortcut again is let go and taken again; the status clears.
  ASSERT_TRUE(configure(true, "Alt+F5").first);
  EXPECT_EQ(call("clip_shortcut_status").second, nullptr);
  EXPECT_TRUE(shell_->press_shortcut("Alt+F5"));
}

TEST_F(QuickAdd, DisablingAndEmptyShortcuts) {
  ASSERT_TRUE(launch());
  auto empty = configure(false, "   ");
  ASSERT_FALSE(empty.first);
  EXPECT_EQ(empty.second, "Choose a shortcut before enabling Quick Add.");
  EXPECT_TRUE(shell_->press_shortcut("CommandOrControl+Shift+Space")) << "left as it was";

  status_->set("an old failure");
  ASSERT_TRUE(configure(false, "Alt+F6").first);
  EXPECT_FALSE(shell_->press_shortcut("CommandOrControl+Shift+Space"));
  EXPECT_FALSE(shell_->press_shortcut("Alt+F6"));
  EXPECT_FALSE(settings().clip_shortcut_enabled);
  EXPECT_EQ(settings().clip_shortcut, "Alt+F6");
  EXPECT_EQ(call("clip_shortcut_status").second, nullptr);

  // Enabling from disabled has nothing to let go first.
  ASSERT_TRUE(configure(true, "Alt+F6").first);
  EXPECT_TRUE(shell_->press_shortcut("Alt+F6"));
}

TEST_F(QuickAdd, TheCaptureWindowIsMadeOnce) {
  EXPECT_EQ(call("clip_window_hide").second, nullptr) << "no window yet: nothing to hide";
  EXPECT_FALSE(shell_->has_window(kClipWindowLabel));
  ASSERT_TRUE(call("clip_window_open").first);
  ASSERT_TRUE(call("clip_window_open").first);
  EXPECT_TRUE(shell_->window_visible(kClipWindowLabel));
  ASSERT_TRUE(call("clip_window_hide").first);
  EXPECT_FALSE(shell_->window_visible(kClipWindowLabel));
  EXPECT_TRUE(shell_->has_window(kClipWindowLabel)) << "hidden, not closed";
}

}  // namespace
}  // namespace bm::app
