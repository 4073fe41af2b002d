// The check every tool server request passes before its body is read: the
// exact path and method, a loopback Host and Origin naming the bound port (so
// a web page cannot reach the server through DNS rebinding or a cross-site
// request), the bearer token and a supported protocol version.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace bm::mcp {

// In the order they are tested.
enum class McpRefusal { NotFound, Method, Host, Origin, Token, Version };

std::string_view refusal_name(McpRefusal r);
int refusal_status(McpRefusal r);

// The first value of each header the guard reads; none when absent.
struct GuardHeaders {
  std::optional<std::string> host;
  std::optional<std::string> origin;
  std::optional<std::string> authorization;
  std::optional<std::string> protocol_version;
};

// None means accept. `path` is the path part of the target only.
std::optional<McpRefusal> check_mcp_request(std::string_view method, std::string_view path,
                                            const GuardHeaders& headers, uint16_t port,
                                            std::string_view token);

// "127.0.0.1:{port}" and "localhost:{port}".
std::vector<std::string> allowed_hosts(uint16_t port);
bool origin_is_allowed(const std::vector<std::string>& hosts, std::string_view origin);
// Scheme and rest split at the first blank; none without a blank.
std::optional<std::pair<std::string_view, std::string_view>> split_authorization(std::string_view value);
// The split value when its scheme is "bearer" in any ASCII case.
std::optional<std::pair<std::string_view, std::string_view>> bearer_scheme(
    std::optional<std::pair<std::string_view, std::string_view>> split);

}  // namespace bm::mcp
