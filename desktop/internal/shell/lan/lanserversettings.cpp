// The server section of the LAN settings page: the configuration file, the
// server's access token, the generated certificate pair, the fingerprint,
// reading a music daemon configuration, and the export for a system-wide
// install. Secret bytes (token, key) are wiped after use on every path.
#include <algorithm>
#include <cctype>
#include <filesystem>

#include "base/crypto/random.h"
#include "base/encoding.h"
#include "base/files/files.h"
#include "lanserver/tlscert/tlscert.h"
#include "shell/lan/lanserver.h"
#include "shell/lan/lansettings.h"

namespace sonavel::shell {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
// Carries out the settings page's server commands. A command that changes the set-up or the token
// holds op from start to end, while mu guards only short reads and writes of the shared fields.
// Files and the secret store are written first, then the fields in memory change, then a server
// that needs it is restarted and the new state published. Two configurations are kept: cfg is what
// the page shows and may be a draft, valid is the last complete one.
constexpr auto kStopWait = 800ms;
namespace secrets = platform::secrets;

std::string trimSlashes(std::string s) {
  auto sp = [](unsigned char ch) { return std::isspace(ch) != 0; };
  while (!s.empty() && sp(static_cast<unsigned char>(s.front()))) s.erase(s.begin());
  while (!s.empty() && sp(static_cast<unsigned char>(s.back()))) s.pop_back();
  std::replace(s.begin(), s.end(), '\\', '/');
  return s;
}

// A letter, a colon and nothing but slashes after it.
bool driveRoot(std::string_view s) {
  if (s.size() < 2 || !std::isalpha(static_cast<unsigned char>(s[0])) || s[1] != ':') return false;
  // all_of is true for an empty range, so "C:" counts as a root just as "C:/" does, while
  // "C:/Music" does not.
  return std::all_of(s.begin() + 2, s.end(), [](char ch) { return ch == '/'; });
}

std::string lower(std::string s) {
  for (char& ch : s) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  return s;
}

}  // namespace

// ---- conversions ----

lanserver::config::Config appToConfig(const app::LANServerConfig& a) {
  lanserver::config::Config c;
  c.ServerName = a.ServerName;
  c.MPDConf = a.MPDConf;
  c.MusicRoot = a.MusicRoots;
  c.MPDDatabase = a.MPDDatabase;
  c.MPDPlaylists = a.MPDPlaylists;
  c.AllowOutsideSymlinks = a.AllowOutsideSymlinks;
  c.Listen = a.Listen;
  c.ListenHTTP = a.ListenHTTP;
  c.TLSCert = a.TLSCert;
  c.TLSKey = a.TLSKey;
  // A null Limits leaves ClientLimits unset, which keeps "no limits given" apart from limits of
  // zero; configToApp does the same in reverse.
  if (a.Limits) {
    c.ClientLimits = lanserver::config::ClientLimits{
        .RequestsPerSecond = a.Limits->RequestsPerSecond, .ParallelAudio = a.Limits->ParallelAudio};
  }
  c.MDNSAnnounce = a.MDNSAnnounce;
  c.MaxConnections = a.MaxConnections;
  // The page knows only on and off. configToApp reads every charset other than "off" as repair on,
  // and that comes back here as an empty string.
  c.LegacyTagCharset = a.LegacyTagRepairOff ? "off" : "";
  c.AllowedHosts = a.AllowedHosts;
  for (const app::LANServerChannel& ch : a.Channels) {
    c.Channels.push_back({.ID = ch.ID,
                          .Name = ch.Name,
                          .Description = ch.Description,
                          .Mode = ch.Mode,
                          .Shuffle = ch.Shuffle,
                          .Folder = ch.Folder,
                          .Playlist = ch.Playlist,
                          .Search = ch.Search});
  }
  return c;
}

