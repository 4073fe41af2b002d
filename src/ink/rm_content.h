// The ".content" reader lives with the tablet files, where the USB source
// reads it too; the conversion code keeps its names for it.
#pragma once

#include "tablets/rm_content.h"

namespace bm::ink {

using tablets::is_valid_page_id;
using tablets::parse_rm_content;
using tablets::rm_file_type_name;
using tablets::RmContent;
using tablets::RmFileType;

}  // namespace bm::ink
