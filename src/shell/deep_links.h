// Deep links on Linux: an address reaches the program only as a launch
// argument (the desktop file passes it), so this keeps the address that opened
// the program and picks the addresses of the registered schemes out of the
// arguments of later launches.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace bm::shell {

class DeepLinks {
 public:
  explicit DeepLinks(std::vector<std::string> schemes) : schemes_(std::move(schemes)) {}

  // The arguments that are addresses of a registered scheme, in order.
  std::vector<std::string> links_in(const std::vector<std::string>& args) const;
  // The first launch's own arguments: its first address is the one that
  // opened the program.
  void opened_with(const std::vector<std::string>& args);
  std::optional<std::string> current() const;

 private:
  std::vector<std::string> schemes_;
  mutable std::mutex mu_;
  std::optional<std::string> current_;
};

// Whether the system may open this address for a page (a link or
// opener:open-url): only http, https, mailto and tel, whatever the letter case.
// A file:, smb: or program-specific address is never handed to the system.
bool system_may_open(std::string_view address);

// The single-instance rule applies unless BRINDLEMOOR_HOME holds a non-empty text.
bool single_instance_wanted(const char* brindlemoor_home);

}  // namespace bm::shell
