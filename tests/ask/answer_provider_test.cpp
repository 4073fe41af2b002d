// The choice of answering back end: permissions by back end and by the
// server's address class, missing servers and models, budgets, labels.
// Nothing here sends a request.
#include <gtest/gtest.h>

#include "ask/answer_provider.h"
#include "ask/providers.h"
#include "store/secret_store_memory.h"
#include "tests/ask/ask_test_util.h"

namespace bm::ask {
namespace {

using store::AnswerProviderKind;

using testing::own_server_settings;

// Takes the switches first and the refusing sources after them, the reverse of the struct's order,
// so that most calls can leave the names out.
AnswerConsent consent(bool cloud, bool own, std::vector<std::string> cloud_refusers = {},
                      std::vector<std::string> own_refusers = {}) {
  return {std::move(cloud_refusers), std::move(own_refusers), cloud, own};
}

// The choice's outcome: the provider id, or the error text.
std::string choose(const store::Settings& s, const AnswerConsent& c) {
  // No secret store is passed, so the outcome rests on the settings and the consent alone.
  auto p = choose_answer_provider(s, c, "/opt/helper", nullptr);
  return p ? (*p)->id() : p.error().message();
}

TEST(ChooseAnswerProvider, FollowsSettingsConsentAndAddressClass) {
  const std::string no_server = "No model server is chosen. Pick one in Settings \u2192 Answering.";
  const std::string gone = "That model server is no longer set up. Pick one in Settings \u2192 Answering.";
  const std::string no_model = "No model is chosen for this server. Pick one in Settings \u2192 Answering.";
  // The scope is the refusing sources' names joined by commas, or "this source" when none is
  // named.
  auto refused = [](const std::string& vendor, const std::string& scope) {
    return "Nothing may be sent to " + vendor + " from " + scope + ". Turn that on in Settings, under Sources.";
  };
  store::Settings local;
  store::Settings openai;
  openai.answer_provider = AnswerProviderKind::Openai;
  store::Settings groq;
  groq.answer_provider = AnswerProviderKind::Groq;
  store::Settings anthropic;
  anthropic.answer_provider = AnswerProviderKind::Anthropic;
  // The next three start from a working own server and break one thing each: no server chosen, a
  // chosen id that matches none, and an address of the wrong scheme.
  store::Settings unset = own_server_settings("http://127.0.0.1:11434/v1");
  unset.answer_endpoint_id.reset();
  store::Settings removed = own_server_settings("http://127.0.0.1:11434/v1");
  removed.answer_endpoint_id = "other";
  store::Settings bad_address = own_server_settings("ftp://127.0.0.1/");

  struct Case {
    const char* name;
    store::Settings settings;
    AnswerConsent consent;
    // Empty when the exact text is left open: the outcome must then be some error, not the
    // provider's id.
    std::string expect;
  };
  // For the user's own server the address decides which switch counts: loopback follows the
  // own-server switch, private and public addresses the cloud one. These cases set the two
  // switches to opposite values, so reading the wrong one would turn the outcome round. Cases
  // about a missing server or model allow both, which leaves only the missing part to report.
  const Case cases[] = {
      {"local needs no permission", local, consent(false, false), "apple-on-device"},
      {"openai allowed", openai, consent(true, false), "openai-compatible"},
      {"groq refused by two sources", groq, consent(false, true, {"Inbox", "Desk"}), refused("Groq", "Inbox, Desk")},
      {"anthropic refused, nobody named", anthropic, consent(false, false), refused("Anthropic", "this source")},
      {"no server chosen, nothing refused", unset, consent(true, true), no_server},
      {"server removed", removed, consent(true, true), gone},
      {"address refused", bad_address, consent(true, true), ""},
      {"loopback uses the own-server switch", own_server_settings("http://127.0.0.1:11434/v1"),
       consent(true, false, {}, {"Inbox"}), refused("your server at 127.0.0.1:11434", "Inbox")},
      {"loopback allowed", own_server_settings("http://localhost:11434/v1"), consent(false, true), "own-server"},
      {"private range uses the cloud switch", own_server_settings("http://192.168.1.20:8080/v1"), consent(true, false),
       "own-server"},
      {"private range refused", own_server_settings("http://192.168.1.20:8080/v1"), consent(false, true, {"Desk"}),
       refused("your server at 192.168.1.20:8080", "Desk")},
      {"public server refused", own_server_settings("https://models.example.com/v1"), consent(false, true),
       refused("your server at models.example.com", "this source")},
      {"public server allowed", own_server_settings("https://models.example.com/v1"), consent(true, false), "own-server"},
      {"blank model", own_server_settings("http://127.0.0.1:11434/v1", "   "), consent(true, true), no_model},
      {"permission checked before the model", own_server_settings("http://127.0.0.1:11434/v1", ""), consent(true, false),
       refused("your server at 127.0.0.1:11434", "this source")},
  };
  for (const auto& c : cases) {
    std::string got = choose(c.settings, c.consent);
    if (c.expect.empty()) {
      // The address check's own sentence, whatever it says.
      EXPECT_NE(got, "own-server") << c.name;
      EXPECT_FALSE(got.empty()) << c.name;
    } else {
      EXPECT_EQ(got, c.expect) << c.name;
    }
  }
}

TEST(ChooseAnswerProvider, BuildsEachBackEndWithItsAnswers) {
  auto secrets = std::make_shared<store::MemorySecretStore>();
  // Only the kind is set, so the address and model checked below are the built-in ones for Groq.
  store::Settings groq;
  groq.answer_provider = AnswerProviderKind::Groq;
  auto g = choose_answer_provider(groq, consent(true, true), "/h", secrets).value();
  auto* compat = dynamic_cast<OpenAiCompatibleProvider*>(g.get());
  // The cast gives null for any other provider type, so the test has to stop here before using it.
  ASSERT_NE(compat, nullptr);
  EXPECT_EQ(compat->base_address(), "https://api.groq.com/openai/v1");
  EXPECT_EQ(compat->model(), "llama-3.3-70b-versatile");
  EXPECT_EQ(g->vendor_label(), "groq");
  EXPECT_EQ(model_label(*g), "openai-compatible");
  // A missing key does not prevent the choice; it shows only when the provider is asked whether it
  // is ready.
  EXPECT_EQ(g->check_ready().error().message(), "no credential stored for Groq");
  EXPECT_EQ(g->excerpt_budget(), std::nullopt);

  // The trailing slash and the blanks around the model are deliberate: the label keeps host and
  // port only, while the model name must come through unchanged.
  auto own = choose_answer_provider(own_server_settings("http://127.0.0.1:11434/v1/", " llama3.1 "), consent(false, true),
                                    "/h", secrets)
                 .value();
  EXPECT_EQ(own->model_name(), " llama3.1 ");  // untrimmed
  // One of the two blanks after the dot is the separator, the other belongs to the model's name.
  EXPECT_EQ(model_label(*own), "own-server \u00b7  llama3.1 ");
  EXPECT_EQ(own->vendor_label(), "server:127.0.0.1:11434");
  EXPECT_EQ(own->vendor(), std::nullopt);
  EXPECT_TRUE(own->marks_uncited_unverified());
  EXPECT_TRUE(own->check_ready().has_value());  // no key stored is fine
  // The same figure that 8192 context tokens give in the budget test below.
  EXPECT_EQ(own->excerpt_budget(), 19938);

  // Default settings choose the on-device provider, which needs neither permission and has no
  // vendor to name.
  auto local = choose_answer_provider(store::Settings{}, consent(false, false), "/opt/helper", secrets).value();
  EXPECT_EQ(dynamic_cast<OnDeviceProvider*>(local.get())->helper(), "/opt/helper");
  EXPECT_EQ(local->excerpt_budget(), 1200);
  EXPECT_EQ(local->vendor_label(), std::nullopt);
}

TEST(OwnServerBudget, SaturatesAndNeverGoesBelowTheMinimum) {
  // The budget is three for each token left after 1546 are set aside: (8192 - 1546) * 3 = 19938.
  EXPECT_EQ(OwnServerProvider::own_server_excerpt_budget(8192), 19938);
  // 1674 lands exactly on the minimum, (1674 - 1546) * 3 = 384. Smaller sizes would give less, or
  // a negative number as 1000 does, and are raised to 384; INT64_MIN checks that the subtraction
  // does not wrap round.
  for (int64_t tokens : {int64_t{1674}, int64_t{1000}, int64_t{0}, int64_t{-5}, INT64_MIN})
    EXPECT_EQ(OwnServerProvider::own_server_excerpt_budget(tokens), 384) << tokens;
  // One token past the boundary the formula takes over again: 129 * 3 = 387.
  EXPECT_EQ(OwnServerProvider::own_server_excerpt_budget(1675), 387);
  // The largest size the settings accept, and anything past it saturating.
  EXPECT_EQ(OwnServerProvider::own_server_excerpt_budget(store::kMaxContextTokens), (100'000'000 - 1546) * 3);
  // Three times this no longer fits in 64 bits, so the result stays at the largest value instead
  // of overflowing.
  EXPECT_EQ(OwnServerProvider::own_server_excerpt_budget(4'000'000'000'000'000'000), INT64_MAX);
  EXPECT_EQ(OwnServerProvider::own_server_excerpt_budget(INT64_MAX), INT64_MAX);
}

TEST(AnswerConsents, ArchiveWideAndPerSource) {
  // Sets just the fields that the consent depends on: name, enabled, number of notes and the two
  // answer permissions.
  auto src = [](std::string name, bool enabled, int64_t docs, bool cloud, bool own) {
    store::Source s;
    s.display_name = std::move(name);
    s.enabled = enabled;
    s.document_count = docs;
    s.cloud_answer = cloud;
    s.own_server_answer = own;
    return s;
  };
  // A disabled source without notes does not count.
  EXPECT_EQ(archive_answer_consent({src("Inbox", true, 0, true, false), src("Old", false, 0, false, false),
                                    src("Desk", false, 3, true, true)}),
            consent(true, false, {}, {"Inbox"}));
  // The only source does not count, so its permissions grant nothing: with no source left the
  // answer is no to both, as for an empty list.
  EXPECT_EQ(archive_answer_consent({src("Old", false, 0, true, true)}), consent(false, false));
  EXPECT_EQ(archive_answer_consent({}), consent(false, false));
  // Asked about one source, its own switches decide even though it is disabled and has no notes.
  EXPECT_EQ(source_answer_consent(src("Inbox", false, 0, false, true)), consent(false, true, {"Inbox"}, {}));
}

TEST(VendorDisplayName, NamesTheUsersServer) {
  // The "server:" prefix, as vendor_label() gives it for an own server, is replaced by words and
  // the rest kept as it is, even when empty. A label without the prefix passes through unchanged.
  EXPECT_EQ(vendor_display_name("server:10.0.0.5:8080"), "your server at 10.0.0.5:8080");
  EXPECT_EQ(vendor_display_name("server:"), "your server at ");
  EXPECT_EQ(vendor_display_name("openai"), "openai");
}

}  // namespace
}  // namespace bm::ask
