// A stand-in tablet for the SSH tests: Debian's own sshd, started by the test
// on 127.0.0.1 at a free port inside a private mount namespace where a
// temporary /etc/shadow gives root the test's password and a temporary
// /etc/passwd gives root the tablet's home and sh (nothing outside the
// namespace changes). Its host key, authorized_keys file and the tablet's
// home are in a temporary folder; commands run in the real shell. Where a
// private mount namespace cannot be made, tests skip and say why.
#pragma once

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/child_process.h"
#include "tablets/ssh_session.h"

namespace bm::testing {

struct TabletSshdOptions {
  std::string password = "tablet pass";
  bool sftp = true;
  // SFTP served by a process of its own (sftp-server) rather than inside
  // the session, so it can end while the connection stays up.
  bool sftp_process = false;
};

class TabletSshd {
 public:
  using Options = TabletSshdOptions;

  // Why this machine cannot run the stand-in, or none when it can.
  static std::optional<std::string> unavailable_reason() {
    static const std::optional<std::string> reason = []() -> std::optional<std::string> {
      namespace fs = std::filesystem;
      if (::geteuid() != 0) return "the tablet stand-in needs root for sshd and a private mount namespace";
      for (const char* tool : {"/usr/sbin/sshd", "/usr/bin/unshare", "/usr/bin/ssh-keygen", "/usr/bin/openssl"})
        if (!fs::exists(tool)) return std::string(tool) + " is not installed";
      ChildSpec spec{.program = "/usr/bin/unshare",
                     .args = {"--mount", "--", "/bin/sh", "-c", "mount -t tmpfs tmpfs /mnt && echo ok"}};
      auto ran = run_child(spec, "", {.timeout = std::chrono::seconds(10)});
      if (!ran || !ran->exit.success())
        return "a private mount namespace cannot be made here (unshare --mount failed)";
      return std::nullopt;
    }();
    return reason;
  }

