// The cloud page reader against a loopback stand-in for the Messages API:
// the request byte for byte (prompt, headers, Base64 image), the key read
// afresh and kept from other origins, the image checks before sending, and
// every reply shape mapped to its text or message.
#include "ink/cloud_page_reader.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

#include "core/json.h"
#include "store/secret_store_memory.h"
#include "tests/fakes/loopback_server.h"

namespace bm::ink {
namespace {

// The server's handlers append requests on their own thread while the test body reads them, so
// both sides go through the mutex.
struct Seen {
  std::mutex mu;
  std::vector<httplib::Request> requests;
  void add(const httplib::Request& r) {
    std::lock_guard lock(mu);
    requests.push_back(r);
  }
  // Returns a copy made under the lock, so a later push_back cannot move the request away from the
  // caller. At least one request must have arrived first: back() on an empty vector is undefined.
  httplib::Request last() {
    std::lock_guard lock(mu);
    return requests.back();
  }
  size_t count() {
    std::lock_guard lock(mu);
    return requests.size();
  }
};

// The secret store is shared with the reader under test, so a test can replace or delete the key
// after the reader is built and see the effect on its next request. SetUp stores a key, so a test
// that needs none must delete it.
class CloudPageReader : public ::testing::Test {
 protected:
  void SetUp() override {
    secrets_ = std::make_shared<store::MemorySecretStore>();
    ASSERT_TRUE(store::store_secret(*secrets_, store::Vendor::Anthropic, "sk-first"));
  }

  // A server answering every request with `status` and `body`.
  std::unique_ptr<fakes::LoopbackServer> serve(int status, std::string body) {
    // Status and body are captured by value because the handler runs long after serve() has
    // returned. It also holds this to reach seen_, so the server must not outlive the fixture;
    // tests keep it in a local, which goes before the fixture's members do.
    return std::make_unique<fakes::LoopbackServer>([this, status, body](httplib::Server& s) {
      s.Post("/v1/messages", [this, status, body](const httplib::Request& req, httplib::Response& res) {
        seen_.add(req);
        res.status = status;
        res.set_content(body, "application/json");
      });
    });
  }

  std::unique_ptr<AnthropicPageReader> reader(const std::string& base) {
    auto r = build_ink_page_reader(true, "claude-test", secrets_, InkCloudAddresses{base});
    EXPECT_TRUE(r) << r.error().message();
    return std::move(*r);
  }

  std::shared_ptr<store::MemorySecretStore> secrets_;
  Seen seen_;
};

// Built through Json rather than pasted into a literal, so line breaks and quotes in the text are
// escaped properly.
std::string text_reply(const std::string& text) {
  Json block = Json::object();
  block["type"] = "text";
  block["text"] = text;
  Json body = Json::object();
  body["content"] = Json::array({block});
  return json_text(body);
}

std::vector<uint8_t> bytes_of(std::string_view s) { return {s.begin(), s.end()}; }

TEST_F(CloudPageReader, SendsTheExactRequestAndReadsTheKeyForEachOne) {
  // The reply is wrapped in a code fence with a language word; the reader strips both fence lines,
  // which leaves only the two lines expected below.
  auto server = serve(200, text_reply("```text\nDear diary\nit rained\n```"));
  auto r = reader(server->origin());
  EXPECT_EQ(r->vendor(), store::Vendor::Anthropic);
  EXPECT_EQ(r->model(), "claude-test");

  // The padded, upper-case extension is trimmed and lowered before it is mapped, hence image/png
  // in the request.
  auto text = r->transcribe_page(bytes_of("\x89PNG\r\n\x1a\nab"), " PNG ");
  ASSERT_TRUE(text) << text.error().message();
  EXPECT_EQ(*text, "Dear diary\nit rained");

  httplib::Request req = seen_.last();
  EXPECT_EQ(req.get_header_value("x-api-key"), "sk-first");
  EXPECT_EQ(req.get_header_value("anthropic-version"), "2023-06-01");
  EXPECT_EQ(req.get_header_value("content-type"), "application/json");
  EXPECT_EQ(req.get_header_value("user-agent"), "Brindlemoor/0.1");
  auto body = parse_json_strict(req.body);
  ASSERT_TRUE(body);
  // Members in this order, the image block before the prompt.
  std::vector<std::string> keys;
  // Collecting the names in a list makes their order part of the check. Sorted by name, max_tokens
  // would come first, so this also relies on Json keeping the order in which members were parsed.
  for (const auto& [k, v] : body->items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"model", "max_tokens", "messages"}));
  EXPECT_EQ((*body)["model"], "claude-test");
  EXPECT_EQ((*body)["max_tokens"], 8192);
  const Json& message = (*body)["messages"].at(0);
  EXPECT_EQ((*body)["messages"].size(), 1u);
  EXPECT_EQ(message["role"], "user");
  ASSERT_EQ(message["content"].size(), 2u);
  const Json& image = message["content"][0];
  EXPECT_EQ(image["type"], "image");
  EXPECT_EQ(image["source"]["type"], "base64");
  EXPECT_EQ(image["source"]["media_type"], "image/png");
  // The ten bytes sent are 89 50 4E 47 0D 0A 1A 0A 61 62. Nine of them give twelve characters, and
  // the last one gives two more plus the padding "==".
  EXPECT_EQ(image["source"]["data"], "iVBORw0KGgphYg==");
  const Json& prompt = message["content"][1];
  EXPECT_EQ(prompt["type"], "text");
  const std::string sent = prompt["text"].get<std::string>();
  EXPECT_EQ(sent, kPageTranscriptionPrompt);
  // Comparing with the constant alone would still pass after an edit to the constant. The byte
  // count and the fixed beginning and end make such an edit show up here.
  EXPECT_EQ(sent.size(), 911u);
  EXPECT_TRUE(sent.starts_with("Transcribe every handwritten and printed word on this page.\n\nRules:\n1. "));
  EXPECT_TRUE(sent.ends_with("\n7. If the page has no writing on it, output nothing at all."));