app::LANServerConfig configToApp(const lanserver::config::Config& c) {
  app::LANServerConfig a;
  a.ServerName = c.ServerName;
  a.MPDConf = c.MPDConf;
  a.MusicRoots = c.MusicRoot;
  a.MPDDatabase = c.MPDDatabase;
  a.MPDPlaylists = c.MPDPlaylists;
  a.AllowOutsideSymlinks = c.AllowOutsideSymlinks;
  a.Listen = c.Listen;
  a.ListenHTTP = c.ListenHTTP;
  a.TLSCert = c.TLSCert;
  a.TLSKey = c.TLSKey;
  if (c.ClientLimits) {
    a.Limits = std::make_shared<const app::LANServerLimits>(app::LANServerLimits{
        .RequestsPerSecond = static_cast<int>(c.ClientLimits->RequestsPerSecond),
        .ParallelAudio = static_cast<int>(c.ClientLimits->ParallelAudio)});
  }
  a.MDNSAnnounce = c.MDNSAnnounce;
  a.MaxConnections = static_cast<int>(c.MaxConnections);
  a.LegacyTagRepairOff = c.LegacyTagCharset == "off";
  a.AllowedHosts = c.AllowedHosts;
  for (const lanserver::config::Channel& ch : c.Channels) {
    a.Channels.push_back({.ID = ch.ID,
                          .Name = ch.Name,
                          .Description = ch.Description,
                          .Mode = ch.Mode,
                          .Shuffle = ch.Shuffle,
                          .Folder = ch.Folder,
                          .Playlist = ch.Playlist,
                          .Search = ch.Search});
  }
  return a;
}

// ---- helpers ----

base::Result<void> writeFileAtomic(const std::string& path, std::string_view bytes, mode_t mode) {
  fs::path p(path);
  // A bare file name has no parent to create. Folders that are missing are made with mode 0700,
  // whatever mode the file itself gets.
  if (p.has_parent_path()) SONAVEL_RETURN_IF_ERROR(base::files::MkdirAll(p.parent_path(), 0700));
  return base::files::WriteAtomic(p, bytes, {.mode = mode, .tempPrefix = ".tmp-"});
}

// Answers true for a folder too broad to allow links into: an empty name, a file system or drive
// root, or the home folder itself. With home /home/user, "~" is refused and "~/Music" passes as
// /home/user/Music.
bool wideSymlinkFolder(const std::string& folder, const std::string& homeDir) {
  std::string f = trimSlashes(folder);
  if (f.empty() || driveRoot(f)) return true;
  std::string home = trimSlashes(homeDir);
  while (!home.empty() && home.back() == '/') home.pop_back();
  if (f == "~" || f.starts_with("~/")) {
    // Without a known home the tilde can't be resolved, so the folder is refused rather than let
    // through unchecked.
    if (home.empty()) return true;
    f = home + f.substr(1);
  }
  std::string clean = base::files::Clean(f);
  if (clean == "/" || clean == "." || driveRoot(clean)) return true;
  // Compared without regard to case, so /Home/User is also taken for /home/user.
  return !home.empty() && lower(clean) == lower(base::files::Clean(home));
}

base::Result<base::Secret> lanServerMode::newServerToken() {
  // 32 random bytes become 43 characters of unpadded URL-safe base64.
  SONAVEL_ASSIGN_OR_RETURN(base::Secret raw, base::crypto::RandomSecret(32));
  std::string text = base::Base64Encode(raw.RevealBytes(), base::kBase64RawUrl);
  return base::Secret::Take(std::move(text));
}

// The caller holds `op`.
base::Result<void> lanServerMode::rotateServerToken() {
  SONAVEL_ASSIGN_OR_RETURN(base::Secret token, newServerToken());
  // Every failure takes this way out: the code is recorded and published for the page before the
  // error returns. An empty error, used when there is no store, falls through to
  // ErrSecretStoreUnavailable.
  auto fail = [this](const base::Error& e) -> base::Error {
    setSaveErr("secret-store");
    c.publish();
    if (e && base::Is(e, secrets::ErrInvalidInput)) return app::ErrLANValueNotValid;
    return app::ErrSecretStoreUnavailable;
  };
  if (!o.Secrets) return fail({});
  // The store is written before tokenOn or the server is touched, so a failed write leaves both as
  // they were.
  if (auto r = o.Secrets->Set(kLANServerService, "access-token", token); !r) {
    return fail(r.error());
  }
  token.Wipe();
  bool runs = false;
  {
    std::scoped_lock lock(mu);
    tokenOn = true;
    saveErr.clear();
    runs = running != nullptr;
  }
  // Runs after mu is released but still under op. A stopped server isn't started by a new token.
  if (runs) restartLocked();
  c.publish();
  return base::Ok();
}

