// The static tool catalogue.
#include "mcp/tool_catalogue.h"

#include <initializer_list>
#include <string>

namespace bm::mcp {

namespace {

// integer_schema(1, 20, 8) gives minimum 1, maximum 20 and default 8. Without a maximum the key is
// left out, as for the offsets.
McpJson integer_schema(int64_t minimum, std::optional<int64_t> maximum, int64_t def) {
  McpJson s = {{"type", "integer"}, {"minimum", minimum}, {"default", def}};
  if (maximum) s["maximum"] = *maximum;
  return s;
}

// A null description leaves the key out instead of sending a null.
McpJson string_schema(const char* description = nullptr) {
  McpJson s = {{"type", "string"}};
  if (description) s["description"] = description;
  return s;
}

McpJson tool(const char* name, const char* title, const char* description, McpJson properties,
             std::initializer_list<const char*> required) {
  McpJson schema = {{"type", "object"}, {"properties", std::move(properties)}};
  // A tool without mandatory arguments gets no "required" key at all, as with list_notes and
  // list_sources.
  if (required.size() > 0) {
    McpJson req = McpJson::array();
    for (const char* r : required) req.push_back(r);
    schema["required"] = std::move(req);
  }
  // The hints are the same for each tool built here, so a tool that changes notes or reaches
  // outside the archive could not use this helper unchanged.
  return {{"name", name},
          {"title", title},
          {"description", description},
          {"inputSchema", std::move(schema)},
          {"annotations", {{"readOnlyHint", true}, {"openWorldHint", false}}}};
}

}  // namespace

// Each name must match a string tested in call_mcp_tool exactly; one that differs would be offered
// to the assistant and then refused as unknown.
McpJson mcp_tool_definitions() {
  McpJson tools = McpJson::array();
  tools.push_back(tool(
      "find_passages", "Find passages that answer a question",
      "Best first call for any question about the user's notes. Runs Brindlemoor's own retrieval "
      "(keywords, identifiers and, when the embedding model is installed, meaning) and returns the "
      "passages that clear its relevance threshold, each with full text, speaker, time or page, and "
      "a brindlemoor:// link that opens that exact moment. An empty list means nothing in the shared "
      "archive covers the question \u2014 say so rather than guessing.",
      {{"question", string_schema("The question, in natural language.")},
       {"limit", integer_schema(1, 20, 8)}},
      {"question"}));
  // The wording of the dates mirrors search_notes: "after" includes its day, while "before"
  // excludes it through the subtraction of one there. The limits 50 and 10 are repeated in its
  // limit_arg call.
  tools.push_back(tool(
      "search_notes", "Search notes",
      "Search-as-you-type over every shared note: ranked hits with a short snippet each, including "
      "weak matches. Use it to locate notes by a word, a name, an identifier or a date range; use "
      "find_passages to answer a question.",
      {{"query", string_schema()},
       {"after", string_schema("Only notes captured on or after this date, YYYY-MM-DD (local time).")},
       {"before", string_schema("Only notes captured before this date, YYYY-MM-DD (local time).")},
       {"limit", integer_schema(1, 50, 10)}},
      {"query"}));
  // Only docId is mandatory. The offset defaults to 0, so a first call can leave it out and later
  // calls pass nextOffset.
  tools.push_back(tool(
      "read_note", "Read a note",
      "The full text of one note, line by line, with timestamps and speakers for recordings or page "
      "numbers for handwriting. Long notes come back in pages: pass the returned nextOffset to "
      "continue.",
      {{"docId", string_schema()},
       {"offset", integer_schema(0, std::nullopt, 0)},
       {"limit", integer_schema(1, 400, 200)}},
      {"docId"}));
  // With nothing required, an empty argument object is a valid call, which is also what
  // call_mcp_tool substitutes for arguments that are not an object.
  tools.push_back(tool(
      "list_notes", "List notes",
      "Notes newest first, optionally from one source or a date range, with title, source, date, "
      "length and a one-line preview.",
      {{"source", string_schema("A source id from list_sources, or a name only one source has.")},
       {"after", string_schema("YYYY-MM-DD, local time.")},
       {"before", string_schema("YYYY-MM-DD, local time.")},
       {"limit", integer_schema(1, 100, 25)},
       {"offset", integer_schema(0, std::nullopt, 0)}},
      {}));
  // The explicit empty object keeps "properties" present in the schema as an object. call_mcp_tool
  // passes this tool no arguments, so one declared here would have no effect until its signature
  // changes too.
  tools.push_back(tool(
      "list_sources", "List sources",
      "Where the notes come from (recorders, tablets, folders), how many notes each holds, and "
      "whether each is shared with AI apps. A source that is not shared is invisible to every other "
      "tool.",
      McpJson::object(), {}));
  return tools;
}

}  // namespace bm::mcp
