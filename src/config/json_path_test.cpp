/*
 * Tests the path lookups, edits and configuration merge on documents parsed from literal JSON
 * text. Doc parses a literal and reports a parse failure as a test failure. Compact writes a tree
 * with no indentation and drops the line feeds, so a whole result can be compared with one string
 * in key order. The tests fix the case rules: an exact key first, else the first ASCII-folded
 * match in ordinal key order, and exact keys only where SetStringAtPath and MergeConfig look
 * members up.
 */
#include "config/json_path.h"

#include <gtest/gtest.h>

#include "util/encoding.h"

namespace {

// On a parse failure the test fails with the text and its message, and a null value is returned so
// the test can carry on.
JsonValue Doc(const std::wstring& text) {
  std::wstring error;
  std::optional<JsonValue> value = ParseJson(text, &error);
  EXPECT_TRUE(value.has_value()) << ToUtf8(text) << ": " << ToUtf8(error);
  return value.value_or(JsonValue());
}

// A document on one line, to compare whole trees readably.
std::wstring Compact(const JsonValue& value) {
  // Indent 0 still puts each member on its own line, which the loop removes; the ": " after a key
  // and the commas stay, giving {"A": 1,"B": 2}.
  std::wstring text = WriteJson(value, 0);
  std::wstring compact;
  for (wchar_t c : text) {
    if (c != L'\n') compact += c;
  }
  return compact;
}

}  // namespace

TEST(FindByPath, TakesTheExactKeyElseTheFirstCaseInsensitiveMatchInKeyOrder) {
  const JsonValue doc =
      Doc(L"{\"Setup\": {\"ForceReplace\": [\"x\"]}, \"SETUP\": 1, \"setup\": 2, \"Other\": 3,"
          L" \"aB\": 4, \"Ab\": 5, \"list\": [{\"k\": 1}]}");
  const JsonValue metadata = Doc(L"{\"Setup\": {\"ForceReplace\": [\"x\"]}}");
  ASSERT_NE(FindByPath(metadata, {L"setup", L"forcereplace"}), nullptr);
  EXPECT_EQ(*FindByPath(metadata, {L"setup", L"forcereplace"}), Doc(L"[\"x\"]"));
  EXPECT_TRUE(FindByPath(doc, {L"setup"})->IsNumber());  // exact beats the other spellings
  EXPECT_EQ(*FindByPath(doc, {L"setup"}), JsonValue(2));
  EXPECT_EQ(*FindByPath(doc, {L"SeTuP"}), JsonValue(1));  // SETUP sorts before Setup and setup
  EXPECT_EQ(*FindByPath(doc, {L"ab"}), JsonValue(5));     // Ab sorts before aB
  EXPECT_EQ(*FindByPath(doc, {L"Setup", L"ForceReplace"}), Doc(L"[\"x\"]"));
  // The empty path returns the root itself, compared by address.
  EXPECT_EQ(FindByPath(doc, {}), &doc);
  EXPECT_EQ(FindByPath(doc, {L"Missing"}), nullptr);
  EXPECT_EQ(FindByPath(doc, {L"Other", L"x"}), nullptr);                  // a number has no members
  EXPECT_EQ(FindByPath(doc, {L"list", L"k"}), nullptr);                   // nor does an array
  // Only A to Z are folded, so an accented capital never matches its small form.
  EXPECT_EQ(FindByPath(Doc(L"{\"\\u00c9\": 1}"), {L"\u00e9"}), nullptr);  // ASCII folding only
}

TEST(StringListAt, KeepsTheNonEmptyStringsOfAnArrayInOrder) {
  const JsonValue doc =
      Doc(L"{\"Setup\": {\"ForceReplace\": [\"b\", \"\", 5, null, {\"x\": \"y\"}, [\"z\"], \"a\"],"
          L" \"One\": \"single\"}}");
  // The empty string and the non-strings are dropped; the survivors keep the array's order.
  EXPECT_EQ(StringListAt(doc, {L"SETUP", L"forceReplace"}),
            (std::vector<std::wstring>{L"b", L"a"}));
  // A single string is not a list, and a missing member gives an empty list too.
  EXPECT_TRUE(StringListAt(doc, {L"Setup", L"One"}).empty());
  EXPECT_TRUE(StringListAt(doc, {L"Setup", L"None"}).empty());
  // A key into an array finds nothing, but the empty path takes the root array itself.
  EXPECT_TRUE(StringListAt(Doc(L"[\"a\"]"), {L"Setup"}).empty());
  EXPECT_EQ(StringListAt(Doc(L"[\"a\"]"), {}), (std::vector<std::wstring>{L"a"}));
}

