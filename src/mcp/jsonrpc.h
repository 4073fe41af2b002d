// JSON-RPC 2.0 in the shape of the Model Context Protocol: one message per
// request body, one response or none. No state is kept between messages:
// initialize is not required and nothing negotiated is remembered.
#pragma once

#include <array>
#include <optional>
#include <string_view>

#include "mcp/mcp_json.h"
#include "store/archive_db.h"

namespace bm::mcp {

// Newest first.
inline constexpr std::array<std::string_view, 4> kProtocolVersions = {
    "2025-11-25", "2025-06-18", "2025-03-26", "2024-11-05"};
bool is_supported_protocol_version(std::string_view v);

McpJson jsonrpc_result_response(const McpJson& id, McpJson result);
McpJson jsonrpc_error_response(const McpJson& id, int code, std::string_view message);
McpJson initialize_result(const Json& params);

// The response to send (status 200), or none for a notification or a
// response from the client (status 202).
std::optional<McpJson> handle_mcp_message(store::ArchiveDb& archive, std::string_view body);

}  // namespace bm::mcp
