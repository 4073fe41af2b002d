// The tool server commands and the client setup texts.
#include "mcp/mcp_commands.h"

#include <cerrno>

#include <fmt/format.h>

#include "store/sources.h"

namespace bm::mcp {

namespace {

// The archive lock is held for the read alone and released on return, so callers can take it again
// for their own steps.
Result<McpConfig> locked_config(store::ArchiveDb& archive) {
  auto lock = archive.lock();
  return load_mcp_config(*lock);
}

// Bytes that are not UTF-8 become U+FFFD.
std::string path_text(const std::filesystem::path& p) {
  // The result is a quoted and escaped JSON string, not a bare path, so it has to be parsed before
  // use as a value. The replace handler matters because dump throws on invalid UTF-8 by default.
  return Json(p.string()).dump(-1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace

std::string mcp_url(uint16_t port) { return fmt::format("http://127.0.0.1:{}/mcp", port); }

Json mcp_status_to_json(const McpStatus& s) {
  Json o = Json::object();
  o["enabled"] = s.enabled;
  o["running"] = s.running;
  o["port"] = s.port;
  o["url"] = mcp_url(s.port);
  o["error"] = json_opt(s.error);
  o["sharedSources"] = s.shared_sources;
  o["withheldSources"] = s.withheld_sources;
  return o;
}

// Combines the saved config, the live listener and the source list. These are read one after
// another, not under one lock, so a change in between can show in one part and not in another.
Result<McpStatus> mcp_status_of(McpServer& server, store::ArchiveDb& archive) {
  BM_TRY(McpConfig config, locked_config(archive));
  McpStatus status;
  status.enabled = config.enabled;
  auto port = server.listener_port();
  status.running = port.has_value();
  // The live port wins over the saved one; while stopped, the status shows the port the next start
  // will try first.
  status.port = port.value_or(config.port);
  std::vector<store::Source> sources;
  {
    // The rows are copied out in a scope of their own, so the lock is gone before they are sorted
    // into names.
    auto lock = archive.lock();
    BM_TRY(sources, store::list_source_rows(*lock));
  }
  for (const auto& s : sources) {
    if (!store::enabled_or_holding_notes(s)) continue;
    // A shared source is listed even when empty, but a withheld one only if it has documents: with
    // 0 documents and no sharing it appears in neither list.
    if (s.cloud_answer)
      status.shared_sources.push_back(s.display_name);
    else if (s.document_count > 0)
      status.withheld_sources.push_back(s.display_name);
  }
  status.error = server.last_error();
  return status;
}

Result<Json> mcp_status(McpServer& server, store::ArchiveDb& archive) {
  BM_TRY(auto status, mcp_status_of(server, archive));
  return mcp_status_to_json(status);
}

// Switches the server and its saved state together. Enabling tries the saved port, then any free
// one if that is taken, and saves the port it got; disabling stops the listener and keeps the
// saved port.
Result<Json> mcp_set_enabled(McpServer& server, const store::ArchiveDbPtr& archive, bool enabled) {
  {
    // Held across the whole switch, so token rotation and setup texts, which take the same lock,
    // never see it half done.
    std::lock_guard op(server.operation_lock());
    BM_TRY(McpConfig config, locked_config(*archive));
    if (enabled) {
      BM_TRY(std::string token, read_mcp_token(server.secrets()));
      auto bound = bind_mcp_listener(server, archive, config.port, token);
      // Only a taken port leads to the second attempt. Any other failure is recorded on the server
      // and returned, with the saved config untouched.
      if (!bound && bound.error().code != EADDRINUSE)
        return fail(record_listen_failure(server, config.port, bound.error()));
      if (!bound) {
        // Someone else holds the port and may have been given the token.
        BM_TRY(token, mint_mcp_token(server.secrets()));
        // Port 0 lets the system pick a free port.
        bound = bind_mcp_listener(server, archive, 0, token);
        if (!bound) return fail(record_listen_failure(server, 0, bound.error()));
      }
      // The lambda limits the archive lock to the save, so it is no longer held if the listener
      // has to be stopped below.
      Status saved = [&] {
        auto lock = archive->lock();
        return save_mcp_config(*lock, *bound, true);
      }();
      if (!saved) {
        // Without this the server would go on running while the saved config does not say so.
        stop_mcp_listener(server);
        return fail(saved.error());
      }
    } else {
      // Stopping comes first, so a failed save returns an error with the listener already told to
      // stop.
      stop_mcp_listener(server);
      auto lock = archive->lock();
      BM_TRY_STATUS(save_mcp_config(*lock, config.port, false));
    }
  }
  // Read after the operation lock is released, so it may already show a later switch.
  return mcp_status(server, *archive);
}

Result<Json> mcp_rotate_token(McpServer& server, store::ArchiveDb& archive) {
  {
    std::lock_guard op(server.operation_lock());
    BM_TRY(std::string token, mint_mcp_token(server.secrets()));
    // A running listener gets the new token through its slot, without a restart. When stopped,
    // storing it is enough, because enabling reads the token from the secrets.
    if (server.listener_port()) server.token_slot()->set(std::move(token));
  }
  return mcp_status(server, archive);
}

std::string claude_code_setup_line(uint16_t port, std::string_view token) {
  return fmt::format(
      "claude mcp add --scope user --transport http brindlemoor {} --header \"Authorization: Bearer {}\"",
      mcp_url(port), token);
}

std::string claude_desktop_setup_json(uint16_t port, std::string_view token,
                                      const std::filesystem::path& helper) {
  Json entry = Json::object();
  entry["args"] = Json::array({"mcp-bridge", mcp_url(port)});
  // Parsing turns the quoted text back into a plain string value; assigning it directly would
  // quote the path twice.
  entry["command"] = Json::parse(path_text(helper));
  // The helper gets the token through its environment, while the URL is passed as an argument.
  entry["env"] = Json{{"BRINDLEMOOR_MCP_TOKEN", std::string(token)}};
  Json doc = {{"mcpServers", {{"brindlemoor", std::move(entry)}}}};
  return doc.dump(2, ' ', false, Json::error_handler_t::replace);
}

// Builds the text for one client, under the operation lock so that port and token belong to the
// same state of the server.
Result<std::string> mcp_setup_text(McpServer& server, store::ArchiveDb& archive,
                                   std::string_view client, bool masked,
                                   const std::filesystem::path& helper) {
  std::lock_guard op(server.operation_lock());
  BM_TRY(McpConfig config, locked_config(archive));
  auto port = server.listener_port();
  auto token = server.token_slot()->get();
  if (!port || !token)
    return fail(AppError::msg("Switch sharing on first; the setup can only be copied while it is running."));
  // The text names the saved port, so with 4000 saved and 4100 live it would send the client to
  // the wrong place.
  if (*port != config.port)
    return fail(AppError::msg("The server is not on its saved port; switch sharing off and on again."));
  std::string shown = masked ? std::string(kTokenMask) : *token;
  if (client == "claude-code") return claude_code_setup_line(config.port, shown);
  if (client == "claude-desktop") return claude_desktop_setup_json(config.port, shown, helper);
  return fail(AppError::msg(fmt::format("unknown client: {}", client)));
}

Result<Json> mcp_copy_setup(McpServer& server, store::ArchiveDb& archive, std::string_view client,
                            const std::filesystem::path& helper, const ClipboardWriter& clipboard) {
  // Unmasked, so this text holds the real token. It goes to the clipboard only; the caller gets a
  // JSON null on success.
  BM_TRY(std::string text, mcp_setup_text(server, archive, client, false, helper));
  Status written = clipboard ? clipboard(text) : fail(AppError::msg("no clipboard"));
  if (!written) return fail(AppError::msg(fmt::format("could not copy: {}", written.error().message())));
  return Json(nullptr);
}

Result<Json> mcp_setup_preview(McpServer& server, store::ArchiveDb& archive, std::string_view client,
                               const std::filesystem::path& helper) {
  // Same text and same refusals as the copy, with the mask in place of the token.
  BM_TRY(std::string text, mcp_setup_text(server, archive, client, true, helper));
  return Json(std::move(text));
}

}  // namespace bm::mcp
