// The five read-only tools an outside assistant may call, by name. Each works
// inside a sharing scope made for the call and checks every note it returns.
#pragma once

#include <string_view>

#include "core/app_error.h"
#include "core/json.h"
#include "mcp/mcp_json.h"
#include "store/archive_db.h"

namespace bm::mcp {

// The tool result envelope {"content":[{"type":"text","text":…}],"isError":…};
// a tool's own failure is an envelope with isError true. Only a name that is
// none of the five is an error: "unknown tool: {name}".
Result<McpJson> call_mcp_tool(store::ArchiveDb& archive, std::string_view name, const Json& args);

// The tools' result objects (before the envelope).
Result<McpJson> find_passages(store::ArchiveDb& archive, const Json& args);
Result<McpJson> search_notes(store::ArchiveDb& archive, const Json& args);
Result<McpJson> read_note(store::ArchiveDb& archive, const Json& args);
Result<McpJson> list_notes(store::ArchiveDb& archive, const Json& args);
Result<McpJson> list_sources(store::ArchiveDb& archive);

// The search snippet as plain text: marks removed, the five entities undone.
std::string plain_snippet(std::string_view html);

}  // namespace bm::mcp
