// The generated archive of the hybrid search benchmarks, shared by every
// benchmark that measures work over it, made as a user's is: notes of 20
// chunks of 48 Zipf-drawn pseudo-words with addresses, dates and VLANs, from
// a recorder, a Plaud and a watched folder of notes (each note at a path
// under it), with tags, library folders and capture times, plus a second
// watched folder the embedding server may not read and a few notes of the
// first with a copy there. The embedder is the user's own server (the tests'
// loopback /embeddings fake, 768 wide), installed as the program installs
// it; the index writer writes the chunks and their identifiers, and every
// chunk the server may read gets its vector from the server. Built once per
// size and reused.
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

#include "bench_corpus.h"
#include "search/chunk.h"
#include "search/embedder_install.h"
#include "search/index_writer.h"
#include "search/own_server_embedder.h"
#include "search/vector_store.h"
#include "store/archive_open.h"
#include "store/secret_store_memory.h"
#include "store/settings_kv.h"
#include "tests/fakes/embeddings_server.h"
#include "tests/search/own_server_settings.h"

namespace bm::bench::hybrid {

constexpr int kWordsPerChunk = 48;
constexpr int kChunksPerNote = 20;
constexpr int kVocabulary = 6000;
constexpr int kQueries = 64;
constexpr int64_t kFirstCapture = 1'700'000'000'000;
// The width of the user's embedding model (nomic-embed-text gives 768).
constexpr size_t kEmbedWidth = 768;
// One note in this many lies in the folder the server may not read, and one
// note of the shared folder in this many has a copy there.
constexpr int64_t kPrivateEvery = 20;
constexpr int64_t kCopiedEvery = 60;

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
  fakes::EmbeddingsServer server{kEmbedWidth};
  store::ArchiveDbPtr db;
  std::vector<std::string> queries;  // two or three mid-frequency words
  // A word with an address, a network, a date or a VLAN.
  std::vector<std::string> identifier_queries;
  // 100 queries as a user types them: 40 of words, 20 word fragments (a
  // misheard name), 20 addresses and networks, 20 dates.
  std::vector<std::string> varied_queries;
  // The installed own-server embedder, as the program's slots hold it.
  search::EmbedderHandle embedder;
  search::ActiveEmbedder active;
  int64_t chunks = 0;

  explicit Corpus(int64_t n) : dir(fmt::format("hybrid-user-{}", n)), chunks(n) {
    auto opened = store::open_archive_in(dir.path() / "data");
    check(opened.has_value(), "open");
    db = *opened;
    bool built = false;
    {
      auto lock = db->lock();
      auto count = store::meta_get_i64(*lock, "chunk_count");
      built = count && *count && **count == n;
      check(search::testing::use_own_server_embedding(*lock, server.base_url()).has_value(), "settings");
      // A kept archive met its server at another port: the same server, so
      // its vectors stay.
      if (built) {
        auto address = store::endpoints::classify(server.base_url());
        check(address.has_value(), "server address");
        check(store::meta_set(*lock, "embed_model_fingerprint",
                              search::own_server_fingerprint(address->base_url, "nomic", kEmbedWidth, ""))
                  .has_value(),
              "fingerprint");
      }
    }
    search::InstallServices services;
    services.secrets = std::make_shared<store::MemorySecretStore>();
    auto installed = search::install_embedder(*db, services);
    check(installed && *installed, "install the embedder");
    embedder = search::installed_embedder();
    active = search::active_embedder();
    check(embedder && embedder->dims() == kEmbedWidth, "embedder width");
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
    for (int q = 0; q < 40; ++q) varied_queries.push_back(queries[static_cast<size_t>(q)]);
    for (int q = 0; q < 20; ++q) {
      std::string w = word(mid(rng));
      varied_queries.push_back(w.substr(1, std::min<size_t>(5, w.size() - 1)));
    }
    for (int q = 0; q < 20; ++q)
      varied_queries.push_back(q % 2 ? address(q * 53) : fmt::format("10.20.{}.0/24", q % 40));
    for (int q = 0; q < 20; ++q)
      varied_queries.push_back(q % 2 ? fmt::format("March {} 2024", q % 28 + 1)
                                     : fmt::format("2024-03-{:02}", q % 28 + 1));
  }

