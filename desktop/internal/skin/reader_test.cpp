// The package reader: one fixture per check, archives made by the base ZIP
// writer, by Python's zipfile (link attributes, the encryption flag) and by
// a byte builder (sizes that lie); Debian's fonts; images from the testkit
// encoders.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/compress/compress.h"
#include "base/crypto/hash.h"
#include "base/process/process.h"
#include "base/unicode/normalize.h"
#include "framework/testkit/encode.h"
#include "pluginpkg/testsupport/zip_bytes.h"
#include "skin/reader.h"
#include "skin/testsupport/skintest.h"
#include "testing/matchers.h"
#include "testing/peers.h"
#include "testing/temp_dir.h"

namespace sonavel::skin {
namespace {

using skintest::Files;
using ::sonavel::testing::IsOk;
namespace raw = pluginpkg::testsupport;

const char* kDejaVu = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";
const char* kDejaVuBold = "/usr/share/fonts/truetype/dejavu/DejaVuSans-Bold.ttf";
const char* kURW = "/usr/share/fonts/opentype/urw-base35/NimbusSans-Regular.otf";
// A font collection, which checkSfnt must refuse. It is optional: the tests that use it go on
// without it, while missing DejaVu or URW fonts skip them.
const char* kNotoCJK = "/usr/share/fonts/opentype/noto/NotoSansCJK-Regular.ttc";

// The expected outcome of a load as three strings. Success is the class "ok" and an error that is
// no ValidationError is "plain", so one comparison covers good and bad packages in the same table.
struct Want {
  std::string cls, path, message;
};

// The ValidationError of a failure, as class, path and message.
template <class T>
Want Fault(const base::Result<T>& r) {
  if (r) return {"ok", "", ""};
  const ValidationError* v = AsValidationError(r.error());
  if (!v) return {"plain", "", r.error().Text()};
  return {v->Class, v->Path, v->Err.Text()};
}

// GoogleTest prints both sides through this when an EXPECT_EQ on a Want fails.
std::ostream& operator<<(std::ostream& os, const Want& w) {
  return os << w.cls << " | " << w.path << " | " << w.message;
}
bool operator==(const Want& a, const Want& b) {
  return a.cls == b.cls && a.path == b.path && a.message == b.message;
}

// Calls the hash library directly instead of the reader's contentHash, so that expected digests do
// not come from the code under test.
std::string Sha(std::string_view b) { return base::crypto::Sha256Hex(b); }

// Letters that do not compress much, so that members stay within the
// compression ratio.
std::string Noise(size_t n) {
  // A linear congruential generator with a fixed start: the same length gives the same bytes in
  // each run, and a shorter result is a prefix of a longer one. The letter is taken from the upper
  // 16 bits because the low bits of such a generator repeat quickly. The multiplication wraps,
  // which is defined for uint32_t. Plain letters can also stand in a JSON string without escapes.
  std::string out(n, 'a');
  uint32_t x = 12345;
  for (char& c : out) {
    x = x * 1103515245 + 12345;
    c = static_cast<char>('a' + (x >> 16) % 26);
  }
  return out;
}

std::string Png(int w, int h) {
  return [&] {
    // Four bytes for each pixel. The width is widened to size_t first so that the whole product is
    // computed in that type; 4096 by 4096 makes a buffer of 67,108,864 bytes.
    auto v = framework::testkit::EncodePng(w, h, std::vector<uint8_t>(size_t(w) * h * 4, 0x80));
    return std::string(v.begin(), v.end());
  }();
}

std::string Jpeg(int w, int h) {
  auto v = framework::testkit::EncodeJpeg(w, h, std::vector<uint8_t>(size_t(w) * h * 4, 0x40), 80);
  return std::string(v.begin(), v.end());
}

// A raw DEFLATE stream of `size` zero bytes at most 100 times smaller:
// stored blocks of zeros first, then zlib's stream of the rest.
std::string ZeroStream(size_t size, size_t storedBlocks) {
  std::string out;
  size_t left = size;
  for (size_t i = 0; i < storedBlocks && left > 0; ++i) {
    // The length field of a stored block has 16 bits, so one block carries at most 65,535 bytes.
    const uint16_t n = static_cast<uint16_t>(std::min<size_t>(left, 65535));
    // Header of a stored block: a zero byte says "not the last block, stored", then come the
    // length and its complement, low byte first. A stored block ends on a byte boundary, which is
    // why further blocks and the zlib stream can simply be appended. The "last block" bit is left
    // to that final stream; setting it here would end the member early.
    out.push_back('\0');
    out.push_back(static_cast<char>(n & 0xFF));
    out.push_back(static_cast<char>(n >> 8));
    out.push_back(static_cast<char>(~n & 0xFF));
    out.push_back(static_cast<char>((~n >> 8) & 0xFF));
    out += std::string(n, '\0');
    left -= n;
  }
  // Level 9 makes the zeros tiny, so the stored blocks decide the ratio. For 16,777,216 bytes,
  // three blocks contribute 196,605 bytes of data, and the quotient stays at about 85. When
  // nothing is left, the stream of an empty string still supplies the closing block.
  return out + *base::compress::Deflate(std::string(left, '\0'), 9);
}

// An honest entry: the declared size and the CRC-32 describe the real zeros. Just the compression
// is arranged, so that the ratio check does not refuse the member before the size budget is
// tested.
raw::RawEntry ZeroEntry(std::string name, size_t size, size_t storedBlocks) {
  raw::RawEntry e;
  e.name = std::move(name);
  e.data = ZeroStream(size, storedBlocks);
  e.method = 8;
  e.usize = static_cast<uint32_t>(size);
  e.crc = base::compress::Crc32(std::string(size, '\0'));
  return e;
}

// Python's zipfile: the members of `files`, then `name` with the Unix mode
// `mode` (octal) and the general-purpose flags `flags`.
base::Result<std::string> PythonZip(const Files& files, const std::string& name,
                                    const std::string& mode, int flags) {
  // With "python3 -c" the arguments after the script start at sys.argv[1]: destination, name,
  // mode, flags, then pairs of member name and file on disk. create_system 3 means Unix, whose
  // mode sits in the upper 16 bits of the external attributes. The loop at the end patches the
  // finished file: in a directory record the name length is at offset 28, the local header's
  // position at 42 and the name at 46; the flags are at offset 8 there and at offset 6 in the
  // local header.
  static constexpr std::string_view kScript = R"py(
import sys, zipfile
dst, name, mode, flags = sys.argv[1], sys.argv[2], int(sys.argv[3], 8), int(sys.argv[4])
pairs = sys.argv[5:]
with zipfile.ZipFile(dst, 'w', compression=zipfile.ZIP_DEFLATED) as z:
    for i in range(0, len(pairs), 2):
        z.writestr(pairs[i], open(pairs[i + 1], 'rb').read())
    info = zipfile.ZipInfo(name)
    info.create_system = 3
    info.external_attr = mode << 16
    z.writestr(info, b'target.json')
# zipfile clears the flags it writes; set them in both headers afterwards.
data = bytearray(open(dst, 'rb').read())
if flags:
    raw = name.encode()
    at = 0
    while True:
        at = data.find(b'PK\x01\x02', at)
        if at < 0:
            break
        n = int.from_bytes(data[at + 28:at + 30], 'little')
        if data[at + 46:at + 46 + n] == raw:
            data[at + 8] |= flags
            local = int.from_bytes(data[at + 42:at + 46], 'little')
            data[local + 6] |= flags
        at += 4
    open(dst, 'wb').write(bytes(data))
)py";
  sonavel::testing::TempDir dir;
  std::vector<std::string> argv = {
      "python3", "-c", std::string(kScript), (dir / "out.zip").string(),
      name,      mode, std::to_string(flags)};
  // The files on disk are called f0, f1 and so on, so member names with slashes need no folders in
  // the temporary directory.
  int i = 0;
  for (const auto& [member, data] : files) {
    argv.push_back(member);
    argv.push_back(dir.Write("f" + std::to_string(i++), data).string());
  }
  // If the program cannot be run, the error goes back to the caller, which uses it to skip the
  // test. The error stream is piped because its text becomes part of the message below.
  SONAVEL_ASSIGN_OR_RETURN(
      base::process::Output out,
      base::process::Run(
          {.argv = argv, .out = base::process::Stdio::kPipe, .err = base::process::Stdio::kPipe},
          {.timeout = std::chrono::seconds(60)}));
  if (!out.status.Success()) return base::Error::New("python zipfile: " + out.err);
  // Read while `dir` is still alive, as the folder belongs to that object.
  return dir.Read("out.zip");
}

// GoogleTest builds a new fixture for each test, so a plugin registered in one test is not seen by
// the next. The options point into the registry of core_, which must therefore outlive them.
class ReaderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    core_ = skintest::Core::New();
    // A fatal failure in SetUp keeps the test body from running, so the bodies may use core_
    // without checking it.
    ASSERT_TRUE(core_);
  }
  const pluginhost::Registry& Reg() { return core_->Registry(); }
  // Zips and loads with the default options. Tests that change an option, or build the archive
  // some other way, call LoadPackage themselves.
  base::Result<Package> Load(const Files& f) { return LoadPackage(skintest::Zip(f), Options()); }
  LoadOptions Options() { return skintest::Options(Reg()); }

  std::unique_ptr<skintest::Core> core_;
};

