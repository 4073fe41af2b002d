// The in-memory copy of vec_chunks: read from vec0's storage tables, kept
// current from the writers' notes, scanned for the nearest rows.
//
// vec0 (0.1.9, pinned by digest) keeps a table's vectors in storage chunks:
// `vec_chunks_rowids` maps each row id (the chunk id) to its storage chunk
// and offset, and `vec_chunks_vector_chunks00` holds each storage chunk's
// vectors as one blob of 32-bit floats, offset after offset. Reading those
// two tables is what vec0's own full scan does, without its per-row cost
// (its plain SELECT of every vector took seconds at 70,000 rows).
#include "search/vector_mirror.h"

#include <algorithm>
#include <new>
#include <cstring>
#include <memory>
#include <tuple>
#include <unordered_map>

#include <sqlite3.h>

#include <fmt/format.h>

#include "core/huge_page_allocator.h"
#include "search/vector_scan.h"

namespace bm::search {

namespace {

constexpr const char* kVectorBlobTable = "vec_chunks_vector_chunks00";
// Starts of one read ahead, after the first, before it waits for the next idle turn.
constexpr int kReadAheadRestartsMost = 3;

struct HeldVectors {
  bool whole_read_due = true;
  int64_t data_version = -1;
  size_t dims = 0;
  std::vector<int64_t> ids;
  // The two arrays a scan reads, in whole large pages (see HugePageAllocator).
  std::vector<float, HugePageAllocator<float>> values;  // ids.size() rows of dims floats
  std::vector<float> squared_norms;
  // At least every row's squared norm: the largest any row has had since the
  // copy was read whole (a row removed or made shorter leaves it as it is),
  // so that a scan need not pass over every norm to find it.
  float norm_bound = 0;
  std::vector<uint64_t> tie_keys;
  // The rows as codes for the scan's fast pass: a quarter of the floats'
  // bytes to read (see vector_scan).
  std::vector<int8_t, HugePageAllocator<int8_t>> codes;
  std::vector<float> code_scales;
  std::unordered_map<int64_t, uint32_t> slot_of;
  std::vector<int64_t> pending;  // chunk ids to read again; may repeat
  // A whole read under way out of the lock (HeldVectorsReader), begun at
  // data version `ahead_version` as read number `ahead_serial`. The writers'
  // notes meanwhile go to `pending`.
  bool reading_ahead = false;
  int64_t ahead_version = -1;
  uint64_t ahead_serial = 0;  // kept through letting go, so a read begun before is told apart
  // Where each row of a whole read is, rows [0, ahead_at) read so far.
  std::vector<std::tuple<int64_t, int64_t, int64_t>> places;  // storage chunk, offset, chunk id
  size_t ahead_at = 0;
  // The scan's threads, kept with the copy and through its letting go.
  std::shared_ptr<KeptThreads> workers = std::make_shared<KeptThreads>();

  void let_go() {
    auto kept_workers = std::move(workers);
    const uint64_t serial = ahead_serial;
    *this = HeldVectors{};
    workers = std::move(kept_workers);
    ahead_serial = serial;
  }

  // Past this many noted rows, reading the table whole is the cheaper way.
  size_t pending_bound() const { return ids.size() / 4 + 4096; }

  ScanRows rows() const {
    return ScanRows{dims,         ids.size(),         values.data(), squared_norms.data(), tie_keys.data(),
                    codes.data(), code_scales.data(), norm_bound};
  }

  // Rows for `rows`, a quarter more and a few thousand, not doubled: a row
  // of the copy is 1.5 KiB and the copy hundreds of megabytes, but untouched
  // room costs address space only. An eighth was less than one import of
  // 10,000 notes into 50,000: the copy was let go in the last seconds of
  // its embed pass, and searches went to vec0's own scan until it was read
  // again (150-400 ms each).
  static size_t with_room(size_t rows) { return rows + rows / 4 + 4096; }
  void reserve_rows(size_t want) {
    ids.reserve(want);
    squared_norms.reserve(want);
    tie_keys.reserve(want);
    code_scales.reserve(want);
    values.reserve(want * dims);
    codes.reserve(want * dims);
  }
  // Rows the copy takes in without moving its arrays.
  size_t room() const { return std::min(ids.capacity(), dims ? values.capacity() / dims : ids.capacity()); }
  // Room for one more row.
  void make_room() {
    if (ids.size() < room()) return;
    reserve_rows(with_room(ids.size()));
  }

