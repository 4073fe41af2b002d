// JSON-RPC 2.0 in the shape of the Model Context Protocol: one message per
// request body, one response or none. No state is kept between messages:
// initialize is not required and nothing negotiated is remembered.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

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

// A tools/call request, read and checked, still to run against the archive.
struct ToolCall {
  McpJson id;
  std::string name;
  Json arguments;
  std::optional<std::string> id_literal;  // as jsonrpc_response_text takes it
};
// What a message asks for: its answer when none of the archive is needed
// (the protocol's own methods, malformed messages, notifications; none is
// status 202), or the tool call to run. Cheap, so the HTTP side answers these
// where it read them and hands only tool calls to the blocking pool.
using McpMessagePlan = std::variant<std::optional<McpJson>, ToolCall>;
McpMessagePlan read_mcp_message(std::string_view body);
// Runs a tool call: its result, or the JSON-RPC error of an unknown tool.
McpJson run_tool_call(store::ArchiveDb& archive, const ToolCall& call);

// A response as the compact text to send. An integer id too wide for 64 bits
// reads as the nearest float, so it is written with the digits it came with:
// `id_literal` of a tool call, or those found in the body the response answers.
std::string jsonrpc_response_text(const McpJson& response, const std::optional<std::string>& id_literal);
std::string jsonrpc_response_text_for_body(const McpJson& response, std::string_view body);

}  // namespace bm::mcp
