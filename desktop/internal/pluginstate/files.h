// The files of installed plugin packages: one plugin folder holding one
// content-addressed code folder per installed package version.
//
//   code/sha256-<hex>     the files of one version at their package paths,
//                         with checksums.json and signature.ed25519
//   staging/<hex>         an installation before it moves into code/
//
//   pluginstate::OSFS fs(pluginDir);
//   SONAVEL_RETURN_IF_ERROR(pluginstate::VerifyDir(fs, pluginstate::CodeDirOf(digest), digest));
//
// Every file access of the component goes through `FS`, whose paths are
// relative to the plugin folder with "/" as separator ("" is the folder
// itself). `OSFS` is the local disk; tests wrap it to fail chosen calls.
//
// Errors: VerifyDir's always test as ErrFilesMismatch ("...: file set", "...:
// file hash"); OSFS passes the system's errors through (a missing folder
// tests as base::files::ErrNotExist) and refuses a path with a ".." segment
// with ErrPathEscapes before touching the disk.
//
// Thread safety: OSFS keeps no mutable state and takes no lock; VerifyDir
// is a pure function of the folder. The plugin manager serialises
// installation and removal.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace sonavel::pluginstate {

inline const base::ErrorId ErrFilesMismatch{"pluginstate: package files do not match the digest"};
inline const base::ErrorId ErrPathEscapes{"pluginstate: path escapes the root"};

struct DirEntry {
  std::string Name;
  bool IsDir = false;  // a symbolic link is not a folder
  bool operator==(const DirEntry&) const = default;
};

// The file operations of the plugin folder.
class FS {
 public:
  virtual ~FS() = default;
  // Creates the folder and its missing parents; an existing one is fine.
  virtual base::Result<void> MkdirAll(std::string_view path) = 0;
  // One folder's entries sorted by name; a missing folder tests as
  // base::files::ErrNotExist.
  virtual base::Result<std::vector<DirEntry>> ReadDir(std::string_view path) = 0;
  virtual base::Result<std::string> ReadFile(std::string_view path) = 0;
  // A file or a whole tree; nothing there is no error.
  virtual base::Result<void> RemoveAll(std::string_view path) = 0;
  // Moves a folder within the root in one step.
  virtual base::Result<void> Rename(std::string_view from, std::string_view to) = 0;
  // Makes the folder's entries durable.
  virtual base::Result<void> SyncDir(std::string_view path) = 0;
  // Creates or truncates, writes everything and makes it durable.
  virtual base::Result<void> WriteFile(std::string_view path, std::string_view data) = 0;
};

// FS on a folder of the local disk: folders 0700, new files 0600, every
// write flushed before it returns.
class OSFS : public FS {
 public:
  explicit OSFS(std::filesystem::path root) : root_(std::move(root)) {}
  base::Result<void> MkdirAll(std::string_view path) override;
  base::Result<std::vector<DirEntry>> ReadDir(std::string_view path) override;
  base::Result<std::string> ReadFile(std::string_view path) override;
  base::Result<void> RemoveAll(std::string_view path) override;
  base::Result<void> Rename(std::string_view from, std::string_view to) override;
  base::Result<void> SyncDir(std::string_view path) override;
  base::Result<void> WriteFile(std::string_view path, std::string_view data) override;

 private:
  base::Result<std::filesystem::path> map(std::string_view path) const;
  std::filesystem::path root_;  // immutable
};

// "code/sha256-<hex>" for the content digest "sha256:<hex>".
std::string CodeDirOf(std::string_view digest);
// "staging/<hex>".
std::string StagingDirOf(std::string_view digest);

// The content digest of a checksums.json: the canonical digest of the
// package format. Errors: "pluginstate: checksums.json: <cause>", testing as
// the cause (the package reader's error).
base::Result<std::string> ContentDigest(std::string_view checksums);

// The package member path rule: 1 to 160 bytes of printable ASCII from 0x21
// to 0x7E without "\", not starting with "/", no empty, "." or ".." segment.
bool validPath(std::string_view path);

// Proves that the folder holds exactly the files its checksums.json lists
// (plus checksums.json and signature.ed25519), with their sizes and SHA-256
// digests, and that the inventory has the expected content digest. Changes
// nothing. Errors: ErrFilesMismatch with the detail "checksums.json
// unreadable", "inventory digest", "inventory format", "inventory path",
// "listing", "file set", "file size" or "file hash".
base::Result<void> VerifyDir(FS& fs, std::string_view dir, std::string_view digest);

// Every file below `dir` as a path relative to it, prefixed with `prefix`
// and "/" when the prefix is not empty; folders themselves never appear.
base::Result<std::vector<std::string>> walkFiles(FS& fs, std::string_view dir,
                                                 std::string_view prefix);

}  // namespace sonavel::pluginstate
