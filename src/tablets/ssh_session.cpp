// The SSH session to the tablet on libssh: our own TCP connect (so the connect
// limit and no-delay are ours), the handshake with logging off and no user
// configuration read, the fingerprint taken after the first key exchange, the
// two logins, exec channels with keepalives and an inactivity limit kept by
// our read loop, and SFTP reads.
#include "tablets/ssh_session.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <libssh/libssh.h>
#include <libssh/server.h>  // ssh_send_keepalive lives here but serves clients too
#include <libssh/sftp.h>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "core/blocking_pool.h"
#include "core/log.h"
#include "core/unique_fd.h"
#include "core/utf8.h"
#include "store/text_trim.h"
#include "tablets/stall_watch.h"

namespace bm::tablets {
namespace {

using Clock = std::chrono::steady_clock;

std::shared_ptr<spdlog::logger> logger() { return log::get("brindlemoor.tablets"); }

constexpr const char* kNotConnected =
    "No reMarkable is connected. Plug it in with the USB cable and try again. If it is plugged in, "
    "check that its USB network link is up (the tablet answers at 10.11.99.1) and that no firewall blocks it.";
constexpr const char* kNoSshAnswer =
    "The reMarkable did not answer. Something at {} took the connection but sent nothing back. Wake the tablet "
    "and try again; if it still does not answer, restart the tablet and plug the cable in again. If you entered "
    "an address in Settings → Sources, check that it is the tablet's.";
constexpr const char* kNoAnswer =
    "No reMarkable answered. Plug it in with the USB cable, or check that the tablet is awake and on "
    "the same Wi-Fi.";

bool is_set(const std::atomic<bool>* flag) { return flag && flag->load(); }

// Look-ups that outlive their caller's deadline finish here; the pool is
// joined when the process ends.
BlockingPool& resolver_threads() {
  static BlockingPool pool;
  return pool;
}

// The addresses of host:port. A literal address is used as it is; a name is
// resolved on a thread of its own so that a slow resolver cannot hold the
// caller past its deadline (a caller that gives up leaves the thread to end
// on its own in resolver_threads).
Result<std::vector<sockaddr_storage>> resolve(const std::string& host, uint16_t port, Clock::time_point deadline,
                                              const std::atomic<bool>* cancel) {
  auto to_list = [](addrinfo* res) {
    std::vector<sockaddr_storage> out;
    for (addrinfo* a = res; a; a = a->ai_next) {
      if (a->ai_addrlen > sizeof(sockaddr_storage)) continue;
      sockaddr_storage s{};
      std::memcpy(&s, a->ai_addr, a->ai_addrlen);
      out.push_back(s);
    }
    return out;
  };
  std::string service = std::to_string(port);
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
  addrinfo* res = nullptr;
  if (::getaddrinfo(host.c_str(), service.c_str(), &hints, &res) == 0) {
    auto out = to_list(res);
    ::freeaddrinfo(res);
    return out;
  }
  struct Shared {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    int rc = 0;
    std::vector<sockaddr_storage> out;
  };
  auto shared = std::make_shared<Shared>();
  resolver_threads().spawn([shared, host, service, to_list] {
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* res = nullptr;
    int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &res);
    std::vector<sockaddr_storage> out;
    if (rc == 0) {
      out = to_list(res);
      ::freeaddrinfo(res);
    }
    std::lock_guard lock(shared->mu);
    shared->rc = rc;
    shared->out = std::move(out);
    shared->done = true;
    shared->cv.notify_all();
  });
  std::unique_lock lock(shared->mu);
  while (!shared->done) {
    if (is_set(cancel)) return fail(AppError::cancelled());
    if (Clock::now() >= deadline) return fail(AppError::msg("timed out"));
    shared->cv.wait_until(lock, std::min(deadline, Clock::now() + kCancelLook));
  }
  if (shared->rc != 0) return fail(AppError::msg(::gai_strerror(shared->rc)));
  return std::move(shared->out);
}

struct TcpFailure {
  bool timed_out = false;
  std::string text;
  bool cancelled = false;
};

// A connected TCP socket to the first address of host:port that accepts
// before the deadline, or before `cancel` is set.
std::expected<int, TcpFailure> tcp_connect(const std::string& host, uint16_t port, Clock::time_point deadline,
                                           const std::atomic<bool>* cancel) {
  auto addresses = resolve(host, port, deadline, cancel);
  if (!addresses) {
    if (addresses.error().is(ErrorKind::Cancelled)) return std::unexpected(TcpFailure{false, "cancelled", true});
    return std::unexpected(TcpFailure{Clock::now() >= deadline, addresses.error().message()});
  }
  if (addresses->empty()) return std::unexpected(TcpFailure{false, "could not resolve to any address"});
  std::string last = "could not resolve to any address";
  for (const auto& a : *addresses) {
    UniqueFd fd(::socket(a.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (fd.get() < 0) {
      last = std::strerror(errno);
      continue;
    }
    socklen_t len = a.ss_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&a), len) != 0) {
      if (errno != EINPROGRESS) {
        last = std::strerror(errno);
        continue;
      }
      while (true) {
        if (is_set(cancel)) return std::unexpected(TcpFailure{false, "cancelled", true});
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) return std::unexpected(TcpFailure{true, "timed out"});
        pollfd p{fd.get(), POLLOUT, 0};
        int rc = ::poll(&p, 1, static_cast<int>(std::min<long long>(left, kCancelLook.count())));
        if (rc < 0 && errno == EINTR) continue;
        if (rc > 0) break;
      }
      int err = 0;
      socklen_t elen = sizeof err;
      ::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &elen);
      if (err != 0) {
        last = std::strerror(err);
        continue;
      }
    }
    return fd.release();
  }
  return std::unexpected(TcpFailure{Clock::now() >= deadline, last});
}

