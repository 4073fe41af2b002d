// What FTS5's bm25 reads of a full-text table and of each row a match finds,
// gathered in one pass by an auxiliary function, and bm25's arithmetic over
// it: the word arm's rankings and the kept phrase lists are made from these,
// so their scores are the same doubles as bm25's.
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/app_error.h"
#include "store/archive_db.h"
#include "store/archive_mark.h"

namespace bm::search {

// The table's row and token totals, and per matched row (in the order FTS5
// hands them out) its id, its token count and per phrase its weighted
// frequency; and per phrase how many matched rows hold it.
struct Bm25Inputs {
  int64_t rows = 0;
  int64_t tokens = 0;
  size_t phrases = 0;
  std::vector<int64_t> ids;
  std::vector<int64_t> row_tokens;
  std::vector<double> frequencies;  // phrases per row
  std::vector<int64_t> holding;     // rows holding each phrase
  size_t parts = 1;                 // the rowid ranges the rows were collected in
  bool cut = false;                 // a range stopped at its most rows: the match holds more
};

// What a number kept on a connection was read from (see store::FileMark):
// none inside a transaction, whose writes may yet roll back, where nothing
// read is kept past the call that read it.
using ConnectionState = std::optional<store::FileMark>;
Result<ConnectionState> connection_state(store::Connection& conn);
// Whether numbers kept at `kept` still hold `now`; when they do, `kept` is
// taken on to `now`.
bool still_holds(ConnectionState& kept, const ConnectionState& now);

// The rows `match` finds in `table` (`weights` the column weights text, as
// bm25 takes them), narrowed by `rowid_condition` (empty, or SQL over rowid
// from this program's constants, its values bound from ?3 on). At most 64
// phrases.
Result<Bm25Inputs> collect_bm25_inputs(store::Connection& conn, std::string_view table, std::string_view weights,
                                       const std::string& match, std::string_view rowid_condition = {},
                                       std::span<const int64_t> values = {});

// A phrase counted in rows by their tokens: a term (a token equal to it)
// or, with `prefix`, a prefix (a token whose bytes begin with it, as FTS5
// matches "term"*); or, with `sequence` (the phrase's tokens as the table's
// tokenizer makes them, see table_tokens; `text` is then not read), the
// places where those tokens follow each other in one column, as FTS5
// matches a phrase (the fragment table's "that" is "tha" then "hat").
struct CountedTerm {
  std::string text;
  bool prefix = false;
  std::vector<std::string> sequence;
};

// The inputs `collect_bm25_inputs` gathers for `terms`, in the rows of
// `table` from `first` to `last`, made by tokenizing each row's columns as
// the table does (so for a table whose tokenizer puts no two tokens at one
// place): every row of the range, a row holding none of them with
// frequencies of 0; the table's totals are not read. For a few thousand rows
// this is far less than FTS5 walking each term's list to the range: a
// prefix of one or two characters begins a thousand terms or more, and 141
// such prefixes took 2.7 s over 2,048 rows at 200,000 notes.
Result<Bm25Inputs> count_terms_in_rows(store::Connection& conn, std::string_view table, std::string_view weights,
                                       std::span<const CountedTerm> terms, int64_t first, int64_t last);

// The inputs `collect_bm25_inputs` gathers for the phrases of `each` joined
// by AND (`all`) or OR, made from each phrase's own inputs (one phrase each,
// gathered in the same table with the same weights and in the same state):
// the rows by ascending id, as FTS5 hands them out, each with every phrase's
// frequency in it (0 where it holds none) and its length; the totals of the
// first. A phrase of several tokens costs FTS5 a walk of each token's list,
// and a search ran its rare phrases so several times (to count them, to
// require them all, to accept any).
Bm25Inputs join_phrase_inputs(std::span<const Bm25Inputs* const> each, bool all);

// The table's lowest and highest rowid, read from its row-size table with a
// seek to each end (one SELECT of both read the whole table); an empty table
// spans nothing (highest below lowest).
struct RowidSpan {
  int64_t lowest = 0;
  int64_t highest = -1;
  int64_t rows() const { return std::max<int64_t>(highest - lowest + 1, 0); }
};
Result<RowidSpan> table_rowid_span(store::Connection& conn, std::string_view table);

// The same inputs gathered in parts: the table's rowids split into one range
// per connection (`conn`, then `helpers`: connections to the same archive
// that see the same state, each used by nothing else meanwhile), each range
// collected on a thread of its own, then joined in ascending range order.
// FTS5 hands rows out in ascending rowid, so the ids, lengths and
// frequencies come in the same order as one pass gives them, and the totals
// and row counts are the same numbers. Worth its threads only for a match of
// thousands of rows: each part steps the whole expression's lists to its range.
//
// FTS5 reads a matched row's length with a statement of its own on the
// table's row-size table, and for a fragment in a third of 200,000 notes
// that was three quarters of the pass. Each connection keeps the lengths
// of its range, read in one walk of that table and kept for as long as the
// connection's state stays (see ConnectionState): the same numbers FTS5
// would read, without a statement per row.
//
// With `per_part_most` above 0 each range stops at that many rows, and the
// answer is `cut` when one did: its rows are then not all the match's.
// With `within`, only the rows of that span are collected, split the same way.
inline constexpr int64_t kRowsSplitLeast = 4000;  // rows of a pass worth splitting, about
Result<Bm25Inputs> collect_bm25_inputs_in_parts(store::Connection& conn, std::span<store::Connection> helpers,
                                                std::string_view table, std::string_view weights,
                                                const std::string& match, int64_t per_part_most = 0,
                                                std::optional<RowidSpan> within = std::nullopt);

// The rows `match` finds in `table`, counted over the same ranges and
// connections as collect_bm25_inputs_in_parts splits them.
Result<int64_t> count_matches_in_parts(store::Connection& conn, std::span<store::Connection> helpers,
                                       std::string_view table, const std::string& match);

// What a pass costs FTS5 is the rows it scores and the list entries it steps
// over to find them. A phrase of several tokens (a fragment such as "dendi",
// the trigrams den, end and ndi, each in half the notes) walks every token's
// list to find the few rows holding them in a row; an AND seeks each list to
// the rows its rarest token leads to. A step costs about a 25th of a scored
// row (a trigram list of 97,000 rows walked in 4 ms at 200,000 notes, 2,700
// rows scored beside it in 2 ms); a seek into a list about 64 steps.
inline constexpr int64_t kEntriesPerRow = 25;
inline constexpr int64_t kEntriesPerSeek = 64;
// A pass scoring `rows` rows and stepping over `entries` list entries, in scored rows.
inline int64_t pass_cost(int64_t rows, int64_t entries) { return rows + entries / kEntriesPerRow; }

// The tokens the table's tokenizer makes of `text` (folded as the index
// keeps them: for the trigram table, each three characters), read through a
// row `through` matches (a phrase some row holds).
Result<std::vector<std::string>> table_tokens(store::Connection& conn, std::string_view table,
                                              const std::string& through, std::string_view text);

// A statement over the table's full-text functions: the collector above,
// the tokenizer above, and bm_fts_row_count / bm_fts_token_count (the
// table's rows and tokens, as bm25 reads them, through any matched row),
// added to the connection the first time one is missing there.
Result<store::Statement> with_bm25_functions(store::Connection& conn, const std::string& sql);
inline constexpr const char* kRowCountFunction = "bm_fts_row_count";
inline constexpr const char* kTokenCountFunction = "bm_fts_token_count";

inline constexpr double kBm25K1 = 1.2;
inline constexpr double kBm25B = 0.75;
// The IDF bm25 gives a phrase held by half the rows or more.
inline constexpr double kBm25FloorIdf = 1e-6;

// bm25's IDF of a phrase in `hits` of `rows` rows, and whether it is at the
// floor (the phrase is in half the rows or more).
double bm25_idf(int64_t rows, int64_t hits, bool* floor = nullptr);

// One phrase's part of a row's bm25 score: frequency `f`, row length `d`,
// the table's average length `avgdl`; bm25's own arithmetic in its order.
inline double bm25_part(double idf, double f, double d, double avgdl) {
  return idf * ((f * (kBm25K1 + 1.0)) / (f + kBm25K1 * (1 - kBm25B + kBm25B * d / avgdl)));
}

}  // namespace bm::search
