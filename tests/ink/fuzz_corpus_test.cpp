// Replays the saved fuzz corpora of the tablet file readers (stroke files;
// ".content" files, notebook manifests and bundles) through the fuzz targets'
// own checks.
#include <gtest/gtest.h>

#include "fuzz/corpus_replay.h"
#include "fuzz/fuzz_checks.h"

namespace {

TEST(FuzzCorpus, TabletFileReadersKeepTheirInvariants) {
  EXPECT_GT(bm::fuzz::replay_corpus("rm_lines", bm::fuzz::check_rm_lines), 20u);
  EXPECT_GT(bm::fuzz::replay_corpus("rm_documents", bm::fuzz::check_rm_documents), 20u);
}

}  // namespace
