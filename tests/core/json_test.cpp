/*
 * Pins down how JSON is written and how strictly it is read. The writing tests compare exact text,
 * since number form and key order are part of the result. The reading tests go through
 * parse_json_strict, first with its default refusals and then with JsonReadOptions that list or
 * tolerate certain faults instead. The typed readers, json_to_* and RecordReader, work on the
 * parsed values and report a wrong type or a missing field as an error.
 */
#include "core/json.h"

#include <cmath>
#include <limits>
#include <string>

#include <gtest/gtest.h>

namespace bm {
namespace {

TEST(JsonWrite, FloatsInShortestRoundTripForm) {
  struct Case {
    float in;
    const char* text;
  };
  // The digits are the fewest that give the same float back. Widened to double first, a third
  // would come out as 0.3333333432674408 instead of 0.33333334.
  const Case cases[] = {{0.1f, "0.1"}, {0.5f, "0.5"}, {1.0f / 3.0f, "0.33333334"},
                        {123456.78f, "123456.78"}, {-2.25f, "-2.25"}, {3e-8f, "3e-08"},
                        // Integral values keep a fraction, so they read back as numbers with one.
                        {12.0f, "12.0"}, {-0.0f, "-0.0"}, {100000.0f, "100000.0"}, {16777216.0f, "16777216.0"},
                        {3.4028235e38f, "3.4028235e+38"}};
  for (const auto& c : cases) {
    std::string text = json_text(json_f32(c.in));
    EXPECT_EQ(text, c.text);
    // -0.0f equals 0.0f in this comparison, so only the text check above proves that the sign of
    // zero is kept.
    EXPECT_EQ(std::strtof(text.c_str(), nullptr), c.in) << text;
  }
  // JSON has no literal for infinity or NaN, so both are written as null.
  EXPECT_EQ(json_text(json_f32(std::numeric_limits<float>::infinity())), "null");
  EXPECT_EQ(json_text(json_f32(std::nanf(""))), "null");
  EXPECT_EQ(json_text(json_f64(0.1)), "0.1");
  EXPECT_EQ(json_text(json_f64(-std::numeric_limits<double>::infinity())), "null");
}

TEST(JsonRead, NumbersAsNearestFloatSaturatingPastTheRange) {
  constexpr float kMax = std::numeric_limits<float>::max();
  constexpr float kInf = std::numeric_limits<float>::infinity();
  struct Case {
    Json in;
    float want;
  };
  // The largest float is 0x1.fffffep+127, and 0x1.ffffffp+127 lies halfway between it and 2^128.
  // Just below halfway rounds down to the largest float; the tie itself rounds to infinity. The
  // largest uint64_t, 2^64 - 1, has no exact float and rounds up to 2^64.
  const Case cases[] = {{Json(12), 12.0f},           {Json(0.1), 0.1f},
                        {Json(3.4028235e38), kMax},  {Json(0x1.fffffefp+127), kMax},
                        {Json(0x1.ffffffp+127), kInf}, {Json(-1e300), -kInf},
                        {Json(uint64_t{18446744073709551615u}), 18446744073709551616.0f}};
  for (const auto& c : cases) {
    auto f = json_to_f32(c.in);
    ASSERT_TRUE(f) << json_text(c.in);
    EXPECT_EQ(*f, c.want) << json_text(c.in);
  }
  // A string is refused even when it spells a number; nothing is converted from text.
  EXPECT_FALSE(json_to_f32(Json("12")));
  EXPECT_FALSE(json_to_f32(Json(nullptr)));
}

TEST(JsonWrite, KeysKeepInsertionOrderAndOptionalsAreNull) {
  Json o = Json::object();
  o["zeta"] = 1;
  // An empty optional still writes its key, with null, so a reader sees the same set of keys
  // either way.
  o["alpha"] = json_opt(std::optional<std::string>());
  o["mid"] = json_opt(std::optional<int64_t>(5));
  EXPECT_EQ(json_text(o), R"({"zeta":1,"alpha":null,"mid":5})");
}

TEST(JsonRead, StrictParseRefusals) {
  struct Case {
    const char* text;
    const char* fragment;  // part of the error text
  };
  const Case cases[] = {
      {R"({"a":1,"a":2})", "duplicate field `a`"},
      {R"({"a":1} x)", "parse error"},
      {R"({"a":)", "parse error"},
      {"", "parse error"},
      {"[1,2,]", "parse error"},
  };
  for (const auto& c : cases) {
    auto r = parse_json_strict(c.text);
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_TRUE(r.error().is(ErrorKind::Json));
    EXPECT_NE(r.error().message().find(c.fragment), std::string::npos) << r.error().message();
    // A search from the right that starts at position 0 can match only there, so this checks that
    // the message begins with the prefix.
    EXPECT_EQ(r.error().message().rfind("bad data: ", 0), 0u);
  }
}

// The parser itself stops at a NUL byte; the whole text must still be read.
TEST(JsonRead, NulBytesAreRefusedWherEverTheyStand) {
  using namespace std::string_literals;
  // The text is a std::string built from s literals so that its length counts the NUL bytes; a
  // plain char pointer would end at the first one. Columns count from 1 and start over on a new
  // line: {"id":1} fills columns 1 to 8, so its NUL stands at column 9.
  struct Case {
    std::string text;
    const char* error;
  };
  const Case cases[] = {
      {"{\"id\":1}\0 junk"s, "bad data: parse error at line 1, column 9: syntax error - unexpected NUL byte"},
      {"123\0"s, "bad data: parse error at line 1, column 4: syntax error - unexpected NUL byte"},
      {"\0"s, "bad data: parse error at line 1, column 1: syntax error - unexpected NUL byte"},
      {"[1,\n\0]"s, "bad data: parse error at line 2, column 1: syntax error - unexpected NUL byte"},
      {"[\"a\0\"]"s, "bad data: parse error at line 1, column 4: syntax error - unexpected NUL byte"},
  };
  for (const auto& c : cases) {
    auto r = parse_json_strict(c.text);
    ASSERT_FALSE(r.has_value()) << c.error;
    EXPECT_EQ(r.error().message(), c.error);
  }
  // An error before the NUL is the one reported.
  auto junk_first = parse_json_strict("{\"a\":1} x\0"s);
  // The stray x stands at column 9 and the NUL at column 10, so the column shows which of the two
  // was reported.
  ASSERT_FALSE(junk_first.has_value());
  EXPECT_NE(junk_first.error().message().find("column 9"), std::string::npos) << junk_first.error().message();
  // An escaped NUL is an ordinary character of a string.
  auto escaped = parse_json_strict(R"(["a\u0000b"])");
  ASSERT_TRUE(escaped.has_value());
  EXPECT_EQ((*escaped)[0].get<std::string>(), "a\0b"s);
}

TEST(JsonRead, RepeatedKeysCanBeListedInsteadOfRefused) {
  std::vector<std::vector<std::string>> repeated;
  JsonReadOptions opts;
  opts.repeated_keys = &repeated;
  auto r = parse_json_strict(
      R"({"id":1,"args":{"filter":{"kinds":["a"],"kinds":[]},"list":[{},{"x":1,"x":2}]},"id":2})", opts);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ((*r)["id"], 2);
  EXPECT_EQ((*r)["args"]["filter"]["kinds"], Json::array());
  using Path = std::vector<std::string>;
  // Paths come in the order in which the repeats are met, so the outer id is last: its second copy
  // closes the text. An array element appears in a path as its index in text form, here "1" for
  // the second element of list.
  EXPECT_EQ(repeated, (std::vector<Path>{Path{"args", "filter", "kinds"}, Path{"args", "list", "1", "x"},
                                         Path{"id"}}));
}

TEST(JsonRead, OverflowingNumbersCanBeListedInsteadOfRefused) {
  const std::string text = R"({"a":[1,{"b":-1e999}],"c":1E400 ,"c":2})";
  auto refused = parse_json_strict(text);
  // Without a list for the faults, the first overflowing number refuses the whole text, and the
  // message quotes it as written.
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "bad data: number overflow parsing '-1e999'");