TEST(SetStringAtPath, CreatesOrReplacesObjectsOnTheWayWithExactKeys) {
  // A root that is not an object is replaced by an object before the path is built.
  JsonValue root = Doc(L"[1, 2]");
  ASSERT_TRUE(SetStringAtPath(root, {L"FarmConfig", L"ApiKey"}, L"k"));
  EXPECT_EQ(Compact(root), L"{\"FarmConfig\": {\"ApiKey\": \"k\"}}");

  root = Doc(L"{\"farmConfig\": {\"ApiKey\": \"old\"}, \"FarmConfig\": 7, \"Keep\": true}");
  ASSERT_TRUE(SetStringAtPath(root, {L"FarmConfig", L"ApiKey"}, L"k"));
  // Only the exact key FarmConfig is used: its number 7 becomes an object and farmConfig is left
  // alone. FarmConfig and Keep sort before farmConfig because 'F' and 'K' come before 'f'.
  EXPECT_EQ(Compact(root),
            L"{\"FarmConfig\": {\"ApiKey\": \"k\"},\"Keep\": true,"
            L"\"farmConfig\": {\"ApiKey\": \"old\"}}");

  root = Doc(L"{\"FarmConfig\": {\"ApiKey\": {\"deep\": 1}, \"Url\": \"u\"}}");
  // The last key replaces whatever is there, even an object, and the sibling Url stays.
  ASSERT_TRUE(SetStringAtPath(root, {L"FarmConfig", L"ApiKey"}, L""));
  EXPECT_EQ(Compact(root), L"{\"FarmConfig\": {\"ApiKey\": \"\",\"Url\": \"u\"}}");

  ASSERT_TRUE(SetStringAtPath(root, {L"Top"}, L"t"));
  EXPECT_EQ(*FindByPath(root, {L"Top"}), JsonValue(L"t"));

  const JsonValue before = root;
  // An empty path returns false and leaves the document unchanged.
  EXPECT_FALSE(SetStringAtPath(root, {}, L"x"));
  EXPECT_EQ(root, before);
}

TEST(RemoveMember, RemovesTheExactKeyElseTheFirstCaseInsensitiveMatchOnly) {
  JsonValue doc = Doc(L"{\"SETUP\": 1, \"setup\": 2, \"Other\": 3}");
  // With no exact Setup, FindMember scans Other, SETUP, setup in key order and removes SETUP, the
  // first folded match.
  RemoveMember(doc, L"Setup");
  EXPECT_EQ(Compact(doc), L"{\"Other\": 3,\"setup\": 2}");

  doc = Doc(L"{\"SETUP\": 1, \"Setup\": 2}");
  // Here the exact key exists and wins over SETUP.
  RemoveMember(doc, L"Setup");
  EXPECT_EQ(Compact(doc), L"{\"SETUP\": 1}");

  RemoveMember(doc, L"Nothing");
  EXPECT_EQ(Compact(doc), L"{\"SETUP\": 1}");

  JsonValue array = Doc(L"[{\"Setup\": 1}]");
  // A value that is not an object is left as it is, objects inside it included.
  RemoveMember(array, L"Setup");
  EXPECT_EQ(Compact(array), L"[{\"Setup\": 1}]");
}

TEST(SplitConfigPath, CutsAtEveryDotAndDropsEmptyPieces) {
  // Each text with the path it must give; spaces inside a piece are kept.
  const std::pair<std::wstring, JsonPath> cases[] = {
      {L"FarmConfig.ApiKey", {L"FarmConfig", L"ApiKey"}},
      {L"..a..b.", {L"a", L"b"}},
      {L"single", {L"single"}},
      {L"", {}},
      {L"...", {}},
      {L" a . b ", {L" a ", L" b "}},
  };
  for (const auto& [text, path] : cases) EXPECT_EQ(SplitConfigPath(text), path) << ToUtf8(text);
}

