// The streamed chat reader against a real loopback server: line and event
// cutting, usage, error texts for the own server and for a cloud vendor, the
// request each back end sends, and cancelling while the server is silent.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "ask/answer_provider.h"
#include "ask/chat_stream.h"
#include "ask/providers.h"
#include "net/transport_error.h"
#include "store/endpoints.h"
#include "store/secret_store_memory.h"
#include "tests/fakes/chat_server.h"
#include "tests/fakes/raw_reply_port.h"

namespace bm::ask {
namespace {

using fakes::ChatServer;
using namespace std::chrono_literals;

// Providers for an own server, for OpenAI and for the back end that the real choice picks are all
// pointed at one scripted server, and their answers, errors and recorded requests are compared
// with exact expectations. A test first hands server_ a reply, then builds a provider and drives
// it through run(), which can also collect what reached the sink. Afterwards it reads the requests
// from seen(), which grows over the whole test, so indexes and counts depend on the earlier runs.
// The providers share secrets_, so a key saved at one step is found by providers built later in
// the same test. Two plain tests need no scripted server: one cleans address details out of client
// errors, the other shows that a missing key is reported before any connection.
class ChatStream : public ::testing::Test {
 protected:
  // Each call builds a fresh provider under the same id "srv", which is why a key saved for "srv"
  // takes effect on the next own(). The model goes in unchanged, so tests can pass padded or blank
  // names.
  OwnServerProvider own(std::string model = "llama3.1") {
    store::ModelEndpoint e;
    e.id = "srv";
    e.base_url = server_.base_url();
    e.model = std::move(model);
    e.context_tokens = 8192;
    return OwnServerProvider(e, store::endpoints::classify(e.base_url).value(), secrets_);
  }
  // Saves the key on each call, so a test that needs it missing has to build its provider another
  // way. The check is an EXPECT because gtest's ASSERT macros return without a value and do not
  // compile in a function that returns one.
  OpenAiCompatibleProvider openai() {
    EXPECT_TRUE(store::store_secret(*secrets_, store::Vendor::Openai, "sk-test"));
    return OpenAiCompatibleProvider(server_.base_url(), "gpt-4.1-mini", store::Vendor::Openai, secrets_);
  }
  // The answer, with what reached the sink piece by piece.
  Result<AnswerOutput> run(const AnswerProvider& p, std::vector<std::string>* pieces = nullptr,
                           const CancelFlag& cancel = CancelFlag()) {
    // The pointer is captured by value and may be null, in which case the text is dropped. Each
    // view is copied into a string of its own, since a string_view owns no bytes.
    return p.answer_with_cancel("SYS", "USER", cancel, [pieces](std::string_view s) {
      if (pieces) pieces->emplace_back(s);
    });
  }
  // Host and port without scheme or path, the form in which error texts name the own server.
  std::string authority() const { return "127.0.0.1:" + std::to_string(server_.port()); }
  // A cloud back end through the real choice, its service address pointed
  // at the loopback server; the key is stored unless `key` is empty.
  AnswerProviderPtr cloud(store::AnswerProviderKind kind, const std::string& key = "sk-test") {
    store::Settings s;
    s.answer_provider = kind;
    // Must agree with the back end picked for `kind`, or the key lands under a vendor that back
    // end does not look up. Kinds other than Anthropic and Groq fall through to Openai, so a new
    // cloud kind needs its own arm.
    store::Vendor v = kind == store::AnswerProviderKind::Anthropic ? store::Vendor::Anthropic
                      : kind == store::AnswerProviderKind::Groq    ? store::Vendor::Groq
                                                                   : store::Vendor::Openai;
    if (!key.empty()) {
      EXPECT_TRUE(store::store_secret(*secrets_, v, key));
    }
    // Three different paths let a test tell from the recorded request which back end sent it. The
    // first two are bases that get "/chat/completions" appended; the Anthropic one is already the
    // full address.
    AnswerAddresses loopback{server_.url("/v1"), server_.url("/openai/v1"), server_.url("/v1/messages")};
    AnswerConsent allowed{{}, {}, true, true};
    auto p = choose_answer_provider(s, allowed, "/none", secrets_, loopback);
    EXPECT_TRUE(p) << p.error().message();
    return std::move(p).value();
  }

