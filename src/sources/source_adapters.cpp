// The source adapters of this build, in their fixed order.
#include "sources/source_adapters.h"

#include "sources/folder/folder_adapter.h"
#include "sources/hidock/hidock_usb_adapter.h"
#include "sources/hidock/hinotes_adapter.h"
#include "sources/inq/inq_adapter.h"
#include "sources/plaud/plaud_adapter.h"
#include "sources/remarkable/remarkable_adapter.h"
#include "sources/remarkable/remarkable_usb_adapter.h"
#include "store/secrets.h"

namespace bm::sources {

std::vector<ingest::AdapterPtr> build_source_adapters() {
  // The fixed order: local folder, Plaud (HTTP client A), HiNotes, HiDock over
  // USB, reMarkable cloud (client B), reMarkable over USB, inq (client C).
  // Each source's adapter takes its slot here as it is built; a kind without
  // one is not synced, and the scheduler leaves its sources alone.
  return {std::make_shared<ingest::LocalFolderAdapter>(),
          std::make_shared<ingest::PlaudAdapter>(store::system_secret_store()),
          std::make_shared<ingest::HiNotesAdapter>(store::system_secret_store()),
          std::make_shared<ingest::HiDockUsbAdapter>(),
          std::make_shared<ingest::RemarkableCloudAdapter>(store::system_secret_store()),
          std::make_shared<ingest::RemarkableUsbAdapter>(store::system_secret_store()),
          ingest::make_inq_adapter(store::system_secret_store())};
}

}  // namespace bm::sources
