// The tool server's settings, token and listener lifecycle.
#include "mcp/mcp_server.h"

#include <fcntl.h>

#include <cerrno>

#include <fmt/format.h>

#include "core/json.h"
#include "core/log.h"
#include "store/settings_kv.h"

namespace bm::mcp {

namespace {

// Stores the tool server's settings and token, and starts and stops its listener. At launch,
// start_mcp_server takes the operation lock, loads the settings, reads or mints the token and
// passes port and token to bind_mcp_listener, which stops any earlier listener before it binds.
// Connections share one token slot with the server, so emptying it takes effect even while a
// listener is slow to stop. The last error is cleared by a stop or a successful bind and set after
// a failure, so its order relative to those calls matters.
std::shared_ptr<spdlog::logger> logger() { return log::get("brindlemoor.mcp"); }

constexpr auto kStopWait = std::chrono::seconds(3);

// Starts from the defaults and gives up on the first member with a wrong type or range. The caller
// then drops the whole value: {"enabled":true,"port":70000} reads as sharing off, not as on with
// the default port.
std::optional<McpConfig> read_config(const Json& v) {
  McpConfig c;
  auto read_enabled = [&](const Json& e) {
    if (!e.is_boolean()) return false;
    c.enabled = e.get<bool>();
    return true;
  };
  auto read_port = [&](const Json& p) {
    // Accepts integers from 0 to 65535; 8080.0 is a float and is refused.
    if (!p.is_number_integer() || p.get<int64_t>() < 0 || p.get<int64_t>() > 65535) return false;
    c.port = static_cast<uint16_t>(p.get<int64_t>());
    return true;
  };
  if (v.is_array()) {
    if (v.size() != 2 || !read_enabled(v[0]) || !read_port(v[1])) return std::nullopt;
    return c;
  }
  if (!v.is_object()) return std::nullopt;
  if (auto it = v.find("enabled"); it != v.end() && !read_enabled(*it)) return std::nullopt;
  if (auto it = v.find("port"); it != v.end() && !read_port(*it)) return std::nullopt;
  return c;
}

}  // namespace

McpConfig parse_mcp_config(std::string_view text) {
  // Strict reading refuses a member given twice and text after the value.
  auto v = parse_json_strict(text);
  if (!v) return {};
  return read_config(*v).value_or(McpConfig{});
}

std::string mcp_config_text(const McpConfig& config) {
  return fmt::format(R"({{"enabled":{},"port":{}}})", config.enabled, config.port);
}

Result<McpConfig> load_mcp_config(store::Connection& conn) {
  BM_TRY(auto text, store::settings_kv_get(conn, kMcpSettingsKey));
  return text ? parse_mcp_config(*text) : McpConfig{};
}

// Takes the port before the switch, the reverse of the member order in McpConfig.
Status save_mcp_config(store::Connection& conn, uint16_t port, bool enabled) {
  return store::upsert_setting(conn, kMcpSettingsKey, mcp_config_text({enabled, port}));
}

McpServer::McpServer(std::shared_ptr<store::SecretStore> secrets) : secrets_(std::move(secrets)) {}

McpServer::~McpServer() {
  // Joined first, since a launch still under way could start a listener after the stop below.
  if (launch_thread_.joinable()) launch_thread_.join();
  stop_mcp_listener(*this);
  // Follows the stop, which may have just added a listener to this list.
  abandoned_.clear();
  // The pool goes last because the listeners were started with a reference to it.
  pool_.reset();
}

std::optional<uint16_t> McpServer::listener_port() const {
  std::lock_guard lock(listener_mu_);
  return listener_ ? std::optional<uint16_t>(listener_->port()) : std::nullopt;
}

std::optional<std::string> McpServer::last_error() const {
  std::lock_guard lock(error_mu_);
  return last_error_;
}

void McpServer::set_last_error(std::optional<std::string> text) {
  std::lock_guard lock(error_mu_);
  last_error_ = std::move(text);
}

void McpServer::launch(store::ArchiveDbPtr archive) {
  // A finished thread stays joinable until it is joined, so only the first launch of a server's
  // life does anything.
  if (launch_thread_.joinable()) return;
  launch_thread_ = std::thread([this, archive = std::move(archive)] { start_mcp_server(*this, archive); });
}

// The token is returned only once the keyring has taken it. The token slot is untouched, so a
// running listener keeps the old token until it is bound again or the slot is set.
Result<std::string> mint_mcp_token(store::SecretStore& secrets) {
  unsigned char bytes[32];
  {
    UniqueFd fd(::open("/dev/urandom", O_RDONLY | O_CLOEXEC));
    if (!fd) return fail(AppError::io_errno(errno));
    size_t got = 0;
    while (got < sizeof bytes) {
      // A read may deliver fewer bytes than asked for, so the loop goes on until all 32 are there;
      // a signal only causes another try.
      ssize_t n = ::read(fd.get(), bytes + got, sizeof bytes - got);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return fail(n == 0 ? AppError::io("/dev/urandom ended early") : AppError::io_errno(errno));
      got += static_cast<size_t>(n);
    }
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string token;
  token.reserve(64);
  for (unsigned char b : bytes) {
    // High half first: the byte 0xAF becomes "af".
    token += kHex[b >> 4];
    token += kHex[b & 15];
  }
  BM_TRY(auto entry, store::keychain_entry_for_account(secrets, store::kMcpTokenAccount));
  BM_TRY_STATUS(entry.write(token));
  return token;
}

Result<std::string> read_mcp_token(store::SecretStore& secrets) {
  BM_TRY(auto entry, store::keychain_entry_for_account(secrets, store::kMcpTokenAccount));
  // A keyring that cannot be read is an error, not a reason to mint, so a passing failure does not
  // replace the token clients already hold.
  BM_TRY(auto stored, entry.read());
  if (stored && stored->size() == 64) return *stored;
  return mint_mcp_token(secrets);
}

std::expected<uint16_t, SocketError> bind_mcp_listener(McpServer& server, store::ArchiveDbPtr archive,
                                                       uint16_t port, const std::string& token) {
  // Stopping first frees the port for a rebind to the same number. If the bind then fails, no
  // listener runs and the token slot stays empty.
  stop_mcp_listener(server);
  auto listener = McpListener::bind(port);
  if (!listener) return std::unexpected(listener.error());
  uint16_t bound = (*listener)->port();
  // The context holds the slot itself rather than a copy of the token, so later changes reach
  // connections already open.
  auto context = std::make_shared<ConnectionContext>(ConnectionContext{std::move(archive), server.token_, bound});
  ConnectionPool* pool;
  {
    std::lock_guard lock(server.pool_mu_);
    // One pool serves every later listener, so limits changed after this point have no effect on
    // it.
    if (!server.pool_) server.pool_ = std::make_unique<ConnectionPool>(server.limits_);
    pool = server.pool_.get();
  }
  // Set before the listener starts, so that its first request already finds the token, and after
  // the bind, so that a failed one leaves the slot empty.
  server.token_->set(token);
  (*listener)->start(std::move(context), *pool);
  {
    std::lock_guard lock(server.listener_mu_);
    server.listener_ = std::move(*listener);
  }
  server.set_last_error(std::nullopt);
  return bound;
}

AppError record_listen_failure(McpServer& server, uint16_t port, const SocketError& error) {
  std::string text = fmt::format("could not listen on 127.0.0.1:{}: {}", port, error.text);
  server.set_last_error(text);
  return AppError::msg(std::move(text));
}

void stop_mcp_listener(McpServer& server) {
  // From here every request on any connection gets 503.
  server.token_->clear();
  server.set_last_error(std::nullopt);
  // Held through the wait below, so listener_port() can block for up to three seconds.
  std::lock_guard lock(server.listener_mu_);
  if (!server.listener_) return;
  auto listener = std::move(server.listener_);
  if (listener->stop(kStopWait)) return;  // joined as it is dropped
  logger()->warn("mcp listener did not confirm it stopped port={}", listener->port());
  // Kept rather than dropped, because dropping it would join its thread here and could block
  // without limit.
  server.abandoned_.push_back(std::move(listener));
}

void start_mcp_server(McpServer& server, store::ArchiveDbPtr archive) {
  std::lock_guard op(server.operation_lock());
  // The archive lock ends with this lambda, so the keyring and socket work below does not hold up
  // the archive.
  Result<McpConfig> config = [&] {
    auto lock = archive->lock();
    return load_mcp_config(*lock);
  }();
  if (!config) {
    logger()->warn("mcp settings unreadable error={}", config.error().message());
    return;
  }
  if (!config->enabled) return;
  auto token = read_mcp_token(server.secrets());
  if (!token) {
    server.set_last_error(
        fmt::format("the token could not be read from the keyring: {}", token.error().message()));
    logger()->warn("mcp token unavailable error={}", token.error().message());
    return;
  }
  auto bound = bind_mcp_listener(server, archive, config->port, *token);
  if (bound) return;
  // Whoever holds the port may have been handed the token: it is replaced,
  // and clients must be set up again.
  if (bound.error().code == EADDRINUSE) {
    if (auto minted = mint_mcp_token(server.secrets()); !minted)
      logger()->warn("could not rotate the mcp token after a port collision error={}",
                     minted.error().message());
  }
  // Must follow the bind attempt, which clears the last error as it stops the old listener.
  record_listen_failure(server, config->port, bound.error());
  logger()->warn("mcp server did not start error={}", bound.error().text);
}

}  // namespace bm::mcp
