/*
 * Drives the command dispatcher without a shell: a typical test binds a lambda to a command name,
 * dispatches a call built around some arguments, and checks what the call's responder received.
 * Some commands answer before dispatch_command returns and others from a task thread, so for the
 * latter a test calls wait_for_tasks before it reads the collected answers without a lock. The
 * tests cover refused names, the exact error texts, exceptions, memory failures, the log entry for
 * slow inline commands, and long waits that must leave the pool free. The last one builds calls by
 * hand to look up states by type.
 */
#include "app/dispatcher.h"

#include <condition_variable>
#include <functional>
#include <mutex>
#include <new>
#include <system_error>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include "tests/store/store_test_util.h"

namespace bm::app {
namespace {

// Collects answers the way the shell's responder would deliver them.
struct Answers {
  // Answers can arrive from several threads at once, so each append to got takes this lock.
  std::mutex mu;
  std::vector<std::pair<bool, Json>> got;
  // The returned closure holds a plain pointer to this object, so an Answers has to outlive each
  // call made with it. Inside a loop that means waiting for the tasks before the iteration ends.
  Responder responder() {
    return [this](bool ok, const Json& payload) {
      std::lock_guard lock(mu);
      got.emplace_back(ok, payload);
    };
  }
};

CommandCall call_of(const std::string& name, Json args, Answers& answers) {
  return CommandCall(name, std::move(args), "main", answers.responder());
}

// Two different refusals: "Search" is no command, since names match by case, while tags_list is a
// known name without a handler. dispatch_command returns false for both and leaves the responder
// alone, so the not-found answer is up to the caller.
TEST(Dispatcher, UnknownOrUnboundNamesAreNotTaken) {
  Dispatcher d(1);
  Answers a;
  EXPECT_FALSE(d.dispatch_command(call_of("Search", Json::object(), a)));
  EXPECT_FALSE(d.dispatch_command(call_of("tags_list", Json::object(), a)))
      << "no handler bound yet";
  EXPECT_TRUE(a.got.empty());
  EXPECT_EQ(Dispatcher::not_found_text("Search"), "Command Search not found");
  EXPECT_FALSE(d.bind("no_such_command", [](CommandCall&) -> Result<Json> { return Json(); }));
}

TEST(Dispatcher, ArgumentErrorsHaveTheExactTexts) {
  struct Case {
    Json args;
    const char* answer;
  };
  // A handler reading the arguments of search: query text, filter, limit count.
  Dispatcher d(1);
  // BM_TRY leaves the handler with the error when an argument cannot be read, so the first bad one
  // decides the answer: query comes before limit.
  ASSERT_TRUE(d.bind("search", [](CommandCall& c) -> Result<Json> {
    BM_TRY(auto q, c.text("query"));
    BM_TRY(auto limit, c.opt_count("limit"));
    return Json{{"query", q}, {"limit", limit ? Json(*limit) : Json(30)}};
  }));
  // A missing key and an explicit null get different texts. For limit, -1 is an integer outside
  // the range of u64 and so an invalid value, while 2.5 already has the wrong type.
  const std::vector<Case> cases = {
      {Json::object(),
       "invalid args `query` for command `search`: command search missing required key query"},
      {Json{{"query", nullptr}},
       "invalid args `query` for command `search`: invalid type: null, expected a string"},
      {Json{{"query", 5}},
       "invalid args `query` for command `search`: invalid type: integer `5`, expected a string"},
      {Json{{"query", "x"}, {"limit", -1}},
       "invalid args `limit` for command `search`: invalid value: integer `-1`, expected u64"},
      {Json{{"query", "x"}, {"limit", 2.5}},
       "invalid args `limit` for command `search`: invalid type: floating point `2.5`, expected "
       "u64"},
  };
  for (const auto& c : cases) {
    Answers a;
    ASSERT_TRUE(d.dispatch_command(call_of("search", c.args, a)));
    d.wait_for_tasks();  // search answers from a task
    ASSERT_EQ(a.got.size(), 1u);
    EXPECT_FALSE(a.got[0].first);
    EXPECT_EQ(a.got[0].second, Json(c.answer)) << json_text(c.args);
  }
  // For an optional argument null counts as absent: opt_count gives no value instead of an error,
  // and the handler fills in 30.
  Answers ok;
  ASSERT_TRUE(d.dispatch_command(call_of("search", Json{{"query", "x"}, {"limit", nullptr}}, ok)));
  d.wait_for_tasks();
  EXPECT_EQ(ok.got.at(0).second, (Json{{"query", "x"}, {"limit", 30}}));

  // A bytes payload has no keys to look up, so the first read by name fails with a text of its
  // own, though the call is still taken.
  Answers bytes;
  ASSERT_TRUE(d.dispatch_command(
      CommandCall("search", BytesPayload{"raw"}, "main", bytes.responder())));
  d.wait_for_tasks();
  EXPECT_EQ(bytes.got.at(0).second,
            Json("invalid args `query` for command `search`: command search expected a value for "
                 "key query but the IPC call used a bytes payload"));
}

TEST(Dispatcher, ListsFlagsAndChannels) {
  // Has no lock, so sent is read only after wait_for_tasks.
  struct Sink : ChannelSink {
    std::vector<std::pair<int64_t, Json>> sent;
    void send(int64_t id, const Json& m) override { sent.emplace_back(id, m); }
  };
  auto sink = std::make_shared<Sink>();
  Dispatcher d(1);
  ASSERT_TRUE(d.bind("document_set_starred", [](CommandCall& c) -> Result<Json> {
    BM_TRY(auto ids, c.text_list("docIds"));
    BM_TRY(bool starred, c.flag("starred"));
    return Json{{"n", ids.size()}, {"starred", starred}};
  }));
  Answers a;
  // The three calls fail on a list element, fail on the flag (1 does not pass for true) and
  // succeed. No wait follows because this command answers during dispatch, which also keeps got in
  // the order of the calls.
  d.dispatch_command(call_of("document_set_starred", Json{{"docIds", {"a", 3}}, {"starred", true}}, a));
  d.dispatch_command(call_of("document_set_starred", Json{{"docIds", {"a", "b"}}, {"starred", 1}}, a));
  d.dispatch_command(call_of("document_set_starred", Json{{"docIds", {"a", "b"}}, {"starred", false}}, a));
  ASSERT_EQ(a.got.size(), 3u);
  EXPECT_EQ(a.got[0].second, Json("invalid args `docIds` for command `document_set_starred`: "
                                  "invalid type: integer `3`, expected a string"));
  EXPECT_EQ(a.got[1].second, Json("invalid args `starred` for command `document_set_starred`: "
                                  "invalid type: integer `1`, expected a boolean"));
  EXPECT_EQ(a.got[2].second, (Json{{"n", 2}, {"starred", false}}));

  ASSERT_TRUE(d.bind("ask_start", [](CommandCall& c) -> Result<Json> {
    // The argument carries just the channel's number, 7. Messages sent on it reach the sink given
    // to the CommandCall under that number, while the handler's return value goes to the
    // responder.
    BM_TRY(Channel ch, c.channel("channel"));
    ch.send(Json{{"type", "nothing"}});
    return Json("request-1");
  }));
  Answers streamed;
  d.dispatch_command(CommandCall("ask_start", Json{{"channel", 7}}, "main", streamed.responder(), sink));
  d.wait_for_tasks();
  ASSERT_EQ(sink->sent.size(), 1u);
  EXPECT_EQ(sink->sent[0].first, 7);
  EXPECT_EQ(streamed.got.at(0).second, Json("request-1"));
}

TEST(Dispatcher, TaskCommandsAnswerFromThePoolAndErrorsBecomeText) {
  Dispatcher d(2);
  std::thread::id caller = std::this_thread::get_id();
  // Atomic because both calls below may run the handler at the same time on the two pool threads.
  std::atomic<bool> on_other_thread{false};
  ASSERT_TRUE(d.bind("summary_generate", [&](CommandCall& c) -> Result<Json> {
    on_other_thread = std::this_thread::get_id() != caller;
    BM_TRY(auto doc, c.text("docId"));
    return fail(AppError::not_found("document " + doc));
  }));
  Answers a;
  EXPECT_TRUE(d.dispatch_command(call_of("summary_generate", Json::object(), a)))
      << "a task command with a bad argument is still taken";
  EXPECT_TRUE(d.dispatch_command(call_of("summary_generate", Json{{"docId", "d1"}}, a)));
  d.wait_for_tasks();
  EXPECT_TRUE(on_other_thread);
  ASSERT_EQ(a.got.size(), 2u);
  // The two tasks can finish in either order, so the texts are compared as a set and not by
  // position.
  std::set<std::string> texts{a.got[0].second.get<std::string>(), a.got[1].second.get<std::string>()};
  EXPECT_TRUE(texts.count("not found: document d1"));
  EXPECT_TRUE(texts.count("invalid args `docId` for command `summary_generate`: command "
                          "summary_generate missing required key docId"));

  // An exception from an inline handler does not pass out through dispatch_command: it becomes a
  // failed answer with its what() text, readable without a wait.
  ASSERT_TRUE(d.bind("tags_list", [](CommandCall&) -> Result<Json> {
    throw std::runtime_error("boom");
  }));
  Answers thrown;
  EXPECT_TRUE(d.dispatch_command(call_of("tags_list", Json::object(), thrown)));
  EXPECT_EQ(thrown.got.at(0), std::make_pair(false, Json("boom")));
}

// Memory running out in a command, thrown or returned by what it called, is
// answered as that and names the command, never as "std::bad_alloc" or a
// thread's "Resource temporarily unavailable".
TEST(Dispatcher, MemoryRunningOutIsSaidForTheCommand) {
  Dispatcher d(2);
  struct Case {
    const char* command;
    std::function<Result<Json>()> body;
    std::string said;
  };
  const std::string advice = ". Close other programs, or let Brindlemoor use more memory, and try again.";
  // The thrown bad_alloc and the system_error for a refused thread each get a fixed reason, while
  // the returned error keeps the text it was made with. In the answer the reason stands between
  // the command's name and the shared advice.
  const Case cases[] = {
      {"search", []() -> Result<Json> { throw std::bad_alloc(); },
       "There was not enough memory for search: a request for more memory was refused" + advice},
      {"tags_list",
       []() -> Result<Json> { throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again)); },
       "There was not enough memory for tags_list: the system would not start another thread" + advice},
      {"folders_list",
       []() -> Result<Json> { return fail(AppError::out_of_memory("the archive's database could not get the memory it needed")); },
       "There was not enough memory for folders_list: the archive's database could not get the memory it needed" +
           advice},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    ASSERT_TRUE(d.bind(c.command, [&c](CommandCall&) { return c.body(); }));
    Answers a;
    ASSERT_TRUE(d.dispatch_command(call_of(c.command, Json::object(), a)));
    d.wait_for_tasks();
    ASSERT_EQ(a.got.size(), 1u);
    EXPECT_EQ(a.got[0], std::make_pair(false, Json(c.said)));
  }
}

