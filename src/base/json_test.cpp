/*
 * Pins the exact results of JSON reading and writing with literal documents and literal expected
 * text. Reading tests fill a record through a field table whose entries forward to get(), then
 * check status and fields separately, since a failed read may still have changed the record. One
 * test sends the same text through the stream and the tree and compares the flattened records and
 * the errors.
 */
#include "base/json.h"

#include <gtest/gtest.h>

namespace base::json {
namespace {

// The defaults 7 and true differ from zero and false, so a test can tell a field left alone from
// one that was cleared. Two keys that differ only in case feed Name and NameLower.
struct Rec {
  std::string Name;
  std::string NameLower;
  std::int64_t N = 7;
  bool Flag = true;
  Value Any;
};

// Order matters: "Name" stands before "name", so NAME, which matches neither exactly, lands in
// Name. RecordList below takes this table as a reference template argument, which needs an object
// with static storage.
constexpr Field<Rec> kRecFields[] = {
    {"Name", [](const Value& v, Rec& r) { return get(v, r.Name); }},
    {"name", [](const Value& v, Rec& r) { return get(v, r.NameLower); }},
    {"n", [](const Value& v, Rec& r) { return get(v, r.N); }},
    {"flag", [](const Value& v, Rec& r) { return get(v, r.Flag); }},
    {"any", [](const Value& v, Rec& r) { return get(v, r.Any); }},
};

TEST(JsonRead, KeyMatchingRules) {
  Rec r;
  // Exact keys first; NAME matches no key exactly and fills the first field
  // equal ignoring case; the later duplicate wins; unknown keys are ignored.
  ASSERT_TRUE(readDocument(R"({"name":"low","NAME":"up1","Name":"up2","N":3,"x":[1]})", kRecFields, r));
  EXPECT_EQ(r.Name, "up2");
  EXPECT_EQ(r.NameLower, "low");
  EXPECT_EQ(r.N, 3);
}

TEST(JsonRead, NullAndAbsentKeepFields) {
  Rec r;
  ASSERT_TRUE(readDocument(R"({"n":null,"flag":null})", kRecFields, r));
  EXPECT_EQ(r.N, 7);
  EXPECT_TRUE(r.Flag);
}

TEST(JsonRead, WrongTypesAreErrorsButOtherKeysApply) {
  struct Case { const char* doc; };
  // 1.0 and 1e2 are whole in value but written with a fraction or exponent, so they do not count
  // as integers. The last number exceeds 18446744073709551615, the largest unsigned 64-bit value.
  const Case cases[] = {{R"({"n":1.0,"flag":false})"}, {R"({"n":1e2,"flag":false})"},
                        {R"({"n":"1","flag":false})"}, {R"({"n":99999999999999999999,"flag":false})"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.doc);
    Rec r;
    EXPECT_FALSE(readDocument(c.doc, kRecFields, r));
    EXPECT_EQ(r.N, 7);
    EXPECT_FALSE(r.Flag);
  }
  Rec r;
  EXPECT_FALSE(readDocument("[1,2]", kRecFields, r));
  EXPECT_FALSE(readDocument(R"({"flag":"true"})", kRecFields, r));
}

TEST(JsonRead, SyntaxErrors) {
  const char* bad[] = {"", " ", "{", R"({"a":1} x)", R"({"a":1,})", "tru", "{\"a\":\"\x01\"}"};
  for (const char* doc : bad) {
    SCOPED_TRACE(doc);
    EXPECT_FALSE(parse(doc));
  }
  EXPECT_TRUE(valid(" [1, \"x\", null] "));
  EXPECT_TRUE(valid("\"just a string\""));
}

TEST(JsonRead, DeepNestingIsRefusedNotACrash) {
  std::string deep(100000, '[');
  EXPECT_FALSE(parse(deep));
  std::string ok = std::string(100, '[') + std::string(100, ']');
  EXPECT_TRUE(parse(ok));
}

TEST(JsonRead, InvalidUTF8InStringsReadsAsReplacement) {
  Result<Value> v = parse("\"a\xFFz\"");
  ASSERT_TRUE(v);
  EXPECT_EQ(v->s, "a\xEF\xBF\xBDz");
}

// A record with lists of records, read both ways: streamed (readDocument)
// and through the tree (parse, then readRecord) must agree on the record and
// on the error text.
struct Outer {
  std::int64_t Status = 0;
  std::vector<Rec> Items;
  std::vector<Rec> More;
  Value Any;
};
using Items = RecordList<Outer, Rec, &Outer::Items, kRecFields>;
using More = RecordList<Outer, Rec, &Outer::More, kRecFields>;
// Only items and more name a list function, so the stream fills them element by element; status
// and any leave it null and receive a built Value.
constexpr Field<Outer> kOuterFields[] = {
    {"status", [](const Value& v, Outer& r) { return get(v, r.Status); }},
    {"items", Items::apply, Items::list},
    {"more", More::apply, More::list},
    {"any", [](const Value& v, Outer& r) { return get(v, r.Any); }},
};

// Flattens a record so that one string comparison covers every field. Status 3 with one untouched
// Rec in Items gives 3|null|{,,7,t,null}| where nothing follows the last bar because More is
// empty.
std::string describe(const Outer& o) {
  std::string out = std::to_string(o.Status) + "|" + writeSortedIndented(o.Any);
  for (const auto* list : {&o.Items, &o.More}) {
    out += "|";
    for (const Rec& r : *list) {
      out += "{" + r.Name + "," + r.NameLower + "," + std::to_string(r.N) + "," + (r.Flag ? "t" : "f") + "," +
             writeSortedIndented(r.Any) + "}";
    }
  }
  return out;
}

TEST(JsonRead, StreamingAgreesWithTheTree) {
  // 300 brackets exceed the depth bound. In deepOK, 250 brackets sit inside an object, an array
  // and an object: 253 levels, just under 256.
  const std::string deep = "{\"items\":[{\"any\":" + std::string(300, '[') + std::string(300, ']') + "}]}";
  const std::string deepOK = "{\"items\":[{\"any\":" + std::string(250, '[') + std::string(250, ']') + "}]}";
  const std::string cases[] = {
      R"({"status":1,"items":[{"Name":"a","n":2},null,{"NAME":"b","name":"c","any":{"x":[1,{"y":null}]}}]})",
      R"({"ITEMS":[{"n":1}],"items":[{"n":2}],"Items":null})",      // exact key wins; null keeps the list
      R"({"items":[{"n":1}],"more":[{"n":3}],"items":[{"n":4}]})",  // a later duplicate replaces the list
      R"({"items":[{"n":"x"},{"flag":1}],"status":"s"})",           // first error in document order
      R"({"items":[1,[2],{"n":1.5}]})",                             // elements that are no records
      R"({"items":{"n":1},"status":2})",                            // an object where a list belongs
      R"({"items":5})",
      R"({"status":[1,2],"any":{"a":{"b":[true,false,null,1e3,-0,18446744073709551615]}}})",
      R"({"unknown":{"deep":[[[{"n":"not read"}]]]},"status":3})",
      R"({"items":[{"n":"x"}],"status":3,)",  // syntax error after a type error: nothing applies
      R"([{"status":1}])",
      "null",
      "\"text\"",
      R"({"status":1} {"status":2})",
      "{\"items\":[{\"Name\":\"a\xFF\"}]}",
      deep,
      deepOK,
  };
  for (const std::string& doc : cases) {
    SCOPED_TRACE(doc.substr(0, 120));
    Outer streamed;
    // Both records start at 9, so a rejected document, which must change nothing, shows as 9 and
    // not as the default 0.
    streamed.Status = 9;
    Status st = readDocument(doc, kOuterFields, streamed);

    Outer tree;
    tree.Status = 9;
    Status want;
    if (Result<Value> v = parse(doc)) {
      want = readRecord(*v, kOuterFields, tree);
    } else {
      want = std::unexpected(v.error());
    }
    // Stops here on disagreement, because error() below may only be called on a status that holds
    // an error.
    ASSERT_EQ(st.has_value(), want.has_value());
    if (!st) {
      EXPECT_EQ(st.error().text(), want.error().text());
    }
    EXPECT_EQ(describe(streamed), describe(tree));
  }
}

TEST(JsonWrite, QuoteIsHtmlSafe) {
  struct Case { const char* in; const char* want; };
  const Case cases[] = {
      {"a<b>&c", R"("a\u003cb\u003e\u0026c")"},
      {"q\"b\\", R"("q\"b\\")"},
      {"\n\t\x01", R"("\n\t\u0001")"},
      {"\xE2\x80\xA8\xE2\x80\xA9", R"("\u2028\u2029")"},
      {"中文", "\"中文\""},
      {"x\xFFy", R"("x\ufffdy")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(quote(c.in), c.want);
  }
}

TEST(JsonWrite, ShortestNumbers) {
  struct Case { double in; const char* want; };
  // The pairs 1e20, 1e21 and 1e-6, 1e-7 straddle the switches to exponent form. No double holds
  // 9007199254740993 (2^53 + 1), so the literal is already 9007199254740992 before formatting.
  const Case cases[] = {{0, "0"}, {123, "123"}, {1.5, "1.5"}, {0.1, "0.1"}, {-2.25, "-2.25"},
                        {1e20, "100000000000000000000"}, {1e21, "1e+21"}, {1e-6, "0.000001"},
                        {1e-7, "1e-7"}, {1.2345e-10, "1.2345e-10"}, {9007199254740993.0, "9007199254740992"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(formatNumber(c.in), c.want);
  }
}

TEST(JsonWrite, SortedIndented) {
  // Keys arrive unsorted and d comes twice, so the output must reorder them and keep only d = 2.
  Result<Value> v = parse(R"({"username":"u","password":"p","b":{"z":1,"a":[]},"e":{},"l":[1,"<"],"d":1,"d":2})");
  ASSERT_TRUE(v);
  EXPECT_EQ(writeSortedIndented(*v),
            "{\n  \"b\": {\n    \"a\": [],\n    \"z\": 1\n  },\n  \"d\": 2,\n  \"e\": {},\n"
            "  \"l\": [\n    1,\n    \"\\u003c\"\n  ],\n  \"password\": \"p\",\n  \"username\": \"u\"\n}");
}

}  // namespace
}  // namespace base::json
