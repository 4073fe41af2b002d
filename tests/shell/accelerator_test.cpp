// Shortcut texts of the settings in GTK's accelerator form and in the form
// messages show them on Linux.
#include <gtest/gtest.h>

#include "shell/desktop_services.h"

namespace bm::shell {
namespace {

TEST(AcceleratorTest, TranslatesShortcutTexts) {
  struct Case {
    const char* text;
    const char* want;  // nullptr: refused
    const char* shown;
  };
  const Case cases[] = {
      {"CommandOrControl+Shift+Space", "<Control><Shift>space", "Ctrl+Shift+Space"},
      {"CmdOrCtrl+Alt+K", "<Control><Alt>k", "Ctrl+Alt+K"},
      {"Command+F12", "<Super>F12", "Super+F12"},
      {"Ctrl+Control+PageDown", "<Control>Page_Down", "Ctrl+Page Down"},
      {"option+shift+esc", "<Alt><Shift>Escape", "Alt+Shift+Esc"},
      {"Shift+7", "<Shift>7", "Shift+7"},
      {"Space", "space", "Space"},
      // What is no shortcut is shown as it was written.
      {"Ctrl+Shift+", nullptr, "Ctrl+Shift+"},
      {"Ctrl+Hyper+A", nullptr, "Ctrl+Hyper+A"},
      {"Ctrl+F25", nullptr, "Ctrl+F25"},
      {"Ctrl+Nonsense", nullptr, "Ctrl+Nonsense"},
      {"", nullptr, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(shown_accelerator(c.text), c.shown) << c.text;
    auto got = gtk_accelerator(c.text);
    if (c.want) {
      ASSERT_TRUE(got) << c.text << ": " << got.error().message();
      EXPECT_EQ(*got, c.want) << c.text;
    } else {
      EXPECT_FALSE(got) << c.text << " -> " << (got ? *got : "");
    }
  }
}

}  // namespace
}  // namespace bm::shell
