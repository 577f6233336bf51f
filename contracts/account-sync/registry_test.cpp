/*
 * Checks the embedded preference registry against known counts and lookups, and ParseRegistry and
 * ValidateValue against small documents and values. Doc wraps entries made by Synced and Local
 * into a whole document, which lets a refusal row change one thing in an otherwise valid text. The
 * tests on the embedded document depend on its content and have to follow when preferences are
 * added, removed or reclassified.
 */
#include "contracts/account-sync/registry.h"

#include <map>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "contracts/account-sync/checks.h"
#include "testing/matchers.h"

namespace sonavel::contracts::accountsync {
namespace {

using ::sonavel::testing::ErrorHasText;
using ::sonavel::testing::ErrorIs;
using ::sonavel::testing::IsOk;

// Parsing already enforces many of these rules. The counts, the exact versions and the
// "not-applicable" deletion of local entries are not enforced there, so this test is what notices
// a change in them.
TEST(PreferenceRegistry, CountsPerFamilyAndClass) {
  const Registry& reg = PreferenceRegistry();
  EXPECT_EQ(reg.Version, 1);
  EXPECT_EQ(reg.Status, "final");
  std::map<std::string, int> families, classes;
  int notes = 0;
  for (const Entry& e : reg.Entries) {
    ++families[e.Family];
    ++classes[e.Class];
    notes += e.Note.empty() ? 0 : 1;
    // The parser accepts any version from 1 up; the embedded document is held to exactly 1.
    EXPECT_EQ(e.MinReaderVersion, 1) << e.Key;
    EXPECT_EQ(e.MinWriterVersion, 1) << e.Key;
    if (e.Class == "synced") {
      EXPECT_EQ(e.Namespace, "platform/" + e.Family);
      EXPECT_EQ(e.Delete, "reset-to-default");
    } else {
      EXPECT_EQ(e.Namespace, "local");
      EXPECT_EQ(e.Delete, "not-applicable");
      EXPECT_EQ(e.Reset, "preserve-on-account-reset");
    }
  }
  // The same 91 entries are split in two ways below: 54 + 25 + 12 by family and 46 + 43 + 2 by
  // class. A new preference changes the size and one number in each map.
  EXPECT_EQ(reg.Entries.size(), 91u);
  EXPECT_EQ(families, (std::map<std::string, int>{{"desktop", 54}, {"ios", 25}, {"android", 12}}));
  EXPECT_EQ(classes,
            (std::map<std::string, int>{{"synced", 46}, {"device-only", 43}, {"plugin-owned", 2}}));
  EXPECT_EQ(notes, 11);
  // Compares addresses: a second call must return the same object and not parse the document
  // again.
  EXPECT_EQ(&reg, &PreferenceRegistry());
}

TEST(PreferenceRegistry, LookupAndSyncable) {
  const Registry& reg = PreferenceRegistry();
  // Syncable returns an optional, so the test stops at the next line if the entry is gone, before
  // the fields are read.
  auto compact = reg.Syncable("desktop", "compactList");
  ASSERT_TRUE(compact);
  // The default is kept as raw JSON text, hence the string "false" and not a boolean.
  EXPECT_EQ(compact->Default, "false");
  EXPECT_EQ(compact->Type, "boolean");
  // Together with the next line this separates the two lookups: the entry exists, but its class
  // keeps it from syncing.
  EXPECT_FALSE(reg.Syncable("desktop", "analytics"));
  EXPECT_TRUE(reg.Lookup("desktop", "analytics"));
  // The same key does sync for desktop, so an entry of one family must not answer for another.
  EXPECT_FALSE(reg.Syncable("android", "compactList"));
  auto shortcut = reg.Lookup("desktop", "shortcut.playPause");
  ASSERT_TRUE(shortcut);
  // The entry comes back as it stands in the document, with its pattern as the key and not the key
  // that was asked for.
  EXPECT_EQ(shortcut->Key, "shortcut.*");
  // The dot belongs to the prefix, so the bare word is not covered.
  EXPECT_FALSE(reg.Lookup("desktop", "shortcut"));
  EXPECT_EQ(reg.Lookup("desktop", "visualizer.style.bars")->Class, "plugin-owned");
  for (const char* f : {"desktop", "ios", "android"}) {
    EXPECT_TRUE(reg.Syncable(f, "eqEnabled")) << f;
  }
  EXPECT_EQ(reg.Syncable("ios", "nearbyCountry")->Default, "null");
}

// The extra text goes in front of "entries" and needs a comma at its end. An empty first argument
// gives an empty list, which the parser refuses.
std::string Doc(const std::string& entries, const std::string& extra = "") {
  return R"({"version":1,"status":"final","classes":{"synced":"x"},)" + extra + R"("entries":[)" +
         entries + "]}";
}

// A valid synced boolean for desktop. The second argument is added behind the last member and has
// to start with a comma; the default is inserted as raw JSON.
std::string Synced(const std::string& key, const std::string& more = "",
                   const std::string& def = "true") {
  return R"({"family":"desktop","key":")" + key +
         R"(","class":"synced","namespace":"platform/desktop","type":"boolean","default":)" + def +
         R"(,"delete":"reset-to-default","reset":"reset-to-default","minReaderVersion":1,"minWriterVersion":1)" +
         more + "}";
}

