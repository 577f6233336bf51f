/*
 * Keeps the LAN client settings as strings in stored_, lays the administrator's policy locks over
 * them, and turns the result into gate rules, a trust request and a published snapshot. A settings
 * command checks its lock and value first; under mu_ it then saves, re-applies the gate and
 * publishes. Stopping internet playback and calling the loop's hooks wait until mu_ is released,
 * because both paths take that non-recursive mutex themselves. Methods ending in Locked are called
 * with mu_ held, as are save and storedBool. Load fills stored_ from the settings store, while
 * ensureSecrets resolves the token later, on demand.
 */
#include "shell/lan/lansettings.h"

#include <algorithm>
#include <cctype>

#include "app/app.h"
#include "base/url/url.h"
#include "lanclient/discover.h"
#include "lanclient/token.h"
#include "metadata/text/text.h"
#include "shell/lan/lanconn.h"

namespace sonavel::shell {
namespace {

std::string lower(std::string s) {
  // The cast to unsigned char matters: tolower has undefined behaviour for negative values, which
  // a plain char can hold for non-ASCII bytes.
  for (char& ch : s) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  return s;
}

// Narrows the view from both ends and copies once at the end; blank input gives an empty string,
// which the setters take as "clear this setting".
std::string trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return std::string(s);
}

constexpr std::string_view kTrue = "true";

// The keys that change where and how the server is reached.
bool reachKey(const std::string& key) {
  // The pin and offline mode are left out on purpose of the result: changing them keeps the
  // candidates and the last test, which resetViewLocked would wipe.
  return key == "lan.server" || key == "lan.srvName" || key == "lan.mdns" || key == "lan.allowHTTP";
}

}  // namespace

// ---- the App port ----

void AppLAN::SetLANLibrary(std::shared_ptr<app::LANLibrary> lib) {
  a_.SetLANLibrary(std::move(lib));
}
void AppLAN::SetLANServerState(const app::LANServerState& state) { a_.SetLANServerState(state); }
void AppLAN::SetLANSettings(const app::LANSettings& settings) { a_.SetLANSettings(settings); }
bool AppLAN::StopInternetPlayback() { return a_.StopInternetPlayback(); }

// ---- free helpers ----

std::string gateHostPort(std::string_view address) {
  // An unparsable address gives an empty key, and the callers here skip empty keys, so it never
  // becomes a gate entry.
  auto norm = lanclient::ParseAddress(address);
  if (!norm) return {};
  auto u = base::url::Parse(*norm);
  if (!u) return {};
  std::string host = lower(u->Hostname());
  std::string port = u->Port();
  if (port.empty()) port = u->scheme == "http" ? "80" : "443";
  // A colon in the host means an IPv6 literal; without brackets its last group could not be told
  // from the port. Host ::1 over http with no port gives "[::1]:80".
  if (host.find(':') != std::string::npos) host = "[" + host + "]";
  return host + ":" + port;
}

// Works on its by-value copy, so the caller's record keeps its raw texts unless the result is
// assigned back.
lanclient::Track cleanLANTrack(lanclient::Track t) {
  using metadata::text::Clean;
  t.title = Clean(t.title);
  t.artist = Clean(t.artist);
  t.album = Clean(t.album);
  t.albumArtist = Clean(t.albumArtist);
  t.genre = Clean(t.genre);
  t.codec = Clean(t.codec);
  t.unsupportedReason = Clean(t.unsupportedReason);
  t.fileName = Clean(t.fileName);
  return t;
}

lanclient::Album cleanLANAlbum(lanclient::Album a) {
  using metadata::text::Clean;
  a.title = Clean(a.title);
  a.artist = Clean(a.artist);
  a.genre = Clean(a.genre);
  return a;
}

lanclient::Channel cleanLANChannel(lanclient::Channel c) {
  using metadata::text::Clean;
  c.name = Clean(c.name);
  c.description = Clean(c.description);
  c.mode = Clean(c.mode);
  // The track now playing is optional; when present it goes through the same cleaning as a library
  // track.
  if (c.now) c.now = cleanLANTrack(*c.now);
  return c;
}

// ---- construction ----

