// The one way this program talks to a reMarkable tablet directly: finding it
// (its USB-link address, else the address the user entered), an SSH
// connection on libssh with the host key's fingerprint, the login as "root"
// (password once when connecting, the stored key afterwards), commands over
// exec channels, whole-file reads over SFTP when the tablet offers it, and the
// quoting of every variable part of a command for the tablet's shell.
//
// Usage:
//   BM_TRY(auto where, find_tablet(source.config, place));
//   BM_TRY(auto session, open_tablet_session(where.address, key_text,
//                                            pinned_host_fingerprint(source.config), where.link, place));
//   BM_TRY(auto out, run_tablet_command(session, "cat -- " + quote_for_shell(path)));
//   close_tablet_session(session);
//
// A session is used by one thread at a time; each caller opens its own.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/app_error.h"
#include "core/json.h"

namespace bm::tablets {

enum class TabletLink { Usb, Network };
// "usb", "network".
std::string_view to_text(TabletLink link);

// Where a tablet is looked for. The values are fixed in the program; tests
// point them at a server of their own so none reaches a real address.
struct TabletPlace {
  std::string usb_address = "10.11.99.1";  // the tablet's own address on its USB network link
  uint16_t port = 22;
  std::string home = "/home/root";  // root's home on the tablet
};
const TabletPlace& default_tablet_place();

// Client timers; the defaults are the program's, tests shorten them.
struct SshTimings {
  std::chrono::milliseconds probe{1500};
  std::chrono::milliseconds connect{20'000};
  std::chrono::milliseconds keepalive_interval{15'000};
  int keepalive_limit = 3;
  std::chrono::milliseconds inactivity{60'000};
};

struct TabletAddress {
  std::string address;
  TabletLink link = TabletLink::Usb;
};

// The config's "address" trimmed (none unless a non-blank string), and its
// "host_fingerprint" as stored (none unless a non-empty string).
std::optional<std::string> configured_tablet_address(const Json& config);
std::optional<std::string> pinned_host_fingerprint(const Json& config);

// The text between single quotes for a POSIX shell; each ' becomes '\''.
std::string quote_for_shell(std::string_view text);

// Every call below that waits on the tablet takes a `cancel` flag (which
// must outlive the call, and for a connection the connection): the job's
// cancel or the program's end. Once it is set the wait ends within a fraction
// of a second with Cancelled, and a connection it ends is not used again.

// Whether a TCP connection to host at the place's port succeeds within the
// probe limit. The connection is closed at once; nothing is sent.
bool probe_ssh_port(const std::string& host, const TabletPlace& place = default_tablet_place(),
                    const SshTimings& timings = {}, const std::atomic<bool>* cancel = nullptr);

// The USB-link address when it answers (link usb), else the configured
// address when it answers (link network). Msg "No reMarkable is connected..."
// without a configured address, "No reMarkable answered..." when it is silent.
Result<TabletAddress> find_tablet(const Json& config, const TabletPlace& place = default_tablet_place(),
                                  const SshTimings& timings = {}, const std::atomic<bool>* cancel = nullptr);

class SshLink;  // the libssh session and its SFTP client, inside ssh_session.cpp

// An SSH connection after its first key exchange; logged in once
// password_login or open_tablet_session succeeded. Dropping it ends the
// connection without a disconnect message.
class TabletConnection {
 public:
  explicit TabletConnection(std::unique_ptr<SshLink> link);
  TabletConnection(TabletConnection&&) noexcept;
  TabletConnection& operator=(TabletConnection&&) noexcept;
  ~TabletConnection();

  // "SHA256:" and the unpadded base64 SHA-256 of the host key blob.
  const std::string& host_key_fingerprint() const;
  SshLink& link() { return *link_; }

 private:
  std::unique_ptr<SshLink> link_;
};

// Connects to address at the place's port and completes the first key
// exchange, taking any host key. Msg "No reMarkable is connected..." when the
// connect limit passes before TCP connects, "The reMarkable did not
// answer..." (naming the address) when it passes after, with no SSH answer,
// "The reMarkable refused the connection: {}" on an SSH or TCP failure, "The
// reMarkable did not present a host key." without one. The cancel flag stays
// with the connection: its logins and SFTP start obey it too.
Result<TabletConnection> connect_tablet_ssh(const std::string& address,
                                            const TabletPlace& place = default_tablet_place(),
                                            const SshTimings& timings = {},
                                            const std::atomic<bool>* cancel = nullptr);

enum class PasswordLogin { Accepted, Rejected };
// Logs in as "root" with the password exactly as given. An error holds the
// SSH client's own text (the caller words the message), or is Cancelled.
Result<PasswordLogin> password_login(TabletConnection& connection, const std::string& password);

struct TabletSession {
  TabletConnection connection;
  TabletLink link = TabletLink::Usb;
  bool has_sftp() const;
};

// Connects, compares the pin (exactly) before anything is sent for a login,
// reads the key text (never from a file) and logs in as "root" with it, then
// opens SFTP when the tablet offers it.
Result<TabletSession> open_tablet_session(const std::string& address, const std::string& key_text,
                                          const std::optional<std::string>& pinned_fingerprint,
                                          TabletLink link, const TabletPlace& place = default_tablet_place(),
                                          const SshTimings& timings = {},
                                          const std::atomic<bool>* cancel = nullptr);

// Makes the connection a session, with an SFTP client when the tablet's
// "sftp" subsystem starts; otherwise logs that reads go over exec.
TabletSession open_tablet_sftp(TabletConnection connection, TabletLink link);

struct CommandOutput {
  std::string stdout_bytes;
  std::string stderr_bytes;
  std::optional<uint32_t> exit_status;
  bool stdout_over_limit = false;  // reading stopped at the caller's limit
};

// Takes a command's stdout or a file's bytes as they arrive, in place of
// holding them; its first failure ends the read with that failure.
using OutputSink = std::function<Status(std::string_view bytes)>;

// The most a command's stdout is held unless the caller says otherwise, and
// the most of its stderr ever held (the rest is dropped).
inline constexpr size_t kMaxCommandOutput = 64u << 20;
inline constexpr size_t kMaxCommandStderr = 1u << 20;

// Runs one command line in the tablet's login shell on a new exec channel and
// collects what it prints until the channel closes or the connection ends.
// Reading stops (and the channel is closed) once stdout passes max_stdout.
// Msg "The reMarkable would not open a channel: {}" or "... would not run a
// command: {}". The exit status is not judged here. A set `cancel` (the
// call's, else the connection's) ends it with Cancelled within a poll and
// ends the connection. With a `stdout_sink`, stdout goes there as it arrives
// (stdout_bytes stays empty, the limit still counts); a sink's failure ends
// the connection, since the rest of the output may still be on its way.
Result<CommandOutput> run_tablet_command(TabletSession& session, std::string_view command,
                                         size_t max_stdout = kMaxCommandOutput,
                                         const SshTimings& timings = {},
                                         const std::atomic<bool>* cancel = nullptr,
                                         const OutputSink& stdout_sink = {});

// The first non-blank line of stderr, trimmed; else "exit status {}" with the
// status or "unknown".
std::string command_failure_text(const CommandOutput& output);

// A whole file over the session's SFTP client. An error holds the SFTP
// client's text, "it is larger than {} MiB" when the file passes max_bytes,
// kTabletFileServerEnded once the tablet's SFTP server has ended, or the
// connection's end text (tablet_end_text) once it has ended; the
// tablet's own word that there is no such file is NotFound (naming the
// path). A `cancel` set during the read (the call's, else
// the connection's) ends it with Cancelled within a fraction of a second,
// even while the tablet is silent, and ends the connection too.
Result<std::string> sftp_read_file(TabletSession& session, const std::string& path, size_t max_bytes,
                                   const std::atomic<bool>* cancel = nullptr);
// The same into a sink, piece by piece (the whole file is never held); the
// answer is the number of bytes read. A sink's failure ends the read.
Result<uint64_t> sftp_read_file_to(TabletSession& session, const std::string& path, size_t max_bytes,
                                   const OutputSink& sink, const std::atomic<bool>* cancel = nullptr);

// Why a read failed when the tablet went silent and the connection ended.
inline constexpr std::string_view kTabletStoppedAnswering =
    "the reMarkable stopped answering, so the connection was ended. Check the cable or the Wi-Fi and sync again.";
// Why a read failed when the tablet closed the connection (its SSH server
// ended: unplugged, asleep or restarted).
inline constexpr std::string_view kTabletWentAway =
    "the reMarkable went away (its connection closed), so the note did not come across whole. Wake the tablet "
    "or plug it in again and sync again; the whole note comes across then.";

// Why a read failed when the tablet's SFTP server ended while the connection
// stayed up (the server crashed or was stopped on the tablet).
inline constexpr std::string_view kTabletFileServerEnded =
    "the reMarkable's file server (SFTP) ended in the middle of the read, so the note did not come across whole. "
    "Sync again; if it happens again, restart the tablet.";

// Whether the session's connection has ended: closed here, the tablet went
// silent, or the tablet closed it. Every further read then fails at once.
bool tablet_session_ended(const TabletSession& session);
// Why it ended, for a read that failed then: kTabletWentAway when the tablet
// closed the connection, else kTabletStoppedAnswering.
std::string_view tablet_end_text(const TabletSession& session);

// "it is larger than {} MiB" for a limit in bytes.
std::string too_large_text(size_t max_bytes);

// Sends a disconnect (by application) and ends the connection. Never fails.
void close_tablet_session(TabletSession& session);

}  // namespace bm::tablets
