/*
 * Drives the plugin data store through its public calls and compares the wire codes, flat keys and
 * hook counts that come back. Most store tests declare a principal's data ids, publish JSON
 * payloads at growing revisions, then read the result through Values, Views or an action. A small
 * fixture counts the two hooks, and shared document builders feed both the publishing and the
 * action tests. The remaining tests call the free functions for media addresses, video documents
 * and JSON quoting directly. Order matters within a test, because revisions, epochs and hook
 * counts build up from step to step.
 */
#include "shell/extui/ext_ui.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "testing/matchers.h"

namespace sonavel::shell {
namespace {

using pluginhost::BoolValue;
using pluginhost::NumberValue;
using pluginhost::StringValue;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing::IsOk;
using ::testing::Optional;

// kA and kA2 differ in the key but share the package id, so both would offer keys under
// "ext.org.example.a."; kA and kB share the key but never collide, because the package id alone
// forms the prefix.
const Principal kA{"key-a", "org.example.a"};
const Principal kA2{"key-b", "org.example.a"};  // another publisher, same package id
const Principal kB{"key-a", "org.example.b"};

// The wire code of a refused call; "" when it succeeded.
template <class T>
std::string code(const base::Result<T>& r) {
  // A wire error becomes "Code/Rule", for example "stale_context/ui". An error of another kind
  // keeps its text, so a failed comparison prints what really came back.
  if (r) return "";
  const pluginrouter::Error* e = pluginrouter::AsError(r.error());
  return e ? e->Code + "/" + e->Rule : "not a wire error: " + r.error().Text();
}

// Builds a "list.rows/1" document with predictable members: n = 2 gives ids "r0" and "r1" with
// titles "T0" and "T1". The ids equal the row part of the flat keys, which lets tests derive both
// from one index.
std::string rowsDoc(int n) {
  std::string s = R"({"rows":[)";
  for (int i = 0; i < n; ++i) {
    s += (i ? "," : "") + std::string(R"({"id":"r)") + std::to_string(i) + R"(","title":"T)" +
         std::to_string(i) + R"(","subtitle":"S","value":"V"})";
  }
  return s + "]}";
}

// One row that can be pressed and one information row, which the action table needs to show that
// "msg" refuses a press.
const char* kInfoRows =
    R"({"rows":[{"id":"a","title":"A"},{"id":"msg","title":"Nothing found","info":true}]})";
// One widget of each kind, four in all. Tests rely on the order: index 2 is "sort" and its option
// 1 is "b" / "Date", so inserting a widget before it breaks the index checks.
const char* kWidgets =
    R"({"widgets":[{"id":"q","kind":"text","label":"Search","value":"jazz"},)"
    R"({"id":"go","kind":"button","label":"Go"},)"
    R"({"id":"sort","kind":"choice","label":"Sort","value":"b","options":[{"id":"a","label":"Name"},{"id":"b","label":"Date"}]},)"
    R"({"id":"hd","kind":"toggle","label":"HD","value":true}]})";

// `extra` is spliced in after the last member, so it must begin with a comma, as in
// `,"next":true`. The address is inserted without escaping and must hold no quotes or backslashes.
std::string videoDoc(std::string_view url, std::string_view extra = "") {
  return R"({"url":")" + std::string(url) + R"(","title":"Clip","paused":false)" +
         std::string(extra) + "}";
}

// The counters stand before `ui` so that they exist before the store can call a hook and outlive
// it on destruction. The hooks capture `this`, so a fixture has to stay where it was built; the
// atomic members already rule out copies and moves.
struct store {
  // Atomic because hooks run outside the store's mutex, on whichever thread published; the racing
  // test raises this counter from four threads.
  std::atomic<int> changed{0};
  std::atomic<int> known{0};
  extUI ui{[this] { ++changed; }};
  store() {
    ui.setOnKnown([this] { ++known; });
  }
};

