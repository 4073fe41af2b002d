// A session bus with GNOME Keyring on it, started once per test process in
// its own dbus-run-session, for tests that need the real Secret Service.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "core/child_process.h"
#include "store/secret_store_libsecret.h"
#include "tests/store/store_test_util.h"

namespace bm::store::testing {

// A session bus with GNOME Keyring on it, private to this test process.
class PrivateKeyring {
 public:
  static PrivateKeyring& get() {
    static PrivateKeyring k;
    return k;
  }
  const std::string& error() const { return error_; }
  // The session bus the keyring answers on (also put into this process's
  // DBUS_SESSION_BUS_ADDRESS), for child processes that should use it.
  const std::string& bus_address() const { return address_; }

  // Locks the login collection (the default one), as the desktop does on a
  // time-out or a screen lock. It stays locked for the life of the process:
  // unlocking takes a prompt, so a test that locks it runs in a process of
  // its own. An empty text when it is locked, else what went wrong.
  std::string lock_login_collection() const {
    ChildSpec spec{"/usr/bin/dbus-send",
                   {"--session", "--print-reply", "--dest=org.freedesktop.secrets", "/org/freedesktop/secrets",
                    "org.freedesktop.Secret.Service.Lock",
                    "array:objpath:/org/freedesktop/secrets/collection/login"}};
    spec.env = {{"DBUS_SESSION_BUS_ADDRESS", address_}};
    spec.stderr_mode = ChildStream::Null;
    auto out = run_child(spec, "", ChildLimits{std::chrono::seconds(20)});
    if (!out) return out.error().message();
    if (!out->exit.success() || out->stdout_text.find("collection/login") == std::string::npos)
      return "the login collection was not locked: " + out->stdout_text;
    return {};
  }
  // Kills the keyring daemon, as a crash would, and starts another on the
  // same bus and files, as the desktop does. Unless `unlocked`, the new one
  // keeps the login collection locked (no password is given to it). A
  // running program keeps what libsecret held from the one that died. An
  // empty text when the new daemon owns the service's name, else what went
  // wrong.
  std::string restart(bool unlocked) {
    if (daemon_ <= 0) return "no keyring daemon to restart";
    ::kill(daemon_, SIGKILL);
    if (restarted_) ::waitpid(daemon_, nullptr, 0);  // the first is the session's, not ours to reap
    if (!wait_for_owner(false)) return "the killed keyring still owns the service's name";
    int in[2];
    if (::pipe(in) != 0) return "pipe failed";
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_addclose(&fa, in[1]);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attr, pid_);  // ended with the session
    std::vector<std::string> vars = env();
    vars.push_back("DBUS_SESSION_BUS_ADDRESS=" + address_);
    std::vector<char*> envp;
    for (auto& v : vars) envp.push_back(v.data());
    envp.push_back(nullptr);
    std::vector<const char*> argv = {"gnome-keyring-daemon", "--foreground", "--components=secrets"};
    if (unlocked) argv.push_back("--unlock");
    argv.push_back(nullptr);
    const int rc = posix_spawnp(&daemon_, "gnome-keyring-daemon", &fa, &attr, const_cast<char**>(argv.data()),
                                envp.data());
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    ::close(in[0]);
    if (unlocked && rc == 0) (void)!::write(in[1], kPassword, std::strlen(kPassword));
    ::close(in[1]);
    if (rc != 0) {
      daemon_ = -1;
      return "gnome-keyring-daemon could not be started again";
    }
    restarted_ = true;
    if (!wait_for_owner(true)) return "the restarted keyring did not take the service's name";
    return {};
  }
  ~PrivateKeyring() {
    if (hold_ >= 0) ::close(hold_);
    if (pid_ > 0) {
      ::kill(-pid_, SIGTERM);  // the process group this suite made
      ::waitpid(pid_, nullptr, 0);
      if (restarted_) ::waitpid(daemon_, nullptr, 0);
    }
  }

