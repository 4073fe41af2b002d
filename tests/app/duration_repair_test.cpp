/*
 * Checks how a missing note duration is recovered from the header of the note's stored waveform.
 * The first test feeds handmade headers straight to duration_from_peaks_header and compares its
 * rounding with the audio decoder's. The second stores such headers as media files, inserts
 * documents that name them by hash, runs repair_missing_durations once and reads the durations
 * back.
 */
#include "app/duration_repair.h"

#include <cmath>
#include <cstring>
#include <filesystem>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

#include "audio/durations.h"
#include "store/archive_open.h"
#include "store/media_store.h"

namespace bm::app {
namespace {

namespace fs = std::filesystem;

// Lays out the magic in bytes 0 to 3, the version in byte 4 and the seconds as a double in bytes 8
// to 15, with zeros elsewhere.
std::vector<uint8_t> head(double seconds, const char* magic = "BMPK", uint8_t version = 1,
                          size_t size = 24) {
  std::vector<uint8_t> h(24, 0);
  std::memcpy(h.data(), magic, 4);
  h[4] = version;
  uint64_t bits;
  std::memcpy(&bits, &seconds, 8);
  // Shifting the value puts the lowest byte first whatever the machine's own byte order.
  for (int i = 0; i < 8; ++i) h[8 + i] = static_cast<uint8_t>(bits >> (8 * i));
  // Cut last, so a size of 23 gives a header with correct fields that is one byte short.
  h.resize(size);
  return h;
}

TEST(DurationRepair, HeadReadingRules) {
  // 12.3456 s is 12345.6 ms, which rounds up to 12346.
  EXPECT_EQ(duration_from_peaks_header(head(12.3456)), 12346);
  EXPECT_EQ(duration_from_peaks_header(head(0.0005)), 1) << "halves round away from zero";
  for (const auto& bad : {head(0), head(-3), head(std::numeric_limits<double>::infinity()),
                          head(std::nan("")), head(5, "BMPX"), head(5, "BMPK", 2),
                          head(5, "BMPK", 1, 23)})
    EXPECT_FALSE(duration_from_peaks_header(bad).has_value());
  // A duration too long for the result type is held at its maximum.
  EXPECT_EQ(duration_from_peaks_header(head(1e300)), std::numeric_limits<int64_t>::max());

  // A note repaired from its waveform gets the duration the decode that drew
  // it would have written: the same ms for every sample count, halves too.
  for (size_t n : {1u, 8u, 24u, 40u, 160'000u, 176'008u, 57'600'024u}) {
    SCOPED_TRACE(n);
    // 8 samples are 0.5 ms, 24 are 1.5 and 176,008 are 11000.5: halves, where two rounding rules
    // would part.
    EXPECT_EQ(duration_from_peaks_header(head(double(n) / 16000.0)), audio::decoded_duration_ms(n));
  }
}

TEST(DurationRepair, FillsOnlyMissingDurationsOfLiveAudioNotes) {
  fs::path dir = fs::path(::testing::TempDir()) / "duration_repair";
  fs::remove_all(dir);
  auto db = store::open_archive_in(dir).value();
  fs::path media = dir / "media";
  auto store_head = [&](const std::vector<uint8_t>& h) {
    return store::store_media_bytes(media, std::span<const uint8_t>(h), "bmpk").value().sha;
  };
  std::string good = store_head(head(12.3456));
  std::string zero = store_head(head(0));
  {
    // Held only inside this block, so the lock is free again before the repair gets the same
    // database.
    auto lock = db->lock();
    ASSERT_TRUE(lock->exec("INSERT INTO sources (id, kind, display_name, config, created_at) "
                           "VALUES ('rec', 'recorder', '', '{}', 0)")
                    .has_value());
    auto st = lock->prepare(
                      "INSERT INTO documents (id, source_id, title, modality, status, captured_at, "
                      "duration_ms, peaks_sha, deleted_at, created_at, updated_at) "
                      "VALUES (?1, 'rec', 't', ?2, 'ready', 0, ?3, ?4, ?5, 0, 0)")
                  .value();
    struct Row {
      const char* id;
      const char* modality;
      std::optional<int64_t> duration;
      std::string peaks;
      std::optional<int64_t> deleted;
    };
    // A stored 0 counts as missing, like null. Each of the last five rows breaks one condition and
    // must stay as inserted.
    const Row rows[] = {
        {"fills", "audio", std::nullopt, good, std::nullopt},
        {"zero-filled", "audio", 0, good, std::nullopt},
        {"kept", "audio", 999, good, std::nullopt},
        {"trashed", "audio", std::nullopt, good, 5},
        {"ink", "ink", std::nullopt, good, std::nullopt},
        {"bad-head", "audio", std::nullopt, zero, std::nullopt},
        {"missing-file", "audio", std::nullopt, std::string(64, 'a'), std::nullopt},
    };
    for (const auto& r : rows) {
      // SQLite takes no new bindings on a statement that has run until it is reset.
      st.reset();
      st.bind_all(r.id, r.modality, r.duration, r.peaks, r.deleted);
      ASSERT_TRUE(st.run().has_value());
    }
  }
  // Counts "fills" and "zero-filled"; an unusable header or absent file is skipped without failing
  // the run.
  EXPECT_EQ(repair_missing_durations(*db, media).value(), 2);
  auto lock = db->lock();
  auto duration = [&](const char* id) {
    auto st = lock->prepare("SELECT duration_ms FROM documents WHERE id = ?1").value();
    st.bind(1, id);
    EXPECT_TRUE(st.step().value());
    return st.col_opt_i64(0);
  };
  EXPECT_EQ(duration("fills"), 12346);
  EXPECT_EQ(duration("zero-filled"), 12346);
  EXPECT_EQ(duration("kept"), 999);
  EXPECT_EQ(duration("trashed"), std::nullopt);
  EXPECT_EQ(duration("ink"), std::nullopt);
  EXPECT_EQ(duration("bad-head"), std::nullopt);
  EXPECT_EQ(duration("missing-file"), std::nullopt);
}

}  // namespace
}  // namespace bm::app
