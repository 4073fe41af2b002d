// The archive the import tests start from: new, fully migrated, with the
// built-in sources seeded (among them "local-folder", where imports go).
#pragma once

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "store/launch_upkeep.h"
#include "tests/store/store_test_util.h"

namespace bm::settings::testing {

class SeededArchive : public store::testing::FreshArchive {
 protected:
  void SetUp() override {
    FreshArchive::SetUp();
    auto lock = db_->lock();
    auto seeded = store::upkeep_sources(*lock);
    ASSERT_TRUE(seeded) << seeded.error().message();
  }
  // The first column of the first row, as text; "<none>" for NULL or no row.
  std::string text(const std::string& sql) {
    auto lock = db_->lock();
    auto v = lock->query_text(sql);
    if (!v) return "db error: " + v.error().message();
    return v->value_or("<none>");
  }

  std::filesystem::path media_ = tmp_.path() / "media";
};

}  // namespace bm::settings::testing
