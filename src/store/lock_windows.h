// Long upkeep over the archive (sweeping, clearing, scanning every chunk) cut
// into windows, each under its own hold of the archive lock, so a command
// waits behind one window at most, never behind the whole pass.
//
//   run_in_lock_windows(db, [&](Connection& conn) -> Result<bool> {
//     ... one bounded step ...
//     return more_to_do;
//   });
#pragma once

#include <algorithm>
#include <chrono>
#include <thread>

#include "core/app_error.h"
#include "store/archive_db.h"
#include "store/wal_checkpointer.h"

namespace bm::store {

// The shortest pause between two windows.
inline constexpr auto kPauseBetweenLockWindows = std::chrono::milliseconds(1);

// Calls `window` with the locked connection until it answers false or fails
// (the failure is returned). A thread that finds the lock free may take it
// ahead of its waiters for a short while (see FairMutex): after each window
// the caller pauses as long as the window held it (1 ms at least), so a
// waiting command gets in at once even when it is slow to be woken, as on a
// busy machine. Before each window the checkpoint thread may hold the caller
// back, as a bulk writer (see WalCheckpointer::drain).
template <typename Window>
Status run_in_lock_windows(ArchiveDb& db, Window window) {
  auto pause = std::chrono::steady_clock::duration::zero();
  while (true) {
    std::this_thread::sleep_for(pause);
    std::chrono::steady_clock::time_point held_from;
    bool more = false;
    {
      const auto bulk = drain_archive_log(db);  // ends after the lock is let go
      held_from = std::chrono::steady_clock::now();
      auto conn = db.lock();
      BM_TRY(more, window(*conn));
    }
    if (!more) return {};
    pause = std::max<std::chrono::steady_clock::duration>(kPauseBetweenLockWindows,
                                                          std::chrono::steady_clock::now() - held_from);
  }
}

}  // namespace bm::store
