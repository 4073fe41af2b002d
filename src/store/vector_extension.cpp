// Finds vec0.so, loads it with dlopen and hands its entry point to
// sqlite3_auto_extension; remembers the loader's error so a missing module is
// explained by the vector check rather than by a bare "no such function".
#include "store/vector_extension.h"

#include <dlfcn.h>
#include <sqlite3.h>

#include <mutex>
#include <optional>
#include <system_error>

#ifndef BM_DEPS_DIR
#define BM_DEPS_DIR ""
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

}  // namespace

std::vector<std::filesystem::path> vector_extension_candidates() {
  std::vector<std::filesystem::path> out;
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (!ec && exe.has_parent_path()) out.push_back(exe.parent_path() / kModuleName);
  std::string deps = BM_DEPS_DIR;
  if (!deps.empty()) out.push_back(std::filesystem::path(deps) / kModuleName);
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
    void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
      const char* e = ::dlerror();
      note(e ? e : path.string() + ": cannot be loaded");
      continue;
    }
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
    std::lock_guard<std::mutex> g(s.mu);
    if (!r) s.error = r.error().text();
  });
}

Result<std::string> check_vector_extension(ArchiveDb& db) {
  std::optional<std::string> load_error;
  {
    LoadState& s = load_state();
    std::lock_guard<std::mutex> g(s.mu);
    load_error = s.error;
  }
  auto lock = db.lock();
  auto r = lock->query_text("SELECT vec_version()");
  if (!r) {
    const std::string& reason = load_error ? *load_error : r.error().text();
    return fail(AppError::msg("sqlite-vec is not loaded: " + reason));
  }
  return r->value_or(std::string());
}

}  // namespace bm::store