TEST_F(ReaderTest, TheMinimalPackageLoads) {
  auto pkg = Load(skintest::MinimalPackage());
  ASSERT_THAT(pkg, IsOk());
  EXPECT_EQ(pkg->Manifest.id, "example.skin");
  EXPECT_EQ(pkg->Skin.id, "demo");
  EXPECT_EQ(pkg->Pages.at("home").variants.size(), 1u);
  EXPECT_EQ(pkg->Strings.at("en").at("demo.title"), "Demo");
  EXPECT_EQ(pkg->License, "MIT");
  // Zips the same files a second time, so this also needs skintest::Zip to give identical bytes
  // for identical input. The hash is that of the archive, not of its members.
  EXPECT_EQ(pkg->ContentHash, Sha(skintest::Zip(skintest::MinimalPackage())));
}

TEST_F(ReaderTest, ArchivePathRules) {
  struct Case {
    std::string name, error;
  };
  // An empty error means the name is accepted. The prefix "pages/" is 6 bytes, so 234 letters
  // reach the limit of 240 and 235 pass it. The NUL case gives its length, 9, explicitly: built
  // from the bare literal, the string would end at the NUL and become the valid name "pages/a".
  const std::vector<Case> cases = {
      {"pages/" + std::string(234, 'a'), ""},  // 240 bytes
      {"pages/" + std::string(235, 'a'), "invalid member name or UTF-8"},
      {"", "invalid member name or UTF-8"},
      {"pages/\xff.json", "invalid member name or UTF-8"},
      {"pages/../skin.json", "unsafe path segment"},
      {"./manifest.json", "unsafe path segment"},
      {"pages//x.json", "unsafe path segment"},
      {"pages/", ""},
      {"C:x", "absolute, drive, backslash, or NUL path"},
      {"pages\\x.json", "absolute, drive, backslash, or NUL path"},
      {"/manifest.json", "absolute, drive, backslash, or NUL path"},
      {std::string("pages/a\0b", 9), "absolute, drive, backslash, or NUL path"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = validateArchivePath(c.name);
    EXPECT_EQ(r ? "" : r.error().Text(), c.error);
  }
  // "pages/notes.txt" belongs here because the layout check looks at the folder and the depth, not
  // at the extension.
  for (std::string_view ok : {"manifest.json", "pages/a.json", "pages/notes.txt", "fonts/a.ttf"}) {
    EXPECT_TRUE(allowedPackageMember(ok)) << ok;
  }
  // Folder and file names are matched with their case, and a second folder level is refused.
  for (std::string_view bad :
       {"Pages/home.json", "pages/sub/x.json", "readme.md", "Manifest.json"}) {
    EXPECT_FALSE(allowedPackageMember(bad)) << bad;
  }
}

TEST_F(ReaderTest, ArchiveFaults) {
  Files base = skintest::MinimalPackage();
  // Copies the minimal package before adding to it, so the rows of the table do not influence one
  // another.
  auto with = [&](std::vector<std::pair<std::string, std::string>> extra) {
    Files f = base;
    for (auto& [k, v] : extra) f[k] = v;
    return f;
  };
  struct Case {
    std::string name;
    Files files;
    Want want;
  };
  // 6 bytes of folder, 230 letters and 4 of extension make exactly 240.
  const std::string name240 = "pages/" + std::string(230, 'n') + ".txt";
  // The collision rows depend on the order of the members in the archive, since the later one is
  // reported against the earlier one. "pages/HOME.json" comes before "pages/home.json" because 'H'
  // is a smaller byte than 'h', and the decomposed accent, starting with a plain 'e', comes before
  // the composed one, starting with 0xC3. The extra page is not declared either, but collisions
  // are found while the archive is read, before the manifest is looked at.
  const std::vector<Case> cases = {
      {"240-byte name", with({{name240, "x"}}), {"ok", "", ""}},
      {"Pages/home.json",
       with({{"Pages/home.json", "{}"}}),
       {"invalid-package", "Pages/home.json", "undeclared or unsupported member"}},
      {"pages/sub/x.json",
       with({{"pages/sub/x.json", "{}"}}),
       {"invalid-package", "pages/sub/x.json", "undeclared or unsupported member"}},
      {"readme.md",
       with({{"readme.md", "x"}}),
       {"invalid-package", "readme.md", "undeclared or unsupported member"}},
      {"pages/notes.txt", with({{"pages/notes.txt", "x"}}), {"ok", "", ""}},
      {"strings/en.txt",
       with({{"strings/en.txt", "x"}}),
       {"invalid-package", "strings/en.txt", "invalid string catalog name"}},
      {"strings/.json",
       with({{"strings/.json", "{}"}}),
       {"invalid-package", "strings/.json", "invalid string catalog name"}},
      {"case collision",
       with({{"pages/HOME.json", "{}"}}),
       {"duplicate-id", "pages/home.json", "member collides with \"pages/HOME.json\""}},
      {"NFC and NFD",
       with({{"pages/\xC3\xA9.txt", "a"}, {"pages/e\xCC\x81.txt", "b"}}),
       {"duplicate-id", "pages/\xC3\xA9.txt", "member collides with \"pages/e\xCC\x81.txt\""}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Fault(Load(c.files)), c.want);
  }
  // A directory entry passes and is ignored.
  Files dirs = base;
  // The trailing slash makes this a folder entry, which readArchive skips once its name has been
  // checked.
  dirs["pages/"] = "";
  EXPECT_THAT(Load(dirs), IsOk());
}

TEST_F(ReaderTest, EntryCountsAndArchiveSize) {
  Files f = skintest::MinimalPackage();
  // Starts at the number of members already present, so the package ends up with exactly 256. Text
  // files under pages/ pass the layout check and need no declaration, which makes them usable as
  // filler.
  for (size_t i = f.size(); i < 256; ++i) f["pages/n" + std::to_string(i) + ".txt"] = "x";
  ASSERT_EQ(f.size(), 256u);
  EXPECT_THAT(Load(f), IsOk());
  // The 257th entry, one above the limit.
  f["pages/one-more.txt"] = "x";
  EXPECT_EQ(Fault(Load(f)), (Want{"resource-limit", "archive", "too many files"}));

  // One byte above the limit. Zeros are no ZIP archive either, so the expected message also shows
  // that the size is checked before the directory is opened.
  std::string big(33554433, '\0');
  EXPECT_EQ(Fault(LoadPackage(big, Options())),
            (Want{"resource-limit", "archive", "compressed archive exceeds 33554432 bytes"}));
  // The message comes from the ZIP library, so the test fixes just the class and the path.
  EXPECT_EQ(Fault(LoadPackage("not a zip", Options())).cls, "invalid-package");
  EXPECT_EQ(Fault(LoadPackage("not a zip", Options())).path, "archive");
}

TEST_F(ReaderTest, LinksAndEncryptedMembersFromPythonZipfile) {
  Files f = skintest::MinimalPackage();
  // Octal 120777 is a symbolic link and 100644 a regular file. The name itself fits the package
  // layout, which leaves the member type as the reason for the refusal.
  auto link = PythonZip(f, "pages/a.json", "120777", 0);
  // The first call decides whether python3 can be used. After it has worked once, a failure of the
  // later calls is a real failure and is asserted.
  if (!link) GTEST_SKIP() << "python3 unavailable: " << link.error().Text();
  EXPECT_EQ(Fault(LoadPackage(*link, Options())),
            (Want{"invalid-package", "pages/a.json", "non-regular or encrypted member"}));
  // Flag 1 is the encryption bit. The script sets it without encrypting anything, as the reader
  // judges by the flag and refuses before reading the data.
  auto encrypted = PythonZip(f, "NOTICE.txt", "100644", 1);
  ASSERT_THAT(encrypted, IsOk());
  EXPECT_EQ(Fault(LoadPackage(*encrypted, Options())),
            (Want{"invalid-package", "NOTICE.txt", "non-regular or encrypted member"}));
  // The counterpart: the same member from the same script without the flag loads, so the refusal
  // above was due to the flag. The text is the content the script writes into the member.
  auto plain = PythonZip(f, "NOTICE.txt", "100644", 0);
  ASSERT_THAT(plain, IsOk());
  auto pkg = LoadPackage(*plain, Options());
  ASSERT_THAT(pkg, IsOk());
  EXPECT_EQ(pkg->Notice, "target.json");
}

// Info-ZIP's zip, as people pack a skin by hand: with an archive comment
// (zip -z), and with bytes between the directory and its end record, which
// ordinary readers also take. The package limits hold all the same.
TEST_F(ReaderTest, ArchivesThatOrdinaryReadersOpen) {
  SONAVEL_SKIP_UNLESS_PROGRAM("zip");
  // Packs in a temporary folder, then runs zip a second time to attach the comment, which -z reads
  // from standard input. -X leaves out extra file attributes and -D leaves out folder entries, so
  // the archive holds just the given members. The ASSERT macros need a function returning void, so
  // the lambda uses EXPECT and its caller looks at HasFailure.
  auto zipped = [&](const Files& files, const std::string& comment) -> std::string {
    sonavel::testing::TempDir dir;
    std::vector<std::string> argv = {"zip", "-q", "-X", "-D", (dir / "out.zip").string()};
    for (const auto& [member, data] : files) {
      dir.Write("in/" + member, data);
      argv.push_back(member);
    }
    // Runs inside "in" so that the relative paths on the command line become the member names.
    auto made = sonavel::testing::RunProgram({.argv = argv, .workDir = dir / "in"});
    EXPECT_THAT(made, IsOk());
    if (made) {
      EXPECT_EQ(made->exitCode, 0) << made->err;
    }
    auto commented = sonavel::testing::RunProgram(
        {.argv = {"zip", "-q", "-z", (dir / "out.zip").string()}, .input = comment});
    EXPECT_THAT(commented, IsOk());
    if (commented) {
      EXPECT_EQ(commented->exitCode, 0) << commented->err;
    }
    return dir.Read("out.zip");
  };
  const Files f = skintest::MinimalPackage();
  const std::string commented = zipped(f, "Demo skin, packed by hand\n");
  // Stops here if the lambda recorded a failure, as the steps below cut into the bytes of a
  // finished archive.
  ASSERT_FALSE(HasFailure());
  // The end record is 22 bytes long without a comment. The size check keeps the subtraction on the
  // next line from wrapping; if the record's signature stood exactly 22 bytes before the end,
  // there would be no comment and the test would prove nothing.
  ASSERT_GT(commented.size(), 22u);
  ASSERT_NE(commented.substr(commented.size() - 22, 4), "PK\x05\x06") << "zip wrote no comment";
  auto pkg = LoadPackage(commented, Options());
  ASSERT_THAT(pkg, IsOk());
  EXPECT_EQ(pkg->Manifest.id, "example.skin");
  EXPECT_EQ(pkg->Strings.at("en").at("demo.title"), "Demo");

  // Bytes between the directory and the end record.
  const size_t end = commented.rfind("PK\x05\x06");
  ASSERT_NE(end, std::string::npos);
  // Inserting after the directory leaves the members and the directory where they were, so the
  // recorded offsets still hold. Just the end record moves, by 7 bytes.
  const std::string gap = commented.substr(0, end) + "padding" + commented.substr(end);
  EXPECT_THAT(LoadPackage(gap, Options()), IsOk());

  // The entry limit, and a lying member, are refused in this layout too.
  Files many = f;
  // Fills up to 257 members, one too many.
  for (size_t i = many.size(); i < 257; ++i) many["pages/n" + std::to_string(i) + ".txt"] = "x";
  EXPECT_EQ(Fault(LoadPackage(zipped(many, "many\n"), Options())),
            (Want{"resource-limit", "archive", "too many files"}));
  std::string damaged = commented;
  // The name in a local header is followed directly by the data when there is no extra field, and
  // three bytes are stored uncompressed. That is why the name and "MIT" can be found as one piece
  // of text.
  const size_t license = damaged.find("LICENSE.txtMIT");  // a local header, the stored data
  ASSERT_NE(license, std::string::npos);
  // Index 11 is the first byte after "LICENSE.txt", so "MIT" becomes "WIT". The length stays the
  // same, which leaves the CRC-32 as the check that notices.
  damaged[license + 11] = 'W';
  EXPECT_EQ(Fault(LoadPackage(damaged, Options())),
            (Want{"invalid-package", "LICENSE.txt", "read member: zip: checksum error <nil>"}));
}

TEST_F(ReaderTest, SizesThatLie) {
  std::vector<raw::RawEntry> good;
  for (const auto& [name, data] : skintest::MinimalPackage())
    good.push_back(raw::DeflatedEntry(name, data));
  // Adds the entries under test after those of a valid package, so that nothing but the extra ones
  // can cause a fault.
  auto load = [&](std::vector<raw::RawEntry> extra) {
    std::vector<raw::RawEntry> all = good;
    for (auto& e : extra) all.push_back(std::move(e));
    return Fault(LoadPackage(raw::RawZip(all), Options()));
  };
  // Takes the stream, the declared size and the text for the CRC-32 separately, so that a case can
  // make one of them disagree with the others.
  auto entry = [](std::string name, std::string stream, size_t usize, std::string_view plain) {
    raw::RawEntry e;
    e.name = std::move(name);
    e.data = std::move(stream);
    e.method = 8;
    e.usize = static_cast<uint32_t>(usize);
    e.crc = base::compress::Crc32(plain);
    return e;
  };
  // Both streams are exactly 100 bytes long, so the plain size alone moves the quotient across the
  // limit. The two assertions below guard that assumption.
  const std::string z10099 = raw::DeflateZerosExactly(10099, 100);
  const std::string z10100 = raw::DeflateZerosExactly(10100, 100);
  ASSERT_EQ(z10099.size(), 100u);
  ASSERT_EQ(z10100.size(), 100u);
  EXPECT_EQ(load({entry("NOTICE.txt", z10099, 10099, std::string(10099, '\0'))}),
            (Want{"ok", "", ""}));
  EXPECT_EQ(load({entry("NOTICE.txt", z10100, 10100, std::string(10100, '\0'))}),
            (Want{"resource-limit", "NOTICE.txt", "compression ratio exceeds 100:1"}));
  EXPECT_EQ(load({raw::StoredEntry("NOTICE.txt", "")}), (Want{"ok", "", ""}));
  raw::RawEntry oneFromNothing = raw::StoredEntry("NOTICE.txt", "");
  // One byte claimed from no compressed data. The ratio check has to catch this case before it
  // divides by the compressed size.
  oneFromNothing.usize = 1;
  EXPECT_EQ(load({oneFromNothing}),
            (Want{"resource-limit", "NOTICE.txt", "compression ratio exceeds 100:1"}));

  // 20 bytes long. Declared as 10, the member outgrows its bound; declared as 30, it has the right
  // CRC-32 but ends too early; declared as 20 with the CRC-32 of another text of the same length,
  // it fails on the checksum alone.
  const std::string text = "twenty bytes of text";
  const std::string deflated = *base::compress::Deflate(text);
  EXPECT_EQ(load({entry("NOTICE.txt", deflated, 10, text)}),
            (Want{"invalid-package", "NOTICE.txt", "actual and declared sizes differ"}));
  EXPECT_EQ(load({entry("NOTICE.txt", deflated, 30, text)}),
            (Want{"invalid-package", "NOTICE.txt", "actual and declared sizes differ"}));
  EXPECT_EQ(load({entry("NOTICE.txt", deflated, 20, "other bytes entirely")}),
            (Want{"invalid-package", "NOTICE.txt", "read member: zip: checksum error <nil>"}));
  // The first byte already selects a block type that DEFLATE reserves, so inflating fails. Just
  // the 13 bytes of the reader's own prefix are compared, because the rest is the wording of the
  // decompressor.
  EXPECT_EQ(load({entry("NOTICE.txt", "\xff\xff\xff", 20, text)}).message.substr(0, 13),
            "read member: ");

  // The declared size is one above the limit for a member. There are enough stored bytes to keep
  // the quotient at 99, so the ratio would not have been a reason to refuse it.
  raw::RawEntry tooBig = raw::StoredEntry("NOTICE.txt", std::string(167773, 'x'));
  tooBig.usize = 16777217;
  EXPECT_EQ(load({tooBig}),
            (Want{"resource-limit", "NOTICE.txt", "member exceeds 16777216 bytes"}));

  // Members of 16 MiB fill the 64 MiB budget; one byte more passes it.
  size_t rest = 67108864 - 3 * 16777216;
  // The members of the base package count towards the budget as well, so their sizes are taken off
  // the last filler. The total then comes to exactly 67,108,864 bytes.
  for (const raw::RawEntry& e : good) rest -= e.usize;
  std::vector<raw::RawEntry> full;
  for (std::string name : {"pages/a.txt", "pages/b.txt", "pages/c.txt"}) {
    full.push_back(ZeroEntry(name, 16777216, 3));
  }
  full.push_back(ZeroEntry("pages/d.txt", rest, 3));
  EXPECT_EQ(load(full), (Want{"ok", "", ""}));
  // A single byte more. Its own size and ratio are fine, so the sum is what fails.
  full.push_back(raw::StoredEntry("pages/e.txt", "x"));
  EXPECT_EQ(load(full),
            (Want{"resource-limit", "archive", "declared uncompressed size exceeds budget"}));
}

TEST_F(ReaderTest, ManifestRules) {
  // Replaces the first occurrence of a piece of the manifest's text. If the piece is not there,
  // find returns npos and replace throws std::out_of_range, so a case cannot pass silently after
  // the fixture has changed.
  auto manifest = [](std::string_view replace, std::string_view with) {
    Files f = skintest::MinimalPackage();
    std::string& m = f["manifest.json"];
    m.replace(m.find(replace), replace.size(), with);
    return f;
  };
  struct Case {
    std::string name;
    Files files;
    Want want;
  };
  // New fields are slipped in by replacing the "capabilities" key with the field followed by that
  // key. "sonavel.player" also shows the order of the checks: the dependency row relies on it
  // being registered, yet as a package ID it is refused for its namespace first. In the range row
  // the plugin is found and active, so the version alone is at fault.
  const std::vector<Case> cases = {
      {"schema 2",
       manifest(R"("schemaVersion":1)", R"("schemaVersion":2)"),
       {"unsupported-schema", "manifest.json", "unsupported schema or plugin API"}},
      {"bad ID",
       manifest(R"("example.skin")", R"("example")"),
       {"invalid-package", "manifest.json#/id", "invalid plugin ID"}},
      {"reserved namespace",
       manifest(R"("example.skin")", R"("Sonavel.x")"),
       {"invalid-package", "manifest.json#/id", "the sonavel. namespace is reserved"}},
      {"registered ID",
       manifest(R"("example.skin")", R"("sonavel.player")"),
       {"invalid-package", "manifest.json#/id", "the sonavel. namespace is reserved"}},
      {"bad version",
       manifest(R"("1.2.0")", R"("1.2")"),
       {"invalid-package", "manifest.json#/version", "invalid strict SemVer \"1.2\""}},
      {"no minAppVersion",
       manifest(R"("minAppVersion":"1.0.0",)", ""),
       {"invalid-package", "manifest.json#/minAppVersion", "invalid strict SemVer \"\""}},
      {"newer app",
       manifest(R"("minAppVersion":"1.0.0")", R"("minAppVersion":"1.0.1")"),
       {"incompatible-host", "manifest.json#/minAppVersion", "requires app 1.0.1"}},
      {"unknown capability",
       manifest(R"("ui.compose")", R"("ui.compose","root")"),
       {"invalid-package", "manifest.json#/capabilities", "unknown capability \"root\""}},
      {"repeated capability",
       manifest(R"("ui.compose")", R"("ui.compose","ui.compose")"),
       {"duplicate-id", "manifest.json#/capabilities", "duplicate capability"}},
      {"self dependency",
       manifest(R"("capabilities")", R"("dependencies":[{"id":"example.skin"}],"capabilities")"),
       {"invalid-package", "manifest.json#/dependencies", "self or duplicate dependency"}},
      {"missing dependency",
       manifest(R"("capabilities")", R"("dependencies":[{"id":"other.plugin"}],"capabilities")"),
       {"incompatible-host", "manifest.json#/dependencies",
        "missing or inactive dependency other.plugin"}},
      {"dependency range",
       manifest(R"("capabilities")",
                R"("dependencies":[{"id":"sonavel.player","range":">=2.0.0"}],"capabilities")"),
       {"incompatible-host", "manifest.json#/dependencies", "dependency version mismatch"}},
      {"two skins",
       manifest(R"("skins":["demo"])", R"("skins":["demo","more"])"),
       {"invalid-package", "manifest.json#/contributions/skins", "format v1 allows one base skin"}},
      {"alias cycle",
       manifest(R"("capabilities")", R"("aliases":{"a":"b","b":"a"},"capabilities")"),
       {"invalid-package", "manifest.json#/aliases", "alias cycle at a"}},
      {"alias collision",
       manifest(R"("capabilities")", R"("aliases":{"a":"c","b":"c"},"capabilities")"),
       {"invalid-package", "manifest.json#/aliases", "alias collision at c"}},
      {"empty alias",
       manifest(R"("capabilities")", R"("aliases":{"":"c"},"capabilities")"),
       {"invalid-package", "manifest.json#/aliases", "empty alias"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Fault(Load(c.files)), c.want);
  }

  // Built-in packages may use the reserved namespace.
  LoadOptions builtIn = Options();
  // The same ID that the table expects to be refused, this time accepted.
  builtIn.BuiltIn = true;
  EXPECT_THAT(LoadPackage(skintest::Zip(manifest(R"("example.skin")", R"("Sonavel.x")")), builtIn),
              IsOk());

  // A program version that is not strict SemVer refuses every package.
  LoadOptions odd = Options();
  // Two parts instead of three. The error names the package's minimum version, not the version of
  // the program that failed to parse.
  odd.AppVersion = "1.0";
  EXPECT_EQ(Fault(LoadPackage(skintest::Zip(skintest::MinimalPackage()), odd)),
            (Want{"incompatible-host", "manifest.json#/minAppVersion", "requires app 1.0.0"}));

  // An ID registered already needs MayReplace.
  ASSERT_THAT(
      core_->Registry().Register({{.ID = "example.skin", .Version = "1.0.0", .Active = true}}),
      IsOk());
  // Now that "example.skin" is registered, the unchanged minimal package is refused. This step has
  // to stay after the table: rows that keep this ID would otherwise fail here before reaching the
  // rule they test.
  EXPECT_EQ(Fault(Load(skintest::MinimalPackage())),
            (Want{"invalid-package", "manifest.json#/id", "plugin ID is already registered"}));
  LoadOptions replace = Options();
  // The callback is given the ID of the package being loaded and agrees to this one alone.
  replace.MayReplace = [](std::string_view id) { return id == "example.skin"; };
  EXPECT_THAT(LoadPackage(skintest::Zip(skintest::MinimalPackage()), replace), IsOk());

  // The registry pointer is null by default. The reader refuses that before it opens the archive,
  // since the manifest checks dereference the pointer.
  LoadOptions none;
  EXPECT_EQ(Fault(LoadPackage(skintest::Zip(skintest::MinimalPackage()), none)),
            (Want{"incompatible-host", "registry", "registry is required"}));
}

TEST_F(ReaderTest, DocumentsAndDistribution) {
  struct Case {
    std::string name;
    // Edits a fresh copy of the minimal package, so that a row shows just what it changes.
    // `distributed` stands last with a default, which lets the other rows leave it out.
    std::function<void(Files&)> edit;
    Want want;
    bool distributed = false;
  };
  const std::vector<Case> cases = {
      {"no manifest",
       [](Files& f) { f.erase("manifest.json"); },
       {"invalid-package", "manifest.json", "required manifest is absent"}},
      {"no licence",
       [](Files& f) { f.erase("LICENSE.txt"); },
       {"invalid-package", "LICENSE.txt", "distributed package requires a license"},
       true},
      {"no English strings",
       [](Files& f) { f.erase("strings/en.json"); },
       {"invalid-package", "strings/en.json", "distributed package requires English strings"},
       true},
      {"no skin document",
       [](Files& f) { f.erase("skin.json"); },
       {"invalid-package", "skin.json#/id", "skin ID does not match manifest"}},
      {"undeclared skin document",
       [](Files& f) {
         std::string& m = f["manifest.json"];
         // 17 is the length of the text being removed, including its comma, so the manifest stays
         // valid JSON and simply declares no skin.
         m.replace(m.find(R"("skins":["demo"],)"), 17, "");
       },
       {"invalid-package", "skin.json", "undeclared skin document"}},
      {"declared page absent",
       [](Files& f) { f.erase("pages/home.json"); },
       {"invalid-package", "pages/home.json", "declared document is absent"}},
      {"undeclared page",
       [](Files& f) { f["pages/extra.json"] = f["pages/home.json"]; },
       {"invalid-package", "pages/extra.json", "undeclared document"}},
      {"page named otherwise",
       [](Files& f) {
         std::string& p = f["pages/home.json"];
         // 11 is the length of the replaced pair. The member keeps its name while the ID inside
         // changes, which makes the two disagree.
         p.replace(p.find(R"("id":"home")"), 11, R"("id":"away")");
       },
       {"invalid-package", "pages/home.json", "document ID differs from basename"}},
      {"page declared twice",
       [](Files& f) {
         std::string& m = f["manifest.json"];
         // 16 is the length of the replaced array. The first "home" loads normally; the fault is
         // found at the second.
         m.replace(m.find(R"("pages":["home"])"), 16, R"("pages":["home","home"])");
       },
       {"duplicate-id", "manifest.json", "invalid or duplicate page ID \"home\""}},
      {"a key of one word",
       [](Files& f) { f["strings/ru.json"] = R"({"title":"x"})"; },
       {"invalid-package", "strings/ru.json", "invalid key or localized string length"}},
      {"a string of 4097 bytes",
       [](Files& f) { f["strings/ru.json"] = R"({"a.b":")" + Noise(4097) + "\"}"; },
       {"invalid-package", "strings/ru.json", "invalid key or localized string length"}},
      {"malformed JSON",
       [](Files& f) { f["pages/home.json"] = "{"; },
       {"invalid-package", "pages/home.json", "unexpected end of JSON input"}},
      {"bad menus",
       [](Files& f) { f["menus.json"] = R"({"items":[{"unknown":1}]})"; },
       {"invalid-package", "menus.json", "json: unknown field \"unknown\""}},
      {"preview that is no image",
       [](Files& f) { f["preview.png"] = "GIF89a"; },
       {"asset-invalid", "preview.png", "only valid PNG and JPEG images are supported"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Files f = skintest::MinimalPackage();
    c.edit(f);
    LoadOptions o = Options();
    // Set per row: the licence and the English strings are required of distributed packages alone.
    o.Distributed = c.distributed;
    EXPECT_EQ(Fault(LoadPackage(skintest::Zip(f), o)), c.want);
  }

  // A widget and a page may share a local ID.
  Files shared = skintest::MinimalPackage();
  std::string& m = shared["manifest.json"];
  m.replace(m.find(R"("pages":["home"])"), 16, R"("pages":["home"],"widgets":["home"])");
  // A declared widget needs its own document. Widgets and pages are checked by separate calls and
  // stored in separate maps, so the equal IDs do not meet.
  shared["widgets/home.json"] =
      R"({"schemaVersion":1,"id":"home","pluginAPI":1,"root":{"type":"text","text":"w"}})";
  EXPECT_THAT(Load(shared), IsOk());

  // 1000 strings in one catalogue are read; 1001 are too many.
  Files many = skintest::MinimalPackage();
  // The closing brace is left off so that the same text can be finished in two ways, with 1000
  // entries or with one more. The keys contain a dot because a key of one word is refused.
  std::string cat = "{";
  for (int i = 0; i < 1000; ++i) cat += (i ? "," : "") + fmt::format(R"("k.s{}":"v")", i);
  many["strings/ru.json"] = cat + "}";
  auto loaded = Load(many);
  ASSERT_THAT(loaded, IsOk());
  EXPECT_EQ(loaded->Strings.at("ru").size(), 1000u);
  many["strings/ru.json"] = cat + R"(,"k.extra":"v"})";
  EXPECT_EQ(Fault(Load(many)), (Want{"resource-limit", "strings/ru.json", "too many strings"}));
}

TEST_F(ReaderTest, Assets) {
  const std::string jpeg = Jpeg(8, 4);
  const std::string png = Png(4096, 4096);
  // Copies the minimal package and adds an index with its members. In the calls below that go
  // through fmt::format, braces of the JSON text are doubled.
  auto withAssets = [&](std::string index, Files members) {
    Files f = skintest::MinimalPackage();
    f["assets.json"] = std::move(index);
    for (auto& [k, v] : members) f[k] = v;
    return f;
  };
  // A JPEG under a .PNG name loads as a JPEG.
  auto pkg = Load(withAssets(fmt::format(R"({{"schemaVersion":1,"assets":[
      {{"id":"logo","path":"assets/Logo.PNG","sha256":"{}"}}]}})",
                                         Sha(jpeg)),
                             {{"assets/Logo.PNG", jpeg}}));
  ASSERT_THAT(pkg, IsOk());
  const Asset& a = pkg->Assets.at("logo");
  // The type and the dimensions come from the image header, not from the file name; the extension
  // is merely compared without regard to case.
  EXPECT_EQ(a.Format, "jpeg");
  EXPECT_EQ(a.Width, 8);
  EXPECT_EQ(a.Height, 4);

  // The same digest in other letters. The reader compares the text, so this has to fail.
  std::string upper = Sha(jpeg);
  for (char& c : upper) c = static_cast<char>(std::toupper(c));
  struct Case {
    std::string name;
    Files files;
    Want want;
  };
  auto one = [&](std::string path, std::string sha, Files members) {
    return withAssets(
        fmt::format(R"({{"schemaVersion":1,"assets":[{{"id":"logo","path":"{}","sha256":"{}"}}]}})",
                    path, sha),
        std::move(members));
  };
  const std::string gif = "GIF89a\x01\x00\x01\x00\x00\x00\x00";
  // One pixel too wide but just 4097 pixels in all, so the side limit is hit and not the pixel
  // budget.
  const std::string wide = Png(4097, 1);
  // The rows follow the order of the checks. The ID "a.b" fails before its missing digest matters,
  // "gif path" fails on the extension before the bytes are read, and "gif content" has a matching
  // digest, so the image header is what refuses it. In the last two rows one image of 4096 by 4096
  // fits the pixel budget, and two, with 33,554,432 pixels, do not.
  const std::vector<Case> cases = {
      {"upper-case digest",
       one("assets/Logo.PNG", upper, {{"assets/Logo.PNG", jpeg}}),
       {"asset-invalid", "assets/Logo.PNG", "SHA-256 mismatch"}},
      {"schema",
       withAssets(R"({"schemaVersion":2,"assets":[]})", {}),
       {"unsupported-schema", "assets.json", "unsupported schema"}},
      {"bad ID",
       withAssets(R"({"schemaVersion":1,"assets":[{"id":"a.b","path":"assets/a.png"}]})", {}),
       {"invalid-package", "assets.json", "invalid asset ID"}},
      {"repeated path",
       withAssets(
           fmt::format(
               R"({{"schemaVersion":1,"assets":[{{"id":"a","path":"assets/a.jpg","sha256":"{0}"}},
           {{"id":"b","path":"assets/a.jpg","sha256":"{0}"}}]}})",
               Sha(jpeg)),
           {{"assets/a.jpg", jpeg}}),
       {"duplicate-id", "assets.json", "duplicate asset ID or path"}},
      {"gif path",
       one("assets/a.gif", Sha(gif), {{"assets/a.gif", gif}}),
       {"asset-invalid", "assets/a.gif", "unsupported asset path"}},
      {"absent",
       one("assets/a.png", Sha(jpeg), {}),
       {"asset-invalid", "assets/a.png", "indexed asset is absent"}},
      {"gif content",
       one("assets/a.png", Sha(gif), {{"assets/a.png", gif}}),
       {"asset-invalid", "assets/a.png", "only valid PNG and JPEG images are supported"}},
      {"4097 wide",
       one("assets/a.png", Sha(wide), {{"assets/a.png", wide}}),
       {"resource-limit", "assets/a.png", "image dimensions exceed 4096 pixels"}},
      {"orphan",
       withAssets(R"({"schemaVersion":1,"assets":[]})", {{"assets/b.png", jpeg}}),
       {"asset-invalid", "assets/b.png", "asset has no index entry"}},
      {"orphan without index",
       [&] {
         // Without assets.json the set of indexed paths is empty, and the member is still refused.
         Files f = skintest::MinimalPackage();
         f["assets/b.png"] = jpeg;
         return f;
       }(),
       {"asset-invalid", "assets/b.png", "asset has no index entry"}},
      {"one image of 4096 by 4096",
       one("assets/a.png", Sha(png), {{"assets/a.png", png}}),
       {"ok", "", ""}},
      {"two of them",
       withAssets(
           fmt::format(
               R"({{"schemaVersion":1,"assets":[{{"id":"a","path":"assets/a.png","sha256":"{0}"}},
           {{"id":"b","path":"assets/b.png","sha256":"{0}"}}]}})",
               Sha(png)),
           {{"assets/a.png", png}, {"assets/b.png", png}}),
       {"resource-limit", "assets.json", "resident decoded pixel budget exhausted"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Fault(Load(c.files)), c.want);
  }
}

