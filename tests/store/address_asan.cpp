// The model-server address check and the URL reader under AddressSanitizer
// (leak checking included): every input of the address fuzz corpus, and the
// international names under the "C" locale, where libcurl's own conversion
// of a non-ASCII host fails.
#include <gtest/gtest.h>

#include <clocale>

#include "fuzz/corpus_replay.h"
#include "fuzz/fuzz_checks.h"
#include "store/endpoints.h"

namespace {

TEST(AddressCheckUnderAsan, CorpusAndInternationalNames) {
  EXPECT_GT(bm::fuzz::replay_corpus("address", bm::fuzz::check_address), 20u);
  ASSERT_NE(std::setlocale(LC_ALL, "C"), nullptr);
  for (const char* input : {"https://b\xC3\xBC" "cher.example/v1", "http://\xE4\xBE\x8B\xE3\x81\x88.local/",
                            "http://b\xC3\xBC" "cher\x01.example/"}) {
    auto r = bm::store::endpoints::classify(input);
    EXPECT_EQ(r.has_value(), std::string_view(input).find('\x01') == std::string_view::npos) << input;
  }
}

}  // namespace
