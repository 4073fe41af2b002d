// The credential operations against both stores: the in-memory one and a real
// GNOME Keyring that this suite starts inside its own dbus-run-session.
#include "store/secrets.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <thread>

#include "core/ids.h"
#include "store/secret_store_libsecret.h"
#include "store/secret_store_memory.h"
#include "tests/store/store_test_util.h"
#include "tests/store/private_keyring.h"

extern char** environ;

namespace bm::store {
namespace {

using testing::PrivateKeyring;
using testing::TempDir;
using Kind = EndpointKeyLookup::Kind;
namespace fs = std::filesystem;

// Sets an environment variable for the life of the guard.
class EnvGuard {
 public:
  EnvGuard(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) ::setenv(name, value->c_str(), 1);
    else ::unsetenv(name);
  }
  ~EnvGuard() {
    if (old_) ::setenv(name_, old_->c_str(), 1);
    else ::unsetenv(name_);
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

struct Backend {
  const char* name;
  std::function<std::shared_ptr<SecretStore>()> make;
};

void PrintTo(const Backend& b, std::ostream* os) { *os << b.name; }

class SecretOps : public ::testing::TestWithParam<Backend> {
 protected:
  void SetUp() override {
    if (std::string(GetParam().name) == "keyring") {
      ASSERT_EQ(PrivateKeyring::get().error(), "");
    }
    store_ = GetParam().make();
    // Each test starts from nothing stored for the vendors and servers it uses.
    for (Vendor v : {Vendor::Anthropic, Vendor::Groq, Vendor::RemarkableUsb}) {
      ASSERT_TRUE(delete_secret(*store_, v));
    }
    for (const char* id : {"e1", "e2"}) {
      auto entry = keychain_entry_for_account(*store_, endpoint_account(id));
      ASSERT_TRUE(entry->remove());
    }
  }
  EnvGuard plain_{"BRINDLEMOOR_HOME", std::nullopt};
  std::shared_ptr<SecretStore> store_;
};

TEST_P(SecretOps, StoreReadHasDelete) {
  SecretStore& s = *store_;
  auto missing = read_secret(s, Vendor::RemarkableUsb);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), ErrorKind::NoCredential);
  EXPECT_EQ(missing.error().message(), "no credential stored for reMarkable over USB");
  EXPECT_FALSE(has_secret(s, Vendor::RemarkableUsb));

  // Stored verbatim, surrounding white space included; a second store replaces.
  auto first = store_secret(s, Vendor::Anthropic, "sk-first");
  ASSERT_TRUE(first) << first.error().message();
  ASSERT_TRUE(store_secret(s, Vendor::Anthropic, " sk-ant \xE2\x9C\x93 "));
  EXPECT_EQ(*read_secret(s, Vendor::Anthropic), " sk-ant \xE2\x9C\x93 ");
  EXPECT_TRUE(has_secret(s, Vendor::Anthropic));
  EXPECT_FALSE(has_secret(s, Vendor::Groq));  // accounts are kept apart

  // Empty or white space only (Unicode too): refused, the old value stays.
  for (const char* empty : {"", "   ", "\t\n", "\xE2\x80\x83\xC2\xA0"}) {
    auto r = store_secret(s, Vendor::Anthropic, empty);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "empty credential");
  }
  EXPECT_EQ(*read_secret(s, Vendor::Anthropic), " sk-ant \xE2\x9C\x93 ");

  // A NUL would cut the stored key short: refused, the old value stays.
  auto nul = store_secret(s, Vendor::Anthropic, std::string_view("sk-a\0hidden", 11));
  ASSERT_FALSE(nul);
  EXPECT_EQ(nul.error().message(), "A key cannot contain a NUL character.");
  EXPECT_EQ(*read_secret(s, Vendor::Anthropic), " sk-ant \xE2\x9C\x93 ");
  auto nul_endpoint = store_endpoint_key(s, "e9", "http://localhost:1/v1", std::string_view("k\0ey", 4));
  ASSERT_FALSE(nul_endpoint);
  EXPECT_EQ(nul_endpoint.error().message(), "A key cannot contain a NUL character.");

  // Deleting twice succeeds both times.
  ASSERT_TRUE(delete_secret(s, Vendor::Anthropic));
  ASSERT_TRUE(delete_secret(s, Vendor::Anthropic));
  EXPECT_FALSE(has_secret(s, Vendor::Anthropic));
}