TEST_F(ReaderTest, Fonts) {
  const std::string dejavu = skintest::ReadFile(kDejaVu);
  const std::string bold = skintest::ReadFile(kDejaVuBold);
  const std::string urw = skintest::ReadFile(kURW);
  const std::string cjk = skintest::ReadFile(kNotoCJK);
  if (dejavu.empty() || urw.empty() || bold.empty()) {
    GTEST_SKIP() << "fonts-dejavu-core or fonts-urw-base35 is not installed";
  }
  auto withFonts = [](std::string index, Files members) {
    Files f = skintest::MinimalPackage();
    f["fonts.json"] = std::move(index);
    for (auto& [k, v] : members) f[k] = v;
    return f;
  };
  auto entry = [](std::string id, std::string path, std::string_view bytes, int weight = 400,
                  std::string license = "Bitstream-Vera", std::string family = "Face") {
    return fmt::format(
        R"({{"id":"{}","path":"{}","sha256":"{}","family":"{}","weight":{},"license":"{}"}})", id,
        path, Sha(bytes), family, weight, license);
  };
  // Joins the entries with commas. An empty list gives an empty array, which the reader refuses by
  // its count.
  auto index = [](std::vector<std::string> entries) {
    std::string out = R"({"schemaVersion":1,"fonts":[)";
    for (size_t i = 0; i < entries.size(); ++i) out += (i ? "," : "") + entries[i];
    return out + "]}";
  };

  // TrueType and CFF OpenType outlines are accepted.
  auto pkg = Load(withFonts(index({entry("sans", "fonts/sans.ttf", dejavu),
                                   entry("nimbus", "fonts/nimbus.OTF", urw, 700, "AGPL-3.0")}),
                            {{"fonts/sans.ttf", dejavu}, {"fonts/nimbus.OTF", urw}}));
  ASSERT_THAT(pkg, IsOk());
  // The family is the one given in the index, not a name read from the font file. This font was
  // also accepted under an upper-case extension.
  EXPECT_EQ(pkg->Fonts.at("nimbus").Family, "Face");
  EXPECT_EQ(pkg->Fonts.at("sans").Data->size(), dejavu.size());

  const std::string cut = dejavu.substr(0, dejavu.size() / 2);
  // At most the first 65,536 bytes are used, so the size limit for a font is not what refuses it;
  // the magic at the start is enough. Where the font is not installed, a made-up start with the
  // same magic serves.
  const std::string collectionStart =
      cjk.empty() ? "ttcf" + std::string(60, '\0') : cjk.substr(0, 65536);
  // Exactly the largest size allowed for one font, so adding a single byte exceeds it.
  const std::string junk = Noise(1048576);
  struct Case {
    std::string name;
    Files files;
    Want want;
  };
  // In the row for 3 MiB, the last member is no font at all, yet the budget is reported because
  // sizes are added up before digest and structure are checked. The row works as long as the first
  // three fonts together exceed 2,097,152 bytes, the budget less the 1,048,576 bytes of the last
  // one.
  std::vector<Case> cases = {
      {"empty list",
       withFonts(index({}), {}),
       {"resource-limit", "fonts.json", "font count must be 1 to 4"}},
      {"weight 950",
       withFonts(index({entry("a", "fonts/a.ttf", dejavu, 950)}), {{"fonts/a.ttf", dejavu}}),
       {"font-invalid", "fonts/a.ttf", "font weight must be 100 to 900 in steps of 100"}},
      {"weight 450",
       withFonts(index({entry("a", "fonts/a.ttf", dejavu, 450)}), {{"fonts/a.ttf", dejavu}}),
       {"font-invalid", "fonts/a.ttf", "font weight must be 100 to 900 in steps of 100"}},
      {"no licence",
       withFonts(index({entry("a", "fonts/a.ttf", dejavu, 400, "")}), {{"fonts/a.ttf", dejavu}}),
       {"font-invalid", "fonts/a.ttf", "font needs a license identifier"}},
      {"woff path",
       withFonts(index({entry("a", "fonts/a.woff", dejavu)}), {{"fonts/a.woff", dejavu}}),
       {"font-invalid", "fonts/a.woff", "font path must be fonts/*.ttf or fonts/*.otf"}},
      {"control in family",
       withFonts(index({entry("a", "fonts/a.ttf", dejavu, 400, "MIT", "Fa\\u0007ce")}),
                 {{"fonts/a.ttf", dejavu}}),
       {"font-invalid", "fonts/a.ttf", "invalid font family"}},
      {"absent",
       withFonts(index({entry("a", "fonts/a.ttf", dejavu)}), {}),
       {"font-invalid", "fonts/a.ttf", "indexed font is absent"}},
      {"collection start",
       withFonts(index({entry("a", "fonts/a.ttf", collectionStart)}),
                 {{"fonts/a.ttf", collectionStart}}),
       {"font-invalid", "fonts/a.ttf", "font is not a TrueType or OpenType file"}},
      {"orphan",
       withFonts(index({entry("a", "fonts/a.ttf", dejavu)}),
                 {{"fonts/a.ttf", dejavu}, {"fonts/b.ttf", urw}}),
       {"font-invalid", "fonts/b.ttf", "font has no index entry"}},
      {"over 1 MiB",
       withFonts(index({entry("a", "fonts/a.ttf", junk + "x")}), {{"fonts/a.ttf", junk + "x"}}),
       {"resource-limit", "fonts/a.ttf", "font exceeds 1048576 bytes"}},
      {"more than 3 MiB in all",
       withFonts(index({entry("a", "fonts/a.ttf", dejavu), entry("b", "fonts/b.ttf", bold),
                        entry("c", "fonts/c.ttf", dejavu), entry("d", "fonts/d.ttf", junk)}),
                 {{"fonts/a.ttf", dejavu},
                  {"fonts/b.ttf", bold},
                  {"fonts/c.ttf", dejavu},
                  {"fonts/d.ttf", junk}}),
       {"resource-limit", "fonts.json", "fonts exceed 3145728 bytes in all"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Fault(Load(c.files)), c.want);
  }
  // Half a font: a table record points past the end.
  Want half =
      Fault(Load(withFonts(index({entry("a", "fonts/a.ttf", cut)}), {{"fonts/a.ttf", cut}})));
  EXPECT_EQ(half.cls, "font-invalid");
  // Which table is named first depends on the installed font file, so the pattern takes any tag of
  // four characters.
  EXPECT_THAT(half.message,
              ::testing::MatchesRegex("font does not parse: table \".{4}\" outside the file"));
}

// Calls checkSfnt directly and needs no fixture, as no registry or archive is involved.
TEST(SfntTest, OwnChecksBeforeTheParser) {
  const std::string dejavu = skintest::ReadFile(kDejaVu);
  const std::string urw = skintest::ReadFile(kURW);
  const std::string cjk = skintest::ReadFile(kNotoCJK);
  if (dejavu.empty() || urw.empty())
    GTEST_SKIP() << "fonts-dejavu-core or fonts-urw-base35 missing";
  EXPECT_THAT(checkSfnt(dejavu), IsOk());
  EXPECT_THAT(checkSfnt(urw), IsOk());
  if (!cjk.empty()) {
    // The complete file can be passed here because the size limit belongs to loadFonts and not to
    // this check.
    EXPECT_EQ(checkSfnt(cjk).error().Text(), "font is not a TrueType or OpenType file");
  }
  // The right magic for CFF outlines and nothing after it: the length is reported, not the type.
  EXPECT_EQ(checkSfnt("OTTO").error().Text(), "font is too short");

  // A directory announcing more tables than the file holds.
  std::string lying = dejavu.substr(0, 64);
  // Byte 4 is the high byte of the table count, which is stored high byte first. The count becomes
  // at least 32,512, and with 16 bytes a record the directory would need more than 520,000 bytes
  // where the file has 64.
  lying[4] = '\x7F';
  EXPECT_EQ(checkSfnt(lying).error().Text(),
            "font does not parse: table directory past the end of the file");
  // A maxp table that says there are no glyphs.
  std::string none = dejavu;
  // The casts to uint8_t come before the shift because a plain char may be negative, and its sign
  // bits would then spoil the combined number.
  const uint16_t tables = static_cast<uint16_t>((uint8_t(none[4]) << 8) | uint8_t(none[5]));
  for (size_t i = 0; i < tables; ++i) {
    // The sfnt header takes 12 bytes and a table record 16, so the third record, i = 2, starts at
    // 44.
    const size_t rec = 12 + i * 16;
    if (none.compare(rec, 4, "maxp") != 0) continue;
    // Bytes 8 to 11 of the record hold the position of the table in the file, high byte first.
    const size_t off = (size_t(uint8_t(none[rec + 8])) << 24) |
                       (size_t(uint8_t(none[rec + 9])) << 16) |
                       (size_t(uint8_t(none[rec + 10])) << 8) | uint8_t(none[rec + 11]);
    // The glyph count follows the 4-byte version at the start of maxp. The record's checksum for
    // the table is left as it was, and the glyph count is still the fault expected below.
    none[off + 4] = 0;
    none[off + 5] = 0;
  }
  EXPECT_EQ(checkSfnt(none).error().Text(), "font has an invalid glyph count");
}

}  // namespace
}  // namespace sonavel::skin
