// One local file into the archive's media store, described as the note it
// becomes: watched folders and dropped files both come in through here, so a
// file's content id, title and capture time are the same whichever way it came.
#pragma once

#include <filesystem>
#include <functional>
#include <span>
#include <string_view>
#include <vector>

#include "core/app_error.h"
#include "ingest/import_classify.h"
#include "ingest/source_adapter.h"
#include "store/media_store.h"

namespace bm::ingest {

// Why a file did not come in, which decides what becomes of it: one still
// being written comes in once it settles; one the archive could not keep
// (its disk full or failing where the media store writes) is taken again by
// the next sync; one that cannot be read (gone, a link, no permission, text
// that does not read) is passed over until it changes.
enum class IntakeSnag { Unreadable, StillChanging, NotKept };

struct Intake {
  Result<RemoteItem> item;
  IntakeSnag snag = IntakeSnag::Unreadable;  // why, when there is no item
};

// import_file_to_media, telling why a file did not come in.
Intake take_in_file(const ImportCandidate& candidate, const std::filesystem::path& media_folder,
                    const std::filesystem::path& helper);

// Copies the candidate into the media store by stream (hashed while copied)
// and describes it from the stored copy. A file whose modification time is
// not the candidate's, or whose size or times moved during the copy, is
// still being written: Msg, and no item. A text too large to read is refused
// by its size before anything is copied. Otherwise it is described: audio
// with the probe's duration and tag date, a PDF as ink, other documents as
// text carrying their paragraphs. A failure after the copy (a document whose
// text cannot be read) takes back the copy it made. Blocking.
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

// The media of these items that was stored anew for them (placed_ms set).
std::vector<ItemMedia> placed_media(std::span<const RemoteItem> items);
// Removes such media files once no note came to use them, so a full disk is
// not kept full by files nothing refers to; `in_use`, when given, says
// whether a row references a hash (those stay). A file another writer found
// again since it was stored has a newer time and stays too. Blocking;
// failures are ignored.
void take_back_unused_media(const std::filesystem::path& media_folder, std::span<const ItemMedia> placed,
                            const std::function<bool(std::string_view sha)>& in_use = {});

// The name a note of this file is titled and dated from: the last component,
// each byte of it that is not UTF-8 shown as U+FFFD.
std::string import_file_name(const std::filesystem::path& path);

}  // namespace bm::ingest