// Covers decoding and limits of the plain types. A refused case leaves `value` at its default,
// which is not compared.
TEST(ExtUI, PlainValuesTable) {
  struct tc {
    const char* name;
    const char* type;
    std::string payload;
    std::string want;  // wire code, "" for stored
    pluginhost::Value value;
  };
  // The limits sit in neighbouring pairs: 1024 code points are stored and 1025 exceed the quota;
  // 9007199254740992 (2 to the 53rd) is stored and the next integer is refused. Beyond that bound
  // a double no longer holds every whole number, and values are kept as numbers. Integers are read
  // as digits with an optional sign, so "4.0" and "1e3" fail although they denote whole numbers.
  const std::vector<tc> cases = {
      {"string", "string", R"("hello")", "", StringValue("hello")},
      {"string 1024 code points", "string", "\"" + std::string(1024, 'x') + "\"", "",
       StringValue(std::string(1024, 'x'))},
      {"string 1025 code points", "string", "\"" + std::string(1025, 'x') + "\"",
       "quota_exceeded/ui"},
      {"string of 1024 Cyrillic letters", "string",
       "\"" +
           [] {
             // Each of these letters takes two bytes in UTF-8, so the text is 2048 bytes long and
             // still accepted: the string limit counts code points, not bytes.
             std::string s;
             for (int i = 0; i < 1024; ++i) s += "ж";
             return s;
           }() +
           "\"",
       "", StringValue([] {
         std::string s;
         for (int i = 0; i < 1024; ++i) s += "ж";
         return s;
       }())},
      {"string payload that is a number", "string", "42", "invalid_output/ui"},
      {"string with data after it", "string", R"("a" "b")", "invalid_output/ui"},
      {"string with invalid UTF-8", "string", "\"a\xff\"", "", StringValue("a\xEF\xBF\xBD")},
      {"boolean", "boolean", "true", "", BoolValue(true)},
      {"boolean null stores false", "boolean", "null", "", BoolValue(false)},
      {"boolean from a string", "boolean", R"("true")", "invalid_output/ui"},
      {"integer with blanks", "integer", " 42 ", "", NumberValue(42)},
      {"integer leading zeros and plus", "integer", "+007", "", NumberValue(7)},
      {"integer lowest", "integer", "-9007199254740992", "", NumberValue(-9007199254740992.0)},
      {"integer highest", "integer", "9007199254740992", "", NumberValue(9007199254740992.0)},
      {"integer above", "integer", "9007199254740993", "invalid_output/ui"},
      {"integer 4.0", "integer", "4.0", "invalid_output/ui"},
      {"integer 1e3", "integer", "1e3", "invalid_output/ui"},
      {"integer sign alone", "integer", "-", "invalid_output/ui"},
      {"undeclared type name", "float", "1", "invalid_output/ui"},
  };
  // A fresh store per case lets each one publish revision 1 and start its hook count at zero.
  for (const tc& c : cases) {
    SCOPED_TRACE(c.name);
    store s;
    ASSERT_THAT(s.ui.declare(kA, {{"d", c.type}}), IsOk());
    EXPECT_EQ(code(s.ui.Publish(kA, "d", 1, c.payload)), c.want);
    auto v = s.ui.Values();
    if (c.want.empty()) {
      EXPECT_THAT(v, ElementsAre(std::pair(std::string("ext.org.example.a.d"), c.value)));
      EXPECT_EQ(s.changed, 1);
    } else {
      EXPECT_THAT(v, IsEmpty());
      // A refused publish must not call the hook, since nothing that readers see has changed.
      EXPECT_EQ(s.changed, 0);
    }
  }
}

// When several things are wrong with a call, the earliest check decides the code. The first
// payload is one byte over the cap of 16384, while the later long one is 16382 letters plus two
// quotes, exactly at it.
TEST(ExtUI, PublishChecksInOrder) {
  store s;
  ASSERT_THAT(s.ui.declare(kA, {{"d", "string"}}), IsOk());
  // The size cap comes before the declaration is looked up.
  EXPECT_EQ(code(s.ui.Publish(kA, "nope", 1, std::string(16385, ' '))), "quota_exceeded/ui");
  EXPECT_EQ(code(s.ui.Publish(kA, "nope", 1, R"("x")")), "invalid_output/ui");
  // The declaration belongs to a principal, not to the data id alone: kB cannot publish "d" just
  // because kA declared it.
  EXPECT_EQ(code(s.ui.Publish(kB, "d", 1, R"("x")")), "invalid_output/ui");
  // 16384 bytes are decoded (here: a string far over 1024 code points).
  EXPECT_EQ(code(s.ui.Publish(kA, "d", 1, "\"" + std::string(16382, 'x') + "\"")),
            "quota_exceeded/ui");
  // Zero is refused even before anything is stored, so the lowest usable revision is 1.
  EXPECT_EQ(code(s.ui.Publish(kA, "d", 0, R"("x")")), "stale_context/ui");
  EXPECT_EQ(code(s.ui.Publish(kA, "d", 3, R"("three")")), "");
  // Revisions must grow strictly. With 3 stored, another 3 and a 2 are both stale, while 5 passes
  // below: gaps are allowed.
  EXPECT_EQ(code(s.ui.Publish(kA, "d", 3, R"("again")")), "stale_context/ui");
  EXPECT_EQ(code(s.ui.Publish(kA, "d", 2, R"("older")")), "stale_context/ui");
  EXPECT_EQ(code(s.ui.Publish(kA, "d", 5, R"("five")")), "");
  EXPECT_EQ(s.ui.Values().at("ext.org.example.a.d"), StringValue("five"));
  // A refused value leaves the stored one.
  EXPECT_EQ(code(s.ui.Publish(kA, "d", 6, "7")), "invalid_output/ui");
  EXPECT_EQ(s.ui.Values().at("ext.org.example.a.d"), StringValue("five"));
}

// The reserved names are refused when declared, when made known and when published.
TEST(ExtUI, HostOwnedIDs) {
  store s;
  EXPECT_THAT(s.ui.declare(kA, {{"host-clock", "string"}}), testing::ErrorIs(ErrHostOwnedID));
  EXPECT_THAT(s.ui.know("org.example.a", {{"host", "string"}}), testing::ErrorIs(ErrHostOwnedID));
  EXPECT_EQ(s.ui.DataType(kA, "host-clock"), std::nullopt);
  // A refused set of types is not recorded, so neither of the two calls above may announce a
  // change of the known types.
  EXPECT_EQ(s.known, 0);
  // Only "host" itself and the prefix "host-" are reserved. "hostess" shares the first four
  // letters but has no hyphen after them, so it is an ordinary id.
  EXPECT_THAT(s.ui.declare(kA, {{"hostess", "string"}}), IsOk());
  EXPECT_EQ(code(s.ui.Publish(kA, "host-x", 1, R"("x")")), "invalid_output/ui");
  EXPECT_EQ(code(s.ui.Publish(kA, "hostess", 1, R"("x")")), "");
}

