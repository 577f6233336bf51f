// Importing a LAN connection file: read and check it, offer it, and apply
// it when the user confirms.
#include <algorithm>

#include "base/secret.h"
#include "lanclient/connection.h"
#include "shell/lan/lansettings.h"

namespace sonavel::shell {
namespace {

// The 25 characters include the prefix, so exactly 22 letters, digits, '-' or '_' must follow;
// "sv_short" already fails on its length. The cast matters because isalnum is undefined for
// negative char values.
bool validServerID(std::string_view id) {
  if (id.size() != 25 || !id.starts_with("sv_")) return false;
  return std::all_of(id.begin() + 3, id.end(), [](char ch) {
    return std::isalnum(static_cast<unsigned char>(ch)) || ch == '-' || ch == '_';
  });
}

base::Error secretFailure(const base::Error& err) {
  if (base::Is(err, platform::secrets::ErrInvalidInput)) return app::ErrLANValueNotValid;
  return app::ErrSecretStoreUnavailable;
}

}  // namespace

void LANController::logLine(std::string_view msg, std::string_view key,
                            std::string_view value) const {
  if (cfg_.Log) cfg_.Log(msg, key, value);
}

// Compares the scheme (the text before the first colon), then the host and port as the gate sees
// them. The same host and port under http and https are therefore two servers, and an address that
// does not parse equals nothing, not even itself.
bool LANController::sameLANServer(const std::string& a, const std::string& b) const {
  auto na = lanclient::ParseAddress(a);
  auto nb = lanclient::ParseAddress(b);
  if (!na || !nb) return false;
  if (na->substr(0, na->find(':')) != nb->substr(0, nb->find(':'))) return false;
  return gateHostPort(*na) == gateHostPort(*nb);
}

// Gives the pin that would apply after the import: a pin locked by policy wins over the one in the
// file.
std::string LANController::importPinLocked(const lanclient::Connection& c) const {
  if (lockedKey("tls_fingerprint")) return cfg_.Policy.Policy.TLSFingerprint;
  return c.TLSFingerprint;
}

// A server is the same only if both address and resulting pin match. With no server stored the
// answer is true, so a first import takes the path that writes the settings.
bool LANController::otherServerLocked(const lanclient::Connection& c) const {
  std::string current =
      lockedKey("server") ? cfg_.Policy.Policy.Server : storedLocked("lan.server");
  if (current.empty() || !sameLANServer(current, c.Server)) return true;
  return importPinLocked(c) != effPinLocked();
}

base::Result<void> LANController::ReadLANConnectionFile(const std::string& path) {
  auto bytes = readSmallFile(path, kLANConnectionFileLimit);
  if (!bytes) {
    logLine("lan connection: import refused", "reason", "file");
    return app::ErrConnectionFileNotValid;
  }
  auto conn = lanclient::ParseConnection(*bytes);
  // The raw text may carry an access token, so it is wiped before the parse result is looked at,
  // which covers the refusals too.
  base::SecureWipe(*bytes);
  if (!conn) {
    logLine("lan connection: import refused", "reason", "invalid");
    return app::ErrConnectionFileNotValid;
  }
  if (lockedKey("server")) {
    logLine("lan connection: import refused", "reason", "policy");
    return app::ErrLANPolicyLocksServer;
  }
  std::scoped_lock lock(mu_);
  bool other = otherServerLocked(*conn);
  // A locked token blocks only a change of server. For the same server the offer goes ahead, and
  // ConfirmLANImport leaves the file's token unused.
  if (other && lockedKey("access_token")) {
    logLine("lan connection: import refused", "reason", "policy");
    return app::ErrLANPolicyLocksToken;
  }
  std::string pin = effPinLocked();
  lanImport imp;
  // While the secrets are not loaded, it is unknown whether a token exists, so the offer announces
  // a loss as if there were one.
  imp.drops = other && !conn->HasToken() && (tokenSet_ || !secretsLoaded_);
  imp.pinDiffers = !pin.empty() && !conn->TLSFingerprint.empty() && importPinLocked(*conn) != pin;
  // Every offer gets a new number, so a confirm or cancel meant for a replaced offer no longer
  // matches.
  imp.seq = ++impSeq_;
  imp.conn = std::move(*conn);
  imp_ = std::move(imp);
  publishLocked();
  return base::Ok();
}

void LANController::CancelLANImport(uint64_t offer) {
  std::scoped_lock lock(mu_);
  if (imp_ && imp_->seq == offer) {
    imp_.reset();
    publishLocked();
  }
}

void LANController::clearClientStateLocked() {
  extra_.clear();
  extraLocal_.clear();
  declined_.clear();
  // The sequence number is carried over the reset, so it does not start again from its default.
  uint64_t seq = client_.test.Seq;
  client_.test = {};
  client_.test.Seq = seq;
  client_.pending.clear();
  client_.pendingAddr.clear();
  client_.source.clear();
  client_.candidates.clear();
  client_.importMismatch = false;
}

// Undoes completed writes, last one first. An entry whose stored value is no longer the one
// written here is skipped, and a failed restore is logged without stopping the others.
void LANController::restoreLocked(const std::vector<lanSaved>& saves) {
  for (auto it = saves.rbegin(); it != saves.rend(); ++it) {
    if (!it->done || storedLocked(it->key) != it->wrote) continue;
    if (!save(it->key, it->old)) logLine("lan connection: restore failed", "reason", "settings");
  }
}

void LANController::afterImport() { callHooks(true); }

// Works in steps: claim the offer and clear the token in memory, delete the old stored token,
// write the settings, store the new token. Deleting before writing means a failed delete leaves
// the settings untouched. The lock is released around the secret store calls and before the hooks
// run.
base::Result<void> LANController::ConfirmLANImport(uint64_t offer) {
  if (lockedKey("server")) return app::ErrLANPolicyLocksServer;
  bool tokenLocked = lockedKey("access_token");
  lanclient::Connection conn;
  bool other = false, setToken = false;
  lanclient::Token oldTok;
  bool oldSet = false, oldLoaded = false;
  {
    std::scoped_lock lock(mu_);
    if (!imp_ || imp_->seq != offer) return app::ErrLANValueNotValid;
    // Worked out again, because the stored server may have changed since the file was read.
    other = otherServerLocked(imp_->conn);
    if (tokenLocked && other) {
      imp_.reset();
      publishLocked();
      logLine("lan connection: import refused", "reason", "policy");
      return app::ErrLANPolicyLocksToken;
    }
    setToken = imp_->conn.HasToken() && !tokenLocked;
    // Returns before the offer is consumed, so the user can still confirm or cancel it.
    if (setToken && !cfg_.Secrets) return app::ErrSecretStoreUnavailable;
    conn = std::move(imp_->conn);
    imp_.reset();
    oldTok = tok_;
    oldSet = tokenSet_;
    oldLoaded = secretsLoaded_;
    if (other || setToken) {
      tok_ = lanclient::Token();
      tokenSet_ = false;
      secretsLoaded_ = true;
    }
    publishLocked();
  }
  auto restoreToken = [&] {
    std::scoped_lock lock(mu_);
    tok_ = oldTok;
    tokenSet_ = oldSet;
    secretsLoaded_ = oldLoaded;
    publishLocked();
  };
  if (other && cfg_.Secrets) {
    auto d = cfg_.Secrets->Delete(lanclient::kTokenService, lanclient::kTokenAccount);
    // No stored token is as good as a deleted one; any other error ends the import with the token
    // state put back.
    if (!d && !base::Is(d.error(), platform::secrets::ErrNotFound)) {
      restoreToken();
      logLine("lan connection: import failed", "reason", "secret-store");
      return secretFailure(d.error());
    }
  }
  std::string address = conn.Server;
  if (auto norm = lanclient::ParseAddress(conn.Server)) address = *norm;
  if (other) {
    std::unique_lock lock(mu_);
    // Keys locked by policy are left out of the list, so they are neither written nor restored.
    std::vector<lanSaved> saves = {{.key = "lan.server", .wrote = address}};
    if (!lockedKey("allow_http")) {
      saves.push_back({.key = "lan.allowHTTP", .wrote = conn.AllowHTTP ? "true" : "false"});
    }
    if (!lockedKey("tls_fingerprint")) {
      saves.push_back({.key = "lan.pin", .wrote = conn.TLSFingerprint});
    }
    base::Error failed;
    for (lanSaved& s : saves) {
      s.old = storedLocked(s.key);
      // The failing entry keeps done at false, so restoreLocked touches only the writes before it.
      if (auto r = save(s.key, s.wrote); !r) {
        failed = r.error();
        break;
      }
      s.done = true;
    }
    if (failed) {
      restoreLocked(saves);
      clearClientStateLocked();
      publishLocked();
      lock.unlock();
      logLine("lan connection: import failed", "reason", "settings");
      afterImport();
      return failed;
    }
    clearClientStateLocked();
    importCheck_.reset();
    applyGateLocked();
    publishLocked();
  }
  base::Result<void> set = base::Ok();
  if (setToken) {
    set = cfg_.Secrets->Set(lanclient::kTokenService, lanclient::kTokenAccount,
                            base::Secret(conn.AccessToken.Reveal()));
  }
  {
    std::scoped_lock lock(mu_);
    if (set) {
      if (setToken) {
        tok_ = conn.AccessToken;
        tokenSet_ = true;
        secretsLoaded_ = true;
      }
    } else if (!other) {
      tok_ = oldTok;
      tokenSet_ = oldSet;
      secretsLoaded_ = oldLoaded;
    }
    // A new server's settings stand even when storing its token failed, so its identity is still
    // checked. A file without an identity clears any earlier check.
    if (set || other) {
      if (!conn.ServerID.empty()) {
        importCheck_ = lanImportCheck{address, conn.ServerID};
      } else {
        importCheck_.reset();
      }
    }
    publishLocked();
  }
  conn.AccessToken = lanclient::Token();
  if (set) {
    logLine("lan connection: imported", "token", setToken ? "true" : "false");
    afterImport();
    return base::Ok();
  }
  logLine("lan connection: import failed", "reason", "secret-store");
  if (other) afterImport();
  return secretFailure(set.error());
}

// A valid identity is noted for any address. The pending check is used up by the first valid
// answer from the imported server; other addresses and invalid identities leave it waiting.
void LANController::checkImportLocked(const std::string& address, const std::string& serverID) {
  bool valid = validServerID(serverID);
  if (valid) {
    client_.infoAddr = address;
    client_.infoID = serverID;
  }
  if (!importCheck_ || !sameLANServer(importCheck_->address, address)) return;
  if (!valid) return;
  client_.importMismatch = serverID != importCheck_->serverID;
  importCheck_.reset();
}

}  // namespace sonavel::shell
