// Zip archives made in memory for the bundle tests and benchmarks (libzip);
// a failure throws, since the fixture would be meaningless.
#pragma once

#include <zip.h>

#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace bm::ink::testing {

// A zip archive in memory with the entries in order (deflated).
inline std::string make_zip(const std::vector<std::pair<std::string, std::string>>& entries) {
  zip_error_t err;
  zip_error_init(&err);
  zip_source_t* out = zip_source_buffer_create(nullptr, 0, 0, &err);
  zip_source_keep(out);
  zip_t* z = zip_open_from_source(out, ZIP_TRUNCATE, &err);
  if (!z) throw std::runtime_error("zip_open_from_source failed");
  for (const auto& [name, bytes] : entries) {
    zip_source_t* s = zip_source_buffer(z, bytes.data(), bytes.size(), 0);
    zip_int64_t i = zip_file_add(z, name.c_str(), s, ZIP_FL_ENC_UTF_8);
    if (i < 0) throw std::runtime_error(zip_strerror(z));
    zip_set_file_compression(z, static_cast<zip_uint64_t>(i), ZIP_CM_DEFLATE, 9);
  }
  if (zip_close(z) != 0) throw std::runtime_error("zip_close failed");
  zip_stat_t st;
  zip_source_stat(out, &st);
  std::string data(st.size, '\0');
  zip_source_open(out);
  zip_source_read(out, data.data(), st.size);
  zip_source_close(out);
  zip_source_free(out);
  zip_error_fini(&err);
  return data;
}

}  // namespace bm::ink::testing