// An empty text and no answer mean different things here: a declared plain type gives "", while an
// undeclared id or principal gives nullopt. Callers must test for presence, not for emptiness.
TEST(ExtUI, DataTypeAnswers) {
  store s;
  ASSERT_THAT(s.ui.declare(kA, {{"n", "integer"},
                                {"w", "widgets/1"},
                                {"l", "list.rows/1"},
                                {"v", "video.player/1"},
                                {"b", "discovery.state/1"}}),
              IsOk());
  EXPECT_THAT(s.ui.DataType(kA, "n"), Optional(std::string()));
  EXPECT_THAT(s.ui.DataType(kA, "w"), Optional(std::string("widgets/1")));
  EXPECT_THAT(s.ui.DataType(kA, "l"), Optional(std::string("list.rows/1")));
  EXPECT_THAT(s.ui.DataType(kA, "v"), Optional(std::string("video.player/1")));
  EXPECT_THAT(s.ui.DataType(kA, "b"), Optional(std::string("discovery.state/1")));
  EXPECT_EQ(s.ui.DataType(kA, "x"), std::nullopt);
  EXPECT_EQ(s.ui.DataType(kB, "n"), std::nullopt);
}

TEST(ExtUI, EpochsResetAndForget) {
  store s;
  ASSERT_THAT(s.ui.declare(kA, {{"d", "string"}}), IsOk());
  // Declaring also records the package's types as known, which is why the hook has already run
  // once without any call to `know`.
  EXPECT_EQ(s.known, 1);
  const uint64_t e1 = s.ui.epochOf(kA);
  ASSERT_THAT(s.ui.declare(kB, {{"d", "string"}}), IsOk());
  // Epochs come from one counter shared by all principals, so a later declare gets a higher number
  // even for another plugin.
  EXPECT_GT(s.ui.epochOf(kB), e1);

  // Without values a reset changes the epoch but calls no hook.
  s.ui.reset(kA);
  EXPECT_GT(s.ui.epochOf(kA), s.ui.epochOf(kB));
  EXPECT_EQ(s.changed, 0);
  // A reset of an undeclared principal changes nothing.
  s.ui.reset(kA2);
  EXPECT_EQ(s.ui.epochOf(kA2), 0u);

  // The high revision 7 makes the publish after the reset meaningful: revision 1 would be stale if
  // the reset kept the old one.
  ASSERT_EQ(code(s.ui.Publish(kA, "d", 7, R"("x")")), "");
  s.ui.reset(kA);
  // One call for the publish and one for the reset, which this time had a value to drop.
  EXPECT_EQ(s.changed, 2);
  EXPECT_THAT(s.ui.Values(), IsEmpty());
  // After the reset any revision above 0 is new again.
  ASSERT_EQ(code(s.ui.Publish(kA, "d", 1, R"("y")")), "");

  // The same known types again: no notice.
  ASSERT_THAT(s.ui.declare(kA, {{"d", "string"}}), IsOk());
  EXPECT_EQ(s.known, 2);  // kB's package was new; kA's unchanged
  // Declaring again started fresh tables, so revision 1 is accepted although the previous table
  // had already stored a revision 1.
  ASSERT_EQ(code(s.ui.Publish(kA, "d", 1, R"("z")")), "");
  s.ui.forget(kA);
  EXPECT_EQ(s.ui.DataType(kA, "d"), std::nullopt);
  EXPECT_FALSE(s.ui.Values().contains("ext.org.example.a.d"));
  // The known types stay for the skins.
  EXPECT_THAT(s.ui.KeyType("ext.org.example.a.d"), Optional(pluginhost::ValueString));
}

// The hook follows differences in content, not calls. Of the four calls, the repeated one is
// silent; the new package, the changed type and the added id make three notices.
TEST(ExtUI, KnowNoticesOnlyChanges) {
  store s;
  ASSERT_THAT(s.ui.know("p", {{"a", "string"}}), IsOk());
  ASSERT_THAT(s.ui.know("p", {{"a", "string"}}), IsOk());
  EXPECT_EQ(s.known, 1);
  ASSERT_THAT(s.ui.know("p", {{"a", "integer"}}), IsOk());
  ASSERT_THAT(s.ui.know("p", {{"a", "integer"}, {"b", "string"}}), IsOk());
  EXPECT_EQ(s.known, 3);
}

// Both publishers store "d" successfully; the conflict shows only when the keys are read. It is
// settled key by key, so kA still offers "only", which kA2 never declared.
TEST(ExtUI, ContestedKeysAreOfferedByNoOne) {
  store s;
  ASSERT_THAT(s.ui.declare(kA, {{"d", "string"}, {"only", "boolean"}}), IsOk());
  ASSERT_THAT(s.ui.declare(kA2, {{"d", "string"}}), IsOk());
  ASSERT_EQ(code(s.ui.Publish(kA, "d", 1, R"("a")")), "");
  ASSERT_EQ(code(s.ui.Publish(kA2, "d", 1, R"("b")")), "");
  ASSERT_EQ(code(s.ui.Publish(kA, "only", 1, "true")), "");
  EXPECT_THAT(s.ui.Values(),
              ElementsAre(std::pair(std::string("ext.org.example.a.only"), BoolValue(true))));
}

