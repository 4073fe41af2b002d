// The listener, the connection loop with its deadlines, the request-head
// parser and the per-request guard and handler.
//
// A connection moves through: waiting for a head (one deadline covers the
// idle time and the head's arrival), deciding (503 while stopped, the guard,
// the declared length), reading the body (a deadline from its length at the
// minimum rate), the JSON-RPC work on the blocking pool (no deadline: that
// time is ours), and writing the answer (a write deadline). A request
// answered without its body being read ends its connection: the unread bytes
// cannot be told from the next request.
#include "mcp/http_endpoint.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <cstring>
#include <ctime>
#include <utility>
#include <variant>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/thread_pool.hpp>
#include <asio/write.hpp>
#include <fmt/format.h>

#include "core/log.h"
#include "mcp/jsonrpc.h"
#include "mcp/mcp_json.h"
#include "mcp/request_guard.h"

namespace bm::mcp {

namespace {

std::shared_ptr<spdlog::logger> logger() { return log::get("brindlemoor.mcp"); }

// How long a connection closed with an unread body keeps discarding what the
// client still sends, so the answer is not lost to a reset.
constexpr std::chrono::milliseconds kLinger{1000};
// A head past this is refused (431): the tool server's requests carry a
// handful of short headers.
constexpr size_t kHeadLimit = 64 * 1024;
// A chunk-size or trailer line past this is malformed.
constexpr size_t kChunkLineLimit = 4096;
// Bodies up to this are read on the loop; larger ones on the blocking pool,
// so that parsing a large body never holds up the loop's other connections.
constexpr size_t kInlineBodyLimit = 64 * 1024;

SocketError socket_error(int code) { return SocketError{code, std::strerror(code)}; }

// A token character of HTTP (method and header names).
bool is_tchar(unsigned char c) {
  return std::isalnum(c) || (c != 0 && std::strchr("!#$%&'*+-.^_`|~", c) != nullptr);
}

bool is_token(std::string_view s) {
  if (s.empty()) return false;
  for (unsigned char c : s)
    if (!is_tchar(c)) return false;
  return true;
}

std::string_view trim_blanks(std::string_view v) {
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
  return v;
}

// Whether a comma-separated header value lists `token` (ASCII case ignored).
bool lists_token(std::string_view value, std::string_view token) {
  while (true) {
    size_t comma = value.find(',');
    if (ascii_iequal(trim_blanks(value.substr(0, comma)), token)) return true;
    if (comma == std::string_view::npos) return false;
    value.remove_prefix(comma + 1);
  }
}

// Formatted once a second: the C library's time conversion takes a
// process-wide lock.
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

std::string_view reason_phrase(int status) {
  switch (status) {
    case 200: return "OK";
    case 202: return "Accepted";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 413: return "Content Too Large";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 503: return "Service Unavailable";
  }
  return "Unknown";
}

// The end of the head in `in`: the index where the empty line's newline
// pair begins and the bytes the head takes with it; none while incomplete.
std::optional<std::pair<size_t, size_t>> find_head_end(std::string_view in, size_t from) {
  size_t crlf = in.find("\n\r\n", from);
  size_t lf = in.find("\n\n", from);
  if (crlf == std::string_view::npos && lf == std::string_view::npos) return std::nullopt;
  if (lf < crlf) return std::pair{lf, lf + 2};
  return std::pair{crlf, crlf + 3};
}

}  // namespace

std::optional<std::string_view> RequestHead::first(std::string_view name) const {
  for (const auto& [n, v] : headers)
    if (ascii_iequal(n, name)) return std::string_view(v);
  return std::nullopt;
}

std::optional<RequestHead> parse_request_head(std::string_view head) {
  size_t pos = 0;
  auto next_line = [&](std::string_view& line) {
    if (pos >= head.size()) return false;
    size_t nl = head.find('\n', pos);
    size_t end = nl == std::string_view::npos ? head.size() : nl;
    line = head.substr(pos, end - pos);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    pos = end + 1;
    return true;
  };
  RequestHead r;
  std::string_view line;
  if (!next_line(line)) return std::nullopt;
  size_t sp1 = line.find(' ');
  if (sp1 == std::string_view::npos) return std::nullopt;
  size_t sp2 = line.find(' ', sp1 + 1);
  if (sp2 == std::string_view::npos) return std::nullopt;
  std::string_view method = line.substr(0, sp1), target = line.substr(sp1 + 1, sp2 - sp1 - 1),
                   version = line.substr(sp2 + 1);
  if (!is_token(method) || target.empty()) return std::nullopt;
  for (unsigned char c : target)
    if (c <= 0x20 || c >= 0x7F) return std::nullopt;
  if (version == "HTTP/1.1") r.minor_version = 1;
  else if (version == "HTTP/1.0") r.minor_version = 0;
  else return std::nullopt;
  r.method = method;
  r.path = target.substr(0, target.find('?'));
  while (next_line(line)) {
    // An empty line ends a head before this point; a folded line is refused.
    if (line.empty() || line.front() == ' ' || line.front() == '\t') return std::nullopt;
    size_t colon = line.find(':');
    if (colon == std::string_view::npos || !is_token(line.substr(0, colon))) return std::nullopt;
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    r.headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
  }
  return r;
}

// One listener's request handling.
class McpEndpoint {
 public:
  explicit McpEndpoint(std::shared_ptr<const ConnectionContext> context) : context_(std::move(context)) {}
  const ConnectionContext& context() const { return *context_; }

