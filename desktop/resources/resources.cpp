/*
 * Serves skins, core plugin manifests and scene pictures from file tables compiled into the
 * program. Folders exist only as parts of the embedded file names, so listings are worked out from
 * path prefixes. The two List functions first get the names and then fetch each item by name. No
 * state is kept: each call searches the tables again, and a skin is packed anew each time.
 */
#include "desktop/resources/resources.h"

#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "base/compress/compress.h"
#include "embedded/genre_scenes.h"
#include "embedded/plugin_resources.h"

namespace sonavel::resources {
namespace {

namespace compress = base::compress;

// The names of the folders directly inside `dir` ("plugins/skins").
std::vector<std::string> FoldersIn(std::string_view dir) {
  // Many files share a folder; the set drops the repeats and sorts the names.
  // "plugins/skins/current/pages/home.json" leaves "current/pages/home.json" and so gives
  // "current".
  std::set<std::string> names;
  std::string prefix = std::string(dir) + "/";
  for (const auto& f : plugins::Files()) {
    if (!f.name.starts_with(prefix)) continue;
    std::string_view rest = f.name.substr(prefix.size());
    size_t slash = rest.find('/');
    // A file lying directly in `dir` has no further slash and names no folder.
    if (slash != std::string_view::npos && slash > 0) names.emplace(rest.substr(0, slash));
  }
  return {names.begin(), names.end()};
}

// Splits at each slash and keeps empty pieces, so the result has at least one element and back()
// is valid. Comparing these lists puts "a/x" before "a-b", since "a" sorts before "a-b"; comparing
// whole strings would reverse them, because '-' is less than '/'. The pieces are views into
// `path`.
std::vector<std::string_view> Components(std::string_view path) {
  std::vector<std::string_view> out;
  for (size_t i = 0;;) {
    size_t j = path.find('/', i);
    out.push_back(path.substr(i, j == std::string_view::npos ? std::string_view::npos : j - i));
    if (j == std::string_view::npos) return out;
    i = j + 1;
  }
}

base::Error NotExist(std::string_view path) {
  return base::Errorf("open {}: {}", path, ErrNotExist);
}

}  // namespace

base::Result<std::vector<std::string>> SkinNames() { return FoldersIn("plugins/skins"); }

base::Result<std::string> SkinPackage(std::string_view name) {
  // The closing slash keeps "min" from matching the files of "minimal".
  const std::string root = "plugins/skins/" + std::string(name) + "/";
  std::vector<std::pair<std::string_view, std::string_view>> files;  // relative path, bytes
  for (const auto& f : plugins::Files()) {
    // A name with a slash, such as "current/pages", would otherwise match and pack part of a skin.
    if (!name.empty() && name.find('/') == std::string_view::npos && f.name.starts_with(root)) {
      files.emplace_back(f.name.substr(root.size()), f.data);
    }
  }
  if (files.empty()) {
    return base::Errorf("skin {} not found: {}", name, NotExist(root.substr(0, root.size() - 1)));
  }
  // Depth first, each folder's entries in ascending byte order.
  std::sort(files.begin(), files.end(),
            [](const auto& a, const auto& b) { return Components(a.first) < Components(b.first); });
  compress::ZipWriter zip;
  for (const auto& [rel, data] : files) {
    // Leaves out files whose own name starts with a dot; the folders above them are not looked at.
    if (Components(rel).back().starts_with(".")) continue;
    SONAVEL_RETURN_IF_ERROR(zip.Add(rel, data, compress::ZipMethod::kDeflate));
  }
  return zip.Finish();
}

base::Result<std::map<std::string, std::string>> ListSkins() {
  SONAVEL_ASSIGN_OR_RETURN(auto names, SkinNames());
  std::map<std::string, std::string> out;
  for (const std::string& n : names) {
    SONAVEL_ASSIGN_OR_RETURN(out[n], SkinPackage(n));
  }
  return out;
}

base::Result<std::vector<std::string>> CorePluginIDs() { return FoldersIn("plugins/core"); }

base::Result<std::string> CorePluginManifest(std::string_view id) {
  std::string path = "plugins/core/" + std::string(id) + "/manifest.json";
  // Looks for the exact text of the path, so an ID with ".." in it is not resolved and simply
  // finds nothing.
  std::optional<std::string_view> data = plugins::Find(path);
  if (!data) return NotExist(path);
  return std::string(*data);
}

base::Result<std::map<std::string, std::string>> ListCorePlugins() {
  SONAVEL_ASSIGN_OR_RETURN(auto ids, CorePluginIDs());
  std::map<std::string, std::string> out;
  for (const std::string& id : ids) {
    // An ID comes from any file in the plugin's folder, so a folder without a manifest.json makes
    // the whole call fail.
    SONAVEL_ASSIGN_OR_RETURN(out[id], CorePluginManifest(id));
  }
  return out;
}

namespace scenes {

base::Result<std::vector<std::string>> Names() {
  std::vector<std::string> out;
  for (const auto& f : assets::genrescenes::Files()) {
    std::string_view n = f.name;
    if (n.ends_with(".webp")) n.remove_suffix(5);
    out.emplace_back(n);
  }
  // Sorted after the suffix is gone, because it can change the order: "a-b.webp" comes before
  // "a.webp", but "a" before "a-b".
  std::sort(out.begin(), out.end());
  return out;
}

// Takes a name as Names gives it and puts the suffix back.
std::optional<std::string_view> Picture(std::string_view name) {
  return assets::genrescenes::Find(std::string(name) + ".webp");
}

}  // namespace scenes
}  // namespace sonavel::resources
