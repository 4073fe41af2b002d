// The tool server's HTTP side: a listening socket on 127.0.0.1 with its own
// accept thread, and a pool of connection tasks that outlives listeners, so a
// kept-alive connection opened before a stop is answered 503 (not dropped)
// until its client leaves or it idles out. Requests are parsed by cpp-httplib;
// every request meets the guard before its body is read.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "core/unique_fd.h"
#include "mcp/token_slot.h"
#include "store/archive_db.h"

namespace httplib {
class ThreadPool;
}

namespace bm::mcp {

class McpEndpoint;

// Connection limits: cpp-httplib holds a pool thread per kept-alive connection.
inline constexpr int kIdleKeepAliveSeconds = 30;
inline constexpr int kReadTimeoutSeconds = 30;
inline constexpr size_t kConnectionThreads = 64;
inline constexpr size_t kKeepAliveRequests = 100'000;
inline constexpr size_t kBodyLimit = 1'048'576;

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

// Runs connection tasks; its destruction ends every open connection and joins
// the threads.
class ConnectionPool {
 public:
  explicit ConnectionPool(size_t threads = kConnectionThreads);
  ~ConnectionPool();
  ConnectionPool(const ConnectionPool&) = delete;
  ConnectionPool& operator=(const ConnectionPool&) = delete;
  // Serves the accepted socket until the connection ends.
  void serve(UniqueFd socket, std::shared_ptr<McpEndpoint> endpoint);

 private:
  UniqueFd shutdown_;  // an eventfd every connection polls beside its socket
  std::unique_ptr<httplib::ThreadPool> pool_;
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
