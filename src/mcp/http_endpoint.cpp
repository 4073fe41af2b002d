// The listener, the connection pool and the per-request guard and handler.
// cpp-httplib parses each request (its protected process_request); the
// connection loop and the socket stream are ours so that connections are not
// tied to a listener's life and a refused request's unread body ends its
// connection instead of being parsed as the next request.
#include "mcp/http_endpoint.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>

#include <charconv>
#include <cstring>
#include <ctime>
#include <utility>

#include <httplib.h>

#include "core/log.h"
#include "mcp/jsonrpc.h"
#include "mcp/mcp_json.h"
#include "mcp/request_guard.h"

namespace bm::mcp {

namespace {

std::shared_ptr<spdlog::logger> logger() { return log::get("brindlemoor.mcp"); }

constexpr int kWriteTimeoutMs = 5000;
// How long a connection closed with an unread body keeps discarding what the
// client still sends, so the answer is not lost to a reset.
constexpr int kLingerMs = 1000;

// Set by the guard when it answers without reading a body the request has;
// the connection then ends after the answer. Connection tasks run one
// request at a time on their own pool thread.
thread_local bool t_body_unread = false;

SocketError socket_error(int code) { return SocketError{code, std::strerror(code)}; }

// Waits until fd is readable (true) or the timeout, an error or the pool's
// shutdown comes first (false).
bool wait_readable(int fd, int shutdown_fd, int timeout_ms) {
  pollfd fds[2] = {{fd, POLLIN, 0}, {shutdown_fd, POLLIN, 0}};
  while (true) {
    int n = ::poll(fds, shutdown_fd >= 0 ? 2 : 1, timeout_ms);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    if (shutdown_fd >= 0 && (fds[1].revents & POLLIN)) return false;
    return (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0;
  }
}

// A blocking socket read through a small buffer (the request parser reads
// the head a byte at a time).
class SocketStream final : public httplib::Stream {
 public:
  SocketStream(int fd, int shutdown_fd) : fd_(fd), shutdown_fd_(shutdown_fd) {}

  bool buffered() const { return off_ < len_; }
  bool is_readable() const override {
    return buffered() || wait_readable(fd_, shutdown_fd_, kReadTimeoutSeconds * 1000);
  }
  bool is_writable() const override {
    pollfd p{fd_, POLLOUT, 0};
    return ::poll(&p, 1, kWriteTimeoutMs) > 0 && (p.revents & POLLOUT);
  }
  // The connection loop has just seen the socket readable.
  void mark_readable() { known_readable_ = true; }
  ssize_t read(char* ptr, size_t size) override {
    if (!buffered()) {
      if (!std::exchange(known_readable_, false) && !is_readable()) return -1;
      ssize_t n = ::recv(fd_, buf_, sizeof buf_, 0);
      if (n <= 0) return n;
      off_ = 0;
      len_ = static_cast<size_t>(n);
    }
    size_t take = std::min(size, len_ - off_);
    std::memcpy(ptr, buf_ + off_, take);
    off_ += take;
    return static_cast<ssize_t>(take);
  }
  // Waits for room only when the socket buffer is full.
  ssize_t write(const char* ptr, size_t size) override {
    ssize_t n = ::send(fd_, ptr, size, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n >= 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) return n;
    if (!is_writable()) return -1;
    return ::send(fd_, ptr, size, MSG_NOSIGNAL | MSG_DONTWAIT);
  }
  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    address(::getpeername, ip, port);
  }
  void get_local_ip_and_port(std::string& ip, int& port) const override {
    address(::getsockname, ip, port);
  }
  socket_t socket() const override { return fd_; }

 private:
  void address(int (*get)(int, sockaddr*, socklen_t*), std::string& ip, int& port) const {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    if (get(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) return;
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &a.sin_addr, text, sizeof text);
    ip = text;
    port = ntohs(a.sin_port);
  }

  int fd_;
  int shutdown_fd_;
  char buf_[4096];
  size_t off_ = 0;
  size_t len_ = 0;
  bool known_readable_ = false;
};

// The first value of each header the guard and the body check read, in one
// pass (the library's own lookups compare names through the locale).
struct RequestHeads {
  GuardHeaders guard;
  std::optional<std::string> content_length;
  bool chunked_or_coded = false;
};

RequestHeads read_heads(const httplib::Request& req) {
  RequestHeads h;
  auto take = [](std::optional<std::string>& slot, const std::string& value) {
    if (!slot) slot = value;
  };
  for (const auto& [name, value] : req.headers) {
    if (ascii_iequal(name, "Host")) take(h.guard.host, value);
    else if (ascii_iequal(name, "Origin")) take(h.guard.origin, value);
    else if (ascii_iequal(name, "Authorization")) take(h.guard.authorization, value);
    else if (ascii_iequal(name, "mcp-protocol-version")) take(h.guard.protocol_version, value);
    else if (ascii_iequal(name, "Content-Length")) take(h.content_length, value);
    else if (ascii_iequal(name, "Transfer-Encoding")) h.chunked_or_coded = true;
  }
  return h;
}

bool has_body(const RequestHeads& h) {
  return h.chunked_or_coded || (h.content_length && !h.content_length->empty() && *h.content_length != "0");
}

// A declared length over the body limit.
bool declares_too_much(const RequestHeads& h) {
  if (!h.content_length) return false;
  const std::string& text = *h.content_length;
  uint64_t len = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), len);
  return ec == std::errc::result_out_of_range || (ec == std::errc() && len > kBodyLimit);
}