  // The key is read again for every request: a replaced key is used at once,
  // a removed one ends the request before it is sent.
  ASSERT_TRUE(store::store_secret(*secrets_, store::Vendor::Anthropic, "sk-second"));
  ASSERT_TRUE(r->transcribe_page(bytes_of("x"), "jpg"));
  EXPECT_EQ(seen_.last().get_header_value("x-api-key"), "sk-second");
  ASSERT_TRUE(store::delete_secret(*secrets_, store::Vendor::Anthropic));
  auto gone = r->transcribe_page(bytes_of("x"), "jpg");
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().message(), "no credential stored for Anthropic");
  // Only the first two calls reached the server; the one without a key failed before sending.
  EXPECT_EQ(seen_.count(), 2u);
}

TEST_F(CloudPageReader, KeyStaysWithTheApiOriginAcrossARedirect) {
  // Starts as true so that the final check cannot pass unless the second server really handled a
  // request and found no key in it.
  std::atomic<bool> key_elsewhere{true};
  fakes::LoopbackServer other([&](httplib::Server& s) {
    s.Post("/v1/messages", [&](const httplib::Request& req, httplib::Response& res) {
      key_elsewhere = req.has_header("x-api-key");
      res.set_content(text_reply("moved"), "application/json");
    });
  });
  // Declared after the other server because its handler refers to that one; locals are destroyed
  // in reverse order, so the target outlives the redirecting server.
  fakes::LoopbackServer api([&](httplib::Server& s) {
    s.Post("/v1/messages", [&](const httplib::Request&, httplib::Response& res) {
      // A 307 makes the client repeat the same method and body. That matters because the target
      // only answers POST.
      res.status = 307;
      res.set_header("Location", other.url("/v1/messages"));
    });
  });
  // 127.0.0.1 and localhost are two origins.
  std::string base = "http://localhost:" + std::to_string(api.port());
  auto text = reader(base)->transcribe_page(bytes_of("x"), "png");
  ASSERT_TRUE(text) << text.error().message();
  // This text comes only from the second server, so it proves the redirect was followed and not
  // merely that no key was seen.
  EXPECT_EQ(*text, "moved");
  EXPECT_FALSE(key_elsewhere);
}

TEST_F(CloudPageReader, ImageIsCheckedBeforeAnythingIsSent) {
  auto server = serve(200, text_reply("ok"));
  auto r = reader(server->origin());
  struct Case {
    size_t size;
    const char* ext;
    std::optional<std::string> error;
  };
  // An absent error means the image is accepted. The limit is inclusive: exactly
  // kMaxPageImageBytes passes and one byte more is refused, though its size still rounds to 5.0 MB
  // in the message. A refused extension is quoted after trimming and lowering, so " TIFF " reads
  // as tiff and an empty one leaves the message starting with a space.
  const std::vector<Case> cases = {
      {0, "png", "the page image is empty"},
      {kMaxPageImageBytes, "png", std::nullopt},
      {kMaxPageImageBytes + 1, "png",
       "the page image is 5.0 MB; render it smaller before sending it to Anthropic (the limit here is 5 MB)"},
      {10, " TIFF ", "tiff is not an image format Anthropic reads (png, jpeg, gif or webp)"},
      {10, "", " is not an image format Anthropic reads (png, jpeg, gif or webp)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    // One server serves the whole table, so each case compares against the count before it instead
    // of a fixed number.
    size_t before = seen_.count();
    // The filler bytes are no real image; only the size and the extension decide the outcome.
    auto got = r->transcribe_page(std::vector<uint8_t>(c.size, 7), c.ext);
    if (c.error) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), *c.error);
      EXPECT_EQ(seen_.count(), before);
    } else {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(seen_.count(), before + 1);
    }
  }

  // A bare extension and a full media type are both accepted in either case, and both jpg
  // spellings become image/jpeg.
  const std::vector<std::pair<const char*, const char*>> types = {
      {" PNG ", "image/png"},   {"image/png", "image/png"},   {"jpg", "image/jpeg"},
      {"JPEG", "image/jpeg"},   {"image/jpg", "image/jpeg"},  {"image/jpeg", "image/jpeg"},
      {"gif", "image/gif"},     {"image/GIF", "image/gif"},   {"webp", "image/webp"},
      {"image/webp", "image/webp"}};
  for (const auto& [ext, type] : types) {
    auto got = page_image_media_type(ext);
    ASSERT_TRUE(got) << ext;
    EXPECT_EQ(*got, type) << ext;
  }
}