std::string session_error(ssh_session s) {
  const char* e = ssh_get_error(s);
  return e && *e ? e : "unknown error";
}

int millis_left(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return static_cast<int>(std::clamp<long long>(left, 0, 1 << 30));
}

void set_timeout(ssh_session s, std::chrono::milliseconds limit) {
  long secs = static_cast<long>(limit.count() / 1000);
  long usecs = static_cast<long>((limit.count() % 1000) * 1000);
  ssh_options_set(s, SSH_OPTIONS_TIMEOUT, &secs);
  ssh_options_set(s, SSH_OPTIONS_TIMEOUT_USEC, &usecs);
}

struct SshKeyFree {
  void operator()(ssh_key k) const { ssh_key_free(k); }
};
using KeyPtr = std::unique_ptr<std::remove_pointer_t<ssh_key>, SshKeyFree>;

}  // namespace

// Owns the libssh session, its SFTP client and the connection's socket;
// destroying it without a close drops the connection with no disconnect
// message. libssh does not always close a socket it was handed (a
// disconnect only forgets it), so the socket is ours to close: libssh gets a
// copy of it, and `socket` stays ours alone, for the watch and the close.
class SshLink {
 public:
  explicit SshLink(ssh_session s) : session(s) {}
  SshLink(const SshLink&) = delete;
  SshLink& operator=(const SshLink&) = delete;
  ~SshLink() {
    if (sftp) sftp_free(sftp);
    if (!closed) ssh_silent_disconnect(session);
    watch.reset();  // before the socket it watches is closed
    ssh_free(session);
    // libssh's copy, unless libssh closed it itself: then the number is
    // another file's now, or nobody's.
    if (handed_fd >= 0 && same_file(handed_fd, socket.get())) ::close(handed_fd);
  }
  // Takes the connected socket; answers the copy to hand to libssh (-1 when
  // none could be made).
  int take_socket(UniqueFd fd) {
    socket = std::move(fd);
    handed_fd = ::fcntl(socket.get(), F_DUPFD_CLOEXEC, 0);
    return handed_fd;
  }
  // The connection has ended: closed here, the tablet went silent, or the
  // tablet closed it (libssh marks the session so when it reads the end of
  // the socket or fails on it).
  bool ended() const { return closed || (watch && watch->fired()) || peer_gone(); }
  // The tablet closed the connection (or the socket failed), rather than go
  // silent or be closed from here.
  bool peer_gone() const {
    if (gone) return true;
    if (closed || (watch && watch->fired())) return false;
    if (ssh_is_connected(session) && !(ssh_get_status(session) & (SSH_CLOSED | SSH_CLOSED_ERROR))) return false;
    gone = true;
    return true;
  }
  // The tablet's SFTP server has ended (its channel's end came) while the
  // connection may still be up.
  bool sftp_ended() const {
    return sftp && (ssh_channel_is_eof(sftp->channel) || ssh_channel_is_closed(sftp->channel));
  }
  // The connection was ended because the caller's cancel flag was set.
  bool cancelled() const { return watch && watch->cancelled(); }
  // The call's own flag, else the one the connection was opened with.
  const std::atomic<bool>* cancel_for(const std::atomic<bool>* call) const { return call ? call : cancel; }
  StallWatch::Busy busy(const std::atomic<bool>* call = nullptr) {
    return StallWatch::Busy(watch.get(), cancel_for(call));
  }
  // Drops the SFTP client and the connection without a word to the tablet.
  void drop() {
    if (closed) return;
    // The SFTP client's channel goes before the connection it lives on.
    if (sftp) {
      sftp_free(sftp);
      sftp = nullptr;
    }
    ssh_silent_disconnect(session);
    end_socket();
    closed = true;
  }
  // Ends the TCP connection at once, whoever still holds the socket; it is
  // closed with the link.
  void end_socket() {
    if (socket) ::shutdown(socket.get(), SHUT_RDWR);
  }

