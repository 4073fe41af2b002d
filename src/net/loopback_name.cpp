// The one rule for names that are this machine.
#include "net/loopback_name.h"

#include <string>

#include "core/utf8.h"

namespace bm::net {

bool is_loopback_name(std::string_view host) {
  while (!host.empty() && host.back() == '.') host.remove_suffix(1);
  const std::string name = ascii_lower(host);
  return name == "localhost" || name.ends_with(".localhost");
}

}  // namespace bm::net
