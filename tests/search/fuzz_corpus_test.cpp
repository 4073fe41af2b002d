// Replays the saved fuzz corpora of the readers the search and the archive
// store take outside text through: identifier extraction and date reading,
// the strict JSON reader, model-server addresses and the library filter.
#include <gtest/gtest.h>

#include "fuzz/corpus_replay.h"
#include "fuzz/fuzz_checks.h"
#include "fuzz/search_text_check.h"

namespace {

TEST(FuzzCorpus, EveryCorpusKeepsItsInvariants) {
  struct Corpus {
    const char* name;
    bm::fuzz::CheckFn check;
  };
  const Corpus corpora[] = {
      {"search_text", bm::fuzz::check_search_text},
      {"json_strict", bm::fuzz::check_json_strict},
      {"address", bm::fuzz::check_address},
      {"library_filter", bm::fuzz::check_library_filter},
  };
  for (const auto& c : corpora) EXPECT_GT(bm::fuzz::replay_corpus(c.name, c.check), 20u) << c.name;
}

}  // namespace