  std::shared_ptr<store::MemorySecretStore> secrets_ = std::make_shared<store::MemorySecretStore>();
  ChatServer server_;
};

TEST_F(ChatStream, ReadsEventsWhateverTheirFraming) {
  ChatServer::Reply r;
  std::string e_acute = ChatServer::text_event("caf\u00e9 ");
  size_t split = e_acute.find("\u00e9") + 1;  // inside the two-byte character
  // Beyond plain events, these pieces hold lines to skip without failing: a comment, event and id
  // fields, empty data, text that is not JSON, and JSON without a usable choice. They also pin
  // that a missing space after "data:" and CRLF endings are accepted, that empty content does not
  // reach the sink, and that [DONE] does not end the read, because "after done" and the usage
  // events follow it.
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

// A 200 that carries no answer is the server's failure, said by what came
// back; nothing of it is quoted, for the own server or a cloud vendor.
TEST_F(ChatStream, SuccessWithoutAnAnswerIsAnError) {
  struct Case {
    const char* content_type;
    std::vector<std::string> pieces;
    const char* what;
  };
  // Holds a perfectly readable answer, "Green.", but in the shape of a reply that was not
  // streamed. It must be refused all the same, not quietly used.
  const std::string whole_completion = R"({"choices":[{"message":{"role":"assistant","content":"Green."}}]})";
  // The body counts for more than the declared type: HTML or JSON sent as text/plain is still
  // recognised, even after leading blanks, and a body of nothing but line ends and spaces is
  // empty. A lone [DONE] or a usage event does make it a stream, so those rows get the "no text in
  // it" wording.
  const Case cases[] = {
      {"text/html; charset=utf-8", {"<!DOCTYPE html>\n<html><title>Router login</title>\n", "</html>\n"}, "a web page"},
      {"text/plain", {"  <html>sign in</html>"}, "a web page"},
      {"application/json", {whole_completion}, "JSON without a stream"},
      {"text/plain", {whole_completion + "\n"}, "JSON without a stream"},
      {"text/event-stream", {}, "an empty reply"},
      // Whatever type it claims, a reply with nothing in it is empty.
      {"application/json", {}, "an empty reply"},
      {"application/json", {" \r\n", "\n"}, "an empty reply"},
      {"text/plain", {"OK\n"}, "something that is not a stream of events"},
      {"text/event-stream", {"data: [DONE]\n\n"}, "a stream with no text in it"},
      {"text/event-stream", {ChatServer::usage_event(5, 0), "data: {\"choices\":[{\"delta\":{\"content\":\"\"}}]}\n"},
       "a stream with no text in it"},
  };
  for (const Case& c : cases) {
    ChatServer::Reply r;
    r.pieces = c.pieces;
    r.content_type = c.content_type;
    // One reply serves both runs below, since it stays in force until the next set_reply.
    server_.set_reply(r);
    auto own_out = run(own());
    ASSERT_FALSE(own_out) << c.what;
    EXPECT_EQ(own_out.error().message(), fmt::format("Your server at {}: no answer came back, only {}.", authority(), c.what));
    auto cloud_out = run(openai());
    ASSERT_FALSE(cloud_out) << c.what;
    EXPECT_EQ(cloud_out.error().message(), fmt::format("OpenAI: no answer came back, only {}.", c.what));
  }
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
  // The whole body is compared, so an added, renamed or reordered field fails here. The blanks
  // around the model name must survive, because the name is sent exactly as stored.
  EXPECT_EQ(seen.body,
            R"({"messages":[{"content":"SYS","role":"system"},{"content":"USER","role":"user"}],"model":" llama3.1 ",)"
            R"("stream":true,"stream_options":{"include_usage":true}})");

  // An endpoint key is saved together with the origin it was meant for. Here that origin matches
  // the provider's address, so the next request carries the key.
  ASSERT_TRUE(store::store_endpoint_key(*secrets_, "srv", own().address().origin, "k-123"));
  ASSERT_TRUE(run(own()));
  EXPECT_EQ(server_.seen()[1].authorization, "Bearer k-123");
  // A key saved for another address is never sent.
  ASSERT_TRUE(store::store_endpoint_key(*secrets_, "srv", "http://127.0.0.1:1", "k-old"));
  auto refused = run(own());
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().message().starts_with("The key for this server was saved for ")) << refused.error().message();
  // Still the two earlier requests: the mismatch is found before anything is sent, so the refused
  // run leaves no trace at the server.
  EXPECT_EQ(server_.seen().size(), 2u);
}

// Three blanks count as no model at all, although a padded name such as " llama3.1 " is sent with
// its blanks. The blank check therefore must not trim the stored value. The error is the bare
// constant, with no peer name in front.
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
  // The same 404 body gives "it answered HTTP 404" for the own server and "model not found" for
  // OpenAI. Some statuses have fixed wording that wins even for the cloud: 429 says "rate limited"
  // although the body holds a message. A cloud body that is not JSON falls back to the bare
  // status.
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
  // This relies on the last row being a cloud case. An own-server row at the end would leave a
  // request without a key, since none is saved for "srv" in this test.
  EXPECT_EQ(server_.seen().back().authorization, "Bearer sk-test");
}

TEST_F(ChatStream, ErrorEventsStopTheReadAfterTheTextAlreadyPassedOn) {
  for (bool own_server : {true, false}) {
    // The presence of an "error" member is what ends the read, even when its value is null. With
    // no message to take, the cloud text becomes "stream error".
    for (const std::string& error : {std::string("null"), std::string(R"({"message":"overloaded"})")}) {
      ChatServer::Reply r;
      // The text before the error has already gone to the sink and cannot be taken back, while
      // "never" must not arrive even though it is part of the same reply.
      r.pieces = {ChatServer::text_event("part "), "data: {\"error\":" + error + "}\n", ChatServer::text_event("never")};
      server_.set_reply(r);
      std::vector<std::string> pieces;
      auto out = own_server ? run(own(), &pieces) : run(openai(), &pieces);
      ASSERT_FALSE(out);
      // Unlike HTTP status failures, an error reported inside a cloud stream carries no "OpenAI: "
      // in front. The own server keeps its peer name, and its words are withheld here too.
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
  // The byte FF cannot occur in valid UTF-8. The whole read fails because of it; the bad content
  // is neither skipped nor replaced.
  r.pieces = {"data: {\"choices\":[{\"delta\":{\"content\":\"\xff\"}}]}\n"};
  server_.set_reply(r);
  auto bad = run(own());
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(),
            "Your server at " + authority() + ": its reply could not be read, because it is not valid UTF-8 text.");

  store::ModelEndpoint e;
  e.id = "gone";
  // Nothing is expected to listen on loopback port 1, so the connection is refused at once and no
  // timeout has to run out.
  e.base_url = "http://127.0.0.1:1/v1";
  e.model = "m";
  OwnServerProvider gone(e, store::endpoints::classify(e.base_url).value(), secrets_);
  auto out = run(gone);
  ASSERT_FALSE(out);
  // The peer name says where; the client's own words ("Failed to connect to
  // 127.0.0.1 port 1 ...") are told plainly.
  EXPECT_EQ(out.error().message(), "Your server at 127.0.0.1:1: the connection was refused; is the server running, and on that port?");

  // A reply that breaks off after its first event is named the same way.
  bm::testing::RawReplyPort breaks_off("HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nContent-Length: 500\r\n\r\n" +
                                       ChatServer::text_event("half "));
  e.base_url = breaks_off.url("/v1");
  OwnServerProvider broken(e, store::endpoints::classify(e.base_url).value(), secrets_);
  std::vector<std::string> pieces;
  // The header promises 500 bytes and far fewer arrive, which is how the client can tell a cut
  // reply from a finished one. The complete first event is still passed on before the failure.
  auto cut = run(broken, &pieces);
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().message(), "Your server at " + e.base_url.substr(7, e.base_url.size() - 10) +
                                       ": the reply broke off before the end");
  EXPECT_EQ(pieces, std::vector<std::string>{"half "});
}

TEST(ChatStreamPieces, ClientErrorsLoseTheAddressHostAndPort) {
  struct Case {
    const char* url;
    const char* text;
    const char* want;
  };
  // The rows cover the forms an address can take in a message: host and port as words, host:port,
  // a quoted host, the complete URL, and an IPv6 host that has brackets in the URL but none in the
  // text. Port 443 is matched although the https URL does not spell it out. A complete URL
  // disappears entirely, which leaves the trailing blank in the "Recv failure" row, and an empty
  // URL changes nothing.
  const Case cases[] = {
      {"http://127.0.0.1:9/v1/chat/completions",
       "Failed to connect to 127.0.0.1 port 9 after 1 ms: Couldn't connect to server",
       "Failed to connect to the server after 1 ms: Couldn't connect to server"},
      {"https://api.openai.com/v1/chat/completions", "Could not resolve host: api.openai.com",
       "Could not resolve host"},
      {"https://api.openai.com/v1/chat/completions", "Failed to connect to api.openai.com port 443 after 3 ms: x",
       "Failed to connect to the server after 3 ms: x"},
      {"http://[::1]:8080/v1/chat/completions", "Failed to connect to ::1 port 8080 after 0 ms: Connection refused",
       "Failed to connect to the server after 0 ms: Connection refused"},
      {"https://models.example.com/v1/x", "SSL: no alternative certificate subject name matches target host name "
       "'models.example.com'", "SSL: no alternative certificate subject name matches target host name 'the server'"},
      {"http://user@box:11434/v1/x", "Recv failure from box:11434 at http://user@box:11434/v1/x",
       "Recv failure from the server at "},
      // A one-letter host leaves the words that hold that letter alone.
      {"http://a:1/v1", "Failed to connect to a port 1 after 2 ms: bad reply", "Failed to connect to the server after 2 ms: bad reply"},
      {"", "Failed to connect", "Failed to connect"},
  };
  // The message comes first and the URL second, the reverse of the order in Case. Both are
  // strings, so swapping them would still compile.
  for (const Case& c : cases) EXPECT_EQ(net::without_address(c.text, c.url), c.want) << c.text;
}

TEST_F(ChatStream, CancelEndsTheReadWhileTheServerIsSilent) {
  ChatServer::Reply r = ChatServer::answer({"first ", "second"});
  // Counts from zero: the server sends piece 0, "first ", and then waits at its gate before piece
  // 1.
  r.wait_before = 1;
  server_.set_reply(r);
  CancelFlag cancel;
  // Atomic because the sink raises it on this thread while the canceller polls it from another.
  std::atomic<int> received{0};
  // Cancels once the server is waiting at its gate and the first piece has reached the sink.
  // Cancelling earlier could stop the call before any text, and the check for "first " would then
  // depend on timing.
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
  // Joined before the ASSERT below, because a failing ASSERT returns from the test, and destroying
  // a thread that is still joinable terminates the whole program.
  canceller.join();
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().kind(), ErrorKind::Cancelled);
  EXPECT_EQ(text, "first ");

