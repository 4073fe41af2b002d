// The held copy of the phrase lists: read in parts while the archive is
// idle, answered only at the archive state it was read at.
#include "search/held_impacts.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <new>
#include <optional>

#include <fmt/format.h>
#include <sqlite3.h>

#include "core/log.h"
#include "jobs/worker_stop.h"
#include "search/bm25_inputs.h"
#include "search/fts_rank.h"
#include "search/phrase_impacts.h"
#include "store/archive_open.h"

namespace bm::search {

namespace {

// Starts of one read, after the first, before it waits for the next call.
constexpr int kReadRestartsMost = 3;
// The reading connection's page cache: the rows are read once, in order.
constexpr int kReaderCacheKib = 2048;

// A row as the list's primary key orders it.
struct ReadRow {
  uint32_t id;
  uint16_t freq;
  uint16_t tokens;
};

struct HeldImpactsState {
  std::optional<HeldImpacts> whole;
  // The copy did not fit at this mark: not read again until it moves.
  std::optional<HeldMark> too_large_at;
  // A read under way, as of `at`: the completed lists to read, the one at
  // `next` read up to the key (freq, tokens, chunk_id) of its last row.
  bool reading = false;
  HeldMark at;
  int restarts = 0;
  std::vector<int64_t> phrases;
  size_t next = 0;
  double last_freq = -1;
  int64_t last_tokens = -1;
  int64_t last_chunk = -1;
  std::vector<ReadRow> rows;
  bool fits = true;
  HeldImpacts building;
  // The connection the rows are read through, for the read's length: read
  // through the writer, the lists' pages filled its page cache (48 MB at
  // 200,000 notes, past the file's mapped part), in place of the pages the
  // searches read.
  std::optional<store::Connection> reader;

