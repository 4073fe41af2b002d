// The meaning arm's scan beside the text arms: it scans the query vector as
// soon as it is handed over, and gives up without scanning when the vector
// does not come (or its embedding failed) by the time it is joined.
#include "search/vector_scan_beside.h"

#include <gtest/gtest.h>

#include <thread>

#include "tests/search/search_archive.h"

namespace bm::search {
namespace {

using testing::HashedEmbedder;
using testing::SearchArchive;

class VectorScanBesideTest : public SearchArchive {};

TEST_F(VectorScanBesideTest, ScansWhatIsHandedOverAndNothingOnceGivenUp) {
  for (int i = 0; i < 150; ++i) note({.id = "n" + std::to_string(i)}, fmt::format("alpha w{} w{}", i % 11, i));
  auto e = std::make_shared<HashedEmbedder>();
  embed_all(*e);
  auto qv = query_vector_for(*db_, *e, "alpha w4");
  ASSERT_TRUE(qv && *qv);
  auto lock = db_->lock();
  auto nearest = nearest_stored_vectors(*lock, (*qv)->components, static_cast<size_t>(kVectorArmDepth));
  ASSERT_TRUE(nearest);
  ASSERT_EQ(nearest->size(), 100u);
  const auto clause = search_filter_clause({}, {});

  struct Case {
    std::string name;
    bool large;
    // Done with the handoff after the scan started: none leaves it waiting.
    std::function<void(QueryVectorHandoff&)> hand_over;
    std::optional<std::vector<int64_t>> scanned;
  };
  const std::vector<Case> cases = {
      {"handed over", false, [&](QueryVectorHandoff& h) { h.put(**qv); }, *nearest},
      {"handed over from another thread", false,
       [&](QueryVectorHandoff& h) { std::thread([&] { h.put(**qv); }).join(); }, *nearest},
      {"never comes", false, [](QueryVectorHandoff&) {}, std::nullopt},
      {"embedding failed", false, [](QueryVectorHandoff& h) { h.put(std::nullopt); }, std::nullopt},
      {"re-ranking plan", true, [&](QueryVectorHandoff& h) { h.put(**qv); }, std::nullopt},
  };
  for (const auto& c : cases) {
    auto plan = plan_vector_arm(*lock, *e, c.large, clause, clause.unrestricted);
    EXPECT_EQ(plan.step, c.large ? VectorArmPlan::Step::Rerank : VectorArmPlan::Step::Scan) << c.name;
    auto handoff = std::make_shared<QueryVectorHandoff>();
    VectorScanBeside beside;
    beside.start(plan, handoff);
    c.hand_over(*handoff);
    EXPECT_EQ(beside.join(), c.scanned) << c.name;
    EXPECT_EQ(beside.join(), std::nullopt) << c.name << ": joined once";
  }
}

}  // namespace
}  // namespace bm::search
