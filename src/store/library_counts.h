// How many documents a library filter admits, read from the counts the
// archive keeps or through the index that narrows the filter most, and the
// same within a set of sources (a device group of the library list).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/app_error.h"
#include "store/library_filter.h"

namespace bm::store {

class Connection;

// How many documents the filter admits.
Result<int64_t> count_documents_where(Connection& conn, const LibraryFilter& filter);
// How many of them belong to one of `owners` (source ids; a note counts under
// its own source only).
Result<int64_t> count_documents_owned_by(Connection& conn, const LibraryFilter& filter,
                                         const std::vector<std::string>& owners);

// Whether count_documents_owned_by answers without reading a row per note the
// trash scope holds: from the kept counts, or through an index that names
// only the notes that may match.
bool counted_without_a_pass(const LibraryFilter& filter, bool owners);

// The counts the archive keeps that a filter of kinds, modalities, a trash
// scope and the starred flag is counted from: rows of source_id, live,
// trashed and starred_live, and modality where the filter names modalities.
const char* kept_counts_table(const LibraryFilter& filter);

// The documents a tag list may admit, from the tags' index: a FROM item
// yielding each such document's rowid once as `r`, with one "?" per tag.
std::string tagged_rowids_sql(size_t tags);

}  // namespace bm::store