TEST(ExtUI, DiscoveryBlockKeys) {
  store s;
  ASSERT_THAT(s.ui.declare(kA, {{"disc", "discovery.state/1"}}), IsOk());
  ASSERT_EQ(
      code(s.ui.Publish(
          kA, "disc", 1,
          R"({"stations":[{"id":"s1","origin":"catalog"}],"tier":2,"country":"DE",)"
          R"("language":null,"source":"geo","pending":true,"attribution":false,"revision":"1"})")),
      "");
  pluginhost::ValueMap v = s.ui.Values();
  const std::string k = "ext.org.example.a.disc";
  // The stations are written anew rather than passed through: the input had "id" before "origin",
  // the key holds compact text with "origin" first.
  EXPECT_EQ(v.at(k + ".stations"), StringValue(R"([{"origin":"catalog","id":"s1"}])"));
  EXPECT_EQ(v.at(k + ".tier"), NumberValue(2));
  EXPECT_EQ(v.at(k + ".country"), StringValue("DE"));
  // A null text member reads as an empty string, so the key stays present with its usual type.
  EXPECT_EQ(v.at(k + ".language"), StringValue(""));
  EXPECT_EQ(v.at(k + ".source"), StringValue("geo"));
  EXPECT_EQ(v.at(k + ".pending"), BoolValue(true));
  EXPECT_EQ(v.at(k + ".attribution"), BoolValue(false));
  // Seven keys, one for each member checked above. The document's own "revision" member offers
  // none.
  EXPECT_EQ(v.size(), 7u);

  ASSERT_EQ(code(s.ui.Publish(kA, "disc", 2, R"({"tier":1})")), "");
  v = s.ui.Values();
  // A publish replaces the whole block and merges nothing: "DE" from revision 1 is gone. Absent
  // stations give the text "null", which keeps them apart from an empty list.
  EXPECT_EQ(v.at(k + ".stations"), StringValue("null"));
  EXPECT_EQ(v.at(k + ".country"), StringValue(""));
  // The tier is kept as a number but has to be whole, so 1.5 refuses the entire document.
  EXPECT_EQ(code(s.ui.Publish(kA, "disc", 3, R"({"tier":1.5})")), "invalid_output/ui");
}

TEST(ExtUI, RowsAndWidgetsKeys) {
  store s;
  ASSERT_THAT(s.ui.declare(kA, {{"list", "list.rows/1"}, {"panel", "widgets/1"}}), IsOk());
  ASSERT_EQ(code(s.ui.Publish(kA, "list", 1, rowsDoc(3))), "");
  ASSERT_EQ(code(s.ui.Publish(kA, "panel", 1, kWidgets)), "");
  pluginhost::ValueMap v = s.ui.Values();
  const std::string l = "ext.org.example.a.list", p = "ext.org.example.a.panel";
  EXPECT_EQ(v.at(l + ".count"), NumberValue(3));
  for (int i = 0; i < 3; ++i) {
    const std::string r = l + ".r" + std::to_string(i);
    EXPECT_EQ(v.at(r + ".id"), StringValue("r" + std::to_string(i)));
    EXPECT_EQ(v.at(r + ".title"), StringValue("T" + std::to_string(i)));
    EXPECT_EQ(v.at(r + ".subtitle"), StringValue("S"));
    EXPECT_EQ(v.at(r + ".value"), StringValue("V"));
  }
  EXPECT_EQ(v.at(p + ".size"), NumberValue(4));
  EXPECT_EQ(v.at(p + ".q.label"), StringValue("Search"));
  EXPECT_EQ(v.at(p + ".q.value"), StringValue("jazz"));
  EXPECT_EQ(v.at(p + ".go.label"), StringValue("Go"));
  // A button offers only its label. Keys depend on the widget's kind, so readers cannot expect a
  // value under each widget.
  EXPECT_FALSE(v.contains(p + ".go.value"));
  EXPECT_EQ(v.at(p + ".sort.value"), StringValue("b"));
  // For a choice, "value" is the id of the chosen option and "text" is that option's label: "b"
  // leads to "Date".
  EXPECT_EQ(v.at(p + ".sort.text"), StringValue("Date"));
  EXPECT_EQ(v.at(p + ".hd.on"), BoolValue(true));
  // The list gives 1 count + 3 rows × 4 members = 13. The panel gives 1 size + 2 for the text
  // field + 1 for the button + 3 for the choice + 2 for the toggle = 9. The exact total also
  // catches keys that should not exist.
  EXPECT_EQ(v.size(), 13u + 9u);

  // A document the view check refuses leaves the previous value.
  EXPECT_EQ(
      code(s.ui.Publish(
          kA, "panel", 2,
          R"({"widgets":[{"id":"c","kind":"choice","label":"L","value":"z","options":[{"id":"a","label":"A"}]}]})")),
      "invalid_output/ui");
  EXPECT_EQ(
      code(s.ui.Publish(
          kA, "panel", 2,
          R"({"widgets":[{"id":"b","kind":"button","label":"L"},{"id":"b","kind":"button","label":"M"}]})")),
      "invalid_output/ui");
  // The refused documents held one and two widgets, so a size of 4 proves that the first panel is
  // still the stored one. They failed on a choice value without an option and on a repeated widget
  // id.
  EXPECT_EQ(s.ui.Values().at(p + ".size"), NumberValue(4));
}

