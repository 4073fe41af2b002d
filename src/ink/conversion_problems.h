// What a conversion could not read, said on the note itself, where the user
// sees a note's problems (its error text, beside "ready"), naming the user's
// file: pages that could not be drawn, pages whose lost pictures were drawn
// again, pages whose text layer could not be read or was read only in part.
// The note's text keeps what its fetch said before it (pages the source
// lacked); what an earlier conversion said is replaced by this one's.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace bm::ink {

struct ConversionProblems {
  std::vector<int64_t> undrawn;  // pages kept without a picture
  bool drawn_from_strokes = false;  // those pages are a notebook's, drawn from strokes
  std::string undrawn_why;          // why the first of them could not be, when known
  std::vector<int64_t> redrawn;  // pages whose picture was gone and were drawn again
  struct Cut {
    int64_t page = 0;
    int64_t characters = 0;  // on the page
    int64_t read = 0;        // from its top
  };
  std::vector<Cut> cut;
  struct Unread {
    int64_t page = 0;
    std::string error;
  };
  std::vector<Unread> unread;  // pages whose text layer could not be read
  bool text_under_ink = false;  // the text layer lies under handwriting

  bool empty() const { return undrawn.empty() && redrawn.empty() && cut.empty() && unread.empty(); }
};

// One sentence a line for each kind of problem, each beginning "Page {n} of
// “{file}”" or "Pages {list} of “{file}”"; empty when there is none.
std::string conversion_problems_text(const ConversionProblems& problems, std::string_view file);

// The note's error text before a conversion without what an earlier
// conversion wrote there (its lines beginning as above).
std::optional<std::string> kept_before_conversion(const std::optional<std::string>& error);

// The kept text and this conversion's, one a line; none when both are empty.
std::optional<std::string> note_text_after_conversion(const std::optional<std::string>& kept,
                                                      std::string_view problems);

}  // namespace bm::ink
