// Replays the saved fuzz corpus of the RTF reader through the fuzz target's
// own check.
#include <gtest/gtest.h>

#include "fuzz/corpus_replay.h"
#include "fuzz/fuzz_checks.h"

namespace {

TEST(FuzzCorpus, RtfReaderInputsKeepTheirInvariants) {
  EXPECT_GT(bm::fuzz::replay_corpus("rtf_text", bm::fuzz::check_rtf_text), 20u);
}

}  // namespace
