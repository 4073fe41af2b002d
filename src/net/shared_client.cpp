// The process-wide client of the cloud services.
#include "net/shared_client.h"

#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>

#include "core/log.h"

namespace bm::net {

ClientOptions shared_client_options() {
  ClientOptions o;
  o.redirects = RedirectPolicy::Follow;
  o.timeout = std::chrono::seconds(1800);
  o.connect_timeout = std::chrono::seconds(30);
  o.user_agent = "Brindlemoor/0.1";
  return o;
}

const HttpClient& shared_http_client() {
  static const HttpClient client = [] {
    auto made = HttpClient::create(shared_client_options());
    if (!made) {
      // Without a client no cloud request can be made at all.
      log::get("brindlemoor.net")->critical("http client error={}", made.error().message());
      fmt::print(stderr, "fatal: http client: {}\n", made.error().message());
      std::abort();
    }
    return std::move(*made);
  }();
  return client;
}

}  // namespace bm::net
