// The `mcp-bridge` subcommand: JSON-RPC messages from stdin posted one at a
// time to the app's loopback tool server, its answers written back as lines.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/json.h"
#include "helper/entry.h"

namespace bm::helper {

// Only the app's own endpoint: http, host 127.0.0.1 or localhost, an explicit
// port of 1 or more, path exactly "/mcp", nothing else in the address.
bool is_app_endpoint(std::string_view url);

struct McpKind {
  enum class Tag { Request, Notification, Malformed } tag;
  Json id;  // the request's id as it came (null included)
};
McpKind classify_mcp_message(std::string_view text);

struct McpOutcome {
  std::optional<std::string> body;
  long status = 0;                     // 0 when no HTTP response arrived
  std::optional<std::string> failure;  // the transfer error's description
};

// The line to write for one message, or nothing.
std::optional<std::string> mcp_reply(const McpKind& kind, const McpOutcome& outcome);
// {"jsonrpc":"2.0","id":id,"error":{"code":-32000,"message":message}}
std::string mcp_error_line(const Json& id, std::string_view message);

int run_mcp_bridge(const Invocation& inv);

}  // namespace bm::helper