 private:
  std::shared_ptr<const ConnectionContext> context_;
};

struct ConnectionPool::Impl {
  explicit Impl(ConnectionLimits l) : limits(l), workers(std::max<size_t>(1, l.workers)) {}
  // One event loop and its thread, made when a connection first needs it and
  // kept to the end of the pool.
  struct Loop {
    // Declared before the loop: the connections still held by its handlers
    // count themselves out when the loop is destroyed.
    std::atomic<size_t> connections{0};
    asio::io_context io{1};
    asio::executor_work_guard<asio::io_context::executor_type> guard{io.get_executor()};
    std::thread thread;
  };

  // The loop for a new connection, counted in: a loop of its own while fewer
  // than the limit run, else the one serving the fewest. A loop serves its
  // connections one event at a time, so a client that shares one waits on
  // the others' turns; on a busy machine, where every thread gets its slice
  // of the processors, that wait cost more than a loop per client.
  Loop& loop_for_connection() {
    std::lock_guard lock(loops_mu);
    Loop* least = nullptr;
    for (auto& loop : loops)
      if (!least || loop->connections < least->connections) least = loop.get();
    if (!least || (least->connections > 0 && loops.size() < std::max<size_t>(1, limits.loops))) {
      loops.push_back(std::make_unique<Loop>());
      least = loops.back().get();
      least->thread = std::thread([io = &least->io] { io->run(); });
    }
    least->connections.fetch_add(1);
    return *least;
  }

  ConnectionLimits limits;
  std::atomic<size_t> open{0};
  // Guards the growth of the list; a loop, once made, stays where it is.
  std::mutex loops_mu;
  // Declared before the workers: work still queued there holds connections,
  // whose sockets belong to these loops.
  std::vector<std::unique_ptr<Loop>> loops;
  asio::thread_pool workers;
};

namespace {

// One connection on the pool's event loop; every member is touched only by
// the loop thread, except `endpoint_` and the body handed to a worker.
class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(asio::ip::tcp::socket socket, std::shared_ptr<McpEndpoint> endpoint, ConnectionPool::Impl& pool,
             ConnectionPool::Impl::Loop& loop)
      : socket_(std::move(socket)), timer_(socket_.get_executor()), endpoint_(std::move(endpoint)), pool_(pool),
        loop_(loop) {}
  ~Connection() {
    loop_.connections.fetch_sub(1);
    pool_.open.fetch_sub(1);
  }

  void start() { await_head(); }

 private:
  enum class BodyKind { None, Length, Chunked };
  enum class ChunkPhase { Size, Data, DataEnd, Trailer };
  enum class Chunks { NeedMore, Done, Bad, TooBig };
  using Step = void (Connection::*)();
  using Clock = asio::steady_timer::clock_type;