std::shared_ptr<LANController> NewLANController(LANConfig cfg) {
  // Uses new directly because the constructor is private and make_shared could not reach it; this
  // function is a friend.
  auto c = std::shared_ptr<LANController>(new LANController());
  c->self_ = c;
  c->cfg_ = std::move(cfg);
  c->gateKeep_ = c->cfg_.Gate;
  // gate_ is a plain pointer, so gateKeep_ holds a configured gate alive for as long as the
  // controller. The process-wide gate needs no owner.
  c->gate_ = c->gateKeep_ ? c->gateKeep_.get() : &netgate::ProcessGate();
  if (c->cfg_.Browse) {
    // The controller owns the browse state, and the browse state is handed these hooks. Capturing
    // a shared pointer would form a cycle that keeps both alive, hence the weak one.
    std::weak_ptr<LANController> weak = c;
    c->cfg_.Browse->SetHooks(
        [weak] {
          if (auto s = weak.lock()) s->Retry();
        },
        [weak](bool accept, const std::string& address,
               const std::string& fingerprint) -> base::Result<void> {
          auto s = weak.lock();
          // With the controller gone there is no pending fingerprint left, so the answer gets the
          // same error as an acceptance with nothing pending.
          if (!s) return app::ErrNoFingerprintToAccept;
          return s->AnswerTrust(accept, address, fingerprint);
        });
  }
  return c;
}

LANController::~LANController() = default;

// ---- policy ----

bool LANController::policyValid() const {
  // Only a policy that was read counts. An invalid one locks nothing and supplies no values, just
  // like an absent one; the snapshot still reports the difference.
  return cfg_.Policy.State == lanclient::PolicyState::kRead;
}

bool LANController::lockedKey(std::string_view policyKey) const {
  return policyValid() && cfg_.Policy.Policy.Locked(policyKey);
}

// A missing key reads as an empty string, so the callers cannot tell "never set" from "cleared".
std::string LANController::storedLocked(const std::string& key) const {
  auto it = stored_.find(key);
  return it == stored_.end() ? std::string() : it->second;
}

// Only the exact text "true" is on; a missing key, "1" or "TRUE" reads as off.
bool LANController::storedBool(const std::string& key) const { return storedLocked(key) == kTrue; }

std::string LANController::effServerLocked() const {
  // An unlocked policy server is a default, a locked one an order. With a.lan stored and b.lan in
  // the policy, the result is a.lan when unlocked and b.lan when locked.
  std::string s = lockedKey("server") ? std::string() : storedLocked("lan.server");
  if (!s.empty()) return s;
  return policyValid() ? cfg_.Policy.Policy.Server : std::string();
}

std::string LANController::effPinLocked() const {
  // Unlike the server, an unlocked policy fingerprint is not used as a default: without the lock
  // only the stored pin counts, even when it is empty.
  if (lockedKey("tls_fingerprint")) return cfg_.Policy.Policy.TLSFingerprint;
  return storedLocked("lan.pin");
}

bool LANController::policyTokenLocked() const {
  // Needs both the lock and a non-empty token, so a lock on its own does not make the snapshot
  // report a token as set.
  return lockedKey("access_token") && !cfg_.Policy.Policy.AccessToken.IsZero();
}

// ---- load, snapshot, gate ----

void LANController::Load() {
  std::map<std::string, std::string> all = cfg_.Store->Settings();
  std::function<void()> onInput;
  {
    std::scoped_lock lock(mu_);
    // Rebuilds the cache from the device's LAN keys alone; keys absent from the store stay absent
    // here and read as empty.
    stored_.clear();
    for (std::string_view k : kLANDeviceKeys) {
      auto it = all.find(std::string(k));
      if (it != all.end()) stored_[it->first] = it->second;
    }
    // Clearing secretsLoaded_ along with the token makes the next ensureSecrets resolve it afresh.
    // Until then the snapshot shows a token only if the policy supplies one.
    tokenSet_ = false;
    tok_ = lanclient::Token();
    secretsLoaded_ = false;
    // The gate comes before the snapshot, because applyGateLocked computes the offlineNow_ that
    // the snapshot reports.
    applyGateLocked();
    publishLocked();
    onInput = onInput_;
  }
  if (onInput) onInput();
}

bool LANController::Offline() {
  std::scoped_lock lock(mu_);
  return offlineNow_;
}

void LANController::ReloadStars() {
  if (cfg_.Browse) cfg_.Browse->ReloadStars();
}

void LANController::SetServerSnapshot(std::function<app::LANServerSettings()> fn) {
  std::scoped_lock lock(mu_);
  serverSnap_ = std::move(fn);
  publishLocked();
}

