// How a request that never got an answer is told to the user: the peer's
// name once, then the client's own words with the address, host and port
// taken out (libcurl names them too, so leaving them in says it twice and
// would carry a signed address's query into logs).
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "core/app_error.h"

namespace bm::net {

// The client's error text without the request address and without the host
// and port it names in its own words; what is left calls it "the server".
std::string without_address(std::string text, const std::string& url);

// What the client knew of a transfer that failed: libcurl's code and words
// and how far the exchange had got.
struct TransferFailure {
  int code = 0;              // the CURLcode
  int os_errno = 0;          // the system's error behind a failed connect, 0 when none
  std::string library_text;  // libcurl's own words
  bool connected = false;    // the connection, TLS included, was up
  bool got_head = false;     // the reply's head had arrived
  std::chrono::milliseconds connect_limit{0};
  std::chrono::milliseconds stall_limit{0};  // 0: no bound on a stall
  std::chrono::milliseconds whole_limit{0};
  // The proxy the request went through ("10.0.0.1:3128") and the variable
  // that named it; empty when it went directly.
  std::string proxy;
  std::string proxy_variable;
  // The status the proxy answered an https tunnel's CONNECT with; 0 when
  // none was asked for or none came.
  int proxy_connect_status = 0;
};

// The failure in plain words that read after a peer's name ("Your server at
// 127.0.0.1:8080: the connection was refused; ...") and on their own
// ("network: the connection was refused; ..."), where a caller names no
// peer. Only a failure with no plain wording here keeps libcurl's own text.
// A request that went through a proxy says so, and how to go around it.
std::string transfer_failure_words(const TransferFailure& failure);

// "the proxy at {proxy} that {variable} names {what}; to reach the server
// directly, add its host to no_proxy": how every text that names a proxy
// ends, so each says the way around it alike.
std::string proxy_words(std::string_view proxy, std::string_view variable, std::string_view what);

// "1 second", "60 seconds", "3 minutes", "24 hours": whole units, rounded up
// to the second below a minute.
std::string duration_words(std::chrono::milliseconds span);

// "{peer}: {the client's words without the address}". A Cancelled error is
// not a transport failure; callers handle it before asking for a text.
std::string transport_error_text(std::string_view peer, const AppError& error, const std::string& url);

// A failure on the network named by its peer, as transport_error_text words
// it; a stop and every other failure keep their own words.
AppError named_transport_error(std::string_view peer, AppError error, const std::string& url);

}  // namespace bm::net
