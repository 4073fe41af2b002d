// Connecting, status, address and forgetting against Debian's sshd as the
// tablet, on a real archive: what connecting enrolls, stores, pins and
// switches; a wrong password or a blank one stores nothing; a new host key is
// refused by the key login and accepted by connecting again; forgetting takes
// every copy of the line and keeps the rest in order, and keeps the file when
// its copy cannot be written; the program's end stops a connect to a tablet
// that never answers.
#include "sources/remarkable/remarkable_usb_commands.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "store/secret_store_libsecret.h"
#include "store/secrets.h"
#include "tablets/ssh_keys.h"
#include "tests/fakes/silent_port.h"
#include "tests/sources/remarkable/tablet_fixture.h"
#include "tests/store/private_keyring.h"

namespace bm::ingest {
namespace {

using bm::testing::TabletSshd;
using testing::TabletTest;

const std::string kWrongPassword =
    "The reMarkable did not accept that password. It is the one on the tablet under Settings → Help → About → "
    "Copyrights and licenses, and it changes when the tablet updates.";
const std::string kForgotHereOnly =
    "This computer's key has been removed from the keyring. The tablet was not reachable, so its copy is still in "
    "/home/root/.ssh/authorized_keys — the line ending in “brindlemoor”.";

class RemarkableUsbCommandsTest : public TabletTest {
 protected:
  std::string stored_line() {
    auto key = store::read_secret(*secrets_, store::Vendor::RemarkableUsb);
    if (!key) return "<no key>";
    return tablets::tablet_key_line(*key).value_or("<bad key>");
  }
};

TEST_F(RemarkableUsbCommandsTest, ConnectEnrollsPinsStoresAndSwitchesOn) {
  // A keys file without a final line feed: it gets one before our line.
  TabletSshd::write_file(sshd_->authorized_keys(), "ssh-rsa AAAAfirst first\nssh-ed25519 AAAAsecond second");
  auto status = remarkable_usb_connect(env_, sshd_->password(), "  127.0.0.9  ");
  ASSERT_TRUE(status) << status.error().message();
  EXPECT_EQ(status->dump(),
            R"({"connected":true,"link":"usb","enrolled":true,"address":"127.0.0.9","enabled":true})");
  std::string line = stored_line();
  ASSERT_TRUE(line.starts_with("ssh-ed25519 ")) << line;
  EXPECT_EQ(TabletSshd::read_file(sshd_->authorized_keys()),
            "ssh-rsa AAAAfirst first\nssh-ed25519 AAAAsecond second\n" + line + "\n");
  store::Source s = source();
  EXPECT_EQ(s.config.dump(), R"({"address":"127.0.0.9","host_fingerprint":")" + sshd_->host_fingerprint() +
                                 R"(","link":"usb"})");
  EXPECT_TRUE(s.enabled);
  EXPECT_FALSE(source("re-markable").enabled) << "one way in per device";

  // Connecting again mints a new key, which takes the place of every earlier
  // line of this machine: those with its comment, and the replaced key's own
  // line under any comment (as an older version wrote it). Another computer's
  // line, the same program's, stays; so does every other line, in order.
  const std::string other_computer = "ssh-ed25519 AAAAothercomputer 0123456789ab.brindlemoor";
  std::string older_here = "ssh-ed25519 AAAAolderkey " + tablets::tablet_key_comment();
  std::string legacy = line.substr(0, line.rfind(' ')) + " brindlemoor";
  TabletSshd::write_file(sshd_->authorized_keys(), "ssh-rsa AAAAfirst first\n" + older_here + "\n" + other_computer +
                                                       "\n" + legacy + "\r\n" + line + "\n" + older_here +
                                                       "\nssh-ed25519 AAAAsecond second\n");
  ASSERT_TRUE(remarkable_usb_connect(env_, sshd_->password(), std::nullopt));
  std::string second = stored_line();
  EXPECT_NE(second, line);
  EXPECT_TRUE(second.ends_with(" " + tablets::tablet_key_comment())) << second;
  EXPECT_EQ(TabletSshd::read_file(sshd_->authorized_keys()),
            "ssh-rsa AAAAfirst first\n" + other_computer + "\nssh-ed25519 AAAAsecond second\n" + second + "\n");
  // Once more, with the current line already there: it stays once, at the end.
  ASSERT_TRUE(remarkable_usb_connect(env_, sshd_->password(), std::nullopt));
  std::string third = stored_line();
  EXPECT_EQ(TabletSshd::read_file(sshd_->authorized_keys()),
            "ssh-rsa AAAAfirst first\n" + other_computer + "\nssh-ed25519 AAAAsecond second\n" + third + "\n");
}

