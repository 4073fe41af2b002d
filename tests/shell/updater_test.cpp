// Minisign verification against keys and signatures made by the minisign tool,
// and the updater against a feed served on the loopback interface.
#include <gtest/gtest.h>
#include <httplib.h>
#include <sodium.h>
#include <sys/stat.h>
#include <zip.h>

#include <fstream>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "core/child_process.h"
#include "tests/fakes/loopback_server.h"
#include "tests/fakes/tls_loopback_server.h"
#include "tests/shell/desktop_session.h"
#include "shell/minisign.h"
#include "shell/updater.h"

namespace bm::shell {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A file that cannot be opened yields an empty string, not an error, so a missing signature or
// program shows up in the caller's comparison. Binary mode keeps the bytes exact for signing and
// hashing.
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// The temporary stream closes at the end of the statement, so the bytes can be read back or handed
// to a child process right after the call. The parent folder must exist already; a failed write is
// not reported here.
void write_file(const fs::path& p, const std::string& bytes) {
  std::ofstream(p, std::ios::binary) << bytes;
}

std::string base64(const std::string& bytes) {
  // The length macro counts the terminating NUL as well: 3 input bytes need 4 characters plus 1,
  // so 5.
  std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()),
                    bytes.size(), sodium_base64_VARIANT_ORIGINAL);
  // Drops that NUL, which would otherwise be part of the string and of the JSON it goes into.
  out.resize(out.size() - 1);
  return out;
}

// A key pair made by the minisign tool in a temp folder.
class MinisignKeys {
 public:
  // The folder is made first because the tool writes both key files into it. The -W flag leaves
  // the secret key without a password, so later calls of sign need no answer to a prompt.
  explicit MinisignKeys(const fs::path& dir) : dir_(dir) {
    fs::create_directories(dir);
    run({"-G", "-W", "-p", pub().string(), "-s", sec().string()});
  }
  fs::path pub() const { return dir_ / "key.pub"; }
  fs::path sec() const { return dir_ / "key.sec"; }
  std::string public_key_file() const { return read_file(pub()); }
  // The signature file of `payload`, prehashed unless legacy.
  std::string sign(const std::string& payload, bool legacy = false,
                   const std::string& trusted = "timestamp:1\tfile:pkg.zip\tversion:1.3.0") const {
    // Each call reuses the same file name, so the signature is returned as text, not as a path.
    // That lets a test hold several signatures from one key pair at once.
    fs::path file = dir_ / "payload.bin";
    write_file(file, payload);
    // Without this, a failed run would hand back the signature of the previous payload. With it,
    // the result is empty.
    fs::remove(dir_ / "payload.bin.minisig");
    // The text after -t is the trusted comment. The tool signs it too, which is why the version
    // written there can be relied on while the feed's cannot.
    std::vector<std::string> args = {"-S", "-s", sec().string(), "-m", file.string(), "-t", trusted};
    if (legacy) args.push_back("-l");
    run(args);
    return read_file(dir_ / "payload.bin.minisig");
  }

 private:
  void run(const std::vector<std::string>& args) const {
    ChildSpec spec{"/usr/bin/minisign", args};
    spec.stdin_mode = ChildStream::Null;
    auto out = run_child(spec, "", ChildLimits{30s});
    // A fatal assertion returns only from this function. The constructor or sign carries on after
    // a failed run, with the failure recorded and the tool's error output shown.
    ASSERT_TRUE(out && out->exit.success()) << (out ? out->stderr_text : out.error().message());
  }
  fs::path dir_;
};

// Counts what follows the first newline, including a final newline. With no newline, npos + 1
// wraps to 0 and the whole size is returned.
size_t key_line_size(const std::string& pub) { return pub.size() - (pub.find('\n') + 1); }

class MinisignTest : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = testing::make_temp_dir("bm-minisign"); }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
};

