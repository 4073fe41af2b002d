// Deep-link addresses among launch arguments, and when the single-instance
// rule applies.
#include <gtest/gtest.h>

#include "shell/deep_links.h"

namespace bm::shell {
namespace {

// Checks which launch arguments count as the program's own links, which addresses may be handed to
// the system, and when a single running copy is the rule.
TEST(DeepLinksTest, PicksTheProgramsAddressesFromArguments) {
  DeepLinks links({"brindlemoor"});
  EXPECT_EQ(links.links_in({"--flag", "brindlemoor://note/1", "https://x.invalid", "brindlemoorx://no",
                            "brindlemoor:", "brindlemoor://note/2"}),
            (std::vector<std::string>{"brindlemoor://note/1", "brindlemoor://note/2"}));
  // Picking links out of a list with links_in stores nothing; current() has a value once
  // opened_with has been given the arguments.
  EXPECT_FALSE(links.current());
  links.opened_with({"--flag", "brindlemoor://note/9"});
  EXPECT_EQ(links.current(), "brindlemoor://note/9");
}

// The scheme matches in any letter case; a text without a scheme, or with a space or newline
// inside it, is refused.
TEST(DeepLinksTest, OnlyWebMailAndPhoneAddressesGoToTheSystem) {
  for (const char* yes : {"http://x.invalid/a", "https://x.invalid", "HTTPS://X.INVALID", "mailto:a@b.invalid",
                          "tel:+441234"})
    EXPECT_TRUE(system_may_open(yes)) << yes;
  for (const char* no : {"file:///etc/passwd", "smb://host/share", "brindlemoor://note/1", "javascript:alert(1)",
                         "data:text/html,x", "ftp://x.invalid", "http", ":http", "", "/usr/bin/xterm",
                         "ht tp://x.invalid", "https\n://x"})
    EXPECT_FALSE(system_may_open(no)) << no;
}

// An empty value counts as unset, but a single space already counts as a home.
TEST(DeepLinksTest, SingleInstanceUnlessAHomeIsSet) {
  EXPECT_TRUE(single_instance_wanted(nullptr));
  EXPECT_TRUE(single_instance_wanted(""));
  EXPECT_FALSE(single_instance_wanted("/tmp/x"));
  EXPECT_FALSE(single_instance_wanted(" "));
}

}  // namespace
}  // namespace bm::shell
