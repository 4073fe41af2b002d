// Pages built into the program: a table of (path, bytes) made at build time
// from a folder of files, served by the shell's page scheme.
#pragma once

#include <cstddef>
#include <string_view>

namespace bm::shell {

struct EmbeddedAsset {
  std::string_view path;  // "/index.html"
  std::string_view bytes;
};

struct EmbeddedAssets {
  const EmbeddedAsset* entries = nullptr;
  size_t count = 0;
  const EmbeddedAsset* find(std::string_view path) const {
    for (size_t i = 0; i < count; ++i)
      if (entries[i].path == path) return &entries[i];
    return nullptr;
  }
};

// The program's own front end (the frontend/ folder).
EmbeddedAssets frontend_assets();

// The MIME type the page scheme answers for a path, by its extension.
std::string_view mime_type_for(std::string_view path);

}  // namespace bm::shell
