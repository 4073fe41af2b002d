// Dispatch of a tool call by exact name and the result envelope.
#include "mcp/tool_calls.h"

#include <fmt/format.h>

namespace bm::mcp {

namespace {
McpJson envelope(std::string text, bool is_error) {
  McpJson item = {{"type", "text"}, {"text", std::move(text)}};
  return {{"content", McpJson::array({std::move(item)})}, {"isError", is_error}};
}
}  // namespace

Result<McpJson> call_mcp_tool(store::ArchiveDb& archive, std::string_view name, const Json& args) {
  static const Json kNoArgs = Json::object();
  // Null, an array or any other non-object counts as no arguments, so each tool can look up keys
  // without checking the type. The static object keeps the reference valid.
  const Json& a = args.is_object() ? args : kNoArgs;
  Result<McpJson> out;
  if (name == "find_passages")
    out = find_passages(archive, a);
  else if (name == "search_notes")
    out = search_notes(archive, a);
  else if (name == "read_note")
    out = read_note(archive, a);
  else if (name == "list_notes")
    out = list_notes(archive, a);
  else if (name == "list_sources")
    out = list_sources(archive);
  else
    return fail(AppError::msg(fmt::format("unknown tool: {}", name)));
  // A tool's failure becomes ordinary text the assistant can read; the result object itself
  // travels as a JSON string inside the text item.
  if (!out) return envelope(out.error().message(), true);
  return envelope(pretty_text(*out), false);
}

}  // namespace bm::mcp
