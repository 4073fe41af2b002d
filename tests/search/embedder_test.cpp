// The embedder slots: empty at first, written together, and read as handles
// of the caller's own that outlive a reinstallation.
#include "search/embedder.h"

#include <gtest/gtest.h>

#include "tests/search/search_archive.h"

namespace bm::search {
namespace {

using testing::HashedEmbedder;

class EmbedderSlotsTest : public testing::SearchArchive {};

TEST_F(EmbedderSlotsTest, HandlesOutliveAReinstallation) {
  EXPECT_EQ(installed_embedder(), nullptr);
  EXPECT_TRUE(std::holds_alternative<std::monostate>(active_embedder()));

  auto first = std::make_shared<HashedEmbedder>();
  install_embedder(ActiveOwnServer{first, store::endpoints::EndpointClass::Loopback}, first);
  EmbedderHandle held = installed_embedder();
  EXPECT_EQ(held, first);
  auto active = active_embedder();
  ASSERT_TRUE(std::holds_alternative<ActiveOwnServer>(active));
  EXPECT_EQ(std::get<ActiveOwnServer>(active).endpoint_class, store::endpoints::EndpointClass::Loopback);

  auto second = std::make_shared<HashedEmbedder>(HashedEmbedder::Fault::None, 16);
  install_embedder(ActiveLocal{"small"}, second);
  first.reset();
  // The earlier handle still works while the slots hold the new embedder.
  ASSERT_TRUE(held->embed_query("still here"));
  EXPECT_EQ(held->dims(), 384u);
  EXPECT_EQ(installed_embedder()->dims(), 16u);
  EXPECT_EQ(std::get<ActiveLocal>(active_embedder()).model_id, "small");
}

}  // namespace
}  // namespace bm::search