  // A flag set before the call: nothing is sent, not even a key read.
  CancelFlag set;
  set.set();
  // Taken as a baseline because the cancelled run above has already left its request in the list.
  size_t before = server_.seen().size();
  EXPECT_EQ(run(openai(), nullptr, set).error().kind(), ErrorKind::Cancelled);
  EXPECT_EQ(server_.seen().size(), before);
}

TEST_F(ChatStream, AnthropicStreamsMessagesEventsWithUsageSplitOverTwoEvents) {
  ChatServer::Reply r;
  // The input count comes from message_start and the final output count from message_delta, so the
  // reader has to merge them: 25 with 1, then 15, gives {25, 15}. Ping and stop events add no
  // text.
  r.pieces = {
      "event: message_start\ndata: {\"type\":\"message_start\",\"message\":{\"usage\":{\"input_tokens\":25,"
      "\"output_tokens\":1}}}\n\n",
      ChatServer::messages_text_event("Hel"),
      "event: ping\ndata: {\"type\": \"ping\"}\n\n",
      ChatServer::messages_text_event("lo"),
      "event: message_delta\ndata: {\"type\":\"message_delta\",\"delta\":{\"stop_reason\":\"max_tokens\"},"
      "\"usage\":{\"output_tokens\":15}}\n\n",
      "event: message_stop\ndata: {\"type\":\"message_stop\"}\n\n",
  };
  server_.set_reply(r);
  std::vector<std::string> pieces;
  // The pointer returned by cloud() is a temporary that lives until the end of this statement, so
  // the provider outlasts the call made on it.
  auto out = run(*cloud(store::AnswerProviderKind::Anthropic, "sk-ant"), &pieces);
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(pieces, (std::vector<std::string>{"Hel", "lo"}));
  EXPECT_EQ(out->text, "Hello");  // cut off at the token limit: still an answer
  EXPECT_EQ(out->usage, (TokenUsage{25, 15}));
  ASSERT_EQ(server_.seen().size(), 1u);
  auto seen = server_.seen()[0];
  EXPECT_EQ(seen.path, "/v1/messages");
  EXPECT_EQ(seen.api_key, "sk-ant");
  EXPECT_EQ(seen.anthropic_version, "2023-06-01");
  EXPECT_EQ(seen.content_type, "application/json");
  // The key travels in its own header here, so an Authorization header would mean the
  // chat-completions way of sending it had been used.
  EXPECT_EQ(seen.authorization, std::nullopt);
  // The system text is a top-level field and not a message, unlike in the chat-completions body,
  // and a max_tokens value is sent along.
  EXPECT_EQ(seen.body,
            R"({"max_tokens":2048,"messages":[{"content":"USER","role":"user"}],"model":"claude-haiku-4-5-20251001",)"
            R"("stream":true,"system":"SYS"})");
}

