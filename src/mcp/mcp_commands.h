// The front-end commands of the sharing section: the tool server's status,
// switching sharing on and off, rotating the token, and the setup texts of
// the two outside clients (copied whole, or shown with the token masked).
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/app_error.h"
#include "core/json.h"
#include "mcp/mcp_server.h"
#include "store/archive_db.h"

namespace bm::mcp {

// Sixteen bullets in place of the token.
inline constexpr const char* kTokenMask =
    "\u2022\u2022\u2022\u2022\u2022\u2022\u2022\u2022\u2022\u2022\u2022\u2022\u2022\u2022\u2022\u2022";

struct McpStatus {
  bool enabled = false;
  bool running = false;
  uint16_t port = kDefaultMcpPort;
  std::optional<std::string> error;
  std::vector<std::string> shared_sources;
  std::vector<std::string> withheld_sources;
};

// Keys enabled, running, port, url, error, sharedSources, withheldSources.
Json mcp_status_to_json(const McpStatus& s);
std::string mcp_url(uint16_t port);

Result<McpStatus> mcp_status_of(McpServer& server, store::ArchiveDb& archive);

// The command bodies; each answers the command's JSON result.
Result<Json> mcp_status(McpServer& server, store::ArchiveDb& archive);
Result<Json> mcp_set_enabled(McpServer& server, const store::ArchiveDbPtr& archive, bool enabled);
Result<Json> mcp_rotate_token(McpServer& server, store::ArchiveDb& archive);

// The two setup texts.
std::string claude_code_setup_line(uint16_t port, std::string_view token);
std::string claude_desktop_setup_json(uint16_t port, std::string_view token,
                                      const std::filesystem::path& helper);
// The setup text of a client while the server runs on its saved port.
Result<std::string> mcp_setup_text(McpServer& server, store::ArchiveDb& archive,
                                   std::string_view client, bool masked,
                                   const std::filesystem::path& helper);

// Writes text to the system clipboard, or fails with the clipboard's reason.
using ClipboardWriter = std::function<Status(const std::string& text)>;
Result<Json> mcp_copy_setup(McpServer& server, store::ArchiveDb& archive, std::string_view client,
                            const std::filesystem::path& helper, const ClipboardWriter& clipboard);
Result<Json> mcp_setup_preview(McpServer& server, store::ArchiveDb& archive, std::string_view client,
                               const std::filesystem::path& helper);

}  // namespace bm::mcp
