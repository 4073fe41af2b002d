// The inq listing against the https stand-in: one page per call with the
// cursor carrying the next key and the keys seen in this pass, a repeated key
// refused, the bounds on notebooks and cursors, and the request addresses.
#include <gtest/gtest.h>

#include "sources/inq/inq_listing.h"
#include "tablets/inq_catalog.h"
#include "tests/sources/inq/inq_fake.h"

namespace bm::ingest::testing {
namespace {

// Pages are scripted under this path together with the key a request carries; the empty key stands
// for a request with no lastKey, which is what a sync without a cursor sends.
const std::string kList = "/inq/notebooks";

class InqListing : public InqServiceTest {
 protected:
  // The context is built afresh for every call, so a test moves through a pass only by handing
  // back the cursor the previous call returned.
  Result<SyncBatch> sync(const std::optional<std::string>& cursor) {
    SyncContext ctx{source_, tmp_.path() / "media"};
    return sync_inq(connection(), ctx, cursor);
  }
  // Gives one entry per recorded request, in order of arrival. A request without lastKey shows as
  // nullopt, which keeps it distinct from one that sent an empty key.
  std::vector<std::optional<std::string>> keys_sent() {
    std::vector<std::optional<std::string>> out;
    for (const auto& r : service_.seen()) out.push_back(r.last_key);
    return out;
  }
};

TEST_F(InqListing, EachCallReadsOnePageAndTheCursorRemembersTheKeysOfThePass) {
  Json second = notebook_json("nb-2");
  second["createdAt"] = "1767225600123";  // digits only: milliseconds as they stand
  lists_.set(kList, "", page_json(Json::array({notebook_json("nb-1")}), "k1"));
  // The next key holds a slash, a space and an ampersand, so it reaches the third page only if it
  // is escaped in the query and decoded back to the same text.
  lists_.set(kList, "k1", page_json(Json::array({second}), "k/2 &x"));
  lists_.set(kList, "k/2 &x", page_json(Json::array(), std::nullopt));

  auto first = sync(std::nullopt);
  ASSERT_TRUE(first) << first.error().message();
  ASSERT_EQ(first->items.size(), 1u);
  EXPECT_EQ(first->items[0].external_id, "nb-1");
  EXPECT_EQ(first->items[0].title, "Notebook nb-1");
  // Capture times are milliseconds since the Unix epoch. This value is 2026-01-01 00:00 UTC, and
  // the digits-only date of nb-2 lies 123 ms after it.
  EXPECT_EQ(first->items[0].captured_at, 1'767'225'600'000);
  EXPECT_EQ(first->items[0].modality, store::Modality::Ink);
  EXPECT_FALSE(first->items[0].page_count);
  // k1 is the key to send next and is already listed as seen, so a later page that answers k1
  // again can be recognised from the cursor alone.
  EXPECT_EQ(first->next_cursor, R"({"key":"k1","seen":["k1"]})");
  EXPECT_TRUE(first->more);
  EXPECT_EQ(service_.seen()[0].authorization, id_token());

  auto middle = sync(first->next_cursor);
  ASSERT_TRUE(middle) << middle.error().message();
  EXPECT_EQ(middle->items[0].captured_at, 1'767'225'600'123);
  ASSERT_TRUE(middle->next_cursor);
  // The cursor is compared after parsing, so this check does not depend on how the JSON text is
  // spaced. The seen list has grown by the new key and still holds k1.
  EXPECT_EQ(read_listing_cursor(middle->next_cursor).value(), (ListingCursor{"k/2 &x", {"k1", "k/2 &x"}}));

  auto last = sync(middle->next_cursor);
  ASSERT_TRUE(last) << last.error().message();
  EXPECT_TRUE(last->items.empty());
  EXPECT_FALSE(last->next_cursor);
  EXPECT_FALSE(last->more);
  EXPECT_EQ(keys_sent(), (std::vector<std::optional<std::string>>{std::nullopt, "k1", "k/2 &x"}));

  // A key the pass already answered would go round in circles.
  lists_.set(kList, "k/2 &x", page_json(Json::array(), "k1"));
  // The middle cursor sends k/2 &x and lists k1 as seen; the page now answers k1, so the pass
  // would return to its second page.
  EXPECT_EQ(sync(middle->next_cursor).error().message(), tablets::inq::kInvalidInqResponse);
  // The same answer to the key just sent, on a first page of a new pass.
  lists_.set(kList, "", page_json(Json::array(), "k0"));
  lists_.set(kList, "k0", page_json(Json::array(), "k0"));
  // The seen list is empty here, so it cannot cause the refusal. What catches the loop is
  // comparing the answered key with the key just sent.
  EXPECT_EQ(sync(std::string(R"({"key":"k0","seen":[]})")).error().message(), tablets::inq::kInvalidInqResponse);
}

TEST_F(InqListing, CursorsOutsideTheirBoundsAreRefusedBeforeAnyRequest) {
  lists_.set(kList, "", page_json(Json::array(), std::nullopt));
  Json full = Json::array();
  // The keys run from k0 to k4095, which makes 4,096 of them. Dropping the last one leaves 4,095,
  // the longest list accepted here.
  for (int i = 0; i < 4096; ++i) full.push_back("k" + std::to_string(i));
  Json almost = full;
  almost.erase(almost.size() - 1);
  struct Case {
    const char* what;
    std::string cursor;
    bool accepted;
  };
  // A null or absent key starts at the first page, and duplicates in seen or an unknown member are
  // tolerated. The seen member itself must be there as an array of strings, with no repeated
  // member and no text after the object.
  const Case cases[] = {
      {"only seen", R"({"seen":[]})", true},
      {"null key", R"({"key":null,"seen":["a","a"],"other":1})", true},
      {"4,095 keys", json_text(Json{{"key", nullptr}, {"seen", almost}}), true},
      {"4,096 keys", json_text(Json{{"key", nullptr}, {"seen", full}}), false},
      {"no seen", R"({"key":null})", false},
      {"seen of numbers", R"({"seen":[1]})", false},
      {"repeated member", R"({"seen":[],"seen":[]})", false},
      {"junk after", R"({"seen":[]} x)", false},
      {"not JSON", "key=1", false},
  };
  for (const auto& c : cases) {
    // Clears the record of requests, so the check that a refused cursor sent nothing is not upset
    // by an accepted case before it.
    service_.forget();
    auto r = sync(c.cursor);
    EXPECT_EQ(r.has_value(), c.accepted) << c.what;
    if (!r) {
      EXPECT_EQ(r.error().message(), tablets::inq::kInvalidInqResponse) << c.what;
      EXPECT_TRUE(service_.seen().empty()) << c.what;
    }
  }
}

TEST_F(InqListing, OneBadNotebookOrAnOversizedPageRefusesTheWholePage) {
  // Replaces one member of an otherwise ordinary notebook, so a refusal can be put down to that
  // member.
  auto with = [](const char* key, Json value) {
    Json n = notebook_json("nb");
    n[key] = std::move(value);
    return n;
  };
  Json items_10000 = Json::array(), items_10001;
  for (int i = 0; i < 10000; ++i) items_10000.push_back(notebook_json("n" + std::to_string(i)));
  // The copy is taken before the extra notebook is added, so the first array stays at exactly
  // 10,000 items.
  items_10001 = items_10000;
  items_10001.push_back(notebook_json("one-more"));
  struct Case {
    const char* what;
    std::string body;
    bool accepted;
  };
  // Accepted and refused cases sit on either side of a limit: 10,000 and 10,001 pages, 512 and 513
  // id bytes, 16,384 and 16,385 key bytes. The 10,001-page case puts a good notebook first, which
  // shows that the good part of a page is not kept.
  const Case cases[] = {
      {"10,000 pages", page_json(Json::array({with("numberOfPages", 10000)}), std::nullopt), true},
      {"512-byte id", page_json(Json::array({with("id", std::string(512, 'i'))}), std::nullopt), true},
      {"10,000 items", page_json(items_10000, std::nullopt), true},
      {"16 KiB key", page_json(Json::array(), std::string(16'384, 'k')), true},
      {"10,001 pages", page_json(Json::array({notebook_json("ok"), with("numberOfPages", 10001)}), std::nullopt),
       false},
      {"-1 pages", page_json(Json::array({with("numberOfPages", -1)}), std::nullopt), false},
      {"empty id", page_json(Json::array({with("id", "")}), std::nullopt), false},
      {"513-byte id", page_json(Json::array({with("id", std::string(513, 'i'))}), std::nullopt), false},
      {"date without time", page_json(Json::array({with("createdAt", "2026-01-01")}), std::nullopt), false},
      {"empty date", page_json(Json::array({with("createdAt", "")}), std::nullopt), false},
      {"pages as 96.0", page_json(Json::array({with("numberOfPages", 96.0)}), std::nullopt), false},
      {"10,001 items", page_json(items_10001, std::nullopt), false},
      {"16 KiB + 1 key", page_json(Json::array(), std::string(16'385, 'k')), false},
      {"empty key", page_json(Json::array(), std::string()), false},
      {"no items", R"({"lastKey":null})", false},
      {"not JSON", "<html>", false},
  };
  for (const auto& c : cases) {
    lists_.set(kList, "", c.body);
    auto r = sync(std::nullopt);
    EXPECT_EQ(r.has_value(), c.accepted) << c.what;
    if (!r) {
      EXPECT_EQ(r.error().message(), tablets::inq::kInvalidInqResponse) << c.what;
    }
  }
}

TEST(InqDataUrl, SegmentsAreEncodedAndBounded) {
  InqAddresses a;
  a.data_service = "https://data.inq.test/v1";
  std::vector<std::string> segs{"stroke", "notebook", "a/b c"};
  EXPECT_EQ(inq_data_url(a, segs, std::nullopt).value(), "https://data.inq.test/v1/stroke/notebook/a%2Fb%20c");
  // The key is escaped as a query value: the equals sign becomes %3D and the ampersand %26, so
  // neither can start another parameter.
  EXPECT_EQ(inq_data_url(a, segs, "k=1&x").value(),
            "https://data.inq.test/v1/stroke/notebook/a%2Fb%20c?lastKey=k%3D1%26x");
  // An empty or dot segment would change which path the address names, and 513 bytes is one over
  // the limit. The bad value comes second, after a good segment, so checking just the first would
  // not be enough.
  for (std::string bad : {std::string(), std::string("."), std::string(".."), std::string(513, 's')}) {
    std::vector<std::string> s{"notebooks", bad};
    EXPECT_EQ(inq_data_url(a, s, std::nullopt).error().message(), tablets::inq::kInvalidInqResponse) << bad;
  }
  std::vector<std::string> ok{std::string(512, 's')};
  EXPECT_TRUE(inq_data_url(a, ok, std::nullopt));
}

}  // namespace
}  // namespace bm::ingest::testing
