// The sqlite-vec extension: loaded from its shared module once per process and
// registered for every connection opened afterwards, and the check that it
// answers on the archive connection.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "core/app_error.h"
#include "store/archive_db.h"

namespace bm::store {

// Where the module is looked for: beside the running executable; a
// development build (BRINDLEMOOR_DEV_FALLBACK) then tries the dependency cache
// it was configured with.
std::vector<std::filesystem::path> vector_extension_candidates();

// Loads the first candidate whose SHA-256 is the pinned digest and that
// exposes sqlite3_vec_init, and registers it with sqlite3_auto_extension. A
// candidate with another digest is refused and named in the error. Runs once per process (later calls
// return at once); its outcome is kept for check_vector_extension and not
// acted on here.
void register_vector_extension();

// The outcome of register_vector_extension: on failure Msg "sqlite-vec is not
// loaded: {}" with the loader's error, as check_vector_extension words it.
Status vector_extension_registered();

// Loads one module file and registers it; the error is the loader's own text.
// Separate from the one-time path so a caller can name its own file.
Status register_vector_extension_from(const std::vector<std::filesystem::path>& candidates);

// Runs "SELECT vec_version()" under the lock. On failure: Msg "sqlite-vec is
// not loaded: {}" with the loader's error when loading failed, otherwise the
// database's message.
Result<std::string> check_vector_extension(ArchiveDb& db);

}  // namespace bm::store