TEST(PathsEqualNoCase, FoldsAsciiLettersOnlyAndComparesWholePaths) {
  EXPECT_TRUE(PathsEqualNoCase({L"FarmConfig", L"ApiKey"}, {L"farmconfig", L"APIKEY"}));
  EXPECT_TRUE(PathsEqualNoCase({}, {}));
  EXPECT_FALSE(PathsEqualNoCase({L"FarmConfig"}, {L"FarmConfig", L"ApiKey"}));
  EXPECT_FALSE(PathsEqualNoCase({L"A", L"B"}, {L"B", L"A"}));
  EXPECT_FALSE(PathsEqualNoCase({L"\u00c9"}, {L"\u00e9"}));
  EXPECT_FALSE(PathsEqualNoCase({L"a["}, {L"a{"}));  // '[' is not a folded '{'

  const std::vector<JsonPath> paths = {{L"A"}, {L"B", L"K"}};
  EXPECT_TRUE(PathListContains({L"b", L"k"}, paths));
  EXPECT_FALSE(PathListContains({L"B"}, paths));
  EXPECT_FALSE(PathListContains({L"A"}, {}));
}

// One merge case as literal texts; merged is the expected Compact output.
struct MergeCase {
  const wchar_t* current;
  const wchar_t* fresh;
  std::vector<JsonPath> forcePaths;
  const wchar_t* merged;
};

// Many force paths give the same result as the rule "a member is forced when its path is in
// the list", checked member by member here with PathListContains.
TEST(MergeConfig, ManyForcePathsActExactlyWhereTheListNamesThem) {
  // 300 keys, each with V and W: the value is i in current and -i in fresh, so every member shows
  // which side it came from.
  JsonObject current, fresh;
  std::vector<JsonPath> paths;
  for (int i = 0; i < 300; ++i) {
    const std::wstring key = L"Key" + std::to_wstring(i);
    current[key] = JsonObject{{L"V", i}, {L"W", i}};
    fresh[key] = JsonObject{{L"V", -i}, {L"W", -i}};
    // Every third key is forced whole. Keys with i % 3 == 1 force only W, through an upper-cased
    // key and a lower-cased member. Every fifth key adds a path beyond the scalar V, which must
    // force nothing.
    if (i % 3 == 0) paths.push_back({key});
    if (i % 3 == 1) paths.push_back({L"KEY" + std::to_wstring(i), L"w"});
    if (i % 5 == 0) paths.push_back({key, L"V", L"deeper"});
  }
  const JsonValue merged = MergeConfig(current, fresh, paths);
  ASSERT_EQ(merged.AsObject().size(), 300u);
  for (const auto& [key, value] : merged.AsObject()) {
    for (const wchar_t* member : {L"V", L"W"}) {
      // The expectation follows the plain list rule: a member is forced when a path names it or
      // its parent key.
      const bool forced = PathListContains({key}, paths) || PathListContains({key, member}, paths);
      const JsonValue& expected = (forced ? fresh : current).at(key).AsObject().at(member);
      EXPECT_EQ(value.AsObject().at(member), expected) << ToUtf8(key) << "." << ToUtf8(member);
    }
  }
}