  ssh_session session;
  sftp_session sftp = nullptr;
  std::string fingerprint;
  bool closed = false;
  // Seen closed by the tablet before it was dropped here; kept, since the
  // drop that follows makes the two ends look alike.
  mutable bool gone = false;
  // Given when connecting; ends every wait on this connection (it must
  // outlive the connection).
  const std::atomic<bool>* cancel = nullptr;
  std::unique_ptr<StallWatch> watch;
  UniqueFd socket;     // ours alone, closed with the link
  int handed_fd = -1;  // libssh's copy

 private:
  static bool same_file(int a, int b) {
    struct stat sa{}, sb{};
    return ::fstat(a, &sa) == 0 && ::fstat(b, &sb) == 0 && sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
  }
};

namespace {

std::string_view end_text(const SshLink& link) {
  return link.peer_gone() ? kTabletWentAway : kTabletStoppedAnswering;
}

}  // namespace

std::string_view to_text(TabletLink link) { return link == TabletLink::Usb ? "usb" : "network"; }

const TabletPlace& default_tablet_place() {
  static const TabletPlace place;
  return place;
}

std::optional<std::string> configured_tablet_address(const Json& config) {
  if (!config.is_object()) return std::nullopt;
  auto it = config.find("address");
  if (it == config.end() || !it->is_string()) return std::nullopt;
  auto trimmed = store::trim_unicode_space(it->get_ref<const std::string&>());
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

std::optional<std::string> pinned_host_fingerprint(const Json& config) {
  if (!config.is_object()) return std::nullopt;
  auto it = config.find("host_fingerprint");
  if (it == config.end() || !it->is_string() || it->get_ref<const std::string&>().empty()) return std::nullopt;
  return it->get<std::string>();
}

std::string quote_for_shell(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'')
      out += "'\\''";
    else
      out += c;
  }
  out += '\'';
  return out;
}