base::Result<void> LANController::save(const std::string& key, const std::string& value) {
  // The store is written first: if it fails, this returns before the cache changes, so stored_
  // never holds a value the store refused.
  SONAVEL_RETURN_IF_ERROR(cfg_.Store->SetSetting(key, value));
  stored_[key] = value;
  return base::Ok();
}

// Sends the trust request and the snapshot from the same locked state, so the two agree. Either
// receiver may be null.
void LANController::publishLocked() {
  if (cfg_.Browse) cfg_.Browse->SetTrust(trustLocked());
  if (cfg_.App) cfg_.App->SetLANSettings(snapshotLocked());
}

app::LANSettings LANController::snapshotLocked() const {
  app::LANSettings s;
  app::LANClientSettings& c = s.Client;
  const lanclient::Policy& p = cfg_.Policy.Policy;
  // Shows the policy's value for a locked setting and the user's own otherwise. An unlocked policy
  // server is therefore not shown in Server, although effServerLocked would use it.
  auto text = [&](std::string_view pk, const std::string& key, const std::string& pv) {
    return lockedKey(pk) ? pv : storedLocked(key);
  };
  auto flag = [&](std::string_view pk, const std::string& key, bool pv) {
    return lockedKey(pk) ? pv : storedBool(key);
  };
  c.Server = text("server", "lan.server", p.Server);
  c.AllowHTTP = flag("allow_http", "lan.allowHTTP", p.AllowHTTP);
  c.Pin = text("tls_fingerprint", "lan.pin", p.TLSFingerprint);
  c.MDNS = flag("mdns_browse", "lan.mdns", p.MDNSBrowse);
  c.SRVName = text("dns_srv_name", "lan.srvName", p.DNSSRVName);
  c.Offline = flag("offline", "lan.offline", p.Offline);
  c.TokenSet = tokenSet_ || policyTokenLocked();
  c.OfflineEffective = offlineNow_;
  c.Locked = {.Server = lockedKey("server"),
              .AllowHTTP = lockedKey("allow_http"),
              .Pin = lockedKey("tls_fingerprint"),
              .Token = lockedKey("access_token"),
              .MDNS = lockedKey("mdns_browse"),
              .SRVName = lockedKey("dns_srv_name"),
              .Offline = lockedKey("offline")};
  switch (cfg_.Policy.State) {
    case lanclient::PolicyState::kRead:
      c.Policy = "valid";
      break;
    case lanclient::PolicyState::kInvalid:
      c.Policy = "invalid";
      break;
    // Any state other than read or invalid is reported as "absent".
    default:
      c.Policy = "absent";
  }
  c.PendingFingerprint = client_.pending;
  c.Test = client_.test;
  c.Candidates = client_.candidates;
  c.Channels = client_.channels;
  c.Discovering = client_.discovering;
  c.Source = client_.source;
  c.ImportMismatch = client_.importMismatch;
  c.OfflineStopSeq = stopSeq_;
  // Offers the import for display without the token itself: only whether the file has one is
  // published.
  if (imp_) {
    c.Import = std::make_shared<const app::LANImportOffer>(
        app::LANImportOffer{.Seq = imp_->seq,
                            .ServerName = imp_->conn.ServerName,
                            .Server = imp_->conn.Server,
                            .Fingerprint = imp_->conn.TLSFingerprint,
                            .AllowHTTP = imp_->conn.AllowHTTP,
                            .HasToken = imp_->conn.HasToken(),
                            .DropsToken = imp_->drops,
                            .PinDiffers = imp_->pinDiffers});
  }
  // Runs with mu_ held, so the function given to SetServerSnapshot must not call back into
  // anything that takes this lock.
  if (serverSnap_) s.Server = serverSnap_();
  return s;
}

std::shared_ptr<const app::LANTrust> LANController::trustLocked() const {
  // Null means no trust sheet. A declined fingerprint stays pending for the settings page but
  // stops asking; a different fingerprint asks again.
  if (client_.pending.empty() || client_.pending == declined_) return nullptr;
  auto t = std::make_shared<app::LANTrust>();
  t->Fingerprint = client_.pending;
  t->Address = client_.pendingAddr;
  t->ServerName = client_.test.ServerName;
  if (t->ServerName.empty()) {
    // When the test gave no server name, the host of the pending address is used, then that of the
    // effective server. If neither parses, the name stays empty.
    for (const std::string& a : {client_.pendingAddr, effServerLocked()}) {
      if (a.empty()) continue;
      auto norm = lanclient::ParseAddress(a);
      if (!norm) continue;
      auto u = base::url::Parse(*norm);
      if (!u) continue;
      t->ServerName = u->Hostname();
      break;
    }
  }
  return t;
}