  void put(int64_t id, const float* v, uint64_t key) {
    float norm = 0;
    search::squared_norms(v, 1, dims, &norm);
    norm_bound = std::max(norm_bound, norm);
    auto found = slot_of.find(id);
    if (found != slot_of.end()) {
      const uint32_t slot = found->second;
      std::memcpy(values.data() + size_t{slot} * dims, v, dims * sizeof(float));
      encode_rows(v, 1, dims, codes.data() + size_t{slot} * dims, &code_scales[slot]);
      squared_norms[slot] = norm;
      tie_keys[slot] = key;
      return;
    }
    make_room();
    slot_of.emplace(id, static_cast<uint32_t>(ids.size()));
    ids.push_back(id);
    values.insert(values.end(), v, v + dims);
    codes.resize(codes.size() + dims);
    code_scales.push_back(0);
    encode_rows(v, 1, dims, codes.data() + codes.size() - dims, &code_scales.back());
    squared_norms.push_back(norm);
    tie_keys.push_back(key);
  }

  // The last row moves into the place of the one removed.
  void remove(int64_t id) {
    auto found = slot_of.find(id);
    if (found == slot_of.end()) return;
    const uint32_t slot = found->second;
    slot_of.erase(found);
    const size_t last = ids.size() - 1;
    if (slot != last) {
      ids[slot] = ids[last];
      squared_norms[slot] = squared_norms[last];
      tie_keys[slot] = tie_keys[last];
      code_scales[slot] = code_scales[last];
      std::memcpy(values.data() + size_t{slot} * dims, values.data() + last * dims, dims * sizeof(float));
      std::memcpy(codes.data() + size_t{slot} * dims, codes.data() + last * dims, dims);
      slot_of[ids[slot]] = slot;
    }
    ids.pop_back();
    squared_norms.pop_back();
    tie_keys.pop_back();
    code_scales.pop_back();
    values.resize(last * dims);
    codes.resize(last * dims);
  }
};

HeldVectors& held(store::Connection& conn) { return conn.kept<HeldVectors>(); }

AppError short_storage(int64_t storage_chunk) {
  return AppError::db(fmt::format("vector storage chunk {} is shorter than the rows it holds", storage_chunk));
}

// An open handle on one storage chunk's blob, moved from chunk to chunk.
class StorageBlob {
 public:
  explicit StorageBlob(store::Connection& conn) : conn_(conn) {}
  StorageBlob(const StorageBlob&) = delete;
  StorageBlob& operator=(const StorageBlob&) = delete;
  ~StorageBlob() {
    if (blob_) sqlite3_blob_close(blob_);
  }

  // One row's floats, read straight into `out`.
  Status read(int64_t storage_chunk, size_t offset, std::span<float> out) {
    if (!blob_ || storage_chunk != at_) {
      int rc = blob_ ? sqlite3_blob_reopen(blob_, storage_chunk)
                     : sqlite3_blob_open(conn_.raw(), "main", kVectorBlobTable, "vectors", storage_chunk, 0, &blob_);
      if (rc != SQLITE_OK) {
        AppError error = conn_.db_error();
        if (blob_) sqlite3_blob_close(blob_);
        blob_ = nullptr;
        return fail(std::move(error));
      }
      at_ = storage_chunk;
    }
    const size_t bytes = out.size() * sizeof(float);
    if ((offset + 1) * bytes > static_cast<size_t>(sqlite3_blob_bytes(blob_))) return fail(short_storage(storage_chunk));
    if (sqlite3_blob_read(blob_, out.data(), static_cast<int>(bytes), static_cast<int>(offset * bytes)) != SQLITE_OK)
      return fail(conn_.db_error());
    return {};
  }