TEST_P(SecretOps, EndpointKeyIsReleasedOnlyForItsAddress) {
  SecretStore& s = *store_;
  const std::string url = "http://192.168.1.20:8080/v1";
  EXPECT_EQ(*read_endpoint_key_entry(s, "e1", url), (EndpointKeyLookup{Kind::Absent, ""}));

  ASSERT_TRUE(store_endpoint_key(s, "e1", url, "key-1"));
  EXPECT_EQ(*read_endpoint_key_entry(s, "e1", url), (EndpointKeyLookup{Kind::Key, "key-1"}));
  EXPECT_EQ(*read_endpoint_key_entry(s, "e1", url + "/"),
            (EndpointKeyLookup{Kind::SavedForOther, url}));
  EXPECT_EQ(*read_endpoint_key_entry(s, "e1", "https://evil.example/v1"),
            (EndpointKeyLookup{Kind::SavedForOther, url}));
  EXPECT_EQ(*read_endpoint_key_entry(s, "e2", url), (EndpointKeyLookup{Kind::Absent, ""}));

  auto raw = [&](const std::string& value) {
    auto entry = keychain_entry_for_account(s, "endpoint.e2");
    ASSERT_TRUE(entry->write(value));
  };
  raw("no-line-feed-at-all");
  EXPECT_EQ(*read_endpoint_key_entry(s, "e2", url),
            (EndpointKeyLookup{Kind::SavedForOther, "an earlier address"}));
  raw(url + "\n");
  EXPECT_EQ(*read_endpoint_key_entry(s, "e2", url), (EndpointKeyLookup{Kind::Key, ""}));
  raw(url + "\nkey\nwith lines");
  EXPECT_EQ(*read_endpoint_key_entry(s, "e2", url), (EndpointKeyLookup{Kind::Key, "key\nwith lines"}));

  auto bad = store_endpoint_key(s, "e1", "http://a\nhttp://b", "k");
  ASSERT_FALSE(bad);
  EXPECT_EQ(*read_endpoint_key_entry(s, "e1", url), (EndpointKeyLookup{Kind::Key, "key-1"}));
}