TEST_F(ChatStream, GroqAndOpenAiGoToTheirOwnPathsWithTheirOwnKeys) {
  ChatServer::Reply r = ChatServer::answer({"ok"});
  r.pieces.push_back(ChatServer::usage_event(10, 5));  // usage only in the last event
  server_.set_reply(r);
  auto groq = run(*cloud(store::AnswerProviderKind::Groq, "gsk-1"));
  ASSERT_TRUE(groq) << groq.error().message();
  EXPECT_EQ(groq->usage, (TokenUsage{10, 5}));
  auto openai = run(*cloud(store::AnswerProviderKind::Openai, "sk-2"));
  ASSERT_TRUE(openai) << openai.error().message();
  // Read after both runs, so index 0 is the Groq request and index 1 the OpenAI one.
  auto seen = server_.seen();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].path, "/openai/v1/chat/completions");
  EXPECT_EQ(seen[0].authorization, "Bearer gsk-1");
  EXPECT_TRUE(seen[0].body.find(R"("model":"llama-3.3-70b-versatile")") != std::string::npos) << seen[0].body;
  EXPECT_EQ(seen[1].path, "/v1/chat/completions");
  EXPECT_EQ(seen[1].authorization, "Bearer sk-2");
}

TEST_F(ChatStream, CloudFailureTextsNameTheVendorAndItsMessage) {
  using K = store::AnswerProviderKind;
  struct Case {
    K kind;
    int status;
    std::string body;
    std::string expect;
  };
  const std::string error_json = R"({"error":{"type":"invalid_request_error","message":"model: unknown"}})";
  // For 401, 403, 429 and 529 the status decides the text, whether or not the body has a message.
  // For 400 and 404 the vendor's message is used if "error" is an object that holds one; a plain
  // string or an HTML page gives the bare status. The second colon in "Anthropic: model: unknown"
  // belongs to the message itself.
  const Case cases[] = {
      {K::Anthropic, 401, error_json, "Anthropic: the key was rejected"},
      {K::Anthropic, 403, "", "Anthropic: the key was rejected"},
      {K::Anthropic, 429, error_json, "Anthropic: rate limited"},
      {K::Anthropic, 529, error_json, "Anthropic: the service is having trouble"},
      {K::Anthropic, 400, error_json, "Anthropic: model: unknown"},
      {K::Groq, 429, "", "Groq: rate limited"},
      {K::Groq, 404, "<html><body>Not Found</body></html>", "Groq: HTTP 404"},
      {K::Openai, 404, error_json, "OpenAI: model: unknown"},
      {K::Openai, 400, R"({"error":"plain text"})", "OpenAI: HTTP 400"},
      {K::Openai, 302, "", "OpenAI: it answered with a redirect, which Brindlemoor does not follow"},
  };
  for (const auto& c : cases) {
    ChatServer::Reply r;
    r.status = c.status;
    r.pieces = {c.body};
    server_.set_reply(r);
    auto out = run(*cloud(c.kind));
    ASSERT_FALSE(out) << c.expect;
    EXPECT_EQ(out.error().message(), c.expect);
  }
}

