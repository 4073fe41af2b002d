// Adding a tag to a note: the one statement pair shared by export filing,
// imports and the library, so a tag always has its row in `tags` first.
#pragma once

#include <string_view>

#include "core/app_error.h"

namespace bm::store {

class Connection;

// Trims the tag; an empty tag does nothing. Creates the tag when it is new
// and adds it to the note; a tag the note already has is no error. The
// caller holds the archive lock. Database failures are Db errors.
Status tag_document(Connection& conn, std::string_view doc_id, std::string_view tag);

}  // namespace bm::store
