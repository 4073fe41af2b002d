// The SSH session against Debian's sshd started by the test (see
// tests/fakes/tablet_sshd.h) and plain loopback listeners: quoting through
// the real shell, finding the tablet (USB first, the configured address,
// silent listeners bounded by the probe limit), the fingerprint as ssh-keygen
// sees it, the pin checked before any login, both logins, commands with their
// output, status and failure text, output limits, reads that stream into a
// sink, a port that never speaks SSH, a cancel at every wait of the connect
// and of a read, every way a connection ends letting it go, and SFTP present
// or not.
#include "tablets/ssh_session.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <poll.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include "core/child_process.h"
#include "tablets/ssh_keys.h"
#include "tests/fakes/freezable_proxy.h"
#include "tests/fakes/held_connections.h"
#include "tests/fakes/tablet_sshd.h"

namespace bm::tablets {
namespace {

using bm::testing::FreezableProxy;
using bm::testing::held_tcp_connections;
using bm::testing::TabletSshd;

const std::string kNotConnected =
    "No reMarkable is connected. Plug it in with the USB cable and try again. If it is plugged in, check that its "
    "USB network link is up (the tablet answers at 10.11.99.1) and that no firewall blocks it.";
const std::string kNoAnswer =
    "No reMarkable answered. Plug it in with the USB cable, or check that the tablet is awake and on the same "
    "Wi-Fi.";

// A TCP listener on 127.0.0.1 at a free port.
struct Listener {
  explicit Listener(int backlog = 16) {
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(fd, backlog), 0);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
  }
  ~Listener() { ::close(fd); }
  int fd = -1;
  uint16_t port = 0;
};

TEST(QuoteForShell, WrapsAndEscapesOnlySingleQuotes) {
  EXPECT_EQ(quote_for_shell("it's"), "'it'\\''s'");
  EXPECT_EQ(quote_for_shell(""), "''");
  EXPECT_EQ(quote_for_shell("a b $HOME `id` \\n"), "'a b $HOME `id` \\n'");
}

TEST(QuoteForShell, TheRealShellGetsBackExactlyTheText) {
  // Each text goes through sh as one argument and comes back unchanged: no
  // expansion, no splitting, no command run.
  for (std::string text : {"it's", "", "a  b\tc", "$(touch /tmp/bm-quote-probe)", "`id`", "${HOME}", "'''",
                           "line\nbreak", "x'; echo injected; '", "Grüße ✓", "-n", "\\'\\"}) {
    ChildSpec spec{.program = "/bin/sh", .args = {"-c", "printf '%s' " + quote_for_shell(text)}};
    auto ran = run_child(spec, "");
    ASSERT_TRUE(ran) << ran.error().message();
    EXPECT_EQ(ran->stdout_text, text);
  }
  EXPECT_FALSE(std::filesystem::exists("/tmp/bm-quote-probe"));
}

TEST(TabletConfig, AddressAndPinCountOnlyAsNonEmptyStrings) {
  struct Case {
    const char* config;
    std::optional<std::string> address;
    std::optional<std::string> pin;
  };
  for (const Case& c : std::initializer_list<Case>{
           {R"({"address":" 192.168.1.20 ","host_fingerprint":"SHA256:abc"})", "192.168.1.20", "SHA256:abc"},
           {R"({"address":"   ","host_fingerprint":""})", std::nullopt, std::nullopt},
           {R"({"address":7,"host_fingerprint":[1]})", std::nullopt, std::nullopt},
           {R"({"host_fingerprint":" SHA256:x "})", std::nullopt, " SHA256:x "},
           {R"(["address"])", std::nullopt, std::nullopt},
       }) {
    Json config = Json::parse(c.config);
    EXPECT_EQ(configured_tablet_address(config), c.address) << c.config;
    EXPECT_EQ(pinned_host_fingerprint(config), c.pin) << c.config;
  }
}

TEST(FindTablet, UsbWinsThenTheConfiguredAddress) {
  Listener l;
  // 127.0.0.2 is loopback too, but nothing listens there at this port.
  TabletPlace usb{"127.0.0.1", l.port, "/home/root"};
  TabletPlace cable_out{"127.0.0.2", l.port, "/home/root"};
  Json both = {{"address", "127.0.0.1"}};

  auto found = find_tablet(both, usb);
  ASSERT_TRUE(found) << found.error().message();
  EXPECT_EQ(found->address, "127.0.0.1");
  EXPECT_EQ(found->link, TabletLink::Usb);

  found = find_tablet(Json{{"address", " 127.0.0.1 "}}, cable_out);
  ASSERT_TRUE(found) << found.error().message();
  EXPECT_EQ(found->address, "127.0.0.1");
  EXPECT_EQ(found->link, TabletLink::Network);

  struct Miss {
    Json config;
    std::string message;
  };
  for (const Miss& m : {Miss{Json::object(), kNotConnected}, Miss{{{"address", "  "}}, kNotConnected},
                        Miss{{{"address", "127.0.0.1:" + std::to_string(l.port)}}, kNoAnswer},
                        Miss{{{"address", "127.0.0.3"}}, kNoAnswer}}) {
    auto missed = find_tablet(m.config, cable_out);
    ASSERT_FALSE(missed) << m.config.dump();
    EXPECT_EQ(missed.error().message(), m.message) << m.config.dump();
  }
}

TEST(FindTablet, SilentListenersCostOneProbeLimitEach) {
  // Backlog 0 with one connection parked: the kernel drops further SYNs, so
  // each probe can only end at its own limit.
  Listener l(0);
  int parked = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(l.port);
  ASSERT_EQ(::connect(parked, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  TabletPlace place{"127.0.0.1", l.port, "/home/root"};
  auto start = std::chrono::steady_clock::now();
  auto found = find_tablet(Json{{"address", "127.0.0.1"}}, place);
  auto took = std::chrono::steady_clock::now() - start;
  ::close(parked);
  ASSERT_FALSE(found);
  EXPECT_EQ(found.error().message(), kNoAnswer);
  // Without the limit a dropped SYN is retried for minutes.
  EXPECT_LT(took, std::chrono::seconds(10));
  std::cout << "find_tablet with two silent listeners: "
            << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms\n";
}

TEST(ConnectTablet, RefusedPortNamesTheClientsError) {
  TabletPlace place{"127.0.0.1", TabletSshd::free_port(), "/home/root"};
  auto c = connect_tablet_ssh("127.0.0.1", place);
  ASSERT_FALSE(c);
  EXPECT_TRUE(c.error().message().starts_with("The reMarkable refused the connection: ")) << c.error().message();
}

TEST(ConnectTablet, APortThatTakesTheConnectionButNeverSpeaksDidNotAnswer) {
  Listener l;  // accepts (in the kernel) and never answers: the limit ends it
  TabletPlace place{"127.0.0.1", l.port, "/home/root"};
  SshTimings quick;
  quick.connect = std::chrono::milliseconds(700);
  auto c = connect_tablet_ssh("127.0.0.1", place, quick);
  ASSERT_FALSE(c);
  // Something listens there, so "not connected" would send the user to the
  // cable; what is missing is the tablet's answer.
  EXPECT_EQ(c.error().message(),
            "The reMarkable did not answer. Something at 127.0.0.1 took the connection but sent nothing back. Wake "
            "the tablet and try again; if it still does not answer, restart the tablet and plug the cable in "
            "again. If you entered an address in Settings → Sources, check that it is the tablet's.");
}

// The program's end or a job's cancel must not wait out the 20 s connect
// limit: a cancel ends the wait for TCP, for a listener that never speaks
// and for a handshake that stalls after the tablet's first words.
TEST(ConnectTablet, ACancelEndsEveryWaitOfTheConnect) {
  BM_REQUIRE_TABLET_SSHD();
  TabletSshd sshd;
  sshd.start();
  Listener silent;
  // Backlog 0 with one connection parked: the kernel drops further SYNs.
  Listener full(0);
  int parked = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(full.port);
  ASSERT_EQ(::connect(parked, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  // The banner is some 30 bytes; the key exchange never completes.
  FreezableProxy stalls(sshd.port(), 12);
  struct Case {
    const char* what;
    uint16_t port;
    std::function<bool()> under_way;
  } cases[] = {
      {"TCP that never connects", full.port, [] { return true; }},
      {"a listener that never speaks",
       silent.port,
       [&] {
         pollfd p{silent.fd, POLLIN, 0};
         return ::poll(&p, 1, 0) > 0;  // the connection waits to be accepted
       }},
      {"a handshake that stalls", stalls.port(), [&] { return stalls.frozen(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TabletPlace place{"127.0.0.1", c.port, "/home/root"};
    std::atomic<bool> cancel{false};
    std::thread user([&] {
      auto until = std::chrono::steady_clock::now() + std::chrono::seconds(15);
      while (!c.under_way() && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      cancel = true;
    });
    auto start = std::chrono::steady_clock::now();
    auto connected = connect_tablet_ssh("127.0.0.1", place, {}, &cancel);
    auto took = std::chrono::steady_clock::now() - start;
    user.join();
    ASSERT_FALSE(connected);
    EXPECT_TRUE(connected.error().is(ErrorKind::Cancelled)) << connected.error().message();
    EXPECT_LT(took, std::chrono::seconds(19)) << "ended by the connect limit, not the cancel";
  }
  ::close(parked);
}

class SshSessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    BM_REQUIRE_TABLET_SSHD();
    sshd_.emplace(options());
    sshd_->start();
    auto key = make_tablet_key_pair();
    ASSERT_TRUE(key) << key.error().message();
    key_ = *key;
    TabletSshd::write_file(sshd_->authorized_keys(), "ssh-ed25519 AAAAother other\n" + key_.key_line + "\n");
  }
  virtual TabletSshd::Options options() { return {}; }
  Result<TabletSession> open(std::optional<std::string> pin = std::nullopt) {
    return open_tablet_session("127.0.0.1", key_.private_text, pin, TabletLink::Usb, sshd_->place());
  }
  std::string sshd_log() { return TabletSshd::read_file(sshd_->dir() / "sshd.log"); }

  std::optional<TabletSshd> sshd_;
  TabletKeyPair key_;
};

TEST_F(SshSessionTest, FingerprintIsTheHostKeysSha256) {
  auto c = connect_tablet_ssh("127.0.0.1", sshd_->place());
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_EQ(c->host_key_fingerprint(), sshd_->host_fingerprint());
  EXPECT_EQ(c->host_key_fingerprint().size(), 50u);
  EXPECT_TRUE(c->host_key_fingerprint().starts_with("SHA256:"));
}

TEST_F(SshSessionTest, KeyMadeHereIsOpenSshTextAndNamesItsLine) {
  EXPECT_TRUE(key_.private_text.starts_with("-----BEGIN OPENSSH PRIVATE KEY-----")) << key_.private_text;
  EXPECT_TRUE(key_.key_line.starts_with("ssh-ed25519 "));
  // The comment names this machine and ends in ".brindlemoor".
  EXPECT_TRUE(key_.key_line.ends_with(" " + tablet_key_comment()));
  EXPECT_EQ(tablet_key_comment().size(), 12u + 12u);
  EXPECT_TRUE(tablet_key_comment().ends_with(".brindlemoor"));
  EXPECT_EQ(split_key_line(key_.key_line).comment, tablet_key_comment());
  EXPECT_EQ(tablet_key_line(key_.private_text).value_or(""), key_.key_line);
  auto other = make_tablet_key_pair();
  ASSERT_TRUE(other);
  EXPECT_NE(other->key_line, key_.key_line);
  EXPECT_FALSE(tablet_key_line("not a key"));
}

TEST_F(SshSessionTest, PinIsComparedExactlyBeforeAnyLogin) {
  std::string fp = sshd_->host_fingerprint();
  std::string other_case = fp;
  for (char& ch : other_case)
    if (std::isalpha(static_cast<unsigned char>(ch)) && &ch > &other_case[7]) {
      ch = std::islower(static_cast<unsigned char>(ch)) ? std::toupper(ch) : std::tolower(ch);
      break;
    }
  ASSERT_NE(other_case, fp);
  size_t log_before = sshd_log().size();
  // An unreadable key is not even looked at when the pin differs.
  auto s = open_tablet_session("127.0.0.1", "garbage", other_case, TabletLink::Usb, sshd_->place());
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(),
            "This is not the reMarkable this computer was connected to — its identity key has changed. That happens "
            "after a factory reset, and it is also what a machine in the middle would look like. Expected " +
                other_case + ", got " + fp + ". Connect again to accept the new one.");
  std::string seen = sshd_log().substr(log_before);
  EXPECT_EQ(seen.find("publickey"), std::string::npos) << seen;
  EXPECT_EQ(seen.find("Accepted"), std::string::npos) << seen;

  s = open_tablet_session("127.0.0.1", "garbage", fp, TabletLink::Usb, sshd_->place());
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(),
            "The key this computer stored for the reMarkable is unreadable. Connect again to mint a new one.");

  auto ok = open(fp);
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_TRUE(ok->has_sftp());
  close_tablet_session(*ok);
}

TEST_F(SshSessionTest, AKeyTheTabletDoesNotListIsRejected) {
  auto stranger = make_tablet_key_pair();
  ASSERT_TRUE(stranger);
  auto s = open_tablet_session("127.0.0.1", stranger->private_text, std::nullopt, TabletLink::Network,
                               sshd_->place());
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(),
            "The reMarkable no longer accepts this computer's key. It was probably removed from the tablet, or the "
            "tablet was reset. Connect again to add it back.");
}

TEST_F(SshSessionTest, PasswordLoginAcceptsOnlyTheExactPassword) {
  for (auto [password, expected] : {std::pair{std::string("tablet pass "), PasswordLogin::Rejected},
                                    std::pair{std::string("tablet pass"), PasswordLogin::Accepted}}) {
    auto c = connect_tablet_ssh("127.0.0.1", sshd_->place());
    ASSERT_TRUE(c) << c.error().message();
    auto login = password_login(*c, password);
    ASSERT_TRUE(login) << login.error().message();
    EXPECT_EQ(*login, expected) << "'" << password << "'";
  }
}

TEST_F(SshSessionTest, CommandsReturnOutputStatusAndFailureText) {
  auto s = open();
  ASSERT_TRUE(s) << s.error().message();
  struct Case {
    std::string command;
    std::string out;
    std::string err;
    std::optional<uint32_t> status;
    std::string failure;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"printf 'out'; exit 3", "out", "", 3u, "exit status 3"},
           {"printf ' \\n\\t\\r\\n  first line  \\r\\nsecond\\n' >&2; exit 1", "", " \n\t\r\n  first line  \r\nsecond\n",
            1u, "first line"},
           {"printf 'a\\0b'", std::string("a\0b", 3), "", 0u, "exit status 0"},
           // Killed by a signal: the tablet sends no exit status.
           {"kill -9 $$", "", "", std::nullopt, "exit status unknown"},
       }) {
    auto out = run_tablet_command(*s, c.command);
    ASSERT_TRUE(out) << out.error().message();
    EXPECT_EQ(out->stdout_bytes, c.out) << c.command;
    EXPECT_EQ(out->stderr_bytes, c.err) << c.command;
    EXPECT_EQ(out->exit_status, c.status) << c.command;
    EXPECT_EQ(command_failure_text(*out), c.failure) << c.command;
  }
  close_tablet_session(*s);
}

TEST_F(SshSessionTest, OutputPastTheLimitStopsTheRead) {
  auto s = open();
  ASSERT_TRUE(s) << s.error().message();
  auto big = run_tablet_command(*s, "head -c 3000000 /dev/zero", 100'000);
  ASSERT_TRUE(big) << big.error().message();
  EXPECT_TRUE(big->stdout_over_limit);
  EXPECT_LT(big->stdout_bytes.size(), 3'000'000u);
  // The session still serves the next command.
  auto next = run_tablet_command(*s, "printf ok");
  ASSERT_TRUE(next) << next.error().message();
  EXPECT_EQ(next->stdout_bytes, "ok");

  std::string path = (sshd_->home() / "f.bin").string();
  TabletSshd::write_file(path, std::string(300'000, 'x'));
  auto small = sftp_read_file(*s, path, 1u << 20);
  ASSERT_TRUE(small) << small.error().message();
  EXPECT_EQ(small->size(), 300'000u);
  auto refused = sftp_read_file(*s, path, 100'000);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), too_large_text(100'000));
  EXPECT_EQ(too_large_text(64u << 20), "it is larger than 64 MiB");
  close_tablet_session(*s);
}

// A large file is never held whole: over SFTP and over cat its bytes reach
// the sink as they arrive, in pieces of at most the read size, and a sink
// that fails ends the read with its own failure.
TEST_F(SshSessionTest, ReadsGoToASinkPieceByPiece) {
  auto s = open();
  ASSERT_TRUE(s) << s.error().message();
  std::string path = (sshd_->home() / "pages.bin").string();
  std::string file;
  for (int i = 0; i < 3 << 16; ++i) file += static_cast<char>('a' + i % 23);
  TabletSshd::write_file(path, file);
  struct Seen {
    std::string bytes;
    size_t pieces = 0;
    size_t largest = 0;
  };
  auto sink_into = [](Seen& seen) -> OutputSink {
    return [&seen](std::string_view piece) -> Status {
      seen.bytes.append(piece);
      ++seen.pieces;
      seen.largest = std::max(seen.largest, piece.size());
      return {};
    };
  };
  Seen over_sftp;
  auto size = sftp_read_file_to(*s, path, 64u << 20, sink_into(over_sftp));
  ASSERT_TRUE(size) << size.error().message();
  EXPECT_EQ(*size, file.size());
  Seen over_cat;
  auto out = run_tablet_command(*s, "cat -- " + quote_for_shell(path), 64u << 20, {}, nullptr, sink_into(over_cat));
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(out->exit_status, 0u);
  EXPECT_TRUE(out->stdout_bytes.empty()) << "held as well as sunk";
  for (const Seen* seen : {&over_sftp, &over_cat}) {
    EXPECT_TRUE(seen->bytes == file);
    EXPECT_GT(seen->pieces, 2u);
    EXPECT_LE(seen->largest, 64u * 1024);
  }
  // The limit counts what went to the sink.
  Seen capped;
  auto over = run_tablet_command(*s, "cat -- " + quote_for_shell(path), 100'000, {}, nullptr, sink_into(capped));
  ASSERT_TRUE(over) << over.error().message();
  EXPECT_TRUE(over->stdout_over_limit);
  EXPECT_LE(capped.bytes.size(), 100'000u);

  OutputSink full_disk = [](std::string_view) -> Status { return fail(AppError::io("no space left")); };
  auto refused = sftp_read_file_to(*s, path, 64u << 20, full_disk);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), AppError::io("no space left").message());
  EXPECT_FALSE(tablet_session_ended(*s)) << "an SFTP read that stopped leaves nothing on its way";
  auto cut = run_tablet_command(*s, "cat -- " + quote_for_shell(path), 64u << 20, {}, nullptr, full_disk);
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().message(), AppError::io("no space left").message());
  EXPECT_TRUE(tablet_session_ended(*s)) << "the rest of the output may still be on its way";
  close_tablet_session(*s);
}

TEST_F(SshSessionTest, ATabletThatStopsAnsweringEndsTheConnection) {
  FreezableProxy proxy(sshd_->port());
  TabletPlace via_proxy = sshd_->place();
  via_proxy.port = proxy.port();
  SshTimings quick;
  quick.keepalive_interval = std::chrono::milliseconds(200);
  quick.inactivity = std::chrono::seconds(5);
  auto s = open_tablet_session("127.0.0.1", key_.private_text, std::nullopt, TabletLink::Usb, via_proxy, quick);
  ASSERT_TRUE(s) << s.error().message();
  // The tablet goes silent a moment after the command started (or, on a slow
  // machine, while it is being started: then the inactivity limit ends it).
  std::thread freezer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    proxy.freeze();
  });
  auto start = std::chrono::steady_clock::now();
  auto out = run_tablet_command(*s, "printf started; sleep 60; printf late", kMaxCommandOutput, quick);
  auto took = std::chrono::steady_clock::now() - start;
  freezer.join();
  EXPECT_LT(took, std::chrono::seconds(20)) << "not left waiting for the silent tablet";
  if (out) {
    EXPECT_EQ(out->stdout_bytes, "started") << "what arrived before the silence is kept";
    EXPECT_FALSE(out->exit_status);
  }
  auto next = run_tablet_command(*s, "printf x", kMaxCommandOutput, quick);
  EXPECT_FALSE(next && next->exit_status) << "the connection has ended";
}

// A tablet whose SSH server ends (unplugged, asleep) closes the connection
// under the session: the next SFTP read or command finds it ended and says
// the tablet went away, rather than answer as for a file it does not have.
TEST_F(SshSessionTest, ATabletThatClosesTheConnectionHasGoneAway) {
  std::string path = (sshd_->home() / "page.rm").string();
  TabletSshd::write_file(path, "strokes");
  for (bool by_sftp : {true, false}) {
    SCOPED_TRACE(by_sftp ? "sftp" : "command");
    sshd_->start();
    auto s = open();
    ASSERT_TRUE(s) << s.error().message();
    ASSERT_TRUE(sftp_read_file(*s, path, 1u << 20));
    EXPECT_FALSE(tablet_session_ended(*s));
    sshd_->end();
    if (by_sftp) {
      auto read = sftp_read_file(*s, path, 1u << 20);
      ASSERT_FALSE(read);
      EXPECT_EQ(read.error().message(), kTabletWentAway);
    } else {
      auto out = run_tablet_command(*s, "cat -- " + quote_for_shell(path));
      EXPECT_FALSE(out && out->exit_status) << "no answer from a tablet that is gone";
    }
    EXPECT_TRUE(tablet_session_ended(*s));
    EXPECT_EQ(tablet_end_text(*s), kTabletWentAway);
    close_tablet_session(*s);
  }
}

// The SFTP client waits on a silent tablet without end on its own; the read
// must end with the connection instead, wherever the silence falls: before
// the first block came back, or in the middle of one.
TEST_F(SshSessionTest, AnSftpReadFromATabletThatStopsAnsweringEnds) {
  std::string path = (sshd_->home() / "big.bin").string();
  TabletSshd::write_file(path, std::string(8u << 20, 'r'));
  SshTimings quick;
  quick.inactivity = std::chrono::seconds(2);
  const uint64_t kAtOnce = 0;
  for (uint64_t freeze_after : {kAtOnce, uint64_t(3u << 20) + 1234}) {
    SCOPED_TRACE(freeze_after);
    FreezableProxy proxy(sshd_->port(), freeze_after == kAtOnce ? UINT64_MAX : freeze_after);
    TabletPlace via_proxy = sshd_->place();
    via_proxy.port = proxy.port();
    auto s = open_tablet_session("127.0.0.1", key_.private_text, std::nullopt, TabletLink::Usb, via_proxy, quick);
    ASSERT_TRUE(s) << s.error().message();
    ASSERT_TRUE(s->has_sftp());
    if (freeze_after == kAtOnce) proxy.freeze();
    auto start = std::chrono::steady_clock::now();
    auto read = sftp_read_file(*s, path, 64u << 20);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(60)) << "not left waiting for ever";
    EXPECT_TRUE(proxy.frozen());
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().message(), kTabletStoppedAnswering);
    EXPECT_TRUE(tablet_session_ended(*s));
    // Whatever comes next fails at once instead of waiting again.
    auto again = sftp_read_file(*s, path, 64u << 20);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().message(), kTabletStoppedAnswering);
    auto command = run_tablet_command(*s, "printf x", kMaxCommandOutput, quick);
    EXPECT_FALSE(command);
    close_tablet_session(*s);
  }
}