 private:
  store::Connection& conn_;
  sqlite3_blob* blob_ = nullptr;
  int64_t at_ = 0;  // the storage chunk blob_ reads
};

// Where every row is stored, in storage order.
Status read_places(store::Connection& conn, HeldVectors& h) {
  h.places.clear();
  BM_TRY(auto st, conn.cached("SELECT chunk_id, chunk_offset, rowid FROM vec_chunks_rowids "
                              "WHERE chunk_id IS NOT NULL"));
  while (true) {
    BM_TRY(bool row, st.step());
    if (!row) break;
    h.places.emplace_back(st.col_i64(0), st.col_i64(1), st.col_i64(2));
  }
  std::sort(h.places.begin(), h.places.end());
  return {};
}

// The copy sized for the rows of `places`, each id and tie key in place.
void size_for_places(HeldVectors& h, size_t dims) {
  h.dims = dims;
  const size_t n = h.places.size();
  // Room for the rows written after the read: grown later, the arrays are
  // copied whole under the archive lock (400 ms at 200,000 rows), which the
  // first search after the first new note would wait for. Untouched, the
  // room costs address space only.
  h.reserve_rows(HeldVectors::with_room(n));
  h.ids.resize(n);
  h.tie_keys.resize(n);
  h.squared_norms.resize(n);
  h.values.resize(n * dims);
  h.codes.resize(n * dims);
  h.code_scales.resize(n);
  h.slot_of.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    const auto& [storage_chunk, offset, id] = h.places[i];
    h.ids[i] = id;
    h.tie_keys[i] = vec0_storage_key(storage_chunk, offset);
    h.slot_of.emplace(id, static_cast<uint32_t>(i));
  }
}

// Where every row is stored and the copy sized for them: the first step of
// a whole read.
Status begin_whole_read(store::Connection& conn, HeldVectors& h, size_t dims) {
  h.let_go();
  BM_TRY_STATUS(read_places(conn, h));
  size_for_places(h, dims);
  return {};
}

// Up to `count` more rows of a whole read, storage chunk by storage chunk,
// each read straight into its place in the copy; the norms once all are in.
Status continue_whole_read(store::Connection& conn, HeldVectors& h, size_t count) {
  const size_t n = h.places.size(), dims = h.dims;
  const size_t begin = h.ahead_at;
  const size_t end = n - begin > count ? begin + count : n;
  StorageBlob blob(conn);
  for (; h.ahead_at < end; ++h.ahead_at) {
    const auto& [storage_chunk, offset, id] = h.places[h.ahead_at];
    BM_TRY_STATUS(blob.read(storage_chunk, static_cast<size_t>(offset),
                            std::span<float>(h.values.data() + h.ahead_at * dims, dims)));
  }
  squared_norms(h.values.data() + begin * dims, end - begin, dims, h.squared_norms.data() + begin);
  for (size_t i = begin; i < end; ++i) h.norm_bound = std::max(h.norm_bound, h.squared_norms[i]);
  encode_rows(h.values.data() + begin * dims, end - begin, dims, h.codes.data() + begin * dims,
              h.code_scales.data() + begin);
  if (h.ahead_at < n) return {};
  h.places = {};
  h.ahead_at = 0;
  return {};
}

Status read_whole(store::Connection& conn, HeldVectors& h, size_t dims) {
  BM_TRY_STATUS(begin_whole_read(conn, h, dims));
  return continue_whole_read(conn, h, h.places.size());
}

// The noted rows as they are now: read where vec0 keeps them, or removed.
Status read_pending(store::Connection& conn, HeldVectors& h) {
  std::sort(h.pending.begin(), h.pending.end());
  h.pending.erase(std::unique(h.pending.begin(), h.pending.end()), h.pending.end());
  BM_TRY(auto place, conn.cached("SELECT chunk_id, chunk_offset FROM vec_chunks_rowids WHERE rowid = ?1 "
                                 "AND chunk_id IS NOT NULL"));
  StorageBlob blob(conn);
  std::vector<float> row(h.dims);
  for (int64_t id : h.pending) {
    place.reset();
    place.bind(1, id);
    BM_TRY(bool stored, place.step());
    if (!stored) {
      h.remove(id);
      continue;
    }
    const int64_t storage_chunk = place.col_i64(0), offset = place.col_i64(1);
    BM_TRY_STATUS(blob.read(storage_chunk, static_cast<size_t>(offset), row));
    h.put(id, row.data(), vec0_storage_key(storage_chunk, offset));
  }
  place.reset();
  return {};
}

Result<int64_t> data_version(store::Connection& conn) {
  BM_TRY(auto st, conn.cached("PRAGMA data_version"));
  BM_TRY(bool row, st.step());
  return row ? st.col_i64(0) : int64_t{-1};
}

Status bring_up_to_date(store::Connection& conn, HeldVectors& h, size_t dims) {
  BM_TRY(int64_t version, data_version(conn));
  const bool in_transaction = sqlite3_get_autocommit(conn.raw()) == 0;
  if (h.whole_read_due || version != h.data_version || dims != h.dims || h.pending.size() > h.pending_bound()) {
    auto read = read_whole(conn, h, dims);
    if (!read) {
      h.let_go();
      return read;
    }
    h.whole_read_due = in_transaction;
  } else if (!h.pending.empty()) {
    auto read = read_pending(conn, h);
    if (!read) {
      h.let_go();
      return read;
    }
  }
  h.data_version = version;
  // What a transaction wrote may still roll back: its rows are read again
  // once it is over.
  if (!in_transaction) h.pending.clear();
  return {};
}

}  // namespace

