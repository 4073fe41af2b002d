// dlopen and dlsym behind LoadedModule, with the loader's own error texts.
#include "core/loaded_module.h"

#include <dlfcn.h>

#include <fmt/format.h>

namespace bm {

namespace {
std::string loader_error(const char* fallback) {
  const char* e = ::dlerror();
  return e ? std::string(e) : std::string(fallback);
}
}  // namespace

Result<LoadedModule> LoadedModule::open(const std::filesystem::path& path, bool keep_mapped) {
  // A missing file is said plainly: the loader's text for it repeats the
  // path. A bare name (a soname) is looked for where the loader looks.
  std::error_code ec;
  if (path.has_parent_path() && !std::filesystem::is_regular_file(path, ec))
    return fail(AppError::msg(fmt::format("{}: no such file", path.string())));
  // Lazy for the libraries it brings (their functions are bound on first
  // call, as for the program's own); the module itself may ask for -z now.
  // Global, as GTK's and GIO's own plug-ins expect of the libraries they use.
  int flags = RTLD_LAZY | RTLD_GLOBAL | (keep_mapped ? RTLD_NODELETE : 0);
  void* handle = ::dlopen(path.c_str(), flags);
  if (!handle) return fail(AppError::msg(loader_error("cannot be loaded")));
  LoadedModule m;
  m.handle_ = handle;
  m.path_ = path;
  return m;
}

Result<void*> LoadedModule::symbol(const char* name) const {
  if (!handle_) return fail(AppError::msg(fmt::format("no module is open to look up {}", name)));
  ::dlerror();
  void* address = ::dlsym(handle_, name);
  if (!address)
    return fail(AppError::msg(fmt::format("{}: no {} ({})", path_.string(), name, loader_error("not found"))));
  return address;
}

void LoadedModule::reset() {
  if (handle_) ::dlclose(std::exchange(handle_, nullptr));
}

}  // namespace bm