TEST_F(CloudPageReader, EveryReplyShapeBecomesItsTextOrMessage) {
  struct Case {
    const char* name;
    int status;
    std::string body;
    // Holds either the expected text or the expected error; for errors only the message is
    // compared, not the kind.
    Result<std::string> want;
  };
  // In the first case the tool_use block is skipped for its type and the third block adds nothing
  // because it has no text, so "ab" and "cd" join as "abcd". An error object counts even under
  // status 200. A fence is removed only when its closing line holds nothing but the fence and
  // blanks: "  ```  " closes it, "```!" does not, and "```a```" has no separate closing line. An
  // empty fence is a success with empty text, not an error.
  const std::vector<Case> cases = {
      {"text blocks joined, others skipped", 200,
       R"({"content":[{"type":"text","text":"ab"},{"type":"tool_use","text":"no"},{"type":"text"},{"type":"text","text":"cd"}]})",
       std::string("abcd")},
      {"error object", 200, R"({"type":"error","error":{"message":"overloaded"}})",
       fail(AppError::msg("Anthropic: overloaded"))},
      {"error object without a message", 200, R"({"type":"error","error":{"message":7}})",
       fail(AppError::msg("Anthropic: no message"))},
      {"refusal without details", 200, R"({"stop_reason":"refusal","content":[]})",
       fail(AppError::msg("Anthropic declined to read this page: no explanation given"))},
      {"refusal with an explanation", 200,
       R"({"stop_reason":"refusal","stop_details":{"explanation":"not allowed"}})",
       fail(AppError::msg("Anthropic declined to read this page: not allowed"))},
      {"no content list", 200, R"({"content":"text"})", fail(AppError::msg("Anthropic: the reply had no content"))},
      {"not JSON", 201, "<html>", fail(AppError::msg("Anthropic: the reply had no content"))},
      {"JSON but not an object", 200, "[1]", fail(AppError::msg("Anthropic: the reply had no content"))},
      {"error status with a message", 529, R"({"type":"error","error":{"message":"Overloaded"}})",
       fail(AppError::msg("Anthropic returned 529: Overloaded"))},
      {"error status without one", 401, "nope", fail(AppError::msg("Anthropic returned 401: no message"))},
      {"fence with a language word", 200, text_reply("```markdown\nline one\n\nline two\r\n  ```  "),
       std::string("line one\n\nline two")},
      {"one fenced line stays", 200, text_reply("```a```"), std::string("```a```")},
      {"closing line must be only the fence", 200, text_reply("```\nx\n```!"), std::string("```\nx\n```!")},
      {"empty fence", 200, text_reply("```\n```"), std::string("")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto server = serve(c.status, c.body);
    auto got = reader(server->origin())->transcribe_page(bytes_of("img"), "png");
    if (c.want) {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(*got, *c.want);
    } else {
      ASSERT_FALSE(got) << *got;
      EXPECT_EQ(got.error().message(), c.want.error().message());
    }
  }
}

TEST_F(CloudPageReader, BuildingChecksConsentThenTheKey) {
  // The key from SetUp is still stored, so this refusal comes from the switch alone.
  auto off = build_ink_page_reader(false, "m", secrets_);
  ASSERT_FALSE(off);
  EXPECT_EQ(off.error().kind(), ErrorKind::ConsentRequired);
  EXPECT_EQ(off.error().message(),
            "Nothing may be sent to Anthropic from this source. Turn that on in Settings, under Sources.");
  ASSERT_TRUE(store::delete_secret(*secrets_, store::Vendor::Anthropic));
  auto no_key = build_ink_page_reader(true, "m", secrets_);
  ASSERT_FALSE(no_key);
  EXPECT_EQ(no_key.error().message(), "no credential stored for Anthropic");
  // The key is already deleted, yet the error kind is Keyring: a store that cannot be read is
  // reported as such, not as a missing credential.
  secrets_->set_unreachable("the keyring is locked");
  auto locked = build_ink_page_reader(true, "m", secrets_);
  ASSERT_FALSE(locked);
  EXPECT_EQ(locked.error().kind(), ErrorKind::Keyring);
}

TEST_F(CloudPageReader, TransportFailureIsANetworkError) {
  // Declared outside the block so the number survives the server. Once the block ends nothing
  // listens on that port, and the connection fails.
  int port = 0;
  {
    auto server = serve(200, "{}");
    port = server->port();
  }
  // The reader itself is built without trouble, since building it contacts no server; the failure
  // appears only when a page is sent.
  auto got = reader("http://127.0.0.1:" + std::to_string(port))->transcribe_page(bytes_of("x"), "png");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind(), ErrorKind::Http);
}

}  // namespace
}  // namespace bm::ink