TEST_F(ChatStream, AnthropicErrorEventAfterTextEndsTheAnswer) {
  ChatServer::Reply r;
  r.pieces = {ChatServer::messages_text_event("part "),
              "event: error\ndata: {\"type\":\"error\",\"error\":{\"type\":\"overloaded_error\",\"message\":"
              "\"Overloaded\"}}\n\n",
              ChatServer::messages_text_event("never")};
  server_.set_reply(r);
  std::vector<std::string> pieces;
  auto out = run(*cloud(store::AnswerProviderKind::Anthropic), &pieces);
  ASSERT_FALSE(out);
  // The vendor's words stand alone, without the "Anthropic: " that failures by HTTP status get.
  EXPECT_EQ(out.error().message(), "Overloaded");
  EXPECT_EQ(pieces, std::vector<std::string>{"part "});
}

TEST_F(ChatStream, MissingCloudKeysFailBeforeAnyTraffic) {
  using K = store::AnswerProviderKind;
  for (auto [kind, name] : {std::pair{K::Anthropic, "Anthropic"}, std::pair{K::Openai, "OpenAI"}, std::pair{K::Groq, "Groq"}}) {
    // An empty key stores nothing, yet the choice still yields a provider. The gap shows up in
    // check_ready(), and the same text comes back from an actual call.
    auto p = cloud(kind, "");
    EXPECT_EQ(p->check_ready().error().message(), std::string("no credential stored for ") + name);
    auto out = run(*p);
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().message(), std::string("no credential stored for ") + name);
  }
  EXPECT_TRUE(server_.seen().empty());
}

