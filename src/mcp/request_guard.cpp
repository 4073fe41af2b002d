// The request guard of the tool server.
#include "mcp/request_guard.h"

#include <openssl/crypto.h>

#include <fmt/format.h>

#include "mcp/jsonrpc.h"
#include "mcp/mcp_json.h"
#include "store/text_trim.h"

namespace bm::mcp {

namespace {

// Tabs and visible ASCII only; anything else makes a value unusable.
bool is_header_text(std::string_view v) {
  for (unsigned char c : v)
    if (c != '\t' && (c < 0x20 || c > 0x7E)) return false;
  return true;
}

}  // namespace

std::string_view refusal_name(McpRefusal r) {
  switch (r) {
    case McpRefusal::NotFound: return "NotFound";
    case McpRefusal::Method: return "Method";
    case McpRefusal::Host: return "Host";
    case McpRefusal::Origin: return "Origin";
    case McpRefusal::Token: return "Token";
    case McpRefusal::Version: return "Version";
  }
  // Reached only by a value outside the enumerators above.
  return "";
}

int refusal_status(McpRefusal r) {
  // Indexed by the enumerator's number, so the order must follow the enum's declaration, and a new
  // refusal needs its status at the matching place.
  static constexpr int kStatus[] = {404, 405, 403, 403, 401, 400};
  return kStatus[static_cast<int>(r)];
}

// check_mcp_request reads these two entries by index, so a third host would have to be added there
// too.
std::vector<std::string> allowed_hosts(uint16_t port) {
  return {fmt::format("127.0.0.1:{}", port), fmt::format("localhost:{}", port)};
}

bool origin_is_allowed(const std::vector<std::string>& hosts, std::string_view origin) {
  for (const auto& h : hosts)
    if (origin == "http://" + h) return true;
  return false;
}

// Cuts at the first blank only; further blanks stay in the second part until the token is trimmed.
// Both parts are views into value and last no longer than it does.
std::optional<std::pair<std::string_view, std::string_view>> split_authorization(std::string_view value) {
  size_t blank = value.find(' ');
  if (blank == std::string_view::npos) return std::nullopt;
  return std::pair{value.substr(0, blank), value.substr(blank + 1)};
}

std::optional<std::pair<std::string_view, std::string_view>> bearer_scheme(
    std::optional<std::pair<std::string_view, std::string_view>> split) {
  if (!split || !ascii_iequal(split->first, "bearer")) return std::nullopt;
  return split;
}

// The first failed check decides the answer, so a request with a foreign host and no token is
// refused for its host. An empty result means the request may go on.
std::optional<McpRefusal> check_mcp_request(std::string_view method, std::string_view path,
                                            const GuardHeaders& headers, uint16_t port,
                                            std::string_view token) {
  if (path != "/mcp") return McpRefusal::NotFound;
  if (method != "POST") return McpRefusal::Method;

  auto hosts = allowed_hosts(port);
  if (!headers.host || !is_header_text(*headers.host)) return McpRefusal::Host;
  if (!ascii_iequal(*headers.host, hosts[0]) && !ascii_iequal(*headers.host, hosts[1]))
    return McpRefusal::Host;

  // A missing origin passes, since clients other than browsers usually send none; one that is
  // present must match.
  if (headers.origin &&
      (!is_header_text(*headers.origin) || !origin_is_allowed(hosts, *headers.origin)))
    return McpRefusal::Origin;

  if (!headers.authorization || !is_header_text(*headers.authorization)) return McpRefusal::Token;
  auto bearer = bearer_scheme(split_authorization(*headers.authorization));
  if (!bearer) return McpRefusal::Token;
  // Trimmed before the length check, so blanks around the token do no harm.
  std::string_view presented = store::trim_unicode_space(bearer->second);
  // Same time for every presented token of the right length.
  if (token.empty() || presented.size() != token.size() ||
      CRYPTO_memcmp(presented.data(), token.data(), token.size()) != 0)
    return McpRefusal::Token;

  // The version header is optional, but an unsupported value is refused.
  if (headers.protocol_version && (!is_header_text(*headers.protocol_version) ||
                                   !is_supported_protocol_version(*headers.protocol_version)))
    return McpRefusal::Version;
  return std::nullopt;
}

}  // namespace bm::mcp
