// The strict ZIP reader. Every structural rule is checked while opening, so
// that `read` only has to inflate and compare.
#include "pluginpkg/archive.h"

#include <algorithm>
#include <set>

#include "base/compress/compress.h"
#include "base/compress/zipread.h"
#include "base/regex/regex.h"

namespace sonavel::pluginpkg {

namespace {

// Opens a ZIP from its central directory, then proves that the local headers and data agree with
// it. openArchive screens the entries one by one and afterwards hands them to checkLocalHeaders,
// which fills in the dataOff that zipArchive::read depends on. The first failed rule returns, so
// the order of the checks decides which rule an archive with several faults reports.
constexpr uint32_t kLocalSig = 0x04034b50;
constexpr uint32_t kDescriptorSig = 0x08074b50;
constexpr size_t kLocalSize = 30;
constexpr uint16_t kFlagDescriptor = 1 << 3;
// Encrypted, strong encryption, masked local header.
constexpr uint16_t kFlagsRefused = 0x2041;

// Builds the value from single bytes, low byte first, so alignment and host byte order do not
// matter. The casts to uint8_t stop bytes from 0x80 up from being sign-extended. Nothing is
// bounds-checked here: the caller must know that both bytes exist.
uint16_t u16(std::string_view b, size_t at) {
  return static_cast<uint16_t>(static_cast<uint8_t>(b[at]) |
                               (static_cast<uint8_t>(b[at + 1]) << 8));
}

uint32_t u32(std::string_view b, size_t at) {
  return static_cast<uint32_t>(u16(b, at)) | (static_cast<uint32_t>(u16(b, at + 2)) << 16);
}

base::Error k2() { return fail("archive", "K2"); }

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// The length of the data descriptor that must directly follow a member with
// flag bit 3, or 0 when none matches.
size_t descriptorSize(std::string_view rest, const zipEntry& e) {
  // The length test comes first because u32 does not check its range.
  auto fits = [&](size_t at) {
    return rest.size() >= at + 12 && u32(rest, at) == e.crc && u32(rest, at + 4) == e.csize &&
           u32(rest, at + 8) == e.usize;
  };
  // A CRC can happen to equal the signature value, so a match here must also fit the fields after
  // it; otherwise the 12-byte form is still tried.
  if (rest.size() >= 4 && u32(rest, 0) == kDescriptorSig && fits(4)) return 16;
  if (fits(0)) return 12;
  return 0;
}

// Proves that the members tile the bytes before the central directory
// exactly, each local header agreeing with its directory entry.
base::Result<void> checkLocalHeaders(std::string_view raw, std::vector<zipEntry>& entries,
                                     uint32_t cdOff) {
  // Sorts pointers, not the entries, because byName_ holds indexes into the directory order.
  // Members may therefore lie in the file in another order than the directory lists them.
  std::vector<zipEntry*> order;
  order.reserve(entries.size());
  for (zipEntry& e : entries) order.push_back(&e);
  std::stable_sort(order.begin(), order.end(),
                   [](const zipEntry* a, const zipEntry* b) { return a->offset < b->offset; });
  uint64_t expected = 0;
  for (size_t i = 0; i < order.size(); ++i) {
    zipEntry& e = *order[i];
    // Must precede the header reads below. The sum is taken in 64 bits, since an offset near the
    // 32-bit maximum plus 30 would wrap and pass.
    if (e.offset != expected || uint64_t{e.offset} + kLocalSize > cdOff) return k2();
    const size_t at = e.offset;
    const uint16_t nameLen = u16(raw, at + 26);
    // The two lengths cover the name and the extra field, whose bytes are skipped unread. At
    // offset 0, a 13-byte name with 5 extra bytes gives 30 + 13 + 5 = 48.
    const uint64_t headerEnd = uint64_t{at} + kLocalSize + nameLen + u16(raw, at + 28);
    if (u32(raw, at) != kLocalSig || u16(raw, at + 6) != e.flags || u16(raw, at + 8) != e.method ||
        nameLen != e.name.size() || headerEnd > cdOff ||
        raw.substr(at + kLocalSize, nameLen) != e.name) {
      return k2();
    }
    const bool descriptor = (e.flags & kFlagDescriptor) != 0;
    // With flag bit 3 the local field may be zero, because the real value follows the data in the
    // descriptor. Without the flag it has to equal the directory's value.
    auto agrees = [&](size_t field, uint32_t want) {
      const uint32_t v = u32(raw, at + field);
      return v == want || (descriptor && v == 0);
    };
    if (!agrees(14, e.crc) || !agrees(18, e.csize) || !agrees(22, e.usize)) return k2();
    e.dataOff = headerEnd;
    const uint64_t dataEnd = headerEnd + e.csize;
    if (dataEnd > cdOff) return k2();
    const uint64_t next = i + 1 < order.size() ? order[i + 1]->offset : cdOff;
    if (descriptor) {
      // The view ends at the central directory, so directory bytes cannot be taken for a
      // descriptor.
      const size_t d = descriptorSize(raw.substr(dataEnd, cdOff - dataEnd), e);
      if (d == 0 || next != dataEnd + d) return k2();
    } else if (next != dataEnd) {
      return k2();
    }
    expected = next;
  }
  // Matters for an archive without members: the loop never runs, and a directory that does not
  // start at 0 is refused here.
  if (expected != cdOff) return k2();
  return base::Ok();
}

}  // namespace

base::Result<void> checkName(std::string_view name) {
  if (name.empty() || name.size() > 160) return fail("archive", "K3");
  for (char c : name) {
    // Bytes above 0x7F are refused whether char is signed or not: as negative values they fall
    // below 0x21, otherwise they exceed 0x7E.
    if (c < 0x21 || c > 0x7E || c == '\\' || c == ':') return fail("archive", "K3");
  }
  size_t start = 0;
  for (;;) {
    const size_t slash = name.find('/', start);
    const std::string_view seg = name.substr(start, slash - start);
    if (seg.empty() || seg == "." || seg == "..") return fail("archive", "K3");
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return base::Ok();
}

bool allowedMember(std::string_view name) {
  static const base::regex::Regex& kAllowed = *new base::regex::Regex(
      R"(^(manifest\.json|module\.wasm|contracts/contributions\.json|contracts/state\.json|)"
      R"(LICENSE\.txt|NOTICE\.txt|strings/[a-z]{2}(-[A-Z]{2})?\.json|)"
      R"(docs/[a-z]{2,3}(-[A-Z][a-z]{3})?(-[A-Z]{2})?\.md|)"
      R"(ui/[a-z0-9][a-z0-9-]{0,63}(/[a-z0-9][a-z0-9-]{0,63}){0,3}\.json|)"
      R"(assets/[a-z0-9][a-z0-9-]{0,63}(/[a-z0-9][a-z0-9-]{0,63}){0,3}\.(png|jpg|jpeg)|)"
      R"(checksums\.json|signature\.ed25519|publisher\.pub)$)");
  return kAllowed.FullMatch(name);
}

const zipEntry* zipArchive::find(std::string_view name) const {
  auto it = byName_.find(name);
  return it == byName_.end() ? nullptr : &entries_[it->second];
}

base::Result<zipArchive> openArchive(std::string_view raw, const packageLimits& limits) {
  namespace compress = base::compress;
  auto dir = compress::ZipDirectory::Open(raw);
  if (!dir) return k2();
  // Comes before the reserve below, so a large claimed count cannot drive the allocation.
  if (dir->Count() > limits.MaxMembers) return fail("too-large", "K4");

  zipArchive zip;
  zip.raw_ = raw;
  zip.cdOff_ = dir->Offset();
  zip.entries_.reserve(dir->Count());
  std::set<std::string, std::less<>> folded;
  for (;;) {
    auto next = dir->Next();
    if (!next) return k2();
    if (!*next) break;
    const compress::ZipEntry& z = **next;
    zipEntry e;
    e.name = z.name;
    e.flags = z.flags;
    e.method = z.method;
    e.crc = z.crc;
    e.csize = z.csize;
    e.usize = z.usize;
    e.offset = z.offset;
    e.regular = compress::ZipIsRegular(z);
    SONAVEL_RETURN_IF_ERROR(checkName(e.name));
    // Exact duplicates are tested before folded ones; in the other order they would be reported as
    // K3 instead of K2.
    if (zip.byName_.contains(e.name)) return k2();
    if (!folded.insert(lower(e.name)).second) return fail("archive", "K3");
    if (!e.regular) return k2();
    if ((e.flags & kFlagsRefused) != 0 || (e.method != 0 && e.method != 8)) return k2();
    if (!allowedMember(e.name)) return fail("archive", "K12");
    // The size before push_back is the index the entry is about to get, and the name has to be
    // copied before the entry is moved.
    zip.byName_.emplace(e.name, zip.entries_.size());
    zip.entries_.push_back(std::move(e));
  }
  SONAVEL_RETURN_IF_ERROR(checkLocalHeaders(raw, zip.entries_, zip.cdOff_));
  return zip;
}

base::Result<std::string> zipArchive::read(const zipEntry& e, int64_t maxBytes,
                                           int64_t ratio) const {
  // ratio * max(csize, 1), held at the int64 range instead of overflowing.
  int64_t limit = 0;
  const int64_t compressed = std::max<int64_t>(e.csize, 1);
  if (ratio > 0 && __builtin_mul_overflow(ratio, compressed, &limit)) limit = INT64_MAX;
  // With csize 1,000, ratio 100 and maxBytes 16,777,216 the limit is 100,000. A ratio of 0 or less
  // leaves it at 0, and the floor keeps a negative maxBytes from turning into a huge size_t.
  limit = std::max<int64_t>(std::min(limit, maxBytes), 0);
  const std::string_view data = raw_.substr(e.dataOff, e.csize);
  if (e.method == 0 && e.csize != e.usize) return k2();
  auto r = base::compress::ZipInflate(data, e.method, static_cast<size_t>(limit));
  if (!r) {
    if (base::Is(r.error(), base::compress::ErrTooLarge)) return fail("too-large", "K4");
    return k2();
  }
  std::string out = std::move(*r);
  if (out.size() != e.usize || base::compress::Crc32(out) != e.crc) return k2();
  return out;
}

}  // namespace sonavel::pluginpkg