INSTANTIATE_TEST_SUITE_P(
    Stores, SecretOps,
    ::testing::Values(Backend{"memory", [] { return std::make_shared<MemorySecretStore>(); }},
                      Backend{"keyring", [] { return std::make_shared<LibsecretStore>(); }}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SecretStore, UnreachableKeyringFailsWithKeyringError) {
  MemorySecretStore mem;
  ASSERT_TRUE(store_secret(mem, Vendor::Plaud, "token"));
  mem.set_unreachable("no Secret Service answered");
  EXPECT_FALSE(has_secret(mem, Vendor::Plaud));
  auto r = read_secret(mem, Vendor::Plaud);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::Keyring);
  EXPECT_FALSE(store_secret(mem, Vendor::Plaud, "other"));
  EXPECT_FALSE(read_endpoint_key_entry(mem, "e1", "http://localhost"));
  // No keyring at all is no stored key for a model server; a keyring that is
  // there but refuses (locked) is still an error, since a key may be in it.
  auto keyless = read_endpoint_key(mem, "e1", "http://localhost");
  ASSERT_TRUE(keyless) << keyless.error().message();
  EXPECT_EQ(*keyless, std::nullopt);
  EXPECT_EQ(secret_present(mem, Vendor::Plaud), false);
  EXPECT_EQ(endpoint_key_present(mem, "e1", "http://localhost"), false);
  mem.set_unreachable("the collection is locked");
  auto locked = read_endpoint_key(mem, "e1", "http://localhost");
  ASSERT_FALSE(locked);
  EXPECT_EQ(locked.error().message(), "keychain: the collection is locked");
  // Presence is no answer either: the key may be in there.
  auto present = secret_present(mem, Vendor::Plaud);
  ASSERT_FALSE(present);
  EXPECT_EQ(present.error().message(), "keychain: the collection is locked");
  auto endpoint_present = endpoint_key_present(mem, "e1", "http://localhost");
  ASSERT_FALSE(endpoint_present);
  EXPECT_EQ(endpoint_present.error().message(), "keychain: the collection is locked");

  // The real store with no session bus at all. A fresh process, so libsecret
  // has not connected yet.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/brindlemoor-bus", 1);
        ::unsetenv("BRINDLEMOOR_HOME");
        LibsecretStore store;
        auto read = read_secret(store, Vendor::Plaud);
        auto write = store_secret(store, Vendor::Plaud, "sk-secret-value");
        auto endpoint_read = read_endpoint_key(store, "e1", "http://127.0.0.1:8080");
        auto endpoint_write = store_endpoint_key(store, "e1", "http://127.0.0.1:8080", "k-secret-value");
        bool good = !read && read.error().kind() == ErrorKind::Keyring &&
                    endpoint_read && !*endpoint_read && !endpoint_write &&
                    endpoint_write.error().message().rfind("keychain: no Secret Service answered", 0) == 0 &&
                    endpoint_write.error().message().find("k-secret-value") == std::string::npos &&
                    read.error().message().rfind("keychain: ", 0) == 0 &&
                    read.error().message().find("Start a keyring") != std::string::npos &&
                    !write && write.error().kind() == ErrorKind::Keyring &&
                    write.error().message().find("sk-secret-value") == std::string::npos &&
                    !has_secret(store, Vendor::Plaud);
        std::exit(good ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

// A keyring that is there but locked says so in words a user can act on.
// Locked, it stays so for the process, so the test runs in one of its own
// with a keyring of its own.
TEST(SecretStore, ALockedKeyringSaysHowToUnlockIt) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        ::unsetenv("BRINDLEMOOR_HOME");
        auto say = [](const std::string& what) {
          std::fprintf(stderr, "%s\n", what.c_str());
          std::exit(1);
        };
        if (!PrivateKeyring::get().error().empty()) say(PrivateKeyring::get().error());
        LibsecretStore store;
        if (!store_secret(store, Vendor::Groq, "gsk-before")) say("the unlocked keyring refused a key");
        if (!store_endpoint_key(store, "e1", "http://127.0.0.1:8080", "k-before"))
          say("the unlocked keyring refused a server's key");
        if (auto locked = PrivateKeyring::get().lock_login_collection(); !locked.empty()) say(locked);
        // Storing names the keyring it would go to, as reading does.
        const std::string named = keyring_locked_text("Login");
        auto write = store_secret(store, Vendor::Groq, "gsk-after");
        if (write) say("the locked keyring took a key");
        if (write.error().message() != named) say(write.error().message());
        // Clearing passes over a locked item: it is no success while the key stays.
        auto removed = delete_secret(store, Vendor::Groq);
        if (removed || removed.error().message() != named)
          say("clearing a locked key: " + (removed ? std::string("done") : removed.error().message()));
        if (!delete_secret(store, Vendor::Plaud)) say("clearing a key never stored failed");
        // A key in a locked keyring is not "no key": every read names the
        // keyring and how to unlock it, and none reads as absent.
        auto says_locked = [&](const char* what, const auto& read) {
          if (read) say(std::string(what) + " read a locked keyring as if it were open");
          else if (read.error().message() != named) say(std::string(what) + ": " + read.error().message());
          else if (!is_keyring_locked(read.error())) say(std::string(what) + " is not known as locked");
        };
        says_locked("read_secret", read_secret(store, Vendor::Groq));
        says_locked("secret_present", secret_present(store, Vendor::Groq));
        auto never = secret_present(store, Vendor::Plaud);
        if (!never || *never) say("a vendor never stored did not read as absent");
        says_locked("read_endpoint_key_entry", read_endpoint_key_entry(store, "e1", "http://127.0.0.1:8080"));
        says_locked("read_endpoint_key", read_endpoint_key(store, "e1", "http://127.0.0.1:8080"));
        // Nothing stored under the name: absent, locked keyring or not.
        auto none = read_endpoint_key(store, "never-stored", "http://127.0.0.1:8080");
        if (!none || *none) say("an item never stored did not read as absent");
        if (has_secret(store, Vendor::Groq)) say("has_secret read a locked keyring");
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(SecretStore, SandboxServiceNamePerDataDirectory) {
  EXPECT_EQ(keychain_service_name(std::nullopt), "com.brindlemoor");
  MemorySecretStore mem;
  TempDir a, b;
  std::string service_a, service_b;
  {
    EnvGuard home("BRINDLEMOOR_HOME", a.path().string());
    auto entry = keychain_entry_for_vendor(mem, Vendor::Openai);
    ASSERT_TRUE(entry);
    service_a = entry->service;
    ASSERT_TRUE(store_secret(mem, Vendor::Openai, "key-a"));
    fs::path dir = a.path() / ".local/share/com.brindlemoor";
    EXPECT_TRUE(fs::is_directory(dir));  // resolved, so created
    EXPECT_EQ(service_a, "com.brindlemoor.sandbox." + sha256_hex(dir.string()));
  }
  {
    EnvGuard home("BRINDLEMOOR_HOME", b.path().string());
    service_b = keychain_entry_for_vendor(mem, Vendor::Openai)->service;
    EXPECT_FALSE(has_secret(mem, Vendor::Openai));  // nothing leaks across
  }
  {
    EnvGuard home("BRINDLEMOOR_HOME", "");  // empty counts as unset
    EXPECT_EQ(keychain_entry_for_vendor(mem, Vendor::Openai)->service, "com.brindlemoor");
    EXPECT_FALSE(has_secret(mem, Vendor::Openai));
  }
  EXPECT_NE(service_a, service_b);
  EXPECT_EQ(keychain_entry_for_vendor(mem, Vendor::Openai)->account, "openai");
}

TEST(SecretStore, VendorIdsAndNames) {
  const std::pair<const char*, const char*> expected[] = {
      {"anthropic", "Anthropic"}, {"openai", "OpenAI"},         {"groq", "Groq"},
      {"deepgram", "Deepgram"},   {"plaud", "Plaud"},           {"hidock", "HiDock"},
      {"remarkable", "reMarkable"}, {"remarkable-usb", "reMarkable over USB"}, {"inq", "inq"}};
  for (size_t i = 0; i < std::size(expected); ++i) {
    Vendor v = static_cast<Vendor>(i);
    EXPECT_EQ(vendor_id(v), expected[i].first);
    EXPECT_EQ(vendor_display_name(v), expected[i].second);
    EXPECT_EQ(parse_vendor(expected[i].first), v);
  }
  EXPECT_EQ(parse_vendor("re-markable"), std::nullopt);
}

}  // namespace
}  // namespace bm::store