  void begin_phrase() {
    last_freq = -1;
    last_tokens = last_chunk = -1;
    rows.clear();
    fits = true;
  }
  void let_go() { *this = HeldImpactsState{}; }
  // The read under way, if any, let go; a whole copy that still answers stays.
  void let_read_go() {
    std::optional<HeldImpacts> kept = std::move(whole);
    let_go();
    whole = std::move(kept);
  }
};

// The chunks waiting for their rows in the lists, counted up to one past
// kHeldListedSinceMost (all that is asked of the count): with 150,000
// waiting, a whole count took milliseconds at every upkeep step and search.
Result<size_t> waiting_chunks(store::Connection& conn) {
  BM_TRY(auto st, conn.cached("SELECT count(*) FROM (SELECT 1 FROM impact_pending LIMIT ?1)"));
  st.bind(1, static_cast<int64_t>(kHeldListedSinceMost) + 1);
  BM_TRY(bool row, st.step());
  const int64_t n = row ? st.col_i64(0) : 0;
  st.reset();
  return static_cast<size_t>(std::max<int64_t>(n, 0));
}

// The whole copy, when there is one for the archive now.
const HeldImpacts* whole_now(HeldImpactsState& s, const HeldMark& mark) {
  return s.whole && store::still_reads_as(s.whole->mark, mark) ? &*s.whole : nullptr;
}

// One phrase's rows, read in key order (frequency, then length), as held.
HeldList hold_rows(std::vector<ReadRow>& rows) {
  HeldList out;
  size_t taken = 0;  // rows of this frequency's front
  for (size_t i = 0; i < rows.size(); ++i) {
    // Each frequency's rows come shortest first in key order.
    if (i == 0 || rows[i].freq != rows[i - 1].freq) {
      out.front_freq.push_back(rows[i].freq);
      out.front_at.push_back(static_cast<uint32_t>(out.front_ids.size()));
      out.front_past.push_back(HeldList::kNonePast);
      taken = 0;
    }
    if (out.front_past.back() != HeldList::kNonePast) continue;
    const bool tied = taken > 0 && rows[i].tokens == out.front_tokens.back();
    if (taken < kHeldFrontRows || (tied && taken < 4 * kHeldFrontRows)) {
      out.front_ids.push_back(rows[i].id);
      out.front_tokens.push_back(rows[i].tokens);
      ++taken;
    } else {
      out.front_past.back() = rows[i].tokens;
    }
  }
  out.front_at.push_back(static_cast<uint32_t>(out.front_ids.size()));
  std::sort(rows.begin(), rows.end(), [](const ReadRow& a, const ReadRow& b) { return a.id < b.id; });
  const size_t n = rows.size();
  out.ids.resize(n);
  out.freq.resize(n);
  out.tokens.resize(n);
  for (size_t i = 0; i < n; ++i) {
    out.ids[i] = rows[i].id;
    out.freq[i] = rows[i].freq;
    out.tokens[i] = rows[i].tokens;
  }
  for (size_t from = 0; from < n; from += kHeldBlockRows) {
    const size_t to = std::min(n, from + kHeldBlockRows);
    uint16_t f = 0, d = std::numeric_limits<uint16_t>::max();
    for (size_t i = from; i < to; ++i) {
      f = std::max(f, out.freq[i]);
      d = std::min(d, out.tokens[i]);
    }
    out.block_freq.push_back(f);
    out.block_tokens.push_back(d);
  }
  return out;
}

// Values a held row keeps exactly: a whole weighted frequency and a length
// in 16 bits, a chunk id in 32.
bool fits_held(double freq, int64_t tokens, int64_t chunk) {
  return freq >= 1 && freq <= std::numeric_limits<uint16_t>::max() && freq == std::floor(freq) && tokens >= 0 &&
         tokens <= std::numeric_limits<uint16_t>::max() && chunk >= 0 &&
         chunk <= std::numeric_limits<uint32_t>::max();
}

Status begin_read(store::Connection& conn, HeldImpactsState& s, const HeldMark& mark, int restarts) {
  s.let_read_go();
  BM_TRY(auto st, conn.cached("SELECT id, tbl FROM impact_phrases WHERE complete = 1 ORDER BY id"));
  while (true) {
    BM_TRY(bool row, st.step());
    if (!row) break;
    const std::string table = st.col_text(1);
    if (std::any_of(std::begin(kListedTables), std::end(kListedTables),
                    [&](const ListedTable& t) { return t.table == table; }))
      s.phrases.push_back(st.col_i64(0));
  }
  s.reading = true;
  s.at = mark;
  s.restarts = restarts;
  s.begin_phrase();
  // Under the archive lock, outside a transaction, it reads what the writer
  // does. Without an archive file (a database in memory) the writer reads.
  const char* file = sqlite3_db_filename(conn.raw(), "main");
  if (!s.phrases.empty() && file && *file) {
    auto reader = store::open_archive_reader(file);
    if (reader && reader->exec(fmt::format("PRAGMA cache_size = -{}", kReaderCacheKib))) s.reader = std::move(*reader);
  }
  return {};
}

// Up to `budget` more rows; false when the copy went past `bytes_most`.
Result<bool> continue_read(store::Connection& writer, HeldImpactsState& s, size_t budget, size_t bytes_most) {
  store::Connection& conn = s.reader ? *s.reader : writer;
  BM_TRY(auto st, conn.cached("SELECT freq, tokens, chunk_id FROM phrase_impacts WHERE phrase_id = ?1 AND "
                              "(freq, tokens, chunk_id) > (?2, ?3, ?4) ORDER BY freq, tokens, chunk_id LIMIT ?5"));
  while (budget > 0 && s.next < s.phrases.size()) {
    st.bind(1, s.phrases[s.next]).bind(2, s.last_freq).bind(3, s.last_tokens).bind(4, s.last_chunk);
    st.bind(5, static_cast<int64_t>(budget));
    size_t got = 0;
    while (true) {
      BM_TRY(bool row, st.step());
      if (!row) break;
      ++got;
      s.last_freq = st.col_f64(0);
      s.last_tokens = st.col_i64(1);
      s.last_chunk = st.col_i64(2);
      if (!s.fits) continue;
      if (!fits_held(s.last_freq, s.last_tokens, s.last_chunk)) {
        s.fits = false;
        s.rows = {};
        continue;
      }
      s.rows.push_back(ReadRow{static_cast<uint32_t>(s.last_chunk), static_cast<uint16_t>(s.last_freq),
                               static_cast<uint16_t>(s.last_tokens)});
    }
    st.reset();
    if (s.building.bytes + s.rows.size() * sizeof(ReadRow) > bytes_most) return false;
    const bool ended = got < budget;
    budget -= got;
    if (!ended) break;
    if (s.fits && !s.rows.empty()) {
      HeldList list = hold_rows(s.rows);
      s.building.bytes += list.bytes();
      s.building.lists.emplace(s.phrases[s.next], std::move(list));
    }
    ++s.next;
    s.begin_phrase();
  }
  return true;
}

}  // namespace

double HeldList::most(double idf, double avgdl) const {
  double out = 0.0;
  for (size_t g = 0; g < front_freq.size(); ++g)
    out = std::max(out, bm25_part(idf, front_freq[g], front_tokens[front_at[g]], avgdl));
  return out;
}

size_t HeldList::bytes() const {
  return ids.size() * (sizeof(uint32_t) + 2 * sizeof(uint16_t)) +
         (front_freq.size() + 2 * block_freq.size()) * sizeof(uint16_t) +
         front_ids.size() * (sizeof(uint32_t) + sizeof(uint16_t)) +
         (front_at.size() + front_past.size()) * sizeof(uint32_t);
}

void merge_chunk_ids(std::vector<int64_t>& into, std::span<const int64_t> ids) {
  const size_t was = into.size();
  into.insert(into.end(), ids.begin(), ids.end());
  std::inplace_merge(into.begin(), into.begin() + static_cast<std::ptrdiff_t>(was), into.end());
  into.erase(std::unique(into.begin(), into.end()), into.end());
}

Result<const HeldImpacts*> held_impacts_now(store::Connection& conn) {
  auto& s = conn.kept<HeldImpactsState>();
  if (!s.whole) return nullptr;
  BM_TRY(auto mark, store::file_mark(conn));
  if (!mark || !store::still_reads_as(s.whole->mark, *mark)) return nullptr;
  if (!s.whole->listed_since.empty()) {
    BM_TRY(auto waiting, waiting_chunks(conn));
    if (waiting + s.whole->listed_since.size() > kHeldListedSinceMost) return nullptr;
  }
  return &*s.whole;
}

Result<bool> held_impacts_wanted(store::Connection& conn, size_t listed_most) {
  auto& s = conn.kept<HeldImpactsState>();
  BM_TRY(auto now, store::file_mark(conn));
  if (!now) return false;
  // A copy is of use once few chunks wait (see held_impacts_now).
  BM_TRY(auto waiting, waiting_chunks(conn));
  if (waiting > kHeldListedSinceMost) return false;
  if (const HeldImpacts* whole = whole_now(s, *now); whole && whole->listed_since.size() < listed_most) return false;
  return !(s.too_large_at && store::still_reads_as(*s.too_large_at, *now));
}

Result<HeldCarry> HeldCarry::before_step(store::Connection& conn) {
  HeldCarry carry;
  auto& s = conn.kept<HeldImpactsState>();
  BM_TRY(auto now, store::file_mark(conn));
  if (!now) return carry;
  carry.whole_ = s.whole && store::reads_as_at(s.whole->mark, *now);
  carry.reading_ = s.reading && store::reads_as_at(s.at, *now);
  carry.before_ = *now;
  return carry;
}

Status HeldCarry::listed(store::Connection& conn, std::span<const int64_t> ids) {
  if (!before_) return {};
  auto& s = conn.kept<HeldImpactsState>();
  BM_TRY(auto now, store::file_mark(conn));
  if (!now) return {};
  // The counts the searches keep are of the full-text tables, which a
  // listing leaves as they were.
  carry_kept_counts(conn, *before_, *now);
  if (whole_ && s.whole) {
    s.whole->mark = *now;
    merge_chunk_ids(s.whole->listed_since, ids);
  }
  if (reading_ && s.reading) {
    s.at = *now;
    merge_chunk_ids(s.building.listed_since, ids);
  }
  return {};
}

Result<bool> read_held_impacts_ahead(store::Connection& conn, size_t rows, size_t bytes_most, size_t listed_most) {
  auto& s = conn.kept<HeldImpactsState>();
  // What a transaction wrote may still roll back: read once it is over.
  BM_TRY(auto now, store::file_mark(conn));
  if (!now) return false;
  const HeldMark mark = *now;
  const HeldImpacts* whole = whole_now(s, mark);
  if (whole && whole->listed_since.size() < std::max<size_t>(listed_most, 1)) return false;
  // A copy that no longer answers goes before the next is read.
  if (!whole) s.whole.reset();
  if (s.too_large_at && store::still_reads_as(*s.too_large_at, mark)) return false;
  try {
    if (!s.reading || !store::still_reads_as(s.at, mark)) {
      // An archive that keeps changing would start the read over for ever.
      const int restarts = s.reading ? s.restarts + 1 : 0;
      if (restarts > kReadRestartsMost) {
        s.let_read_go();
        return false;
      }
      if (auto begun = begin_read(conn, s, mark, restarts); !begun) {
        s.let_read_go();
        return fail(std::move(begun.error()));
      }
    }
    // The copy that answers meanwhile counts against the bound, and goes
    // when both do not fit.
    const size_t answering = s.whole ? s.whole->bytes : 0;
    auto read = continue_read(conn, s, std::max<size_t>(rows, 1), bytes_most - std::min(answering, bytes_most));
    if (!read) {
      s.let_read_go();
      return fail(std::move(read.error()));
    }
    if (!*read && s.whole) {
      s.whole.reset();
      return true;
    }
    if (!*read) {
      s.let_go();
      s.too_large_at = mark;
      return false;
    }
  } catch (const std::bad_alloc&) {
    s.let_go();
    s.too_large_at = mark;
    return false;
  }
  if (s.next < s.phrases.size()) return true;
  s.building.mark = s.at;
  s.whole = std::move(s.building);
  s.reader.reset();
  s.reading = false;
  s.phrases = {};
  s.rows = {};
  s.building = {};
  return false;
}

void read_impacts_ahead_while_idle(store::ArchiveDb& archive, const jobs::WorkerStop* stop) {
  int parts = 0;
  const auto t0 = std::chrono::steady_clock::now();
  while (!stop || !stop->is_set()) {
    auto lock = archive.lock();
    auto more = read_held_impacts_ahead(*lock);
    if (!more) {
      bm::log::get("brindlemoor.search")->warn("could not read the phrase lists ahead error={}", more.error().message());
      return;
    }
    ++parts;
    if (*more) continue;
    if (parts > 1) {
      auto held = held_impacts_now(*lock);
      if (held && *held)
        bm::log::get("brindlemoor.search")
            ->info("held phrase lists lists={} bytes={} parts={} ms={:.0f}", (*held)->lists.size(), (*held)->bytes, parts,
                   std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    }
    return;
  }
}

}  // namespace bm::search
