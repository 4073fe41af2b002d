// A session bus with GNOME Keyring on it, started once per test process in
// its own dbus-run-session, for tests that need the real Secret Service.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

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
  ~PrivateKeyring() {
    if (pid_ > 0) {
      ::kill(-pid_, SIGTERM);  // the process group this suite made
      ::waitpid(pid_, nullptr, 0);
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
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_addclose(&fa, out[0]);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attr, 0);
    std::string home = "HOME=" + (dir_ / "home").string();
    std::string run = "XDG_RUNTIME_DIR=" + (dir_ / "run").string();
    std::string data = "XDG_DATA_HOME=" + (dir_ / "data").string();
    std::string path = std::string("PATH=") + (std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin");
    char* env[] = {home.data(), run.data(), data.data(), path.data(), nullptr};
    const char* script =
        "echo \"$DBUS_SESSION_BUS_ADDRESS\"; printf brindlemoor-test | "
        "exec gnome-keyring-daemon --foreground --unlock --components=secrets >/dev/null 2>&1";
    const char* argv[] = {"dbus-run-session", "--", "sh", "-c", script, nullptr};
    int rc = posix_spawnp(&pid_, "dbus-run-session", &fa, &attr, const_cast<char**>(argv), env);
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    ::close(out[1]);
    if (rc != 0) {
      ::close(out[0]);
      pid_ = -1;
      error_ = "dbus-run-session could not be started";
      return;
    }
    std::string& address = address_;
    char c;
    while (::read(out[0], &c, 1) == 1 && c != '\n') address += c;
    ::close(out[0]);
    if (address.empty()) {
      error_ = "no session bus address";
      return;
    }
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

  TempDir tmp_;
  fs::path dir_ = tmp_.path();
  pid_t pid_ = -1;
  std::string error_;
  std::string address_;
};

}  // namespace bm::store::testing
