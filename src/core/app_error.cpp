// Message texts of AppError.
#include "core/app_error.h"

#include <cstring>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace bm {

AppError AppError::io_errno(int err, const std::string& context) {
  std::string text = std::strerror(err);
  text += fmt::format(" (os error {})", err);
  if (!context.empty()) text = context + ": " + text;
  return io(std::move(text));
}

std::string AppError::message() const {
  switch (kind_) {
    case ErrorKind::Msg:
      return text_;
    case ErrorKind::Db:
      return "database: " + text_;
    case ErrorKind::Io:
      return "io: " + text_;
    case ErrorKind::Http:
      return "network: " + text_;
    case ErrorKind::Json:
      return "bad data: " + text_;
    case ErrorKind::Keyring:
      return "keychain: " + text_;
    case ErrorKind::NotFound:
      return "not found: " + text_;
    case ErrorKind::ConsentRequired:
      return fmt::format(
          "Nothing may be sent to {} from {}. Turn that on in Settings, under Sources.", text_,
          scope_);
    case ErrorKind::TranscriptionConsentRequired:
      return fmt::format(
          "Cloud transcription is off for {}. Allow its audio to be sent to {} in Settings \u2192 "
          "Transcription, or choose Local transcription.",
          scope_, text_);
    case ErrorKind::OwnServerTranscriptionConsentRequired:
      return fmt::format(
          "This source may not send audio to your own model server. Turn on \u201cTranscribe "
          "with your own model server\u201d for {} in Settings \u2192 Sources, or choose another "
          "transcriber. It would go to {}.",
          scope_, text_);
    case ErrorKind::NoCredential:
      return "no credential stored for " + text_;
    case ErrorKind::Cancelled:
      return "cancelled";
  }
  return text_;
}

std::string AppError::debug_string() const {
  static const char* const names[] = {"Msg",
                                      "Db",
                                      "Io",
                                      "Http",
                                      "Json",
                                      "Keyring",
                                      "NotFound",
                                      "ConsentRequired",
                                      "TranscriptionConsentRequired",
                                      "OwnServerTranscriptionConsentRequired",
                                      "NoCredential",
                                      "Cancelled"};
  const char* name = names[static_cast<int>(kind_)];
  switch (kind_) {
    case ErrorKind::ConsentRequired:
    case ErrorKind::TranscriptionConsentRequired:
    case ErrorKind::OwnServerTranscriptionConsentRequired:
      return fmt::format("{} {{ vendor: {:?}, scope: {:?} }}", name, text_, scope_);
    case ErrorKind::Cancelled:
      return name;
    default:
      return fmt::format("{}({:?})", name, text_);
  }
}

nlohmann::ordered_json error_to_invoke_error(AppError error) {
  return nlohmann::ordered_json(error.message());
}

}  // namespace bm
