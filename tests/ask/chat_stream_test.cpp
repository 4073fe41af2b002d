// The streamed chat reader against a real loopback server: line and event
// cutting, usage, error texts for the own server and for a cloud vendor, the
// request each back end sends, and cancelling while the server is silent.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include <nlohmann/json.hpp>

#include "ask/chat_stream.h"
#include "ask/providers.h"
#include "store/endpoints.h"
#include "store/secret_store_memory.h"
#include "tests/fakes/chat_server.h"

namespace bm::ask {
namespace {

using fakes::ChatServer;
using namespace std::chrono_literals;

class ChatStream : public ::testing::Test {
 protected:
  OwnServerProvider own(std::string model = "llama3.1") {
    store::ModelEndpoint e;
    e.id = "srv";
    e.base_url = server_.base_url();
    e.model = std::move(model);
    e.context_tokens = 8192;
    return OwnServerProvider(e, store::endpoints::classify(e.base_url).value(), secrets_);
  }
  OpenAiCompatibleProvider openai() {
    EXPECT_TRUE(store::store_secret(*secrets_, store::Vendor::Openai, "sk-test"));
    return OpenAiCompatibleProvider(server_.base_url(), "gpt-4.1-mini", store::Vendor::Openai, secrets_);
  }
  // The answer, with what reached the sink piece by piece.
  Result<AnswerOutput> run(const AnswerProvider& p, std::vector<std::string>* pieces = nullptr,
                           const CancelFlag& cancel = CancelFlag()) {
    return p.answer_with_cancel("SYS", "USER", cancel, [pieces](std::string_view s) {
      if (pieces) pieces->emplace_back(s);
    });
  }
  std::string authority() const { return "127.0.0.1:" + std::to_string(server_.port()); }

  std::shared_ptr<store::MemorySecretStore> secrets_ = std::make_shared<store::MemorySecretStore>();
  ChatServer server_;
};

TEST_F(ChatStream, ReadsEventsWhateverTheirFraming) {
  ChatServer::Reply r;
  std::string e_acute = ChatServer::text_event("caf\u00e9 ");
  size_t split = e_acute.find("\u00e9") + 1;  // inside the two-byte character
  r.pieces = {
      ": comment\nevent: message\nid: 1\n\n",
      e_acute.substr(0, split),
      e_acute.substr(split),
      "data:{\"choices\":[{\"delta\":{\"content\":\"tight \"}}]}\r\n\r\n",
      "data:\ndata:   \ndata: [DONE]\n",
      "data: not json\ndata: [1,2]\ndata: \"text\"\ndata: {\"choices\":[]}\n",
      "data: {\"choices\":[{\"delta\":{\"content\":\"\"}}]}\n",
      ChatServer::text_event("after done"),
      "data: {\"usage\":{\"prompt_tokens\":12,\"completion_tokens\":3}}\n",
      "data: {\"usage\":{\"input_tokens\":7,\"prompt_tokens\":99,\"output_tokens\":2.5,\"completion_tokens\":4}}\n",
      // The last event has no final newline.
      "data: {\"choices\":[{\"delta\":{\"content\":\"!\"}}]}",
  };
  server_.set_reply(r);
  std::vector<std::string> pieces;
  auto out = run(own(), &pieces);
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(pieces, (std::vector<std::string>{"caf\u00e9 ", "tight ", "after done", "!"}));
  EXPECT_EQ(out->text, "caf\u00e9 tight after done!");
  // Counts only grow: input 12 then 7 keeps 12; output 3 then 4 (2.5 is no integer).
  EXPECT_EQ(out->usage, (TokenUsage{12, 4}));
}

TEST_F(ChatStream, OwnServerRequestCarriesTheModelAsStoredAndNoKeyUnlessSaved) {
  server_.set_reply(ChatServer::answer({"ok"}));
  auto out = run(own(" llama3.1 "));
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(out->usage, std::nullopt);  // no usage reported
  ASSERT_EQ(server_.seen().size(), 1u);
  auto seen = server_.seen()[0];
  EXPECT_EQ(seen.path, "/v1/chat/completions");
  EXPECT_EQ(seen.authorization, std::nullopt);
  EXPECT_EQ(seen.body,
            R"({"messages":[{"content":"SYS","role":"system"},{"content":"USER","role":"user"}],"model":" llama3.1 ",)"
            R"("stream":true,"stream_options":{"include_usage":true}})");

  ASSERT_TRUE(store::store_endpoint_key(*secrets_, "srv", own().address().origin, "k-123"));
  ASSERT_TRUE(run(own()));
  EXPECT_EQ(server_.seen()[1].authorization, "Bearer k-123");
  // A key saved for another address is never sent.
  ASSERT_TRUE(store::store_endpoint_key(*secrets_, "srv", "http://127.0.0.1:1", "k-old"));
  auto refused = run(own());
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().message().starts_with("The key for this server was saved for ")) << refused.error().message();
  EXPECT_EQ(server_.seen().size(), 2u);
}

TEST_F(ChatStream, BlankModelFailsBeforeAnyRequest) {
  auto out = run(own("   "));
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().message(), kNoModelChosenText);
  EXPECT_TRUE(server_.seen().empty());
}

