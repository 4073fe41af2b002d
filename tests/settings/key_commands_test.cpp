// Service and model-server keys against the in-memory store and a real GNOME
// Keyring on a private session bus: presence only, refusals that leave items
// as they were, and a model-server key bound to its origin.
#include "settings/key_commands.h"

#include <gtest/gtest.h>

#include "store/secret_store_memory.h"
#include "store/settings_store.h"
#include "tests/store/private_keyring.h"
#include "tests/store/store_test_util.h"

namespace bm::settings {
namespace {

using store::Vendor;

struct Backend {
  const char* name;
  std::function<std::shared_ptr<store::SecretStore>()> make;
};
void PrintTo(const Backend& b, std::ostream* os) { *os << b.name; }

class KeyCommands : public ::testing::TestWithParam<Backend> {
 protected:
  void SetUp() override {
    old_home_ = std::getenv("BRINDLEMOOR_HOME") ? std::optional<std::string>(std::getenv("BRINDLEMOOR_HOME")) : std::nullopt;
    ::unsetenv("BRINDLEMOOR_HOME");
    if (std::string(GetParam().name) == "keyring") {
      ASSERT_EQ(store::testing::PrivateKeyring::get().error(), "");
    }
    secrets_ = GetParam().make();
    for (auto v : {Vendor::Anthropic, Vendor::Openai, Vendor::Groq, Vendor::Deepgram, Vendor::Plaud, Vendor::Hidock,
                   Vendor::Remarkable, Vendor::RemarkableUsb, Vendor::Inq})
      ASSERT_TRUE(store::delete_secret(*secrets_, v));
    ASSERT_TRUE(endpoint_key_clear(*secrets_, "srv"));
    auto db = store::open_archive_in(tmp_ / "data");
    ASSERT_TRUE(db) << db.error().message();
    db_ = *db;
  }
  void TearDown() override {
    if (old_home_) ::setenv("BRINDLEMOOR_HOME", old_home_->c_str(), 1);
  }
  Json presence_of(Vendor v) {
    auto list = key_presence(*secrets_);
    EXPECT_TRUE(list) << list.error().message();
    if (!list) return nullptr;
    for (const auto& p : *list)
      if (p["vendor"] == store::vendor_id(v)) return p["present"];
    return nullptr;
  }
  void set_servers(const std::vector<std::pair<std::string, std::string>>& servers) {
    auto lock = db_->lock();
    ASSERT_TRUE(store::change_settings(*lock, [&](store::Settings& s) {
      s.model_endpoints.clear();
      for (const auto& [id, url] : servers) {
        store::ModelEndpoint e;
        e.id = id;
        e.name = id;
        e.base_url = url;
        e.model = "m";
        s.model_endpoints.push_back(e);
      }
    }));
  }
  std::vector<bool> endpoint_presence() {
    auto got = endpoint_key_presence(*db_, *secrets_);
    EXPECT_TRUE(got) << got.error().message();
    std::vector<bool> out;
    for (const auto& p : *got) out.push_back(p["present"].get<bool>());
    return out;
  }