bool LANController::configuredLocked() const {
  if (!effServerLocked().empty()) return true;
  std::string srv =
      lockedKey("dns_srv_name") ? cfg_.Policy.Policy.DNSSRVName : storedLocked("lan.srvName");
  if (!srv.empty()) return true;
  bool mdns = lockedKey("mdns_browse") ? cfg_.Policy.Policy.MDNSBrowse : storedBool("lan.mdns");
  if (mdns) return true;
  // The lock alone counts here, even when the policy's token is empty, unlike in
  // policyTokenLocked.
  return lockedKey("access_token");
}

bool LANController::configured() {
  std::scoped_lock lock(mu_);
  return configuredLocked();
}

void LANController::ensureSecrets() {
  {
    std::scoped_lock lock(mu_);
    if (secretsLoaded_) return;
    // With neither a secret store nor a policy token there is nothing to resolve, so it is marked
    // done and later calls return at once.
    if (!cfg_.Secrets && !policyTokenLocked()) {
      secretsLoaded_ = true;
      return;
    }
  }
  // The store is read without mu_, so a slow secret service does not hold up other commands. An
  // unread policy is replaced by an empty one.
  lanclient::Policy p = policyValid() ? cfg_.Policy.Policy : lanclient::Policy{};
  lanclient::Token t;
  if (cfg_.Secrets) {
    lanclient::PlatformSecretStore store(*cfg_.Secrets);
    t = lanclient::ResolveToken(&store, p);
  } else {
    t = lanclient::ResolveToken(nullptr, p);
  }
  std::scoped_lock lock(mu_);
  // Checked again because SetLANToken or ForgetLANToken may have finished during the unlocked
  // read; their newer token must not be overwritten by this older result.
  if (secretsLoaded_) return;
  tokenSet_ = !t.IsZero();
  tok_ = std::move(t);
  secretsLoaded_ = true;
  publishLocked();
}

void LANController::applyGateLocked() {
  std::vector<std::string> lib;
  std::vector<std::string> configured;
  // A server lock keeps the user's stored server out of the gate. Without it, both the stored and
  // the policy server are let in.
  if (!lockedKey("server")) {
    if (std::string k = gateHostPort(storedLocked("lan.server")); !k.empty()) {
      lib.push_back(k);
      configured.push_back(k);
    }
  }
  if (policyValid()) {
    if (std::string k = gateHostPort(cfg_.Policy.Policy.Server); !k.empty()) {
      lib.push_back(k);
      configured.push_back(k);
    }
  }
  lib.insert(lib.end(), extra_.begin(), extra_.end());
  std::vector<std::string> local;
  for (const std::string& k : extraLocal_) {
    // A configured server is not restricted to local-only merely because discovery found it too:
    // with music.lan:443 in both lists, it stays off the local one.
    if (std::find(configured.begin(), configured.end(), k) == configured.end()) local.push_back(k);
  }
  gate_->SetLibrary(lib);
  gate_->SetLocalOnly(local);
  offlineNow_ = lockedKey("offline") ? cfg_.Policy.Policy.Offline : storedBool("lan.offline");
  gate_->SetOffline(offlineNow_);
}

std::function<void()> LANController::allowHost(const std::string& address, bool localOnly) {
  std::string key = gateHostPort(address);
  if (key.empty()) return [] {};
  std::scoped_lock lock(mu_);
  // Someone else already added this host, so the undo does nothing; otherwise finishing this use
  // would remove the entry under the earlier one.
  if (std::find(extra_.begin(), extra_.end(), key) != extra_.end()) return [] {};
  extra_.push_back(key);
  if (localOnly) extraLocal_.insert(key);
  applyGateLocked();
  // The undo captures the bare controller pointer and takes mu_, so it must run while the
  // controller exists and without that lock held.
  return [this, key] {
    std::scoped_lock lock(mu_);
    extra_.erase(std::remove(extra_.begin(), extra_.end(), key), extra_.end());
    extraLocal_.erase(key);
    applyGateLocked();
  };
}

