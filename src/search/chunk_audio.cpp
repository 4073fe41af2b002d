// Speaker turns, budget packing and long-turn cuts for transcripts.
#include "search/chunk_audio.h"

#include <algorithm>
#include <limits>

#include <unicode/utf8.h>

#include "search/token_estimate.h"
#include "search/words.h"

namespace bm::search {

namespace {

// Divides the segments of a transcript into spans that follow one another in order, without gaps
// or overlaps. audio_spans estimates the tokens of each segment once, joins neighbouring segments
// with the same speaker into turns, and packs whole turns while both budgets hold. A turn over the
// long-turn limit goes to cut_long_turn, which appends its pieces to the same span list; the open
// span has been pushed by then, so the order holds.
constexpr uint64_t kChunkTokenBudget = 250;
constexpr int64_t kChunkSecondsBudget = 90;
constexpr uint64_t kLongTurnTokens = 400;  // more than this is a long turn
constexpr uint64_t kPieceHardLimit = 400;
constexpr uint64_t kPieceLowerBound = 140;
constexpr uint64_t kPieceTarget = 200;
constexpr uint64_t kPieceUpperBound = 260;
// On the millisecond scale of boundary_score: a 700 ms pause in mid-sentence beats a 150 ms pause
// after a full stop, which scores 650.
constexpr int64_t kSentenceEndBonus = 500;

struct Turn {
  size_t first = 0;
  size_t end = 0;
  uint64_t tokens = 0;
  int64_t seconds = 0;
};

// Whole seconds, rounded down for each segment: 1,999 ms counts as 1. Missing, equal or reversed
// times count as 0.
int64_t segment_seconds(const ChunkSegment& s) {
  if (!s.t_start_ms || !s.t_end_ms || *s.t_end_ms <= *s.t_start_ms) return 0;
  // Difference in 128 bits: times from outside may sit at the ends of the range.
  return static_cast<int64_t>((static_cast<__int128>(*s.t_end_ms) - *s.t_start_ms) / 1000);
}

// Seconds never run negative, so only the upper end needs guarding.
int64_t add_seconds(int64_t a, int64_t b) {
  return a > std::numeric_limits<int64_t>::max() - b ? std::numeric_limits<int64_t>::max() : a + b;
}

bool ends_sentence(std::string_view text) {
  text = trim_white_space_end(text);
  if (text.empty()) return false;
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  int32_t at = static_cast<int32_t>(text.size());
  UChar32 cp;
  // Broken UTF-8 gives a negative code point here, which matches no case below.
  U8_PREV(s, 0, at, cp);
  switch (cp) {
    case 0x2E: case 0x21: case 0x3F: case 0x2026: case 0x3002: case 0xFF01: case 0xFF1F:
      return true;
    default:
      return false;
  }
}

// The score of a cut between segments a and b: the pause, plus a bonus after a
// sentence end.
__int128 boundary_score(const ChunkSegment& a, const ChunkSegment& b) {
  __int128 score = 0;
  if (a.t_end_ms && b.t_start_ms && *b.t_start_ms >= *a.t_end_ms)
    score = static_cast<__int128>(*b.t_start_ms) - *a.t_end_ms;
  if (ends_sentence(a.text)) score += kSentenceEndBonus;
  return score;
}

// Takes pieces from the front until the turn is used up. With ten segments of 60 tokens, six fit
// the hard limit (360), the target is four (240) and the window runs from three (180) to four, so
// the better of those two cuts wins.
void cut_long_turn(const std::vector<ChunkSegment>& segments, const std::vector<uint64_t>& tokens,
                   const Turn& turn, std::vector<Span>& out) {
  // scores[i]: the cut after segment turn.first + i.
  std::vector<__int128> scores;
  scores.reserve(turn.end - turn.first);
  for (size_t i = turn.first; i + 1 < turn.end; ++i)
    scores.push_back(boundary_score(segments[i], segments[i + 1]));

  size_t pos = turn.first;
  while (pos < turn.end) {
    size_t remaining = turn.end - pos;
    if (remaining == 1) {
      out.push_back({pos, turn.end});
      break;
    }
    // prefix[j] = E(j), computed only as far as the hard limit allows.
    std::vector<uint64_t> prefix{0};
    for (size_t j = 1; j <= remaining; ++j) {
      prefix.push_back(prefix.back() + tokens[pos + j - 1]);
      if (prefix.back() > kPieceHardLimit) break;
    }
    size_t k;
    // A segment is never split, so one that is over the hard limit by itself becomes a piece of
    // its own.
    if (prefix[1] > kPieceHardLimit) {
      k = 1;
    } else {
      size_t max = 0;
      for (size_t j = 1; j < prefix.size(); ++j)
        if (prefix[j] <= kPieceHardLimit) max = j;
      if (max == remaining) {
        k = remaining;
      } else {
        auto first_at_least = [&](uint64_t bound) {
          for (size_t j = 1; j < max; ++j)
            if (prefix[j] >= bound) return j;
          return max;
        };
        size_t target = first_at_least(kPieceTarget);
        size_t lo = first_at_least(kPieceLowerBound);
        size_t hi = 1;
        for (size_t j = 1; j <= max; ++j)
          if (prefix[j] <= kPieceUpperBound) hi = j;
        // Large segments can leave no choice of cuts: with sums of 100, 300 and 390, lo is 2 and
        // hi is 1, so the cut falls at the target, 2.
        if (hi <= lo) {
          k = target;
        } else {
          k = lo;
          auto distance = [&](size_t j) { return j > target ? j - target : target - j; };
          for (size_t j = lo + 1; j <= hi; ++j) {
            __int128 s = scores[pos - turn.first + j - 1];
            __int128 best = scores[pos - turn.first + k - 1];
            if (s > best || (s == best && distance(j) < distance(k))) k = j;
          }
        }
      }
    }
    out.push_back({pos, pos + k});
    pos += k;
  }
}

}  // namespace

std::vector<Span> audio_spans(const std::vector<ChunkSegment>& segments) {
  std::vector<uint64_t> tokens;
  tokens.reserve(segments.size());
  for (const auto& s : segments) tokens.push_back(estimate_tokens(s.text));

  std::vector<Turn> turns;
  for (size_t i = 0; i < segments.size(); ++i) {
    // Two segments without a speaker compare equal and share a turn.
    if (turns.empty() || segments[turns.back().end - 1].speaker != segments[i].speaker)
      turns.push_back({i, i, 0, 0});
    Turn& t = turns.back();
    t.end = i + 1;
    t.tokens += tokens[i];
    t.seconds = add_seconds(t.seconds, segment_seconds(segments[i]));
  }

  std::vector<Span> spans;
  bool open = false;
  Span current;
  uint64_t current_tokens = 0;
  int64_t current_seconds = 0;
  for (const auto& turn : turns) {
    // The time budget only closes an open span, so a turn of 120 seconds and few tokens still
    // becomes a span, alone. A turn of 251 to 400 tokens also stays alone, since the next turn
    // exceeds the budget whatever its size.
    if (current_tokens + turn.tokens > kChunkTokenBudget ||
        (open && add_seconds(current_seconds, turn.seconds) > kChunkSecondsBudget)) {
      if (open) spans.push_back(current);
      open = false;
      current_tokens = 0;
      current_seconds = 0;
    }
    if (turn.tokens <= kLongTurnTokens) {
      if (!open) current.first = turn.first;
      current.end = turn.end;
      open = true;
      current_tokens += turn.tokens;
      current_seconds = add_seconds(current_seconds, turn.seconds);
    } else {
      cut_long_turn(segments, tokens, turn, spans);
    }
  }
  if (open) spans.push_back(current);
  return spans;
}

}  // namespace bm::search
