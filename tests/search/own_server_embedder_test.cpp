// The own-server embedder against a loopback /embeddings fake: how texts are
// cut and split into requests, every reply check with its message, the reply
// size limit to the byte, redirects not followed, the key bound to the
// server's origin and kept in memory until the key store changes.
#include "search/own_server_embedder.h"

#include <gtest/gtest.h>

#include "tests/fakes/embeddings_server.h"
#include "store/secret_store_memory.h"

namespace bm::search {
namespace {

using fakes::EmbeddingsServer;

// The parser and width tests need no server, so they pass this fixed label and expect it at the
// start of the messages they compare.
const std::string kLabel = "Your server at h:1";

// The fake server and the secret store are members, so a test starts with no requests seen and no
// key saved, whatever ran before it.
class OwnServerEmbedderTest : public ::testing::Test {
 protected:
  // The embedder takes the store that `secrets` points to at the time of the call, so a test that
  // swaps the store must do so first. The default of 8 dimensions matches the width the fake
  // server is built with; a test that changes one has to change the other.
  std::shared_ptr<OwnServerEmbedder> embedder(size_t dims = 8, std::string prefix = "") {
    store::ModelEndpoint ep;
    ep.id = "ep1";
    ep.base_url = server.base_url();
    ep.embed_model = "nomic";
    ep.embed_passage_prefix = prefix;
    // Kept different from any passage prefix used here, so the text the server saw shows which of
    // the two was applied.
    ep.embed_query_prefix = "q: ";
    auto address = store::endpoints::classify(ep.base_url);
    EXPECT_TRUE(address) << address.error().message();
    return std::make_shared<OwnServerEmbedder>(ep, *address, "nomic", dims, secrets);
  }
  // The port is asked of the running server, since the expected messages must name the one it
  // really listens on.
  std::string label() const { return "Your server at 127.0.0.1:" + std::to_string(server.port()); }

  EmbeddingsServer server{8};
  std::shared_ptr<store::MemorySecretStore> secrets = std::make_shared<store::MemorySecretStore>();
};

TEST_F(OwnServerEmbedderTest, SeventeenTextsMakeRequestsOfSixteenAndOne) {
  auto e = embedder(8, "p: ");
  std::vector<std::string> texts;
  // Seventeen is the smallest count that overflows one request of sixteen, which leaves a last
  // request with a single text.
  for (int i = 0; i < 17; ++i) texts.push_back("text " + std::to_string(i));
  std::vector<std::pair<size_t, size_t>> ranges;
  // The callback is told the range of a request before it is sent, and its status decides whether
  // the request goes out.
  auto out = own_server_embed_batch(*e, texts, e->endpoint().embed_passage_prefix, [&](size_t a, size_t b) {
    ranges.emplace_back(a, b);
    return Status{};
  });
  ASSERT_TRUE(out) << out.error().message();
  // The ends are exclusive: {0, 16} covers texts 0 to 15, and {16, 17} covers text 16 alone.
  EXPECT_EQ(ranges, (std::vector<std::pair<size_t, size_t>>{{0, 16}, {16, 17}}));
  auto seen = server.seen();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].inputs.size(), 16u);
  EXPECT_EQ(seen[1].inputs, std::vector<std::string>{"p: text 16"});
  EXPECT_EQ(seen[0].model, "nomic");
  EXPECT_EQ(seen[0].authorization, "");
  ASSERT_EQ(out->size(), 17u);
  // The fake derives its vector from the text it received, so the expected one is made from the
  // prefixed text. A match at position 5 also shows that results keep the order of the inputs.
  EXPECT_EQ((*out)[5], EmbeddingsServer::vector_for("p: text 5", 8));

  // The callback's error ends the call before that request goes out.
  auto stopped = own_server_embed_batch(*e, texts, "", [](size_t a, size_t) {
    // The first range starts at 0 and passes; the second starts at 16 and is cancelled.
    return a == 16 ? Status(fail(AppError::cancelled())) : Status{};
  });
  EXPECT_EQ(stopped.error(), AppError::cancelled());
  // Two requests from the first call and one from the stopped call make three; a fourth would mean
  // the cancelled range was sent.
  EXPECT_EQ(server.seen().size(), 3u);

