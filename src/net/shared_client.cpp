// The process-wide clients of the cloud services and the model downloads.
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

ClientOptions shared_download_options() {
  ClientOptions o = shared_client_options();
  o.timeout = std::chrono::hours(24);
  o.stall_timeout = std::chrono::seconds(120);
  return o;
}

namespace {

HttpClient make_or_stop(ClientOptions options) {
  auto made = HttpClient::create(std::move(options));
  if (!made) {
    // Without a client no cloud request can be made at all.
    log::get("brindlemoor.net")->critical("http client error={}", made.error().message());
    fmt::print(stderr, "fatal: http client: {}\n", made.error().message());
    std::abort();
  }
  return std::move(*made);
}

}  // namespace

const HttpClient& shared_http_client() {
  static const HttpClient client = make_or_stop(shared_client_options());
  return client;
}

const HttpClient& shared_download_client() {
  static const HttpClient client = make_or_stop(shared_download_options());
  return client;
}

}  // namespace bm::net
