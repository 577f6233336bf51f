// Where the shell finds the permissions and network endpoints a plugin
// package declares, for the grant store, the authority and the windows.
//
//   shell::InstalledManifests src{.FS = &pluginFS, .Staged = stagedLookup};
//   SONAVEL_ASSIGN_OR_RETURN(pluginauthority::Manifest m, src.Manifest(p, digest));
//
// InstalledManifests reads code/sha256-<hex>/manifest.json of the plugin
// folder; while a package is being committed its manifest is answered from
// the Staged lookup before its files exist. The principal is not consulted:
// the content digest alone decides. CompositeManifests sends the program's
// own principals (publisher "sonavel-bundled") to another source.
//
// Errors: ErrNoManifest (a malformed digest, which is refused before any
// file access, a missing or unreadable file, an absent source), the JSON
// decoding error of a manifest.
//
// Thread safety: values without state of their own; the Staged lookup
// synchronises itself. Any thread.
#pragma once

#include <functional>
#include <optional>
#include <string_view>

#include "base/error.h"
#include "pluginauthority/grants.h"
#include "pluginstate/files.h"
#include "pluginstate/grants.h"

namespace sonavel::shell {

inline const base::ErrorId ErrNoManifest{"shell: no manifest"};

// The permissions and endpoints of manifest bytes, in document order. No
// rule is checked: the bytes passed verification before.
base::Result<pluginauthority::Manifest> ParseManifest(std::string_view manifest);

// "code/" + the digest with ":" made "-" + "/" when the digest begins with
// "sha256:" and holds none of "/", "\" and "."; nullopt otherwise.
std::optional<std::string> contentFolder(std::string_view digest);

struct InstalledManifests : pluginstate::ManifestSource {
  pluginstate::FS* FS = nullptr;  // the plugin folder, or none
  std::function<std::optional<pluginauthority::Manifest>(std::string_view digest)> Staged;

  base::Result<pluginauthority::Manifest> Manifest(const pluginauthority::Principal& p,
                                                   std::string_view contentDigest) override;
};

struct CompositeManifests : pluginstate::ManifestSource {
  pluginstate::ManifestSource* Bundled = nullptr;
  pluginstate::ManifestSource* Installed = nullptr;

  base::Result<pluginauthority::Manifest> Manifest(const pluginauthority::Principal& p,
                                                   std::string_view contentDigest) override;
};

}  // namespace sonavel::shell
