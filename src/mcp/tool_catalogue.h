// What an assistant is told about the five tools on tools/list: names, titles,
// descriptions written for a language model, argument schemas and hints. The
// texts are part of the product: assistants choose and chain tools by them.
#pragma once

#include "mcp/mcp_json.h"

namespace bm::mcp {

// The five definitions in their fixed order; built from constants each call.
McpJson mcp_tool_definitions();

}  // namespace bm::mcp
