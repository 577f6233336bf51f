/*
 * Runs the compression code against real data and checks the exact bytes, error ids and output
 * counts it gives back. Sample and Noise make repeatable input from fixed seeds, Unwrap turns a
 * failed step into a recorded test failure, and the tests feed the results through round trips,
 * damaged copies and tight output caps. BuildArchive makes one archive that is checked both byte
 * by byte and with external ZIP tools. The last tests walk archives from the writer in a fixed
 * sequence: open the directory, take the next entry, locate its data, inflate it.
 */
#include "base/compress/compress.h"
#include "base/compress/zipread.h"

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/process/process.h"
#include "testing/matchers.h"

namespace sonavel::base::compress {
namespace {

namespace fs = std::filesystem;
using ::sonavel::testing::ErrorIs;
using ::sonavel::testing::IsOk;
using ::sonavel::testing::IsOkAndHolds;
using ::testing::HasSubstr;
using ::testing::SizeIs;

// Text-like data that compresses, but not to nothing.
std::string Sample(size_t n, uint32_t seed = 1) {
  static const char* words[] = {"radio ", "station ", "podcast ", "episode ", "jazz ",
                                "news ",  "stream ",  "\n",       "ü ",       "42 "};
  // A fixed seed gives the same text on each call, so a test may call Sample again instead of
  // keeping the first copy.
  std::mt19937 rng(seed);
  std::string s;
  while (s.size() < n) s += words[rng() % std::size(words)];
  // The loop can overshoot by part of a word, so this trims to exactly n bytes. The cut may fall
  // inside the two-byte "ü", so the result is bytes, not necessarily valid UTF-8.
  s.resize(n);
  return s;
}

// Bytes that do not compress.
std::string Noise(size_t n) {
  std::mt19937 rng(7);
  std::string s(n, '\0');
  // Keeps the low eight bits of each draw. The seed is fixed here too, which lets the ZIP test
  // compare an extracted entry with a fresh Noise(3000).
  for (char& c : s) c = static_cast<char>(rng());
  return s;
}

// Takes the value out of a result. A failure is recorded with EXPECT, since ASSERT cannot be used
// in a function that returns a value, and the caller goes on with an empty string.
std::string Unwrap(Result<std::string> r) {
  EXPECT_THAT(r, IsOk());
  return r ? *r : std::string();
}

TEST(CompressTest, ZstdRoundTripIncludingConcatenatedFrames) {
  // Size 0 matters: compressing nothing still yields a frame that decodes to "", while decoding
  // zero bytes of input is ErrTruncated in the damage table below.
  for (size_t n : {size_t{0}, size_t{1}, size_t{300000}}) {
    std::string data = Sample(n);
    EXPECT_THAT(ZstdDecompress(Unwrap(ZstdCompress(data))), IsOkAndHolds(data)) << n;
  }
  std::string two = Unwrap(ZstdCompress("first|")) + Unwrap(ZstdCompress("second"));
  EXPECT_THAT(ZstdDecompress(two), IsOkAndHolds(std::string("first|second")));
}

TEST(CompressTest, ZstdBombStopsAtTheCap) {
  const std::string zeros(64 << 20, '\0');
  std::string bomb = Unwrap(ZstdCompress(zeros, 19));
  // 64 MiB packed into less than 64 KiB is a ratio above 1000, so the cap has to act on output;
  // the input size gives no warning.
  ASSERT_LT(bomb.size(), 64u * 1024);
  const size_t cap = 1 << 20;

  StringSource src(bomb);
  ZstdReader r(src, {.maxOutput = cap});
  // With a cap of 1,048,576, ten full reads give 1,000,000 bytes and only 48,576 remain, so the
  // cap falls inside a buffer rather than at its end.
  std::vector<char> buf(100000);  // not a divisor of the cap
  // Declared outside the loop because the result that ends it, an error or a zero count, is
  // examined afterwards.
  Result<size_t> n;
  while ((n = r.Read(buf)) && *n > 0) {
    ASSERT_LE(r.TotalOut(), cap);
  }
  EXPECT_THAT(n, ErrorIs(ErrTooLarge));
  // The bytes up to the cap are delivered before the error, so the count stops exactly at the cap,
  // neither short of it nor past it.
  EXPECT_EQ(r.TotalOut(), cap);
  EXPECT_THAT(r.Read(buf), ErrorIs(ErrTooLarge));  // stays failed

  EXPECT_THAT(ZstdDecompress(bomb, {.maxOutput = cap}), ErrorIs(ErrTooLarge));
  // Exactly at the cap is fine.
  EXPECT_THAT(ZstdDecompress(Unwrap(ZstdCompress(zeros.substr(0, cap))), {.maxOutput = cap}),
              IsOkAndHolds(SizeIs(cap)));
}

TEST(CompressTest, ZstdWindowLimit) {
  // A single frame of 4 MiB that does not compress needs a 4 MiB window.
  std::string frame = Unwrap(ZstdCompress(Noise(4 << 20)));
  // 20 allows a window of 2^20, 1 MiB, and the frame needs 4 MiB. The output cap keeps its 64 MiB
  // default, so only the window can be the reason for refusal. The default of 23 allows 8 MiB and
  // takes the same frame.
  EXPECT_THAT(ZstdDecompress(frame, {.windowLogMax = 20}), ErrorIs(ErrWindowTooLarge));
  EXPECT_THAT(ZstdDecompress(frame), IsOkAndHolds(SizeIs(4u << 20)));
}

TEST(CompressTest, DamagedInputTable) {
  std::string z = Unwrap(ZstdCompress(Sample(5000)));
  std::string gz = Unwrap(GzipCompress(Sample(5000)));
  std::string raw = Unwrap(Deflate(Sample(5000)));
  std::string flipped = z;
  // XOR with a non-zero mask is certain to change the byte, whatever value it had.
  flipped[z.size() / 2] ^= 0x55;
  std::string badMagic = gz;
  badMagic[0] = 'x';
  // Each call is stored and run later, inside the loop, so that a failure carries the case's name.
  // The lambdas capture the strings above by reference, and `want` refers to a namespace-level
  // error id; both outlive the table.
  struct Case {
    const char* name;
    std::function<Result<std::string>()> run;
    const ErrorId& want;
  };
  // Cut input must be told apart from damaged input, and extra bytes after a complete stream are
  // an error rather than ignored. The 4999 cap is one byte below the 5000 that went in.
  const Case cases[] = {
      {"zstd empty", [] { return ZstdDecompress(""); }, ErrTruncated},
      {"zstd cut", [&] { return ZstdDecompress(z.substr(0, z.size() - 3)); }, ErrTruncated},
      {"zstd flipped", [&] { return ZstdDecompress(flipped); }, ErrCorrupt},
      {"zstd trailing junk", [&] { return ZstdDecompress(z + "junk-junk"); }, ErrCorrupt},
      {"gzip empty", [] { return GzipDecompress("", 1 << 20); }, ErrTruncated},
      {"gzip cut", [&] { return GzipDecompress(gz.substr(0, gz.size() - 5), 1 << 20); },
       ErrTruncated},
      {"gzip bad magic", [&] { return GzipDecompress(badMagic, 1 << 20); }, ErrCorrupt},
      {"gzip trailing junk", [&] { return GzipDecompress(gz + "junk", 1 << 20); }, ErrCorrupt},
      {"gzip over cap", [&] { return GzipDecompress(gz, 4999); }, ErrTooLarge},
      {"raw cut", [&] { return Inflate(raw.substr(0, raw.size() / 2), 1 << 20); }, ErrTruncated},
      {"raw trailing", [&] { return Inflate(raw + "x", 1 << 20); }, ErrCorrupt},
      {"raw garbage", [] { return Inflate("\xff\xff\xff\xff", 1 << 20); }, ErrCorrupt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_THAT(c.run(), ErrorIs(c.want));
  }
}

TEST(CompressTest, GzipRoundTripAndMembers) {
  for (size_t n : {size_t{0}, size_t{10}, size_t{1 << 20}}) {
    std::string data = Sample(n);
    std::string gz = Unwrap(GzipCompress(data));
    // Bytes 4 to 7 of a gzip header hold the modification time; a real time there would make equal
    // inputs compress to different bytes.
    EXPECT_EQ(gz.substr(4, 4), std::string(4, '\0')) << "time stamp must be zero";
    // The cap equals the data size, so output that exactly fills it must pass, including a cap of
    // 0 for empty data.
    EXPECT_THAT(GzipDecompress(gz, n), IsOkAndHolds(data)) << n;
  }
  std::string both = Unwrap(GzipCompress("one,")) + Unwrap(GzipCompress("two"));
  EXPECT_THAT(GzipDecompress(both, 100), IsOkAndHolds(std::string("one,two")));
}

TEST(CompressTest, GzipSpeaksWithTheGzipTool) {
  std::string data = Sample(200000);
  auto unzipped = process::Run(
      {.argv = {"gzip", "-dc"}, .in = process::Stdio::kPipe, .out = process::Stdio::kPipe},
      {.input = Unwrap(GzipCompress(data)), .maxOutput = 1 << 20});
  // Failure to run the tool skips the test. The second run below asserts instead, because by then
  // gzip is known to start.
  if (!unzipped) GTEST_SKIP() << "gzip unavailable: " << unzipped.error().Text();
  EXPECT_TRUE(unzipped->status.Success());
  EXPECT_EQ(unzipped->out, data);

  // The other direction: the tool compresses and our decoder reads it.
  auto zipped = process::Run(
      {.argv = {"gzip", "-c"}, .in = process::Stdio::kPipe, .out = process::Stdio::kPipe},
      {.input = data, .maxOutput = 1 << 20});
  ASSERT_THAT(zipped, IsOk());
  EXPECT_THAT(GzipDecompress(zipped->out, data.size()), IsOkAndHolds(data));
}

// Reading in tiny steps from a source that trickles one byte at a time
// must give the same bytes as one call, and never more than asked.
TEST(CompressTest, InflateInSmallStepsEqualsOneShot) {
  std::string data = Sample(200000) + Noise(5000);
  std::string raw = Unwrap(Deflate(data));
  std::string oneShot = Unwrap(Inflate(raw, data.size()));
  ASSERT_EQ(oneShot, data);

  StringSource trickle(raw, 1);
  InflateReader r(trickle, {.framing = Framing::kRaw, .maxOutput = data.size()});
  std::string steps;
  char buf[7];
  // The request size cycles 1, 2, ... 7, 1, ..., so output boundaries keep shifting against the
  // one-byte input steps.
  for (size_t ask = 1;; ask = ask % 7 + 1) {
    auto n = r.Read(std::span<char>(buf, ask));
    ASSERT_THAT(n, IsOk());
    ASSERT_LE(*n, ask);
    if (*n == 0) break;
    steps.append(buf, *n);
  }
  EXPECT_EQ(steps, oneShot);
  // Reaching the end must also have consumed the whole source, with no input left behind.
  EXPECT_EQ(trickle.Remaining(), 0u);

  StringSource again(raw);
  InflateReader capped(again, {.maxOutput = data.size() - 1});
  // SIZE_MAX lifts ReadAll's own limit, so ErrTooLarge can come only from the reader's cap, set
  // one byte below the data size.
  EXPECT_THAT(ReadAll(capped, SIZE_MAX), ErrorIs(ErrTooLarge));
  EXPECT_EQ(capped.TotalOut(), data.size() - 1);

  // The same from memory read in place.
  InflateReader inPlace(std::string_view(raw), {.maxOutput = data.size()});
  std::string pieces;
  for (;;) {
    auto n = inPlace.Read(std::span<char>(buf, sizeof buf));
    ASSERT_THAT(n, IsOk());
    if (*n == 0) break;
    pieces.append(buf, *n);
  }
  EXPECT_EQ(pieces, data);
  InflateReader cappedInPlace(std::string_view(raw), {.maxOutput = data.size() - 1});
  EXPECT_THAT(ReadAll(cappedInPlace, SIZE_MAX), ErrorIs(ErrTooLarge));
}

TEST(CompressTest, Crc32KnownValues) {
  EXPECT_EQ(Crc32(""), 0u);
  // The standard check value for this CRC over the digits 1 to 9. The next line gets the same
  // value in two pieces by passing the first result on.
  EXPECT_EQ(Crc32("123456789"), 0xCBF43926u);
  EXPECT_EQ(Crc32("6789", Crc32("12345")), 0xCBF43926u);
}

// Covers a deflated file, a folder, a stored file, a non-ASCII name and an empty file. The tests
// below rely on there being five entries and on the contents of logs/raw.bin, so change them
// together.
std::string BuildArchive() {
  ZipWriter z;
  EXPECT_THAT(z.Add("report.json", R"({"ok":true})" + Sample(20000)), IsOk());
  EXPECT_THAT(z.Add("logs/", ""), IsOk());
  EXPECT_THAT(z.Add("logs/raw.bin", Noise(3000), ZipMethod::kStore), IsOk());
  EXPECT_THAT(z.Add("naïve.txt", "ü"), IsOk());
  EXPECT_THAT(z.Add("empty", ""), IsOk());
  return Unwrap(z.Finish());
}

// Reads a little-endian 16-bit field; at + 1 must lie inside `s`. The casts to unsigned char come
// first because a signed char of 0x80 or more would extend its sign into the high byte.
uint16_t Le16(const std::string& s, size_t at) {
  return static_cast<uint16_t>(static_cast<unsigned char>(s[at]) |
                               static_cast<unsigned char>(s[at + 1]) << 8);
}

TEST(CompressTest, ZipIsDeterministicAndPlain) {
  std::string a = BuildArchive();
  std::string b = BuildArchive();
  EXPECT_EQ(a, b);
  // First local header: fixed 1980-01-01 00:00 stamp, no extra field.
  EXPECT_EQ(a.substr(0, 4), "PK\x03\x04");
  EXPECT_EQ(Le16(a, 10), 0u);       // time
  // The DOS date packs years since 1980 from bit 9, the month from bit 5 and the day from bit 0: 0
  // << 9 | 1 << 5 | 1 is 0x0021, 1 January 1980.
  EXPECT_EQ(Le16(a, 12), 0x0021u);  // date
  EXPECT_EQ(Le16(a, 28), 0u);       // extra length
  // End record: five entries, no comment.
  std::string end = a.substr(a.size() - 22);
  // An end record without a comment is 22 bytes long, so finding the signature exactly there shows
  // that nothing follows the record.
  EXPECT_EQ(end.substr(0, 4), "PK\x05\x06");
  EXPECT_EQ(Le16(end, 10), 5u);
  EXPECT_EQ(Le16(end, 20), 0u);
}

TEST(CompressTest, ZipToolsAcceptTheArchive) {
  std::string tmpl = (fs::temp_directory_path() / "zip-test-XXXXXX").string();
  // mkdtemp replaces the X's in place, so afterwards `tmpl` holds the name of the folder it
  // created.
  ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
  fs::path file = fs::path(tmpl) / "out.zip";
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before unzip opens it.
  std::ofstream(file, std::ios::binary) << BuildArchive();
  auto run = [&](std::vector<std::string> argv) {
    return process::Run(
        {.argv = std::move(argv), .out = process::Stdio::kPipe, .err = process::Stdio::kPipe});
  };
  auto test = run({"unzip", "-t", file.string()});
  if (!test) {
    // GTEST_SKIP returns from the test, so the folder has to be removed first.
    fs::remove_all(tmpl);
    GTEST_SKIP() << "unzip unavailable (scripts/install-deps installs it): " << test.error().Text();
  }
  EXPECT_TRUE(test->status.Success()) << test->out << test->err;
  EXPECT_THAT(test->out, HasSubstr("No errors detected"));

  auto info = run({"zipinfo", file.string()});
  ASSERT_THAT(info, IsOk());
  EXPECT_TRUE(info->status.Success()) << info->err;
  size_t stamps = 0;
  for (size_t at = 0; (at = info->out.find("80-Jan-01 00:00", at)) != std::string::npos; ++at) {
    ++stamps;
  }
  EXPECT_EQ(stamps, 5u) << info->out;
  EXPECT_THAT(info->out, HasSubstr("-rw-r--r--"));
  EXPECT_THAT(info->out, HasSubstr("drwxr-xr-x"));

  auto body = run({"unzip", "-p", file.string(), "logs/raw.bin"});
  ASSERT_THAT(body, IsOk());
  EXPECT_EQ(body->out, Noise(3000));
  fs::remove_all(tmpl);
}

TEST(CompressTest, ZipRefusesDangerousNames) {
  const std::string names[] = {"",     "/etc/passwd", "../up", "a/../../b", "a\\b",
                               "a//b", "./a",         "a/./b", "dup",       "\xff\xfe"};
  ZipWriter z;
  // Taken first, so that "dup" in the list is refused as a repeat; the other names are refused for
  // their form.
  ASSERT_THAT(z.Add("dup", "x"), IsOk());
  for (const std::string& n : names) {
    EXPECT_THAT(z.Add(n, "x"), ErrorIs(ErrBadName)) << n;
  }
  // The explicit length of 5 keeps the NUL and the x. Built from the literal alone, the string
  // would end at "nul", which has no NUL in it.
  EXPECT_THAT(z.Add(std::string("nul\0x", 5), "x"), ErrorIs(ErrBadName));
  EXPECT_THAT(z.Add("dir/", "data"), ErrorIs(ErrBadName));
  // The same name was just refused for carrying data; that failed Add must not leave it
  // registered, or this one would count as a repeat.
  EXPECT_THAT(z.Add("dir/", ""), IsOk());
}

}  // namespace
}  // namespace sonavel::base::compress

namespace sonavel::base::compress {
namespace {

// The directory reader shared by the package readers, on the writer's own
// archives and on a damaged one.
TEST(ZipReadTest, DirectoryEntriesAndData) {
  ZipWriter w;
  ASSERT_TRUE(w.Add("pages/", ""));
  ASSERT_TRUE(w.Add("a.txt", "hello hello hello hello"));
  ASSERT_TRUE(w.Add("b.bin", "raw", ZipMethod::kStore));
  auto zip = w.Finish();
  ASSERT_TRUE(zip);
  auto dir = ZipDirectory::Open(*zip);
  ASSERT_TRUE(dir);
  EXPECT_EQ(dir->Count(), 3);
  std::vector<std::string> names, bodies;
  for (;;) {
    auto e = dir->Next();
    ASSERT_TRUE(e) << e.error().Text();
    // Next has two layers: a failed result means a bad directory, while a good result holding
    // nothing means the entries are finished.
    if (!*e) break;
    names.push_back((*e)->name);
    if (ZipIsFolder(**e)) continue;
    EXPECT_TRUE(ZipIsRegular(**e));
    auto data = ZipLocalData(*zip, **e, dir->Offset());
    ASSERT_TRUE(data);
    auto out = ZipInflate(*data, (*e)->method, (*e)->usize);
    ASSERT_TRUE(out);
    // The checksum is computed here over the inflated bytes and compared with the one recorded in
    // the directory.
    EXPECT_EQ(Crc32(*out), (*e)->crc);
    bodies.push_back(*out);
  }
  EXPECT_EQ(names, (std::vector<std::string>{"pages/", "a.txt", "b.bin"}));
  EXPECT_EQ(bodies, (std::vector<std::string>{"hello hello hello hello", "raw"}));

  // Within a bound: one byte short is too large.
  auto again = ZipDirectory::Open(*zip);
  ASSERT_TRUE(again);
  // Steps over "pages/" so that the next call yields a.txt, whose text is 23 bytes; the bound of
  // 22 below is one short.
  ASSERT_TRUE(again->Next());
  auto a = again->Next();
  ASSERT_TRUE(a && *a);
  auto data = ZipLocalData(*zip, **a, again->Offset());
  ASSERT_TRUE(data);
  EXPECT_TRUE(Is(ZipInflate(*data, (*a)->method, 22).error(), ErrTooLarge));

  // A comment after the end record, and bytes cut from the end.
  EXPECT_TRUE(Is(ZipDirectory::Open(*zip + "x").error(), ErrCorrupt));
  EXPECT_TRUE(Is(ZipDirectory::Open(zip->substr(0, zip->size() - 1)).error(), ErrCorrupt));
}

// The ordinary layout takes what common ZIP readers take besides the strict
// one; the strict layout refuses it.
TEST(ZipReadTest, OrdinaryLayoutTakesCommentsAndBytesBeforeTheEndRecord) {
  ZipWriter w;
  ASSERT_TRUE(w.Add("a.txt", "hello"));
  ASSERT_TRUE(w.Add("b.txt", "world"));
  auto zip = w.Finish();
  ASSERT_TRUE(zip);
  const std::string body = zip->substr(0, zip->size() - 22), end = zip->substr(zip->size() - 22);
  auto withComment = [&](std::string_view comment) {
    std::string e = end;
    // Stores the comment length in the record's last two bytes, low byte first: the 15-byte
    // comment below gives 0x0F, 0x00. Without this the added bytes would be stray data, not a
    // comment.
    e[20] = static_cast<char>(comment.size() & 0xFF);
    e[21] = static_cast<char>(comment.size() >> 8);
    return body + e + std::string(comment);
  };
  std::string farDirectory = end;
  // Offset 16 is the low byte of the directory's start. Moving the start on by one while the size
  // stays the same makes the directory run one byte into the end record.
  farDirectory[16] = static_cast<char>(farDirectory[16] + 1);  // the directory moved on by one
  struct Case {
    const char* name;
    std::string zip;
    bool strict, ordinary;
  };
  // A signature inside a comment would mislead a backward search that accepts the first match. The
  // padding case leaves the recorded directory offset correct, since the extra bytes come after
  // the directory.
  const Case cases[] = {
      {"plain", *zip, true, true},
      {"comment", withComment("made by zip -z\n"), false, true},
      {"comment holding an end signature", withComment("PK\x05\x06 not an end"), false, true},
      {"bytes between directory and end record", body + "padding" + end, false, true},
      {"bytes after the end record, not a comment", *zip + "x", false, false},
      {"directory past the end record", body + farDirectory, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ZipDirectory::Open(c.zip).has_value(), c.strict);
    auto dir = ZipDirectory::Open(c.zip, ZipLayout::kOrdinary);
    // Must be an ASSERT: an unexpected refusal or acceptance ends the test before `dir` is used on
    // the wrong path.
    ASSERT_EQ(dir.has_value(), c.ordinary);
    if (!dir) {
      EXPECT_TRUE(Is(dir.error(), ErrCorrupt));
      continue;
    }
    std::vector<std::string> bodies;
    for (;;) {
      auto e = dir->Next();
      ASSERT_TRUE(e) << e.error().Text();
      if (!*e) break;
      auto data = ZipLocalData(c.zip, **e, dir->Offset());
      ASSERT_TRUE(data);
      auto out = ZipInflate(*data, (*e)->method, (*e)->usize);
      ASSERT_TRUE(out);
      bodies.push_back(*out);
    }
    // Opening is not enough: the entries must still give their right contents with the extra bytes
    // in place.
    EXPECT_EQ(bodies, (std::vector<std::string>{"hello", "world"}));
  }
}

}  // namespace
}  // namespace sonavel::base::compress