  auto q = e->embed_query("find");
  ASSERT_TRUE(q);
  EXPECT_EQ(server.seen().back().inputs, std::vector<std::string>{"q: find"});
}

TEST_F(OwnServerEmbedderTest, InputsAreCutAtACharacterBoundaryAndNeverSplit) {
  auto e = embedder();
  // These texts are exactly as long as an input may be, so they must arrive whole.
  std::vector<std::string> texts(20, std::string(32'768, 'a'));
  // 32,767 ASCII bytes, then a 3-byte character across the 32,768 mark.
  texts.push_back(std::string(32'767, 'b') + "\xE2\x82\xAC" + std::string(7'230, 'c'));
  // The callback may be left empty; the requests then simply run through.
  ASSERT_TRUE(own_server_embed_batch(*e, texts, "", {}));
  auto seen = server.seen();
  ASSERT_EQ(seen.size(), 2u);
  size_t first_bytes = 0;
  for (const auto& s : seen[0].inputs) first_bytes += s.size();
  EXPECT_EQ(seen[0].inputs.size(), 16u);
  // 16 inputs of 32,768 bytes are 524,288 bytes, so a full request of the longest inputs still
  // goes out as one.
  EXPECT_EQ(first_bytes, 524'288u);
  ASSERT_EQ(seen[1].inputs.size(), 5u);
  // The second request holds texts 16 to 20, so its input 3 is text 19, the last of the
  // full-length ones.
  EXPECT_EQ(seen[1].inputs[3].size(), 32'768u);
  // The 3-byte character starts at offset 32,767, so a cut at 32,768 would keep one byte of it and
  // send broken UTF-8. The cut steps back to 32,767 instead, and the rest of the 40,000 bytes is
  // dropped rather than sent as another input.
  EXPECT_EQ(seen[1].inputs[4], std::string(32'767, 'b'));
}

std::string reply(const std::string& items) { return R"({"data":[)" + items + "]}"; }

TEST(ParseEmbeddingsReplyTest, EveryCheckGivesItsText) {
  const std::string numbering = kLabel +
      ": its reply numbered the vectors in a way this app cannot match to the passages it sent. Nothing was "
      "embedded.";
  const std::string unreadable = kLabel +
      ": it answered with something this app could not read as embeddings. Nothing was embedded. Check that "
      "the embedding model id is one this server has.";
  const std::string empty_or_nan = kLabel +
      ": it returned a vector that is empty or not a number. Nothing was embedded — a vector like that would "
      "make search silently return nothing.";
  // `expected` is how many passages were sent, and `check` says whether widths are compared with
  // the archive's. The same empty vector shows the difference: checked, it is reported as 0
  // dimensions against 2; unchecked, as empty. The overflow row uses 1e39, which a double can hold
  // but a float, ending near 3.4e38, cannot.
  struct Case {
    const char* what;
    int status;
    std::string body;
    size_t expected;
    bool check;
    std::string message;
  } cases[] = {
      {"404", 404, "", 1, true, kLabel + ": it answered HTTP 404"},
      {"503", 503, "", 1, true, kLabel + ": the service is having trouble"},
      {"401", 401, "", 1, true, kLabel + ": the key was rejected"},
      {"not utf-8", 200, "\xff\xfe", 1, true, unreadable},
      {"blank", 200, " \n ", 1, true, kLabel + ": it answered 200 with an empty reply. Nothing was embedded."},
      {"not json", 200, "{data", 1, true, unreadable},
      {"no data", 200, R"({"vectors":[]})", 1, true, unreadable},
      {"count", 200, reply(R"({"embedding":[1,2]})"), 2, false,
       kLabel + ": it returned 1 vectors for 2 passages. Nothing was embedded."},
      {"duplicate index", 200, reply(R"({"index":0,"embedding":[1]},{"index":0,"embedding":[2]})"), 2, false,
       numbering},
      {"index = count", 200, reply(R"({"index":1,"embedding":[1]})"), 1, false, numbering},
      {"negative index", 200, reply(R"({"index":-1,"embedding":[1]})"), 1, false, unreadable},
      {"text in vector", 200, reply(R"({"embedding":[1,"2"]})"), 1, false, unreadable},
      {"empty, unchecked", 200, reply(R"({"embedding":[]})"), 1, false, empty_or_nan},
      {"empty, checked", 200, reply(R"({"embedding":[]})"), 1, true,
       kLabel + ": it returned 0-dimensional vectors where this archive is built for 2. Check the connection "
                "again to re-measure it, which rebuilds the index."},
      {"overflow", 200, reply(R"({"embedding":[1e39,1]})"), 1, true, empty_or_nan},
      {"mixed widths", 200, reply(R"({"embedding":[1,2]},{"embedding":[1,2,3]})"), 2, false,
       kLabel + ": it returned vectors of different widths in one reply. Nothing was embedded."},
  };
  for (const auto& k : cases) {
    // The final 2 is the archive's width, the number the checked empty vector's message has to
    // name.
    auto r = parse_embeddings_reply(kLabel, k.status, k.body, k.expected, k.check, 2);
    ASSERT_FALSE(r) << k.what;
    // The whole error is compared, so a reply caught by a different check than the one meant fails
    // here even though it was refused.
    EXPECT_EQ(r.error(), AppError::msg(k.message)) << k.what;
  }
}

TEST(ParseEmbeddingsReplyTest, IndexesPutVectorsInInputOrder) {
  // The vector numbered 1 arrives first and must end up second.
  auto reversed = parse_embeddings_reply(
      kLabel, 200, reply(R"({"index":1,"embedding":[2,2]},{"index":0,"embedding":[1,1]})"), 2, true, 2);
  ASSERT_TRUE(reversed);
  EXPECT_EQ(*reversed, (Vectors{{1, 1}, {2, 2}}));
  // With no numbers in the reply, the order of arrival is all there is to go by, so nothing is
  // moved.
  auto unnumbered = parse_embeddings_reply(kLabel, 200, reply(R"({"embedding":[2,2]},{"embedding":[1,1]})"), 2, true, 2);
  ASSERT_TRUE(unnumbered);
  EXPECT_EQ(*unnumbered, (Vectors{{2, 2}, {1, 1}}));
}

TEST(CheckEmbeddingWidthTest, EightToEightThousandOneHundredNinetyTwo) {
  // Both ends of the range are allowed, so 7 and 8193 are the nearest widths refused.
  EXPECT_FALSE(check_embedding_width(kLabel, 7));
  EXPECT_EQ(check_embedding_width(kLabel, 8), 8u);
  EXPECT_EQ(check_embedding_width(kLabel, 8192), 8192u);
  EXPECT_EQ(check_embedding_width(kLabel, 8193).error().message(),
            kLabel + " said its vectors are 8193 numbers wide, which Brindlemoor cannot build an index for — it "
                     "expects between 8 and 8192. Check the embedding model id.");
}

TEST_F(OwnServerEmbedderTest, RepliesUpToEightMebibytesAreRead) {
  auto e = embedder(8);
  // A valid reply padded with white space to exactly the limit, then one byte more.
  auto padded = [](size_t total) {
    std::string body = reply("{\"index\":0,\"embedding\":[1,2,3,4,5,6,7,8]}");
    // JSON allows white space after the value, so the padding changes the length and nothing else.
    // The subtraction is unsigned: `total` must not be smaller than the body.
    body.append(total - body.size(), ' ');
    return body;
  };
  // `n` numbers the requests from 0, so the first gets a reply of exactly the limit and the next
  // gets one byte more.
  server.set_script([&](size_t n, const std::vector<std::string>&) {
    return EmbeddingsServer::Scripted{200, padded(n == 0 ? kOwnServerReplyBytes : kOwnServerReplyBytes + 1)};
  });
  EXPECT_TRUE(e->embed_passage("a"));
  auto over = e->embed_passage("a");
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message(),
            label() + ": the reply was larger than 8 MB, so it was not read. Nothing was embedded.");
}

TEST_F(OwnServerEmbedderTest, RedirectsAndUnreachableServersAreNotFollowed) {
  fakes::LoopbackServer mover([&](httplib::Server& s) {
    // The redirect points at the fixture's working server, so a client that followed it would
    // leave a request there and succeed.
    s.Post("/v1/embeddings", [&](const httplib::Request&, httplib::Response& res) {
      res.set_redirect(server.base_url() + "/embeddings", 302);
    });
  });
  // No base URL is set here: the embedder sends to the classified address it is given, not to the
  // endpoint's own text.
  store::ModelEndpoint ep;
  ep.id = "ep1";
  auto address = store::endpoints::classify(mover.url("/v1"));
  ASSERT_TRUE(address);
  OwnServerEmbedder e(ep, *address, "nomic", 8, secrets);
  auto r = e.embed_passage("x");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), own_server_label(*address) +
                                     ": it answered with a redirect, which Brindlemoor does not follow");
  EXPECT_TRUE(server.seen().empty());

  // Port 1 on loopback is used as one where nothing listens, so the connection is refused at once
  // instead of timing out.
  auto gone_address = store::endpoints::classify("http://127.0.0.1:1/v1");
  OwnServerEmbedder gone(ep, *gone_address, "nomic", 8, secrets);
  auto unreachable = gone.embed_passage("x");
  ASSERT_FALSE(unreachable);
  // The address is named once, by the label; the client's words lose theirs.
  EXPECT_TRUE(unreachable.error().message().starts_with("Your server at 127.0.0.1:1: the connection was refused; is the server running, and on that port?"))
      << unreachable.error().message();
  // "Your server at " is 15 characters, so the label's address begins at 15 and a search from 16
  // finds only a second mention.
  EXPECT_EQ(unreachable.error().message().find("127.0.0.1", 16), std::string::npos) << unreachable.error().message();
}

TEST_F(OwnServerEmbedderTest, TheKeyGoesOnlyToTheOriginItWasSavedFor) {
  auto e = embedder();
  // The key is saved together with the origin it belongs to, which is what a later request is
  // compared with.
  ASSERT_TRUE(store::store_endpoint_key(*secrets, "ep1", e->address().origin, "sk-live"));
  ASSERT_TRUE(e->embed_passage("a"));
  EXPECT_EQ(server.seen().back().authorization, "Bearer sk-live");

  // Same endpoint id and same key, but another origin: the mismatch alone must stop the request.
  ASSERT_TRUE(store::store_endpoint_key(*secrets, "ep1", "http://10.0.0.9:11434", "sk-live"));
  auto refused = e->embed_passage("a");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "The key for this server was saved for http://10.0.0.9:11434, and this server is now " +
                e->address().origin + ". Save the key again, or clear it.");
  auto entry = store::keychain_entry_for_account(*secrets, store::endpoint_account("ep1"));
  // Writing the entry directly leaves out the origin, so there is none to name and the message
  // says "an earlier address". Such a key is refused, not sent on the chance that it fits.
  ASSERT_TRUE(entry && entry->write("sk-without-address"));
  EXPECT_EQ(e->embed_passage("a").error().message(),
            "The key for this server was saved for an earlier address, and this server is now " +
                e->address().origin + ". Save the key again, or clear it.");
  // Still the one request from before: both refusals came before anything was sent.
  EXPECT_EQ(server.seen().size(), 1u);

  // A key that cannot be a header value fails the request without sending it.
  ASSERT_TRUE(store::store_endpoint_key(*secrets, "ep1", e->address().origin, "sk\r\nX-Evil: 1"));
  auto bad = e->embed_passage("a");
  ASSERT_FALSE(bad);
  // The error must not repeat the key, since messages may be shown.
  EXPECT_EQ(bad.error().message().find("sk\r"), std::string::npos);
  EXPECT_EQ(server.seen().size(), 1u);
}

// A keyring in memory that counts its reads.
class CountingSecretStore : public store::MemorySecretStore {
 public:
  Result<std::optional<std::string>> read(const std::string& service, const std::string& account) override {
    // Counted before the read is passed on, so a read that fails counts too.
    ++reads;
    return MemorySecretStore::read(service, account);
  }
  int reads = 0;
};

TEST_F(OwnServerEmbedderTest, TheKeyIsReadOnceAndAgainAfterEachChangeOfTheStore) {
  auto counting = std::make_shared<CountingSecretStore>();
  // Swapped before embedder() is called, as the embedder keeps the store it was built with.
  secrets = counting;
  auto e = embedder();
  const std::string origin = e->address().origin;
  auto sent = [&] { return server.seen().back().authorization; };

  ASSERT_TRUE(store::store_endpoint_key(*secrets, "ep1", origin, "sk-one"));
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(e->embed_query("a"));
  EXPECT_EQ(sent(), "Bearer sk-one");
  // Three requests, one read: the second and third used the key held in memory.
  EXPECT_EQ(counting->reads, 1);

  // The settings' key commands go through the store: the next request reads again.
  ASSERT_TRUE(store::store_endpoint_key(*secrets, "ep1", origin, "sk-two"));
  ASSERT_TRUE(e->embed_query("a"));
  EXPECT_EQ(sent(), "Bearer sk-two");
  auto entry = store::keychain_entry_for_account(*secrets, store::endpoint_account("ep1"));
  ASSERT_TRUE(entry && entry->remove());
  ASSERT_TRUE(e->embed_query("a"));
  // The second request after the removal shows that "no key" is remembered as well and does not
  // cause another read.
  ASSERT_TRUE(e->embed_query("a"));
  EXPECT_EQ(sent(), "");
  // One read each for the first key, the second key and its removal.
  EXPECT_EQ(counting->reads, 3);

  // A read that fails is not kept: once the keyring answers, the key is read.
  ASSERT_TRUE(store::store_endpoint_key(*secrets, "ep1", origin, "sk-three"));
  counting->set_unreachable("the collection is locked");
  EXPECT_FALSE(e->embed_query("a"));
  counting->set_unreachable(std::nullopt);
  ASSERT_TRUE(e->embed_query("a"));
  EXPECT_EQ(sent(), "Bearer sk-three");
  // The failed read and the successful one after it bring three to five.
  EXPECT_EQ(counting->reads, 5);
}

TEST_F(OwnServerEmbedderTest, MeasuringAndFingerprint) {
  server.set_width(768);
  auto e = embedder(768);
  // The width is not passed in: it is taken from the vector the server returns for one fixed line
  // of text.
  auto width = measure_own_server(e->address(), "ep1", "nomic", *secrets);
  ASSERT_TRUE(width) << width.error().message();
  EXPECT_EQ(*width, 768u);
  EXPECT_EQ(server.seen().back().inputs,
            std::vector<std::string>{"A measuring line, invented for this check and taken from no note."});
  // A width of 4 is under the minimum of 8, so measuring fails though the server answers properly.
  server.set_width(4);
  EXPECT_FALSE(measure_own_server(e->address(), "ep1", "nomic", *secrets));

  // Written out in full because a change in any part of the format would make existing
  // fingerprints stop matching.
  EXPECT_EQ(own_server_fingerprint("http://h:1/v1", "m", 768, ""), "own-server/http://h:1/v1/m/d768/pcbf29ce484222325");
  // A single trailing space in the last argument is enough to change the fingerprint; it is not
  // trimmed.
  EXPECT_NE(own_server_fingerprint("b", "m", 8, "x"), own_server_fingerprint("b", "m", 8, "x "));
}

}  // namespace
}  // namespace bm::search