TEST(MergeConfig, TemplateDecidesMembersAndCurrentDocumentValues) {
  const wchar_t* current = L"{\"A\": 1, \"B\": {\"K\": 2, \"D\": 3, \"E\": 6}, \"X\": 9}";
  const wchar_t* fresh = L"{\"A\": 5, \"B\": {\"K\": 7, \"E\": 8}, \"N\": 4}";
  // Without force paths, the template's A, B and N survive. A, K and E keep their current values
  // 1, 2 and 6, D and X vanish, and N takes the template's 4. Member lookup is exact, so {"a":1}
  // merged with {"A":2} keeps only the template's A. Root members spelled setup in any case are
  // dropped, while nested ones stay. An empty force path forces the whole template.
  const MergeCase cases[] = {
      {current, fresh, {}, L"{\"A\": 1,\"B\": {\"E\": 6,\"K\": 2},\"N\": 4}"},
      {current, fresh, {{L"B", L"K"}}, L"{\"A\": 1,\"B\": {\"E\": 6,\"K\": 7},\"N\": 4}"},
      {current, fresh, {{L"b", L"k"}}, L"{\"A\": 1,\"B\": {\"E\": 6,\"K\": 7},\"N\": 4}"},
      {current, fresh, {{L"B"}}, L"{\"A\": 1,\"B\": {\"E\": 8,\"K\": 7},\"N\": 4}"},
      {current,
       fresh,
       {{L"N"}, {L"X"}, {L"B", L"D"}},
       L"{\"A\": 1,\"B\": {\"E\": 6,\"K\": 2},\"N\": 4}"},  // forcing absent members does nothing
      {L"{\"A\": [1, 2]}", L"{\"A\": [3]}", {}, L"{\"A\": [1,2]}"},
      {L"{\"A\": [1, 2]}", L"{\"A\": [3]}", {{L"A"}}, L"{\"A\": [3]}"},
      {L"{\"A\": \"x\"}", L"{\"A\": {\"B\": 1}}", {}, L"{\"A\": \"x\"}"},
      {L"{\"A\": {\"B\": 1}}", L"{\"A\": 2}", {}, L"{\"A\": {\"B\": 1}}"},
      {L"{\"A\": {\"B\": 1}}", L"{\"A\": {\"B\": {\"C\": 2}}}", {}, L"{\"A\": {\"B\": 1}}"},
      {L"{\"a\": 1}", L"{\"A\": 2}", {}, L"{\"A\": 2}"},
      {L"{\"A\": {\"k\": 1}}", L"{\"A\": {\"K\": 2}}", {}, L"{\"A\": {\"K\": 2}}"},
      // Force paths act only where the keys before the last lead to objects on both sides.
      {L"{\"A\": 1}", L"{\"A\": {\"B\": 2}}", {{L"A", L"B"}}, L"{\"A\": 1}"},
      {L"{\"setup\": {\"x\": 1}, \"Setup\": 1, \"SETUP\": 2, \"K\": 3}",
       L"{\"Setup\": {\"ForceReplace\": [\"K\"]}, \"setup\": 0, \"SETUP\": 0, \"K\": 4}",
       {{L"K"}},
       L"{\"K\": 4}"},
      {L"{\"A\": {\"Setup\": 1}}",
       L"{\"A\": {\"Setup\": 2, \"setup\": 3}}",
       {},
       L"{\"A\": {\"Setup\": 1,\"setup\": 3}}"},  // only root members are metadata
      {L"{\"A\": 1}", L"[1]", {}, L"{\"A\": 1}"},
      {L"[1]", L"{\"A\": 1}", {}, L"{\"A\": 1}"},
      {L"{\"A\": 1}", L"{\"B\": 2}", {{}}, L"{\"B\": 2}"},
      // Paths that share keys: the shorter one takes the whole subtree, the longer ones only
      // their member; a path below a member the template lacks, or beyond a scalar, nothing.
      {L"{\"A\": {\"B\": {\"C\": 1, \"D\": 2}, \"E\": 3}}",
       L"{\"A\": {\"B\": {\"C\": 7, \"D\": 8}, \"E\": 9}}",
       {{L"a", L"b", L"c"}, {L"A", L"B", L"C", L"X"}, {L"A", L"Q"}, {L"A", L"E", L"Z"}},
       L"{\"A\": {\"B\": {\"C\": 7,\"D\": 2},\"E\": 3}}"},
      {L"{\"A\": {\"B\": {\"C\": 1, \"D\": 2}, \"E\": 3}}",
       L"{\"A\": {\"B\": {\"C\": 7, \"D\": 8}, \"E\": 9}}",
       {{L"A", L"B", L"C"}, {L"A", L"B"}},
       L"{\"A\": {\"B\": {\"C\": 7,\"D\": 8},\"E\": 3}}"},
      {L"{\"A\": 1, \"B\": 2}",
       L"{\"A\": 5, \"B\": 6}",
       {{L"B"}, {L"b"}, {L"B"}},
       L"{\"A\": 1,\"B\": 6}"},
  };
  for (const MergeCase& c : cases) {
    const JsonValue currentDoc = Doc(c.current);
    const JsonValue freshDoc = Doc(c.fresh);
    // Compact turns the merged tree into the one-line text that merged spells out.
    EXPECT_EQ(Compact(MergeConfig(currentDoc, freshDoc, c.forcePaths)), c.merged)
        << ToUtf8(c.current) << " + " << ToUtf8(c.fresh);
    EXPECT_EQ(currentDoc, Doc(c.current));  // neither input changes
    EXPECT_EQ(freshDoc, Doc(c.fresh));
  }
}
