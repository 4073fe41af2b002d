// Binds the settings view's commands: the Settings record, source cards, the
// storage figures, the backup flag and media addresses.
#pragma once

#include <functional>

#include "app/dispatcher.h"
#include "store/archive_db.h"

namespace bm::app {

// `reinstall_embedder` is called when a settings_set changed how the embedder
// is installed; it must return at once.
void bind_settings_commands(Dispatcher& dispatcher, std::function<void(store::ArchiveDbPtr)> reinstall_embedder);

}  // namespace bm::app
