// The generated archive of the hybrid search benchmarks, shared by every
// benchmark that measures work over it: notes of 20 chunks of 48 Zipf-drawn
// pseudo-words with addresses, dates and VLANs, from three sources with tags,
// folders and capture times, indexed by the index writer and given vectors by
// the tests' hashed embedder. Built once per size and reused.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "../tests/search/hashed_embedder.h"
#include "bench_corpus.h"
#include "search/chunk.h"
#include "search/index_writer.h"
#include "search/vector_store.h"
#include "store/archive_open.h"
#include "store/settings_kv.h"

namespace bm::bench::hybrid {

constexpr int kWordsPerChunk = 48;
constexpr int kChunksPerNote = 20;
constexpr int kVocabulary = 6000;
constexpr int kQueries = 64;
constexpr int64_t kFirstCapture = 1'700'000'000'000;

// One of 2,000 addresses in 10.20.0.0/16, each said in many chunks.
inline std::string address(int64_t k) {
  k %= 2000;
  return fmt::format("10.20.{}.{}", k % 40, 1 + k / 40);
}

constexpr std::string_view kConsonants = "bdfghjklmnprstvwz";
constexpr std::string_view kVowels = "aeiou";
constexpr int kSyllableCount = 85;  // every consonant with every vowel

inline std::string syllable(int k) {
  return {kConsonants[static_cast<size_t>(k / 5)], kVowels[static_cast<size_t>(k % 5)]};
}

// Distinct pseudo-words of two to four syllables: the index written in
// syllables, padded. Enough syllables that letter triples are about as varied
// as in spoken language, which the fragment index depends on.
inline std::string word(int i) {
  std::string w;
  int n = i;
  int count = 0;
  do {
    w += syllable(n % kSyllableCount);
    n /= kSyllableCount;
    ++count;
  } while (n > 0);
  for (int k = count; k < 2 + i % 3; ++k) w += syllable((i * 31 + k * 17) % kSyllableCount);
  return w;
}

inline void check(bool ok, const char* what) {
  if (!ok) {
    fmt::print(stderr, "corpus setup failed: {}\n", what);
    std::abort();
  }
}

struct Corpus {
  bench::CorpusDir dir;
  store::ArchiveDbPtr db;
  std::vector<std::string> queries;  // two or three mid-frequency words
  // A word with an address, a network, a date or a VLAN.
  std::vector<std::string> identifier_queries;
  std::shared_ptr<search::testing::HashedEmbedder> embedder =
      std::make_shared<search::testing::HashedEmbedder>();
  int64_t chunks = 0;

  explicit Corpus(int64_t n) : dir(fmt::format("hybrid-{}", n)), chunks(n) {
    auto opened = store::open_archive_in(dir.path() / "data");
    check(opened.has_value(), "open");
    db = *opened;
    bool built = false;
    {
      auto lock = db->lock();
      auto count = store::meta_get_i64(*lock, "chunk_count");
      built = count && *count && **count == n;
    }
    if (!built) build(n);

    std::mt19937_64 rng(43);
    std::uniform_int_distribution<int> mid(40, 400);
    for (int q = 0; q < kQueries; ++q) {
      std::string query = word(mid(rng)) + " " + word(mid(rng));
      if (q % 3 == 0) query += " " + word(mid(rng));
      queries.push_back(query);
      switch (q % 4) {
        case 0:
          identifier_queries.push_back(word(mid(rng)) + " " + address(q * 37));
          break;
        case 1:
          identifier_queries.push_back(fmt::format("10.20.{}.0/24 {}", q % 40, word(mid(rng))));
          break;
        case 2:
          identifier_queries.push_back(fmt::format("{} March {} 2024", word(mid(rng)), q % 28 + 1));
          break;
        default:
          identifier_queries.push_back(fmt::format("vlan {} {}", 100 + q * 7 % 300, word(mid(rng))));
      }
    }
  }

