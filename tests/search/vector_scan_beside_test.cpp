// The meaning arm's scan beside the search's other work: it scans the query
// vector once it is handed over and a hold offers a plan, answers none when
// the vector has not come (or its embedding failed) by the time the plan is
// taken back, and scans a later hold's plan once the vector comes.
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
    bool thread;  // the scan's own thread started (else the caller scans)
    // Done with the handoff after the plan was offered: none leaves it waiting.
    std::function<void(QueryVectorHandoff&)> hand_over;
    std::optional<std::vector<int64_t>> scanned;
  };
  const auto put = [&](QueryVectorHandoff& h) { h.put(**qv); };
  const std::vector<Case> cases = {
      {"handed over", false, true, put, *nearest},
      {"handed over from another thread", false, true,
       [&](QueryVectorHandoff& h) { std::thread([&] { h.put(**qv); }).join(); }, *nearest},
      {"no thread to be had", false, false, put, *nearest},
      {"never comes", false, true, [](QueryVectorHandoff&) {}, std::nullopt},
      {"embedding failed", false, true, [](QueryVectorHandoff& h) { h.put(std::nullopt); }, std::nullopt},
      {"re-ranking plan", true, true, put, std::nullopt},
  };
  for (const auto& c : cases) {
    auto plan = plan_vector_arm(*lock, *e, c.large, clause, clause.unrestricted);
    EXPECT_EQ(plan.step, c.large ? VectorArmPlan::Step::Rerank : VectorArmPlan::Step::Scan) << c.name;
    auto handoff = std::make_shared<QueryVectorHandoff>();
    VectorScanBeside beside(handoff);
    if (c.thread) beside.start();
    auto offer = beside.offer(plan);
    c.hand_over(*handoff);
    EXPECT_EQ(offer.take(), c.scanned) << c.name;
    EXPECT_EQ(offer.take(), std::nullopt) << c.name << ": taken once";
  }

  // The vector comes between two holds: the first takes its plan back
  // unscanned, the waiting thread scans the second's.
  auto handoff = std::make_shared<QueryVectorHandoff>();
  VectorScanBeside beside(handoff);
  beside.start();
  {
    auto first = plan_vector_arm(*lock, *e, false, clause, clause.unrestricted);
    auto offer = beside.offer(first);
    EXPECT_EQ(offer.take(), std::nullopt);
  }
  put(*handoff);
  auto second = plan_vector_arm(*lock, *e, false, clause, clause.unrestricted);
  {
    auto offer = beside.offer(second);
    EXPECT_EQ(offer.take(), *nearest);
  }
}

}  // namespace
}  // namespace bm::search
