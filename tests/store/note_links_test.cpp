/*
 * Stores links between notes and reads them back from both ends, checking order, titles and
 * whether the target can still be opened. The link rows hold just two ids and a time, so the
 * expected titles and availability have to come from the documents added first.
 */
#include "store/note_links.h"

#include "tests/store/library_fixture.h"
#include "tests/store/store_test_util.h"

namespace bm::store {
namespace {

using testing::add_doc;
using testing::add_source;
using testing::DocSpec;
using testing::run_sql;

using NoteLinks = testing::FreshArchive;

void link(Connection& conn, const std::string& from, const std::string& to, int64_t at) {
  run_sql(conn, "INSERT INTO note_links (from_doc_id, to_doc_id, created_at) VALUES (?1, ?2, ?3)",
          from, to, at);
}

TEST_F(NoteLinks, LinksAndBacklinksWithAvailability) {
  auto lock = db_->lock();
  add_source(*lock, "authored", "authored");
  for (const char* id : {"a", "b", "e"}) add_doc(*lock, id, "authored", DocSpec{.title = std::string("Note ") + id});
  add_doc(*lock, "t", "authored", DocSpec{.title = "Trashed", .deleted_at = 5});
  // Times run 20, 10, 30 on purpose: the expected order b, t, deleted follows created_at and
  // matches neither insertion order nor id order.
  link(*lock, "a", "t", 20);
  link(*lock, "a", "b", 10);
  link(*lock, "a", "deleted", 30);  // the linked note was purged from the archive
  link(*lock, "e", "b", 40);

  auto from = note_links_from(*lock, "a");
  ASSERT_TRUE(from) << from.error().message();
  EXPECT_EQ(*from, (std::vector<NoteLink>{
                       {"a", "b", "Note a", "Note b", true},
                       {"a", "t", "Note a", "Trashed", false},
                       {"a", "deleted", "Note a", std::nullopt, false},
                   }));
  // The last entry is the purged target; its absent title must be written as null, not left out.
  EXPECT_EQ(json_text(serialize_note_link({from->back()})),
            R"([{"fromDocId":"a","toDocId":"deleted","fromTitle":"Note a","toTitle":null,"targetAvailable":false}])");

  auto back = note_backlinks(*lock, "b");
  ASSERT_TRUE(back) << back.error().message();
  ASSERT_EQ(back->size(), 2u);
  EXPECT_EQ((*back)[0].from_doc_id, "e") << "newest first";
  EXPECT_EQ((*back)[1].from_doc_id, "a");
  EXPECT_TRUE((*back)[0].target_available);

  // Note a has outgoing links only, which gives a successful empty list, not an error.
  auto none = note_backlinks(*lock, "a");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

}  // namespace
}  // namespace bm::store
