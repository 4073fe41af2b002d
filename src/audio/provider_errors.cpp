// Error texts of the transcription services and the redaction they share.
#include "audio/provider_errors.h"

#include <re2/re2.h>

#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/json.h"
#include "core/utf8.h"
#include "store/text_trim.h"

namespace bm::audio {

namespace {

// Builds the error sentences for failed replies, keeping credentials out of them. A body is
// trimmed, and for a rejected request error_detail first picks the service's own message from it.
// The text then goes through redact_secrets before it is cut to one of these limits. That order
// matters: a key cut short first could fall below the 20 characters the long-run pattern needs,
// and its beginning would be shown.
constexpr size_t kDetailChars = 240;
constexpr size_t kUnreadableChars = 160;

struct RedactionPatterns {
  RE2 keyword{R"((?i)\b(?:bearer|token|api[-_ ]?key|authorization)\b[:= ]*[A-Za-z0-9._\-]{6,})"};
  RE2 long_run{R"([A-Za-z0-9_\-]{20,})"};
};

// The patterns are compiled once, on first use, and never destroyed, so a thread still running at
// exit can go on using them.
const RedactionPatterns& patterns() {
  static const RedactionPatterns* p = [] {
    auto* made = new RedactionPatterns;  // shared for the life of the process
    // Stops the program because a pattern that did not compile matches nothing, and texts would
    // then pass through unredacted.
    if (!made->keyword.ok() || !made->long_run.ok()) {
      fmt::print(stderr, "fatal: redaction regex\n");
      std::abort();
    }
    return made;
  }();
  return *p;
}

// Runs of Unicode white space become one blank; none at either end.
std::string collapse_white_space(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool pending_blank = false;
  for (size_t pos = 0; pos < text.size();) {
    size_t len = utf8_char_bytes(text, pos);
    char32_t c = 0;
    if (utf8_decode_at(text, pos, len, c) && store::is_unicode_space(c)) {
      // A blank is only remembered here and written before the next visible character, so none
      // appears at the start or the end: "\n a \t b " becomes "a b".
      pending_blank = !out.empty();
    } else {
      if (pending_blank) out.push_back(' ');
      pending_blank = false;
      // Bytes that do not decode are copied as they are.
      out.append(text.substr(pos, len));
    }
    pos += len;
  }
  return out;
}

// The service's own message: the first string among the places services put
// it, else the whole (trimmed) body.
std::string error_detail(std::string_view trimmed) {
  if (trimmed.empty()) return {};
  auto parsed = parse_json_strict(trimmed, {.all_duplicates_keep_last = true});
  if (parsed) {
    using Path = std::initializer_list<const char*>;
    // The order decides when several places are filled. {"error":{"message":"bad"}} matches the
    // first path, while {"error":"bad"} fails there, because a string has no members, and is
    // caught by the last one.
    for (Path path : {Path{"error", "message"}, Path{"err_msg"}, Path{"message"}, Path{"reason"}, Path{"error"}}) {
      const Json* at = &*parsed;
      for (const char* key : path) {
        if (!at->is_object()) {
          at = nullptr;
          break;
        }
        auto it = at->find(key);
        at = it == at->end() ? nullptr : &*it;
        if (!at) break;
      }
      // An empty string counts as found, so {"message":""} yields no detail instead of the whole
      // body.
      if (at && at->is_string()) return at->get<std::string>();
    }
  }
  return std::string(trimmed);
}

std::string_view status_reason(int status) {
  switch (status) {
    case 400: return "the request was rejected as malformed";
    case 401:
    case 403: return "the stored API key was refused";
    case 404: return "that model or endpoint does not exist on this account";
    case 413: return "the audio chunk was too large to upload";
    case 415: return "the audio format was not accepted";
    case 429: return "rate limited — too many requests, or the account is out of quota";
    default: break;
  }
  // Reached by statuses without their own sentence: 503 is a server error, 418 gets the general
  // wording below.
  if (status >= 500 && status <= 599) return "the provider had a server error";
  return "the request was rejected";
}

}  // namespace

std::string redact_secrets(std::string_view text) {
  const auto& p = patterns();
  std::string out(text);
  // The keyword pattern runs first so that the keyword and its value go together: "api key:
  // abc123" becomes a single "[redacted]". The second pass then takes the long runs that had no
  // keyword before them.
  RE2::GlobalReplace(&out, p.keyword, "[redacted]");
  RE2::GlobalReplace(&out, p.long_run, "[redacted]");
  return out;
}

AppError provider_error_text(store::Vendor vendor, int status, std::string_view body) {
  std::string detail = collapse_white_space(redact_secrets(error_detail(store::trim_unicode_space(body))));
  std::string_view kept = truncate_chars(detail, kDetailChars);
  // The sizes differ only when something was cut, so the ellipsis marks shortened text alone. The
  // kept part is a view into detail and is copied before detail is overwritten.
  if (kept.size() < detail.size()) detail = std::string(kept) + "…";
  auto name = store::vendor_display_name(vendor);
  auto reason = status_reason(status);
  if (detail.empty()) return AppError::msg(fmt::format("{} rejected the request ({}): {}.", name, status, reason));
  return AppError::msg(fmt::format("{} rejected the request ({}): {}. {}", name, status, reason, detail));
}

AppError unreadable_reply_error(store::Vendor vendor, std::string_view body) {
  // Held in a variable because the shortened text below is a view into it. White space inside the
  // body is kept here, unlike in provider_error_text.
  std::string redacted = redact_secrets(store::trim_unicode_space(body));
  return AppError::msg(fmt::format(
      "{} returned a response this app could not read. Nothing was transcribed. {}",
      store::vendor_display_name(vendor), truncate_chars(redacted, kUnreadableChars)));
}

}  // namespace bm::audio