TEST_F(ChatStream, OversizeLinesAndAnswersAreStopped) {
  // A line that never ends, and an answer of many fair-sized lines.
  ChatServer::Reply long_line;
  // 2 << 20 is 2,097,152 bytes of content with neither a closing quote nor a newline. That passes
  // the 1 MB allowed for one line, so the reader must give up without waiting for the line to end.
  long_line.pieces = {"data: {\"choices\":[{\"delta\":{\"content\":\"" + std::string(2 << 20, 'x')};
  ChatServer::Reply long_answer;
  // 512 << 10 is 524,288 bytes, so each line stays under the line limit, but nine of them make
  // 4,718,592 bytes, more than the 4 MB (4,194,304) allowed for an answer.
  for (int i = 0; i < 9; ++i) long_answer.pieces.push_back(ChatServer::text_event(std::string(512 << 10, 'y')));
  for (auto [reply, mb] : {std::pair{long_line, 1}, std::pair{long_answer, 4}}) {
    server_.set_reply(reply);
    size_t received = 0;
    auto out = own().answer("SYS", "USER", [&received](std::string_view s) { received += s.size(); });
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().message(),
              fmt::format("Your server at {}: it sent more than {} MB, so the answer was stopped.", authority(), mb));
    // Pieces may reach the sink before the limit is hit, but their total must stay within the cap.
    EXPECT_LE(received, kMaxAnswerBytes);
  }
}

TEST_F(ChatStream, SilenceLimitCountsFromTheSendAndEveryByteResetsIt) {
  // Silent before the status line, then silent after a first piece.
  ChatServer::Reply before_head = ChatServer::answer({"never"});
  before_head.wait_before_head = true;
  ChatServer::Reply after_piece = ChatServer::answer({"first ", "never"});
  after_piece.wait_before = 1;
  for (const auto& reply : {before_head, after_piece}) {
    server_.set_reply(reply);
    auto p = own();
    // Shortens the wait for the test. The expected message still says "1 minute", so that wording
    // is fixed and does not follow the limit set here.
    p.set_silence_limit(300ms);
    auto started = std::chrono::steady_clock::now();
    auto out = run(p);
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().message(),
              "Your server at " + authority() + ": it sent nothing for 1 minute, so Brindlemoor stopped waiting.");
    // A generous bound for slow machines, yet far below a minute, so it fails if the shortened
    // limit is ignored.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
  }
  server_.open_gate();
  // Pieces 150 ms apart take longer than the limit in all, but never fall silent that long.
  ChatServer::Reply trickle = ChatServer::answer({"a", "b", "c", "d"});
  // Four pieces have three gaps between them, 3 x 150 = 450 ms, which exceeds the 400 ms limit set
  // below, while each single gap stays well under it. A limit on the total time would fail this
  // answer.
  trickle.pause = 150ms;
  server_.set_reply(trickle);
  auto p = own();
  p.set_silence_limit(400ms);
  auto out = run(p);
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(out->text, "abcd");
}

TEST(ChatStreamPieces, NoKeyMeansNoRequest) {
  auto secrets = std::make_shared<store::MemorySecretStore>();
  OpenAiCompatibleProvider p("http://127.0.0.1:1/v1", "m", store::Vendor::Openai, secrets);
  // The null sink is no obstacle, as no text arrives. With nothing expected on port 1, a
  // connection attempt would give a different error, so the credential text shows that the key is
  // checked first.
  auto out = p.answer("s", "u", nullptr);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().message(), "no credential stored for OpenAI");
}

}  // namespace
}  // namespace bm::ask
