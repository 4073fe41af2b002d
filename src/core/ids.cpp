// UUIDs, SHA-256 and random bytes on OpenSSL.
#include "core/ids.h"

#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include <openssl/evp.h>
#include <openssl/rand.h>

#include "core/unique_fd.h"

namespace bm {

// Turns bytes into lower-case hex, random bytes into ids and content into SHA-256 digests. Both
// uuid_v4 and Sha256::hex_digest end in to_hex. Random bytes are asked of OpenSSL first and of the
// kernel second. Hashing a file opens the path, then feeds the descriptor's chunks to one Sha256,
// which takes updates until hex_digest finishes it.
std::string to_hex(std::span<const uint8_t> bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (uint8_t b : bytes) {
    out.push_back(digits[b >> 4]);
    out.push_back(digits[b & 15]);
  }
  return out;
}

namespace {

// The kernel's generator, which blocks until it is seeded.
bool kernel_random_bytes(std::span<uint8_t> out) {
  size_t got = 0;
  while (got < out.size()) {
    ssize_t n = ::getrandom(out.data() + got, out.size() - got, 0);
    // A signal can interrupt the wait before any byte arrives; got is unchanged, so the same
    // request is repeated.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    got += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

Status random_bytes(std::span<uint8_t> out) {
  // OpenSSL fails only when it cannot seed; the kernel may still answer.
  if (RAND_bytes(out.data(), static_cast<int>(out.size())) == 1) return {};
  // Fills the whole span from its start, so nothing depends on what the failed call left there.
  if (kernel_random_bytes(out)) return {};
  return fail(AppError::msg("the system random source failed"));
}

std::string uuid_v4() {
  std::array<uint8_t, 16> b{};
  if (!random_bytes(b)) {
    // An id that is not random can repeat and overwrite a record: no id at all.
    std::fputs("fatal: no random source answered, so no new id can be made\n", stderr);
    std::abort();
  }
  // The high four bits become the version, 4: 0xab turns into 0x4b.
  b[6] = static_cast<uint8_t>((b[6] & 0x0f) | 0x40);
  // The top two bits become the variant, binary 10: 0xff turns into 0xbf, so the fourth group
  // starts with 8, 9, a or b.
  b[8] = static_cast<uint8_t>((b[8] & 0x3f) | 0x80);
  std::string hex = to_hex(b);
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" +
         hex.substr(16, 4) + "-" + hex.substr(20, 12);
}

Sha256::Sha256() : ctx_(EVP_MD_CTX_new()) {
  EVP_DigestInit_ex(static_cast<EVP_MD_CTX*>(ctx_), EVP_sha256(), nullptr);
}

// Frees the context this object alone owns; a copy would free it a second time, hence the deleted
// copy operations.
Sha256::~Sha256() { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx_)); }

void Sha256::update(std::string_view bytes) {
  EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(ctx_), bytes.data(), bytes.size());
}

void Sha256::update(std::span<const uint8_t> bytes) {
  EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(ctx_), bytes.data(), bytes.size());
}

std::string Sha256::hex_digest() {
  std::array<uint8_t, EVP_MAX_MD_SIZE> md{};
  unsigned int len = 0;
  // Sets len to 32 for SHA-256, so only that part of the larger buffer becomes the 64 hex digits.
  EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(ctx_), md.data(), &len);
  return to_hex(std::span<const uint8_t>(md.data(), len));
}

std::string sha256_hex(std::string_view bytes) {
  Sha256 h;
  h.update(bytes);
  return h.hex_digest();
}

Result<std::string> sha256_file_hex(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return fail(AppError::io_errno(errno, path));
  return sha256_fd_hex(fd.get(), path);
}

// Reads from the descriptor's current offset to the end and leaves it open for the caller.
Result<std::string> sha256_fd_hex(int fd, const std::string& path) {
  Sha256 h;
  std::array<char, 1 << 16> buf{};
  for (;;) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(AppError::io_errno(errno, path));
    }
    if (n == 0) break;
    h.update(std::string_view(buf.data(), static_cast<size_t>(n)));
  }
  return h.hex_digest();
}

}  // namespace bm
