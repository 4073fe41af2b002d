// The shape every library command that writes shares: take the archive lock,
// run the body in one transaction, commit only when it succeeds.
#pragma once

#include "core/json.h"
#include "store/archive_db.h"

namespace bm::library {

// Answers the body's JSON; a failing body drops the transaction, which rolls
// back everything it wrote.
template <typename Body>
Result<Json> in_transaction(store::ArchiveDb& db, Body body) {
  auto conn = db.lock();
  BM_TRY(auto tx, conn->begin());
  BM_TRY(Json answer, body(*conn));
  BM_TRY_STATUS(tx.commit());
  return answer;
}

}  // namespace bm::library
