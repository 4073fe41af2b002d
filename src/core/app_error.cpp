// Message texts of AppError.
#include "core/app_error.h"

#include <cerrno>
#include <cstring>
#include <new>
#include <system_error>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace bm {

// Builds the texts an AppError shows and turns thrown exceptions into errors. An error carries two
// strings, and message and debug_string choose how to read them by its kind; the scope matters to
// the permission kinds and to OutOfMemory. error_from_thrown leaves the scope of a memory error
// empty, and a caller that knows the purpose can add it afterwards with memory_needed_for, which
// message then works into its sentence. error_to_invoke_error hands on the message alone, so the
// kind is lost there.
AppError AppError::io_errno(int err, const std::string& context) {
  std::string text = std::strerror(err);
  text += fmt::format(" (os error {})", err);
  // With context "pipe" and err 24 on Linux this gives "pipe: Too many open files (os error 24)",
  // and message() puts "io: " in front.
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
      // The scope fills the first placeholder here and the vendor the second, the reverse of
      // ConsentRequired above.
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
    case ErrorKind::OutOfMemory:
      // An empty scope also drops the " for ", so the sentence reads "not enough memory: ...";
      // with scope "search" it reads "not enough memory for search: ...".
      return fmt::format(
          "There was not enough memory{}{}: {}. Close other programs, or let Brindlemoor use more memory, and try "
          "again.",
          scope_.empty() ? "" : " for ", scope_, text_);
  }
  return text_;
}

std::string AppError::debug_string() const {
  // Indexed by the enum's value, so the names must stay in the order of ErrorKind, and a new kind
  // needs its name at the same position.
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
                                      "Cancelled",
                                      "OutOfMemory"};
  const char* name = names[static_cast<int>(kind_)];
  switch (kind_) {
    case ErrorKind::ConsentRequired:
    case ErrorKind::TranscriptionConsentRequired:
    case ErrorKind::OwnServerTranscriptionConsentRequired:
      // The {:?} format quotes and escapes the strings, so a quote or line break in a text cannot
      // be mistaken for the end of the field.
      return fmt::format("{} {{ vendor: {:?}, scope: {:?} }}", name, text_, scope_);
    case ErrorKind::OutOfMemory:
      return fmt::format("{} {{ what: {:?}, needed_for: {:?} }}", name, text_, scope_);
    case ErrorKind::Cancelled:
      return name;
    default:
      return fmt::format("{}({:?})", name, text_);
  }
}

AppError error_from_thrown(std::exception_ptr thrown, std::string_view context) {
  auto said = [context](std::string_view what) { return AppError::msg(std::string(context) + std::string(what)); };
  try {
    // thrown must hold an exception: rethrowing a null pointer is undefined. The handlers go from
    // specific to general, since bad_alloc and system_error both derive from std::exception and
    // would otherwise end up as a plain Msg.
    std::rethrow_exception(thrown);
  } catch (const std::bad_alloc&) {
    return AppError::out_of_memory("a request for more memory was refused");
  } catch (const std::system_error& e) {
    // std::thread and the pools say so when the system has no room for a
    // thread's stack: under a memory limit, that is memory running out.
    if (e.code() == std::errc::resource_unavailable_try_again)
      return AppError::out_of_memory("the system would not start another thread");
    if (e.code() == std::errc::not_enough_memory) return AppError::out_of_memory("the system refused the memory");
    return said(e.what());
  } catch (const std::exception& e) {
    return said(e.what());
  } catch (...) {
    return said("unknown exception");
  }
}

AppError memory_needed_for(AppError error, std::string_view needed_for) {
  // The first purpose recorded wins: an error already marked "search" keeps it when an outer
  // caller offers another.
  if (!error.is(ErrorKind::OutOfMemory) || !error.scope().empty()) return error;
  return AppError::out_of_memory(error.text(), std::string(needed_for));
}

nlohmann::ordered_json error_to_invoke_error(AppError error) {
  return nlohmann::ordered_json(error.message());
}

}  // namespace bm
