// Validation and dispatch of one JSON-RPC message.
#include "mcp/jsonrpc.h"

#include <algorithm>

#include <fmt/format.h>

#include "core/json_top_level.h"
#include "mcp/tool_calls.h"
#include "mcp/tool_catalogue.h"

namespace bm::mcp {

namespace {

// Goes out with -32600 in two cases: a body that is valid JSON but no object, and an object whose
// jsonrpc member is missing, not a string or a different string.
constexpr const char* kJsonrpcMessage = "jsonrpc must be \"2.0\"";
constexpr const char* kIdMessage = "id must be a string, a number or null";

// JSON-RPC ids are strings, numbers or null; an answer under any other value
// would be one no client can match to its request.
bool is_request_id(const Json& id) { return id.is_string() || id.is_number() || id.is_null(); }
// Sent as the instructions member of each initialize answer.
constexpr const char* kInstructions =
    "Brindlemoor is the user's local archive of recordings, handwritten pages and notes. Use "
    "find_passages to answer questions and cite each claim with the passage's brindlemoor:// link. "
    "Only sources the user has shared are visible; if an answer is thin, say which sources were not "
    "shared rather than guessing.";

}  // namespace

// The whole string must equal an entry of the list; there is no ordering or nearest match, so a
// date between two listed ones is unsupported.
bool is_supported_protocol_version(std::string_view v) {
  return std::find(kProtocolVersions.begin(), kProtocolVersions.end(), v) != kProtocolVersions.end();
}

// Members are set one by one: an initializer list copies every value.
McpJson jsonrpc_result_response(const McpJson& id, McpJson result) {
  McpJson out(McpJson::value_t::object);
  out["id"] = id;
  out["jsonrpc"] = "2.0";
  // The result is moved because a tool's answer can be large, while the id is copied because the
  // caller keeps its own.
  out["result"] = std::move(result);
  return out;
}

// Every failure in this file is answered through here. Callers pass a null id when the request's
// id could not be read or is of a type not allowed.
McpJson jsonrpc_error_response(const McpJson& id, int code, std::string_view message) {
  McpJson error(McpJson::value_t::object);
  error["code"] = code;
  error["message"] = std::string(message);
  McpJson out(McpJson::value_t::object);
  out["error"] = std::move(error);
  out["id"] = id;
  out["jsonrpc"] = "2.0";
  return out;
}

// Answers with the client's protocol version if it is in the list, else with the newest:
// "2025-03-26" comes back unchanged, while an unlisted or non-string value, or params that are no
// object, gives "2025-11-25". It does not fail on bad params.
McpJson initialize_result(const Json& params) {
  std::string version(kProtocolVersions[0]);
  if (params.is_object()) {
    auto it = params.find("protocolVersion");
    if (it != params.end() && it->is_string() && is_supported_protocol_version(it->get<std::string>()))
      version = it->get<std::string>();
  }
  return {{"protocolVersion", version},
          {"capabilities", {{"tools", {{"listChanged", false}}}}},
          {"serverInfo", {{"name", "brindlemoor"}, {"title", "Brindlemoor"}, {"version", "1.2.0"}}},
          {"instructions", kInstructions}};
}

// The checks run in a fixed order: parse, shape, id, version, method. The id is settled before the
// version and method checks so that their errors can carry it.
McpMessagePlan read_mcp_message(std::string_view body) {
  auto parsed = parse_json_strict(body);
  // A fault inside params (a number out of range, a lone surrogate, nesting
  // past the reader's limit) still answers under the id the client waits on.
  if (!parsed) {
    // The parse left no document, so the id is looked for in the raw text. Whatever comes back is
    // held to the same type rule as a parsed id, and anything else is answered under null.
    Json id = top_level_id(body);
    return jsonrpc_error_response(is_request_id(id) ? McpJson(id) : McpJson(nullptr), -32700,
                                  fmt::format("not JSON: {}", parsed.error().text()));
  }
  Json& msg = *parsed;
  // Tested ahead of the object check so that an array gets its own message. A batch has no single
  // id, hence null.
  if (msg.is_array()) return jsonrpc_error_response(nullptr, -32600, "batches are not supported");
  if (!msg.is_object()) return jsonrpc_error_response(nullptr, -32600, kJsonrpcMessage);

  auto id_it = msg.find("id");
  bool has_id = id_it != msg.end();
  if (has_id && !is_request_id(*id_it)) return jsonrpc_error_response(nullptr, -32600, kIdMessage);
  // From here null stands both for a missing id and for an explicit null one; has_id keeps them
  // apart, and only a missing id makes a notification.
  McpJson id = has_id ? McpJson(*id_it) : McpJson(nullptr);
  auto version = msg.find("jsonrpc");
  // This comes before the notification test, so a message without an id but with a wrong version
  // is still answered, under null.
  if (version == msg.end() || !version->is_string() || version->get_ref<const std::string&>() != "2.0")
    return jsonrpc_error_response(id, -32600, kJsonrpcMessage);

  auto method_it = msg.find("method");
  if (method_it == msg.end() || !method_it->is_string()) {
    // With an id and a result or error but no method, this is the client's response to something,
    // and a response gets no answer.
    if (has_id && (msg.contains("result") || msg.contains("error"))) return std::optional<McpJson>{};
    return jsonrpc_error_response(id, -32600, "a request needs a string method");
  }
  // A notification runs nothing, whatever it names.
  if (!has_id) return std::optional<McpJson>{};

  const std::string& method = method_it->get_ref<const std::string&>();
  auto params_it = msg.find("params");
  // Static because params is a reference that must outlive this statement. Being null, it fails
  // the is_object tests below, so missing params act like params of the wrong type.
  static const Json kNoParams = nullptr;
  const Json& params = params_it == msg.end() ? kNoParams : *params_it;

  if (method == "ping") return jsonrpc_result_response(id, McpJson::object());
  if (method == "initialize") return jsonrpc_result_response(id, initialize_result(params));
  if (method == "tools/list")
    return jsonrpc_result_response(id, {{"tools", mcp_tool_definitions()}});
  if (method == "resources/list")
    return jsonrpc_result_response(id, {{"resources", McpJson::array()}});
  if (method == "prompts/list") return jsonrpc_result_response(id, {{"prompts", McpJson::array()}});
  if (method == "tools/call") {
    const Json* name = nullptr;
    if (params.is_object()) {
      auto it = params.find("name");
      if (it != params.end() && it->is_string()) name = &*it;
    }
    // Past this point params is known to be an object, since a name was found in it; the lookup of
    // arguments below relies on that.
    if (!name) return jsonrpc_error_response(id, -32602, "tools/call needs a name");
    // Must run before the id is moved into the call on the next line. An id such as
    // 18446744073709551616 (2 to the 64th) no longer fits an integer and is read as a float, so
    // its digits are fetched from the body while that is still at hand.
    std::optional<std::string> literal = id.is_number_float() ? top_level_wide_id(body) : std::nullopt;
    ToolCall call{std::move(id), name->get<std::string>(), Json::object(), std::move(literal)};
    if (auto it = params.find("arguments"); it != params.end()) {
      // The id now lives in the call, so the error has to take it from there. Leaving arguments
      // out is fine and keeps the empty object.
      if (!it->is_object()) return jsonrpc_error_response(call.id, -32602, "arguments must be an object");
      call.arguments = std::move(*it);
    }
    return call;
  }
  return jsonrpc_error_response(id, -32601, fmt::format("method not found: {}", method));
}

// Reached only after read_mcp_message has checked the message's shape; whether the tool exists is
// decided here, and an error becomes -32602 with its message.
McpJson run_tool_call(store::ArchiveDb& archive, const ToolCall& call) {
  auto out = call_mcp_tool(archive, call.name, call.arguments);
  if (!out) return jsonrpc_error_response(call.id, -32602, out.error().message());
  return jsonrpc_result_response(call.id, std::move(*out));
}

std::string jsonrpc_response_text(const McpJson& response, const std::optional<std::string>& id_literal) {
  return reply_text(response, id_literal);
}

std::string jsonrpc_response_text_for_body(const McpJson& response, std::string_view body) {
  auto id = response.find("id");
  // Only a float id can be an integer that lost digits, so the body is searched again for no other
  // kind.
  bool wide = id != response.end() && id->is_number_float();
  return reply_text(response, wide ? top_level_wide_id(body) : std::nullopt);
}

// Reads and runs in one step on the calling thread, so a tool call blocks the caller until it is
// done.
std::optional<McpJson> handle_mcp_message(store::ArchiveDb& archive, std::string_view body) {
  auto plan = read_mcp_message(body);
  if (auto* call = std::get_if<ToolCall>(&plan)) return run_tool_call(archive, *call);
  return std::move(std::get<std::optional<McpJson>>(plan));
}

}  // namespace bm::mcp
