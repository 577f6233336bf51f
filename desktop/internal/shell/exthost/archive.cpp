/*
 * Turns a verified plugin folder into ZIP bytes, written field by field without a ZIP library. The
 * inventory names the files to read, and a map sorted by name collects them, so the order of
 * reading has no effect on the result. The writer then goes over that map twice, first for the
 * members and then for the directory that points back at them.
 */
#include "shell/exthost/archive.h"

#include <zlib.h>

#include <cstdint>
#include <vector>

#include "base/json/decode.h"
#include "shell/pluginmgr/lenient.h"

namespace sonavel::shell {

namespace {

// Low byte first whatever the machine's own order; bits above the lowest 16 are dropped.
void le16(std::string& out, uint32_t v) {
  out.push_back(static_cast<char>(v & 0xff));
  out.push_back(static_cast<char>((v >> 8) & 0xff));
}

// Low half first: 0x04034b50 comes out as the bytes 50 4b 03 04.
void le32(std::string& out, uint32_t v) {
  le16(out, v & 0xffff);
  le16(out, v >> 16);
}

// Empty data skips the loop and gives 0, the checksum of an empty member.
uint32_t crc(std::string_view data) {
  uLong c = crc32(0L, Z_NULL, 0);
  // zlib takes at most UINT_MAX bytes a call; the files are far smaller, but
  // the loop keeps the sum right whatever the size.
  while (!data.empty()) {
    const size_t n = std::min<size_t>(data.size(), 1u << 30);
    c = crc32(c, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(n));
    data.remove_prefix(n);
  }
  return static_cast<uint32_t>(c);
}

// The digest goes on to name a folder, so separators and dots are refused: "sha256:../ab" must not
// lead out of the code folder.
bool badDigest(std::string_view digest) {
  if (!digest.starts_with("sha256:")) return true;
  const std::string_view rest = digest.substr(7);
  return rest.find_first_of("/\\.") != std::string_view::npos;
}

}  // namespace

// Only the classic ZIP records are written, so sizes and offsets must fit 32 bits and the number
// of members 16. An empty map gives just the 22-byte end record.
std::string storedArchive(const std::map<std::string, std::string>& files) {
  // End record 22, member header 30, directory entry 46, and each name twice: one file "a" of 5
  // bytes takes 22 + 30 + 46 + 2 + 5 = 105 bytes.
  size_t total = 22;
  for (const auto& [name, data] : files) total += 30 + 46 + 2 * name.size() + data.size();
  std::string out;
  out.reserve(total);
  std::vector<uint32_t> offsets;
  std::vector<uint32_t> crcs;
  offsets.reserve(files.size());
  crcs.reserve(files.size());
  for (const auto& [name, data] : files) {
    const uint32_t c = crc(data);
    // Taken before the header is written, because the directory must point at the header's first
    // byte.
    offsets.push_back(static_cast<uint32_t>(out.size()));
    crcs.push_back(c);
    le32(out, 0x04034b50);
    le16(out, 20);  // version needed
    le16(out, 0);   // flags
    le16(out, 0);   // method: stored
    le16(out, 0);   // time
    le16(out, 0);   // date
    le32(out, c);
    // Packed and unpacked size are equal, as stored data is not compressed.
    le32(out, static_cast<uint32_t>(data.size()));
    le32(out, static_cast<uint32_t>(data.size()));
    le16(out, static_cast<uint32_t>(name.size()));
    le16(out, 0);  // extra
    out += name;
    out += data;
  }
  const uint32_t dirStart = static_cast<uint32_t>(out.size());
  size_t i = 0;
  // The same map gives the same order again, so i finds each member's checksum and offset.
  for (const auto& [name, data] : files) {
    le32(out, 0x02014b50);
    le16(out, 0x0314);  // made by: Unix, 2.0
    le16(out, 20);
    le16(out, 0);
    le16(out, 0);
    le16(out, 0);
    le16(out, 0);
    le32(out, crcs[i]);
    le32(out, static_cast<uint32_t>(data.size()));
    le32(out, static_cast<uint32_t>(data.size()));
    le16(out, static_cast<uint32_t>(name.size()));
    le16(out, 0);           // extra
    le16(out, 0);           // comment
    le16(out, 0);           // disk
    le16(out, 0);           // internal attributes
    le32(out, 0x81A40000);  // a regular file, mode 0644
    le32(out, offsets[i]);
    out += name;
    ++i;
  }
  // For the 105-byte example the directory starts at 36 and is 47 bytes long.
  const uint32_t dirSize = static_cast<uint32_t>(out.size()) - dirStart;
  le32(out, 0x06054b50);
  le16(out, 0);
  le16(out, 0);
  le16(out, static_cast<uint32_t>(files.size()));
  le16(out, static_cast<uint32_t>(files.size()));
  le32(out, dirSize);
  le32(out, dirStart);
  le16(out, 0);
  return out;
}

base::Result<std::string> installedArchive(pluginstate::FS* fs, std::string_view digest) {
  if (fs == nullptr || badDigest(digest)) return ErrNoInstalledPackage;
  const std::string dir = pluginstate::CodeDirOf(digest);
  // Comes before any read, so the inventory used below belongs to a folder that matched its
  // digest.
  SONAVEL_RETURN_IF_ERROR(pluginstate::VerifyDir(*fs, dir, digest));
  SONAVEL_ASSIGN_OR_RETURN(std::string checksums, fs->ReadFile(dir + "/checksums.json"));
  std::vector<std::string> paths;
  {
    // The paths are copied out as strings, since the parsed document ends with this block and the
    // text is moved away after it.
    SONAVEL_ASSIGN_OR_RETURN(base::json::Document doc, lenientParse(checksums));
    base::json::ObjectReader r(doc.Root(), kLenient);
    r.RequiredArray("files",
                    [&](base::json::Value v, const std::string& path) -> base::Result<void> {
                      base::json::ObjectReader fr(v, kLenient, path);
                      std::string p;
                      fr.Required("path", p);
                      SONAVEL_RETURN_IF_ERROR(fr.Finish());
                      paths.push_back(std::move(p));
                      return {};
                    });
    SONAVEL_RETURN_IF_ERROR(r.Finish());
  }
  std::map<std::string, std::string> files;
  // The size has to be read before the next line moves the text out.
  size_t total = checksums.size();
  files.emplace("checksums.json", std::move(checksums));
  std::vector<std::string> names;
  names.reserve(paths.size() + 1);
  // Added by hand, like the inventory itself; the other names come from the inventory.
  names.push_back("signature.ed25519");
  for (auto& p : paths) names.push_back(std::move(p));
  for (const std::string& name : names) {
    SONAVEL_ASSIGN_OR_RETURN(std::string data, fs->ReadFile(dir + "/" + name));
    total += data.size();
    // Exactly 33554432 bytes still pass. Checking after each file stops the reading at the first
    // one that goes over.
    if (total > kInstalledPackageLimit) return ErrInstalledTooLarge;
    // A path listed twice counts twice towards the total but stays one member.
    files.insert_or_assign(name, std::move(data));
  }
  return storedArchive(files);
}

}  // namespace sonavel::shell