  // A deadline closes the connection; setting a new one replaces the old.
  // The timer is re-armed only when a deadline comes before the one it waits
  // for: most deadlines move later (every answer opens the next idle wait),
  // and the timer, on waking early, waits on for the current one. So a
  // request costs no timer call of the system.
  void set_deadline(std::chrono::milliseconds d) {
    deadline_ = Clock::now() + d;
    if (!timer_armed_ || deadline_ < timer_expiry_) arm_timer(deadline_);
  }
  void clear_deadline() { deadline_ = Clock::time_point::max(); }

  void arm_timer(Clock::time_point at) {
    timer_armed_ = true;
    timer_expiry_ = at;
    timer_.expires_at(at);  // a wait already pending ends as aborted
    timer_.async_wait([self = shared_from_this(), gen = ++timer_gen_](const asio::error_code& ec) {
      if (gen != self->timer_gen_) return;
      self->timer_armed_ = false;
      if (ec || self->closed_ || self->deadline_ == Clock::time_point::max()) return;
      if (Clock::now() < self->deadline_) return self->arm_timer(self->deadline_);
      logger()->debug("mcp connection ended error=deadline passed");
      self->close();
    });
  }

  void close() {
    if (closed_) return;
    closed_ = true;
    asio::error_code ignored;
    socket_.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
    socket_.close(ignored);
    clear_deadline();
    ++timer_gen_;
    timer_.cancel();
  }

  void read_more(Step next) {
    if (closed_) return;
    socket_.async_read_some(asio::buffer(chunk_), [self = shared_from_this(), next](const asio::error_code& ec, size_t n) {
      if (ec) {
        if (ec != asio::error::eof && ec != asio::error::operation_aborted)
          logger()->debug("mcp connection ended error={}", ec.message());
        self->close();
        return;
      }
      self->in_.append(self->chunk_.data(), n);
      ((*self).*next)();
    });
  }

  void await_head() {
    set_deadline(pool_.limits.head_timeout);
    try_head();
  }

  void try_head() {
    // Blank lines before a request line are skipped.
    size_t lead = 0;
    while (lead < in_.size() && (in_[lead] == '\r' || in_[lead] == '\n')) ++lead;
    if (lead) {
      in_.erase(0, lead);
      head_scanned_ = 0;
    }
    // Only the new bytes are searched (with the two before them, which may
    // begin the blank line): a head sent a byte at a time costs no rescans.
    auto end = find_head_end(in_, head_scanned_ >= 2 ? head_scanned_ - 2 : 0);
    if (!end) {
      head_scanned_ = in_.size();
      if (in_.size() > kHeadLimit) return answer(431, {}, true);
      return read_more(&Connection::try_head);
    }
    if (end->first > kHeadLimit) return answer(431, {}, true);
    auto head = parse_request_head(std::string_view(in_).substr(0, end->first));
    in_.erase(0, end->second);
    head_scanned_ = 0;
    if (!head) return answer(400, {}, true);
    decide(*head);
  }

  // 503, a guard refusal, a framing error or 413 from the head alone; or on
  // to the body.
  void decide(const RequestHead& head) {
    ++served_;
    auto connection = head.first("Connection");
    keep_alive_ = head.minor_version == 1 ? !(connection && lists_token(*connection, "close"))
                                          : (connection && lists_token(*connection, "keep-alive"));
    if (served_ >= kKeepAliveRequests) keep_alive_ = false;

    // Framing first: without it the end of this request is unknown. A
    // second Host or Origin makes the head malformed too: the guard reads
    // one of each, and a proxy or client in between may have read the other.
    std::optional<std::string_view> length_text, coding;
    bool framing_ok = true;
    int hosts = 0, origins = 0;
    for (const auto& [name, value] : head.headers) {
      if (ascii_iequal(name, "Content-Length")) {
        if (length_text && *length_text != value) framing_ok = false;
        length_text = value;
      } else if (ascii_iequal(name, "Transfer-Encoding")) {
        if (coding) framing_ok = false;
        coding = value;
      } else if (ascii_iequal(name, "Host")) {
        ++hosts;
      } else if (ascii_iequal(name, "Origin")) {
        ++origins;
      }
    }
    if (hosts > 1 || origins > 1) framing_ok = false;
    body_kind_ = BodyKind::None;
    uint64_t length = 0;
    if (coding) {
      if (length_text || !ascii_iequal(trim_blanks(*coding), "chunked")) framing_ok = false;
      body_kind_ = BodyKind::Chunked;
    } else if (length_text) {
      // Digits only: no sign and nothing after them.
      std::string_view t = trim_blanks(*length_text);
      if (t.empty() || t.find_first_not_of("0123456789") != std::string_view::npos) {
        framing_ok = false;
      } else {
        auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), length);
        if (ec == std::errc::result_out_of_range) length = UINT64_MAX;
        if (length > 0) body_kind_ = BodyKind::Length;
      }
    }
    if (!framing_ok) return answer(400, {}, true);
    bool body_pending = body_kind_ != BodyKind::None;

