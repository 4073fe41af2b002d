// MIME types of the embedded pages.
#include "shell/embedded_assets.h"

namespace bm::shell {

// Finds a type by comparing the end of the path with each extension in table order, so
// "/a/b.min.js" ends in ".js" and gives text/javascript. The match is case-sensitive: "/LOGO.PNG"
// fits no entry and falls through to application/octet-stream, as does a path without an
// extension.
std::string_view mime_type_for(std::string_view path) {
  struct Entry {
    std::string_view ext, mime;
  };
  static constexpr Entry kTypes[] = {
      {".html", "text/html"},       {".js", "text/javascript"},   {".mjs", "text/javascript"},
      {".css", "text/css"},         {".json", "application/json"}, {".svg", "image/svg+xml"},
      {".png", "image/png"},        {".jpg", "image/jpeg"},       {".jpeg", "image/jpeg"},
      {".woff2", "font/woff2"},     {".woff", "font/woff"},       {".txt", "text/plain"},
      {".ico", "image/x-icon"},     {".webp", "image/webp"},
  };
  for (const auto& t : kTypes)
    if (path.size() >= t.ext.size() && path.substr(path.size() - t.ext.size()) == t.ext) return t.mime;
  return "application/octet-stream";
}

}  // namespace bm::shell