TEST_F(RemarkableUsbCommandsTest, ConnectOverTheNetworkAddressRecordsThatLink) {
  env_.place.usb_address = "127.0.0.2";  // nothing there: the cable is out
  auto status = remarkable_usb_connect(env_, sshd_->password(), "127.0.0.1");
  ASSERT_TRUE(status) << status.error().message();
  EXPECT_EQ((*status)["link"], "network");
  EXPECT_EQ(source().config["link"], "network");
}

TEST_F(RemarkableUsbCommandsTest, RefusedConnectsStoreNothingButAGivenAddress) {
  auto blank = remarkable_usb_connect(env_, "  \t ", "10.0.0.1");
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error().message(),
            "Enter the password shown on the tablet under Settings → Help → About → Copyrights and licenses.");
  EXPECT_EQ(source().config.dump(), "{}") << "refused before the archive is touched";

  auto wrong = remarkable_usb_connect(env_, sshd_->password() + "x", "127.0.0.9");
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().message(), kWrongPassword);
  EXPECT_FALSE(store::has_secret(*secrets_, store::Vendor::RemarkableUsb));
  EXPECT_EQ(source().config.dump(), R"({"address":"127.0.0.9"})");
  EXPECT_FALSE(source().enabled);
  EXPECT_FALSE(std::filesystem::exists(sshd_->authorized_keys()));

  // No tablet anywhere: the address given is still kept.
  sshd_->stop();
  auto gone = remarkable_usb_connect(env_, sshd_->password(), "127.0.0.8");
  ASSERT_FALSE(gone);
  EXPECT_TRUE(gone.error().message().starts_with("No reMarkable answered.")) << gone.error().message();
  EXPECT_EQ(source().config["address"], "127.0.0.8");
}

// The program's end reaches a connect that waits on a tablet whose SSH
// service never speaks (the port still takes connections): the command ends
// Cancelled at once rather than at the 20 s limit.
TEST_F(RemarkableUsbCommandsTest, TheProgramsEndStopsAConnectToASilentTablet) {
  bm::testing::SilentPort silent;
  env_.place.port = silent.port();
  auto stop = std::make_shared<std::atomic<bool>>(false);
  env_.stop = stop;
  std::thread program([&] {
    // The probe's connection, then the connect's: the connect now waits for
    // the tablet's first words.
    EXPECT_TRUE(silent.wait_taken(2));
    stop->store(true);
  });
  auto start = std::chrono::steady_clock::now();
  auto status = remarkable_usb_connect(env_, sshd_->password(), std::nullopt);
  auto took = std::chrono::steady_clock::now() - start;
  program.join();
  ASSERT_FALSE(status);
  EXPECT_TRUE(status.error().is(ErrorKind::Cancelled)) << status.error().message();
  EXPECT_LT(took, std::chrono::seconds(19)) << "ended by the connect limit, not the stop";
  EXPECT_FALSE(store::has_secret(*secrets_, store::Vendor::RemarkableUsb));
}

TEST_F(RemarkableUsbCommandsTest, ANewHostKeyStopsTheKeyLoginUntilConnectingAgain) {
  connect();
  std::string old_fp = sshd_->host_fingerprint();
  sshd_->make_host_key();
  sshd_->start();
  std::string new_fp = sshd_->host_fingerprint();
  ASSERT_NE(old_fp, new_fp);

  auto session = adapter().open_source_session(source());
  ASSERT_FALSE(session);
  EXPECT_NE(session.error().message().find("Expected " + old_fp + ", got " + new_fp), std::string::npos)
      << session.error().message();

  connect();
  EXPECT_EQ(source().config["host_fingerprint"], new_fp);
  EXPECT_TRUE(adapter().open_source_session(source()));
}