TEST_F(MinisignTest, VerifiesWhatTheToolSignedAndRefusesEveryChange) {
  MinisignKeys keys(dir_ / "a");
  MinisignKeys other(dir_ / "b");
  const std::string payload = "package bytes\x01\x02";
  for (bool legacy : {false, true}) {
    SCOPED_TRACE(legacy ? "legacy" : "prehashed");
    std::string sig = keys.sign(payload, legacy);
    std::string pub = keys.public_key_file();
    EXPECT_TRUE(minisign_verify(pub, sig, payload));
    // The key and the signature also come as base64 of their files.
    // Of the whole file: the tool writes the key id in its comment without
    // leading zeros, so the file's length varies from key to key.
    EXPECT_EQ(base64(pub).size(), 4 * ((pub.size() + 2) / 3));
    // Holds only if a comment line precedes the key line, which the key-line-only check below
    // depends on.
    EXPECT_GT(pub.size(), key_line_size(pub));
    EXPECT_TRUE(minisign_verify(base64(pub), base64(sig), payload));
    // The key line alone.
    std::string key_line = pub.substr(pub.find('\n') + 1);
    EXPECT_TRUE(minisign_verify(key_line, sig, payload));

    EXPECT_FALSE(minisign_verify(pub, sig, payload + "x"));
    EXPECT_FALSE(minisign_verify(other.public_key_file(), sig, payload));
    // The payload and its own signature stay intact here, so only the second signature, the one
    // over the trusted comment, can expose the change. The 11 is the length of "timestamp:1"; if
    // sign's default comment lost that text, replace would throw.
    std::string edited = sig;
    edited.replace(edited.find("timestamp:1"), 11, "timestamp:2");
    auto r = minisign_verify(pub, edited, payload);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "minisign: trusted comment signature verification failed");
    EXPECT_FALSE(minisign_verify(pub, "not a signature", payload));
  }
}

// A zip of the given (name, bytes, executable) entries.
std::string make_zip(const fs::path& dir, const std::vector<std::tuple<std::string, std::string, bool>>& entries) {
  fs::path file = dir / "pkg.zip";
  // ZIP_EXCL makes zip_open fail on an existing file, and tests call this more than once with the
  // same folder.
  fs::remove(file);
  int err = 0;
  zip_t* z = zip_open(file.c_str(), ZIP_CREATE | ZIP_EXCL, &err);
  EXPECT_NE(z, nullptr);
  // libzip does not copy the buffers and reads them only in zip_close, so they must stay in place
  // until then. The reserve matters: a reallocation would move the strings, and short ones hold
  // their bytes inside the string object, leaving earlier pointers dangling.
  std::vector<std::string> keep;
  keep.reserve(entries.size());
  for (const auto& [name, bytes, exec] : entries) {
    keep.push_back(bytes);
    zip_source_t* src = zip_source_buffer(z, keep.back().data(), keep.back().size(), 0);
    zip_int64_t idx = zip_file_add(z, name.c_str(), src, ZIP_FL_ENC_UTF_8);
    EXPECT_GE(idx, 0) << name;
    // For Unix entries the file mode sits in the upper 16 bits of the attributes. Octal 0100755 is
    // a regular file with rwxr-xr-x, or 0x81ED, which becomes 0x81ED0000 after the shift.
    zip_file_set_external_attributes(z, idx, 0, ZIP_OPSYS_UNIX, (exec ? 0100755u : 0100644u) << 16);
  }
  // The archive is written to disk only here, so the file cannot be read back any earlier.
  EXPECT_EQ(zip_close(z), 0);
  return read_file(file);
}