// Returns the certificate and key, with an empty code on success. Unless forced, a stored pair
// that fits together is reused, and a new one is made only when both halves are absent. A lone
// half or a mismatch gives "tls" instead of a silent replacement, since a new certificate would
// change the fingerprint other devices were given.
lanServerMode::pair lanServerMode::selfSigned(bool force) {
  pair out;
  if (!o.Secrets) {
    out.code = "secret-store";
    return out;
  }
  if (!force) {
    auto cert = base::files::ReadFile(certPath(), 1 << 20);
    auto key = o.Secrets->Get(kLANServerService, "tls-key");
    // A store that can't be read is not the same as a missing key; treating it so could lead to
    // overwriting a good one.
    if (!key && !base::Is(key.error(), secrets::ErrNotFound)) {
      out.code = "secret-store";
      return out;
    }
    if (!cert && !base::Is(cert.error(), base::files::ErrNotExist)) {
      out.code = "tls";
      return out;
    }
    if (cert && key) {
      if (lanserver::tlscert::FromPEM(*cert, key->Reveal())) {
        out.certPEM = std::move(*cert);
        out.keyPEM = std::move(*key);
        return out;
      }
      key->Wipe();
      out.code = "tls";
      return out;
    }
    if (cert || key) {
      if (key) key->Wipe();
      out.code = "tls";
      return out;
    }
  }
  auto gen = lanserver::tlscert::Generate(base::SystemClock().Now());
  if (!gen) {
    out.code = "tls";
    return out;
  }
  // The key goes in first: if the store refuses it, the certificate file on disk is still
  // untouched.
  if (!o.Secrets->Set(kLANServerService, "tls-key", gen->KeyPEM)) {
    gen->KeyPEM.Wipe();
    out.code = "secret-store";
    return out;
  }
  // The certificate is public, so the file may be readable by everyone; the key is kept only in
  // the secret store.
  if (!writeFileAtomic(certPath(), gen->CertPEM, 0644)) {
    gen->KeyPEM.Wipe();
    out.code = "tls";
    return out;
  }
  out.certPEM = std::move(gen->CertPEM);
  out.keyPEM = std::move(gen->KeyPEM);
  return out;
}

// ---- the page's commands ----

base::Result<void> LANController::SetLANServerConfig(const app::LANServerConfig& conf) {
  SONAVEL_ASSIGN_OR_RETURN(auto m, serverMode());
  // Held to the end, so that the files, the fields and the restart of one command can't interleave
  // with another's.
  std::scoped_lock opLock(m->op);
  auto refuse = [&](const base::ErrorId& e) -> base::Error {
    m->setSaveErr("config");
    publish();
    return e;
  };
  for (const std::string& f : conf.AllowOutsideSymlinks) {
    // One folder that is too wide refuses the whole set-up before anything is written.
    if (wideSymlinkFolder(f, m->home)) return refuse(app::ErrLANValueNotValid);
  }
  const lanserver::config::Config file = appToConfig(conf);
  if (!lanserver::config::Complete(file)) {
    // A set-up made one field at a time names its library only with its
    // last field: until then it is kept as a draft, which the page shows
    // and the server never starts from.
    auto draft = lanserver::config::EncodeDraft(file);
    if (!draft) return refuse(app::ErrLANValueNotValid);
    if (!writeFileAtomic(m->draftPath(), *draft, 0600)) return refuse(app::ErrFileNotWritten);
    {
      std::scoped_lock lock(m->mu);
      // Only cfg changes for a draft. valid keeps the last complete set-up, which connection
      // exports go on using.
      m->cfg = conf;
      m->saveErr.clear();
    }
    publish();
    return base::Ok();
  }
  auto text = lanserver::config::Encode(file, "");
  if (!text) return refuse(app::ErrLANValueNotValid);
  const std::string path = (fs::path(m->o.Dir) / "sonavel-server.toml").string();
  // Read before the file is overwritten, for the comparison below. A missing file counts as empty,
  // so a first save is seen as a change.
  std::string before = readSmallFile(path, 65536).value_or("");
  if (!writeFileAtomic(path, *text, 0600)) return refuse(app::ErrFileNotWritten);
  // The whole set-up replaces the draft; a draft left behind would come
  // back at the next start.
  std::error_code gone;
  // The error_code overload doesn't throw, and a draft that was never there is no error.
  fs::remove(m->draftPath(), gone);
  bool runs = false, on = false;
  {
    std::scoped_lock lock(m->mu);
    m->cfg = conf;
    m->valid = conf;
    m->saveErr.clear();
    runs = m->running != nullptr;
    on = m->enabled;
  }
  m->refreshFingerprint();
  // Saving the same settings twice doesn't interrupt a running server. One that is enabled but not
  // running gets a new start when the text has changed.
  if (*text != before && (runs || on)) m->restartLocked();
  publish();
  return base::Ok();
}