bool probe_ssh_port(const std::string& host, const TabletPlace& place, const SshTimings& timings,
                    const std::atomic<bool>* cancel) {
  auto fd = tcp_connect(host, place.port, Clock::now() + timings.probe, cancel);
  if (!fd) return false;
  ::close(*fd);
  return true;
}

Result<TabletAddress> find_tablet(const Json& config, const TabletPlace& place, const SshTimings& timings,
                                  const std::atomic<bool>* cancel) {
  if (probe_ssh_port(place.usb_address, place, timings, cancel))
    return TabletAddress{place.usb_address, TabletLink::Usb};
  if (is_set(cancel)) return fail(AppError::cancelled());
  auto address = configured_tablet_address(config);
  if (!address) return fail(AppError::msg(kNotConnected));
  if (probe_ssh_port(*address, place, timings, cancel)) return TabletAddress{*address, TabletLink::Network};
  if (is_set(cancel)) return fail(AppError::cancelled());
  return fail(AppError::msg(kNoAnswer));
}

TabletConnection::TabletConnection(std::unique_ptr<SshLink> link) : link_(std::move(link)) {}
TabletConnection::TabletConnection(TabletConnection&&) noexcept = default;
TabletConnection& TabletConnection::operator=(TabletConnection&&) noexcept = default;
TabletConnection::~TabletConnection() = default;
const std::string& TabletConnection::host_key_fingerprint() const { return link_->fingerprint; }

bool TabletSession::has_sftp() const {
  return const_cast<TabletConnection&>(connection).link().sftp != nullptr;
}

Result<TabletConnection> connect_tablet_ssh(const std::string& address, const TabletPlace& place,
                                            const SshTimings& timings, const std::atomic<bool>* cancel) {
  auto deadline = Clock::now() + timings.connect;
  auto fd = tcp_connect(address, place.port, deadline, cancel);
  if (!fd) {
    if (fd.error().cancelled) return fail(AppError::cancelled());
    if (fd.error().timed_out) return fail(AppError::msg(kNotConnected));
    return fail(AppError::msg(fmt::format("The reMarkable refused the connection: {}", fd.error().text)));
  }
  UniqueFd socket(*fd);
  int one = 1;
  if (::setsockopt(socket.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) != 0)
    logger()->debug("could not switch TCP no-delay on: {}", std::strerror(errno));
  // libssh expects a blocking socket of its own.
  ::fcntl(socket.get(), F_SETFL, ::fcntl(socket.get(), F_GETFL) & ~O_NONBLOCK);

  ssh_session s = ssh_new();
  if (!s) return fail(AppError::msg("The reMarkable refused the connection: could not start an SSH session"));
  auto link = std::make_unique<SshLink>(s);
  link->cancel = cancel;
  // From here the link closes the socket, whatever becomes of the connect.
  const int raw = socket.get();
  int handed = link->take_socket(std::move(socket));
  if (handed < 0)
    return fail(AppError::msg(fmt::format("The reMarkable refused the connection: could not start an SSH session ({})",
                                          std::strerror(errno))));
  int verbosity = SSH_LOG_NOLOG;
  int no = 0;
  int port = place.port;
  ssh_options_set(s, SSH_OPTIONS_LOG_VERBOSITY, &verbosity);
  // The user's own ssh configuration and known hosts play no part: the tablet
  // is identified by the pin this program keeps.
  ssh_options_set(s, SSH_OPTIONS_PROCESS_CONFIG, &no);
  ssh_options_set(s, SSH_OPTIONS_HOST, address.c_str());
  ssh_options_set(s, SSH_OPTIONS_PORT, &port);
  ssh_options_set(s, SSH_OPTIONS_USER, "root");
  ssh_options_set(s, SSH_OPTIONS_KNOWNHOSTS, "/dev/null");
  ssh_options_set(s, SSH_OPTIONS_GLOBAL_KNOWNHOSTS, "/dev/null");
  ssh_options_set(s, SSH_OPTIONS_FD, &handed);
  // A little past our deadline, so that a handshake libssh gives up on for
  // time is always seen as the deadline passing.
  set_timeout(s, std::chrono::milliseconds(millis_left(deadline) + 100));
  // The handshake waits inside libssh, which knows no cancel: the watch
  // shuts the socket down under it when the flag is set.
  link->watch = std::make_unique<StallWatch>(raw, timings.inactivity);
  int rc = [&] {
    auto busy = link->busy();
    return ssh_connect(s);
  }();
  if (rc != SSH_OK) {
    if (link->cancelled()) return fail(AppError::cancelled());
    // The port took the connection, so something listens there; what never
    // came is the tablet's SSH answer.
    if (Clock::now() >= deadline || link->watch->fired())
      return fail(AppError::msg(fmt::format(kNoSshAnswer, address)));
    return fail(AppError::msg(fmt::format("The reMarkable refused the connection: {}", session_error(s))));
  }
  ssh_key raw_key = nullptr;
  if (ssh_get_server_publickey(s, &raw_key) == SSH_OK && raw_key) {
    KeyPtr key(raw_key);
    unsigned char* hash = nullptr;
    size_t hlen = 0;
    if (ssh_get_publickey_hash(key.get(), SSH_PUBLICKEY_HASH_SHA256, &hash, &hlen) == 0) {
      char* text = ssh_get_fingerprint_hash(SSH_PUBLICKEY_HASH_SHA256, hash, hlen);
      if (text) {
        link->fingerprint = text;
        ssh_string_free_char(text);
      }
      ssh_clean_pubkey_hash(&hash);
    }
  }
  if (link->fingerprint.empty()) return fail(AppError::msg("The reMarkable did not present a host key."));
  set_timeout(s, timings.inactivity);
  return TabletConnection(std::move(link));
}

