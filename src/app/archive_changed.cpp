// archive-changed emission with its warning texts.
#include "app/archive_changed.h"

#include "core/log.h"

namespace bm::app {

// Sends the archive-changed event through the shell's emitter and turns a failed send into a log
// line; a notifier built with a null shell does nothing when called.
void emit_archive_changed(EventEmitter& shell, std::string_view warning) {
  Status s = shell.emit(kArchiveChanged, std::nullopt, Json(nullptr));
  if (!s) log::get("brindlemoor.app")->warn("{} error={}", warning, s.error().message());
}

void ArchiveChangedNotifier::operator()() const {
  if (shell_) emit_archive_changed(*shell_, "sync completion notification failed");
}

}  // namespace bm::app