// A valid local entry, with the class and reset open to change so that a row can break exactly one
// of them. Its null default is fine because defaults are checked for synced entries alone.
std::string Local(const std::string& key, const std::string& more = "",
                  const std::string& cls = "device-only",
                  const std::string& reset = "preserve-on-account-reset") {
  return R"({"family":"desktop","key":")" + key + R"(","class":")" + cls +
         R"(","namespace":"local","type":"opaque-local","default":null,"delete":"not-applicable","reset":")" +
         reset + R"(","minReaderVersion":1,"minWriterVersion":1)" + more + "}";
}

// The expected text tells which check refused the document, since the error identity is the same
// for each. An empty text stands for the faults of the document as a whole, which name no entry.
// In the row with version 0, 20 is the length of the member text being replaced.
TEST(ParseRegistry, Refusals) {
  struct Case {
    const char* name;
    std::string doc;
    const char* text;  // after "account sync: invalid preference registry"
  } cases[] = {
      {"status", R"({"version":1,"status":"draft","classes":{},"entries":[)" + Synced("a") + "]}",
       ""},
      {"version", R"({"version":2,"status":"final","classes":{},"entries":[)" + Synced("a") + "]}",
       ""},
      {"no entries", Doc(""), ""},
      // Missing members are left empty and judged by the rules, not the decoder.
      {"no status", R"({"version":1,"classes":{},"entries":[)" + Synced("a") + "]}", ""},
      {"null version", R"({"version":null,"status":"final","entries":[)" + Synced("a") + "]}", ""},
      {"entry without type",
       Doc(R"({"family":"desktop","key":"a","class":"device-only","namespace":"local","delete":"not-applicable","reset":"preserve-on-account-reset","minReaderVersion":1,"minWriterVersion":1})"),
       ": entry desktop/a"},
      {"synced entry without default",
       Doc(R"({"family":"desktop","key":"a","class":"synced","namespace":"platform/desktop","type":"boolean","delete":"reset-to-default","reset":"reset-to-default","minReaderVersion":1,"minWriterVersion":1})"),
       ": default of desktop/a"},
      {"unknown member", Doc(Synced("a"), R"("extra":1,)"), nullptr},
      {"unknown entry member", Doc(Synced("a", R"(,"color":"red")")), nullptr},
      {"twice", Doc(Synced("a") + "," + Synced("a")), ": entry desktop/a"},
      {"synced in local",
       Doc(R"({"family":"desktop","key":"a","class":"synced","namespace":"local","type":"boolean","default":true,"delete":"reset-to-default","reset":"reset-to-default","minReaderVersion":1,"minWriterVersion":1})"),
       ": synced entry desktop/a"},
      {"device-only resets", Doc(Local("a", "", "device-only", "reset-to-default")),
       ": local entry desktop/a"},
      {"prefix without .*", Doc(Local("shortcut", R"(,"match":"prefix")")),
       ": match of desktop/shortcut"},
      {"wildcard in exact", Doc(Local("a.*")), ": wildcard in desktop/a.*"},
      {"synced key with digit", Doc(Synced("1a")), ": key of desktop/1a"},
      {"bad class", Doc(Local("a", "", "roaming")), ": class of desktop/a"},
      {"enum default",
       Doc(R"({"family":"desktop","key":"e","class":"synced","namespace":"platform/desktop","type":"enum","default":"x","allowed":["a","b"],"delete":"reset-to-default","reset":"reset-to-default","minReaderVersion":1,"minWriterVersion":1})"),
       ": default of desktop/e"},
      {"min version 0",
       Doc(Synced("a", "").replace(Synced("a").find("\"minReaderVersion\":1"), 20,
                                   "\"minReaderVersion\":0")),
       ": entry desktop/a"},
  };
  for (const Case& c : cases) {
    auto r = ParseRegistry(c.doc);
    EXPECT_THAT(r, ErrorIs(ErrInvalidRegistry)) << c.name;
    // A null text marks rows refused while decoding. Their message comes from the JSON reader, so
    // only the identity of the error is checked.
    if (c.text) {
      EXPECT_THAT(r,
                  ErrorHasText(std::string("account sync: invalid preference registry") + c.text))
          << c.name;
    }
  }
  auto ok = ParseRegistry(
      Doc(Synced("a") + "," + Local("shortcut.*", R"(,"match":"prefix","note":"n")")));
  // A local prefix entry and a synced exact one can stand side by side, and a note is accepted.
  ASSERT_THAT(ok, IsOk());
  EXPECT_EQ(ok->Entries.size(), 2u);
  // Without classes, and with a missing default written as null.
  ok = ParseRegistry(
      R"({"version":1,"status":"final","entries":[{"family":"ios","key":"c","class":"synced","namespace":"platform/ios","type":"country-or-null","delete":"reset-to-default","reset":"reset-to-default","minReaderVersion":1,"minWriterVersion":1,"note":null}]})");
  ASSERT_THAT(ok, IsOk());
  // The document leaves the default out. That is acceptable here because null suits
  // "country-or-null"; the boolean row above fails for the same omission.
  EXPECT_EQ(ok->Entries[0].Default, "null");
}