Result<PasswordLogin> password_login(TabletConnection& connection, const std::string& password) {
  ssh_session s = connection.link().session;
  int rc = [&] {
    auto busy = connection.link().busy();
    return ssh_userauth_password(s, nullptr, password.c_str());
  }();
  if (connection.link().cancelled()) return fail(AppError::cancelled());
  if (rc == SSH_AUTH_SUCCESS) return PasswordLogin::Accepted;
  if (rc == SSH_AUTH_DENIED || rc == SSH_AUTH_PARTIAL) return PasswordLogin::Rejected;
  return fail(AppError::msg(session_error(s)));
}

Result<TabletSession> open_tablet_session(const std::string& address, const std::string& key_text,
                                          const std::optional<std::string>& pinned_fingerprint,
                                          TabletLink link, const TabletPlace& place, const SshTimings& timings,
                                          const std::atomic<bool>* cancel) {
  BM_TRY(TabletConnection connection, connect_tablet_ssh(address, place, timings, cancel));
  const std::string& presented = connection.host_key_fingerprint();
  if (pinned_fingerprint && *pinned_fingerprint != presented)
    return fail(AppError::msg(fmt::format(
        "This is not the reMarkable this computer was connected to — its identity key has changed. That happens "
        "after a factory reset, and it is also what a machine in the middle would look like. Expected {}, got "
        "{}. Connect again to accept the new one.",
        *pinned_fingerprint, presented)));
  ssh_key raw_key = nullptr;
  if (ssh_pki_import_privkey_base64(key_text.c_str(), nullptr, nullptr, nullptr, &raw_key) != SSH_OK || !raw_key)
    return fail(AppError::msg(
        "The key this computer stored for the reMarkable is unreadable. Connect again to mint a new one."));
  KeyPtr key(raw_key);
  ssh_session s = connection.link().session;
  int rc = [&] {
    auto busy = connection.link().busy();
    return ssh_userauth_publickey(s, nullptr, key.get());
  }();
  if (connection.link().cancelled()) return fail(AppError::cancelled());
  if (rc == SSH_AUTH_DENIED || rc == SSH_AUTH_PARTIAL)
    return fail(AppError::msg(
        "The reMarkable no longer accepts this computer's key. It was probably removed from the tablet, or the "
        "tablet was reset. Connect again to add it back."));
  if (rc != SSH_AUTH_SUCCESS)
    return fail(AppError::msg(fmt::format("The reMarkable refused the key: {}", session_error(s))));
  TabletSession session = open_tablet_sftp(std::move(connection), link);
  if (session.connection.link().cancelled()) return fail(AppError::cancelled());
  return session;
}