// Runs a TLS server on a thread of its own whose handlers read manifest_ and package_ at each
// request. A test changes what is served through offer, between requests and not during one, since
// no lock guards these members.
class UpdaterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = testing::make_temp_dir("bm-updater");
    keys_.emplace(dir_ / "keys");
    fakes::make_loopback_certificate(dir_ / "cert.pem", dir_ / "key.pem");
    server_ = std::make_unique<httplib::SSLServer>((dir_ / "cert.pem").c_str(), (dir_ / "key.pem").c_str());
    ASSERT_TRUE(server_->is_valid());
    // Records what the client sent, joined as version|target|arch. A parameter that is absent
    // leaves its place empty.
    server_->Get("/updates/latest.json", [this](const httplib::Request& req, httplib::Response& res) {
      query_ = req.get_param_value("version") + "|" + req.get_param_value("target") + "|" +
               req.get_param_value("arch");
      // A default Json is null, so until the first offer the feed also answers 204.
      if (manifest_.is_null()) {
        res.status = 204;
        return;
      }
      res.set_content(json_text(manifest_), "application/json");
    });
    server_->Get("/pkg.zip", [this](const httplib::Request&, httplib::Response& res) {
      res.set_content(package_, "application/zip");
    });
    // Binding happens before the thread starts, so port_ is known by the time base builds an
    // address. The system picks a free port, which lets test runs share a machine.
    port_ = server_->bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_->listen_after_bind(); });
  }
  void TearDown() override {
    // The handlers use this fixture's members, and destroying a thread that is still joinable ends
    // the process, so the server stops before anything else goes. The pointer is null if SetUp
    // gave up before making it.
    if (server_) fakes::stop_and_join(*server_, thread_);
    fs::remove_all(dir_);
  }

  // The "http" form names the same port as the TLS server. It exists for the tests that expect
  // such an address to be refused.
  std::string base(const char* scheme = "https") const {
    return fmt::format("{}://127.0.0.1:{}", scheme, port_);
  }

  // Nothing here checks that the version, package and signature belong together, which is how the
  // refusal tests build bad offers. The package address contains port_, so this works only after
  // SetUp.
  void offer(const std::string& version, const std::string& package, const std::string& signature) {
    package_ = package;
    manifest_ = Json{{"version", version},
                     {"notes", "fixes"},
                     {"pub_date", "2026-01-01T00:00:00Z"},
                     {"platforms",
                      {{"linux-x86_64",
                        {{"url", base() + "/pkg.zip"},
                         {"signature", base64(signature)}}}}}};
  }

  Updater updater(const fs::path& executable = "/nonexistent/bin/brindlemoor",
                  const char* scheme = "https") const {
    // This literal does not pass through fmt, so the double braces reach the updater as they stand
    // and are its placeholders to fill in. The first updater test sees the results in query_.
    UpdaterConfig cfg{base(scheme) +
                          "/updates/latest.json?version={{current_version}}&target={{target}}&arch={{arch}}",
                      base64(keys_->public_key_file())};
    UpdaterEnv env;
    env.current_version = "1.2.0";
    env.executable = executable;
    env.timeout_seconds = 20;
    // The server's own certificate is given as the authority, so a connection to the loopback
    // server can be verified.
    env.ca_file = (dir_ / "cert.pem").string();
    return Updater(cfg, env);
  }

  // A self-contained install folder holding an old program.
  fs::path make_install(bool marker) {
    // The two kinds get separate folders so that one test can use both.
    fs::path root = dir_ / (marker ? "portable" : "system");
    fs::create_directories(root / "bin");
    write_file(root / "bin" / "brindlemoor", "old program");
    // This empty file in the root, not in bin, is the only difference between a folder that is
    // updated in place and one where an update is merely reported.
    if (marker) write_file(root / ".brindlemoor-install", "");
    return root;
  }

  fs::path dir_;
  // Optional because the key pair needs dir_, which has no value until SetUp.
  std::optional<MinisignKeys> keys_;
  std::unique_ptr<httplib::SSLServer> server_;
  std::thread thread_;
  int port_ = 0;
  Json manifest_;
  std::string package_;
  std::string query_;
};

TEST_F(UpdaterTest, ChecksTheFeedWithVersionTargetAndArch) {
  std::string pkg = make_zip(dir_, {{"bin/brindlemoor", "new program", true}});
  offer("1.3.0", pkg, keys_->sign(pkg));
  auto found = updater().check();
  ASSERT_TRUE(found) << found.error().message();
  // There are two layers: the outer result says whether the check worked, the inner one whether
  // there is an update. Being up to date is thus a success with nothing inside.
  ASSERT_TRUE(*found);
  EXPECT_EQ((*found)->version, "1.3.0");
  EXPECT_EQ(query_, "1.2.0|linux|x86_64");

  // A pre-release ranks below its release, so 1.2.0-beta is older than the running 1.2.0.
  for (const char* same_or_older : {"1.2.0", "1.1.9", "1.2.0-beta"}) {
    offer(same_or_older, pkg, keys_->sign(pkg));
    auto none = updater().check();
    ASSERT_TRUE(none) << same_or_older;
    EXPECT_FALSE(*none) << same_or_older;
  }
  manifest_ = nullptr;  // 204: nothing new
  auto none = updater().check();
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
}

