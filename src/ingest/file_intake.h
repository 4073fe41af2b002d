// One local file into the archive's media store, described as the note it
// becomes: watched folders and dropped files both come in through here, so a
// file's content id, title and capture time are the same whichever way it came.
#pragma once

#include <filesystem>

#include "core/app_error.h"
#include "ingest/import_classify.h"
#include "ingest/source_adapter.h"

namespace bm::ingest {

// Copies the candidate into the media store by stream (hashed while copied)
// and describes it: audio with the probe's duration and tag date, a PDF as
// ink, other documents as text carrying their paragraphs. A failure after the
// copy (a document whose text cannot be read) leaves the stored file behind,
// referenced by nothing. Blocking.
Result<RemoteItem> import_file_to_media(const ImportCandidate& candidate,
                                        const std::filesystem::path& media_folder);
// The same with the helper program that reads RTF given explicitly.
Result<RemoteItem> import_file_to_media(const ImportCandidate& candidate,
                                        const std::filesystem::path& media_folder,
                                        const std::filesystem::path& helper);

// The name a note of this file is titled from: the last component when it is
// UTF-8, else "recording".
std::string import_file_name(const std::filesystem::path& path);

}  // namespace bm::ingest
