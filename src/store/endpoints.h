// Checking the address of a model server the user runs, before any request
// goes to it: refusals explained in a sentence for the user, and where the
// server lives (this machine, the local network, the internet). Plain http is
// refused on the internet. Names are never looked up.
#pragma once

#include <string>
#include <string_view>

#include "core/app_error.h"
#include "store/url_parse.h"

namespace bm::store::endpoints {

enum class EndpointClass { Loopback, PrivateNetwork, Public };

// "loopback", "private-network", "public".
std::string_view to_text(EndpointClass c);

struct EndpointAddress {
  std::string authority;  // host, plus ":port" when not the scheme's default
  std::string origin;     // scheme "://" authority
  std::string base_url;   // the text as typed, trimmed, trailing "/" removed
  EndpointClass klass = EndpointClass::Public;
  // What an HTTP client requests: origin followed by base_url's path, so an
  // international host goes out in ASCII whatever the process's locale.
  std::string connect_url;
  bool operator==(const EndpointAddress&) const = default;
};

// The address, or Msg with the sentence of the first rule it breaks. What is
// classified is also what libcurl will connect to: an address the two parsers
// read differently is refused as not callable.
Result<EndpointAddress> classify(std::string_view address);

EndpointClass classify_host(const UrlHost& host);

// classify's sentence for an address with a username or password in it.
std::string_view credentials_refusal();

// The address with everything before the last "@" of its authority taken
// out (the username and password); the text unchanged when it has no "@"
// there. Split as parse_url splits it, without reading the host, so it holds
// for addresses no parser accepts.
std::string without_credentials(std::string_view address);

// The text with the username and password taken out of everything in it
// that a URL reader would take for an address with them: a scheme, its
// colon, slashes (or none, for the web's own schemes), then an authority up
// to its last "@" before the path, query, fragment or the end of the JSON
// string, split as parse_url splits it (tabs and line breaks dropped, a
// backslash a slash only for the web's own schemes). Read as text with JSON
// escapes decoded ("\u0040", "\/"), whatever the text's shape: object keys,
// values inside other words, a stray quote (even one inside a password) or a
// string cut off do not hide an address. Read again after each cut until
// nothing changes, as a cut can join slashes into a new address. Every other
// byte stays as it is. `cleaned`, when given, is set to the number of
// usernames and passwords taken out.
std::string without_credentials_in_text(std::string_view text, int* cleaned = nullptr);

}  // namespace bm::store::endpoints