void LANController::setDiscovered(const std::string& address, bool localOnly) {
  std::scoped_lock lock(mu_);
  // Replaces whatever was discovered or allowed before, so at most one extra host remains; an
  // address that does not parse leaves none.
  extra_.clear();
  extraLocal_.clear();
  if (std::string key = gateHostPort(address); !key.empty()) {
    extra_.push_back(key);
    if (localOnly) extraLocal_.insert(key);
  }
  applyGateLocked();
}

// ---- client settings ----

void LANController::resetViewLocked(bool withImportCheck) {
  extra_.clear();
  extraLocal_.clear();
  declined_.clear();
  // The test's sequence number survives the wipe, so clearing the view does not restart the count.
  uint64_t seq = client_.test.Seq;
  client_.test = {};
  client_.test.Seq = seq;
  client_.pending.clear();
  client_.pendingAddr.clear();
  client_.source.clear();
  client_.candidates.clear();
  client_.importMismatch = false;
  if (withImportCheck) importCheck_.reset();
}

void LANController::stopInternetPlayback() {
  // The App is asked before mu_ is taken. The counter moves only when something was really
  // stopped, and the snapshot carries it as OfflineStopSeq.
  if (!cfg_.App || !cfg_.App->StopInternetPlayback()) return;
  std::scoped_lock lock(mu_);
  ++stopSeq_;
  publishLocked();
}

void LANController::callHooks(bool reset) {
  std::function<void()> onInput, onReset;
  {
    // Copies the hooks under the lock and calls them after it, so a hook may use the controller
    // without deadlock. The reset hook runs before the input hook.
    std::scoped_lock lock(mu_);
    onInput = onInput_;
    onReset = onReset_;
  }
  if (reset && onReset) onReset();
  if (onInput) onInput();
}

base::Result<void> LANController::setClientSetting(std::string_view policyKey,
                                                   const std::string& key,
                                                   const std::string& value) {
  if (lockedKey(policyKey)) return app::ErrLANSettingLocked;
  bool wentOffline = false;
  bool reset = reachKey(key);
  {
    std::scoped_lock lock(mu_);
    SONAVEL_RETURN_IF_ERROR(save(key, value));
    // A pending fingerprint belongs to the old server or pin. The pin needs this step because it
    // is no reach key and so skips resetViewLocked.
    if (key == "lan.server" || key == "lan.pin") {
      client_.pending.clear();
      client_.pendingAddr.clear();
    }
    if (reset) resetViewLocked(true);
    // Only the change from online to offline stops playback; setting offline to "true" again
    // leaves before true and stops nothing.
    bool before = offlineNow_;
    applyGateLocked();
    wentOffline = !before && offlineNow_;
    publishLocked();
  }
  if (wentOffline) stopInternetPlayback();
  callHooks(reset);
  return base::Ok();
}

base::Result<void> LANController::SetLANServer(const std::string& address) {
  // Checked ahead of the address, so a locked setting reports the lock even for invalid text;
  // setClientSetting would only check it afterwards.
  if (lockedKey("server")) return app::ErrLANSettingLocked;
  std::string t = trim(address);
  std::string stored;
  if (!t.empty()) {
    // A bare host is taken as HTTPS, so plain HTTP must be typed out as a scheme. Empty input
    // skips this block and clears the server.
    if (t.find("://") == std::string::npos) t = "https://" + t;
    auto norm = lanclient::ParseAddress(t);
    if (!norm) return app::ErrLANValueNotValid;
    stored = *norm;
  }
  return setClientSetting("server", "lan.server", stored);
}

base::Result<void> LANController::SetLANAllowHTTP(bool on) {
  return setClientSetting("allow_http", "lan.allowHTTP", on ? "true" : "false");
}

base::Result<void> LANController::SetLANMDNS(bool on) {
  return setClientSetting("mdns_browse", "lan.mdns", on ? "true" : "false");
}

base::Result<void> LANController::SetLANSRVName(const std::string& name) {
  if (lockedKey("dns_srv_name")) return app::ErrLANSettingLocked;
  std::string t = trim(name);
  if (!t.empty() && !lanclient::ValidSRVName(t)) return app::ErrLANValueNotValid;
  return setClientSetting("dns_srv_name", "lan.srvName", t);
}

base::Result<void> LANController::SetLANOffline(bool on) {
  return setClientSetting("offline", "lan.offline", on ? "true" : "false");
}

