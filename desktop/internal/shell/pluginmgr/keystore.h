// The publisher keys the user trusts for plugin packages, kept in
// publishers.json in the plugin folder.
//
//   SONAVEL_ASSIGN_OR_RETURN(auto keys, shell::KeyStore::New(dir / "publishers.json"));
//   pluginpkg::Verify(archive, {.Keyring = keys->Ring(), ...});
//   SONAVEL_RETURN_IF_ERROR(keys->Enroll(verified.PublisherKey));
//
// A publisher is trusted exactly when its key is in this store. The file is
// {"keys":["<standard Base64 of the 32 raw bytes>", ...]} written compactly
// through "publishers.json.tmp" (0600, folder 0700) and a rename. A failed
// write leaves the list in memory changed: the key counts as trusted (or
// untrusted) until the program ends.
//
// Errors: ErrNotPublicKey for a damaged file; file system errors.
//
// Thread safety: every operation takes the store's own lock; Ring and IDs
// return fresh values the caller owns. Any thread.
#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "pluginpkg/canonical.h"

namespace sonavel::shell {

inline const base::ErrorId ErrNotPublicKey{"shell: not a public key file"};

class KeyStore {
 public:
  // NewKeyStore: reads `path`. A missing file is an empty store; a read or
  // decoding error, or an entry that is not Base64 of exactly 32 bytes,
  // fails the whole load (ErrNotPublicKey for the entries).
  static base::Result<std::unique_ptr<KeyStore>> New(std::filesystem::path path);

  // Key id -> key, built from the list now.
  pluginpkg::Keyring Ring() const;
  // The key ids of the ring in byte order, each once.
  std::vector<std::string> IDs() const;
  // Adds the key unless one with its id is already listed (then nothing is
  // written) and saves. The key stays listed when the save fails.
  base::Result<void> Enroll(std::string_view publicKey);
  // Drops every key with that id and saves, also when none was listed.
  base::Result<void> Remove(std::string_view keyID);

 private:
  explicit KeyStore(std::filesystem::path path) : path_(std::move(path)) {}
  base::Result<void> saveLocked();

  const std::filesystem::path path_;
  mutable std::mutex mu_;
  std::vector<std::string> keys_;  // guarded by mu_; load and enrol order
};

}  // namespace sonavel::shell
