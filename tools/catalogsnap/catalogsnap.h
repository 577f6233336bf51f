// The release tool of the station catalog: builds a snapshot database from a
// station list (the CSV form of the built-in list), compresses it with zstd
// and writes the manifest that announces it, signed with an Ed25519 key.
//
//   sonavel-catalogsnap --list stations.csv --revision 2026-03-05.1
//       --created 2026-03-05T00:00:00Z --expires 2026-04-01T00:00:00Z
//       --url https://catalog.example/snapshots/2026-03-05.1.db.zst
//       --key-id cat-2026-1 --key /path/outside/the/repository/seed.b64 --out dist/
//
// writes dist/2026-03-05.1.db.zst and dist/manifest.json. The key file holds
// the 32-byte private seed in standard base64 (a line break after it is
// allowed); it never belongs in the repository.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace sonavel::tools::catalogsnap {

struct Options {
  std::filesystem::path list;
  std::string revision;
  std::string createdAt;
  std::string expiresAt;
  std::string minimumClientVersion = "1.0.0";
  std::string url;
  std::string keyID;
  std::filesystem::path keyFile;
  std::filesystem::path out;
  std::optional<bool> analyticsEnabled;  // --analytics on|off
};

// Errors: "catalogsnap: …" naming the bad or missing argument.
base::Result<Options> ParseArgs(const std::vector<std::string_view>& args);

// Builds, compresses and signs, checks the database and the manifest the
// way the program checks a download, and only then writes them. Errors: the
// station list's, the builder's, file errors, "catalogsnap: snapshot: …"
// and "catalogsnap: manifest: …" (the program's refusal), "catalogsnap: …".
base::Result<void> Run(const Options& o);

}  // namespace sonavel::tools::catalogsnap
