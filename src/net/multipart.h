// A multipart/form-data body built in memory under a boundary the caller
// chooses (libcurl's own forms always pick theirs). For small forms of data
// parts; file parts stream through Request::form instead.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/app_error.h"
#include "net/http_client.h"

namespace bm::net {

// Moves the data parts into the request's body, framed by `boundary`, and
// sets its Content-Type to multipart/form-data with that boundary. A file
// part, a boundary that is empty, longer than 70 characters or found inside
// a part, or a name, file name or type holding a quote, CR or LF, is an Http
// error and leaves the request as it was.
Status set_multipart_body(Request& request, std::vector<FormPart> parts, std::string_view boundary);

}  // namespace bm::net
