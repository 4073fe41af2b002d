// LineOut over the reply protocol's stdout lock.
#include "helper/audio_line_out.h"

#include <mutex>

#include "helper/reply.h"

namespace bm::helper {

void LineOut::print(const Json& line) {
  if (!stream_) {
    write_line(line);
    return;
  }
  // The text is built before the lock is taken, which keeps the locked part to the write and
  // flush.
  std::string text = json_text(line);
  std::lock_guard lock(out_lock());
  *stream_ << text << '\n';
  stream_->flush();
}

int LineOut::fail(std::string_view message) {
  // The qualified name is needed: a plain fail would find this member and recurse.
  if (!stream_) return bm::helper::fail(message);
  Json line = Json::object();
  line["type"] = "error";
  line["message"] = std::string(message);
  *stream_ << json_text(line) << '\n';
  stream_->flush();
  return 1;
}

}  // namespace bm::helper
