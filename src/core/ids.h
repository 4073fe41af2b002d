// Random identifiers and content digests.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "core/app_error.h"

namespace bm {

// A random UUID version 4, hyphenated lower-case hex, from the system CSPRNG.
// When no random source answers the process stops with a message: an id that
// is not random could repeat and overwrite a record.
std::string uuid_v4();

// Lower-case hex SHA-256 of bytes.
std::string sha256_hex(std::string_view bytes);

// SHA-256 over data that arrives in pieces (files read chunk by chunk).
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void update(std::string_view bytes);
  void update(std::span<const uint8_t> bytes);
  std::string hex_digest();  // finishes the digest; call once

 private:
  void* ctx_;
};

// SHA-256 of a whole file, read in pieces.
Result<std::string> sha256_file_hex(const std::string& path);
// The same of what is left to read of an open file (`path` names it in errors).
Result<std::string> sha256_fd_hex(int fd, const std::string& path);

// Lower-case hex of bytes.
std::string to_hex(std::span<const uint8_t> bytes);

// Cryptographically strong random bytes: OpenSSL, else the kernel's getrandom.
Status random_bytes(std::span<uint8_t> out);

}  // namespace bm