TabletSession open_tablet_sftp(TabletConnection connection, TabletLink link) {
  SshLink& l = connection.link();
  auto busy = l.busy();
  sftp_session sftp = sftp_new(l.session);
  if (sftp && sftp_init(sftp) == SSH_OK) {
    l.sftp = sftp;
  } else {
    if (sftp) sftp_free(sftp);
    // A cancel cut the start short: that is no tablet without SFTP.
    if (!l.cancelled()) logger()->info("reMarkable has no sftp subsystem; reading files over exec");
  }
  return TabletSession{std::move(connection), link};
}

Result<CommandOutput> run_tablet_command(TabletSession& session, std::string_view command, size_t max_stdout,
                                         const SshTimings& timings, const std::atomic<bool>* call_cancel,
                                         const OutputSink& stdout_sink) {
  SshLink& l = session.connection.link();
  ssh_session s = l.session;
  const std::atomic<bool>* cancel = l.cancel_for(call_cancel);
  auto is_cancelled = [&] { return is_set(cancel); };
  if (is_cancelled()) return fail(AppError::cancelled());
  // libssh must not be asked for a channel on a connection that has ended.
  if (l.ended()) {
    l.drop();
    return fail(AppError::msg("The reMarkable would not open a channel: the connection has ended"));
  }
  struct ChannelFree {
    void operator()(ssh_channel c) const {
      if (ssh_channel_is_open(c)) ssh_channel_close(c);
      ssh_channel_free(c);
    }
  };
  std::unique_ptr<std::remove_pointer_t<ssh_channel>, ChannelFree> channel(ssh_channel_new(s));
  {
    auto busy = l.busy(cancel);
    if (!channel || ssh_channel_open_session(channel.get()) != SSH_OK) {
      if (l.ended()) {
        const bool for_cancel = l.cancelled();
        channel.reset();
        l.drop();
        if (for_cancel) return fail(AppError::cancelled());
      }
      return fail(AppError::msg(fmt::format("The reMarkable would not open a channel: {}", session_error(s))));
    }
    std::string text(command);
    if (ssh_channel_request_exec(channel.get(), text.c_str()) != SSH_OK) {
      if (l.ended()) {
        const bool for_cancel = l.cancelled();
        channel.reset();
        l.drop();
        if (for_cancel) return fail(AppError::cancelled());
      }
      return fail(AppError::msg(fmt::format("The reMarkable would not run a command: {}", session_error(s))));
    }
  }

  CommandOutput out;
  ssh_channel ch = channel.get();
  // Our own timers: a tablet that goes silent gets keepalives every interval;
  // past the limit of unanswered ones, or the inactivity limit, the
  // connection ends and what arrived so far is the answer.
  auto last_arrival = Clock::now();
  auto last_keepalive = last_arrival;
  int unanswered = 0;
  bool ended = false;
  bool cancelled = false;
  size_t stdout_seen = 0;
  Status sunk;  // the sink's first failure ends the command
  std::vector<char> buf(64 * 1024);
  auto take = [&](int is_stderr) -> int {
    int got = 0;
    while (true) {
      int n = ssh_channel_read_nonblocking(ch, buf.data(), static_cast<uint32_t>(buf.size()), is_stderr);
      if (n == SSH_ERROR) return SSH_ERROR;
      if (n <= 0) return got;  // nothing buffered now, or the end of this stream
      got += n;
      if (is_stderr) {
        size_t room = kMaxCommandStderr - std::min(kMaxCommandStderr, out.stderr_bytes.size());
        out.stderr_bytes.append(buf.data(), std::min<size_t>(room, static_cast<size_t>(n)));
        continue;
      }
      stdout_seen += static_cast<size_t>(n);
      if (stdout_seen > max_stdout) {
        out.stdout_over_limit = true;
        return got;
      }
      if (!stdout_sink) {
        out.stdout_bytes.append(buf.data(), static_cast<size_t>(n));
      } else if (sunk = stdout_sink(std::string_view(buf.data(), static_cast<size_t>(n))); !sunk) {
        return got;
      }
    }
  };
  while (true) {
    if (is_cancelled()) {
      cancelled = true;
      break;
    }
    int polled = ssh_channel_poll_timeout(ch, 200, 0);
    int a = take(0);
    int b = take(1);
    if (!sunk) {
      // The rest of the output may still be on its way: this connection is
      // not used again.
      channel.reset();
      l.drop();
      return fail(sunk.error());
    }
    if (out.stdout_over_limit) break;
    if (polled == SSH_ERROR || a == SSH_ERROR || b == SSH_ERROR) {
      ended = true;
      break;
    }
    auto now = Clock::now();
    if (a > 0 || b > 0) {
      last_arrival = now;
      last_keepalive = now;
      unanswered = 0;
    }
    if (ssh_channel_is_closed(ch) || (ssh_channel_is_eof(ch) && polled == SSH_EOF)) break;
    if (!ssh_is_connected(s)) {
      ended = true;
      break;
    }
    if (now - last_arrival >= timings.inactivity) {
      ended = true;
      break;
    }
    if (now - last_keepalive >= timings.keepalive_interval) {
      if (++unanswered > timings.keepalive_limit) {
        ended = true;
        break;
      }
      ssh_set_blocking(s, 0);
      ssh_send_keepalive(s);
      ssh_set_blocking(s, 1);
      last_keepalive = now;
    }
  }
  if (cancelled) {
    // The command may still be running on the tablet; this connection is
    // not used again.
    channel.reset();
    l.drop();
    return fail(AppError::cancelled());
  }
  if (ended) {
    if (l.peer_gone())
      logger()->warn("the reMarkable closed the connection");
    else
      logger()->warn("the reMarkable stopped answering; the connection ends");
    channel.reset();
    l.drop();
    return out;
  }
  if (!out.stdout_over_limit) {
    int status = ssh_channel_get_exit_status(ch);
    if (status >= 0) out.exit_status = static_cast<uint32_t>(status);
  }
  return out;
}