  explicit TabletSshd(Options options = {}) : options_(std::move(options)) {
    std::string tmpl = (std::filesystem::temp_directory_path() / "bm-tablet-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    dir_ = tmpl;
    std::filesystem::create_directories(home() / ".local/share/remarkable/xochitl");
    make_host_key();
    write_shadow();
  }
  ~TabletSshd() {
    stop_ending_when_opened();
    stop();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  // Starts sshd (again, at the same port) and waits until it listens; an
  // end_when_opened that has not fired is called off.
  void start() {
    stop_ending_when_opened();
    stop();
    if (port_ == 0) port_ = free_port();
    write_config();
    ChildSpec spec{.program = "/usr/bin/unshare",
                   .args = {"--mount", "--", "/bin/sh", "-c",
                            "mount -t tmpfs tmpfs /run && mkdir -m 755 /run/sshd && "
                            "mount --bind \"$1\" /etc/shadow && mount --bind \"$4\" /etc/passwd && exec /usr/sbin/sshd -D -e -f \"$2\" >>\"$3\" 2>&1",
                            "sh", (dir_ / "shadow").string(), (dir_ / "sshd_config").string(),
                            (dir_ / "sshd.log").string(), (dir_ / "passwd").string()},
                   .stdin_mode = ChildStream::Null,
                   .stdout_mode = ChildStream::Null,
                   .stderr_mode = ChildStream::Null};
    size_t log_start = read_file(dir_ / "sshd.log").size();
    auto child = ChildProcess::spawn(spec);
    if (!child) throw std::runtime_error("sshd did not start: " + child.error().message());
    sshd_.emplace(std::move(*child));
    // Its log goes to a file, so a long test never blocks it on a full pipe.
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    while (std::chrono::steady_clock::now() < until) {
      if (read_file(dir_ / "sshd.log").find("Server listening on 127.0.0.1 port " + std::to_string(port_), log_start) !=
          std::string::npos)
        return;
      if (sshd_->wait_without_kill(std::chrono::milliseconds(50))) break;
    }
    throw std::runtime_error("sshd did not listen: " + read_file(dir_ / "sshd.log"));
  }
  void stop() {
    if (sshd_) {
      sshd_->kill(SIGTERM);
      (void)sshd_->wait(std::chrono::seconds(5));
      sshd_.reset();
    }
  }
  // Ends the server and every session it serves, as a tablet does that is
  // unplugged or goes to sleep: the client's connections close under it.
  // (Stopping the listener alone leaves each session's own process serving.)
  void end() {
    if (!sshd_) return;
    // Stopped first, so that none of them says a word (a channel's close)
    // while the others are ended: the connections simply close.
    std::vector<pid_t> all = descendants(sshd_->pid());
    for (pid_t pid : all) ::kill(pid, SIGSTOP);
    for (pid_t pid : descendants(sshd_->pid())) ::kill(pid, SIGKILL);
    sshd_->kill(SIGKILL);
    (void)sshd_->wait(std::chrono::seconds(5));
    sshd_.reset();
  }
  // Makes `file` (in the tablet's document folder) a named pipe and ends the
  // server (end()) once a session waits to open it: every file read before
  // it came across, and that one never opens. (No writer ever opens the
  // pipe, so the open stays waiting until the server ends; the session is
  // seen waiting there in /proc.) The file is then restored as `bytes`, for
  // a later start to serve.
  // With `only_the_opener`, only the process waiting to open the file ends
  // (with sftp_process, the SFTP server) and the connection stays up.
  void end_when_opened(const std::filesystem::path& file, std::string bytes, bool only_the_opener = false) {
    stop_ending_when_opened();
    std::filesystem::path path = documents() / file;
    std::filesystem::create_directories(path.parent_path());
    std::filesystem::remove(path);
    if (::mkfifo(path.c_str(), 0644) != 0) throw std::runtime_error("mkfifo failed");
    ending_stop_ = false;
    ended_when_opened_ = false;
    ending_ = std::thread([this, path, bytes = std::move(bytes), only_the_opener] {
      auto waiting_to_open = [this]() -> pid_t {
        for (pid_t pid : descendants(sshd_->pid()))
          if (read_proc(fmt_proc(pid, "wchan")) == "wait_for_partner") return pid;
        return 0;
      };
      pid_t opener = 0;
      while (!ending_stop_ && !(opener = waiting_to_open())) std::this_thread::sleep_for(std::chrono::milliseconds(5));
      if (ending_stop_) return;
      if (only_the_opener)
        ::kill(opener, SIGKILL);
      else
        end();
      std::filesystem::remove(path);
      write_file(path, bytes);
      ended_when_opened_ = true;
    });
  }
  // Whether end_when_opened's server ending happened: waits for it to finish
  // when it began, and calls it off when no session opened the file.
  bool ended_when_opened() {
    stop_ending_when_opened();
    return ended_when_opened_;
  }
  // The connections the server serves now: its live children, one per
  // connection (a child that ended and waits to be reaped is none).
  size_t sessions() const {
    if (!sshd_) return 0;
    size_t n = 0;
    for (const ProcessEntry& p : processes())
      if (p.parent == sshd_->pid() && p.state != "Z") ++n;
    return n;
  }
  // Waits (up to 30 s) until the server serves at most `most` connections;
  // whether it came to that.
  bool wait_sessions_at_most(size_t most) const {
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (sessions() > most) {
      if (std::chrono::steady_clock::now() >= until) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
  }
  // Whether the next start offers the "sftp" subsystem.
  void set_sftp(bool on) { options_.sftp = on; }
  // Whether the next start serves SFTP from a process of its own.
  void set_sftp_process(bool on) { options_.sftp_process = on; }
  // A new host key, as after a factory reset; takes effect at the next start.
  void make_host_key() {
    std::filesystem::remove(dir_ / "host_key");
    std::filesystem::remove(dir_ / "host_key.pub");
    run("/usr/bin/ssh-keygen", {"-q", "-t", "ed25519", "-N", "", "-C", "tablet", "-f", (dir_ / "host_key").string()});
  }

  // The fingerprint as ssh-keygen prints it ("SHA256:...").
  std::string host_fingerprint() const {
    std::string out = run("/usr/bin/ssh-keygen", {"-l", "-E", "sha256", "-f", (dir_ / "host_key.pub").string()});
    std::istringstream words(out);
    std::string bits, fp;
    words >> bits >> fp;
    return fp;
  }

  tablets::TabletPlace place() const { return {"127.0.0.1", port_, home().string()}; }
  uint16_t port() const { return port_; }
  const std::string& password() const { return options_.password; }
  // The tablet's home holds a quote, a dollar sign, backquotes and blanks, so
  // every command that names a path shows whether it was quoted.
  std::filesystem::path home() const { return dir_ / "tab let's $HOME `id`"; }
  std::filesystem::path documents() const { return home() / ".local/share/remarkable/xochitl"; }
  std::filesystem::path authorized_keys() const { return home() / ".ssh/authorized_keys"; }
  const std::filesystem::path& dir() const { return dir_; }

  static std::string read_file(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  static void write_file(const std::filesystem::path& p, std::string_view bytes) {
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << bytes;
  }

  // A loopback port nobody listens on right now.
  static uint16_t free_port() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(fd);
    return ntohs(a.sin_port);
  }

 private:
  struct ProcessEntry {
    pid_t pid = 0;
    pid_t parent = 0;
    std::string state;  // "Z" for one that ended and waits to be reaped
  };
  // Every process, from /proc.
  static std::vector<ProcessEntry> processes() {
    std::vector<ProcessEntry> out;
    for (const auto& e : std::filesystem::directory_iterator("/proc")) {
      std::string name = e.path().filename().string();
      if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
      std::string stat = read_proc(e.path() / "stat");
      size_t close = stat.rfind(')');
      if (close == std::string::npos) continue;
      std::istringstream rest(stat.substr(close + 1));
      ProcessEntry p{static_cast<pid_t>(std::stol(name))};
      rest >> p.state >> p.parent;
      out.push_back(std::move(p));
    }
    return out;
  }
  // Every process below `root`.
  static std::vector<pid_t> descendants(pid_t root) {
    std::multimap<pid_t, pid_t> children;
    for (const ProcessEntry& p : processes()) children.emplace(p.parent, p.pid);
    std::vector<pid_t> out;
    std::vector<pid_t> todo{root};
    while (!todo.empty()) {
      pid_t at = todo.back();
      todo.pop_back();
      auto [from, to] = children.equal_range(at);
      for (auto it = from; it != to; ++it) {
        out.push_back(it->second);
        todo.push_back(it->second);
      }
    }
    return out;
  }
  // A /proc file of a process that may end while it is read: one that ends
  // between the open and the read fails the read (ESRCH), which a stream
  // would throw; here it reads as nothing.
  static std::string read_proc(const std::filesystem::path& p) {
    int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return {};
    std::string out;
    char buf[4096];
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
    ::close(fd);
    return out;
  }
  static std::filesystem::path fmt_proc(pid_t pid, const char* what) {
    return std::filesystem::path("/proc") / std::to_string(pid) / what;
  }
  void stop_ending_when_opened() {
    ending_stop_ = true;
    if (ending_.joinable()) ending_.join();
  }
  static std::string run(const std::string& program, std::vector<std::string> args, std::string input = "") {
    ChildSpec spec{.program = program, .args = std::move(args)};
    auto ran = run_child(spec, input, {.timeout = std::chrono::seconds(20)});
    if (!ran || !ran->exit.success())
      throw std::runtime_error(program + " failed: " + (ran ? ran->stderr_text : ran.error().message()));
    return ran->stdout_text;
  }
  void write_shadow() {
    std::string hash = run("/usr/bin/openssl", {"passwd", "-6", "-stdin"}, options_.password + "\n");
    while (!hash.empty() && (hash.back() == '\n' || hash.back() == '\r')) hash.pop_back();
    write_file(dir_ / "shadow", "root:" + hash + ":19000:0:99999:7:::\nsshd:*:19000:0:99999:7:::\n");
    ::chmod((dir_ / "shadow").c_str(), 0600);
    // Root logs in to the tablet's home with a plain sh, as on the tablet,
    // so none of this machine's own shell start-up files run.
    std::istringstream passwd(read_file("/etc/passwd"));
    std::string out, line;
    while (std::getline(passwd, line))
      out += (line.starts_with("root:") ? "root:x:0:0:root:" + home().string() + ":/bin/sh" : line) + "\n";
    write_file(dir_ / "passwd", out);
  }
  void write_config() {
    std::ostringstream c;
    c << "Port " << port_ << "\nListenAddress 127.0.0.1\nHostKey " << (dir_ / "host_key").string()
      << "\nPidFile none\nUsePAM no\nPermitRootLogin yes\nPasswordAuthentication yes\n"
      << "KbdInteractiveAuthentication no\nPubkeyAuthentication yes\nAuthorizedKeysFile \""
      << authorized_keys().string() << "\"\nStrictModes no\nMaxStartups 50\nLogLevel INFO\n";
    if (options_.sftp)
      c << "Subsystem sftp " << (options_.sftp_process ? "/usr/lib/openssh/sftp-server" : "internal-sftp") << "\n";
    write_file(dir_ / "sshd_config", c.str());
  }

  Options options_;
  std::filesystem::path dir_;
  uint16_t port_ = 0;
  std::optional<ChildProcess> sshd_;
  std::thread ending_;
  std::atomic<bool> ending_stop_{false};
  std::atomic<bool> ended_when_opened_{false};
};

// Skips the test when the stand-in cannot run here.
#define BM_REQUIRE_TABLET_SSHD()                                                        \
  do {                                                                                  \
    if (auto why = ::bm::testing::TabletSshd::unavailable_reason()) GTEST_SKIP() << *why; \
  } while (0)

}  // namespace bm::testing