// Nothing is published here: key types follow from the known types alone, so they can be answered
// before a plugin has ever run.
TEST(ExtUI, KeyTypeTable) {
  store s;
  ASSERT_THAT(s.ui.know("p", {{"n", "integer"},
                              {"s", "string"},
                              {"b", "boolean"},
                              {"w", "widgets/1"},
                              {"l", "list.rows/1"},
                              {"v", "video.player/1"},
                              {"d", "discovery.state/1"}}),
              IsOk());
  using enum pluginhost::ValueType;
  struct tc {
    const char* key;
    std::optional<pluginhost::ValueType> want;
  };
  // A view needs a sub-key and a plain value must not have one. Widget ids are checked by form
  // only, so "q" gets an answer although no such widget exists, while "2q" fails on its leading
  // digit. Row numbers run from 0 to 31 without leading zeros, hence "r31" but neither "r32" nor
  // "r01".
  const std::vector<tc> cases = {
      {"ext.p.n", ValueNumber},
      {"ext.p.n.x", std::nullopt},
      {"ext.p.s", ValueString},
      {"ext.p.b", ValueBool},
      {"ext.p.w", std::nullopt},
      {"ext.p.w.size", ValueNumber},
      {"ext.p.w.q.label", ValueString},
      {"ext.p.w.q-2.value", ValueString},
      {"ext.p.w.q.text", ValueString},
      {"ext.p.w.q.on", ValueBool},
      {"ext.p.w.q.other", std::nullopt},
      {"ext.p.w.2q.label", std::nullopt},
      {"ext.p.l.count", ValueNumber},
      {"ext.p.l.r0.title", ValueString},
      {"ext.p.l.r31.title", ValueString},
      {"ext.p.l.r32.title", std::nullopt},
      {"ext.p.l.r01.title", std::nullopt},
      {"ext.p.l.r3.info", std::nullopt},
      {"ext.p.v", std::nullopt},
      {"ext.p.v.url", std::nullopt},
      {"ext.p.d.tier", ValueNumber},
      {"ext.p.d.stations", ValueString},
      {"ext.p.d.pending", ValueBool},
      {"ext.p.d.revision", std::nullopt},
      {"ext.p.missing", std::nullopt},
      {"p.n", std::nullopt},
      {"ext.q.n", std::nullopt},
  };
  for (const tc& c : cases) EXPECT_EQ(s.ui.KeyType(c.key), c.want) << c.key;

  // Packages "a" and "a.b" both answer for "ext.a.b.n": ambiguous.
  ASSERT_THAT(s.ui.know("a", {{"b", "widgets/1"}}), IsOk());
  ASSERT_THAT(s.ui.know("a.b", {{"size", "integer"}, {"n", "integer"}}), IsOk());
  // This key can be split two ways: package "a" with the size of its widget view "b", or package
  // "a.b" with its data id "size". Both readings give a number, yet two candidates still yield no
  // answer.
  EXPECT_EQ(s.ui.KeyType("ext.a.b.size"), std::nullopt);
  // Here only package "a.b" fits, because "n" is no sub-key of the widget view "b" in package "a".
  EXPECT_THAT(s.ui.KeyType("ext.a.b.n"), Optional(ValueNumber));
}

TEST(ExtUI, ViewsAreSortedCopies) {
  store s;
  ASSERT_THAT(s.ui.declare(kB, {{"l", "list.rows/1"}}), IsOk());
  ASSERT_THAT(s.ui.declare(kA, {{"z", "list.rows/1"}, {"a", "widgets/1"}, {"n", "integer"}}),
              IsOk());
  ASSERT_EQ(code(s.ui.Publish(kB, "l", 4, rowsDoc(1))), "");
  ASSERT_EQ(code(s.ui.Publish(kA, "z", 2, kInfoRows)), "");
  ASSERT_EQ(code(s.ui.Publish(kA, "a", 9, kWidgets)), "");
  ASSERT_EQ(code(s.ui.Publish(kA, "n", 1, "1")), "");
  std::vector<ExtView> v = s.ui.Views();
  // Four values were published but the integer is not a view. The publishing order was b/l, a/z,
  // a/a, so the order checked below can only come from sorting.
  ASSERT_EQ(v.size(), 3u);
  EXPECT_EQ(v[0].Package + "/" + v[0].ID, "org.example.a/a");
  EXPECT_EQ(v[1].Package + "/" + v[1].ID, "org.example.a/z");
  EXPECT_EQ(v[2].Package + "/" + v[2].ID, "org.example.b/l");
  EXPECT_EQ(v[0].Revision, 9u);
  EXPECT_EQ(v[0].Epoch, s.ui.epochOf(kA));
  EXPECT_EQ(v[2].Epoch, s.ui.epochOf(kB));
  EXPECT_EQ(v[0].Widgets[2].Options[1], (ExtOption{"b", "Date"}));
  EXPECT_TRUE(v[1].Rows[1].Info);
}

struct actionCase {
  const char* name;
  const char* id;
  uint64_t rev;  // 0: the stored revision
  const char* target;
  const char* action;
  ExtActionValue value;
  std::string want;  // the message's tail after the action, or "!code"
};