    auto token = endpoint_->context().token->get();
    if (!token) return answer(503, {}, body_pending);
    GuardHeaders guard;
    auto copy = [&head](const char* name) -> std::optional<std::string> {
      auto v = head.first(name);
      return v ? std::optional<std::string>(std::string(*v)) : std::nullopt;
    };
    guard.host = copy("Host");
    guard.origin = copy("Origin");
    guard.authorization = copy("Authorization");
    guard.protocol_version = copy("mcp-protocol-version");
    if (auto refusal = check_mcp_request(head.method, head.path, guard, endpoint_->context().port, *token)) {
      logger()->debug("mcp request refused refusal={}", refusal_name(*refusal));
      std::string extra;
      if (*refusal == McpRefusal::Method) extra = "Allow: POST\r\n";
      if (*refusal == McpRefusal::Token) extra = "WWW-Authenticate: Bearer\r\n";
      return answer(refusal_status(*refusal), {}, body_pending, {}, extra);
    }
    if (body_kind_ == BodyKind::Length && length > kBodyLimit) return answer(413, {}, true);

    body_.clear();
    body_length_ = static_cast<size_t>(length);
    chunk_phase_ = ChunkPhase::Size;
    chunk_left_ = 0;
    if (body_kind_ == BodyKind::None) return run();
    // The body gets its grace time plus its length at the minimum rate.
    size_t budget = body_kind_ == BodyKind::Length ? body_length_ : kBodyLimit;
    auto rate = std::max<size_t>(1, pool_.limits.body_bytes_per_second);
    set_deadline(pool_.limits.body_grace + std::chrono::milliseconds(budget * 1000 / rate));
    auto expect = head.first("Expect");
    if (expect && ascii_iequal(trim_blanks(*expect), "100-continue")) {
      static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      asio::async_write(socket_, asio::buffer(kContinue), [self = shared_from_this()](const asio::error_code& ec, size_t) {
        if (ec) return self->close();
        self->try_body();
      });
      return;
    }
    try_body();
  }

  void try_body() {
    if (body_kind_ == BodyKind::Length) {
      if (in_.size() < body_length_) return read_more(&Connection::try_body);
      body_.assign(in_, 0, body_length_);
      in_.erase(0, body_length_);
      return run();
    }
    switch (decode_chunks()) {
      case Chunks::NeedMore: return read_more(&Connection::try_body);
      case Chunks::Bad: return answer(400, {}, true);
      case Chunks::TooBig: return answer(413, {}, true);
      case Chunks::Done: return run();
    }
  }

  // Takes what `in_` holds of a chunked body into `body_`.
  Chunks decode_chunks() {
    size_t pos = 0;
    auto need_more = [&](size_t line_limit_from) {
      if (in_.size() - line_limit_from > kChunkLineLimit) return Chunks::Bad;
      in_.erase(0, pos);
      return Chunks::NeedMore;
    };
    while (true) {
      switch (chunk_phase_) {
        case ChunkPhase::Size: {
          size_t nl = in_.find('\n', pos);
          if (nl == std::string::npos) return need_more(pos);
          std::string_view line = std::string_view(in_).substr(pos, nl - pos);
          if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
          line = trim_blanks(line.substr(0, line.find(';')));
          uint64_t size = 0;
          auto [p, ec] = std::from_chars(line.data(), line.data() + line.size(), size, 16);
          if (line.empty() || ec == std::errc::invalid_argument || p != line.data() + line.size()) return Chunks::Bad;
          if (ec == std::errc::result_out_of_range || size > kBodyLimit - body_.size()) return Chunks::TooBig;
          pos = nl + 1;
          chunk_left_ = static_cast<size_t>(size);
          chunk_phase_ = size == 0 ? ChunkPhase::Trailer : ChunkPhase::Data;
          break;
        }
        case ChunkPhase::Data: {
          size_t take = std::min(chunk_left_, in_.size() - pos);
          body_.append(in_, pos, take);
          pos += take;
          chunk_left_ -= take;
          if (chunk_left_ > 0) return need_more(in_.size());
          chunk_phase_ = ChunkPhase::DataEnd;
          break;
        }
        case ChunkPhase::DataEnd: {
          if (pos < in_.size() && in_[pos] == '\n') {
            pos += 1;
          } else if (pos + 1 < in_.size() && in_[pos] == '\r' && in_[pos + 1] == '\n') {
            pos += 2;
          } else if (pos == in_.size() || (pos + 1 == in_.size() && in_[pos] == '\r')) {
            return need_more(pos);
          } else {
            return Chunks::Bad;
          }
          chunk_phase_ = ChunkPhase::Size;
          break;
        }
        case ChunkPhase::Trailer: {
          size_t nl = in_.find('\n', pos);
          if (nl == std::string::npos) return need_more(pos);
          bool empty = nl == pos || (nl == pos + 1 && in_[pos] == '\r');
          pos = nl + 1;
          if (empty) {
            in_.erase(0, pos);
            return Chunks::Done;
          }
          break;
        }
      }
    }
  }

  // The JSON-RPC work. A message that needs none of the archive (ping,
  // initialize, the lists, a malformed one) is answered here on the loop: it
  // takes microseconds, less than the two crossings to the blocking pool and
  // back. Tool calls, and bodies too large to read at once, go to the pool, so
  // that the loop's other connections never wait on the archive.
  void run() {
    clear_deadline();
    if (body_.size() <= kInlineBodyLimit) {
      std::optional<McpMessagePlan> plan;
      try {
        plan = read_mcp_message(body_);
      } catch (const std::exception& e) {
        return panicked(e.what());
      } catch (...) {
        return panicked("unknown");
      }
      if (auto* answer = std::get_if<std::optional<McpJson>>(&*plan)) return reply(*answer);
      return work(std::move(std::get<ToolCall>(*plan)));
    }
    return work(std::move(body_));
  }

  // A tool call, or a body still to read, run on the blocking pool; the
  // answer is written back on the loop.
  void work(std::variant<ToolCall, std::string> job) {
    auto loop = socket_.get_executor();
    asio::post(pool_.workers, [self = shared_from_this(), loop, job = std::move(job)] {
      std::optional<std::string> text;
      std::optional<std::string> panic;
      try {
        auto& archive = *self->endpoint_->context().archive;
        if (const auto* call = std::get_if<ToolCall>(&job)) {
          text = jsonrpc_response_text(run_tool_call(archive, *call), call->id_literal);
        } else {
          const std::string& body = std::get<std::string>(job);
          if (auto out = handle_mcp_message(archive, body)) text = jsonrpc_response_text_for_body(*out, body);
        }
      } catch (const std::exception& e) {
        panic = e.what();
      } catch (...) {
        panic = "unknown";
      }
      asio::post(loop, [self, panic = std::move(panic), text = std::move(text)]() mutable {
        if (panic) return self->panicked(*panic);
        self->reply_text(std::move(text));
      });
    });
  }

  // The answer to the body just read.
  void reply(const std::optional<McpJson>& out) {
    std::optional<std::string> text;
    if (out) text = jsonrpc_response_text_for_body(*out, body_);
    reply_text(std::move(text));
  }
  void reply_text(std::optional<std::string> text) {
    if (!text) return answer(202, {}, false);
    answer(200, std::move(*text), false, "application/json");
  }
  void panicked(const std::string& what) {
    logger()->error("mcp handler panicked error={}", what);
    answer(500, {}, false);
  }

  // Writes one answer. `body_unread`: the request's body was not read, so
  // the connection ends after the answer.
  void answer(int status, std::string body, bool body_unread, std::string_view content_type = {},
              std::string_view extra_headers = {}) {
    if (closed_) return;
    bool close_after = body_unread || !keep_alive_ || status == 400 || status == 431;
    out_ = fmt::format("HTTP/1.1 {} {}\r\nDate: {}\r\nContent-Length: {}\r\n", status, reason_phrase(status),
                       http_date(), body.size());
    if (!content_type.empty()) out_ += fmt::format("Content-Type: {}\r\n", content_type);
    out_ += extra_headers;
    if (close_after) {
      out_ += "Connection: close\r\n";
    } else {
      auto idle = std::chrono::duration_cast<std::chrono::seconds>(pool_.limits.head_timeout).count();
      out_ += fmt::format("Keep-Alive: timeout={}, max={}\r\n", std::max<int64_t>(1, idle), kKeepAliveRequests);
    }
    out_ += "\r\n";
    out_ += body;
    set_deadline(pool_.limits.write_timeout);
    asio::async_write(socket_, asio::buffer(out_),
                      [self = shared_from_this(), close_after, body_unread](const asio::error_code& ec, size_t) {
                        if (ec) return self->close();
                        if (body_unread) return self->linger();
                        if (close_after) return self->close();
                        self->await_head();
                      });
  }

  // Half-closes and discards what the client still sends for a moment, so
  // closing with unread data does not reset the answer away.
  void linger() {
    asio::error_code ignored;
    socket_.shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
    set_deadline(kLinger);
    discard();
  }
  void discard() {
    in_.clear();
    read_more(&Connection::discard);
  }

  asio::ip::tcp::socket socket_;
  asio::steady_timer timer_;
  std::shared_ptr<McpEndpoint> endpoint_;
  ConnectionPool::Impl& pool_;
  ConnectionPool::Impl::Loop& loop_;
  Clock::time_point deadline_ = Clock::time_point::max();  // max: none
  bool timer_armed_ = false;
  Clock::time_point timer_expiry_{};
  uint64_t timer_gen_ = 0;  // the timer's current wait
  bool closed_ = false;
  bool keep_alive_ = true;
  size_t served_ = 0;
  std::string in_;  // received and not yet taken
  size_t head_scanned_ = 0;  // bytes of in_ already searched for a head's end
  std::array<char, 16 * 1024> chunk_{};
  std::string out_;
  BodyKind body_kind_ = BodyKind::None;
  size_t body_length_ = 0;
  std::string body_;
  ChunkPhase chunk_phase_ = ChunkPhase::Size;
  size_t chunk_left_ = 0;
};

}  // namespace

