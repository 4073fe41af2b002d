// The sentences a rejected or unreadable reply of a transcription service
// becomes, with anything that looks like a key or token taken out of the
// service's own words first.
#pragma once

#include <string>
#include <string_view>

#include "core/app_error.h"
#include "store/secrets.h"

namespace bm::audio {

// Every run that looks like a credential reads "[redacted]": a keyword
// (bearer, token, api key, authorization) with the value after it, and any
// run of 20 or more token characters.
std::string redact_secrets(std::string_view text);

// Msg "{vendor} rejected the request ({status}): {reason}. {detail}" where the
// detail is the service's own message (or the body), redacted, on one line,
// at most 240 characters.
AppError provider_error_text(store::Vendor vendor, int status, std::string_view body);

// Msg "{vendor} returned a response this app could not read. Nothing was
// transcribed. {the body, redacted, first 160 characters}".
AppError unreadable_reply_error(store::Vendor vendor, std::string_view body);

}  // namespace bm::audio