TEST_F(UpdaterTest, RefusesAPackageWhoseSignatureDoesNotVerify) {
  fs::path root = make_install(true);
  std::string pkg = make_zip(dir_, {{"bin/brindlemoor", "new program", true}});
  MinisignKeys stranger(dir_ / "stranger");
  struct Case {
    const char* name;
    std::string served;
    std::string signature;
  };
  const Case cases[] = {
      {"another key", pkg, stranger.sign(pkg)},
      {"altered package", pkg + "tail", keys_->sign(pkg)},
      {"signature of something else", pkg, keys_->sign("other bytes")},
  };
  for (const auto& c : cases) {
    offer("1.3.0", c.served, c.signature);
    auto found = updater(root / "bin" / "brindlemoor").check();
    // The check succeeds even for a bad package; the refusal comes only once the package's bytes
    // are at hand.
    ASSERT_TRUE(found && *found) << c.name;
    auto outcome = updater(root / "bin" / "brindlemoor").download_and_install(**found);
    ASSERT_FALSE(outcome) << c.name;
    // rfind from position 0 tests for a prefix. It shows that the signature stopped the install,
    // not a network or zip error.
    EXPECT_EQ(outcome.error().message().rfind("minisign: ", 0), 0u) << outcome.error().message();
    EXPECT_EQ(read_file(root / "bin" / "brindlemoor"), "old program") << c.name;
    // Handing the bytes straight to install is checked just the same.
    EXPECT_FALSE(updater(root / "bin" / "brindlemoor").install(**found, c.served)) << c.name;
  }
  EXPECT_EQ(read_file(root / "bin" / "brindlemoor"), "old program");
}

TEST_F(UpdaterTest, PlainHttpIsRefusedForTheFeedAndThePackage) {
  std::string pkg = make_zip(dir_, {{"bin/brindlemoor", "new program", true}});
  offer("1.3.0", pkg, keys_->sign(pkg));
  // Emptied so that the later comparison proves no request reached the feed handler.
  query_.clear();
  auto feed = updater("/nonexistent/bin/brindlemoor", "http").check();
  ASSERT_FALSE(feed);
  EXPECT_EQ(feed.error().message(), "network: the update feed address must start with https://");
  EXPECT_EQ(query_, "") << "nothing was asked of the server";

  fs::path root = make_install(true);
  auto found = updater(root / "bin" / "brindlemoor").check();
  ASSERT_TRUE(found && *found) << (found ? "" : found.error().message());
  // The feed is read over https first and only the package address is altered in a copy, so the
  // second refusal cannot come from the feed check.
  UpdateInfo plain = **found;
  plain.url = base("http") + "/pkg.zip";
  auto got = updater(root / "bin" / "brindlemoor").download_and_install(plain);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "network: the update package address must start with https://");
  EXPECT_EQ(read_file(root / "bin" / "brindlemoor"), "old program");
}

// The feed is not signed: the version it names must be the one the package
// was signed as, or an old signed package could roll the program back.
TEST_F(UpdaterTest, RefusesAPackageSignedAsAnotherVersion) {
  fs::path root = make_install(true);
  std::string old_pkg = make_zip(dir_, {{"bin/brindlemoor", "older program", true}});
  struct Case {
    const char* trusted;
    const char* error;
  };
  // Fields may be separated by tabs or spaces. The beta case makes sure that 1.3.0-beta is not
  // accepted for 1.3.0 on the strength of a shared beginning.
  const Case cases[] = {
      {"timestamp:1\tfile:pkg.zip\tversion:1.1.0",
       "minisign: the package is signed as version 1.1.0, but the feed offers it as 1.3.0"},
      {"timestamp:1 file:pkg.zip version:1.3.0-beta",
       "minisign: the package is signed as version 1.3.0-beta, but the feed offers it as 1.3.0"},
      {"timestamp:1\tfile:pkg.zip", "minisign: the signature's trusted comment names no version; the feed offers 1.3.0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.trusted);
    // The signature itself is valid in each case, so only the version comparison can refuse the
    // package.
    offer("1.3.0", old_pkg, keys_->sign(old_pkg, false, c.trusted));
    auto found = updater(root / "bin" / "brindlemoor").check();
    ASSERT_TRUE(found && *found);
    auto outcome = updater(root / "bin" / "brindlemoor").download_and_install(**found);
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().message(), c.error);
    EXPECT_FALSE(updater(root / "bin" / "brindlemoor").install(**found, old_pkg));
    EXPECT_EQ(read_file(root / "bin" / "brindlemoor"), "old program");
  }
  // Signed as what the feed offers: installed.
  offer("1.3.0", old_pkg, keys_->sign(old_pkg, false, "timestamp:1 version:1.3.0 file:pkg.zip"));
  auto found = updater(root / "bin" / "brindlemoor").check();
  ASSERT_TRUE(found && *found);
  auto outcome = updater(root / "bin" / "brindlemoor").download_and_install(**found);
  ASSERT_TRUE(outcome) << outcome.error().message();
  // The same package bytes are now accepted: the signed version decides, not the contents.
  EXPECT_EQ(read_file(root / "bin" / "brindlemoor"), "older program");
}