// An inline command holds every call after it: one that ran long is named in
// the log with its time and how much of it was its own work.
TEST(Dispatcher, AnInlineCommandThatHeldTheLoopIsLogged) {
  store::testing::LogCapture log("brindlemoor.app.commands=info");
  Dispatcher d(1);
  ASSERT_TRUE(d.bind("tags_list", [](CommandCall&) -> Result<Json> {
    // sleep_for does not return early, so the handler surely passes the limit. Sleeping takes
    // hardly any processor time, so ms and cpu_ms differ here; the values vary from run to run,
    // and only the presence of the fields is checked.
    std::this_thread::sleep_for(Dispatcher::kSlowInline + std::chrono::milliseconds(5));
    return Json::array();
  }));
  Answers a;
  ASSERT_TRUE(d.dispatch_command(call_of("tags_list", Json::object(), a)));
  ASSERT_EQ(a.got.size(), 1u) << "answered before dispatch returned";
  const std::string text = log.text();
  EXPECT_NE(text.find("a quick command held the command loop command=tags_list ms="), std::string::npos) << text;
  EXPECT_NE(text.find(" cpu_ms="), std::string::npos) << text;
  EXPECT_NE(text.find(" waits="), std::string::npos) << text;
}

// Long waits (a silent model server) run beside the task pool: with more of
// them in flight than the pool has threads, a quick task still answers.
TEST(Dispatcher, LongWaitsNeverHoldTheTaskPool) {
  Dispatcher d(2);
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  int waiting = 0;
  // Blocks until release is set. The wait gives mu back while it sleeps, so the other calls can
  // get in and count themselves.
  auto silent_server = [&](CommandCall&) -> Result<Json> {
    std::unique_lock lock(mu);
    ++waiting;
    cv.notify_all();
    cv.wait(lock, [&] { return release; });
    return Json("late");
  };
  ASSERT_TRUE(d.bind("summary_generate", silent_server, Wait::Long));
  ASSERT_TRUE(d.bind("endpoint_check", silent_server, Wait::Long));
  ASSERT_TRUE(d.bind("key_presence", [](CommandCall&) -> Result<Json> { return Json("quick"); }));
  EXPECT_FALSE(d.bind("tags_list", [](CommandCall&) -> Result<Json> { return Json(); }, Wait::Long))
      << "an inline command stays inline";
  EXPECT_FALSE(d.bind("tags_list", [](CommandCall&) -> Result<Json> { return Json(); }, Wait::Short, Order::AsSent))
      << "an inline command answers before the next call is read: it has no queue to keep in order";

  Answers slow;
  // Four calls per command against a pool of two threads: if long waits used the pool, waiting
  // would stop at 2 and the check below would time out.
  for (int i = 0; i < 8; ++i)
    ASSERT_TRUE(d.dispatch_command(call_of(i % 2 ? "summary_generate" : "endpoint_check", Json::object(), slow)));
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(60), [&] { return waiting == 8; }))
        << "every long wait has a thread of its own";
  }
  // The quick answer is awaited through its own condition variable, because wait_for_tasks would
  // also wait for the eight blocked calls, which cannot end before release is set.
  std::mutex quick_mu;
  std::condition_variable quick_cv;
  std::optional<Json> quick;
  ASSERT_TRUE(d.dispatch_command(CommandCall("key_presence", Json::object(), "main", [&](bool, const Json& p) {
    std::lock_guard lock(quick_mu);
    quick = p;
    quick_cv.notify_all();
  })));
  {
    std::unique_lock lock(quick_mu);
    EXPECT_TRUE(quick_cv.wait_for(lock, std::chrono::seconds(60), [&] { return quick.has_value(); }));
  }
  EXPECT_EQ(quick, Json("quick"));
  {
    // The lock is needed because the long calls are still in flight. An empty list shows that the
    // quick answer overtook all eight.
    std::lock_guard lock(slow.mu);
    EXPECT_TRUE(slow.got.empty());
  }
  {
    std::lock_guard lock(mu);
    // Set under mu, so that no handler can check the flag, miss the change and then sleep through
    // the notification.
    release = true;
    cv.notify_all();
  }
  d.wait_for_tasks();
  EXPECT_EQ(slow.got.size(), 8u);
}

TEST(Dispatcher, StatesAreFetchedByType) {
  struct Counter {
    int n = 41;
  };
  auto states = std::make_shared<StateRegistry>();
  Answers a;
  // The null is the channel sink, and the last argument is the registry that state<Counter>()
  // searches.
  CommandCall before("tags_list", Json::object(), "main", a.responder(), nullptr, states);
  EXPECT_EQ(before.state<Counter>().error().message(),
            "state not managed for field `state` on command `tags_list`");
  EXPECT_TRUE(states->manage(std::make_shared<Counter>()));
  EXPECT_FALSE(states->manage(std::make_shared<Counter>(Counter{7}))) << "the first one stays";
  CommandCall after("tags_list", Json::object(), "main", a.responder(), nullptr, states);
  // 41 and not 7: the registry keeps one object per type, and the refused manage call did not
  // replace it.
  EXPECT_EQ(after.state<Counter>().value()->n, 41);
  after.resolve(Json(1));
  after.resolve(Json(2));
  EXPECT_EQ(a.got.size(), 1u) << "a call is answered once";
}

}  // namespace
}  // namespace bm::app