ConnectionPool::ConnectionPool(ConnectionLimits limits) : impl_(std::make_shared<Impl>(limits)) {}

ConnectionPool::~ConnectionPool() {
  // Open connections end with the loops: their pending handlers, and with
  // them the sockets, are destroyed with the loops.
  {
    std::lock_guard lock(impl_->loops_mu);
    for (auto& loop : impl_->loops) {
      loop->guard.reset();
      loop->io.stop();
    }
  }
  for (auto& loop : impl_->loops) loop->thread.join();
  impl_->workers.stop();
  impl_->workers.join();
}

void ConnectionPool::serve(UniqueFd socket, std::shared_ptr<McpEndpoint> endpoint) {
  Impl* impl = impl_.get();
  if (impl->open.fetch_add(1) >= impl->limits.max_connections) {
    impl->open.fetch_sub(1);
    // Refused at once rather than queued behind connections that may idle.
    static constexpr std::string_view kFull =
        "HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    (void)!::send(socket.get(), kFull.data(), kFull.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    ::shutdown(socket.get(), SHUT_WR);
    logger()->debug("mcp connection refused error=too many connections");
    return;
  }
  Impl::Loop& loop = impl->loop_for_connection();
  auto fd = std::make_shared<UniqueFd>(std::move(socket));
  asio::post(loop.io, [impl, &loop, fd, endpoint = std::move(endpoint)]() mutable {
    asio::ip::tcp::socket s(loop.io);
    asio::error_code ec;
    s.assign(asio::ip::tcp::v4(), fd->get(), ec);
    if (ec) {
      loop.connections.fetch_sub(1);
      impl->open.fetch_sub(1);
      return;
    }
    fd->release();
    std::make_shared<Connection>(std::move(s), std::move(endpoint), *impl, loop)->start();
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
