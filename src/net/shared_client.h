// The HTTP clients of the cloud services (transcription) and of the model
// downloads: made on first use and kept for the life of the process, so every
// caller sends with the same agent, time limits and redirect rule.
#pragma once

#include "net/http_client.h"

namespace bm::net {

// "Brindlemoor/0.1", 30 s to connect, 1800 s for the whole exchange (upload,
// the service's work and the reply), redirects followed with keys kept to
// their origin. A client that cannot be made stops the program ("http client").
const HttpClient& shared_http_client();

// The options it is made with.
ClientOptions shared_client_options();

// The client of model downloads (files of a gigabyte and more on links of
// any speed): the same agent, connect limit and redirect rule, no practical
// limit on the whole transfer, but one that carries no byte for 120 s is
// ended. Made on first use and kept, like the one above.
const HttpClient& shared_download_client();
ClientOptions shared_download_options();

}  // namespace bm::net
