// Picking scheme addresses out of launch arguments.
#include "shell/deep_links.h"

#include <cctype>

namespace bm::shell {

// The match is case-sensitive. With scheme "brindlemoor" (11 characters), "brindlemoor:" has 12
// and fails the test for more than 12, while "brindlemoor:x" passes. The break keeps an argument
// from being listed twice.
std::vector<std::string> DeepLinks::links_in(const std::vector<std::string>& args) const {
  std::vector<std::string> out;
  for (const auto& arg : args) {
    for (const auto& scheme : schemes_) {
      // The scheme, a colon and something after it.
      if (arg.size() > scheme.size() + 1 && arg.compare(0, scheme.size(), scheme) == 0 &&
          arg[scheme.size()] == ':') {
        out.push_back(arg);
        break;
      }
    }
  }
  return out;
}

// Arguments without a link leave the stored address as it was. The lock covers only current_;
// links_in reads schemes_, which is set at construction and not changed afterwards.
void DeepLinks::opened_with(const std::vector<std::string>& args) {
  auto links = links_in(args);
  if (links.empty()) return;
  std::lock_guard lock(mu_);
  current_ = links.front();
}

std::optional<std::string> DeepLinks::current() const {
  std::lock_guard lock(mu_);
  return current_;
}

// The text before the first colon is the scheme; a missing or empty one is refused, and so is any
// character a scheme cannot hold, such as a space or slash.
bool system_may_open(std::string_view address) {
  size_t colon = address.find(':');
  if (colon == std::string_view::npos || colon == 0) return false;
  std::string scheme;
  for (char c : address.substr(0, colon)) {
    bool allowed = std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
    if (!allowed) return false;
    scheme.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  }
  return scheme == "http" || scheme == "https" || scheme == "mailto" || scheme == "tel";
}

bool single_instance_wanted(const char* brindlemoor_home) {
  return brindlemoor_home == nullptr || brindlemoor_home[0] == '\0';
}

}  // namespace bm::shell
