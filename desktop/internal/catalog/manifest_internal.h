// Helpers shared by the manifest's files. Internal to the catalog.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "base/error.h"
#include "catalog/manifest.h"

namespace sonavel::catalog {

// A base-10 integer text (an optional sign) within int64, else nullopt.
std::optional<int64_t> parseInt(std::string_view s);
// The key ID form "^[a-z0-9][a-z0-9.-]{2,31}$".
bool isKeyID(std::string_view id);
// The typed reading of a manifest text that passed checkManifestSchema.
base::Result<Manifest> readManifest(std::string_view text);

}  // namespace sonavel::catalog
