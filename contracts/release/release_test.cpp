/*
 * Exercises the release rules from parsing a manifest to checking the archive digest, with a key
 * pair generated during the run instead of stored signatures. The fixtures at the top build a
 * manifest, an archive and a checksum list that agree with each other, and Chain runs them through
 * the checks in the order the update source uses. The large table changes one input at a time and
 * compares the kind, rule and message of the resulting error. The later tests call single
 * functions to pin down limits, accepted spellings and the order of checks.
 */
#include "contracts/release/release.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/crypto/ed25519.h"
#include "base/crypto/hash.h"
#include "testing/matchers.h"

namespace sonavel::contracts::release {
namespace {

using ::sonavel::testing::IsOk;

constexpr const char* kVersion = "1.4.0";
constexpr const char* kBase = "https://downloads.example/releases/1.4.0/";
// The doubled braces are fmt escapes for single ones, and the lone pair takes kBase. GoodList
// hashes this exact text, so a change here also changes the digest in the list and the two stay in
// step.
const std::string kManifestJSON = fmt::format(
    R"({{"version":"1.4.0","url":"{}sonavel-1.4.0-linux-amd64.tar.gz","size":1048576,"signature":"sig"}})",
    kBase);
// These 13 bytes need not agree with the manifest's size of 1048576: Chain hashes the archive but
// does not compare its length.
const std::string kArchive = "archive bytes";

// The span borrows the string's memory, so the text must outlive every use of the result.
std::span<const uint8_t> Bytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// A release signer made for each test run, and the files it signs.
struct Signer {
  // The initializer runs for each Signer object, so two Signers hold different keys;
  // KeyAndSignatureLengths uses that to get a valid signature under the wrong key.
  base::crypto::Ed25519KeyPair kp = *base::crypto::Ed25519Generate();
  base::crypto::Ed25519Signature Sign(std::string_view list) const {
    return *base::crypto::Ed25519Sign(kp.seed.RevealBytes(), Bytes(list));
  }
};

// Two spaces and a closing LF are the form ParseSums accepts; MalformedLines shows a tab, a single
// space and a missing LF being refused.
std::string Line(std::string_view digest, std::string_view name) {
  return fmt::format("{}  {}\n", digest, name);
}

std::string GoodList() {
  return Line(base::crypto::Sha256Hex(kArchive), "sonavel-1.4.0-linux-amd64.tar.gz") +
         Line(base::crypto::Sha256Hex(kManifestJSON), "update-linux-amd64.json") +
         Line(std::string(64, 'a'), "sonavel-1.4.0-darwin-arm64.tar.gz");
}

// Gives a null pointer when the error carries no release Error. The pointer refers into the error
// passed in, so it must not be kept longer than that error.
const Error* Failure(const base::Error& e) { return base::As<Error>(e); }

// Runs the whole chain as the update source does; returns the first error.
base::Error Chain(const Signer& s, std::string_view list, std::string_view manifestBytes,
                  std::string_view archive, std::string_view base = kBase,
                  std::string_view version = kVersion) {
  auto m = ParseUpdateManifest(manifestBytes);
  if (!m) return m.error();
  // Whatever list a test passes in is signed correctly here. Apart from the size cap, a list
  // failure seen through Chain therefore comes from the contents, not the signature.
  auto sig = s.Sign(list);
  // The version comes from the caller and not from the manifest, unless it is empty. That is what
  // lets a list verified for 1.4.1 meet a manifest of 1.4.0 and reach rule UM3; with m->Version
  // the two would agree.
  auto l = VerifyUpdateList(s.kp.publicKey, version.empty() ? m->Version : version, list, sig);
  if (!l) return l.error();
  auto digest = l->CheckManifest(base, "linux-amd64", *m);
  if (!digest) return digest.error();
  // This takes the raw manifest text, not the parsed fields, because the list holds a digest of
  // the file as it was delivered.
  if (auto r = l->CheckManifestBytes("linux-amd64", manifestBytes); !r) return r.error();
  if (auto r = CheckDigest(*digest, base::crypto::Sha256(archive)); !r) return r.error();
  // A default-constructed base::Error means success and converts to false, which GoodChainPasses
  // relies on.
  return {};
}

TEST(UpdateChain, GoodChainPasses) {
  Signer s;
  EXPECT_FALSE(Chain(s, GoodList(), kManifestJSON, kArchive));
  auto l = VerifyUpdateList(s.kp.publicKey, kVersion, GoodList(), s.Sign(GoodList()));
  ASSERT_THAT(l, IsOk());
  EXPECT_EQ(l->Version, kVersion);
  EXPECT_EQ(l->Digests.size(), 3u);
}

TEST(UpdateChain, EachRuleFailsWithItsCode) {
  Signer s;
  const std::string good = GoodList();
  struct Case {
    const char* name;
    // Filled while the table is being built, so every chain has already run before the loop
    // compares the first row.
    base::Error err;
    const char* kind;
    const char* rule;
    // This is a std::string because one row builds its message with fmt::format; a const char*
    // into that temporary would dangle by the time the loop reads it.
    std::string msg;
  } cases[] = {
      {"list too large", Chain(s, std::string(65537, 'x'), kManifestJSON, kArchive), "too-large",
       "UL1", "list has 65537 bytes, cap 65536"},
      {"signature of other bytes",
       [&] {
         // Chain signs exactly the list it passes on, so it cannot produce this case. Here the
         // signature covers one extra space, and verification has to fail although the key is the
         // right one.
         auto l = VerifyUpdateList(s.kp.publicKey, kVersion, good, s.Sign(good + " "));
         return l ? base::Error() : l.error();
       }(),
       "signature", "UL1", "UPDATE-SHA256SUMS.sig does not verify with the checksum key"},
      {"list without final LF", Chain(s, good.substr(0, good.size() - 1), kManifestJSON, kArchive),
       "parse", "UL2", "file does not end with LF"},
      {"version not SemVer", Chain(s, good, kManifestJSON, kArchive, kBase, "1.4"), "semantic",
       "UL3", "list location version \"1.4\" is not SemVer"},
      {"archive of another version",
       Chain(s, good + Line(std::string(64, 'b'), "sonavel-1.3.0-linux-amd64.tar.gz"),
             kManifestJSON, kArchive),
       "semantic", "UL3",
       "line 4: \"sonavel-1.3.0-linux-amd64.tar.gz\" is not an update archive of 1.4.0 or an "
       "update manifest"},
      {"name twice",
       Chain(s, good + Line(std::string(64, 'c'), "update-linux-amd64.json"), kManifestJSON,
             kArchive),
       "semantic", "UL4", "line 4: \"update-linux-amd64.json\" occurs twice"},
      {"manifest without archive",
       Chain(s, good + Line(std::string(64, 'c'), "update-windows-arm64.json"), kManifestJSON,
             kArchive),
       "semantic", "UL5",
       "update-windows-arm64.json has no line for sonavel-1.4.0-windows-arm64.tar.gz"},
      {"manifest too large", Chain(s, good, std::string(1048577, ' '), kArchive), "too-large",
       "UM1", "manifest has 1048577 bytes, cap 1048576"},
      {"manifest size missing",
       Chain(s, good, R"({"version":"1.4.0","url":"u","signature":"s"})", kArchive), "schema",
       "UM1", "size is missing or out of range"},
      {"deltas",
       Chain(s, good, R"({"version":"1.4.0","url":"u","size":1,"signature":"s","deltas":[{}]})",
             kArchive),
       "semantic", "UM2", "manifest lists 1 deltas"},
      {"versions differ",
       Chain(s, Line(base::crypto::Sha256Hex(kArchive), "sonavel-1.4.1-linux-amd64.tar.gz"),
             kManifestJSON, kArchive, kBase, "1.4.1"),
       "manifest-mismatch", "UM3", "manifest version 1.4.0, list version 1.4.1"},
      {"archive URL", Chain(s, good, kManifestJSON, kArchive, "https://downloads.example/"),
       "manifest-mismatch", "UM4",
       fmt::format("archive URL \"{}sonavel-1.4.0-linux-amd64.tar.gz\", want "
                   "\"https://downloads.example/sonavel-1.4.0-linux-amd64.tar.gz\"",
                   kBase)},
      {"archive not listed",
       Chain(s, Line(base::crypto::Sha256Hex(kManifestJSON), "sonavel-1.4.0-linux-arm64.tar.gz"),
             kManifestJSON, kArchive),
       "manifest-mismatch", "UM5",
       "the signed list has no line for sonavel-1.4.0-linux-amd64.tar.gz"},
      {"archive digest", Chain(s, good, kManifestJSON, "other bytes"), "hash-mismatch", "UM6",
       "archive SHA-256 does not match the signed list"},
      {"manifest digest",
       Chain(s,
             Line(base::crypto::Sha256Hex(kArchive), "sonavel-1.4.0-linux-amd64.tar.gz") +
                 Line(std::string(64, 'd'), "update-linux-amd64.json"),
             kManifestJSON, kArchive),
       "hash-mismatch", "UM7", "update-linux-amd64.json does not match the signed list"},
      {"manifest not listed",
       Chain(s, Line(base::crypto::Sha256Hex(kArchive), "sonavel-1.4.0-linux-amd64.tar.gz"),
             kManifestJSON, kArchive),
       "manifest-mismatch", "UM7", "the signed list has no line for update-linux-amd64.json"},
  };
  for (const Case& c : cases) {
    const Error* f = Failure(c.err);
    ASSERT_NE(f, nullptr) << c.name << ": " << c.err.Text();
    // The rule alone does not identify a failure, so the kind is compared as well: UM7 is
    // "manifest-mismatch" when the list has no line for the manifest and "hash-mismatch" when the
    // line has another digest.
    EXPECT_EQ(f->Kind, c.kind) << c.name;
    EXPECT_EQ(f->Rule, c.rule) << c.name;
    EXPECT_EQ(f->Msg, c.msg) << c.name;
    EXPECT_EQ(c.err.Text(), fmt::format("{} {}: {}", c.kind, c.rule, c.msg)) << c.name;
  }
}

TEST(VerifyUpdateList, SizeCapComesBeforeTheSignature) {
  Signer s;
  std::string list = GoodList();
  // For a good list of n bytes this adds 65536 - n - 1 letters and one LF, which lands exactly on
  // the cap. The cap is inclusive, so this list must get past the size check.
  list += std::string(65536 - list.size() - 1, 'x') + "\n";  // exactly 65,536 bytes, malformed
  auto l = VerifyUpdateList(s.kp.publicKey, kVersion, list, s.Sign(list));
  ASSERT_NE(Failure(l.error()), nullptr);
  EXPECT_EQ(Failure(l.error())->Rule, "UL2");  // signature verified, then the line fails
  // One byte more, with an empty signature. Both the size and the signature are now unacceptable,
  // so the kind "too-large" shows which check ran first.
  auto big = VerifyUpdateList(s.kp.publicKey, kVersion, list + "x", {});
  EXPECT_EQ(Failure(big.error())->Kind, "too-large");
}

TEST(VerifyUpdateList, KeyAndSignatureLengths) {
  Signer s;
  const std::string list = GoodList();
  auto sig = s.Sign(list);
  // An Ed25519 public key has 32 bytes and a signature 64. The key of 31 bytes here and the
  // signature of 63 below must come back as ordinary "signature" errors.
  std::vector<uint8_t> shortKey(s.kp.publicKey.begin(), s.kp.publicKey.end() - 1);
  EXPECT_EQ(Failure(VerifyUpdateList(shortKey, kVersion, list, sig).error())->Kind, "signature");
  EXPECT_EQ(
      Failure(VerifyUpdateList(s.kp.publicKey, kVersion, list, std::span(sig).first(63)).error())
          ->Kind,
      "signature");
  Signer other;
  EXPECT_EQ(Failure(VerifyUpdateList(other.kp.publicKey, kVersion, list, sig).error())->Rule,
            "UL1");
}

TEST(ParseSums, MalformedLines) {
  // A well-formed digest, so that in the rows using it only the separator, the name or the line
  // ending can be at fault.
  const std::string d(64, 'a');
  struct Case {
    std::string data;
    const char* msg;
  } cases[] = {
      {"", "file is empty"},
      {d + "  a", "file does not end with LF"},
      {d + "  a\n\n", "line 2 is malformed"},
      {d + "\ta\n", "line 1 is malformed"},
      {std::string(64, 'A') + "  a\n", "line 1 is malformed"},
      {d + "  a\n" + d + "  b\r\n", "line 2 is malformed"},
      {d + "  a b\n", "line 1 is malformed"},
      {d + " a\n", "line 1 is malformed"},
  };
  for (const Case& c : cases) {
    auto r = ParseSums(c.data);
    ASSERT_FALSE(r.has_value()) << c.data;
    // The plain text is compared, without kind or rule: ParseSums reports just the message, and
    // VerifyUpdateList adds the UL2 wrapping.
    EXPECT_EQ(r.error().Text(), c.msg) << c.data;
  }
  // The same digest under two names is accepted, since two files may have equal contents; the
  // names also cover the punctuation a file name may contain.
  auto ok = ParseSums(d + "  a+b_c-1.x\n" + d + "  z\n");
  ASSERT_THAT(ok, IsOk());
  EXPECT_EQ(ok->size(), 2u);
  EXPECT_EQ((*ok)[0].Name, "a+b_c-1.x");
}

TEST(IsVersion, Table) {
  for (const char* v : {"1.2.3", "0.0.0", "1.2.3-beta.1", "10.20.30-rc-1"}) {
    EXPECT_TRUE(IsVersion(v)) << v;
  }
  // In turn: two parts only, a leading zero, build metadata, an empty pre-release, an empty
  // identifier between dots, a "v" prefix and empty text. Build metadata is valid SemVer but
  // refused by IsVersion.
  for (const char* v : {"1.2", "01.2.3", "1.2.3+build", "1.2.3-", "1.2.3-beta..1", "v1.2.3", ""}) {
    EXPECT_FALSE(IsVersion(v)) << v;
  }
}

// The accepted rows show how far strictness goes: member names match in any case, unknown members
// and a null or empty "deltas" pass, and a repeated name inside a nested object is ignored. A
// repeat at the top level is refused even when the two spellings differ in case. Sizes 1 and
// 1073741824 are the ends of the accepted range; 0 and 1073741825 fall just outside.
TEST(ParseUpdateManifest, Table) {
  struct Case {
    std::string json;
    const char* kind;  // nullptr: accepted
    const char* msg;
  } cases[] = {
      {R"({"version":"1.0.0","url":"u","size":1073741824,"signature":"s"})", nullptr, ""},
      {R"({"VERSION":"1.0.0","Url":"u","size":1,"signature":"s","deltas":null,"x":1})", nullptr,
       ""},
      {R"({"version":"1.0.0","url":"u","size":1,"signature":"s","deltas":[]} )", nullptr, ""},
      {R"({"version":"1.0.0","url":"u","size":1,"signature":"s","n":{"a":1,"a":2}})", nullptr, ""},
      {R"({"version":"1.0.0","Version":"1.0.0","url":"u","size":1,"signature":"s"})", "parse",
       "member \"Version\" occurs twice"},
      // A repeat is refused as it is met, before a fault further on.
      {R"({"version":"1.0.0","Version":"1.0.0","url":})", "parse",
       "member \"Version\" occurs twice"},
      // Nesting is a general decoder's business, as deep as it goes.
      {R"({"version":"1.0.0","url":"u","size":1,"signature":"s","deltas":[)" +
           std::string(100, '[') + std::string(100, ']') + "]}",
       "semantic", "manifest lists 1 deltas"},
      {R"(["version"])", "parse", "manifest is not a JSON object"},
      {"", "parse", "manifest is not a JSON object"},
      {R"({"version":"1.0.0","url":"u","size":1,"signature":"s"}{})", "parse",
       "data after the object"},
      {R"({"version":"1.0.0","url":"u","size":1,"signature":"s"} 5)", "parse",
       "data after the object"},
      {R"({"version":"1.0.0","url":"u","size":0,"signature":"s"})", "schema",
       "size is missing or out of range"},
      {R"({"version":"1.0.0","url":"u","size":1073741825,"signature":"s"})", "schema",
       "size is missing or out of range"},
      {R"({"version":"1.0","url":"u","size":1,"signature":"s"})", "schema",
       "version is missing or not SemVer"},
      {R"({"version":"1.0.0","url":"","size":1,"signature":"s"})", "schema", "url is missing"},
      {R"({"version":"1.0.0","url":"u","size":1})", "schema", "signature is missing"},
      {R"({"version":"1.0.0","url":"u","size":1,"signature":"s","deltas":[1,2]})", "semantic",
       "manifest lists 2 deltas"},
  };
  for (const Case& c : cases) {
    auto m = ParseUpdateManifest(c.json);
    if (!c.kind) {
      EXPECT_THAT(m, IsOk()) << c.json;
      continue;
    }
    ASSERT_FALSE(m.has_value()) << c.json;
    const Error* f = Failure(m.error());
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->Kind, c.kind) << c.json;
    EXPECT_EQ(f->Msg, c.msg) << c.json;
  }
  // Faults of the top level are reader errors: parse failures of UM1.
  for (const char* bad :
       {"{", R"({"version":"1.0.0",})", R"({"version" "1.0.0"})", R"({"a":1 "b":2})",
        R"({"a":tru})", R"({"a":1,"b":[1,}]})", "{\"a\":1]"}) {
    auto m = ParseUpdateManifest(bad);
    ASSERT_FALSE(m.has_value()) << bad;
    EXPECT_EQ(Failure(m.error())->Kind, "parse") << bad;
    EXPECT_EQ(Failure(m.error())->Rule, "UM1") << bad;
  }
  // Decoder errors keep their own words but are schema failures of UM1.
  for (const char* bad :
       {R"({"version":1})", R"({"size":1.5})", R"({"deltas":"x"})", R"({"version":"1.0.0"} ])"}) {
    auto m = ParseUpdateManifest(bad);
    ASSERT_FALSE(m.has_value()) << bad;
    // Only kind and rule are compared, as the wording belongs to the decoder. The last input is an
    // incomplete object followed by a stray bracket and counts as "schema", while the complete
    // object followed by 5 in the table above counts as "parse".
    EXPECT_EQ(Failure(m.error())->Kind, "schema") << bad;
    EXPECT_EQ(Failure(m.error())->Rule, "UM1") << bad;
  }
}

TEST(CheckManifest, URLMustMatchExactly) {
  // Built by hand without a signature, because CheckManifest works on the version and digests
  // already in the list.
  UpdateList l{.Version = "1.0.0",
               .Digests = {{"sonavel-1.0.0-linux-amd64.tar.gz", std::string(64, 'e')}}};
  UpdateManifest m{.Version = "1.0.0",
                   .URL = "https://h/r/sonavel-1.0.0-linux-amd64.tar.gz",
                   .Size = 1,
                   .Signature = "s"};
  EXPECT_THAT(l.CheckManifest("https://h/r/", "linux-amd64", m),
              ::sonavel::testing::IsOkAndHolds(std::string(64, 'e')));
  for (const char* base : {"https://h/r", "https://h/r//", "https://H/r/"}) {
    auto d = l.CheckManifest(base, "linux-amd64", m);
    ASSERT_FALSE(d.has_value()) << base;
    EXPECT_EQ(Failure(d.error())->Rule, "UM4") << base;
  }
}

TEST(CheckDigest, UpperCaseNeverMatches) {
  const auto d = base::crypto::Sha256(std::string_view("x"));
  const std::string hex = base::crypto::Sha256Hex(std::string_view("x"));
  EXPECT_THAT(CheckDigest(hex, d), IsOk());
  std::string upper = hex;
  // The cast to unsigned char is needed because std::toupper is undefined for negative values
  // other than EOF. The test also depends on the digest containing letters, since digits alone
  // would come out unchanged.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(Failure(CheckDigest(upper, d).error())->Rule, "UM6");
}

}  // namespace
}  // namespace sonavel::contracts::release
