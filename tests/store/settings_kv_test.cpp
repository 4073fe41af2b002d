/*
 * Checks the two key-value tables, settings and meta, through their get and set functions. Writing
 * an existing key replaces its value, and integers in meta are kept as text and parsed on reading.
 * A missing key or text that is not an integer gives an empty result, whereas a database failure
 * gives an error.
 */
#include "store/settings_kv.h"

#include "tests/store/store_test_util.h"

namespace bm::store {
namespace {

using testing::count_rows;
using testing::exec_or_throw;

using SettingsKv = testing::FreshArchive;

TEST_F(SettingsKv, UpsertKeepsOneRowPerKey) {
  auto lock = db_->lock();
  // The outer result is a success; only the value inside it is absent.
  EXPECT_EQ(*settings_kv_get(*lock, "settings"), std::nullopt);
  ASSERT_TRUE(upsert_setting(*lock, "settings", "{\"a\":1}"));
  ASSERT_TRUE(upsert_setting(*lock, "settings", "{\"a\":2}"));
  EXPECT_EQ(*settings_kv_get(*lock, "settings"), "{\"a\":2}");
  EXPECT_EQ(count_rows(*lock, "SELECT COUNT(*) FROM settings WHERE k = 'settings'"), 1);

  ASSERT_TRUE(meta_set(*lock, "embed_model", "bge"));
  ASSERT_TRUE(meta_set(*lock, "embed_model", "bge-2"));
  EXPECT_EQ(*meta_get(*lock, "embed_model"), "bge-2");
  EXPECT_EQ(*meta_get(*lock, "missing"), std::nullopt);
  EXPECT_EQ(count_rows(*lock, "SELECT COUNT(*) FROM meta WHERE k = 'embed_model'"), 1);
}

TEST_F(SettingsKv, MetaIntegersReadStrictly) {
  struct Case {
    const char* stored;
    std::optional<int64_t> read;
  };
  // Accepted are one optional sign and then digits only, within the signed 64-bit range.
  // 9223372036854775807 is read, and one more gives no value instead of wrapping or clamping.
  const Case cases[] = {
      {"+5", 5},
      {"-0", 0},
      {"-12", -12},
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
      {"", std::nullopt},
      {"-", std::nullopt},
      {"+", std::nullopt},
      {" 12", std::nullopt},
      {"12 ", std::nullopt},
      {"12a", std::nullopt},
      {"1.0", std::nullopt},
      {"9223372036854775808", std::nullopt},
      {"-9223372036854775809", std::nullopt},
      {"+-1", std::nullopt},
  };
  auto lock = db_->lock();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stored);
    ASSERT_TRUE(meta_set(*lock, "chunk_count", c.stored));
    auto r = meta_get_i64(*lock, "chunk_count");
    // Unparsable text is still a successful read, so callers must check the inner value too.
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, c.read);
    EXPECT_EQ(*meta_get(*lock, "chunk_count"), c.stored);  // the text itself stays
  }
  EXPECT_EQ(*meta_get_i64(*lock, "never-written"), std::nullopt);

  // Written integers must use the plain decimal form that the strict reader accepts, down to the
  // lowest value.
  for (int64_t v : {int64_t{-7}, int64_t{0}, int64_t{42}, INT64_MIN}) {
    ASSERT_TRUE(meta_set_i64(*lock, "doc_count", v));
    EXPECT_EQ(*meta_get(*lock, "doc_count"), std::to_string(v));
    EXPECT_EQ(*meta_get_i64(*lock, "doc_count"), v);
  }
}

TEST_F(SettingsKv, DatabaseFailureIsDbError) {
  auto lock = db_->lock();
  // Dropping the table makes both the read and the write fail inside SQLite.
  exec_or_throw(*lock, "DROP TABLE meta");
  auto r = meta_get(*lock, "chunk_count");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "database: no such table: meta");
  auto w = meta_set_i64(*lock, "chunk_count", 1);
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().kind(), ErrorKind::Db);
}

}  // namespace
}  // namespace bm::store
