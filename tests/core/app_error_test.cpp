#include "core/app_error.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace bm {
namespace {

TEST(AppError, MessagesOfEveryVariant) {
  struct Case {
    AppError error;
    const char* message;
  };
  const Case cases[] = {
      {AppError::msg(""), ""},
      {AppError::msg("free text"), "free text"},
      {AppError::db("disk I/O error"), "database: disk I/O error"},
      {AppError::io("No such file"), "io: No such file"},
      {AppError::http("timed out"), "network: timed out"},
      {AppError::json("expected value"), "bad data: expected value"},
      {AppError::keyring("locked"), "keychain: locked"},
      {AppError::not_found("document 7"), "not found: document 7"},
      {AppError::consent_required("reMarkable", "this source"),
       "Nothing may be sent to reMarkable from this source. Turn that on in Settings, under "
       "Sources."},
      {AppError::transcription_consent_required("Deepgram", "Kitchen folder"),
       "Cloud transcription is off for Kitchen folder. Allow its audio to be sent to Deepgram in "
       "Settings \u2192 Transcription, or choose Local transcription."},
      {AppError::own_server_transcription_consent_required("http://box:8080", "Plaud"),
       "This source may not send audio to your own model server. Turn on \u201cTranscribe with "
       "your own model server\u201d for Plaud in Settings \u2192 Sources, or choose another "
       "transcriber. It would go to http://box:8080."},
      {AppError::no_credential("reMarkable over USB"),
       "no credential stored for reMarkable over USB"},
      {AppError::cancelled(), "cancelled"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.error.message(), c.message) << c.error.debug_string();
}

TEST(AppError, VariantsAreToldApartByTagNotText) {
  EXPECT_TRUE(AppError::cancelled().is(ErrorKind::Cancelled));
  EXPECT_FALSE(AppError::msg("cancelled").is(ErrorKind::Cancelled));
  EXPECT_NE(AppError::msg("cancelled"), AppError::cancelled());
  auto e = AppError::consent_required("Plaud", "Desk");
  EXPECT_EQ(e.vendor(), "Plaud");
  EXPECT_EQ(e.scope(), "Desk");
  EXPECT_EQ(e.debug_string(), "ConsentRequired { vendor: \"Plaud\", scope: \"Desk\" }");
}

TEST(AppError, InvokeErrorIsAPlainJsonString) {
  auto payload = error_to_invoke_error(AppError::not_found("document 3"));
  ASSERT_TRUE(payload.is_string());
  EXPECT_EQ(payload.get<std::string>(), "not found: document 3");
  EXPECT_EQ(payload.dump(), "\"not found: document 3\"");
}

TEST(AppError, TryMacroPassesErrorsAndValues) {
  auto half = [](int v) -> Result<int> {
    if (v % 2) return fail(AppError::msg("odd"));
    return v / 2;
  };
  auto quarter = [&](int v) -> Result<int> {
    BM_TRY(int h, half(v));
    BM_TRY(int q, half(h));
    return q;
  };
  EXPECT_EQ(quarter(8).value(), 2);
  ASSERT_FALSE(quarter(6).has_value());
  EXPECT_EQ(quarter(6).error().message(), "odd");
}

}  // namespace
}  // namespace bm