 private:
  PrivateKeyring() {
    for (const char* d : {"home", "run", "data"}) fs::create_directories(dir_ / d);
    fs::permissions(dir_ / "run", fs::perms::owner_all);
    int out[2];
    if (::pipe(out) != 0) {
      error_ = "pipe failed";
      return;
    }
    int in[2];
    if (::pipe2(in, O_CLOEXEC) != 0) {
      error_ = "pipe failed";
      return;
    }
    hold_ = in[1];
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_addclose(&fa, out[0]);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attr, 0);
    std::vector<std::string> vars = env();
    std::vector<char*> envp;
    for (auto& v : vars) envp.push_back(v.data());
    envp.push_back(nullptr);
    // The daemon runs beside the session's own child, so killing it (restart)
    // does not end the bus; the session ends once this process's end of the
    // pipe closes, at exit or a crash, and the daemon with the bus.
    const std::string script = std::string("echo \"$DBUS_SESSION_BUS_ADDRESS\"; printf ") + kPassword +
                               " | gnome-keyring-daemon --foreground --unlock --components=secrets >/dev/null 2>&1 & "
                               "echo $!; exec cat >/dev/null";
    const char* argv[] = {"dbus-run-session", "--", "sh", "-c", script.c_str(), nullptr};
    int rc = posix_spawnp(&pid_, "dbus-run-session", &fa, &attr, const_cast<char**>(argv), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    ::close(out[1]);
    ::close(in[0]);
    if (rc != 0) {
      ::close(out[0]);
      pid_ = -1;
      error_ = "dbus-run-session could not be started";
      return;
    }
    std::string& address = address_;
    char c;
    while (::read(out[0], &c, 1) == 1 && c != '\n') address += c;
    std::string daemon;
    while (::read(out[0], &c, 1) == 1 && c != '\n') daemon += c;
    ::close(out[0]);
    if (address.empty()) {
      error_ = "no session bus address";
      return;
    }
    daemon_ = std::atoi(daemon.c_str());
    ::setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
    // Wait until the keyring is up (its control socket) and answers; asking
    // earlier would make the bus start a second, locked keyring.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!fs::exists(dir_ / "run" / "keyring" / "control") &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    LibsecretStore probe;
    while (true) {
      auto r = probe.read("com.brindlemoor.test", "probe");
      if (r) break;
      if (std::chrono::steady_clock::now() > deadline) {
        error_ = "the keyring did not answer: " + r.error().message();
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }

  static constexpr const char* kPassword = "brindlemoor-test";

  // The daemon's variables: its own home, runtime and data folders.
  std::vector<std::string> env() const {
    return {"HOME=" + (dir_ / "home").string(), "XDG_RUNTIME_DIR=" + (dir_ / "run").string(),
            "XDG_DATA_HOME=" + (dir_ / "data").string(),
            std::string("PATH=") + (std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin")};
  }

  // Waits (up to 20 s) until the bus says the service's name has an owner,
  // or none.
  bool wait_for_owner(bool owned) const {
    ChildSpec spec{"/usr/bin/dbus-send",
                   {"--session", "--print-reply", "--dest=org.freedesktop.DBus", "/org/freedesktop/DBus",
                    "org.freedesktop.DBus.NameHasOwner", "string:org.freedesktop.secrets"}};
    spec.env = {{"DBUS_SESSION_BUS_ADDRESS", address_}};
    spec.stderr_mode = ChildStream::Null;
    const std::string want = owned ? "boolean true" : "boolean false";
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
      auto out = run_child(spec, "", ChildLimits{std::chrono::seconds(20)});
      if (out && out->stdout_text.find(want) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

  TempDir tmp_;
  fs::path dir_ = tmp_.path();
  pid_t pid_ = -1;
  pid_t daemon_ = -1;      // the keyring daemon now running
  bool restarted_ = false;  // daemon_ is this process's child
  int hold_ = -1;           // the session's input: it ends when this closes
  std::string error_;
  std::string address_;
};

// For a test body run in a process of its own (a keyring locked or
// restarted stays so for the process): ends that process with status 1,
// saying on stderr what went wrong.
[[noreturn]] inline void exit_saying(const std::string& what) {
  std::fprintf(stderr, "%s\n", what.c_str());
  std::exit(1);
}

// The keyring, or the process ends saying why there is none.
inline PrivateKeyring& keyring_or_exit() {
  auto& keyring = PrivateKeyring::get();
  if (!keyring.error().empty()) exit_saying(keyring.error());
  return keyring;
}

}  // namespace bm::store::testing