base::Result<void> LANController::GenerateLANServerToken() {
  SONAVEL_ASSIGN_OR_RETURN(auto m, serverMode());
  std::scoped_lock opLock(m->op);
  return m->rotateServerToken();
}

base::Result<void> LANController::ResetLANServerToken() {
  SONAVEL_ASSIGN_OR_RETURN(auto m, serverMode());
  std::scoped_lock opLock(m->op);
  // Does the same as GenerateLANServerToken: the new token is stored under the same name, so it
  // makes no difference whether one existed.
  return m->rotateServerToken();
}

base::Result<void> LANController::RemoveLANServerToken() {
  SONAVEL_ASSIGN_OR_RETURN(auto m, serverMode());
  std::scoped_lock opLock(m->op);
  if (!m->o.Secrets) return app::ErrSecretStoreUnavailable;
  // A token that is already gone counts as removed, so the command can be repeated.
  if (auto r = m->o.Secrets->Delete(kLANServerService, "access-token");
      !r && !base::Is(r.error(), secrets::ErrNotFound)) {
    m->setSaveErr("secret-store");
    publish();
    if (base::Is(r.error(), secrets::ErrInvalidInput)) return app::ErrLANValueNotValid;
    return app::ErrSecretStoreUnavailable;
  }
  bool runs = false;
  {
    std::scoped_lock lock(m->mu);
    m->tokenOn = false;
    m->saveErr.clear();
    runs = m->running != nullptr;
  }
  if (runs) m->restartLocked();
  publish();
  return base::Ok();
}

base::Result<void> LANController::CopyLANServerToken() {
  SONAVEL_ASSIGN_OR_RETURN(auto m, serverMode());
  if (!m->o.Secrets || !m->o.SecretClipboard) return app::ErrSecretStoreUnavailable;
  auto v = m->o.Secrets->Get(kLANServerService, "access-token");
  if (!v) {
    if (base::Is(v.error(), secrets::ErrNotFound)) return app::ErrLANValueNotValid;
    return app::ErrSecretStoreUnavailable;
  }
  if (v->Empty()) return app::ErrLANValueNotValid;
  std::string text(v->Reveal());
  v->Wipe();
  m->o.SecretClipboard(text);
  // This is a plain copy that wiping v doesn't reach, so it needs a wipe of its own.
  base::SecureWipe(text);
  return base::Ok();
}

void LANController::RefreshLANServerSecrets() {
  auto m = serverMode();
  if (!m) return;
  // The store is asked before mu is taken, so a slow answer doesn't hold up readers of the fields.
  bool on = (*m)->readTokenOn();
  {
    std::scoped_lock lock((*m)->mu);
    (*m)->tokenOn = on;
  }
  publish();
}

base::Result<void> LANController::CopyLANServerFingerprint() {
  SONAVEL_ASSIGN_OR_RETURN(auto m, serverMode());
  std::string fp;
  {
    std::scoped_lock lock(m->mu);
    fp = m->fp;
  }
  // Uses the fingerprint as last refreshed; unlike serverConnection, it doesn't read it anew.
  if (fp.empty() || !m->o.Clipboard) return app::ErrLANValueNotValid;
  m->o.Clipboard(fp);
  return base::Ok();
}

