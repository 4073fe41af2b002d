// SAVEPOINT / RELEASE / ROLLBACK TO on the archive connection.
#include "store/savepoint.h"

#include <fmt/format.h>

#include "store/archive_db.h"

namespace bm::store {

Result<Savepoint> Savepoint::begin(Connection& conn, std::string_view name) {
  BM_TRY_STATUS(conn.exec(fmt::format("SAVEPOINT {}", name)));
  return Savepoint(&conn, std::string(name));
}

Status Savepoint::release() {
  if (!conn_) return {};
  auto done = conn_->exec(fmt::format("RELEASE {}", name_));
  if (!done) return done;  // still active: the destructor rolls back
  conn_ = nullptr;
  return {};
}

void Savepoint::rollback() {
  Connection* conn = std::exchange(conn_, nullptr);
  if (!conn) return;
  (void)conn->exec(fmt::format("ROLLBACK TO {0}; RELEASE {0}", name_));
}

}  // namespace bm::store