  std::optional<std::string> old_home_;
  store::testing::TempDir tmp_;
  store::ArchiveDbPtr db_;
  std::shared_ptr<store::SecretStore> secrets_;
};

TEST_P(KeyCommands, PresenceListsNineVendorsInOrder) {
  auto list = key_presence(*secrets_);
  ASSERT_TRUE(list) << list.error().message();
  std::vector<std::string> ids;
  for (const auto& p : *list) {
    ids.push_back(p["vendor"]);
    EXPECT_EQ(p["present"], false);
  }
  EXPECT_EQ(ids, (std::vector<std::string>{"anthropic", "openai", "groq", "deepgram", "plaud", "hidock", "remarkable",
                                           "remarkable-usb", "inq"}));
}

TEST_P(KeyCommands, SetStoresAsTypedAndRefusesWhatItMustNotWrite) {
  auto blanks = key_set(*secrets_, Vendor::Openai, "  ");
  ASSERT_FALSE(blanks);
  EXPECT_EQ(blanks.error().message(), "empty credential");
  EXPECT_EQ(presence_of(Vendor::Openai), false);
  ASSERT_TRUE(key_set(*secrets_, Vendor::Openai, " sk-1 "));
  EXPECT_EQ(store::read_secret(*secrets_, Vendor::Openai).value(), " sk-1 ");
  EXPECT_EQ(presence_of(Vendor::Openai), true);

  ASSERT_TRUE(store::store_secret(*secrets_, Vendor::RemarkableUsb, "made-by-the-connection"));
  ASSERT_TRUE(store::store_secret(*secrets_, Vendor::Inq, "{\"session\":1}"));
  auto usb = key_set(*secrets_, Vendor::RemarkableUsb, "typed");
  auto inq = key_set(*secrets_, Vendor::Inq, "typed");
  ASSERT_FALSE(usb);
  ASSERT_FALSE(inq);
  EXPECT_EQ(usb.error().message(),
            "The reMarkable USB key is created by Brindlemoor, not typed. Connect the tablet in Settings → Sources instead.");
  EXPECT_EQ(inq.error().message(), "Connect your inq account in Settings → Sources so the session can be verified.");
  EXPECT_EQ(store::read_secret(*secrets_, Vendor::RemarkableUsb).value(), "made-by-the-connection");
  EXPECT_EQ(store::read_secret(*secrets_, Vendor::Inq).value(), "{\"session\":1}");
}

TEST_P(KeyCommands, ClearForgetsAndToleratesMissingItems) {
  int inq_deletes = 0;
  auto delete_inq = [&]() -> Status {
    ++inq_deletes;
    return store::delete_secret(*secrets_, Vendor::Inq);
  };
  EXPECT_TRUE(key_clear(*secrets_, Vendor::Groq, delete_inq)) << "nothing stored is fine";
  ASSERT_TRUE(store::store_secret(*secrets_, Vendor::RemarkableUsb, "k"));
  ASSERT_TRUE(key_clear(*secrets_, Vendor::RemarkableUsb, delete_inq));
  EXPECT_EQ(presence_of(Vendor::RemarkableUsb), false);
  ASSERT_TRUE(store::store_secret(*secrets_, Vendor::Inq, "s"));
  ASSERT_TRUE(key_clear(*secrets_, Vendor::Inq, delete_inq));
  EXPECT_EQ(inq_deletes, 1) << "the inq item goes only through the session's own deletion";
  EXPECT_EQ(presence_of(Vendor::Inq), false);
}

TEST_P(KeyCommands, ServerKeyFollowsItsOrigin) {
  auto bad = endpoint_key_set(*secrets_, "srv", "ftp://127.0.0.1:11434/v1", "");
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().message(), "empty credential") << "the address is checked before the key";
  auto blanks = endpoint_key_set(*secrets_, "srv", "http://localhost:11434/v1", "   ");
  ASSERT_FALSE(blanks);
  EXPECT_EQ(blanks.error().message(), "empty credential");

  ASSERT_TRUE(endpoint_key_set(*secrets_, "srv", "http://localhost:11434/v1", " key "));
  auto stored = store::read_endpoint_key(*secrets_, "srv", "http://localhost:11434");
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->value_or(""), " key ");

  struct Case {
    const char* url;
    bool present;
  };
  for (const auto& c : std::vector<Case>{{"http://localhost:11434/v1", true},
                                         {"http://localhost:11434/other/path", true},
                                         {"http://127.0.0.1:11434/v1", false},
                                         {"http://localhost:11435/v1", false},
                                         {"https://localhost:11434/v1", false},
                                         {"not an address", false}}) {
    set_servers({{"srv", c.url}});
    EXPECT_EQ(endpoint_presence(), std::vector<bool>{c.present}) << c.url;
  }
  // Two entries with one id share the item and are each judged on their own origin.
  set_servers({{"srv", "http://localhost:11434"}, {"srv", "http://localhost:9999"}, {"other", "http://localhost:11434"}});
  EXPECT_EQ(endpoint_presence(), (std::vector<bool>{true, false, false}));

  ASSERT_TRUE(endpoint_key_clear(*secrets_, "srv"));
  ASSERT_TRUE(endpoint_key_clear(*secrets_, "srv")) << "a second clear finds nothing and is fine";
  EXPECT_EQ(endpoint_presence(), (std::vector<bool>{false, false, false}));
  set_servers({});
  EXPECT_TRUE(endpoint_presence().empty());
}

INSTANTIATE_TEST_SUITE_P(Stores, KeyCommands,
                         ::testing::Values(Backend{"memory", [] { return std::make_shared<store::MemorySecretStore>(); }},
                                           Backend{"keyring", [] { return std::make_shared<store::LibsecretStore>(); }}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace bm::settings