// Formatted once a second per connection thread: the C library's time
// conversion takes a process-wide lock.
const std::string& http_date() {
  thread_local std::time_t cached_second = -1;
  thread_local std::string cached;
  std::time_t now = std::time(nullptr);
  if (now != cached_second) {
    std::tm tm{};
    gmtime_r(&now, &tm);
    char out[64];
    std::strftime(out, sizeof out, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    cached = out;
    cached_second = now;
  }
  return cached;
}

}  // namespace

// One listener's request handling: the guard in the pre-routing handler
// (before any body byte is read) and the JSON-RPC work for POST /mcp.
class McpEndpoint : public httplib::Server {
 public:
  explicit McpEndpoint(std::shared_ptr<const ConnectionContext> context)
      : context_(std::move(context)) {
    set_payload_max_length(kBodyLimit);
    // What the Keep-Alive answer header announces; the loop below enforces it.
    set_keep_alive_max_count(kKeepAliveRequests);
    set_keep_alive_timeout(kIdleKeepAliveSeconds);
    set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
      return refuse(req, res) ? HandlerResponse::Handled : HandlerResponse::Unhandled;
    });
    // A client waiting for "100 Continue" hears the refusal before sending.
    set_expect_100_continue_handler([this](const httplib::Request& req, httplib::Response& res) {
      return refuse(req, res) ? res.status : 100;
    });
    set_exception_handler([](const httplib::Request&, httplib::Response& res, std::exception_ptr ep) {
      std::string what = "unknown";
      try {
        if (ep) std::rethrow_exception(ep);
      } catch (const std::exception& e) {
        what = e.what();
      } catch (...) {
      }
      logger()->error("mcp handler panicked error={}", what);
      res.status = 500;
      res.body.clear();
    });
    Post("/mcp", [this](const httplib::Request& req, httplib::Response& res,
                        const httplib::ContentReader& reader) { answer(req, res, reader); });
  }

  // Serves one connection until the client leaves, it idles out, a request
  // leaves its body unread, or the pool shuts down.
  void serve(int fd, int shutdown_fd) {
    SocketStream stream(fd, shutdown_fd);
    for (size_t left = kKeepAliveRequests; left > 0; --left) {
      if (!stream.buffered()) {
        if (!wait_readable(fd, shutdown_fd, kIdleKeepAliveSeconds * 1000)) break;
        stream.mark_readable();
      }
      t_body_unread = false;
      bool closed = false;
      bool ok = process_request(stream, left == 1, closed, nullptr);
      if (t_body_unread) {
        linger(fd, shutdown_fd);
        break;
      }
      if (!ok || closed) break;
    }
  }

 private:
  // True when the request was answered here: 503 while stopped, a guard
  // refusal, or 413 for a declared body over the limit.
  bool refuse(const httplib::Request& req, httplib::Response& res) {
    res.set_header("Date", http_date());
    RequestHeads heads = read_heads(req);
    bool body = has_body(heads);
    auto token = context_->token->get();
    if (!token) {
      res.status = 503;
    } else {
      auto refusal = check_mcp_request(req.method, req.path, heads.guard, context_->port, *token);
      if (refusal) {
        logger()->debug("mcp request refused refusal={}", refusal_name(*refusal));
        res.status = refusal_status(*refusal);
        if (*refusal == McpRefusal::Method) res.set_header("Allow", "POST");
        if (*refusal == McpRefusal::Token) res.set_header("WWW-Authenticate", "Bearer");
      } else if (declares_too_much(heads)) {
        res.status = 413;
      } else {
        t_body_unread = body;
        return false;
      }
    }
    if (body) {
      t_body_unread = true;
      res.set_header("Connection", "close");
    }
    return true;
  }

  void answer(const httplib::Request&, httplib::Response& res, const httplib::ContentReader& reader) {
    std::string body;
    bool over = false;
    bool read = reader([&](const char* data, size_t len) {
      if (body.size() + len > kBodyLimit) {
        over = true;
        return false;
      }
      body.append(data, len);
      return true;
    });
    if (!read || over) {
      res.status = 413;
      res.set_header("Connection", "close");
      return;
    }
    t_body_unread = false;
    auto reply = handle_mcp_message(*context_->archive, body);
    if (!reply) {
      res.status = 202;
      return;
    }
    res.status = 200;
    res.set_content(compact_text(*reply), "application/json");
  }

  // Half-closes and discards what the client still sends for a moment, so
  // closing with unread data does not reset the answer away.
  static void linger(int fd, int shutdown_fd) {
    ::shutdown(fd, SHUT_WR);
    char sink[16384];
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kLingerMs);
    while (true) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                      deadline - std::chrono::steady_clock::now()).count();
      if (left <= 0 || !wait_readable(fd, shutdown_fd, static_cast<int>(left))) break;
      if (::recv(fd, sink, sizeof sink, 0) <= 0) break;
    }
  }

  std::shared_ptr<const ConnectionContext> context_;
};