  void build(int64_t n) {
    std::mt19937_64 rng(42);
    // Zipf-like word frequencies, as in speech.
    std::vector<double> weights(kVocabulary);
    for (int i = 0; i < kVocabulary; ++i) weights[i] = 1.0 / (i + 1);
    std::discrete_distribution<int> pick(weights.begin(), weights.end());

    auto lock = db->lock();
    auto tx = lock->begin();
    check(tx.has_value(), "begin");
    check(lock->exec("INSERT INTO sources (id, kind, created_at) VALUES ('rec', 'recorder', 0), "
                     "('pl', 'plaud', 0), ('fold', 'local-folder', 0);"
                     "INSERT INTO tags (name, created_at) VALUES ('work', 0);"
                     "INSERT INTO folders (id, name, normalized_name, created_at, updated_at) "
                     "VALUES ('f1', 'Projects', 'projects', 0, 0);")
              .has_value(),
          "sources");
    auto doc = lock->prepare(
        "INSERT INTO documents (id, source_id, title, modality, status, captured_at, created_at, "
        "updated_at) VALUES (?1, ?2, ?3, 'audio', 'ready', ?4, ?4, ?4)");
    auto tag = lock->prepare("INSERT INTO document_tags (doc_id, tag) VALUES (?1, 'work')");
    auto filed = lock->prepare("INSERT INTO folder_documents (folder_id, doc_id, added_at) VALUES ('f1', ?1, 0)");
    check(doc && tag && filed, "prepare");
    const char* sources[] = {"rec", "pl", "fold"};
    for (int64_t note = 0; note * kChunksPerNote < n; ++note) {
      std::string doc_id = fmt::format("doc-{}", note);
      doc->bind_all(doc_id, sources[note % 3], fmt::format("Meeting {}", note),
                    kFirstCapture + note * 60'000);
      check(doc->run().has_value(), "document");
      doc->reset();
      if (note % 3 == 1) {
        tag->bind(1, doc_id);
        check(tag->run().has_value(), "tag");
        tag->reset();
      }
      if (note % 4 == 2) {
        filed->bind(1, doc_id);
        check(filed->run().has_value(), "folder");
        filed->reset();
      }
      std::vector<search::Chunk> chunks;
      for (int64_t ord = 0; ord < kChunksPerNote; ++ord) {
        int64_t i = note * kChunksPerNote + ord;
        search::Chunk c;
        c.doc_id = doc_id;
        c.seg_lo = c.seg_hi = ord;
        c.t_start_ms = ord * 30'000;
        c.t_end_ms = ord * 30'000 + 29'000;
        for (int w = 0; w < kWordsPerChunk; ++w) {
          if (w) c.text += ' ';
          c.text += word(pick(rng));
        }
        // Addresses, dates and VLANs as people say them in meetings.
        if (i % 4 == 0) c.text += " " + address(i / 4);
        if (i % 5 == 0) c.text += fmt::format(" on 2024-03-{:02}", (i / 5) % 28 + 1);
        if (i % 7 == 0) c.text += fmt::format(" vlan {}", 100 + (i / 7) % 300);
        c.header = fmt::format("Meeting {} \u00B7 Recorder", note);
        chunks.push_back(std::move(c));
      }
      auto ids = search::index_document(*lock, doc_id, chunks);
      check(ids.has_value(), "index");
      for (size_t k = 0; k < ids->size(); ++k)
        check(search::store_chunk_vector(*lock, (*ids)[k], embedder->embed(chunks[k].text), 384).has_value(),
              "vector");
    }
    check(store::meta_set(*lock, "embed_model", embedder->model_id()).has_value(), "meta");
    check(store::meta_set(*lock, "embed_model_fingerprint", embedder->fingerprint()).has_value(), "meta");
    check(search::index_counts(*lock).has_value(), "counts");
    check(tx->commit().has_value(), "commit");
    // No ANALYZE: the program never gathers statistics, so its planner works
    // without them, and so does this archive's.
    // Searches read the main file, as they do once the log has been copied back.
    check(lock->exec("PRAGMA wal_checkpoint(TRUNCATE)").has_value(), "checkpoint");
  }
  ~Corpus() { db.reset(); }
};

inline Corpus& corpus(int64_t n) {
  static std::map<int64_t, std::unique_ptr<Corpus>> built;
  auto& slot = built[n];
  if (!slot) slot = std::make_unique<Corpus>(n);
  return *slot;
}

}  // namespace bm::bench::hybrid