// Runs each action against views stored at revision 3, which leaves 2 free to stand for an earlier
// view of the same epoch.
TEST(ExtUI, ActionsTable) {
  store s;
  ASSERT_THAT(
      s.ui.declare(
          kA,
          {{"l", "list.rows/1"}, {"w", "widgets/1"}, {"v", "video.player/1"}, {"n", "integer"}}),
      IsOk());
  // Has to come before the video view is published, since without a granting policy that publish
  // is refused.
  s.ui.setMedia(kA, {true, {{"https://media.example.org", {"mp4"}}}});
  ASSERT_EQ(code(s.ui.Publish(kA, "l", 3, kInfoRows)), "");
  ASSERT_EQ(code(s.ui.Publish(kA, "w", 3, kWidgets)), "");
  ASSERT_EQ(code(s.ui.Publish(kA, "v", 3,
                              videoDoc("https://media.example.org/a.mp4", R"(,"previous":true)"))),
            "");
  ASSERT_EQ(code(s.ui.Publish(kA, "n", 3, "1")), "");
  const std::string t256(256, 't');
  // A progress report passes with an earlier revision of the same epoch, while other video verbs
  // must name the current one. A duration of 0 does not bound the position, so 10/0 passes and
  // 10/5 fails. "previous" works only because the document offered it; "next" was not offered.
  const std::vector<actionCase> cases = {
      {"press a row", "l", 0, "a", "press", {}, ""},
      {"press an information row", "l", 0, "msg", "press", {}, "!invalid_output/ui"},
      {"press no row", "l", 0, "zz", "press", {}, "!invalid_output/ui"},
      {"press a row with a value", "l", 0, "a", "press", std::string("x"), "!invalid_output/ui"},
      {"toggle on rows", "l", 0, "a", "toggle", true, "!invalid_output/ui"},
      {"press a button", "w", 0, "go", "press", {}, ""},
      {"press a button with a value", "w", 0, "go", "press", true, "!invalid_output/ui"},
      {"text 256", "w", 0, "q", "text", t256, R"(,"value":")" + t256 + "\""},
      {"text 257", "w", 0, "q", "text", t256 + "x", "!quota_exceeded/ui"},
      {"text with line feed", "w", 0, "q", "text", std::string("a\nb"), "!invalid_output/ui"},
      {"text with C1 control", "w", 0, "q", "text", std::string("a\u0085"), "!invalid_output/ui"},
      {"text with U+FFFD", "w", 0, "q", "text", std::string("a\uFFFD"), "!invalid_output/ui"},
      {"text escaped", "w", 0, "q", "text", std::string("<a&b>\u2028"),
       R"(,"value":"\u003ca\u0026b\u003e\u2028")"},
      {"text on a button", "w", 0, "go", "text", std::string("x"), "!invalid_output/ui"},
      {"choose", "w", 0, "sort", "choose", std::string("a"), R"(,"value":"a")"},
      {"choose no option", "w", 0, "sort", "choose", std::string("c"), "!invalid_output/ui"},
      {"choose a number", "w", 0, "sort", "choose", 1.0, "!invalid_output/ui"},
      {"toggle", "w", 0, "hd", "toggle", false, R"(,"value":false)"},
      {"toggle without value", "w", 0, "hd", "toggle", {}, "!invalid_output/ui"},
      {"video verb on widgets", "w", 0, "go", "playing", {}, "!invalid_output/ui"},
      {"no widget", "w", 0, "nope", "press", {}, "!invalid_output/ui"},
      {"playing", "v", 0, "v", "playing", {}, ""},
      {"video target must be its id", "v", 0, "w", "playing", {}, "!invalid_output/ui"},
      {"previous offered", "v", 0, "v", "previous", {}, ""},
      {"next not offered", "v", 0, "v", "next", {}, "!invalid_output/ui"},
      {"rate 4", "v", 0, "v", "rate", 4.0, R"(,"value":4)"},
      {"rate 0.25", "v", 0, "v", "rate", 0.25, R"(,"value":0.25)"},
      {"rate 4.01", "v", 0, "v", "rate", 4.01, "!invalid_output/ui"},
      {"progress 10/0", "v", 0, "v", "progress", PlayerProgress{10, 0},
       R"(,"value":{"position":10,"duration":0})"},
      {"progress 10/5", "v", 0, "v", "progress", PlayerProgress{10, 5}, "!invalid_output/ui"},
      {"progress 864001", "v", 0, "v", "progress", PlayerProgress{864001, 0}, "!invalid_output/ui"},
      {"progress of an earlier revision", "v", 2, "v", "progress", PlayerProgress{1, 2},
       R"(,"value":{"position":1,"duration":2})"},
      {"playing of an earlier revision", "v", 2, "v", "playing", {}, "!stale_context/ui"},
      {"progress of revision 0", "v", 0, "v", "progress", PlayerProgress{1, 2}, ""},
      {"unknown verb on video", "v", 0, "v", "seek", {}, "!invalid_output/ui"},
      {"host id", "host", 0, "x", "press", {}, "!invalid_output/ui"},
      {"host target", "w", 0, "host-go", "press", {}, "!invalid_output/ui"},
      {"plain value", "n", 0, "n", "press", {}, "!invalid_output/ui"},
      {"no value", "zz", 0, "a", "press", {}, "!invalid_output/ui"},
  };
  // Publishing does not advance the epoch, so one reading holds for the whole table.
  const uint64_t ep = s.ui.epochOf(kA);
  for (const actionCase& c : cases) {
    SCOPED_TRACE(c.name);
    uint64_t rev = c.rev ? c.rev : 3;
    // In the table 0 stands for the stored revision, so a real 0 has to be recognised by the
    // case's name. Renaming that case would make it run at revision 3.
    if (std::string(c.name) == "progress of revision 0") rev = 0;
    auto r = s.ui.ActionOf(kA, c.id, ep, rev, c.target, c.action, c.value);
    // The host passes the value as JSON text: the same answer.
    auto viaText = s.ui.Action(kA, c.id, ep, rev, c.target, c.action, actionValueJSON(c.value));
    EXPECT_EQ(code(viaText), code(r));
    if (r && viaText) {
      EXPECT_EQ(*viaText, *r);
    }
    // The table's `want` is not used for this case; the expected code is stated here.
    if (std::string(c.name) == "progress of revision 0") {
      EXPECT_EQ(code(r), "stale_context/ui");
      continue;
    }
    if (c.want.starts_with('!')) {
      EXPECT_EQ("!" + code(r), c.want);
      continue;
    }
    ASSERT_THAT(r, IsOk());
    // The tail goes in after the action's closing quote, so it is empty or starts with a comma.
    // The "toggle" case gives
    // {"kind":"ui.action","id":"w","revision":"3","target":"hd","action":"toggle","value":false},
    // with the revision written as a string.
    EXPECT_EQ(*r, std::string(R"({"kind":"ui.action","id":")") + c.id + R"(","revision":")" +
                      std::to_string(rev) + R"(","target":")" + c.target + R"(","action":")" +
                      c.action + "\"" + c.want + "}");
  }
}

