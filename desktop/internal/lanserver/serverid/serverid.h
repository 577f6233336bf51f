// The LAN server's identity: one random identifier that survives restarts
// and index rebuilds, kept in the file "server-id" of the server's data
// folder. Clients remember their stars and trust by it, so a damaged file is
// never replaced behind the administrator's back.
//
//   SONAVEL_ASSIGN_OR_RETURN(std::string id, serverid::LoadOrCreate(dataDir));
//   // "sv_" + 22 URL-safe Base64 characters of 16 random bytes
//
// Errors: "serverid: create the data folder: …", "serverid: write the ID
// file: …", "serverid: read the ID file: …" wrapping the system error without
// the path; ErrNotValid for a file whose content is not an identifier; the
// random source's error from New.
//
// Thread safety: any thread; two processes creating the identity at once
// each write a whole file, and the last rename wins.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/files/files.h"

namespace sonavel::lanserver::serverid {

inline const base::ErrorId ErrNotValid{
    "serverid: server ID file not valid (delete it to make a new ID; clients lose their stars)"};

// A fresh identifier: "sv_" and the unpadded URL-safe Base64 form of 16
// bytes from the system's secure random source.
base::Result<std::string> New();

// The identifier in `folder`/"server-id", made and written on first use
// (the folder and its parents created with mode 0700, the file 0600, one
// line feed after the identifier). `ops` replaces the writer's system calls
// in tests.
base::Result<std::string> LoadOrCreate(const std::filesystem::path& folder,
                                       const base::files::Ops* ops = nullptr);

// Writes `content` to `path` through a temporary "server-id-*.tmp" beside
// it (mode 0600), flushed and renamed into place; on any failure the
// temporary is removed and the old file, if any, stays.
base::Result<void> writeAtomic(const std::filesystem::path& path, std::string_view content,
                               const base::files::Ops* ops = nullptr);

}  // namespace sonavel::lanserver::serverid