TEST_F(ChatStream, FailureTextsHideTheOwnServersWordsOnly) {
  struct Case {
    int status;
    std::string body;
    bool own_server;
    std::string expect;  // after the peer name and ": "
  };
  const std::string error_json = R"({"error":{"message":"model not found"}})";
  const Case cases[] = {
      {404, error_json, true, "it answered HTTP 404"},
      {500, error_json, true, "the service is having trouble"},
      {401, "", true, "the key was rejected"},
      {302, "", true, "it answered with a redirect, which Brindlemoor does not follow"},
      {404, error_json, false, "model not found"},
      {404, "<html>nope</html>", false, "HTTP 404"},
      {429, error_json, false, "rate limited"},
  };
  for (const auto& c : cases) {
    ChatServer::Reply r;
    r.status = c.status;
    r.pieces = {c.body};
    server_.set_reply(r);
    auto out = c.own_server ? run(own()) : run(openai());
    ASSERT_FALSE(out);
    std::string peer = c.own_server ? "Your server at " + authority() : "OpenAI";
    EXPECT_EQ(out.error().message(), peer + ": " + c.expect) << c.status;
  }
  EXPECT_EQ(server_.seen().back().authorization, "Bearer sk-test");
}

TEST_F(ChatStream, ErrorEventsStopTheReadAfterTheTextAlreadyPassedOn) {
  for (bool own_server : {true, false}) {
    for (const std::string& error : {std::string("null"), std::string(R"({"message":"overloaded"})")}) {
      ChatServer::Reply r;
      r.pieces = {ChatServer::text_event("part "), "data: {\"error\":" + error + "}\n", ChatServer::text_event("never")};
      server_.set_reply(r);
      std::vector<std::string> pieces;
      auto out = own_server ? run(own(), &pieces) : run(openai(), &pieces);
      ASSERT_FALSE(out);
      std::string expect = own_server ? "Your server at " + authority() + ": it reported an error part-way through the answer"
                           : error == "null" ? "stream error"
                                             : "overloaded";
      EXPECT_EQ(out.error().message(), expect);
      EXPECT_EQ(pieces, std::vector<std::string>{"part "});
    }
  }
}

TEST_F(ChatStream, InvalidUtf8AndUnreachableServers) {
  ChatServer::Reply r;
  r.pieces = {"data: {\"choices\":[{\"delta\":{\"content\":\"\xff\"}}]}\n"};
  server_.set_reply(r);
  auto bad = run(own());
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "io: stream did not contain valid UTF-8");

  store::ModelEndpoint e;
  e.id = "gone";
  e.base_url = "http://127.0.0.1:1/v1";
  e.model = "m";
  OwnServerProvider gone(e, store::endpoints::classify(e.base_url).value(), secrets_);
  auto out = run(gone);
  ASSERT_FALSE(out);
  EXPECT_TRUE(out.error().message().starts_with("Your server at 127.0.0.1:1: ")) << out.error().message();
  EXPECT_EQ(out.error().message().find("http://127.0.0.1:1/v1/chat/completions"), std::string::npos);
}

TEST_F(ChatStream, CancelEndsTheReadWhileTheServerIsSilent) {
  ChatServer::Reply r = ChatServer::answer({"first ", "second"});
  r.wait_before = 1;
  server_.set_reply(r);
  CancelFlag cancel;
  std::atomic<int> received{0};
  std::thread canceller([&] {
    ASSERT_TRUE(server_.wait_at_gate());
    while (received.load() == 0) std::this_thread::sleep_for(1ms);
    cancel.set();
  });
  std::string text;
  auto out = own().answer_with_cancel("SYS", "USER", cancel, [&](std::string_view s) {
    text += s;
    ++received;
  });
  canceller.join();
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().kind(), ErrorKind::Cancelled);
  EXPECT_EQ(text, "first ");

  // A flag set before the call: nothing is sent, not even a key read.
  CancelFlag set;
  set.set();
  size_t before = server_.seen().size();
  EXPECT_EQ(run(openai(), nullptr, set).error().kind(), ErrorKind::Cancelled);
  EXPECT_EQ(server_.seen().size(), before);
}

TEST(ChatStreamPieces, NoKeyMeansNoRequest) {
  auto secrets = std::make_shared<store::MemorySecretStore>();
  OpenAiCompatibleProvider p("http://127.0.0.1:1/v1", "m", store::Vendor::Openai, secrets);
  auto out = p.answer("s", "u", nullptr);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().message(), "no credential stored for OpenAI");
}

}  // namespace
}  // namespace bm::ask
