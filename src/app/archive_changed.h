// The "archive-changed" event: the front end reloads what it shows when it
// arrives. Emitted after background work changed the archive and after a few
// commands whose effect reaches beyond the calling view.
#pragma once

#include <memory>
#include <string_view>

#include "core/events.h"

namespace bm::app {

inline constexpr std::string_view kArchiveChanged = "archive-changed";

// Emits the event with a null payload to every window; an emit failure is
// logged as a warning with `warning` as its message and never reported.
void emit_archive_changed(EventEmitter& shell, std::string_view warning);

// The shared notifier the ingest and export workers call.
class ArchiveChangedNotifier {
 public:
  explicit ArchiveChangedNotifier(std::shared_ptr<EventEmitter> shell) : shell_(std::move(shell)) {}
  void operator()() const;

 private:
  std::shared_ptr<EventEmitter> shell_;
};

}  // namespace bm::app
