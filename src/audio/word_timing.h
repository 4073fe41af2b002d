// Where a reading aloud reaches each line of a note: the timed words of a
// speech-to-text reply of the reading, a comparison form of a word that
// ignores case and punctuation, and the matching of lines to those words.
// Pure functions; the narrate job and the recorder call them.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"

namespace bm::audio {

// A line of the note that is read aloud: its segment's ord and text.
struct ReadingLine {
  int64_t ord = 0;
  std::string text;
};

// A word of the reading: its punctuated form when the service gives one.
struct TimedWord {
  std::string text;
  int64_t start_ms = 0;
  bool operator==(const TimedWord&) const = default;
};

// The moment the reading reaches a line.
struct LineStart {
  int64_t ord = 0;
  int64_t start_ms = 0;
  bool operator==(const LineStart&) const = default;
};

// How many words past a line's own word count its first word is looked for.
inline constexpr size_t kAlignmentSlack = 24;

// The words of a /v1/listen reply's words array, in order: an element is
// skipped unless it is an object whose text member ("punctuated_word" when
// present, else "word") is a string and whose "start" is a number.
std::vector<TimedWord> parse_deepgram_words(std::span<const Json> words);

// The word's alphanumeric characters (Alphabetic, Nd, Nl, No), each by its
// full lowercase mapping; everything else dropped.
std::string word_match_key(std::string_view text);

// At most one start per line, in line order. Each line's first key is looked
// for among the next n + 24 words after the last match (n: the line's keys);
// a miss costs no words, and a line without keys gets no start.
std::vector<LineStart> align_lines_to_words(std::span<const ReadingLine> lines, std::span<const TimedWord> words);

}  // namespace bm::audio
