// A shared object opened at run time (dlopen), closed by its owner. Used for
// parts of the program only some starts need, so the others never pay for
// loading them and the libraries they bring.
#pragma once

#include <filesystem>
#include <utility>

#include "core/app_error.h"

namespace bm {

class LoadedModule {
 public:
  // Opens the file (a path, or a bare soname looked for where the loader
  // looks); the libraries it needs are loaded with it. The error names the
  // file and gives the loader's reason (missing, not a module, a library or
  // symbol it lacks).
  // `keep_mapped`: the code stays mapped after the close, for modules whose
  // libraries keep threads or registrations past the last use.
  static Result<LoadedModule> open(const std::filesystem::path& path, bool keep_mapped = false);

  LoadedModule() = default;
  ~LoadedModule() { reset(); }
  LoadedModule(LoadedModule&& o) noexcept
      : handle_(std::exchange(o.handle_, nullptr)), path_(std::move(o.path_)) {}
  LoadedModule& operator=(LoadedModule&& o) noexcept {
    if (this != &o) {
      reset();
      handle_ = std::exchange(o.handle_, nullptr);
      path_ = std::move(o.path_);
    }
    return *this;
  }
  LoadedModule(const LoadedModule&) = delete;
  LoadedModule& operator=(const LoadedModule&) = delete;

  // The address of an exported symbol; the error names the module and symbol.
  Result<void*> symbol(const char* name) const;
  template <class Fn>
  Result<Fn*> function(const char* name) const {
    BM_TRY(void* address, symbol(name));
    return reinterpret_cast<Fn*>(address);
  }

  const std::filesystem::path& path() const { return path_; }
  void reset();

 private:
  void* handle_ = nullptr;
  std::filesystem::path path_;
};

}  // namespace bm