  std::vector<std::vector<std::string>> repeated;
  std::vector<JsonValueFault> faults;
  JsonReadOptions opts;
  opts.repeated_keys = &repeated;
  opts.value_faults = &faults;
  auto r = parse_json_strict(text, opts);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  // An overflowing number reads as null. The null for c is then replaced by the later 2, yet its
  // fault stays listed, so a listed path may hold a good value in the end.
  EXPECT_EQ(json_text(*r), R"({"a":[1,{"b":null}],"c":2})");
  ASSERT_EQ(faults.size(), 2u);
  EXPECT_EQ(faults[0].path, (std::vector<std::string>{"a", "1", "b"}));
  EXPECT_EQ(faults[0].reason, "number overflow parsing '-1e999'");
  EXPECT_EQ(faults[1].path, (std::vector<std::string>{"c"}));
  EXPECT_EQ(repeated, (std::vector<std::vector<std::string>>{{"c"}})) << "listed once, not once per reading";

  // Past the bound the text is refused, as it is when something else is wrong.
  std::string many = "[";
  // The loop includes its upper bound and so writes kMaxValueFaults + 1 overflowing numbers, one
  // more than may be listed.
  for (size_t i = 0; i <= kMaxValueFaults; ++i) many += i ? ",1e999" : "1e999";
  faults.clear();
  EXPECT_FALSE(parse_json_strict(many + "]", opts));
  faults.clear();
  // The overflow alone could be listed; the trailing comma is what refuses this text.
  EXPECT_FALSE(parse_json_strict(R"({"a":1e999,})", opts));
}

TEST(JsonRead, DepthLimit) {
  auto nest = [](int depth) {
    return std::string(static_cast<size_t>(depth), '[') + std::string(static_cast<size_t>(depth), ']');
  };
  // 127 nested arrays are the deepest accepted and the 128th is refused, with a message of its own
  // rather than a syntax error.
  EXPECT_TRUE(parse_json_strict(nest(127)).has_value());
  auto deep = parse_json_strict(nest(128));
  ASSERT_FALSE(deep.has_value());
  EXPECT_EQ(deep.error().message(), "bad data: recursion limit exceeded");
  // Far deeper input is refused the same way, never a stack overflow.
  EXPECT_FALSE(parse_json_strict(nest(1'000'000)).has_value());
}

TEST(JsonRead, DuplicateKeysKeepLastWhenAllowed) {
  JsonReadOptions opts;
  // The exemption goes by key name at every depth, so it covers the card inside other as well. Any
  // key not named here, such as x below, is still refused when repeated.
  opts.duplicate_keys_keep_last = {"card"};
  auto r = parse_json_strict(R"({"card":1,"other":{"card":2,"card":3},"card":4})", opts);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ((*r)["card"], 4);
  EXPECT_EQ((*r)["other"]["card"], 3);
  // The last value wins but the key keeps its first place, so card stays ahead of other.
  EXPECT_EQ(json_text(*r), R"({"card":4,"other":{"card":3}})");
  EXPECT_FALSE(parse_json_strict(R"({"x":1,"x":1})", opts).has_value());
}

TEST(JsonRead, NumbersKeepIntegerAndFractionApart) {
  auto r = parse_json_strict(R"([1, 1.0, 1e2, -3, 18446744073709551615])");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(json_to_i64((*r)[0]).value(), 1);
  // The way a number is written decides its type: 1.0 and 1e2 are whole but still no integers. The
  // last element, 2^64 - 1, is too large for i64 and fits u64, while -3 fits only i64.
  EXPECT_FALSE(json_to_i64((*r)[1]).has_value());
  EXPECT_FALSE(json_to_i64((*r)[2]).has_value());
  EXPECT_EQ(json_to_i64((*r)[3]).value(), -3);
  EXPECT_FALSE(json_to_i64((*r)[4]).has_value());
  EXPECT_EQ(json_to_u64((*r)[4]).value(), 18446744073709551615ull);
  EXPECT_FALSE(json_to_u64((*r)[3]).has_value());
  EXPECT_DOUBLE_EQ(json_to_f64((*r)[0]).value(), 1.0);
  EXPECT_EQ(json_to_i64((*r)[1]).error().message(),
            "bad data: invalid type: floating point `1.0`, expected i64");
}

TEST(RecordReader, ObjectOrPositionalArray) {
  auto obj = parse_json_strict(R"({"b":"two","extra":true,"a":1})").value();
  auto arr = parse_json_strict(R"([1,"two",null])").value();
  // The names given to open also set the positions in an array, so 1 is a, "two" is b and null is
  // c. In the object c is absent, which reads the same as null, and the unknown key extra does no
  // harm.
  for (const Json* v : {&obj, &arr}) {
    auto r = RecordReader::open(*v, "Pair", {"a", "b", "c"});
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->i64("a").value(), 1);
    EXPECT_EQ(r->str("b").value(), "two");
    EXPECT_FALSE(r->opt_str("c").value().has_value());
  }
  // An array must have a place for each name: two elements for three names are refused, although
  // an object may leave c out.
  auto short_arr = parse_json_strict("[1,\"two\"]").value();
  EXPECT_FALSE(RecordReader::open(short_arr, "Pair", {"a", "b", "c"}).has_value());
  auto r = RecordReader::open(obj, "Pair", {"a", "b", "c"}).value();
  EXPECT_EQ(r.i64("missing").error().message(), "bad data: missing field `missing`");
  EXPECT_FALSE(r.i64("b").has_value());
  EXPECT_FALSE(RecordReader::open(Json("x"), "Pair", {"a"}).has_value());
}

}  // namespace
}  // namespace bm