base::Result<void> LANController::MakeLANSelfSigned() {
  SONAVEL_ASSIGN_OR_RETURN(auto m, serverMode());
  std::scoped_lock opLock(m->op);
  // Forced, so even a good pair is replaced. The key is already in the store by then, and the copy
  // returned here can be wiped at once.
  lanServerMode::pair p = m->selfSigned(true);
  p.keyPEM.Wipe();
  if (!p.code.empty()) {
    m->setSaveErr(p.code);
    publish();
    return p.code == "secret-store" ? app::ErrSecretStoreUnavailable : app::ErrFileNotWritten;
  }
  bool named = false, runs = false, on = false;
  app::LANServerConfig copy, shown;
  {
    std::scoped_lock lock(m->mu);
    // Has to be worked out before the loop clears the names, or it would be false every time.
    named = !m->valid.TLSCert.empty() || !m->valid.TLSKey.empty();
    for (app::LANServerConfig* c : {&m->cfg, &m->valid}) {
      c->TLSCert.clear();
      c->TLSKey.clear();
    }
    m->saveErr.clear();
    copy = m->valid;
    shown = m->cfg;
    runs = m->running != nullptr;
    on = m->enabled;
  }
  if (named) {
    if (auto text = lanserver::config::Encode(appToConfig(copy), "")) {
      // A failed write is ignored: the new pair already exists, and the names are cleared in
      // memory either way.
      base::Ignore(
          writeFileAtomic((fs::path(m->o.Dir) / "sonavel-server.toml").string(), *text, 0600));
    }
  }
  // A draft keeps naming the files the user just gave up otherwise.
  if (std::error_code ec; fs::exists(m->draftPath(), ec)) {
    if (auto text = lanserver::config::EncodeDraft(appToConfig(shown))) {
      base::Ignore(writeFileAtomic(m->draftPath(), *text, 0600));
    }
  }
  m->refreshFingerprint();
  if (runs || on) m->restartLocked();
  publish();
  return base::Ok();
}

base::Result<void> LANController::ReadLANMPDConf(const std::string& path) {
  SONAVEL_ASSIGN_OR_RETURN(auto m, serverMode());
  // Read is set even when parsing fails, so the page can tell a failed attempt from none at all.
  app::LANMPDPaths found{.Read = true};
  auto r = lanserver::mpdconf::ParseFile(path, m->o.Env);
  if (r) {
    found.MusicDirectory = r->MusicDirectory;
    found.Database = r->DBFile;
    found.Playlists = r->PlaylistDirectory;
  } else if (base::Is(r.error(), lanserver::mpdconf::ErrNotSupported)) {
    found.Error = "unsupported";
  } else if (base::Is(r.error(), base::files::ErrNotExist)) {
    found.Error = "not-found";
  } else {
    found.Error = "invalid";
  }
  {
    std::scoped_lock lock(m->mu);
    // Stored and published on failure too, before the error returns, because found.Error holds the
    // reason the page shows.
    m->mpdFound = found;
  }
  publish();
  if (!r) return app::ErrLANValueNotValid;
  return base::Ok();
}

base::Result<void> LANController::ExportLANServerConfig(const std::string& path) {
  SONAVEL_ASSIGN_OR_RETURN(auto m, serverMode());
  if (path.empty()) return app::ErrLANValueNotValid;
  auto has = m->tokenState();
  // The exported file depends on whether a token exists, so an unknown answer stops the export.
  if (!has) {
    m->setSaveErr("secret-store");
    publish();
    return app::ErrSecretStoreUnavailable;
  }
  app::LANServerConfig copy;
  {
    std::scoped_lock lock(m->mu);
    copy = m->cfg;
    m->tokenOn = *has;
  }
  publish();
  // Only the path of a token file is written, not the token, which is why mode 0644 will do below.
  // Without a token the path stays empty.
  auto text = lanserver::config::Encode(appToConfig(copy), *has ? "/etc/sonavel/access-token" : "");
  if (!text) return app::ErrLANValueNotValid;
  if (!writeFileAtomic(path, *text, 0644)) return app::ErrFileNotWritten;
  return base::Ok();
}

}  // namespace sonavel::shell