TEST_F(RemarkableUsbCommandsTest, StatusAndAddress) {
  ASSERT_TRUE(remarkable_usb_set_address(env_, "  127.0.0.1 "));
  auto status = read_tablet_status(env_);
  ASSERT_TRUE(status) << status.error().message();
  EXPECT_EQ(status->dump(),
            R"({"connected":true,"link":"usb","enrolled":false,"address":"127.0.0.1","enabled":false})");

  env_.place.usb_address = "127.0.0.2";
  EXPECT_EQ((*read_tablet_status(env_))["link"], "network");

  auto cleared = remarkable_usb_set_address(env_, "   ");
  ASSERT_TRUE(cleared);
  EXPECT_TRUE(cleared->is_null());
  EXPECT_EQ(read_tablet_status(env_)->dump(),
            R"({"connected":false,"link":null,"enrolled":false,"address":null,"enabled":false})");

  {
    auto lock = env_.db->lock();
    ASSERT_TRUE(store::set_source_config(*lock, kRemarkableUsbSourceId, Json::array()));
  }
  auto bad = remarkable_usb_set_address(env_, "x");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "bad source config");
}

// Run by the test below in a process of its own; exits 0 when all is right.
[[noreturn]] void locked_key_status_round() {
  auto say = store::testing::exit_saying;
  auto& keyring = store::testing::keyring_or_exit();
  RemarkableUsbCommandEnv env;
  env.secrets = std::make_shared<store::LibsecretStore>();
  env.place.usb_address = "127.0.0.1";
  env.place.port = 1;  // nothing answers: no tablet, only the keyring is asked
  // Each home is a data directory with a keyring service of its own.
  struct Home {
    store::testing::TempDir dir;
    store::ArchiveDbPtr db;
  };
  Home with_key, without_key;
  for (Home* home : {&with_key, &without_key}) {
    auto db = store::open_archive_in(home->dir.path() / "data");
    if (!db) say(db.error().message());
    home->db = *db;
    auto lock = home->db->lock();
    store::testing::add_source(*lock, kRemarkableUsbSourceId, "re-markable-usb", "{}", false);
  }
  auto use = [&](const Home& home) {
    ::setenv("BRINDLEMOOR_HOME", home.dir.path().c_str(), 1);
    env.db = home.db;
  };
  auto enrolled = [&](const Home& home) {
    use(home);
    auto status = read_tablet_status(env);
    if (!status) say(status.error().message());
    return (*status)["enrolled"];
  };
  use(with_key);
  if (!store::store_secret(*env.secrets, store::Vendor::RemarkableUsb, "-----BEGIN OPENSSH PRIVATE KEY-----"))
    say("the open keyring refused the key");
  if (enrolled(with_key) != true) say("open: not enrolled");
  if (enrolled(without_key) != false) say("open, nothing stored: enrolled");
  if (auto locked = keyring.lock_login_collection(); !locked.empty()) say(locked);
  if (enrolled(with_key) != true) say("locked: not enrolled");
  if (enrolled(without_key) != false) say("locked, nothing stored: enrolled");
  std::exit(0);
}

// The key kept in a real keyring that gets locked is still this computer's
// key: the status says enrolled, not a cue to enrol again and mint a new
// key. Nothing stored reads as not enrolled, locked or not. Locked, the
// keyring stays so for the process, so the test runs in one of its own.
TEST(RemarkableUsbStatus, AKeyInALockedKeyringIsStillEnrolled) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(locked_key_status_round(), ::testing::ExitedWithCode(0), "");
}