ConnectionPool::ConnectionPool(size_t threads)
    : shutdown_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
      pool_(std::make_unique<httplib::ThreadPool>(threads)) {}

ConnectionPool::~ConnectionPool() {
  uint64_t one = 1;
  if (shutdown_) (void)!::write(shutdown_.get(), &one, sizeof one);
  pool_->shutdown();
}

void ConnectionPool::serve(UniqueFd socket, std::shared_ptr<McpEndpoint> endpoint) {
  int shutdown_fd = shutdown_.get();
  auto fd = std::make_shared<UniqueFd>(std::move(socket));
  pool_->enqueue([fd, endpoint = std::move(endpoint), shutdown_fd] {
    try {
      endpoint->serve(fd->get(), shutdown_fd);
    } catch (const std::exception& e) {
      logger()->debug("mcp connection ended error={}", e.what());
    }
  });
}

std::expected<std::unique_ptr<McpListener>, SocketError> McpListener::bind(uint16_t port) {
  UniqueFd sock(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!sock) return std::unexpected(socket_error(errno));
  int on = 1;
  if (::setsockopt(sock.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0)
    return std::unexpected(socket_error(errno));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  if (::bind(sock.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
    return std::unexpected(socket_error(errno));
  if (::listen(sock.get(), 128) != 0) return std::unexpected(socket_error(errno));
  socklen_t len = sizeof addr;
  if (::getsockname(sock.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0)
    return std::unexpected(socket_error(errno));
  UniqueFd stop(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!stop) return std::unexpected(socket_error(errno));
  return std::unique_ptr<McpListener>(new McpListener(std::move(sock), std::move(stop), ntohs(addr.sin_port)));
}

McpListener::~McpListener() {
  if (thread_.joinable()) {
    stop(std::chrono::milliseconds(0));
    thread_.join();
  }
}

void McpListener::start(std::shared_ptr<const ConnectionContext> context, ConnectionPool& pool) {
  auto endpoint = std::make_shared<McpEndpoint>(std::move(context));
  thread_ = std::thread([this, endpoint, p = &pool] { accept_loop(endpoint, p); });
}

bool McpListener::stop(std::chrono::milliseconds wait) {
  uint64_t one = 1;
  (void)!::write(stop_.get(), &one, sizeof one);
  std::unique_lock lock(mu_);
  return confirmed_cv_.wait_for(lock, wait, [this] { return confirmed_; });
}

void McpListener::accept_loop(std::shared_ptr<McpEndpoint> endpoint, ConnectionPool* pool) {
  logger()->info("mcp server listening on 127.0.0.1 port={}", port_);
  while (true) {
    pollfd fds[2] = {{stop_.get(), POLLIN, 0}, {socket_.get(), POLLIN, 0}};
    int n = ::poll(fds, 2, -1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 || (fds[0].revents & POLLIN)) break;
    if (!(fds[1].revents & POLLIN)) continue;
    int fd = ::accept4(socket_.get(), nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR || errno == ECONNABORTED) continue;
      logger()->warn("mcp accept failed error={}", std::strerror(errno));
      std::this_thread::sleep_for(std::chrono::milliseconds(250));
      continue;
    }
    int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    pool->serve(UniqueFd(fd), endpoint);
  }
  // Closed before the confirmation, so a start that follows can bind the port.
  socket_.reset();
  logger()->info("mcp server stopped port={}", port_);
  {
    std::lock_guard lock(mu_);
    confirmed_ = true;
  }
  confirmed_cv_.notify_all();
}

}  // namespace bm::mcp
