// Finds vec0.so, checks its SHA-256 against the pinned digest, loads the very
// file it checked with dlopen and hands its entry point to
// sqlite3_auto_extension; remembers the loader's error so a missing or altered
// module is explained by the vector check rather than a bare "no such function".
#include "store/vector_extension.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <mutex>
#include <optional>
#include <system_error>

#include <fmt/format.h>

#include "core/ids.h"
#include "core/log.h"
#include "core/unique_fd.h"

#ifndef BM_VEC0_SHA256
#define BM_VEC0_SHA256 ""
#endif

namespace bm::store {

namespace {

constexpr const char* kModuleName = "vec0.so";
constexpr const char* kEntryPoint = "sqlite3_vec_init";

struct LoadState {
  std::once_flag once;
  std::mutex mu;
  std::optional<std::string> error;  // the loader's text when loading failed
};

LoadState& load_state() {
  static LoadState s;
  return s;
}

// Opens the module, hashes what it read and, when the digest is the pinned
// one, loads the same open file through /proc/self/fd: nothing can swap the
// file between the check and the load.
Result<void*> open_checked_module(const std::filesystem::path& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return fail(AppError::io_errno(errno, path.string()));
  Sha256 digest;
  char buf[1 << 16];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(AppError::io_errno(errno, path.string()));
    if (n == 0) break;
    digest.update(std::string_view(buf, static_cast<size_t>(n)));
  }
  std::string got = digest.hex_digest();
  const std::string want = BM_VEC0_SHA256;
  if (got != want) {
    return fail(AppError::msg(fmt::format(
        "{} was not loaded: its SHA-256 is {}, but this build expects {}", path.string(), got,
        want.empty() ? std::string("a pinned digest it was not given") : want)));
  }
  std::string by_fd = fmt::format("/proc/self/fd/{}", fd.get());
  void* handle = ::dlopen(by_fd.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    const char* e = ::dlerror();
    return fail(AppError::msg(fmt::format("{}: {}", path.string(), e ? e : "cannot be loaded")));
  }
  return handle;
}

}  // namespace

std::vector<std::filesystem::path> vector_extension_candidates() {
  std::vector<std::filesystem::path> out;
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (!ec && exe.has_parent_path()) out.push_back(exe.parent_path() / kModuleName);
#ifdef BM_DEPS_DIR
  // Development builds only: an installed program trusts its own folder alone.
  std::string deps = BM_DEPS_DIR;
  if (!deps.empty()) out.push_back(std::filesystem::path(deps) / kModuleName);
#endif
  return out;
}

Status register_vector_extension_from(const std::vector<std::filesystem::path>& candidates) {
  std::string errors;
  auto note = [&errors](const std::string& e) {
    if (!errors.empty()) errors += "; ";
    errors += e;
  };
  if (candidates.empty()) note(std::string("no place to look for ") + kModuleName);
  for (const auto& path : candidates) {
    std::error_code ec;
    if (!std::filesystem::exists(path, ec)) {
      note(path.string() + ": no such file");
      continue;
    }
    auto opened = open_checked_module(path);
    if (!opened) {
      note(opened.error().message());
      continue;
    }
    void* handle = *opened;
    void* sym = ::dlsym(handle, kEntryPoint);
    if (!sym) {
      const char* e = ::dlerror();
      note(e ? e : path.string() + ": no " + kEntryPoint);
      ::dlclose(handle);
      continue;
    }
    // The module stays loaded for the life of the process. The registration's
    // result is not acted on: a failure shows up in check_vector_extension.
    using Entry = void (*)(void);
    (void)sqlite3_auto_extension(reinterpret_cast<Entry>(sym));
    return {};
  }
  return fail(AppError::msg(errors));
}

void register_vector_extension() {
  LoadState& s = load_state();
  std::call_once(s.once, [&s] {
    auto r = register_vector_extension_from(vector_extension_candidates());
    // Said at once: the first thing to fail may be a migration's "no such module".
    if (!r) log::get("brindlemoor.store")->error("sqlite-vec is not loaded: {}", r.error().text());
    std::lock_guard<std::mutex> g(s.mu);
    if (!r) s.error = r.error().text();
  });
}

namespace {

std::optional<std::string> load_error() {
  LoadState& s = load_state();
  std::lock_guard<std::mutex> g(s.mu);
  return s.error;
}

AppError not_loaded(const std::string& reason) { return AppError::msg("sqlite-vec is not loaded: " + reason); }

}  // namespace

Status vector_extension_registered() {
  if (auto error = load_error()) return fail(not_loaded(*error));
  return {};
}

Result<std::string> check_vector_extension(ArchiveDb& db) {
  std::optional<std::string> loader = load_error();
  auto lock = db.lock();
  auto r = lock->query_text("SELECT vec_version()");
  if (!r) return fail(not_loaded(loader ? *loader : r.error().text()));
  return r->value_or(std::string());
}

}  // namespace bm::store
