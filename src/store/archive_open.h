// Opening the archive: the connection flags and settings, the backup taken
// before an upgrade, and the migration runner that brings the schema to the
// version of this build.
#pragma once

#include <filesystem>
#include <span>

#include "core/app_error.h"
#include "store/archive_db.h"
#include "store/migrations.h"

namespace bm::store {

inline constexpr const char* kArchiveFileName = "archive.sqlite";
inline constexpr const char* kBackupsDirName = "backups";

// The archive of the data directory of the environment (resolve_data_dir):
// registers the vector extension, opens, configures, takes any username and
// password out of the stored model server addresses, backs up and migrates,
// then opens the reader beside the writer.
// Called once by the setup sequence.
Result<ArchiveDbPtr> open_archive();

// The same for an explicit data directory (made private first).
Result<ArchiveDbPtr> open_archive_in(const std::filesystem::path& data_dir);

// Opens one file with the archive's flags (read-write, create, URI, no mutex,
// extended result codes) and applies the connection settings; a new file is
// created 0600 so its WAL and shared-memory files are too. No migration.
Result<Connection> open_archive_connection(const std::filesystem::path& archive_path);

// A read-only connection to an existing archive file with the settings reads
// depend on.
Result<Connection> open_archive_reader(const std::filesystem::path& archive_path);

// The archive's own reader (ArchiveDb::attach_reader), for the short reads
// of the quick commands: open_archive_reader without a memory map.
Result<Connection> open_quick_reader(const std::filesystem::path& archive_path);

// Brings the schema from PRAGMA user_version up to the last entry of
// `migrations`, each step in its own transaction, taking a backup first when
// the file is at a version between 1 and the target. A file already at or
// past the target is left unchanged.
Status migrate_archive(Connection& conn, const std::filesystem::path& data_dir,
                       std::span<const Migration> migrations = archive_migrations());

// PRAGMA user_version.
Result<int64_t> read_schema_version(Connection& conn);

}  // namespace bm::store
