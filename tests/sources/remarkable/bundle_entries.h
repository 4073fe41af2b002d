// What a tablet bundle holds, read back with libzip for the tests: each
// entry's name and bytes, and whether it was stored the agreed way.
#pragma once

#include <zip.h>

#include <gtest/gtest.h>

#include <ctime>
#include <string>
#include <vector>

namespace bm::ingest::testing {

// The entries of a bundle: name, bytes, and whether each was stored the
// agreed way (deflate, 1980-01-01 00:00:00, mode 0644).
struct BundleEntry {
  std::string name;
  std::string bytes;
  bool as_agreed = false;
  bool operator==(const BundleEntry&) const = default;
};
inline std::vector<BundleEntry> bundle_entries(const std::string& zip_bytes) {
  std::vector<BundleEntry> out;
  zip_error_t err;
  zip_source_t* src = zip_source_buffer_create(zip_bytes.data(), zip_bytes.size(), 0, &err);
  zip_t* z = src ? zip_open_from_source(src, ZIP_RDONLY | ZIP_CHECKCONS, &err) : nullptr;
  if (!z) {
    ADD_FAILURE() << "not a zip archive";
    return out;
  }
  for (zip_int64_t i = 0; i < zip_get_num_entries(z, 0); ++i) {
    zip_stat_t st;
    zip_stat_index(z, i, 0, &st);
    BundleEntry e{st.name, std::string(st.size, '\0')};
    zip_file_t* f = zip_fopen_index(z, i, 0);
    zip_fread(f, e.bytes.data(), st.size);
    zip_fclose(f);
    zip_uint8_t opsys = 0;
    zip_uint32_t attrs = 0;
    zip_file_get_external_attributes(z, i, 0, &opsys, &attrs);
    struct tm t = *localtime(&st.mtime);
    e.as_agreed = st.comp_method == ZIP_CM_DEFLATE && opsys == ZIP_OPSYS_UNIX && (attrs >> 16) == 0100644 &&
                  t.tm_year == 80 && t.tm_mon == 0 && t.tm_mday == 1 && t.tm_hour == 0 && t.tm_min == 0;
    out.push_back(std::move(e));
  }
  zip_close(z);
  return out;
}

}  // namespace bm::ingest::testing