void note_vector_writes(store::Connection& conn, std::span<const int64_t> chunk_ids) {
  auto& h = held(conn);
  if (h.whole_read_due && !h.reading_ahead) return;
  h.pending.insert(h.pending.end(), chunk_ids.begin(), chunk_ids.end());
  // Past its room a whole copy is read again out of the lock when the
  // program is idle, rather than grown under it by the search that meets it.
  const bool past_room = !h.whole_read_due && !h.reading_ahead && h.ids.size() + h.pending.size() > h.room();
  if (h.pending.size() > h.pending_bound() || past_room) {
    h.let_go();
  }
}

void note_vectors_replaced(store::Connection& conn) { held(conn).let_go(); }


size_t held_vector_count(store::Connection& conn) {
  const auto& h = held(conn);
  return h.whole_read_due ? 0 : h.ids.size();
}

size_t held_vector_room(store::Connection& conn) {
  const auto& h = held(conn);
  return h.whole_read_due ? 0 : h.room();
}

bool held_vectors_whole(store::Connection& conn, size_t dims) {
  const auto& h = held(conn);
  if (h.whole_read_due || h.dims != dims || h.pending.size() > h.pending_bound()) return false;
  auto version = data_version(conn);
  return version && *version == h.data_version;
}

bool held_vectors_reading(store::Connection& conn) { return held(conn).reading_ahead; }

struct HeldVectorsReader::State {
  size_t dims = 0;
  enum class Phase { Begin, Places, Rows } phase = Phase::Begin;
  int restarts = 0;  // begun again in this read, after another connection's commit
  uint64_t serial = 0;
  HeldVectors copy;  // being filled, out of the lock
};

HeldVectorsReader::HeldVectorsReader(store::ArchiveDb& db, size_t dims) : db_(db), state_(std::make_unique<State>()) {
  state_->dims = dims;
}

HeldVectorsReader::~HeldVectorsReader() = default;