// Raises the writer version to 2, one above the protocol version the program writes. Such a
// document must still parse, so that the entry can be looked up, while Syncable holds it back.
// Synced returns the same text on both calls, so the position found in one fits the other.
TEST(ParseRegistry, WriterVersionTwoIsFoundButNotSyncable) {
  auto reg = ParseRegistry(Doc(Synced("future").replace(
      Synced("future").find("\"minWriterVersion\":1"), 20, "\"minWriterVersion\":2")));
  ASSERT_THAT(reg, IsOk());
  EXPECT_TRUE(reg->Lookup("desktop", "future"));
  EXPECT_FALSE(reg->Syncable("desktop", "future"));
}

// Values are JSON text, so the quotes count: "15" in quotes is an allowed choice and the bare
// number is not. An "-or-auto" type takes "auto" but not null, and an "-or-null" type the reverse.
// The blanks test the size limit, with 4090 + 4 = 4094 bytes accepted and 4093 + 4 = 4097 refused.
TEST(ValidateValue, Table) {
  const Registry& reg = PreferenceRegistry();
  struct Case {
    const char* family;
    const char* key;
    std::string raw;
    bool ok;
  } cases[] = {
      {"desktop", "pauseDisconnect", R"("15")", true},
      {"desktop", "pauseDisconnect", "15", false},
      {"desktop", "pauseDisconnect", R"("10")", false},
      {"desktop", "popular.country", R"("auto")", true},
      {"desktop", "popular.country", R"("DE")", true},
      {"desktop", "popular.country", R"("de")", false},
      {"desktop", "popular.country", R"("DEU")", false},
      {"desktop", "popular.country", "null", false},
      {"ios", "popularCountry", "null", true},
      {"ios", "popularCountry", R"("FR")", true},
      {"ios", "popularCountry", R"("auto")", false},
      {"desktop", "popular.language", R"("auto")", true},
      {"desktop", "popular.language", R"("en")", true},
      {"desktop", "popular.language", R"("fil")", true},
      {"desktop", "popular.language", R"("EN")", false},
      {"desktop", "popular.language", R"("e")", false},
      {"desktop", "popular.language", R"("zh-Hans")", false},
      {"android", "popularLanguage", "null", true},
      {"android", "popularLanguage", R"("ru")", true},
      {"desktop", "compactList", "true", true},
      {"desktop", "compactList", " false\n", true},
      {"desktop", "compactList", R"("true")", false},
      {"desktop", "compactList", "1", false},
      {"desktop", "language", R"("zh-Hans")", true},
      {"desktop", "compactList", std::string(4090, ' ') + "true", true},
      {"desktop", "compactList", std::string(4093, ' ') + "true", false},  // 4097 bytes
      {"desktop", "podSpeed", R"("1")", false},                            // opaque-local
      {"ios", "voiceIdentifier", "null", false},                           // string-or-null
  };
  for (const Case& c : cases) {
    // Uses Lookup because some rows are for entries that cannot be synced, such as one of type
    // "opaque-local", for which Syncable would return nothing.
    auto e = reg.Lookup(c.family, c.key);
    // A key that is gone from the embedded document ends the whole table here, before the result
    // is used.
    ASSERT_TRUE(e) << c.key;
    auto r = e->ValidateValue(c.raw);
    if (c.ok) {
      EXPECT_THAT(r, IsOk()) << c.key << " " << c.raw;
    } else {
      // Checks the identity as well as the failure, as a caller that pushes a value relies on
      // getting ErrInvalidPush and not a registry error.
      EXPECT_THAT(r, ErrorIs(ErrInvalidPush)) << c.key << " " << c.raw;
    }
  }
}

}  // namespace
}  // namespace sonavel::contracts::accountsync