TEST_F(UpdaterTest, InstallsOnlyIntoASelfContainedFolder) {
  std::string pkg = make_zip(dir_, {{"bin/brindlemoor", "new program", true}, {"share/notes.txt", "n", false}});
  offer("1.3.0", pkg, keys_->sign(pkg));

  fs::path system = make_install(false);
  auto up = updater(system / "bin" / "brindlemoor");
  auto found = up.check();
  ASSERT_TRUE(found && *found);
  auto reported = up.download_and_install(**found);
  ASSERT_TRUE(reported) << reported.error().message();
  // Without the marker the call still succeeds, but reports the update and leaves the program
  // alone.
  EXPECT_EQ(*reported, InstallOutcome::UpdateAvailable);
  EXPECT_EQ(read_file(system / "bin" / "brindlemoor"), "old program");

  fs::path portable = make_install(true);
  auto installed = updater(portable / "bin" / "brindlemoor").download_and_install(**found);
  ASSERT_TRUE(installed) << installed.error().message();
  EXPECT_EQ(*installed, InstallOutcome::Installed);
  EXPECT_EQ(read_file(portable / "bin" / "brindlemoor"), "new program");
  EXPECT_EQ(read_file(portable / "share" / "notes.txt"), "n");
  // The old program was written without an execute bit, so this one must come from the mode stored
  // in the zip.
  EXPECT_NE(fs::status(portable / "bin" / "brindlemoor").permissions() & fs::perms::owner_exec, fs::perms::none);
  // No staging folder is left behind.
  for (const auto& entry : fs::directory_iterator(portable))
    EXPECT_EQ(entry.path().filename().string().find(".update-"), std::string::npos) << entry.path();
}

TEST_F(UpdaterTest, SignedPackageWithUnsafeNamesWritesNothing) {
  fs::path root = make_install(true);
  // The root is a folder directly inside dir_, so the first and third names both resolve to
  // dir_/escaped.txt, the path tested below.
  for (const char* bad : {"../escaped.txt", "/abs.txt", "bin/../../escaped.txt"}) {
    std::string pkg = make_zip(dir_, {{"bin/brindlemoor", "new program", true}, {bad, "x", false}});
    // Called directly, with no signature involved, so the refusal has to come from the unpacking
    // step.
    auto s = install_package(pkg, root);
    EXPECT_FALSE(s) << bad;
    EXPECT_FALSE(fs::exists(dir_ / "escaped.txt")) << bad;
    // The harmless program entry comes first in the zip, yet it must not be installed when a later
    // name is refused.
    EXPECT_EQ(read_file(root / "bin" / "brindlemoor"), "old program") << bad;
  }
}

TEST(UpdaterOffTest, SaysWhyItIsOff) {
  Updater off(UpdaterConfig{}, UpdaterEnv{"1.2.0"});
  // An unconfigured updater answers with an error, not with "no update", so the two can be told
  // apart.
  auto r = off.check();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "the updater is off: this build has no update feed address and no update key");
}

TEST(UpdaterVersionTest, ComparesDottedVersions) {
  struct Case {
    const char *a, *b;
    int want;
  };
  // Parts compare as numbers, so 10 beats 9; a missing part counts as 0 and a leading v is
  // ignored. A pre-release falls between the previous version and its own release: 1.2.9, then
  // 1.3.0-beta, then 1.3.0.
  const Case cases[] = {{"1.2.0", "1.2.0", 0},  {"1.10.0", "1.9.9", 1}, {"1.2", "1.2.0", 0},
                        {"v2.0.0", "1.99.0", 1}, {"1.3.0-beta", "1.3.0", -1}, {"1.3.0-beta", "1.2.9", 1}};
  for (const auto& c : cases) EXPECT_EQ(compare_versions(c.a, c.b), c.want) << c.a << " vs " << c.b;
}

}  // namespace
}  // namespace bm::shell