Result<bool> HeldVectorsReader::step(size_t rows) {
  State& s = *state_;
  using Phase = State::Phase;
  // Another connection committed or the copy was let go since the read
  // began: it begins again. Another connection that keeps committing would
  // start it over for ever: after a few starts it waits for the next idle turn.
  auto start_over = [&] {
    s.copy.let_go();
    s.phase = Phase::Begin;
    return ++s.restarts <= kReadAheadRestartsMost;
  };
  try {
    switch (s.phase) {
      case Phase::Begin: {
        auto lock = db_.lock();
        auto& h = held(*lock);
        // What a transaction wrote may still roll back: read once it is over.
        if (sqlite3_get_autocommit(lock->raw()) == 0) return true;
        // A copy read whole before another connection's commit is read again.
        if (held_vectors_whole(*lock, s.dims)) return false;
        BM_TRY(int64_t version, data_version(*lock));
        h.let_go();
        h.reading_ahead = true;
        h.ahead_version = version;
        s.serial = ++h.ahead_serial;
        s.phase = Phase::Places;
        return true;
      }
      case Phase::Places: {
        {
          auto reading = db_.read();
          BM_TRY_STATUS(read_places(*reading, s.copy));
        }
        size_for_places(s.copy, s.dims);
        s.phase = Phase::Rows;
        return true;
      }
      case Phase::Rows: {
        if (s.copy.ahead_at < s.copy.places.size()) {
          auto reading = db_.read();
          BM_TRY_STATUS(continue_whole_read(*reading, s.copy, std::max<size_t>(rows, 1)));
          if (!s.copy.places.empty()) return true;
        }
        auto lock = db_.lock();
        auto& h = held(*lock);
        if (sqlite3_get_autocommit(lock->raw()) == 0) return true;
        BM_TRY(int64_t version, data_version(*lock));
        if (!h.reading_ahead || h.ahead_serial != s.serial || version != h.ahead_version) {
          const bool again = start_over();
          if (!again && h.ahead_serial == s.serial) h.let_go();
          return again;
        }
        // Whole as of the version the read began at; the rows written
        // through this connection since are in `pending`, read again at the
        // next scan.
        s.copy.workers = std::move(h.workers);
        s.copy.pending = std::move(h.pending);
        s.copy.ahead_serial = h.ahead_serial;
        s.copy.whole_read_due = false;
        s.copy.data_version = h.ahead_version;
        h = std::move(s.copy);
        s.copy = HeldVectors{};
        return false;
      }
    }
  } catch (const std::bad_alloc&) {
    s.copy = HeldVectors{};
    auto lock = db_.lock();
    auto& h = held(*lock);
    if (h.ahead_serial == s.serial) h.let_go();
    return false;
  }
  return false;
}

std::vector<int64_t> HeldVectorScan::nearest(std::span<const float> query, size_t k) const {
  std::vector<int64_t> out;
  if (none_allowed) return out;
  for (uint32_t row : nearest_rows(rows, query, k, allowed, kVectorScanThreads, workers)) out.push_back(ids[row]);
  return out;
}

Result<std::optional<HeldVectorScan>> hold_vectors_for_scan(store::Connection& conn, size_t dims,
                                                           std::optional<std::span<const int64_t>> allowed) {
  auto& h = held(conn);
  HeldVectorScan scan;
  try {
    BM_TRY_STATUS(bring_up_to_date(conn, h, dims));
    if (allowed) {
      scan.allowed.assign(h.ids.size(), 0);
      for (int64_t id : *allowed) {
        auto found = h.slot_of.find(id);
        if (found != h.slot_of.end()) scan.allowed[found->second] = 1;
      }
      scan.none_allowed = std::find(scan.allowed.begin(), scan.allowed.end(), uint8_t{1}) == scan.allowed.end();
    }
  } catch (const std::bad_alloc&) {
    // More vectors than this machine's memory holds as one array.
    h.let_go();
    return std::optional<HeldVectorScan>{};
  }
  scan.rows = h.rows();
  scan.ids = h.ids.data();
  scan.workers = h.workers.get();
  return std::optional<HeldVectorScan>{std::move(scan)};
}

Result<std::vector<int64_t>> nearest_stored_vectors(store::Connection& conn, std::span<const float> query,
                                                    size_t k, std::optional<std::span<const int64_t>> allowed) {
  BM_TRY(auto scan, hold_vectors_for_scan(conn, query.size(), allowed));
  if (!scan) return fail(AppError::db("the stored vectors do not fit in memory"));
  return scan->nearest(query, k);
}

}  // namespace bm::search
