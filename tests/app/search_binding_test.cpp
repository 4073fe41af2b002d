// The search command as the program binds it, over a real archive with the
// user's own embedding server on loopback: a search waiting on the server for
// its query's vector holds no other command, and searches answer in the
// order they were sent.
#include <condition_variable>
#include <mutex>
#include <sstream>
#include <vector>

#include <gtest/gtest.h>

#include "app/app_state.h"
#include "app/compose.h"
#include "shell/headless_shell.h"
#include "tests/fakes/embeddings_server.h"
#include "tests/search/own_server_settings.h"
#include "tests/search/search_archive.h"

namespace bm::app {
namespace {

using namespace std::chrono_literals;

// Answers by call, in the order they came, with a wait for a count of them.
struct Answers {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::pair<std::string, Json>> got;  // (call name, answer)
  Responder responder(std::string name) {
    return [this, name](bool ok, const Json& payload) {
      std::lock_guard lock(mu);
      got.emplace_back(name, ok ? payload : Json{{"error", payload}});
      cv.notify_all();
    };
  }
  size_t count() {
    std::lock_guard lock(mu);
    return got.size();
  }
};

// The server holds each request for a query's vector until let go; the
// passages' own requests (none here) would pass.
struct HeldQueries {
  std::mutex mu;
  std::condition_variable cv;
  int arrived = 0;
  int released = 0;
  void on_request() {
    std::unique_lock lock(mu);
    int mine = ++arrived;
    cv.notify_all();
    cv.wait(lock, [&] { return released >= mine; });
  }
  bool wait_arrived(int n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 60s, [&] { return arrived >= n; });
  }
  void release_one() {
    std::lock_guard lock(mu);
    ++released;
    cv.notify_all();
  }
  void release_all() {
    std::lock_guard lock(mu);
    released = 1 << 20;
    cv.notify_all();
  }
};

class SearchBinding : public search::testing::SearchArchive {
 protected:
  void SetUp() override {
    SearchArchive::SetUp();
    int64_t chunk = note({.id = "n1", .title = "Harbour"}, "the harbour crane was moved on tuesday");
    ASSERT_TRUE(search::testing::install_own_server_embedder(*db_, server_.base_url()));
    // A stored vector, so a search asks the server for its query's.
    store_vector(chunk, fakes::EmbeddingsServer::vector_for("the harbour crane", 384));
    requests_before_ = server_.seen().size();
    server_.set_before_reply([this](size_t) { held_.on_request(); });
    bind_program_commands(dispatcher_, shell_);
    states_->manage(new_app_state(db_, tmp_ / "media"));
  }
  void TearDown() override {
    held_.release_all();
    dispatcher_.wait_for_tasks();
    SearchArchive::TearDown();
  }
  void send(const std::string& name, Json args) {
    ASSERT_TRUE(dispatcher_.dispatch_command(
        CommandCall(name, std::move(args), "main", answers_.responder(name), nullptr, states_)));
  }

  size_t requests_before_ = 0;
  HeldQueries held_;
  fakes::EmbeddingsServer server_{384};
  std::istringstream in_;
  std::ostringstream out_;
  std::shared_ptr<shell::Shell> shell_ = std::make_shared<shell::HeadlessShell>(in_, out_);
  std::shared_ptr<StateRegistry> states_ = std::make_shared<StateRegistry>();
  Dispatcher dispatcher_{4};
  Answers answers_;
};

TEST_F(SearchBinding, AQuickCommandIsAnsweredWhileASearchWaitsAndSearchesAnswerInOrder) {
  send("search", Json{{"query", "harbour"}});
  ASSERT_TRUE(held_.wait_arrived(1)) << "the search asked the server for its query's vector";
  send("search", Json{{"query", "crane"}, {"limit", 1}});
  // An inline command answers before dispatch returns: the search is still
  // waiting on the server, and so is the search behind it.
  send("tags_list", Json::object());
  ASSERT_EQ(answers_.count(), 1u);
  EXPECT_EQ(answers_.got[0], (std::pair<std::string, Json>{"tags_list", Json::array()}));

  held_.release_one();
  // The second search reaches the server only once the first has answered.
  ASSERT_TRUE(held_.wait_arrived(2));
  ASSERT_EQ(answers_.count(), 2u);
  held_.release_one();
  dispatcher_.wait_for_tasks();

  ASSERT_EQ(answers_.got.size(), 3u);
  for (size_t i : {1u, 2u}) {
    EXPECT_EQ(answers_.got[i].first, "search");
    ASSERT_TRUE(answers_.got[i].second.is_array()) << json_text(answers_.got[i].second);
    ASSERT_EQ(answers_.got[i].second.size(), 1u);
    EXPECT_EQ(answers_.got[i].second[0]["docId"], "n1");
  }
  // Each answer is its own call's: the first found "harbour" in the title's
  // note, the second was cut to its limit of one and names the crane.
  EXPECT_NE(json_text(answers_.got[1].second).find("<mark>harbour</mark>"), std::string::npos);
  EXPECT_NE(json_text(answers_.got[2].second).find("<mark>crane</mark>"), std::string::npos);
}

TEST_F(SearchBinding, ArgumentErrorsStillAnswerFromTheTask) {
  held_.release_all();
  send("search", Json{{"query", "harbour"}, {"limit", -1}});
  send("search", Json::object());
  dispatcher_.wait_for_tasks();
  ASSERT_EQ(answers_.got.size(), 2u);
  EXPECT_EQ(answers_.got[0].second,
            (Json{{"error", "invalid args `limit` for command `search`: invalid value: integer `-1`, expected u64"}}));
  EXPECT_EQ(answers_.got[1].second,
            (Json{{"error", "invalid args `query` for command `search`: command search missing required key query"}}));
  EXPECT_EQ(server_.seen().size(), requests_before_) << "no search ran";
}

}  // namespace
}  // namespace bm::app
