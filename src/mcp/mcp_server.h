// The tool server's lifecycle: its stored settings, the bearer token in the
// keyring, the one McpServer of the process (token slot, operation lock,
// running listener, last error) and starting and stopping the listener on
// 127.0.0.1. The launch start runs on a thread the server owns; destroying
// the server stops the listener, ends every connection and joins its threads.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/app_error.h"
#include "mcp/http_endpoint.h"
#include "mcp/token_slot.h"
#include "store/archive_db.h"
#include "store/secrets.h"

namespace bm::mcp {

inline constexpr uint16_t kDefaultMcpPort = 47319;
inline constexpr const char* kMcpSettingsKey = "mcp";

struct McpConfig {
  bool enabled = false;
  uint16_t port = kDefaultMcpPort;
  bool operator==(const McpConfig&) const = default;
};

// An object (members optional, unknown ones ignored) or [enabled, port];
// anything unreadable is the defaults.
McpConfig parse_mcp_config(std::string_view text);
// {"enabled":…,"port":…}
std::string mcp_config_text(const McpConfig& config);
// The caller holds the archive lock.
Result<McpConfig> load_mcp_config(store::Connection& conn);
Status save_mcp_config(store::Connection& conn, uint16_t port, bool enabled);

class McpServer {
 public:
  explicit McpServer(std::shared_ptr<store::SecretStore> secrets);
  ~McpServer();
  McpServer(const McpServer&) = delete;
  McpServer& operator=(const McpServer&) = delete;

  store::SecretStore& secrets() { return *secrets_; }
  // Held by the launch start, switching, rotation and the setup texts.
  std::mutex& operation_lock() { return operation_; }
  const std::shared_ptr<TokenSlot>& token_slot() const { return token_; }
  // The running listener's port.
  std::optional<uint16_t> listener_port() const;
  std::optional<std::string> last_error() const;
  void set_last_error(std::optional<std::string> text);

  // What each connection may hold; read when the first listener starts.
  void set_connection_limits(ConnectionLimits limits) { limits_ = limits; }

  // Runs start_mcp_server on a thread of the server's own.
  void launch(store::ArchiveDbPtr archive);

 private:
  friend std::expected<uint16_t, SocketError> bind_mcp_listener(McpServer&, store::ArchiveDbPtr,
                                                                uint16_t, const std::string&);
  friend void stop_mcp_listener(McpServer&);

  std::shared_ptr<store::SecretStore> secrets_;
  std::shared_ptr<TokenSlot> token_ = std::make_shared<TokenSlot>();
  std::mutex operation_;
  mutable std::mutex listener_mu_;
  std::unique_ptr<McpListener> listener_;
  // Listeners that did not confirm their stop in time; joined at the end.
  std::vector<std::unique_ptr<McpListener>> abandoned_;
  mutable std::mutex error_mu_;
  std::optional<std::string> last_error_;
  // Made with the first listener; outlives listeners (see http_endpoint.h).
  std::mutex pool_mu_;
  std::unique_ptr<ConnectionPool> pool_;
  ConnectionLimits limits_;
  std::thread launch_thread_;
};

// The stored 64-character token; a missing one or one of another length is
// replaced by a new one.
Result<std::string> read_mcp_token(store::SecretStore& secrets);
// 32 bytes of /dev/urandom as 64 lower-case hex digits, stored in the keyring.
Result<std::string> mint_mcp_token(store::SecretStore& secrets);
// Stops a running listener, then binds 127.0.0.1:port and serves with the
// token; answers the bound port.
std::expected<uint16_t, SocketError> bind_mcp_listener(McpServer& server, store::ArchiveDbPtr archive,
                                                       uint16_t port, const std::string& token);
// "could not listen on 127.0.0.1:{port}: {text}", also kept as the last error.
AppError record_listen_failure(McpServer& server, uint16_t port, const SocketError& error);
// Empties the token slot first, then stops the listener (waiting up to 3 s).
void stop_mcp_listener(McpServer& server);
// The launch start: nothing unless sharing is on; never moves to another port.
void start_mcp_server(McpServer& server, store::ArchiveDbPtr archive);

}  // namespace bm::mcp
