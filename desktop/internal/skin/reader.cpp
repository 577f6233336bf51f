/*
 * Turns the bytes of a ZIP archive into a checked Package in one forward run that stops at the
 * first failure. readArchive judges the directory entries and inflates the accepted members into a
 * map of shared, immutable byte strings; the loaders that follow look names up in that map and
 * fill a single Package. The order matters: the manifest is decoded and validated before its
 * contributions are consulted, and an index is loaded before the orphan check that compares
 * members with it. Assets and fonts take over the map's pointers, so their bytes outlive the map
 * without a copy.
 */
#include "skin/reader.h"

#include <set>

#include "base/compress/compress.h"
#include "base/compress/zipread.h"
#include "base/crypto/hash.h"
#include "base/format.h"
#include "base/regex/regex.h"
#include "base/unicode/case.h"
#include "base/unicode/normalize.h"
#include "base/utf8.h"
#include "framework/image/decode.h"
#include "pluginhost/version.h"
#include "skin/overrides.h"
#include "skin/validate.h"

namespace sonavel::skin {

namespace {

namespace compress = base::compress;

using bytesPtr = std::shared_ptr<const std::string>;

// Bit 0 of the general-purpose flags in a ZIP header marks an encrypted member. It is tested as a
// mask because the other bits may be set on ordinary members.
constexpr uint16_t kFlagEncrypted = 1;

// A closed list, compared byte for byte in validateManifest: a manifest that names a capability
// missing from here does not load.
const std::vector<std::string_view> kCapabilities = {
    "ui.compose",       "library.read",  "library.control", "playback.read",
    "playback.control", "analysis.read", "settings.own",    "windows.open"};

// Folds ASCII letters of `s` alone, so `suffix` must be given in lower case: "assets/Logo.PNG"
// ends with ".png" here, but nothing could end with ".PNG".
bool endsWithFold(std::string_view s, std::string_view suffix) {
  // Keeps the unsigned subtraction below from wrapping when `s` is the shorter one.
  if (s.size() < suffix.size()) return false;
  for (size_t i = 0; i < suffix.size(); ++i) {
    char c = s[s.size() - suffix.size() + i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != suffix[i]) return false;
  }
  return true;
}

// One member's bytes, read through its declared size plus one byte.
base::Result<std::string> readMember(std::string_view raw, const compress::ZipEntry& e,
                                     uint32_t cdOff) {
  // Method 0 is stored, 8 is DEFLATE.
  if (e.method != 0 && e.method != 8) {
    return Invalid(kInvalidPackage, e.name, "zip: unsupported compression algorithm");
  }
  auto data = compress::ZipLocalData(raw, e, cdOff);
  if (!data) return Invalid(kInvalidPackage, e.name, data.error());
  auto readErr = [&](const std::string& err) {
    return Invalid(kInvalidPackage, e.name, fmt::format("read member: {} <nil>", err));
  };
  // The extra byte is what exposes a member longer than it claims. Declared as 10 bytes and
  // holding 20, it runs into the bound of 11 and is refused, without inflating the rest; a bound
  // of 10 could not tell a full member from a cut one.
  auto out = compress::ZipInflate(*data, e.method, size_t{e.usize} + 1);
  if (!out) {
    // Outgrowing the bound means the declared size was false, so it is reported as a size fault
    // rather than a read fault.
    if (base::Is(out.error(), compress::ErrTooLarge)) {
      return Invalid(kInvalidPackage, e.name, "actual and declared sizes differ");
    }
    return readErr(out.error().Text());
  }
  // A member that ended within the bound was read to its end, so its
  // CRC-32 is due; one that reached the bound is longer than declared.
  if (out->size() <= e.usize && compress::Crc32(*out) != e.crc)
    return readErr("zip: checksum error");
  // Catches the short member too: 20 bytes declared as 30, with a correct CRC-32, pass the
  // checksum test above and fail here. With a wrong CRC-32 the checksum is reported first.
  if (out->size() != e.usize)
    return Invalid(kInvalidPackage, e.name, "actual and declared sizes differ");
  return std::move(*out);
}

bool has(const archiveMembers& m, const std::string& name) { return m.contains(name); }

// Needs a non-null opts.Registry, which LoadPackage has checked. The first failing rule is the one
// reported; the schema comes first, so a package of another format is called unsupported instead
// of being blamed for some field.
base::Result<void> validateManifest(const Manifest& m, const LoadOptions& opts) {
  const pluginhost::Registry& reg = *opts.Registry;
  if (m.schemaVersion != 1 || m.pluginAPI != 1) {
    return Invalid(kUnsupportedSchema, "manifest.json", "unsupported schema or plugin API");
  }
  if (!pluginhost::ValidPluginID(m.id))
    return Invalid(kInvalidPackage, "manifest.json#/id", "invalid plugin ID");
  // Built-in packages skip both the reserved namespace and the check for an ID that is already
  // registered.
  if (!opts.BuiltIn) {
    // The lowered copy serves this comparison and m.id keeps its spelling. "Sonavel.x" is refused;
    // "sonavelx" has no dot after the name and passes.
    std::string lower = m.id;
    for (char& c : lower) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    if (lower.starts_with("sonavel.")) {
      return Invalid(kInvalidPackage, "manifest.json#/id",
                     fmt::format("the {} namespace is reserved", "sonavel."));
    }
    // MayReplace is tested before it is called because calling an empty std::function throws.
    // Without a callback a registered ID is refused.
    if (reg.Plugin(m.id) && !(opts.MayReplace && opts.MayReplace(m.id))) {
      return Invalid(kInvalidPackage, "manifest.json#/id", "plugin ID is already registered");
    }
  }
  if (auto v = pluginhost::ParseVersion(m.version); !v) {
    return Invalid(kInvalidPackage, "manifest.json#/version", v.error());
  }
  auto minApp = pluginhost::ParseVersion(m.minAppVersion);
  if (!minApp) return Invalid(kInvalidPackage, "manifest.json#/minAppVersion", minApp.error());
  auto app = pluginhost::ParseVersion(opts.AppVersion);
  // An AppVersion that does not parse is treated like a program that is too old. For example, app
  // 1.0.0 against a minimum of 1.0.1 compares below zero and is refused.
  if (!app || pluginhost::CompareVersions(*app, *minApp) < 0) {
    return Invalid(kIncompatibleHost, "manifest.json#/minAppVersion",
                   fmt::format("requires app {}", m.minAppVersion));
  }
  std::set<std::string> caps;
  for (const std::string& c : m.capabilities) {
    if (std::find(kCapabilities.begin(), kCapabilities.end(), c) == kCapabilities.end()) {
      return Invalid(kInvalidPackage, "manifest.json#/capabilities",
                     fmt::format("unknown capability {}", base::Quote(c)));
    }
    if (!caps.insert(c).second) {
      return Invalid(kDuplicateID, "manifest.json#/capabilities", "duplicate capability");
    }
  }
  std::set<std::string> deps;
  for (const Dependency& d : m.dependencies) {
    // The self test comes first and short-circuits; otherwise insert() reports a repeat through
    // its second value.
    if (d.id == m.id || !deps.insert(d.id).second) {
      return Invalid(kInvalidPackage, "manifest.json#/dependencies",
                     "self or duplicate dependency");
    }
    auto plugin = reg.Plugin(d.id);
    if (!plugin || !plugin->Active) {
      return Invalid(kIncompatibleHost, "manifest.json#/dependencies",
                     fmt::format("missing or inactive dependency {}", d.id));
    }
    // A registered version that does not parse becomes a default Version, and the range test then
    // decides.
    pluginhost::Version v =
        pluginhost::ParseVersion(plugin->Version).value_or(pluginhost::Version{});
    if (!pluginhost::VersionSatisfies(v, d.range)) {
      return Invalid(kIncompatibleHost, "manifest.json#/dependencies",
                     "dependency version mismatch");
    }
  }
  // No skin at all is allowed. validateDeclaredDocuments relies on this limit: it handles exactly
  // one skin and treats any other count as none.
  if (m.contributions.skins.size() > 1) {
    return Invalid(kInvalidPackage, "manifest.json#/contributions/skins",
                   "format v1 allows one base skin");
  }
  // An alias table that cannot be migrated would fail every compile: such a
  // package could be installed but never activated.
  if (auto r = CheckAliases(m.aliases); !r) {
    return Invalid(kInvalidPackage, "manifest.json#/aliases", r.error());
  }
  return base::Ok();
}

// Matches IDs and members in both directions: first each declared ID must have its document, then
// each JSON member of the folder must have been declared. `declared` is local to the call, so a
// widget and a page may share an ID. On failure `out` can already hold earlier documents;
// LoadPackage returns the error and drops the whole package.
template <class Doc>
base::Result<void> loadDeclared(const archiveMembers& members, std::string_view folder,
                                std::string_view kind, const std::vector<std::string>& ids,
                                std::map<std::string, Doc>& out) {
  std::set<std::string> declared;
  for (const std::string& id : ids) {
    // The ID is checked before it becomes part of a member name. A malformed ID and a repeated one
    // share the duplicate-id class.
    if (!pluginhost::ValidLocalID(id) || !declared.insert(id).second) {
      return Invalid(kDuplicateID, "manifest.json",
                     fmt::format("invalid or duplicate {} ID {}", kind, base::Quote(id)));
    }
    const std::string name = std::string(folder) + "/" + id + ".json";
    auto it = members.find(name);
    if (it == members.end()) return Invalid(kInvalidPackage, name, "declared document is absent");
    Doc doc;
    SONAVEL_RETURN_IF_ERROR(DecodeJSONAt(*it->second, doc, name));
    if (doc.id != id) return Invalid(kInvalidPackage, name, "document ID differs from basename");
    out.insert_or_assign(id, std::move(doc));
  }
  const std::string prefix = std::string(folder) + "/";
  for (const auto& [name, bytes] : members) {
    // Members without the .json ending, such as pages/notes.txt, are let through unread.
    if (!name.starts_with(prefix) || !name.ends_with(".json")) continue;
    // Strips the folder and the 5 bytes of ".json": for "pages/home.json", 15 - 6 - 5 leaves the 4
    // bytes of "home".
    const std::string id = name.substr(prefix.size(), name.size() - prefix.size() - 5);
    if (!declared.contains(id)) return Invalid(kInvalidPackage, name, "undeclared document");
  }
  return base::Ok();
}

// Runs after skin.json has been decoded into pkg.Skin. If that member is absent, pkg.Skin still
// has its initial ID, and a declared skin fails the comparison below.
base::Result<void> validateDeclaredDocuments(const archiveMembers& members, Package& pkg) {
  const Contributions& c = pkg.Manifest.contributions;
  if (c.skins.size() == 1) {
    if (pkg.Skin.id != c.skins[0]) {
      return Invalid(kInvalidPackage, "skin.json#/id", "skin ID does not match manifest");
    }
  } else if (has(members, "skin.json")) {
    return Invalid(kInvalidPackage, "skin.json", "undeclared skin document");
  }
  SONAVEL_RETURN_IF_ERROR(loadDeclared(members, "widgets", "widget", c.widgets, pkg.Widgets));
  SONAVEL_RETURN_IF_ERROR(loadDeclared(members, "pages", "page", c.pages, pkg.Pages));
  return loadDeclared(members, "windows", "window", c.windows, pkg.Windows);
}

base::Result<void> loadAssets(const archiveMembers& members, const AssetIndex& index,
                              Package& pkg) {
  if (index.schemaVersion != 1)
    return Invalid(kUnsupportedSchema, "assets.json", "unsupported schema");
  std::set<std::string> paths;
  int64_t pixels = 0;
  for (const AssetEntry& e : index.assets) {
    if (!pluginhost::ValidLocalID(e.id))
      return Invalid(kInvalidPackage, "assets.json", "invalid asset ID");
    // pkg.Assets doubles as the set of IDs seen, since an accepted entry is stored at the end of
    // its round. Two IDs may not point at one path.
    if (pkg.Assets.contains(e.id) || paths.contains(e.path)) {
      return Invalid(kDuplicateID, "assets.json", "duplicate asset ID or path");
    }
    paths.insert(e.path);
    if (!e.path.starts_with("assets/") ||
        !(endsWithFold(e.path, ".png") || endsWithFold(e.path, ".jpg") ||
          endsWithFold(e.path, ".jpeg"))) {
      return Invalid(kAssetInvalid, e.path, "unsupported asset path");
    }
    auto it = members.find(e.path);
    if (it == members.end()) return Invalid(kAssetInvalid, e.path, "indexed asset is absent");
    // A plain text comparison: contentHash gives lower-case digits, so the same digest written in
    // upper case does not match.
    if (contentHash(*it->second) != e.sha256)
      return Invalid(kAssetInvalid, e.path, "SHA-256 mismatch");
    SONAVEL_ASSIGN_OR_RETURN(decodedImage img, decodeImage(*it->second, e.path));
    // Summed over the index in 64 bits. One image of 4096 by 4096 adds 16,777,216 and fits; a
    // second brings 33,554,432 and passes the limit of 32,000,000.
    pixels += int64_t{img.width} * img.height;
    if (pixels > kMaxPixels) {
      return Invalid(kResourceLimit, "assets.json", "resident decoded pixel budget exhausted");
    }
    pkg.Assets.insert_or_assign(e.id, Asset{.Entry = e,
                                            .Data = it->second,
                                            .Width = img.width,
                                            .Height = img.height,
                                            .Format = img.format});
  }
  return base::Ok();
}

// Names are compared exactly, including case. With no index `indexed` is empty, so the first
// member under the prefix is refused.
base::Result<void> rejectOrphans(const archiveMembers& members, std::string_view prefix,
                                 const std::set<std::string>& indexed, std::string_view cls,
                                 std::string_view message) {
  for (const auto& [name, bytes] : members) {
    if (name.starts_with(prefix) && !indexed.contains(name))
      return Invalid(cls, name, std::string(message));
  }
  return base::Ok();
}

// Takes 1 to 64 characters, the first a letter or digit: "AGPL-3.0" passes, an empty string or one
// with a space does not. The pattern is built on the first call and deliberately left undestroyed,
// so it stays usable during program exit.
bool validLicense(std::string_view s) {
  static const base::regex::Regex& kLicense =
      *new base::regex::Regex("^[A-Za-z0-9][A-Za-z0-9.+-]{0,63}$");
  return kLicense.FullMatch(s);
}

// The limit of 64 counts bytes, not characters. The name is walked rune by rune, and control
// characters below 0x20 and 0x7F are refused.
bool validFamily(std::string_view s) {
  if (s.empty() || s.size() > 64) return false;
  std::string_view rest = s;
  while (!rest.empty()) {
    base::utf8::Decoded d = base::utf8::DecodeRune(rest);
    if (d.rune < 0x20 || d.rune == 0x7F) return false;
    rest.remove_prefix(d.width);
  }
  return true;
}

base::Result<void> loadFonts(const archiveMembers& members, const FontIndex& index, Package& pkg) {
  if (index.schemaVersion != 1)
    return Invalid(kUnsupportedSchema, "fonts.json", "unsupported schema");
  // Unlike assets.json, a fonts.json that lists nothing is an error.
  if (index.fonts.empty() || index.fonts.size() > kMaxFonts) {
    return Invalid(kResourceLimit, "fonts.json",
                   fmt::format("font count must be 1 to {}", kMaxFonts));
  }
  std::set<std::string> paths;
  size_t total = 0;
  for (const FontEntry& e : index.fonts) {
    if (!pluginhost::ValidLocalID(e.id))
      return Invalid(kInvalidPackage, "fonts.json", "invalid font ID");
    if (pkg.Fonts.contains(e.id) || paths.contains(e.path)) {
      return Invalid(kDuplicateID, "fonts.json", "duplicate font ID or path");
    }
    paths.insert(e.path);
    if (!e.path.starts_with("fonts/") ||
        !(endsWithFold(e.path, ".ttf") || endsWithFold(e.path, ".otf"))) {
      return Invalid(kFontInvalid, e.path, "font path must be fonts/*.ttf or fonts/*.otf");
    }
    if (!validLicense(e.license))
      return Invalid(kFontInvalid, e.path, "font needs a license identifier");
    if (e.weight < 100 || e.weight > 900 || e.weight % 100 != 0) {
      return Invalid(kFontInvalid, e.path, "font weight must be 100 to 900 in steps of 100");
    }
    if (!validFamily(e.family)) return Invalid(kFontInvalid, e.path, "invalid font family");
    auto it = members.find(e.path);
    if (it == members.end()) return Invalid(kFontInvalid, e.path, "indexed font is absent");
    const size_t size = it->second->size();
    if (size < 1 || size > kMaxFontBytes) {
      return Invalid(kResourceLimit, e.path, fmt::format("font exceeds {} bytes", kMaxFontBytes));
    }
    // Three fonts of 1,048,576 bytes reach the budget of 3,145,728 exactly and pass; a fourth font
    // of even one byte does not. The sum is tested before hashing, so an oversized set is refused
    // without reading further.
    total += size;
    if (total > kMaxAllFontBytes) {
      return Invalid(kResourceLimit, "fonts.json",
                     fmt::format("fonts exceed {} bytes in all", kMaxAllFontBytes));
    }
    if (contentHash(*it->second) != e.sha256)
      return Invalid(kFontInvalid, e.path, "SHA-256 mismatch");
    // Structure is looked at after the digest, so altered bytes are reported as a mismatch and not
    // as a broken font.
    if (auto r = checkSfnt(*it->second); !r) return Invalid(kFontInvalid, e.path, r.error());
    pkg.Fonts.insert_or_assign(e.id, Font{.Entry = e, .Data = it->second, .Family = e.family});
  }
  return base::Ok();
}

// Step 13: string catalogues, menus, the preview and the two texts.
base::Result<void> loadRest(const archiveMembers& members, Package& pkg) {
  for (const auto& [name, bytes] : members) {
    if (name.starts_with("strings/")) {
      // Drops the 8 bytes of "strings/". A remainder of 5 bytes is the bare ".json" with no
      // locale; "en.json" becomes "en".
      std::string locale = name.substr(8);
      if (!locale.ends_with(".json") || locale.size() == 5) {
        return Invalid(kInvalidPackage, name, "invalid string catalog name");
      }
      locale.resize(locale.size() - 5);
      StringTable table;
      SONAVEL_RETURN_IF_ERROR(DecodeJSONAt(*bytes, table, name));
      if (table.size() > kMaxStrings) return Invalid(kResourceLimit, name, "too many strings");
      for (const auto& [key, text] : table) {
        // Keys follow the plugin ID rule, so "demo.title" is accepted and "title" is not. The text
        // limit counts bytes.
        if (!pluginhost::ValidPluginID(key) || text.size() > kMaxStringBytes) {
          return Invalid(kInvalidPackage, name, "invalid key or localized string length");
        }
      }
      pkg.Strings.insert_or_assign(std::move(locale), std::move(table));
    } else if (name == "menus.json") {
      SONAVEL_RETURN_IF_ERROR(DecodeJSONAt(*bytes, pkg.Menus, name));
    } else if (name == "preview.png") {
      // Called for its checks alone; the dimensions are dropped and do not count towards the pixel
      // budget of loadAssets.
      SONAVEL_RETURN_IF_ERROR(decodeImage(*bytes, name));
      pkg.Preview = *bytes;
    } else if (name == "LICENSE.txt") {
      pkg.License = *bytes;
    } else if (name == "NOTICE.txt") {
      pkg.Notice = *bytes;
    }
  }
  return base::Ok();
}

}  // namespace

std::string contentHash(std::string_view bytes) { return base::crypto::Sha256Hex(bytes); }

base::Result<void> validateArchivePath(std::string_view name) {
  if (name.empty() || name.size() > kMaxNameBytes || !base::utf8::Valid(name)) {
    return base::Error::New("invalid member name or UTF-8");
  }
  // The length of a string_view is explicit, so a NUL inside the name is found. A colon as second
  // byte is refused whatever stands before it.
  if (name.front() == '/' || name.find('\\') != name.npos || name.find('\0') != name.npos ||
      (name.size() >= 2 && name[1] == ':')) {
    return base::Error::New("absolute, drive, backslash, or NUL path");
  }
  // One trailing slash is taken off so that the folder entry "pages/" passes; "pages//" still
  // leaves an empty segment and is refused.
  if (name.back() == '/') name.remove_suffix(1);
  size_t start = 0;
  for (;;) {
    const size_t slash = name.find('/', start);
    const std::string_view seg = name.substr(start, slash == name.npos ? name.npos : slash - start);
    if (seg.empty() || seg == "." || seg == "..") return base::Error::New("unsafe path segment");
    if (slash == name.npos) return base::Ok();
    start = slash + 1;
  }
}

// Compares case exactly and allows one level below a folder, whatever the extension:
// "pages/notes.txt" passes, "pages/sub/x.json" does not.
bool allowedPackageMember(std::string_view name) {
  for (std::string_view fixed : {"manifest.json", "skin.json", "assets.json", "fonts.json",
                                 "menus.json", "preview.png", "LICENSE.txt", "NOTICE.txt"}) {
    if (name == fixed) return true;
  }
  for (std::string_view folder :
       {"widgets/", "pages/", "windows/", "strings/", "assets/", "fonts/"}) {
    if (name.starts_with(folder)) return name.substr(folder.size()).find('/') == name.npos;
  }
  return false;
}

// The bytes decide the format and `path` just labels errors, so a JPEG under a .png name is
// reported as "jpeg". No pixels are decoded.
base::Result<decodedImage> decodeImage(std::string_view bytes, std::string_view path) {
  namespace image = framework::image;
  auto h = image::ReadHeader(
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
  if (!h || (h->format != image::Format::Png && h->format != image::Format::Jpeg)) {
    return Invalid(kAssetInvalid, path, "only valid PNG and JPEG images are supported");
  }
  if (h->width < 1 || h->width > kMaxImageSide || h->height < 1 || h->height > kMaxImageSide) {
    return Invalid(kResourceLimit, path,
                   fmt::format("image dimensions exceed {} pixels", kMaxImageSide));
  }
  return decodedImage{.format = h->format == image::Format::Png ? "png" : "jpeg",
                      .width = h->width,
                      .height = h->height};
}

// Goes from cheap checks to costly ones: archive size, directory, entry count, then per member the
// name, type, collision, layout and declared sizes. Inflating comes last.
base::Result<archiveMembers> readArchive(std::string_view raw) {
  if (raw.size() > kMaxArchiveBytes) {
    return Invalid(kResourceLimit, "archive",
                   fmt::format("compressed archive exceeds {} bytes", kMaxArchiveBytes));
  }
  // Skins are opened as ordinary ZIP readers open them (a comment, bytes
  // after the directory); the limits below hold all the same.
  auto dir = compress::ZipDirectory::Open(raw, compress::ZipLayout::kOrdinary);
  if (!dir) return Invalid(kInvalidPackage, "archive", dir.error());
  std::vector<compress::ZipEntry> entries;
  for (;;) {
    auto next = dir->Next();
    if (!next) return Invalid(kInvalidPackage, "archive", next.error());
    if (!*next) break;
    entries.push_back(std::move(**next));
  }
  // Folder entries count towards the limit, as they are skipped further down.
  if (entries.size() > kMaxEntries) return Invalid(kResourceLimit, "archive", "too many files");
  archiveMembers out;
  std::map<std::string, std::string> collisions;  // collision key → member name
  uint64_t total = 0;
  for (const compress::ZipEntry& e : entries) {
    if (auto r = validateArchivePath(e.name); !r)
      return Invalid(kInvalidPackage, e.name, r.error());
    if (e.name.ends_with("/") || compress::ZipIsFolder(e)) continue;
    if (!compress::ZipIsRegular(e) || (e.flags & kFlagEncrypted) != 0) {
      return Invalid(kInvalidPackage, e.name, "non-regular or encrypted member");
    }
    // Normalizing and then folding gives one key to names that differ in case or in composed and
    // decomposed accents. An exact repeat collides as well, so the insert into `out` below does
    // not overwrite a member.
    const std::string key = base::unicode::FullFold(base::unicode::NFC(e.name));
    if (auto [it, fresh] = collisions.emplace(key, e.name); !fresh) {
      return Invalid(kDuplicateID, e.name,
                     fmt::format("member collides with {}", base::Quote(it->second)));
    }
    if (!allowedPackageMember(e.name))
      return Invalid(kInvalidPackage, e.name, "undeclared or unsupported member");
    if (e.usize > kMaxMemberBytes) {
      return Invalid(kResourceLimit, e.name,
                     fmt::format("member exceeds {} bytes", kMaxMemberBytes));
    }
    total += e.usize;
    if (total > kMaxTotalBytes) {
      return Invalid(kResourceLimit, "archive", "declared uncompressed size exceeds budget");
    }
    // A compressed size of zero is caught before the division. The quotient is whole: 10,099 bytes
    // from 100 give 100 and pass, 10,100 give 101 and fail. Empty members are exempt.
    if (e.usize != 0 && (e.csize == 0 || e.usize / e.csize > kMaxRatio)) {
      return Invalid(kResourceLimit, e.name, "compression ratio exceeds 100:1");
    }
    SONAVEL_ASSIGN_OR_RETURN(std::string bytes, readMember(raw, e, dir->Offset()));
    out.insert_or_assign(e.name, std::make_shared<const std::string>(std::move(bytes)));
  }
  return out;
}

base::Result<Package> LoadPackage(std::string_view archive, const LoadOptions& opts) {
  if (!opts.Registry) return Invalid(kIncompatibleHost, "registry", "registry is required");
  SONAVEL_ASSIGN_OR_RETURN(archiveMembers members, readArchive(archive));
  Package pkg;
  // Covers the archive as received, so the same members packed differently give another hash.
  pkg.ContentHash = contentHash(archive);
  auto manifest = members.find("manifest.json");
  if (manifest == members.end()) {
    return Invalid(kInvalidPackage, "manifest.json", "required manifest is absent");
  }
  SONAVEL_RETURN_IF_ERROR(DecodeJSONAt(*manifest->second, pkg.Manifest, "manifest.json"));
  SONAVEL_RETURN_IF_ERROR(validateManifest(pkg.Manifest, opts));
  if (opts.Distributed) {
    if (!has(members, "LICENSE.txt")) {
      return Invalid(kInvalidPackage, "LICENSE.txt", "distributed package requires a license");
    }
    if (!has(members, "strings/en.json")) {
      return Invalid(kInvalidPackage, "strings/en.json",
                     "distributed package requires English strings");
    }
  }
  if (auto it = members.find("skin.json"); it != members.end()) {
    SONAVEL_RETURN_IF_ERROR(DecodeJSONAt(*it->second, pkg.Skin, "skin.json"));
  }
  SONAVEL_RETURN_IF_ERROR(validateDeclaredDocuments(members, pkg));
  std::set<std::string> assetPaths, fontPaths;
  if (auto it = members.find("assets.json"); it != members.end()) {
    AssetIndex index;
    SONAVEL_RETURN_IF_ERROR(DecodeJSONAt(*it->second, index, "assets.json"));
    SONAVEL_RETURN_IF_ERROR(loadAssets(members, index, pkg));
  }
  // Stands outside the block above so that a package without assets.json gets an empty set, and a
  // member under assets/ is then refused.
  for (const auto& [id, a] : pkg.Assets) assetPaths.insert(a.Entry.path);
  SONAVEL_RETURN_IF_ERROR(
      rejectOrphans(members, "assets/", assetPaths, kAssetInvalid, "asset has no index entry"));
  if (auto it = members.find("fonts.json"); it != members.end()) {
    FontIndex index;
    SONAVEL_RETURN_IF_ERROR(DecodeJSONAt(*it->second, index, "fonts.json"));
    SONAVEL_RETURN_IF_ERROR(loadFonts(members, index, pkg));
  }
  for (const auto& [id, f] : pkg.Fonts) fontPaths.insert(f.Entry.path);
  SONAVEL_RETURN_IF_ERROR(
      rejectOrphans(members, "fonts/", fontPaths, kFontInvalid, "font has no index entry"));
  SONAVEL_RETURN_IF_ERROR(loadRest(members, pkg));
  // Comes last because it is handed the filled package together with the registry.
  SONAVEL_RETURN_IF_ERROR(validatePackageSemantics(pkg, *opts.Registry));
  return pkg;
}

}  // namespace sonavel::skin
