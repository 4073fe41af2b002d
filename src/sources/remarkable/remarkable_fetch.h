// Fetching one reMarkable cloud notebook: its page stroke files and its PDF
// or EPUB into the media store, then the notebook manifest that ties them
// together, stored last so a note never points at a partial notebook.
#pragma once

#include "core/app_error.h"
#include "ingest/source_adapter.h"

namespace bm::ingest {

class RemarkableCloudAdapter;

Result<FetchedMedia> fetch_remarkable_cloud(const RemarkableCloudAdapter& adapter, const SyncContext& ctx,
                                            const FetchRequest& request);

}  // namespace bm::ingest
