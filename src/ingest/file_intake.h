// One local file into the archive's media store, described as the note it
// becomes: watched folders and dropped files both come in through here, so a
// file's content id, title and capture time are the same whichever way it came.
#pragma once

#include <filesystem>

#include "core/app_error.h"
#include "ingest/import_classify.h"
#include "ingest/source_adapter.h"
#include "store/media_store.h"

namespace bm::ingest {

// Copies the candidate into the media store by stream (hashed while copied)
// and describes it from the stored copy. A file whose modification time is
// not the candidate's, or whose size or times moved during the copy, is
// still being written: Msg, and no item. Otherwise it is described: audio with the probe's duration and tag date, a PDF as
// ink, other documents as text carrying their paragraphs. A failure after the
// copy (a document whose text cannot be read) leaves the stored file behind,
// referenced by nothing. Blocking.
Result<RemoteItem> import_file_to_media(const ImportCandidate& candidate,
                                        const std::filesystem::path& media_folder);
// The same with the helper program that reads RTF given explicitly.
Result<RemoteItem> import_file_to_media(const ImportCandidate& candidate,
                                        const std::filesystem::path& media_folder,
                                        const std::filesystem::path& helper);

// The note a stored file becomes, described from the stored copy alone (its
// text, length and tags); the candidate gives only the name, the place and
// the listed modification time.
Result<RemoteItem> describe_stored_file(const ImportCandidate& candidate, const store::StoredMedia& stored,
                                        const std::filesystem::path& helper);

// The name a note of this file is titled and dated from: the last component,
// each byte of it that is not UTF-8 shown as U+FFFD.
std::string import_file_name(const std::filesystem::path& path);

}  // namespace bm::ingest