TEST(ExtUI, ActionsOfAnEarlierEpochOrRevisionAreStale) {
  store s;
  ASSERT_THAT(s.ui.declare(kA, {{"l", "list.rows/1"}}), IsOk());
  ASSERT_EQ(code(s.ui.Publish(kA, "l", 1, rowsDoc(2))), "");
  const uint64_t old = s.ui.epochOf(kA);
  EXPECT_EQ(code(s.ui.ActionOf(kA, "l", old, 1, "r0", "press", {})), "");
  ASSERT_EQ(code(s.ui.Publish(kA, "l", 2, rowsDoc(2))), "");
  // The epoch still matches here; the revision alone makes the action stale.
  EXPECT_EQ(code(s.ui.ActionOf(kA, "l", old, 1, "r0", "press", {})), "stale_context/ui");
  // A new run of the plugin republishes revision 1: the old view stays stale.
  s.ui.reset(kA);
  ASSERT_EQ(code(s.ui.Publish(kA, "l", 1, rowsDoc(2))), "");
  // The stored revision is 1 again, equal to the one the old view names, and row "r0" exists too.
  // Only the epoch tells the two views apart.
  EXPECT_EQ(code(s.ui.ActionOf(kA, "l", old, 1, "r0", "press", {})), "stale_context/ui");
  EXPECT_EQ(code(s.ui.ActionOf(kA, "l", s.ui.epochOf(kA), 1, "r0", "press", {})), "");
}

// The policy is tightened and loosened around one document: a matching origin does not help
// without the grant, and a granted origin that lists only "hls" refuses an mp4 address. The
// refusals do not use up revision 1, which succeeds at the end.
TEST(ExtUI, VideoViewsNeedTheMediaPolicy) {
  store s;
  ASSERT_THAT(s.ui.declare(kA, {{"v", "video.player/1"}}), IsOk());
  const std::string doc = videoDoc("https://media.example.org/a.mp4");
  // No policy recorded: refused.
  EXPECT_EQ(code(s.ui.Publish(kA, "v", 1, doc)), "permission_denied/ui");
  s.ui.setMedia(kA, {false, {{"https://media.example.org", {"mp4"}}}});
  EXPECT_EQ(code(s.ui.Publish(kA, "v", 1, doc)), "permission_denied/ui");
  s.ui.setMedia(kA, {true, {{"https://media.example.org", {"hls"}}}});
  EXPECT_EQ(code(s.ui.Publish(kA, "v", 1, doc)), "permission_denied/ui");
  s.ui.setMedia(kA, {true, {{"https://*.example.org", {"hls", "mp4"}}}});
  ASSERT_EQ(code(s.ui.Publish(kA, "v", 1,
                              videoDoc("https://media.example.org/a.mp4",
                                       R"(,"startAt":12,"rate":1.5,"next":true)"))),
            "");
  std::vector<ExtView> v = s.ui.Views();
  ASSERT_EQ(v.size(), 1u);
  ASSERT_TRUE(v[0].Video);
  EXPECT_EQ(*v[0].Video, (ExtVideo{.URL = "https://media.example.org/a.mp4",
                                   .Title = "Clip",
                                   .StartAt = 12,
                                   .HasStartAt = true,
                                   .HasNext = true,
                                   .Rate = 1.5,
                                   .HasRate = true}));
  // A video view offers no flat keys, so it can be seen only through Views.
  EXPECT_THAT(s.ui.Values(), IsEmpty());
  // forget drops the policy with the run.
  s.ui.forget(kA);
  ASSERT_THAT(s.ui.declare(kA, {{"v", "video.player/1"}}), IsOk());
  EXPECT_EQ(code(s.ui.Publish(kA, "v", 1, doc)), "permission_denied/ui");
}

// An address passes only if its host has the accepted form, matches an origin, and has a kind
// listed by that same origin; "mp4" on one origin does not carry over to another.
TEST(MediaPolicy, AddressesTable) {
  const mediaPolicy p{
      true, {{"https://media.example.org", {"mp4"}}, {"https://*.cdn.example.net", {"hls"}}}};
  struct tc {
    const char* address;
    bool want;
  };
  const std::vector<tc> cases = {
      {"https://media.example.org/a.mp4", true},
      {"https://media.example.org", true},
      {"https://media.example.org?x=1", true},
      {"https://media.example.org/a.m3u8", false},  // only mp4 there
      {"https://Media.example.org/a.mp4", false},
      {"https://media.example.org:443/a.mp4", false},
      {"https://u@media.example.org/a.mp4", false},
      {"https://media.example.org#x", false},
      {"http://media.example.org/a.mp4", false},
      {"https://other.example.org/a.mp4", false},
      {"https://eu.cdn.example.net/live/a.m3u8", true},
      {"https://eu.cdn.example.net/live/a.mp4", false},
      {"https://cdn.example.net/a.m3u8", false},
      {"https://x.eu.cdn.example.net/a.m3u8", false},
  };
  for (const tc& c : cases) EXPECT_EQ(mediaAllows(p, c.address), c.want) << c.address;
  // The origins are the same as before, so the missing grant alone causes the refusal.
  EXPECT_FALSE(mediaAllows(mediaPolicy{false, p.origins}, "https://media.example.org/a.mp4"));
}

