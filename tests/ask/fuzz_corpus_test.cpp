// Replays the saved corpus of the citation fuzz target through its check.
#include <gtest/gtest.h>

#include "fuzz/corpus_replay.h"
#include "fuzz/fuzz_checks.h"

namespace {

TEST(FuzzCorpus, CitationCorpusKeepsItsInvariants) {
  EXPECT_GT(bm::fuzz::replay_corpus("citations", bm::fuzz::check_citation_text), 20u);
}

}  // namespace