// A sync that is stopped (end of input, job_cancel) must not wait for the
// tablet: a cancel ends a read that streams, a read from a tablet gone
// silent and a command that is still running. The inactivity limit is left
// long, so only the cancel can end these waits while the test looks.
TEST_F(SshSessionTest, ACancelEndsEveryWaitOnTheTablet) {
  std::string path = (sshd_->home() / "big.bin").string();
  TabletSshd::write_file(path, std::string(32u << 20, 'r'));
  SshTimings patient;
  patient.inactivity = std::chrono::seconds(90);
  struct Case {
    const char* what;
    uint64_t freeze_after;  // bytes back from the tablet before it goes silent
    bool command;
  } cases[] = {{"a read that streams", UINT64_MAX, false},
               {"a read from a silent tablet", (3u << 20) + 1234, false},
               {"a command still running", UINT64_MAX, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FreezableProxy proxy(sshd_->port(), c.freeze_after);
    TabletPlace via_proxy = sshd_->place();
    via_proxy.port = proxy.port();
    auto s = open_tablet_session("127.0.0.1", key_.private_text, std::nullopt, TabletLink::Usb, via_proxy, patient);
    ASSERT_TRUE(s) << s.error().message();
    std::atomic<bool> cancel{false};
    // Cancel once the wait is under way: 2 MiB of the file came back (the
    // rest is still to come), the tablet went silent, or the command is on
    // its way.
    if (c.freeze_after == UINT64_MAX)
      proxy.when_back(proxy.forwarded_back() + (c.command ? 1 : 2u << 20), [&] { cancel = true; });
    std::thread user([&] {
      while (!cancel && !proxy.frozen()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
      cancel = true;
    });
    Status ended = [&]() -> Status {
      if (c.command) {
        BM_TRY(auto out, run_tablet_command(*s, "printf started; sleep 60; printf late", kMaxCommandOutput, patient,
                                            &cancel));
        return fail(AppError::msg("the command ran to its end: " + out.stdout_bytes));
      }
      BM_TRY(auto bytes, sftp_read_file(*s, path, 64u << 20, &cancel));
      return fail(AppError::msg(fmt::format("the read ran to its end: {} bytes", bytes.size())));
    }();
    user.join();
    ASSERT_FALSE(ended);
    EXPECT_TRUE(ended.error().is(ErrorKind::Cancelled)) << ended.error().message();
    // The connection is not used again, and nothing waits on it.
    EXPECT_TRUE(tablet_session_ended(*s));
    EXPECT_FALSE(sftp_read_file(*s, path, 64u << 20));
    close_tablet_session(*s);
  }
}

// However a connection ends (closed, dropped, refused after the handshake,
// cancelled, or its tablet gone silent), it lets go of its socket: after
// any number of them this process holds no connection to the tablet, and
// the tablet serves no session for it.
TEST_F(SshSessionTest, EveryWayAConnectionEndsLetsItGo) {
  const uint16_t port = sshd_->port();
  for (int n = 0; n < 5; ++n) {
    auto s = open();
    ASSERT_TRUE(s) << s.error().message();
    ASSERT_TRUE(run_tablet_command(*s, "true"));
    EXPECT_EQ(held_tcp_connections(port), 1u) << "the one in use";
    if (n % 2 == 0) close_tablet_session(*s);  // else it is only dropped
  }
  EXPECT_EQ(held_tcp_connections(port), 0u) << "after sessions closed and dropped";
  {
    auto c = connect_tablet_ssh("127.0.0.1", sshd_->place());
    ASSERT_TRUE(c) << c.error().message();
    auto login = password_login(*c, "wrong");
    ASSERT_TRUE(login && *login == PasswordLogin::Rejected);
  }
  EXPECT_EQ(held_tcp_connections(port), 0u) << "after a refused password";
  EXPECT_FALSE(open("SHA256:" + std::string(43, 'x')));
  EXPECT_EQ(held_tcp_connections(port), 0u) << "after a changed pin";
  auto stranger = make_tablet_key_pair();
  ASSERT_TRUE(stranger);
  EXPECT_FALSE(open_tablet_session("127.0.0.1", stranger->private_text, std::nullopt, TabletLink::Usb,
                                   sshd_->place()));
  EXPECT_EQ(held_tcp_connections(port), 0u) << "after a refused key";
  {
    auto s = open();
    ASSERT_TRUE(s) << s.error().message();
    std::atomic<bool> cancel{true};
    auto out = run_tablet_command(*s, "sleep 60", kMaxCommandOutput, {}, &cancel);
    ASSERT_FALSE(out);
    EXPECT_TRUE(out.error().is(ErrorKind::Cancelled));
  }
  EXPECT_EQ(held_tcp_connections(port), 0u) << "after a cancel";
  EXPECT_TRUE(sshd_->wait_sessions_at_most(0)) << sshd_->sessions() << " sessions still served";

  // A tablet gone silent: the connection through the forwarder ends.
  FreezableProxy proxy(port);
  TabletPlace via_proxy = sshd_->place();
  via_proxy.port = proxy.port();
  SshTimings quick;
  quick.inactivity = std::chrono::seconds(1);
  {
    auto s = open_tablet_session("127.0.0.1", key_.private_text, std::nullopt, TabletLink::Usb, via_proxy, quick);
    ASSERT_TRUE(s) << s.error().message();
    proxy.freeze();
    EXPECT_FALSE(sftp_read_file(*s, (sshd_->home() / "none").string(), 1u << 20));
    EXPECT_TRUE(tablet_session_ended(*s));
    close_tablet_session(*s);
  }
  EXPECT_EQ(held_tcp_connections(proxy.port()), 0u) << "after a silent tablet";
}

class SshWithoutSftpTest : public SshSessionTest {
  TabletSshd::Options options() override { return {.sftp = false}; }
};

TEST_F(SshWithoutSftpTest, SessionOpensWithoutSftp) {
  auto s = open();
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_FALSE(s->has_sftp());
  auto out = run_tablet_command(*s, "printf still-works");
  ASSERT_TRUE(out);
  EXPECT_EQ(out->stdout_bytes, "still-works");
  close_tablet_session(*s);
}

}  // namespace
}  // namespace bm::tablets
