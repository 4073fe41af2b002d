// providers_list byte for byte as the settings views receive it, and the
// records the providers themselves use.
#include <gtest/gtest.h>

#include "audio/provider_catalogue.h"

namespace bm::audio {
namespace {

TEST(ProviderCatalogueTest, ProvidersListGolden) {
  const std::string expected =
      R"j([{"id":"local","provider":"local","label":"On-device Whisper","vendor":null,"needsKey":false,)j"
      R"j("keyUrl":null,"diarizes":false,"isCloud":false,"disclosure":null,)j"
      R"j("note":"Runs entirely on this computer — no key, no cost, nothing uploaded. The first run downloads the model once, then works offline.",)j"
      R"j("defaultModel":"large-v3-turbo","models":[)j"
      R"j({"id":"large-v3-turbo","label":"Whisper Large v3 Turbo (1.6 GB, best)","usdPerHour":0.0,"downloadBytes":1624555275},)j"
      R"j({"id":"small","label":"Whisper Small (488 MB, faster)","usdPerHour":0.0,"downloadBytes":487601967},)j"
      R"j({"id":"base","label":"Whisper Base (148 MB, fastest)","usdPerHour":0.0,"downloadBytes":147951465}]},)j"
      R"j({"id":"groq","provider":"groq","label":"Groq (Whisper)","vendor":"groq","needsKey":true,)j"
      R"j("keyUrl":"https://console.groq.com/keys","diarizes":false,"isCloud":true,)j"
      R"j("disclosure":"Groq receives the audio of this recording.",)j"
      R"j("note":"Fastest and cheapest cloud option. No speaker labels.","defaultModel":"whisper-large-v3-turbo","models":[)j"
      R"j({"id":"whisper-large-v3-turbo","label":"Whisper Large v3 Turbo","usdPerHour":0.04,"downloadBytes":null},)j"
      R"j({"id":"whisper-large-v3","label":"Whisper Large v3 (higher accuracy)","usdPerHour":0.111,"downloadBytes":null}]},)j"
      R"j({"id":"openai","provider":"openai","label":"OpenAI","vendor":"openai","needsKey":true,)j"
      R"j("keyUrl":"https://platform.openai.com/api-keys","diarizes":false,"isCloud":true,)j"
      R"j("disclosure":"OpenAI receives the audio of this recording.",)j"
      R"j("note":"Needs a platform key — a ChatGPT or Codex login will not work. The model list is read from your own account.",)j"
      R"j("defaultModel":"","models":[]},)j"
      R"j({"id":"deepgram","provider":"deepgram","label":"Deepgram","vendor":"deepgram","needsKey":true,)j"
      R"j("keyUrl":"https://console.deepgram.com/","diarizes":true,"isCloud":true,)j"
      R"j("disclosure":"Deepgram receives the audio of this recording.",)j"
      R"j("note":"The only option here that labels who is speaking. Use it for meetings.","defaultModel":"nova-3","models":[)j"
      R"j({"id":"nova-3","label":"Nova-3 (diarized)","usdPerHour":0.26,"downloadBytes":null},)j"
      R"j({"id":"nova-2","label":"Nova-2 (diarized)","usdPerHour":0.26,"downloadBytes":null}]}])j";
  EXPECT_EQ(json_text(providers_list()), expected);
}

TEST(ProviderCatalogueTest, RecordsTheJobRelies) {
  struct Case {
    TranscribeProviderKind kind;
    uint64_t limit;
    bool takes_samples;
    std::optional<store::Vendor> vendor;
  };
  const Case cases[] = {
      {TranscribeProviderKind::Local, UINT64_MAX, true, std::nullopt},
      {TranscribeProviderKind::Groq, 25'165'824, false, store::Vendor::Groq},
      {TranscribeProviderKind::Openai, 25'165'824, false, store::Vendor::Openai},
      {TranscribeProviderKind::Deepgram, 188'743'680, false, store::Vendor::Deepgram},
      {TranscribeProviderKind::OwnServer, 25'165'824, false, std::nullopt},
  };
  for (const auto& c : cases) {
    const auto& info = provider_info_for(c.kind);
    EXPECT_EQ(info.kind, c.kind);
    EXPECT_EQ(info.upload_limit, c.limit);
    EXPECT_EQ(info.takes_samples, c.takes_samples);
    EXPECT_EQ(info.vendor, c.vendor);
    EXPECT_EQ(info.needs_key, c.vendor.has_value());
  }
  const auto& own = provider_info_for(TranscribeProviderKind::OwnServer);
  EXPECT_EQ(own.label, "Your own server");
  EXPECT_EQ(own.payload, "audio");
  EXPECT_EQ(own.default_model, "");
  EXPECT_EQ(whisper_catalogue().front().id, "large-v3-turbo");
}

}  // namespace
}  // namespace bm::audio
