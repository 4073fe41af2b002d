// Replays the saved fuzz corpus of the inq record readers through the fuzz
// target's own check.
#include <gtest/gtest.h>

#include "fuzz/corpus_replay.h"
#include "fuzz/fuzz_checks.h"

namespace {

TEST(FuzzCorpus, InqRecordReadersKeepTheirInvariants) {
  EXPECT_GT(bm::fuzz::replay_corpus("inq_records", bm::fuzz::check_inq_records), 20u);
}

}  // namespace
