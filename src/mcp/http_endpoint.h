// The tool server's HTTP side: a listening socket on 127.0.0.1 with its own
// accept thread, and a connection pool that outlives listeners, so a
// kept-alive connection opened before a stop is answered 503 (not dropped)
// until its client leaves or it idles out.
//
// Connections are served on an asio event loop, so an open connection costs a
// socket and a buffer, never a thread: a slow or idle client cannot keep a
// valid request waiting. Every connection runs against deadlines (the whole
// head, the body at a minimum rate, the idle time between requests, each
// answer's write), and past the connection cap a new connection is refused at
// once. The request head is read by our own parser, which keeps every byte
// the client sent, so the guard judges the header values and the path
// exactly as they came. Connections are served by event loops, one each up
// to a limit; the protocol's own methods are answered on the loop, tool
// calls on a small blocking pool.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "core/json_top_level.h"
#include "core/unique_fd.h"
#include "mcp/token_slot.h"
#include "store/archive_db.h"

namespace bm::mcp {

class McpEndpoint;

inline constexpr size_t kBodyLimit = kToolServerBodyLimit;
// Requests served on one connection before it is closed.
inline constexpr size_t kKeepAliveRequests = 100'000;

// What one connection may hold of the server.
struct ConnectionLimits {
  // The whole request head, counted from the moment the connection is ready
  // for it (accepted, or the previous answer written): this is also how long
  // a kept-alive connection may sit idle.
  std::chrono::milliseconds head_timeout{5000};
  // A body gets this much time plus its length at the minimum rate.
  std::chrono::milliseconds body_grace{5000};
  size_t body_bytes_per_second = 64 * 1024;
  // An answer the client does not read within this is dropped with the
  // connection.
  std::chrono::milliseconds write_timeout{5000};
  // Connections open at once; one more is answered 503 and closed.
  size_t max_connections = 512;
  // Event loops at most, each on a thread of its own and made when first
  // needed: a connection gets one of its own while fewer run, else shares the
  // least busy. The protocol's own methods are answered on the loop.
  size_t loops = 64;
  // Threads of the tool calls.
  size_t workers = 4;
};

// What every connection of one listener shares.
struct ConnectionContext {
  store::ArchiveDbPtr archive;
  std::shared_ptr<TokenSlot> token;
  uint16_t port = 0;
};

// A failed socket call: errno and the system's text.
struct SocketError {
  int code = 0;
  std::string text;
};

// One request head as the client sent it: header values keep every byte
// after the blanks that follow the colon (trailing blanks included), and the
// path is the target up to "?", not decoded.
struct RequestHead {
  std::string method;
  std::string path;
  int minor_version = 1;
  std::vector<std::pair<std::string, std::string>> headers;
  // The first value of a header (ASCII case ignored in the name), or none.
  std::optional<std::string_view> first(std::string_view name) const;
};

// Parses the head (the bytes before the empty line, without it); none when
// it is not a well-formed HTTP/1.0 or 1.1 request head.
std::optional<RequestHead> parse_request_head(std::string_view head);

// Runs connections on its event loop and the JSON-RPC work on its blocking
// pool; its destruction closes every open connection and joins the threads.
class ConnectionPool {
 public:
  explicit ConnectionPool(ConnectionLimits limits = {});
  ~ConnectionPool();
  ConnectionPool(const ConnectionPool&) = delete;
  ConnectionPool& operator=(const ConnectionPool&) = delete;
  // Serves the accepted socket until the connection ends; past the
  // connection cap it is answered 503 and closed at once.
  void serve(UniqueFd socket, std::shared_ptr<McpEndpoint> endpoint);

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

// One listening socket and its accept thread.
class McpListener {
 public:
  // Binds 127.0.0.1:port (0 = any free port) with address reuse, backlog 128.
  static std::expected<std::unique_ptr<McpListener>, SocketError> bind(uint16_t port);
  ~McpListener();
  uint16_t port() const { return port_; }
  // Starts accepting; connections go to the pool with the context.
  void start(std::shared_ptr<const ConnectionContext> context, ConnectionPool& pool);
  // Asks the accept thread to close the socket and end; true when it confirmed
  // within `wait`. The thread is joined either way by the destructor.
  bool stop(std::chrono::milliseconds wait);

 private:
  McpListener(UniqueFd socket, UniqueFd stop, uint16_t port)
      : socket_(std::move(socket)), stop_(std::move(stop)), port_(port) {}
  void accept_loop(std::shared_ptr<McpEndpoint> endpoint, ConnectionPool* pool);

  UniqueFd socket_;  // closed by the accept thread before it confirms
  UniqueFd stop_;    // eventfd: the stop signal
  uint16_t port_;
  std::mutex mu_;
  std::condition_variable confirmed_cv_;
  bool confirmed_ = false;
  std::thread thread_;
};

}  // namespace bm::mcp
