// The strict archive reader: one fixture per fault, the layouts it must
// accept, and the bounds of member reads.
#include "pluginpkg/archive.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

#include "base/compress/compress.h"
#include "pluginpkg/python_zip_test_util.h"
#include "pluginpkg/testsupport/zip_bytes.h"
#include "testing/matchers.h"

namespace sonavel::pluginpkg {
namespace {

using ::sonavel::testing::IsOk;
using testsupport::DeflatedEntry;
using testsupport::RawEnd;
using testsupport::RawEntry;
using testsupport::RawZip;
using testsupport::StoredEntry;

// Checks the archive reader against archives from three sources: ZipWriter for plain ones,
// RawEntry and RawEnd records for faults placed by hand, and Repack for layouts rewritten by mode.
// Results are reduced to "ok" or to the error's kind and rule, so a case fails when the right
// archive is refused for the wrong reason. Faults in layout, names and headers must appear on
// opening, while damaged contents must open and fail in `read`. Since an archive borrows its
// bytes, tests that go on to read a member keep the ZIP string in a local variable.
constexpr packageLimits kLimits{.MaxArchiveBytes = 33554432,
                                .MaxMembers = 256,
                                .MaxMemberBytes = 16777216,
                                .MaxTotalBytes = 67108864,
                                .MaxRatio = 100};

// An allowed UI document name of 138 + n bytes.
std::string longName(size_t n) {
  // The length is 3 + 64 + 1 + 64 + 1 + n + 5. With n = 22 the name has the permitted 160 bytes,
  // with 23 it has 161. The first two segments are as long as the member pattern allows, so the
  // total length is what is under test.
  return "ui/" + std::string(64, 'a') + "/" + std::string(64, 'b') + "/" + std::string(n, 'c') +
         ".json";
}

std::string failure(const base::Error& e) { return KindOf(e) + " " + RuleOf(e); }

// Drops the value, so results of different types can be compared with the same strings.
template <class T>
std::string outcome(const base::Result<T>& r) {
  return r ? "ok" : failure(r.error());
}

// The cases below rely on this order: e[0] is the stored manifest and e[1] the deflated license,
// which is also the last member before the directory.
std::vector<RawEntry> twoMembers() {
  return {StoredEntry("manifest.json", "{\"a\":1}"),
          DeflatedEntry("LICENSE.txt", std::string(300, 'L'))};
}

std::string plainZip() {
  base::compress::ZipWriter w;
  EXPECT_THAT(w.Add("manifest.json", "{\"a\":1}"), IsOk());
  EXPECT_THAT(w.Add("LICENSE.txt", std::string(300, 'L')), IsOk());
  return w.Finish().value();
}

TEST(ArchiveTest, OpensAndReadsAPlainArchive) {
  const std::string zip = plainZip();
  auto a = openArchive(zip, kLimits);
  ASSERT_THAT(a, IsOk());
  ASSERT_EQ(a->entries().size(), 2u);
  EXPECT_EQ(a->entries()[0].name, "manifest.json");
  const zipEntry* lic = a->find("LICENSE.txt");
  ASSERT_NE(lic, nullptr);
  EXPECT_TRUE(lic->regular);
  EXPECT_THAT(a->read(*lic, 1000, 100), ::sonavel::testing::IsOkAndHolds(std::string(300, 'L')));
  // Lookup is exact although opening compares names without regard to case; the folded names serve
  // the duplicate check alone.
  EXPECT_EQ(a->find("license.txt"), nullptr);
  // Raw entries with MS-DOS attributes and no directory bit are files too.
  std::vector<RawEntry> dos = twoMembers();
  dos[0].madeBy = 20;
  dos[0].external = 0x20;
  EXPECT_EQ(outcome(openArchive(RawZip(dos), kLimits)), "ok");
}

TEST(ArchiveTest, FaultsByRule) {
  struct Case {
    std::string name;
    std::function<std::string()> archive;
    std::string want;
  };
  // Returns a maker that builds fresh entries on each call, so one case's change cannot leak into
  // another. `change` is captured by value because the maker outlives this call.
  auto raw = [](std::function<void(std::vector<RawEntry>&, RawEnd&)> change) {
    return [change] {
      std::vector<RawEntry> e = twoMembers();
      RawEnd end;
      change(e, end);
      return RawZip(e, end);
    };
  };
  auto named = [](std::string name) { return [name] { return RawZip({StoredEntry(name, "x")}); }; };
  auto python = [](std::string mode, std::string arg = "") {
    return [mode, arg] {
      auto r = testutil::Repack(plainZip(), mode, arg);
      // An empty string also opens as K2, so a failed repack would satisfy the K2 cases unnoticed
      // without this expectation.
      EXPECT_THAT(r, IsOk()) << mode;
      return r.value_or("");
    };
  };
  // The faults mostly start from an archive that opens, so the change itself has to cause the
  // refusal. An end record takes at least 22 bytes, hence the case of 21. With two real entries, a
  // claimed total of 1 leaves directory bytes over and a total of 3 runs out of them.
  const std::vector<Case> cases = {
      // End record and directory bounds.
      {"empty", [] { return std::string(); }, "archive K2"},
      {"21 bytes", [] { return std::string(21, '\0'); }, "archive K2"},
      {"comment", raw([](auto&, RawEnd& end) { end.comment = "x"; }), "archive K2"},
      {"comment by python", python("comment"), "archive K2"},
      {"byte after end", [] { return RawZip(twoMembers()) + "x"; }, "archive K2"},
      {"zip64 locator", raw([](auto&, RawEnd& end) { end.zip64Locator = true; }), "archive K2"},
      {"zip64 by python", python("zip64"), "archive K2"},
      {"zip64 size marker", raw([](auto& e, RawEnd&) { e[0].csize = 0xFFFFFFFF; }), "archive K2"},
      {"zip64 offset marker", raw([](auto& e, RawEnd&) { e[1].offset = 0xFFFFFFFF; }),
       "archive K2"},
      {"zip64 entry count", raw([](auto&, RawEnd& end) { end.totalEntries = 0xFFFF; }),
       "archive K2"},
      {"disk 1", raw([](auto&, RawEnd& end) { end.disk = 1; }), "archive K2"},
      {"directory on disk 1", raw([](auto&, RawEnd& end) { end.cdDisk = 1; }), "archive K2"},
      {"disk entries differ", raw([](auto&, RawEnd& end) { end.diskEntries = 1; }), "archive K2"},
      {"gap before end record", raw([](auto&, RawEnd& end) { end.beforeEnd = "x"; }), "archive K2"},
      {"directory offset off by one", raw([](auto&, RawEnd& end) { end.cdOffset = 1; }),
       "archive K2"},
      {"directory bytes left over", raw([](auto&, RawEnd& end) { end.totalEntries = 1; }),
       "archive K2"},
      {"directory too short", raw([](auto&, RawEnd& end) { end.totalEntries = 3; }), "archive K2"},
      {"257 entries",
       [] {
         // Claims one entry more than the 256 of kLimits over an empty directory, so the refusal
         // has to come from the count.
         RawEnd end;
         end.totalEntries = 257;
         end.cdSize = 0;
         return RawZip({}, end);
       },
       "too-large K4"},
      // Names.
      {"duplicate", raw([](auto& e, RawEnd&) { e[1] = StoredEntry("manifest.json", "y"); }),
       "archive K2"},
      {"case duplicate", raw([](auto& e, RawEnd&) { e[1] = StoredEntry("MANIFEST.JSON", "y"); }),
       "archive K3"},
      {"upper case alone", named("MANIFEST.JSON"), "archive K12"},
      {"folder entry", named("docs/"), "archive K3"},
      {"dot segment", named("./manifest.json"), "archive K3"},
      {"dot dot", named("../manifest.json"), "archive K3"},
      {"double slash", named("a//b"), "archive K3"},
      {"backslash", named("a\\b"), "archive K3"},
      {"colon", named("c:x"), "archive K3"},
      {"blank", named("a b"), "archive K3"},
      {"non-ASCII", named("caf\xc3\xa9.json"), "archive K3"},
      {"161 bytes", named(longName(23)), "archive K3"},
      {"outside the list", named("ui/Page.json"), "archive K12"},
      {"unknown file", named("README.md"), "archive K12"},
      // Special files.
      {"unix symbolic link", python("attr", "120777"), "archive K2"},
      {"unix folder", python("attr", "40755"), "archive K2"},
      {"dos folder bit", raw([](auto& e, RawEnd&) { e[0].madeBy = 0, e[0].external = 0x10; }),
       "archive K2"},
      {"ntfs folder bit",
       raw([](auto& e, RawEnd&) { e[0].madeBy = 10 << 8, e[0].external = 0x10; }), "archive K2"},
      // Flags and methods.
      {"encrypted", raw([](auto& e, RawEnd&) { e[0].flags = 0x1; }), "archive K2"},
      {"strong encryption", raw([](auto& e, RawEnd&) { e[0].flags = 0x40; }), "archive K2"},
      {"masked header", raw([](auto& e, RawEnd&) { e[0].flags = 0x2000; }), "archive K2"},
      {"bzip2", raw([](auto& e, RawEnd&) { e[0].method = 12; }), "archive K2"},
      // Local headers and tiling.
      {"local name differs", raw([](auto& e, RawEnd&) { e[0].localName = "manifest.jsoN"; }),
       "archive K2"},
      {"local flags differ", raw([](auto& e, RawEnd&) { e[0].localFlags = 0x800; }), "archive K2"},
      {"local method differs", raw([](auto& e, RawEnd&) { e[1].localMethod = 0; }), "archive K2"},
      {"local CRC differs", raw([](auto& e, RawEnd&) { e[0].localCrc = 1; }), "archive K2"},
      {"local size differs", raw([](auto& e, RawEnd&) { e[1].localUsize = 1; }), "archive K2"},
      {"zero local CRC without descriptor flag",
       raw([](auto& e, RawEnd&) { e[0].localCrc = 0, e[0].localCsize = 0, e[0].localUsize = 0; }),
       "archive K2"},
      {"byte before the first member", raw([](auto& e, RawEnd&) { e[0].before = "x"; }),
       "archive K2"},
      {"byte between members", raw([](auto& e, RawEnd&) { e[1].before = "x"; }), "archive K2"},
      {"byte before the directory", raw([](auto&, RawEnd& end) { end.beforeDirectory = "x"; }),
       "archive K2"},
      {"two entries, one offset", raw([](auto& e, RawEnd&) { e[1].offset = 0; }), "archive K2"},
      {"descriptor without its flag",
       raw([](auto& e, RawEnd&) { e[0].descriptor = testsupport::Descriptor(e[0], true); }),
       "archive K2"},
      {"descriptor flag without descriptor", raw([](auto& e, RawEnd&) {
         // The zeroed local fields are acceptable under bit 3, so the refusal must come from the
         // search for a descriptor, which finds the next member's header right after the data.
         e[0].flags = 0x8, e[0].localCrc = 0, e[0].localCsize = 0, e[0].localUsize = 0;
       }),
       "archive K2"},
      {"descriptor that disagrees", raw([](auto& e, RawEnd&) {
         // Only the copy's CRC is altered, so the directory and local header still agree. The
         // signature is found but the fields after it do not fit, and the 12-byte reading fails
         // too because it would take the signature for the CRC.
         e[0].flags = 0x8;
         RawEntry other = e[0];
         other.crc ^= 1;
         e[0].descriptor = testsupport::Descriptor(other, true);
       }),
       "archive K2"},
      // What must open.
      {"plain", [] { return plainZip(); }, "ok"},
      {"descriptor with signature", raw([](auto& e, RawEnd&) {
         // The same zeroed fields as in the refused case above, now followed by a 16-byte
         // descriptor that repeats the directory's values.
         e[0].flags = 0x8, e[0].localCrc = 0, e[0].localCsize = 0, e[0].localUsize = 0;
         e[0].descriptor = testsupport::Descriptor(e[0], true);
       }),
       "ok"},
      {"descriptor without signature", raw([](auto& e, RawEnd&) {
         // Leaves the local fields filled in, which bit 3 also permits, and uses the 12-byte form.
         // As the last member, its descriptor has to end exactly where the directory starts.
         e[1].flags = 0x8;
         e[1].descriptor = testsupport::Descriptor(e[1], false);
       }),
       "ok"},
      {"descriptors by python", python("descriptor"), "ok"},
      {"reverse order by python", python("reverse"), "ok"},
      {"extra fields",
       raw([](auto& e, RawEnd&) { e[0].extra = std::string("\x55\x54\x01\x00\x01", 5); }), "ok"},
      {"160 bytes", named(longName(22)), "ok"},
  };
  for (const Case& c : cases) {
    // The temporary ZIP string lives until the end of this full expression, long enough for the
    // archive that borrows it.
    EXPECT_EQ(outcome(openArchive(c.archive(), kLimits)), c.want) << c.name;
  }
}

TEST(ArchiveTest, MemberCountIsCheckedBeforeAnyEntry) {
  // The directory is garbage: only the count may be looked at.
  RawEnd end;
  end.totalEntries = 257;
  // With no entries, these 100 bytes stand where the end record places the directory. Parsing them
  // would give K2, so K4 shows that the count was compared first.
  end.beforeDirectory = std::string(100, '\xAB');
  end.cdOffset = 0;
  end.cdSize = 100;
  EXPECT_EQ(outcome(openArchive(RawZip({}, end), kLimits)), "too-large K4");
  packageLimits two = kLimits;
  // The limit is inclusive: two entries pass under 2 and fail under 1.
  two.MaxMembers = 2;
  EXPECT_EQ(outcome(openArchive(RawZip(twoMembers()), two)), "ok");
  two.MaxMembers = 1;
  EXPECT_EQ(outcome(openArchive(RawZip(twoMembers()), two)), "too-large K4");
}

TEST(ArchiveTest, ReadBounds) {
  // A stored member of 0 bytes.
  {
    const std::string zip = RawZip({StoredEntry("NOTICE.txt", "")});
    auto a = openArchive(zip, kLimits);
    ASSERT_THAT(a, IsOk());
    // A byte limit of 0 still admits an empty member, as the output must not exceed the limit but
    // may equal it.
    EXPECT_THAT(a->read(a->entries()[0], 0, 100), ::sonavel::testing::IsOkAndHolds(""));
  }
  // 1,000 compressed bytes inflate to at most 100,000 under ratio 100.
  for (size_t size : {size_t{100000}, size_t{100001}}) {
    RawEntry e = StoredEntry("assets/big.png", std::string(size, '\0'));
    // Replaces just the data and the method; the CRC and uncompressed size still describe the
    // plain zeros, so the smaller size can pass the final comparison in `read`.
    e.data = testsupport::DeflateZerosExactly(size, 1000);
    // The ratio arithmetic depends on exactly 1,000 compressed bytes: 100 * 1,000 = 100,000, far
    // below the byte limit passed to `read`, so the ratio decides. The second size is one byte
    // over.
    ASSERT_EQ(e.data.size(), 1000u);
    e.method = 8;
    const std::string zip = RawZip({e});
    auto a = openArchive(zip, kLimits);
    ASSERT_THAT(a, IsOk());
    EXPECT_EQ(outcome(a->read(a->entries()[0], 16777216, 100)),
              size == 100000 ? "ok" : "too-large K4")
        << size;
  }
  struct Case {
    std::string name;
    std::function<void(RawEntry&)> change;
    int64_t maxBytes;
    std::string want;
  };
  // The plain text is 300 bytes long, so a limit of 299 is one short and 300 is just enough. The
  // remaining faults alter data, sizes or the CRC in ways the directory and local header still
  // agree on.
  const std::vector<Case> cases = {
      {"deflated", [](RawEntry&) {}, 1000, "ok"},
      {"byte limit", [](RawEntry&) {}, 299, "too-large K4"},
      {"exactly at the byte limit", [](RawEntry&) {}, 300, "ok"},
      {"stored", [](RawEntry& e) { e = StoredEntry(e.name, std::string(300, 'L')); }, 1000, "ok"},
      {"stored over the limit", [](RawEntry& e) { e = StoredEntry(e.name, std::string(300, 'L')); },
       299, "too-large K4"},
      {"stored sizes differ",
       [](RawEntry& e) {
         // The data keeps its 300 bytes, so the layout still tiles and opening succeeds; `read`
         // refuses the stored member before inflating because 300 and 299 differ.
         e = StoredEntry(e.name, std::string(300, 'L'));
         e.usize = 299;
       },
       1000, "archive K2"},
      {"damaged deflate", [](RawEntry& e) { e.data[0] = '\xff'; }, 1000, "archive K2"},
      {"bytes after the stream", [](RawEntry& e) { e.data += "zz"; }, 1000, "archive K2"},
      {"cut stream", [](RawEntry& e) { e.data.pop_back(); }, 1000, "archive K2"},
      {"CRC differs", [](RawEntry& e) { e.crc ^= 1; }, 1000, "archive K2"},
      {"length differs", [](RawEntry& e) { e.usize = 299; }, 1000, "archive K2"},
  };
  for (const Case& c : cases) {
    RawEntry e = DeflatedEntry("LICENSE.txt", std::string(300, 'L'));
    c.change(e);
    const std::string zip = RawZip({e});
    auto a = openArchive(zip, kLimits);
    // Opening must succeed even for damaged data, because it compares headers and positions
    // without inflating anything.
    ASSERT_THAT(a, IsOk()) << c.name;
    EXPECT_EQ(outcome(a->read(a->entries()[0], c.maxBytes, 100)), c.want) << c.name;
  }
}

TEST(ArchiveTest, NameRule) {
  EXPECT_THAT(checkName("assets/a/b/c/d.png"), IsOk());
  // The segment rule refuses exactly "." and "..", so three dots, or dots inside a longer segment,
  // are ordinary names.
  EXPECT_THAT(checkName("..."), IsOk());
  EXPECT_THAT(checkName("a..b"), IsOk());
  // Covers empty names and segments, dot segments, and a control byte on each side of the
  // printable range: tab below 0x21 and 0x7F just above 0x7E.
  for (std::string_view bad : {"", "/a", "a/", "a//b", ".", "a/./b", "a/../b", "a\tb", "a\x7f"}) {
    EXPECT_EQ(failure(checkName(bad).error()), "archive K3") << bad;
  }
  EXPECT_TRUE(allowedMember("strings/pt-BR.json"));
  EXPECT_TRUE(allowedMember("docs/sr-Latn-RS.md"));
  EXPECT_TRUE(allowedMember("assets/a/b/c/d.jpeg"));
  // The pattern takes one segment and up to three more after "assets/", the file's own stem
  // included. Here a, b, c, d and e make five, one more than in the accepted name above.
  EXPECT_FALSE(allowedMember("assets/a/b/c/d/e.png"));
  EXPECT_FALSE(allowedMember("strings/en-us.json"));
  EXPECT_FALSE(allowedMember("ui/-x.json"));
  // The pattern has to match the whole name, so an allowed name with a suffix is refused.
  EXPECT_FALSE(allowedMember("manifest.json.bak"));
}

}  // namespace
}  // namespace sonavel::pluginpkg
