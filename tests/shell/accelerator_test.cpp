// Shortcut texts of the settings in GTK's accelerator form.
#include <gtest/gtest.h>

#include "shell/desktop_services.h"

namespace bm::shell {
namespace {

TEST(AcceleratorTest, TranslatesShortcutTexts) {
  struct Case {
    const char* text;
    const char* want;  // nullptr: refused
  };
  const Case cases[] = {
      {"CommandOrControl+Shift+Space", "<Control><Shift>space"},
      {"CmdOrCtrl+Alt+K", "<Control><Alt>k"},
      {"Command+F12", "<Super>F12"},
      {"Ctrl+Control+PageDown", "<Control>Page_Down"},
      {"Shift+7", "<Shift>7"},
      {"Space", "space"},
      {"Ctrl+Shift+", nullptr},
      {"Ctrl+Hyper+A", nullptr},
      {"Ctrl+F25", nullptr},
      {"Ctrl+Nonsense", nullptr},
      {"", nullptr},
  };
  for (const auto& c : cases) {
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
