// The one rule for names that are this machine.
#include "net/loopback_name.h"

#include <algorithm>
#include <cctype>
#include <string>

namespace bm::net {

bool is_loopback_name(std::string_view host) {
  while (!host.empty() && host.back() == '.') host.remove_suffix(1);
  std::string name(host);
  std::transform(name.begin(), name.end(), name.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return name == "localhost" || name.ends_with(".localhost");
}

}  // namespace bm::net
