// Citation markers in model text: the check that keeps only the chunk ids a
// model was given (answers, summaries, the model-server check), and the
// hold-back that never lets half a marker reach the front end while an answer
// streams. Both are pure and cannot fail.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace bm::ask {

struct CitationCheck {
  std::string text;
  std::vector<int64_t> cited_ids;
  std::vector<std::string> dropped_ids;
  bool operator==(const CitationCheck&) const = default;
};

// Finds the "[[c:...]]" markers, keeps and rewrites the given ids, drops and
// reports the others, and tidies the spacing of the whole text.
CitationCheck check_citations(std::string_view text, const std::vector<int64_t>& given_ids);

// Whether a word is left once every citation marker is taken out, whatever
// the markers cite: a reply of blanks, markers, invisible characters (such
// as zero-width spaces) and punctuation alone ("...") says nothing.
bool has_words(std::string_view text);

// How many bytes at the end of the streamed text are searched for a marker
// that may still be unfinished.
inline constexpr size_t kHoldBackWindow = 24;

// Passes streamed answer text on as pieces, holding back a possible
// unfinished marker at the end, and everything until the first word: leading
// blanks and markers wait for it, so a reply that turns out to say nothing
// shows nothing before its error. Pieces that arrive once `cancelled` is set
// are ignored.
class StreamHoldBack {
 public:
  using Emit = std::function<void(std::string_view)>;
  StreamHoldBack(std::shared_ptr<const std::atomic<bool>> cancelled, Emit emit)
      : cancelled_(std::move(cancelled)), emit_(std::move(emit)) {}

  void push(std::string_view piece);
  // Bytes already passed on; always at a character boundary.
  size_t emitted() const { return emitted_; }
  const std::string& received() const { return buffer_; }

 private:
  std::shared_ptr<const std::atomic<bool>> cancelled_;
  Emit emit_;
  std::string buffer_;
  size_t emitted_ = 0;
  // [0, wordless_) holds only blanks and whole markers; once a word is seen
  // (`spoke_`) it no longer matters.
  size_t wordless_ = 0;
  bool spoke_ = false;
  // The last run of "[" walked back over: [run_start_, run_end_).
  size_t run_start_ = 0;
  size_t run_end_ = 0;
};

}  // namespace bm::ask