std::string command_failure_text(const CommandOutput& output) {
  std::string text = utf8_replacing_invalid(output.stderr_bytes);
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string_view line(text.data() + start, end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    auto trimmed = store::trim_unicode_space(line);
    if (!trimmed.empty()) return std::string(trimmed);
    start = end + 1;
  }
  if (output.exit_status) return fmt::format("exit status {}", *output.exit_status);
  return "exit status unknown";
}

std::string too_large_text(size_t max_bytes) {
  return fmt::format("it is larger than {} MiB", max_bytes / (1u << 20));
}

Result<uint64_t> sftp_read_file_to(TabletSession& session, const std::string& path, size_t max_bytes,
                                   const OutputSink& sink, const std::atomic<bool>* call_cancel) {
  SshLink& l = session.connection.link();
  const std::atomic<bool>* cancel = l.cancel_for(call_cancel);
  auto is_cancelled = [&] { return is_set(cancel); };
  if (is_cancelled()) return fail(AppError::cancelled());
  if (l.ended()) {
    std::string why(end_text(l));
    l.drop();
    return fail(AppError::msg(std::move(why)));
  }
  if (!l.sftp) return fail(AppError::msg("no SFTP client"));
  if (l.sftp_ended()) return fail(AppError::msg(std::string(kTabletFileServerEnded)));
  uint64_t total = 0;
  Status read = [&]() -> Status {
    auto busy = l.busy(cancel);
    sftp_file file = sftp_open(l.sftp, path.c_str(), O_RDONLY, 0);
    // Only the tablet's own answer says the file is not there; a connection
    // that ended meanwhile is told apart below.
    if (!file && sftp_get_error(l.sftp) == SSH_FX_NO_SUCH_FILE) return fail(AppError::not_found(path));
    if (!file) return fail(AppError::msg(session_error(l.session)));
    struct FileClose {
      void operator()(sftp_file f) const { sftp_close(f); }
    };
    std::unique_ptr<std::remove_pointer_t<sftp_file>, FileClose> guard(file);
    if (sftp_attributes attrs = sftp_fstat(file)) {
      bool too_big = attrs->size > max_bytes;
      sftp_attributes_free(attrs);
      if (too_big) return fail(AppError::msg(too_large_text(max_bytes)));
    }
    std::vector<char> buf(64 * 1024);
    while (true) {
      // A file that streams in never waits long, so the flag is seen here;
      // a silent tablet is left by the watch.
      if (is_cancelled()) return fail(AppError::cancelled());
      ssize_t n = sftp_read(file, buf.data(), buf.size());
      if (n < 0) return fail(AppError::msg(session_error(l.session)));
      if (n == 0) return {};
      total += static_cast<uint64_t>(n);
      if (total > max_bytes) return fail(AppError::msg(too_large_text(max_bytes)));
      // A read that ended with the connection names that, not libssh's text.
      if (l.ended()) return fail(AppError::msg(std::string(end_text(l))));
      BM_TRY_STATUS(sink(std::string_view(buf.data(), static_cast<size_t>(n))));
    }
  }();
  if (l.ended()) {
    const bool for_cancel = l.cancelled();
    std::string why(end_text(l));
    l.drop();
    if (for_cancel) return fail(AppError::cancelled());
    return fail(AppError::msg(std::move(why)));
  }
  if (!read) {
    // The rest of the file may still be on its way: this connection is not
    // used again.
    if (read.error().is(ErrorKind::Cancelled)) l.drop();
    // libssh's own words for this ("Received EOF while reading sftp packet
    // size") tell the user nothing.
    else if (l.sftp_ended()) return fail(AppError::msg(std::string(kTabletFileServerEnded)));
    return fail(read.error());
  }
  return total;
}

Result<std::string> sftp_read_file(TabletSession& session, const std::string& path, size_t max_bytes,
                                   const std::atomic<bool>* cancel) {
  std::string bytes;
  auto append = [&](std::string_view piece) -> Status {
    bytes.append(piece);
    return {};
  };
  BM_TRY(uint64_t size, sftp_read_file_to(session, path, max_bytes, append, cancel));
  (void)size;
  return bytes;
}

bool tablet_session_ended(const TabletSession& session) {
  return const_cast<TabletConnection&>(session.connection).link().ended();
}

std::string_view tablet_end_text(const TabletSession& session) {
  return end_text(const_cast<TabletConnection&>(session.connection).link());
}

void close_tablet_session(TabletSession& session) {
  SshLink& l = session.connection.link();
  if (l.closed) return;
  if (l.ended()) {
    l.drop();  // a silent tablet would not take the goodbye either
    return;
  }
  auto busy = l.busy();
  if (l.sftp) {
    sftp_free(l.sftp);
    l.sftp = nullptr;
  }
  ssh_session_set_disconnect_message(l.session, "");
  ssh_disconnect(l.session);
  l.end_socket();
  l.closed = true;
}

}  // namespace bm::tablets
