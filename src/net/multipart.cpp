// The hand-built multipart body.
#include "net/multipart.h"

#include <fmt/format.h>

namespace bm::net {
namespace {

// Checks the boundary and the parts first, then writes them into one string and installs it with a
// matching Content-Type, so a refusal leaves the request untouched. A quote, CR or LF is refused
// because it would end a quoted parameter or begin a new header line.
bool header_safe(std::string_view s) { return s.find_first_of("\"\r\n") == std::string_view::npos; }

}  // namespace

Status set_multipart_body(Request& request, std::vector<FormPart> parts, std::string_view boundary) {
  if (boundary.empty() || boundary.size() > 70 || !header_safe(boundary))
    return fail(AppError::http("a multipart boundary must be 1 to 70 plain characters"));
  size_t size = 0;
  for (const FormPart& p : parts) {
    if (p.file) return fail(AppError::http("a hand-built multipart body takes data parts only"));
    if (!header_safe(p.name) || !header_safe(p.filename) || !header_safe(p.content_type))
      return fail(AppError::http(fmt::format("the form part \"{}\" has a name or type that cannot be sent", p.name)));
    // The boundary must not occur in what it frames.
    if (p.data.find(boundary) != std::string::npos)
      return fail(AppError::http("the multipart boundary occurs inside a part"));
    // The 128 covers the fixed header text around a part; a low estimate would only cost a
    // reallocation.
    size += p.data.size() + p.name.size() + p.filename.size() + p.content_type.size() + boundary.size() + 128;
  }
  std::string body;
  body.reserve(size + boundary.size() + 8);
  for (FormPart& p : parts) {
    body += fmt::format("--{}\r\nContent-Disposition: form-data; name=\"{}\"", boundary, p.name);
    if (!p.filename.empty()) body += fmt::format("; filename=\"{}\"", p.filename);
    body += "\r\n";
    if (!p.content_type.empty()) body += fmt::format("Content-Type: {}\r\n", p.content_type);
    body += "\r\n";
    body += p.data;
    // Swapping with an empty string releases the buffer, where clear() would keep its capacity.
    std::string().swap(p.data);  // one copy of a large part at a time
    body += "\r\n";
  }
  body += fmt::format("--{}--\r\n", boundary);
  // The body is sent only when form is empty, so leftover parts would displace it.
  request.form.clear();
  request.body = std::move(body);
  request.add_header("Content-Type", fmt::format("multipart/form-data; boundary={}", boundary));
  return {};
}

}  // namespace bm::net
