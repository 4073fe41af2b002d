// What a rejected or unreadable service reply becomes: the reason by status,
// the service's own words found, redacted, put on one line and cut, and the
// two redaction patterns on their own.
#include <gtest/gtest.h>

#include "audio/provider_errors.h"

namespace bm::audio {
namespace {

using store::Vendor;

TEST(RedactSecretsTest, KeywordsTakeTheirValueAndLongRunsGo) {
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"plain words stay", "plain words stay"},
      {"Bearer sk-abcdef", "[redacted]"},
      {"auth failed: token=abc.def_1 end", "auth failed: [redacted] end"},
      {"API Key: abcdef", "[redacted]"},
      {"api-key  xyzxyz!", "[redacted]!"},
      {"Authorization:Bearer", "[redacted]"},
      // The run after a keyword goes whatever word it is.
      {"Incorrect API key provided: sk-proj-AAAAAAAAAAAAAAAAAAAAAAAA",
       "Incorrect [redacted]: [redacted]"},
      // A keyword with a short run, inside a longer word, or before other characters.
      {"token abc12", "token abc12"},
      {"tokens abcdefgh", "tokens abcdefgh"},
      {"bearer /path/", "bearer /path/"},
      // 19 token characters stay, 20 go; the class has no dot.
      {"abcdefghijklmnopqrs", "abcdefghijklmnopqrs"},
      {"x abcdefghijklmnopqrst y", "x [redacted] y"},
      {"a.b.c.d.e.f.g.h.i.j.k.l", "a.b.c.d.e.f.g.h.i.j.k.l"},
      {"Schlüssel ungültig", "Schlüssel ungültig"},
  };
  for (const auto& c : cases) EXPECT_EQ(redact_secrets(c.in), c.out) << c.in;
}

TEST(ProviderErrorTextTest, ReasonsByStatusAndTheServicesOwnWords) {
  struct Case {
    Vendor vendor;
    int status;
    std::string body, message;
  };
  const std::string e240(240, 'x');
  std::string acc240, acc300;
  for (int i = 0; i < 240; ++i) acc240 += "é";
  for (int i = 0; i < 300; ++i) acc300 += "é";
  const Case cases[] = {
      {Vendor::Deepgram, 503, "", "Deepgram rejected the request (503): the provider had a server error."},
      {Vendor::Groq, 413, "  \n ", "Groq rejected the request (413): the audio chunk was too large to upload."},
      {Vendor::Openai, 401,
       R"j({"error":{"message":"Incorrect key sk-proj-abcdefghijklmnopqrstuvwxyz1234 given","type":"auth"}})j",
       "OpenAI rejected the request (401): the stored API key was refused. Incorrect key [redacted] given"},
      {Vendor::Openai, 403, R"j({"message":"forbidden here"})j",
       "OpenAI rejected the request (403): the stored API key was refused. forbidden here"},
      {Vendor::Groq, 400, R"j({"err_msg":"bad form"})j",
       "Groq rejected the request (400): the request was rejected as malformed. bad form"},
      {Vendor::Groq, 404, R"j({"reason":"no such model"})j",
       "Groq rejected the request (404): that model or endpoint does not exist on this account. no such model"},
      {Vendor::Deepgram, 415, R"j({"error":"wrong format"})j",
       "Deepgram rejected the request (415): the audio format was not accepted. wrong format"},
      {Vendor::Groq, 429, "slow\n\t down  please",
       "Groq rejected the request (429): rate limited — too many requests, or the account is out of quota. slow "
       "down please"},
      // A number where a message would be: the next string candidate, else the body.
      {Vendor::Openai, 500, R"j({"error":{"message":5},"message":"second"})j",
       "OpenAI rejected the request (500): the provider had a server error. second"},
      {Vendor::Openai, 599, R"j({"error":{"code":5}})j",
       R"j(OpenAI rejected the request (599): the provider had a server error. {"error":{"code":5}})j"},
      {Vendor::Openai, 418, "[1,2]", "OpenAI rejected the request (418): the request was rejected. [1,2]"},
      {Vendor::Openai, 302, "moved", "OpenAI rejected the request (302): the request was rejected. moved"},
      // 240 characters are kept whole; 300 are cut to 240 and an ellipsis.
      {Vendor::Groq, 418, acc240, "Groq rejected the request (418): the request was rejected. " + acc240},
      {Vendor::Groq, 418, acc300, "Groq rejected the request (418): the request was rejected. " + acc240 + "…"},
  };
  for (const auto& c : cases) {
    AppError e = provider_error_text(c.vendor, c.status, c.body);
    EXPECT_EQ(e.kind(), ErrorKind::Msg);
    EXPECT_EQ(e.message(), c.message) << c.body;
  }
}

TEST(ProviderErrorTextTest, UnreadableReplyIsRedactedAndCutTo160Characters) {
  std::string body = "  token: secret-value-123 " + std::string(300, '.') + "  ";
  AppError e = unreadable_reply_error(Vendor::Deepgram, body);
  EXPECT_EQ(e.kind(), ErrorKind::Msg);
  std::string kept = "[redacted] " + std::string(149, '.');
  EXPECT_EQ(e.message(),
            "Deepgram returned a response this app could not read. Nothing was transcribed. " + kept);
}

}  // namespace
}  // namespace bm::audio
