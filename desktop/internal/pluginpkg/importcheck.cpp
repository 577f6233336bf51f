/*
 * Checks a verified package before it is installed and turns names into short display text.
 * CheckImport walks the member paths first and then reads the name straight from the manifest
 * bytes, so a bad path is reported ahead of a bad name. The hidden-character test is shared: the
 * import check refuses such a name, while DisplayName drops the character or, for white space,
 * folds it into a blank. Nothing here keeps state between calls.
 */
#include "pluginpkg/importcheck.h"

#include <array>

#include "base/unicode/props.h"
#include "base/utf8.h"

namespace sonavel::pluginpkg {

namespace {

constexpr std::array<std::string_view, 22> kDeviceNames = {
    "con",  "prn",  "aux",  "nul",  "com1", "com2", "com3", "com4", "com5", "com6", "com7",
    "com8", "com9", "lpt1", "lpt2", "lpt3", "lpt4", "lpt5", "lpt6", "lpt7", "lpt8", "lpt9"};

// Characters that show nothing or change the direction of the text around
// them: the general categories Cc, Cf, Zl and Zp.
bool hiddenRune(char32_t r) {
  const std::string_view cat = base::unicode::GeneralCategory(r);
  return cat == "Cc" || cat == "Cf" || cat == "Zl" || cat == "Zp";
}

}  // namespace

bool hasDeviceName(std::string_view path) {
  size_t start = 0;
  for (;;) {
    const size_t slash = path.find('/', start);
    // Without a further slash the length is npos minus start, which substr clamps to the end of
    // the path.
    std::string_view seg = path.substr(start, slash - start);
    // Cuts at the first dot, not the last: "com1.tar.gz" is compared as "com1".
    seg = seg.substr(0, seg.find('.'));
    std::string lower(seg);
    for (char& c : lower) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    for (std::string_view d : kDeviceNames) {
      if (lower == d) return true;
    }
    if (slash == std::string_view::npos) return false;
    start = slash + 1;
  }
}

std::string rawManifestName(std::string_view manifestBytes) {
  auto v = parseDoc(manifestBytes);
  if (!v) return {};
  const pluginruntime::Object* o = v->Obj();
  if (!o) return {};
  const Value* name = o->Get("name");
  const std::string* s = name ? name->String() : nullptr;
  return s ? *s : std::string();
}

base::Result<void> CheckImport(const Verified& pkg) {
  for (const File& f : pkg.Files) {
    if (hasDeviceName(f.Name)) return fail("archive", "I1");
  }
  const std::string name = rawManifestName(pkg.File("manifest.json").value_or(""));
  for (auto [r, w] : base::utf8::Runes(name)) {
    if (hiddenRune(r)) return fail("schema", "I2");
  }
  return base::Ok();
}

std::string DisplayName(std::string_view name) {
  std::u32string out;
  bool blank = false;
  for (auto [r, w] : base::utf8::Runes(name)) {
    const bool space = base::unicode::IsWhiteSpace(r);
    // Tabs and line breaks are both hidden and white space, so they have to pass on to the blank
    // handling; dropping them here would join the words around them.
    if (hiddenRune(r) && !space) continue;
    if (space) {
      if (!out.empty()) blank = true;
      continue;
    }
    if (blank) out.push_back(U' ');
    out.push_back(r);
    blank = false;
  }
  if (out.size() > 80) {
    out.resize(79);
    while (!out.empty() && out.back() == U' ') out.pop_back();
    out.push_back(U'\u2026');
  }
  std::string text;
  for (char32_t r : out) base::utf8::AppendRune(text, r);
  return text;
}

base::Result<void> CheckImportVersion(std::string_view candidate, std::string_view floor) {
  if (floor.empty()) return base::Ok();
  SONAVEL_ASSIGN_OR_RETURN(int cmp, compareVersions(candidate, floor, "I3"));
  if (cmp < 0) return fail("rollback", "I3");
  return base::Ok();
}

std::string ManifestName(std::string_view manifestBytes) {
  return DisplayName(rawManifestName(manifestBytes));
}

}  // namespace sonavel::pluginpkg
