// The one error type of the main program and the Result alias every fallible
// operation returns. The message texts are part of the user interface.
#pragma once

#include <exception>
#include <expected>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json_fwd.hpp>

namespace bm {

enum class ErrorKind {
  Msg,
  Db,
  Io,
  Http,
  Json,
  Keyring,
  NotFound,
  ConsentRequired,
  TranscriptionConsentRequired,
  OwnServerTranscriptionConsentRequired,
  NoCredential,
  Cancelled,
  // Memory ran out: the text says what could not get it (the archive's
  // database, another thread), the scope what it was needed for.
  OutOfMemory,
};

class AppError {
 public:
  static AppError msg(std::string text) { return AppError(ErrorKind::Msg, std::move(text)); }
  static AppError db(std::string text) { return AppError(ErrorKind::Db, std::move(text)); }
  static AppError io(std::string text) { return AppError(ErrorKind::Io, std::move(text)); }
  // An Io error from an errno value, with the system's own description.
  static AppError io_errno(int err, const std::string& context = {});
  static AppError http(std::string text) { return AppError(ErrorKind::Http, std::move(text)); }
  static AppError json(std::string text) { return AppError(ErrorKind::Json, std::move(text)); }
  static AppError keyring(std::string text) { return AppError(ErrorKind::Keyring, std::move(text)); }
  static AppError not_found(std::string what) { return AppError(ErrorKind::NotFound, std::move(what)); }
  static AppError consent_required(std::string vendor, std::string scope) {
    return AppError(ErrorKind::ConsentRequired, std::move(vendor), std::move(scope));
  }
  static AppError transcription_consent_required(std::string vendor, std::string scope) {
    return AppError(ErrorKind::TranscriptionConsentRequired, std::move(vendor), std::move(scope));
  }
  static AppError own_server_transcription_consent_required(std::string vendor, std::string scope) {
    return AppError(ErrorKind::OwnServerTranscriptionConsentRequired, std::move(vendor),
                    std::move(scope));
  }
  static AppError no_credential(std::string display_name) {
    return AppError(ErrorKind::NoCredential, std::move(display_name));
  }
  static AppError cancelled() { return AppError(ErrorKind::Cancelled, {}); }
  // `what` could not get memory; `needed_for` is what it was for ("search").
  static AppError out_of_memory(std::string what, std::string needed_for = {}) {
    return AppError(ErrorKind::OutOfMemory, std::move(what), std::move(needed_for));
  }

  ErrorKind kind() const { return kind_; }
  bool is(ErrorKind k) const { return kind_ == k; }
  // The carried text: the message of Msg, the library's text of Db/Io/..., the
  // thing of NotFound, the display name of NoCredential, the vendor of the
  // permission variants.
  const std::string& text() const { return text_; }
  const std::string& vendor() const { return text_; }
  const std::string& scope() const { return scope_; }

  // The text the user sees.
  std::string message() const;
  // A debug form naming the variant and its fields, for logs and test output.
  std::string debug_string() const;

  bool operator==(const AppError&) const = default;

 private:
  AppError(ErrorKind kind, std::string text, std::string scope = {})
      : kind_(kind), text_(std::move(text)), scope_(std::move(scope)) {}
  ErrorKind kind_;
  std::string text_;
  std::string scope_;
};

template <typename T>
using Result = std::expected<T, AppError>;
using Status = std::expected<void, AppError>;

inline std::unexpected<AppError> fail(AppError e) { return std::unexpected<AppError>(std::move(e)); }

// Early return of the error of a Result: `BM_TRY(auto v, read_thing());`
// declares v with the value, or returns the error from the enclosing function.
#define BM_CAT_INNER(a, b) a##b
#define BM_CAT(a, b) BM_CAT_INNER(a, b)
#define BM_TRY(lhs, ...)                                                      \
  auto BM_CAT(bm_try_, __LINE__) = (__VA_ARGS__);                                     \
  if (!BM_CAT(bm_try_, __LINE__))                                              \
    return ::bm::fail(std::move(BM_CAT(bm_try_, __LINE__)).error());           \
  lhs = std::move(*BM_CAT(bm_try_, __LINE__))
// The same for a Status (no value).
#define BM_TRY_STATUS(...)                                                    \
  do {                                                                         \
    auto bm_try_status_ = (__VA_ARGS__);                                              \
    if (!bm_try_status_) return ::bm::fail(std::move(bm_try_status_).error()); \
  } while (0)

// A thrown exception as an error: running out of memory (std::bad_alloc, or
// a thread the system could not start) is the OutOfMemory error, anything
// else a Msg with its description after `context` ("the source stopped
// unexpectedly: ").
AppError error_from_thrown(std::exception_ptr thrown, std::string_view context = {});

// The error, with what memory was needed for when it ran out and says no
// more; any other error unchanged.
AppError memory_needed_for(AppError error, std::string_view needed_for);

// What a failing front-end command answers: the message as a JSON string.
nlohmann::ordered_json error_to_invoke_error(AppError error);
inline std::string display_app_error(const AppError& e) { return e.message(); }

}  // namespace bm
