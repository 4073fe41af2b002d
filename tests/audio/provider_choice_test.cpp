// Which provider a job chooses: the source's exact choice over the setting,
// and the own server refused before anything is built when it is not chosen,
// not callable, or known to lack speech support.
#include <gtest/gtest.h>

#include "audio/provider_choice.h"

namespace bm::audio {
namespace {

store::Source source_with(Json config) {
  store::Source s;
  s.display_name = "Desk";
  s.config = std::move(config);
  return s;
}

TEST(ProviderChoiceTest, TheSourceNamesAKindExactlyOrTheSettingDecides) {
  store::Settings settings;
  settings.transcribe_provider = TranscribeProviderKind::Groq;
  struct Case {
    Json config;
    TranscribeProviderKind kind;
  };
  const Case cases[] = {
      {Json::object(), TranscribeProviderKind::Groq},
      {Json{{"transcribe_provider", "deepgram"}}, TranscribeProviderKind::Deepgram},
      {Json{{"transcribe_provider", "local"}}, TranscribeProviderKind::Local},
      {Json{{"transcribe_provider", "Deepgram"}}, TranscribeProviderKind::Groq},
      {Json{{"transcribe_provider", "own_server"}}, TranscribeProviderKind::Groq},
      {Json{{"transcribe_provider", 3}}, TranscribeProviderKind::Groq},
      {Json{{"transcribe_provider", nullptr}}, TranscribeProviderKind::Groq},
      {Json::array({"deepgram"}), TranscribeProviderKind::Groq},
  };
  for (const auto& c : cases) {
    auto choice = choose_provider(source_with(c.config), settings);
    ASSERT_TRUE(choice) << c.config.dump();
    EXPECT_EQ(choice->kind, c.kind) << c.config.dump();
    EXPECT_FALSE(choice->endpoint);
  }
}

TEST(ProviderChoiceTest, TheOwnServerIsCheckedBeforeUse) {
  store::ModelEndpoint box;
  box.id = "box";
  box.base_url = "http://192.168.1.20:8000/v1/";
  store::Settings settings;
  settings.transcribe_provider = TranscribeProviderKind::OwnServer;
  settings.model_endpoints = {box};

  const std::string not_chosen = "No server is chosen for transcription. Pick one in Settings → Transcription.";
  auto none = choose_provider(source_with(Json::object()), settings);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), not_chosen);
  settings.transcribe_endpoint_id = "Box";
  EXPECT_EQ(choose_provider(source_with(Json::object()), settings).error().message(), not_chosen);

  settings.transcribe_endpoint_id = "box";
  auto chosen = choose_provider(source_with(Json::object()), settings);
  ASSERT_TRUE(chosen) << chosen.error().message();
  EXPECT_EQ(chosen->kind, TranscribeProviderKind::OwnServer);
  EXPECT_EQ(chosen->endpoint->id, "box");
  EXPECT_EQ(chosen->address->authority, "192.168.1.20:8000");
  EXPECT_EQ(chosen->address->klass, store::endpoints::EndpointClass::PrivateNetwork);

  // A check of another address says nothing about this one.
  settings.model_endpoints[0].speech = store::SpeechProbe{false, "http://192.168.1.21:8000/v1", 1};
  EXPECT_TRUE(choose_provider(source_with(Json::object()), settings));
  settings.model_endpoints[0].speech = store::SpeechProbe{false, " http://192.168.1.20:8000/v1/ ", 1};
  auto chat_only = choose_provider(source_with(Json::object()), settings);
  ASSERT_FALSE(chat_only);
  EXPECT_EQ(chat_only.error().message(),
            "The last check found no speech support at 192.168.1.20:8000 — it serves chat only, which is normal "
            "for Ollama, LM Studio and MLX-LM. Choose a server that can transcribe in Settings → Transcription, "
            "or check the connection again.");
  settings.model_endpoints[0].speech->supported = true;
  EXPECT_TRUE(choose_provider(source_with(Json::object()), settings));

  settings.model_endpoints[0].base_url = "ftp://192.168.1.20/";
  auto bad = choose_provider(source_with(Json::object()), settings);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind(), ErrorKind::Msg);
}

}  // namespace
}  // namespace bm::audio
