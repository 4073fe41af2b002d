// A named SQLite savepoint held by RAII: inside a transaction it nests, alone
// it is a transaction of its own. Dropped without release() it rolls back to
// where it began, so a failed multi-statement write leaves nothing half done.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "core/app_error.h"

namespace bm::store {

class Connection;

class Savepoint {
 public:
  // `name` is one of the program's own constants, never outside input.
  static Result<Savepoint> begin(Connection& conn, std::string_view name);
  Savepoint(Savepoint&& o) noexcept : conn_(std::exchange(o.conn_, nullptr)), name_(std::move(o.name_)) {}
  Savepoint& operator=(Savepoint&&) = delete;
  Savepoint(const Savepoint&) = delete;
  ~Savepoint() { rollback(); }

  // Keeps the work: it becomes part of the enclosing transaction, or is
  // committed when there is none.
  Status release();
  // Undoes the work since begin(); errors are ignored (a failure that ended
  // the whole transaction has already undone it).
  void rollback();

 private:
  Savepoint(Connection* conn, std::string name) : conn_(conn), name_(std::move(name)) {}
  Connection* conn_;
  std::string name_;
};

}  // namespace bm::store
