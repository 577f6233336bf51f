/*
 * Checks a software update against a signed checksum list. VerifyUpdateList authenticates the list
 * text and turns it into an UpdateList that maps file names to digests; ParseUpdateManifest reads
 * a platform's JSON manifest on its own. The methods of UpdateList then hold the manifest, as raw
 * bytes and as parsed fields, against that map, and the digest that CheckManifest returns is what
 * CheckDigest expects for the archive. Refusals carry a kind and a rule code, apart from those of
 * ParseSums, which its caller wraps.
 */
#include "contracts/release/release.h"

#include <set>

#include "base/crypto/ed25519.h"
#include "base/crypto/hash.h"
#include "base/format.h"
#include "base/json/decode.h"
#include "base/json/scan.h"
#include "base/regex/regex.h"
#include "base/unicode/case.h"

namespace sonavel::contracts::release {

namespace {

base::Error Fail(std::string kind, std::string rule, std::string msg) {
  return base::Error::Of(Error{std::move(kind), std::move(rule), std::move(msg)});
}

// Build metadata and leading zeros in the three numbers are refused: "1.2.3-rc.1" passes,
// "1.2.3+5" and "01.2.3" do not.
const base::regex::Regex& VersionPattern() {
  static const base::regex::Regex re(
      R"(^(0|[1-9][0-9]*)\.(0|[1-9][0-9]*)\.(0|[1-9][0-9]*)(-[0-9A-Za-z-]+(\.[0-9A-Za-z-]+)*)?$)");
  return re;
}

// Digests must be in lower case, because later checks compare them as plain text. A name cannot
// contain a slash, so it never points into a directory.
const base::regex::Regex& LinePattern() {
  static const base::regex::Regex re(R"(^([0-9a-f]{64})  ([A-Za-z0-9._+-]+)$)");
  return re;
}

std::string Hex(std::span<const uint8_t> bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (uint8_t b : bytes) {
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out;
}

bool IsJSONSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

bool BeginsValue(char c) {
  return c == '{' || c == '[' || c == '"' || c == '-' || (c >= '0' && c <= '9') || c == 't' ||
         c == 'f' || c == 'n';
}

base::Error Parse(std::string msg) { return Fail("parse", "UM1", std::move(msg)); }
base::Error Schema(std::string msg) { return Fail("schema", "UM1", std::move(msg)); }

}  // namespace

std::string ArchiveName(std::string_view version, std::string_view platform) {
  return fmt::format("sonavel-{}-{}.tar.gz", version, platform);
}

std::string ManifestName(std::string_view platform) {
  return fmt::format("update-{}.json", platform);
}

bool IsVersion(std::string_view text) { return VersionPattern().FullMatch(text); }

// Returns one entry per line in file order, so index plus one is the line number. Repeated names
// are left to the caller.
base::Result<std::vector<SumLine>> ParseSums(std::string_view data) {
  if (data.empty()) return base::Error::New("file is empty");
  if (data.back() != '\n') return base::Error::New("file does not end with LF");
  data.remove_suffix(1);
  std::vector<SumLine> lines;
  size_t number = 0;
  while (true) {
    const size_t lf = data.find('\n');
    const std::string_view line = data.substr(0, lf);
    ++number;
    auto m = LinePattern().Find(line);
    if (!m) return base::Error::New(fmt::format("line {} is malformed", number));
    lines.push_back({std::string((*m)[1]), std::string((*m)[2])});
    if (lf == std::string_view::npos) break;
    data.remove_prefix(lf + 1);
  }
  return lines;
}

base::Result<UpdateList> VerifyUpdateList(std::span<const uint8_t> key, std::string_view version,
                                          std::string_view list,
                                          std::span<const uint8_t> signature) {
  if (list.size() > kMaxListBytes) {
    return Fail("too-large", "UL1",
                fmt::format("list has {} bytes, cap {}", list.size(), kMaxListBytes));
  }
  const auto bytes = std::span(reinterpret_cast<const uint8_t*>(list.data()), list.size());
  // The signature is checked over the exact bytes before anything is parsed, so the steps below
  // see only authenticated text. Lengths are tested first, so the verifier gets a 32-byte key and
  // a 64-byte signature.
  if (key.size() != 32 || signature.size() != 64 ||
      !base::crypto::Ed25519Verify(key, bytes, signature)) {
    return Fail("signature", "UL1", "UPDATE-SHA256SUMS.sig does not verify with the checksum key");
  }
  if (!IsVersion(version)) {
    return Fail("semantic", "UL3",
                fmt::format("list location version {} is not SemVer", base::Q(version)));
  }
  auto lines = ParseSums(list);
  if (!lines) return Fail("parse", "UL2", lines.error().Text());

  std::set<std::string, std::less<>> names;
  // Archive names contain the version, so a list signed for another version fails at its archive
  // lines.
  for (std::string_view p : kPlatforms) {
    names.insert(ArchiveName(version, p));
    names.insert(ManifestName(p));
  }
  UpdateList out;
  out.Version = std::string(version);
  for (size_t i = 0; i < lines->size(); ++i) {
    const SumLine& l = (*lines)[i];
    if (!names.contains(l.Name)) {
      return Fail("semantic", "UL3",
                  fmt::format("line {}: {} is not an update archive of {} or an update manifest",
                              i + 1, base::Q(l.Name), version));
    }
    // emplace leaves an existing entry alone and reports false, so a second line is refused even
    // when its digest is the same.
    if (!out.Digests.emplace(l.Name, l.Digest).second) {
      return Fail("semantic", "UL4",
                  fmt::format("line {}: {} occurs twice", i + 1, base::Q(l.Name)));
    }
  }
  // A manifest needs its archive in the list, but an archive may stand without a manifest, and a
  // platform may be missing altogether.
  for (std::string_view p : kPlatforms) {
    const std::string manifest = ManifestName(p), archive = ArchiveName(version, p);
    if (out.Digests.contains(manifest) && !out.Digests.contains(archive)) {
      return Fail("semantic", "UL5", fmt::format("{} has no line for {}", manifest, archive));
    }
  }
  return out;
}

namespace {

// A general decoder's reading: repeated names allowed, invalid UTF-8 in
// strings read as U+FFFD, nesting as deep as a general decoder goes.
base::json::ParseOptions GeneralOptions() {
  base::json::ParseOptions opts;
  opts.maxBytes = kMaxManifestBytes;
  opts.maxDepth = 10000;
  // Each value takes at least one byte, so this cap cannot be exceeded before the byte cap is.
  opts.maxValues = kMaxManifestBytes;
  opts.duplicates = base::json::Duplicates::kAllow;
  opts.strings = base::json::StringMode::kReplace;
  opts.allowTrailing = true;
  return opts;
}

size_t SkipSpace(std::string_view data, size_t i) {
  while (i < data.size() && IsJSONSpace(data[i])) ++i;
  return i;
}

// One JSON value at `pos`; `pos` moves past it and the white space after it.
base::Result<base::json::Document> ValueAt(std::string_view data, size_t& pos) {
  auto doc = base::json::Parse(data.substr(pos), GeneralOptions());
  if (!doc) {
    const auto* s = base::As<base::json::SyntaxError>(doc.error());
    if (!s) return Parse(doc.error().Text());
    // The decoder counts from the start of the substring, so pos is added to give the offset in
    // the whole manifest.
    return Parse(fmt::format("json: {} at byte {}", s->Msg, s->Offset + pos));
  }
  pos += doc->End();
  return std::move(*doc);
}

base::Error Expected(std::string_view data, size_t pos, std::string_view what) {
  if (pos >= data.size()) return Parse(fmt::format("json: unexpected end of input, want {}", what));
  return Parse(fmt::format("json: invalid character {}, want {} at byte {}",
                           base::QuoteRune(static_cast<unsigned char>(data[pos])), what, pos));
}

// The top level, read member by member as a token reader does: it must be
// one object whose member names do not repeat, even in another letter case
// (a repeat is refused before anything after it is read); nested objects are
// the decoder's business. Then only white space may follow; another value is
// "data after the object", anything else is left to the decoder.
base::Result<void> StrictTopLevel(std::string_view data) {
  size_t pos = SkipSpace(data, 0);
  if (pos == data.size() || data[pos] != '{') return Parse("manifest is not a JSON object");
  pos = SkipSpace(data, pos + 1);
  std::set<std::string> folded;
  if (pos < data.size() && data[pos] == '}') {
    ++pos;
  } else {
    for (;;) {
      // ValueAt would take any JSON value, so the quote is checked first. This also refuses a
      // trailing comma, since "}" does not begin a name.
      if (pos >= data.size() || data[pos] != '"') return Expected(data, pos, "a member name");
      SONAVEL_ASSIGN_OR_RETURN(base::json::Document name, ValueAt(data, pos));
      const std::string_view n = name.Root().String();
      // ParseUpdateManifest matches names without regard to case and lets the last one win, so
      // "url" followed by "URL" would replace the first value if it were not refused here.
      if (!folded.insert(base::unicode::FoldOrbitMin(n)).second) {
        return Parse(fmt::format("member {} occurs twice", base::Q(n)));
      }
      if (pos >= data.size() || data[pos] != ':') return Expected(data, pos, "':'");
      pos = SkipSpace(data, pos + 1);
      SONAVEL_RETURN_IF_ERROR(ValueAt(data, pos));
      if (pos < data.size() && data[pos] == ',') {
        pos = SkipSpace(data, pos + 1);
        continue;
      }
      if (pos < data.size() && data[pos] == '}') {
        ++pos;
        break;
      }
      return Expected(data, pos, "',' or '}'");
    }
  }
  const std::string_view rest = data.substr(SkipSpace(data, pos));
  if (!rest.empty()) {
    // The first character alone decides: "{} {" is a parse error, "{} x" a schema error.
    if (BeginsValue(rest.front())) return Parse("data after the object");
    return Schema(fmt::format("invalid character {} after top-level value",
                              base::QuoteRune(static_cast<unsigned char>(rest.front()))));
  }
  return base::Ok();
}

}  // namespace

base::Result<UpdateManifest> ParseUpdateManifest(std::string_view data) {
  if (data.size() > kMaxManifestBytes) {
    return Fail("too-large", "UM1",
                fmt::format("manifest has {} bytes, cap {}", data.size(), kMaxManifestBytes));
  }
  // This has to pass first, because the options used below allow trailing data and repeated names.
  SONAVEL_RETURN_IF_ERROR(StrictTopLevel(data));
  auto doc = base::json::Parse(data, GeneralOptions());
  if (!doc) return Parse(doc.error().Text());  // StrictTopLevel read it already

  // Unknown members are ignored, and a null counts as absent, so a null url ends at "url is
  // missing".
  base::json::ReadOptions opts{.unknown = base::json::Unknown::kIgnore,
                               .match = base::json::Match::kFold,
                               .repeated = base::json::Repeated::kLastWins,
                               .nulls = base::json::Nulls::kAsAbsent};
  base::json::ObjectReader r(doc->Root(), opts);
  UpdateManifest m;
  r.Optional("version", m.Version).Optional("url", m.URL).Optional("size", m.Size);
  r.Optional("signature", m.Signature);
  size_t deltas = 0;
  if (auto d = r.Find("deltas")) {
    if (d->IsArray()) {
      deltas = d->Size();
    } else {
      // The error is held in the reader and comes out of Finish, so fields must not be used before
      // that call.
      r.Fail("deltas", base::Error::New(fmt::format("json: want array, got {}",
                                                    base::json::KindName(d->Kind()))));
    }
  }
  if (auto done = r.Finish(); !done) return Schema(done.error().Text());

  if (!IsVersion(m.Version)) return Schema("version is missing or not SemVer");
  if (m.URL.empty()) return Schema("url is missing");
  if (m.Size < 1 || m.Size > kMaxArchiveBytes) return Schema("size is missing or out of range");
  if (m.Signature.empty()) return Schema("signature is missing");
  // An absent or empty list passes. This comes last, so a manifest with broken fields is reported
  // as a schema error even if it also lists deltas.
  if (deltas > 0) return Fail("semantic", "UM2", fmt::format("manifest lists {} deltas", deltas));
  return m;
}

base::Result<std::string> UpdateList::CheckManifest(std::string_view archiveBase,
                                                    std::string_view platform,
                                                    const UpdateManifest& manifest) const {
  if (manifest.Version != Version) {
    return Fail("manifest-mismatch", "UM3",
                fmt::format("manifest version {}, list version {}", manifest.Version, Version));
  }
  const std::string archive = ArchiveName(manifest.Version, platform);
  // Nothing is put between the two parts, so archiveBase must bring its own final slash. The
  // comparison is byte for byte, without normalizing the URL.
  const std::string want = std::string(archiveBase) + archive;
  if (manifest.URL != want) {
    return Fail("manifest-mismatch", "UM4",
                fmt::format("archive URL {}, want {}", base::Q(manifest.URL), base::Q(want)));
  }
  auto it = Digests.find(archive);
  if (it == Digests.end()) {
    return Fail("manifest-mismatch", "UM5",
                fmt::format("the signed list has no line for {}", archive));
  }
  return it->second;
}

// Takes the manifest as received, since JSON written out again could differ in spacing and hash to
// another value.
base::Result<void> UpdateList::CheckManifestBytes(std::string_view platform,
                                                  std::string_view manifestBytes) const {
  const std::string name = ManifestName(platform);
  auto it = Digests.find(name);
  if (it == Digests.end()) {
    return Fail("manifest-mismatch", "UM7",
                fmt::format("the signed list has no line for {}", name));
  }
  if (base::crypto::Sha256Hex(manifestBytes) != it->second) {
    return Fail("hash-mismatch", "UM7", fmt::format("{} does not match the signed list", name));
  }
  return base::Ok();
}

// expected must be lower-case hex, as ParseSums guarantees for digests from the list; Hex writes
// the same form, so 0xA7 becomes "a7".
base::Result<void> CheckDigest(std::string_view expected,
                               std::span<const uint8_t, 32> archiveSha256) {
  if (Hex(archiveSha256) != expected) {
    return Fail("hash-mismatch", "UM6", "archive SHA-256 does not match the signed list");
  }
  return base::Ok();
}

}  // namespace sonavel::contracts::release
