// Filler removal keeps the words, moves a sentence ending a filler carried,
// and gives back the line unchanged when nothing else would be left; adding a
// tag trims it and is idempotent.
#include "store/fillers.h"

#include "store/archive_db.h"
#include "tests/store/library_fixture.h"
#include "tests/store/store_test_util.h"
#include "store/tags.h"

namespace bm::store {
namespace {

TEST(StripFillers, Table) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"Um, so we start. Uh. Okay", "So we start. Okay"},
      {"um.", "um."},
      {"Uh-huh.", "Uh-huh."},
      {"I think, um, yes", "I think, yes"},
      {"so um? right", "so? Right"},
      {"well  hello   there", "well hello there"},  // white space collapses with nothing stripped
      {"hmm... okay", "okay"},                      // "..." is no sentence ending
      {"yes um!? no", "yes!? No"},
      {"done. um. next", "done. Next"},              // the ending is not doubled
      {"Ähm ok", "Ähm ok"},                          // not a filler in this list
      {"UMM, right", "Right"},                       // case-blind; capital kept at the start
      {"über uh. alles", "über. Alles"},
      {"um ßtraße", "ßtraße"},
      {"x uh. ßtraße", "x. SStraße"},                // full upper-case mapping
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(strip_fillers(c.in), c.out) << c.in;
}

TEST(CapitalizeFirst, MapsOnlyTheFirstCharacter) {
  EXPECT_EQ(capitalize_first("abc"), "Abc");
  EXPECT_EQ(capitalize_first("ßa"), "SSa");
  EXPECT_EQ(capitalize_first("1a"), "1a");
  EXPECT_EQ(capitalize_first(""), "");
}

class TagDocument : public testing::FreshArchive {};

TEST_F(TagDocument, TrimsCreatesOnceAndIgnoresBlank) {
  {
    auto lock = db_->lock();
    testing::add_source(*lock, "plaud", "plaud");
    testing::add_doc(*lock, "d1", "plaud");
    ASSERT_TRUE(tag_document(*lock, "d1", "  Podcasts \n"));
    ASSERT_TRUE(tag_document(*lock, "d1", "Podcasts"));
    ASSERT_TRUE(tag_document(*lock, "d1", "   "));
  }
  EXPECT_EQ(count("SELECT count(*) FROM tags WHERE name='Podcasts'"), 1);
  EXPECT_EQ(count("SELECT count(*) FROM document_tags WHERE doc_id='d1' AND tag='Podcasts'"), 1);
  EXPECT_EQ(count("SELECT count(*) FROM document_tags"), 1);
}

}  // namespace
}  // namespace bm::store