TEST_F(RemarkableUsbCommandsTest, ForgetRemovesEveryCopyAndKeepsTheOtherLines) {
  connect();
  connect();
  std::string line = stored_line();
  // Every line of this machine goes: the current one twice, an earlier key's
  // with this machine's comment, and the current key under the old plain
  // comment. Another computer's line stays.
  std::string legacy = line.substr(0, line.rfind(' ')) + " brindlemoor";
  TabletSshd::write_file(sshd_->authorized_keys(),
                         "ssh-rsa AAAA1 one\n" + line + "\nssh-rsa AAAA2 two\n" + line + "\nssh-rsa AAAA3 three\n" +
                             "ssh-ed25519 AAAAearlier " + tablets::tablet_key_comment() + "\n" + legacy +
                             "\nssh-ed25519 AAAAothercomputer 0123456789ab.brindlemoor\n");
  {
    Json config = source().config;
    config["address"] = "127.0.0.7";
    auto lock = env_.db->lock();
    ASSERT_TRUE(store::set_source_config(*lock, kRemarkableUsbSourceId, config));
  }
  auto report = remarkable_usb_forget(env_);
  ASSERT_TRUE(report) << report.error().message();
  EXPECT_EQ(report->dump(), R"({"keyRemovedHere":true,"keyRemovedOnDevice":true,"message":)"
                            R"("This computer's key has been removed from the keyring and from the tablet."})");
  EXPECT_EQ(TabletSshd::read_file(sshd_->authorized_keys()),
            "ssh-rsa AAAA1 one\nssh-rsa AAAA2 two\nssh-rsa AAAA3 three\n"
            "ssh-ed25519 AAAAothercomputer 0123456789ab.brindlemoor\n");
  EXPECT_FALSE(std::filesystem::exists(sshd_->authorized_keys().string() + ".brindlemoor-new"));
  EXPECT_FALSE(store::has_secret(*secrets_, store::Vendor::RemarkableUsb));
  store::Source s = source();
  EXPECT_EQ(s.config.dump(), R"({"link":"usb","address":"127.0.0.7"})");
  EXPECT_FALSE(s.enabled);
}

TEST_F(RemarkableUsbCommandsTest, ForgetKeepsTheFileWhenItsCopyCannotBeWritten) {
  connect();
  std::string line = stored_line();
  std::string keys = "ssh-rsa AAAA1 one\n" + line + "\nssh-rsa AAAA2 two\n";
  TabletSshd::write_file(sshd_->authorized_keys(), keys);
  // A folder at the copy's name stops the write, even for root.
  std::filesystem::create_directories(sshd_->authorized_keys().string() + ".brindlemoor-new");
  auto report = remarkable_usb_forget(env_);
  ASSERT_TRUE(report) << report.error().message();
  EXPECT_EQ((*report)["keyRemovedOnDevice"], false);
  EXPECT_EQ((*report)["message"], kForgotHereOnly);
  EXPECT_EQ(TabletSshd::read_file(sshd_->authorized_keys()), keys);
  EXPECT_TRUE(std::filesystem::is_directory(sshd_->authorized_keys().string() + ".brindlemoor-new"));
  EXPECT_FALSE(store::has_secret(*secrets_, store::Vendor::RemarkableUsb));
}

TEST_F(RemarkableUsbCommandsTest, ForgetWithoutAReachableTabletStillForgetsHere) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
  };
  for (const Case& c : std::initializer_list<Case>{
           // No key: the tablet is not contacted at all.
           {"no key", [&] { ASSERT_TRUE(store::delete_secret(*secrets_, store::Vendor::RemarkableUsb)); }},
           {"tablet gone", [&] { sshd_->stop(); }},
           {"host key changed",
            [&] {
              sshd_->make_host_key();
              sshd_->start();
            }},
       }) {
    sshd_->start();
    connect();
    size_t log_before = TabletSshd::read_file(sshd_->dir() / "sshd.log").size();
    c.arrange();
    auto report = remarkable_usb_forget(env_);
    ASSERT_TRUE(report) << c.name << ": " << report.error().message();
    EXPECT_EQ(report->dump(), Json({{"keyRemovedHere", true},
                                    {"keyRemovedOnDevice", false},
                                    {"message", kForgotHereOnly}})
                                  .dump())
        << c.name;
    EXPECT_FALSE(store::has_secret(*secrets_, store::Vendor::RemarkableUsb)) << c.name;
    EXPECT_FALSE(source().config.contains("host_fingerprint")) << c.name;
    EXPECT_FALSE(source().enabled) << c.name;
    std::string seen = TabletSshd::read_file(sshd_->dir() / "sshd.log").substr(log_before);
    EXPECT_EQ(seen.find("Accepted publickey"), std::string::npos) << c.name << ": no login expected\n" << seen;
  }
}

}  // namespace
}  // namespace bm::ingest
