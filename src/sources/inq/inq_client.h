// The inq data client and its one operation: an authorised GET whose body is
// bounded (declared and actual size), read piece by piece with the job's
// cancel flag looked at after each piece, and never redirected.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/app_error.h"
#include "ingest/source_adapter.h"
#include "net/http_client.h"

namespace bm::ingest {

// The largest data answer accepted, declared or read.
inline constexpr uint64_t kMaxInqBody = 33'554'432;

// Built once with the adapters and shared by every inq request: the client
// settings, or the error that kept it from starting.
class InqClient {
 public:
  // No redirects, 15 s to connect, 90 s per request (client C); tests add
  // their certificate authority and host mapping to `options`.
  static InqClient build(net::ClientOptions options);
  // Msg "Could not start the inq connection" when it could not be built.
  Result<net::HttpClient> client_for(const CancelFlagPtr& cancel) const;

 private:
  std::optional<net::ClientOptions> options_;
};

// GET `url` with "Authorization: {id token}" (no scheme word). 200: the whole
// body. 401/403: NoCredential for inq. Another status: Msg "inq refused the
// request (HTTP {status})". A token unfit for a header, or a body declared or
// read past kMaxInqBody: Msg "inq returned an invalid or oversized notebook
// response". Not sent or timed out: "The inq connection was interrupted"; a
// break in the body: "The inq download was interrupted"; a set flag: Cancelled.
Result<std::string> inq_get(const InqClient& client, std::string_view url, std::string_view id_token,
                            const CancelFlagPtr& cancel);

}  // namespace bm::ingest