  // Puts the embedder back in the slots (a benchmark may have emptied them).
  void install() const { search::install_embedder(active, embedder); }

  void build(int64_t n) {
    std::mt19937_64 rng(42);
    // Zipf-like word frequencies, as in speech.
    std::vector<double> weights(kVocabulary);
    for (int i = 0; i < kVocabulary; ++i) weights[i] = 1.0 / (i + 1);
    std::discrete_distribution<int> pick(weights.begin(), weights.end());
    const auto* own = dynamic_cast<const search::OwnServerEmbedder*>(embedder.get());
    check(own != nullptr, "own-server embedder");

    auto lock = db->lock();
    auto tx = lock->begin();
    check(tx.has_value(), "begin");
    // The server may read the recorder, the Plaud and the Notes folder.
    check(lock->exec("INSERT INTO sources (id, kind, config, own_server_embed, created_at) VALUES "
                     "('rec', 'recorder', '{}', 1, 0), ('pl', 'plaud', '{}', 1, 0), "
                     "('fold', 'local-folder', '{\"path\":\"/home/me/Notes\"}', 1, 0), "
                     "('priv', 'local-folder', '{\"path\":\"/home/me/Private/\"}', 0, 0);"
                     "INSERT INTO tags (name, created_at) VALUES ('work', 0);"
                     "INSERT INTO folders (id, name, normalized_name, created_at, updated_at) "
                     "VALUES ('f1', 'Projects', 'projects', 0, 0);")
              .has_value(),
          "sources");
    auto doc = lock->prepare(
        "INSERT INTO documents (id, source_id, title, modality, status, captured_at, created_at, "
        "updated_at) VALUES (?1, ?2, ?3, ?4, 'ready', ?5, ?5, ?5)");
    auto tag = lock->prepare("INSERT INTO document_tags (doc_id, tag) VALUES (?1, 'work')");
    auto filed = lock->prepare("INSERT INTO folder_documents (folder_id, doc_id, added_at) VALUES ('f1', ?1, 0)");
    auto located = lock->prepare(
        "INSERT INTO document_locations (path, doc_id, source_id, seen_at) VALUES (?1, ?2, ?3, 0)");
    check(doc && tag && filed && located, "prepare");
    const char* sources[] = {"rec", "pl", "fold"};
    auto locate = [&](const std::string& path, const std::string& doc_id, const char* source) {
      located->bind_all(path, doc_id, source);
      check(located->run().has_value(), "location");
      located->reset();
    };
    for (int64_t note = 0; note * kChunksPerNote < n; ++note) {
      std::string doc_id = fmt::format("doc-{}", note);
      const bool hidden = note % kPrivateEvery == kPrivateEvery - 1;
      const char* source = hidden ? "priv" : sources[note % 3];
      const bool in_folder = hidden || note % 3 == 2;
      doc->bind_all(doc_id, source, fmt::format("Meeting {}", note), in_folder ? "text" : "audio",
                    kFirstCapture + note * 60'000);
      check(doc->run().has_value(), "document");
      doc->reset();
      if (hidden) {
        locate(fmt::format("/home/me/Private/diary/{}.md", note), doc_id, source);
      } else if (in_folder) {
        locate(fmt::format("/home/me/Notes/{}/meeting-{}.md", 2020 + note % 5, note), doc_id, source);
        if (note % kCopiedEvery == 2) locate(fmt::format("/home/me/Private/copies/meeting-{}.md", note), doc_id, "priv");
      }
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
      std::vector<std::string> texts;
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
        texts.push_back(c.text);
        chunks.push_back(std::move(c));
      }
      auto ids = search::index_document(*lock, doc_id, chunks);
      check(ids.has_value(), "index");
      // What the server may read gets its vectors, 16 texts to a request.
      if (hidden || note % kCopiedEvery == 2) continue;
      auto vectors = search::own_server_embed_batch(*own, texts, own->endpoint().embed_passage_prefix, {});
      check(vectors.has_value(), "vectors from the server");
      for (size_t k = 0; k < ids->size(); ++k)
        check(search::store_chunk_vector(*lock, (*ids)[k], (*vectors)[k], kEmbedWidth).has_value(), "vector");
    }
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
