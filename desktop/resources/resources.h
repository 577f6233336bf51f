// The packages and pictures the program carries inside itself: the four
// built-in skins (handed out as ZIP archives), the manifests of the core
// plugins, and the genre scene pictures.
//
//   SONAVEL_ASSIGN_OR_RETURN(std::string zip, resources::SkinPackage("current"));
//   SONAVEL_ASSIGN_OR_RETURN(auto manifests, resources::ListCorePlugins());
//   SONAVEL_ASSIGN_OR_RETURN(auto scenes, resources::scenes::Names());   // "ambient" … "variety"
//
// Embedded trees: "plugins/core/<plugin ID>/manifest.json";
// "plugins/skins/<skin>/…" (manifest, skin document, licence, strings,
// pages, widgets, windows); the scene pictures "<slug>.webp" at the root of
// their own tree.
//
// The same skin always gives the same archive bytes (entries in depth-first
// ascending byte order, Deflate, no modification times), so the archive's
// digest identifies a built-in skin.
//
// Errors: only a name that is not embedded fails, wrapping ErrNotExist.
// The trees are read-only; every function may run on any thread.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace sonavel::resources {

// A path that is not in an embedded tree.
inline const base::ErrorId ErrNotExist{"file does not exist"};

// The skin folders, ascending.
base::Result<std::vector<std::string>> SkinNames();
// The skin as a ZIP archive. Errors: "skin %s not found: %w".
base::Result<std::string> SkinPackage(std::string_view name);
// Every skin's archive by name; the first error and no partial map.
base::Result<std::map<std::string, std::string>> ListSkins();

// The core plugin IDs, ascending byte order.
base::Result<std::vector<std::string>> CorePluginIDs();
// The bytes of a core plugin's "manifest.json". Errors: "open %s: %w".
base::Result<std::string> CorePluginManifest(std::string_view id);
base::Result<std::map<std::string, std::string>> ListCorePlugins();

namespace scenes {
// The scene names, ".webp" removed, ascending.
base::Result<std::vector<std::string>> Names();
// The WebP bytes of a scene, if embedded.
std::optional<std::string_view> Picture(std::string_view name);
}  // namespace scenes

}  // namespace sonavel::resources