TEST(MediaPolicy, KindsTable) {
  struct tc {
    const char* address;
    const char* want;
  };
  // Only the path decides the kind. A name in the query is ignored, "%2E" is decoded to a dot
  // before the ending is compared, and a cut-off escape such as "%2" falls back to "mp4".
  const std::vector<tc> cases = {
      {"https://h.example.org/live/INDEX.M3U8", "hls"},
      {"https://h.example.org/live/index.m3u8?token=1", "hls"},
      {"https://h.example.org?file=index.m3u8", "mp4"},
      {"https://h.example.org/live/index%2Em3u8", "hls"},
      {"https://h.example.org/live/index%2", "mp4"},
      {"https://h.example.org/v.mp4", "mp4"},
      {"https://h.example.org", "mp4"},
  };
  for (const tc& c : cases) EXPECT_EQ(mediaKindOf(c.address), c.want) << c.address;
}

// A wildcard stands for exactly one label: "a.example.org" matches, while the bare base and
// "a.b.example.org" do not. "aexample.org" shows that the dot before the base must be present too.
TEST(MediaPolicy, HostMatchTable) {
  EXPECT_TRUE(mediaHostMatch("https://*.example.org", "a.example.org"));
  EXPECT_FALSE(mediaHostMatch("https://*.example.org", "example.org"));
  EXPECT_FALSE(mediaHostMatch("https://*.example.org", "a.b.example.org"));
  EXPECT_FALSE(mediaHostMatch("https://*.example.org", "aexample.org"));
  EXPECT_TRUE(mediaHostMatch("https://example.org", "example.org"));
  EXPECT_FALSE(mediaHostMatch("http://example.org", "example.org"));
  EXPECT_EQ(mediaURLHost("https://a.example.org/x?y"), "a.example.org");
  // A single label is not accepted as a host, however valid the rest of the address is.
  EXPECT_EQ(mediaURLHost("https://localhost/x"), std::nullopt);
}

// Member names are matched without regard to case, as "URL" and "Paused" show. A null start time
// or rate counts as absent, so its Has flag stays false instead of reporting a zero.
TEST(ExtUI, ParseVideoMembers) {
  auto v =
      parseVideo(R"({"URL":"https://a.example.org/v","Paused":true,"startAt":null,"rate":null})");
  ASSERT_THAT(v, IsOk());
  EXPECT_EQ(v->URL, "https://a.example.org/v");
  EXPECT_TRUE(v->Paused);
  EXPECT_FALSE(v->HasStartAt);
  EXPECT_FALSE(v->HasRate);
  EXPECT_EQ(code(parseVideo(R"({"url":1})")), "invalid_output/ui");
  // Text after the closing brace refuses the document even though the object itself is complete.
  EXPECT_EQ(code(parseVideo(R"({"url":"x"} x)")), "invalid_output/ui");
}

TEST(ExtUI, QuoteJSON) {
  EXPECT_EQ(quoteJSON("a\"\\<>&\u2028\u2029\x01"),
            R"("a\"\\\u003c\u003e\u0026\u2028\u2029\u0001")");
  // The replacement character is written as an ASCII escape here, unlike a published string value,
  // which holds its three UTF-8 bytes.
  EXPECT_EQ(quoteJSON("a\xff"), R"("a\ufffd")");
}

// Publishers race on one data id: the store keeps exactly the newest
// revision, and every loser hears "stale_context".
TEST(ExtUI, RacingPublishersKeepTheNewest) {
  store s;
  ASSERT_THAT(s.ui.declare(kA, {{"n", "integer"}}), IsOk());
  std::atomic<int> stored{0};
  std::vector<std::jthread> ts;
  // Thread t publishes revisions rev * 4 + t, so no two threads ever use the same one; together
  // they cover 4 to 803.
  for (int t = 0; t < 4; ++t) {
    ts.emplace_back([&, t] {
      for (uint64_t rev = 1; rev <= 200; ++rev) {
        auto r = s.ui.Publish(kA, "n", rev * 4 + static_cast<uint64_t>(t), std::to_string(rev));
        if (r) {
          ++stored;
        } else {
          EXPECT_EQ(code(r), "stale_context/ui");
        }
      }
    });
  }
  // Destroying the threads joins them, so the checks below run after the last publish has
  // finished.
  ts.clear();
  EXPECT_GE(stored.load(), 1);
  // Revision 803 comes from t = 3 at rev = 200 and is above all the others, so it is accepted
  // whenever it arrives, and its payload is 200. How many earlier publishes succeed depends on
  // scheduling, which is why the count has only a lower bound.
  EXPECT_EQ(s.ui.Values().at("ext.org.example.a.n"), NumberValue(200));
}

}  // namespace
}  // namespace sonavel::shell
