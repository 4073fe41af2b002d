// Every variant's message, the memory error made from whatever was thrown, and
// the invoke error and BM_TRY around them.
#include "core/app_error.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <new>
#include <stdexcept>
#include <system_error>

namespace bm {
namespace {

// The messages are compared in full, so changing a word, prefix or quotation mark in what the user
// reads fails here.
TEST(AppError, MessagesOfEveryVariant) {
  struct Case {
    AppError error;
    const char* message;
  };
  // The plain categories put a fixed prefix before the caller's detail, so db("disk I/O error")
  // reads "database: disk I/O error", while msg adds nothing, even to empty text. The own-server
  // row passes the address first and the source second, but the sentence names the source first
  // and ends with the address.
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
  // The debug string names the failing row by its variant, which the message could not do for the
  // row whose text is empty.
  for (const auto& c : cases) EXPECT_EQ(c.error.message(), c.message) << c.error.debug_string();
}

// msg("cancelled") and cancelled() read the same to the user but compare unequal, so code that
// must react to a cancel has to test the kind and not the text.
TEST(AppError, VariantsAreToldApartByTagNotText) {
  EXPECT_TRUE(AppError::cancelled().is(ErrorKind::Cancelled));
  EXPECT_FALSE(AppError::msg("cancelled").is(ErrorKind::Cancelled));
  EXPECT_NE(AppError::msg("cancelled"), AppError::cancelled());
  auto e = AppError::consent_required("Plaud", "Desk");
  EXPECT_EQ(e.vendor(), "Plaud");
  EXPECT_EQ(e.scope(), "Desk");
  EXPECT_EQ(e.debug_string(), "ConsentRequired { vendor: \"Plaud\", scope: \"Desk\" }");
}

// Whatever way memory ran out, a thrown bad_alloc or a thread the system
// would not start, it is the one memory error, said with what needed it;
// anything else thrown keeps its own words.
TEST(AppError, MemoryRunningOutIsOneErrorSaidWithWhatNeededIt) {
  // Starts with the full stop that closes the sentence before it, so it can be appended directly
  // to each reason.
  const std::string advice = ". Close other programs, or let Brindlemoor use more memory, and try again.";
  struct Case {
    // An exception_ptr lets one table hold thrown values of unrelated types, down to a bare int.
    std::exception_ptr thrown;
    ErrorKind kind;
    std::string message;  // once needed for "search"
  };
  // A bad_array_new_length is a bad_alloc by inheritance and gets the same text. A system_error is
  // judged by its code: two codes mean memory, while permission_denied stays a Msg carrying
  // what(), here "lock: Permission denied". The int has no what() to quote, hence the fixed text.
  const Case cases[] = {
      {std::make_exception_ptr(std::bad_alloc()), ErrorKind::OutOfMemory,
       "There was not enough memory for search: a request for more memory was refused" + advice},
      {std::make_exception_ptr(std::bad_array_new_length()), ErrorKind::OutOfMemory,
       "There was not enough memory for search: a request for more memory was refused" + advice},
      {std::make_exception_ptr(std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again))),
       ErrorKind::OutOfMemory, "There was not enough memory for search: the system would not start another thread" + advice},
      {std::make_exception_ptr(std::system_error(std::make_error_code(std::errc::not_enough_memory))),
       ErrorKind::OutOfMemory, "There was not enough memory for search: the system refused the memory" + advice},
      {std::make_exception_ptr(std::system_error(std::make_error_code(std::errc::permission_denied), "lock")),
       ErrorKind::Msg, "lock: Permission denied"},
      {std::make_exception_ptr(std::runtime_error("broken")), ErrorKind::Msg, "broken"},
      {std::make_exception_ptr(42), ErrorKind::Msg, "unknown exception"},
  };
  for (const Case& c : cases) {
    // The work is done in two steps: the thrown value is first sorted into a kind, then the
    // purpose is added. For the Msg rows the second step must change nothing, so "broken" stays
    // "broken".
    AppError error = error_from_thrown(c.thrown);
    SCOPED_TRACE(error.debug_string());
    EXPECT_EQ(error.kind(), c.kind);
    AppError named = memory_needed_for(error, "search");
    EXPECT_EQ(named.message(), c.message);
    // What it was needed for is said once, by the first to know it.
    EXPECT_EQ(memory_needed_for(named, "the sync job"), named);
  }
  // With no purpose named, the "for ..." part is left out and the given reason follows the colon.
  EXPECT_EQ(AppError::out_of_memory("the archive's database could not get the memory it needed").message(),
            "There was not enough memory: the archive's database could not get the memory it needed" + advice);
  // Other kinds pass through unchanged, so a caller can apply this to an error without checking
  // its kind first.
  EXPECT_EQ(memory_needed_for(AppError::db("disk I/O error"), "search"), AppError::db("disk I/O error"));
}

TEST(AppError, InvokeErrorIsAPlainJsonString) {
  // The payload is the bare message and not an object, so the kind does not travel with it; the
  // quotes in the dump are only JSON's own.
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
  // BM_TRY either declares the variable with the value or returns the error from the enclosing
  // lambda. The return type is spelled out because the error and the int would not deduce to one
  // type.
  auto quarter = [&](int v) -> Result<int> {
    BM_TRY(int h, half(v));
    BM_TRY(int q, half(h));
    return q;
  };
  // 8 passes both steps, 8 to 4 to 2. 6 passes the first as 3 and fails in the second, so the
  // error is seen to come through a later BM_TRY as well.
  EXPECT_EQ(quarter(8).value(), 2);
  ASSERT_FALSE(quarter(6).has_value());
  EXPECT_EQ(quarter(6).error().message(), "odd");
}

}  // namespace
}  // namespace bm
