// The three role modules that ship inside the program (discover.wasm,
// artwork.wasm, title-normalizer.wasm), handed out only when their SHA-256
// equals the digest pinned in the program itself.
//
//   SONAVEL_ASSIGN_OR_RETURN(std::string wasm, pluginmodules::Load("discover.wasm"));
//   SONAVEL_ASSIGN_OR_RETURN(pluginmodules::Activation a,
//       pluginmodules::Activate("artwork.wasm", {{"sonavel.network", 1}}, {"network.request"}));
//
// The program embeds two trees, each with a folder "modules": the first
// holds digests.txt (the format, in comments), digests-wasm.txt and
// discover.wasm; the second digests-roles.txt, artwork.wasm and
// title-normalizer.wasm. The build compiles the modules and writes the
// digest rows from exactly what it compiled.
//
// Errors are plain texts ("pluginmodules: …"); a host treats any of them as
// the module being unable to run and uses its native code. Nothing is
// logged and nothing is kept.
//
// Thread safety: pure functions over embedded data; any thread. Load and
// Activate hash the whole module on every call: call them once per start.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace sonavel::pluginmodules {

inline const base::ErrorId ErrNoPinnedDigest{"pluginmodules: module has no pinned digest"};
inline const base::ErrorId ErrDigestDiffers{
    "pluginmodules: module digest differs from the pinned digest"};
inline const base::ErrorId ErrNotWASMRole{"pluginmodules: module role is not a WASM role"};
inline const base::ErrorId ErrBeyondProfile{
    "pluginmodules: module request goes beyond its role profile"};

// One row of the pinned table.
struct Row {
  std::string Digest;
  std::string Role;
  bool operator==(const Row&) const = default;
};

// Reads a table: lines of "<digest> <name> <role>" separated by runs of
// white space; blank lines and lines starting with "#" are comments (and
// count in the line numbers). Errors: "pluginmodules: table line N: want
// digest, name, and role" | "bad digest" | "bad name" | "bad role" |
// "duplicate name"; a line over 64 KiB. On failure the rows read so far
// come back too.
std::pair<std::map<std::string, Row>, base::Error> ParseRows(std::string_view table);

// Pinned digests by file name.
using Table = std::map<std::string, std::string>;

// Compares the module's SHA-256 with the pinned digest in constant time.
// Errors: ErrNoPinnedDigest, ErrDigestDiffers.
base::Result<void> Verify(const Table& table, std::string_view name, std::string_view module);

// The three tables joined, as the program pins them.
std::string pinnedTable();

// Where modules are read from: a file name to its bytes, or nullopt.
using Reader = std::function<std::optional<std::string_view>(std::string_view name)>;

// The module `name` from `read`, checked against `table`. Errors: those of
// ParseRows; ErrNoPinnedDigest; ErrNotWASMRole; "pluginmodules: read NAME:
// not found"; ErrDigestDiffers.
base::Result<std::string> loadFrom(const Reader& read, std::string_view table,
                                   std::string_view name);

// An embedded module's bytes. Errors: as loadFrom.
base::Result<std::string> Load(std::string_view name);

struct Activation {
  std::string Module;
  std::string Role;
};
// Load, then the role profile of the module's row against what its host is
// about to give it (services of major version 0 are not judged). Errors:
// Load's; ErrBeyondProfile (the profile's own refusal is not carried).
base::Result<Activation> Activate(std::string_view name, const std::map<std::string, int>& services,
                                  const std::vector<std::string>& permissions);

}  // namespace sonavel::pluginmodules