base::Result<void> LANController::ClearLANPin() {
  return setClientSetting("tls_fingerprint", "lan.pin", "");
}

namespace {

base::Result<void> secretError(const base::Error& err) {
  // Only input the store rejects is blamed on the value; every other failure is reported as the
  // store being unavailable.
  if (base::Is(err, platform::secrets::ErrInvalidInput)) return app::ErrLANValueNotValid;
  return app::ErrSecretStoreUnavailable;
}

}  // namespace

base::Result<void> LANController::SetLANToken(const std::string& token) {
  if (lockedKey("access_token")) return app::ErrLANSettingLocked;
  if (token.empty()) return ForgetLANToken();
  if (!lanclient::ValidToken(token)) return app::ErrLANValueNotValid;
  if (!cfg_.Secrets) return app::ErrSecretStoreUnavailable;
  // The token goes to the secret store, never through save. It is written before the cache, so a
  // failure leaves the current token in use.
  if (auto r = cfg_.Secrets->Set(lanclient::kTokenService, lanclient::kTokenAccount,
                                 base::Secret(std::string_view(token)));
      !r) {
    return secretError(r.error());
  }
  {
    std::scoped_lock lock(mu_);
    tokenSet_ = true;
    secretsLoaded_ = true;
    tok_ = lanclient::Token(token);
    publishLocked();
  }
  callHooks(false);
  return base::Ok();
}

base::Result<void> LANController::ForgetLANToken() {
  if (lockedKey("access_token")) return app::ErrLANSettingLocked;
  if (!cfg_.Secrets) return app::ErrSecretStoreUnavailable;
  // Deleting a token that is not there counts as success, so forgetting twice works and still
  // clears the cached copy.
  if (auto r = cfg_.Secrets->Delete(lanclient::kTokenService, lanclient::kTokenAccount);
      !r && !base::Is(r.error(), platform::secrets::ErrNotFound)) {
    return secretError(r.error());
  }
  {
    std::scoped_lock lock(mu_);
    tokenSet_ = false;
    tok_ = lanclient::Token();
    secretsLoaded_ = true;
    publishLocked();
  }
  callHooks(false);
  return base::Ok();
}

// ---- trust sheet and retry ----

base::Result<void> LANController::AnswerTrust(bool accept, const std::string& address,
                                              const std::string& fingerprint) {
  std::string pending, pendingAddr;
  {
    std::scoped_lock lock(mu_);
    // Both address and fingerprint must match what is pending now, since the sheet may have been
    // answered after the server or its certificate changed.
    bool match = !client_.pending.empty() && fingerprint == client_.pending &&
                 address == client_.pendingAddr;
    if (!match) {
      // Publishes again so that the sheet shows the current state. A stale refusal is harmless and
      // succeeds; a stale acceptance gets an error.
      publishLocked();
      if (!accept) return base::Ok();
      if (!client_.pending.empty()) return app::ErrFingerprintChanged;
      return app::ErrNoFingerprintToAccept;
    }
    if (!accept) {
      declined_ = client_.pending;
      publishLocked();
      return base::Ok();
    }
    pending = client_.pending;
    pendingAddr = client_.pendingAddr;
  }
  return acceptFingerprint(pending, pendingAddr);
}

void LANController::Retry() {
  std::shared_ptr<lanConn> c;
  {
    std::scoped_lock lock(mu_);
    // Takes a reference under the lock and triggers after it, so the connection object stays alive
    // for the call. Before a connection exists this does nothing.
    c = conn_;
  }
  if (c) c->trigger();
}

// ---- the early gate ----

void ApplyEarlyGate(netgate::Gate& gate, const std::map<std::string, std::string>& vals,
                    const lanclient::PolicyResult& policy) {
  // Only the policy, the gate and the stored values are set, which is all applyGateLocked needs;
  // with no extra hosts, just configured servers are let in. The lock is declared after the
  // controller, so it is released before the mutex is destroyed.
  LANController c;
  c.cfg_.Policy = policy;
  c.gate_ = &gate;
  std::scoped_lock lock(c.mu_);
  for (std::string_view k : kLANDeviceKeys) {
    auto it = vals.find(std::string(k));
    if (it != vals.end()) c.stored_[it->first] = it->second;
  }
  c.applyGateLocked();
}

}  // namespace sonavel::shell
