/*
 * Takes a plugin package from its archive bytes through a user review to an installed plugin with
 * a grant, and manages it afterwards. Begin or BeginRegrant fills st_ and the data behind it under
 * mu_; Allow copies that data, releases mu_ and commits the copy, so State can be read meanwhile.
 * During a commit the new manifest is served from memory under stageMu_, because its files are not
 * in place yet. Later changes to status, grant or installation go to the stores first and then to
 * the apply hook. Separate locks guard the hooks and the removed-versions file.
 */
#include "shell/pluginmgr/plugin_manager.h"

#include <algorithm>
#include <ctime>
#include <utility>

#include <nlohmann/json.hpp>

#include "base/files/files.h"
#include "library/errors.h"
#include "library/store.h"
#include "pluginpkg/error.h"
#include "pluginpkg/importcheck.h"
#include "shell/pluginmgr/lenient.h"

namespace sonavel::shell {

namespace json = base::json;

namespace {

constexpr std::string_view kRemovedFile = "removed-versions.json";

pluginstate::Principal statePrincipal(const std::string& keyID, const std::string& packageID) {
  return {keyID, packageID};
}

bool validVersion(std::string_view v) {
  // A floor of 0.0.0 passes every well-formed version and refuses the rest.
  return pluginpkg::CheckImportVersion(v, "0.0.0").has_value();
}

}  // namespace

// The copy of a review that Allow works on after it has released mu_. Either v is set, for a new
// package or an update, or regrant, for a plugin whose files are already installed; man belongs to
// whichever is set.
struct PluginManager::review {
  std::optional<pluginpkg::Verified> v;
  pluginauthority::Manifest man;
  std::optional<library::PluginActivationRecord> regrant;
};

// The texts are string literals in a static map, so the returned view stays valid for the whole
// run. An unknown code gets the general sentence.
std::string_view FailureText(std::string_view code) {
  static const std::map<std::string_view, std::string_view> texts = {
      {"revoked", "Sonavel revoked the key of this publisher. Do not use this file."},
      {"key-changed",
       "This plugin is already added with another publisher key. If you trust the new publisher, "
       "remove the added plugin first."},
      {"conflict",
       "A plugin with the same name comes from another publisher or has other content. Remove it "
       "first."},
      {"rollback", "A newer version of this plugin is already added."},
      {"signature", "The signature is not valid for a key that you trust. Do not use this file."},
      {"too-large", "The file is too large."},
      {"up-to-date", "This version of the plugin is already added."},
      {"no-key",
       "This package has no publisher key. Ask the publisher to pack it again with the current "
       "sonavel-plugin tool."},
      {"incompatible", "This plugin needs features that this version of Sonavel does not have."},
      {"client-too-old", "This plugin needs a newer version of Sonavel. Update Sonavel first."},
      {"storage", "Sonavel could not save the plugin. Check the free space and try again."},
      {"damaged", "The file is damaged or is not a Sonavel plugin."},
      {"denied", "The request is no longer valid. Start again."},
      {"busy", "Another change is running. Try again in a moment."},
  };
  auto it = texts.find(code);
  return it == texts.end() ? std::string_view("Sonavel cannot add this plugin.") : it->second;
}

// Maps a verification error to a code that FailureText knows. An error without a kind did not come
// from the package rules and counts as "storage". Kinds in the set pass through unchanged, two are
// renamed, and the rest become "damaged".
std::string failureCode(const base::Error& err) {
  const std::string kind = pluginpkg::KindOf(err);
  if (kind.empty()) return "storage";
  // Two situations share the kind "conflict". Rule U1 gets its own code, so the user is told about
  // the other publisher key.
  if (kind == "conflict") return pluginpkg::RuleOf(err) == "U1" ? "key-changed" : "conflict";
  if (kind == "unknown-key") return "no-key";
  static const std::set<std::string, std::less<>> same = {
      "revoked",    "rollback",     "signature",     "too-large",
      "up-to-date", "incompatible", "client-too-old"};
  if (same.contains(kind)) return kind;
  return "damaged";
}

// Counterpart of failureCode for errors after the user has allowed the review, which come from the
// key store, the grants or the activation. What is not recognised is reported as "storage".
std::string commitFailure(const base::Error& err) {
  if (base::Is(err, pluginstate::ErrSameActive)) return "up-to-date";
  if (base::Is(err, pluginstate::ErrVersionDigestConflict)) return "conflict";
  if (base::Is(err, pluginstate::ErrDowngrade)) return "rollback";
  if (base::Is(err, library::ErrPluginStateRevision)) return "busy";
  return "storage";
}

// Lists each provider role once, in the order of first appearance. The roles are for display, so a
// manifest that cannot be read gives an empty list and no error.
std::vector<std::string> manifestRoles(std::string_view manifest) {
  auto doc = lenientParse(manifest);
  if (!doc) return {};
  std::vector<std::string> roles;
  json::ObjectReader r(doc->Root(), kLenient);
  r.OptionalObject("contributions", [&](json::ObjectReader& c) {
    c.OptionalArray("providers", [&](json::Value v, const std::string& path) -> base::Result<void> {
      std::string role;
      json::ObjectReader pr(v, kLenient, path);
      pr.Optional("role", role);
      SONAVEL_RETURN_IF_ERROR(pr.Finish());
      if (std::ranges::find(roles, role) == roles.end()) roles.push_back(std::move(role));
      return {};
    });
  });
  // Errors from the nested readers surface here, so roles collected before a bad entry are
  // discarded as well.
  if (!r.Finish()) return {};
  return roles;
}

// Turns the named kinds into the numbers the view works with. A block of unknown kind is shown as
// a paragraph (1) and an unknown span as plain text (0), so no text is lost.
std::vector<DocBlock> docBlocks(const pluginpkg::Document& doc) {
  static const std::map<std::string_view, int> blockKinds = {
      {"heading", 0}, {"paragraph", 1}, {"bullet", 2}, {"number", 3}};
  static const std::map<std::string_view, int> spanKinds = {
      {"text", 0}, {"bold", 1}, {"code", 2}, {"link", 3}};
  std::vector<DocBlock> out;
  for (const pluginpkg::Block& b : doc.Blocks) {
    DocBlock db{.Kind = 1, .Level = b.Level, .Depth = b.Depth};
    if (auto it = blockKinds.find(b.Kind); it != blockKinds.end()) db.Kind = it->second;
    for (const pluginpkg::Span& s : b.Spans) {
      DocSpan ds{.Kind = 0, .Text = s.Text, .URL = s.URL};
      if (auto it = spanKinds.find(s.Kind); it != spanKinds.end()) ds.Kind = it->second;
      db.Spans.push_back(std::move(ds));
    }
    out.push_back(std::move(db));
  }
  return out;
}

// What this host offers to plugins. trust() hands it to every Verify call, so the list has to
// change together with the services the host really runs.
pluginpkg::RuntimeProfile HostProfile() {
  pluginpkg::RuntimeProfile p;
  p.ABIs = {"sonavel.actor/1"};
  p.WASIProfiles = {"sonavel.guest-wasip1/1"};
  for (const char* s : {"sonavel.locale", "sonavel.catalog", "sonavel.geo", "sonavel.state",
                        "sonavel.timer", "sonavel.network", "sonavel.ui", "sonavel.analysis"}) {
    p.Services[s] = {1};
  }
  return p;
}

// The initialiser of grants_ reads cfg_, so cfg_ has to be declared before grants_ in the class.
// grants_ resolves manifests through src_, which is completed in the body.
PluginManager::PluginManager(PluginManagerConfig cfg)
    : cfg_(std::move(cfg)),
      grants_(*cfg_.Records, src_, cfg_.Now != nullptr ? *cfg_.Now : base::SystemClock()) {
  src_.FS = cfg_.FS;
  // The lambda keeps this, so the manager must stay at one address for its whole life.
  src_.Staged = [this](std::string_view digest) { return staged(digest); };
}

PluginManager::~PluginManager() = default;

void PluginManager::SetHostHooks(std::function<bool(const pluginauthority::Principal&)> quarantined,
                                 std::function<void(const pluginauthority::Principal&)> apply) {
  std::scoped_lock lock(hookMu_);
  cfg_.Quarantined = std::move(quarantined);
  cfg_.Apply = std::move(apply);
}

// The hook is copied under hookMu_ and called without it, so it may take its time or call
// SetHostHooks itself without a deadlock. With no hook set, nothing counts as quarantined.
bool PluginManager::Quarantined(const pluginauthority::Principal& p) const {
  std::function<bool(const pluginauthority::Principal&)> q;
  {
    std::scoped_lock lock(hookMu_);
    q = cfg_.Quarantined;
  }
  return q && q(p);
}

// Tells the host that the stored state of a plugin has changed. It copies the hook first, as
// Quarantined does, and does nothing while none is set.
void PluginManager::apply(const pluginauthority::Principal& p) {
  std::function<void(const pluginauthority::Principal&)> a;
  {
    std::scoped_lock lock(hookMu_);
    a = cfg_.Apply;
  }
  if (a) a(p);
}

// Collects the verification rules afresh for each call, so keys enrolled or revoked since the last
// one count. With acceptUnknown a package signed by an unknown key still verifies and is marked as
// unknown, which lets the review show it to the user.
pluginpkg::VerifyOptions PluginManager::trust(std::optional<pluginpkg::Installed> installed,
                                              bool acceptUnknown) const {
  PublisherCatalog cat;
  if (cfg_.Publishers) cat = cfg_.Publishers();
  pluginpkg::VerifyOptions o;
  o.Keyring = cfg_.Keys->Ring();
  o.Runtime = HostProfile();
  o.AppVersion = cfg_.AppVersion;
  o.PackageSource = "external";
  o.Installed = std::move(installed);
  o.AllowDowngrade = false;
  o.Publishers = std::move(cat.Verified);
  o.Revoked = std::move(cat.Revoked);
  o.AllowUnknown = acceptUnknown;
  return o;
}

// --- review ---------------------------------------------------------------

ImportState PluginManager::Begin(std::string archive) {
  std::scoped_lock lock(mu_);
  // An old regrant must go before verifying: success sets v_ but does not touch regrant_, and
  // commit looks at regrant first, so it would approve the old plugin in place of the new package.
  v_.reset();
  regrant_.reset();
  archive_ = std::move(archive);
  verifyLocked();
  return st_;
}

ImportState PluginManager::State() const {
  std::scoped_lock lock(mu_);
  return st_;
}

// Ends a review. A commit already under way is not stopped, because Allow works on its own copy
// and writes its result to st_ at the end.
void PluginManager::Cancel() {
  std::scoped_lock lock(mu_);
  st_ = {};
  dropLocked();
}

void PluginManager::dropLocked() {
  archive_.clear();
  // clear() keeps the capacity, so this asks for the memory of the archive to be given back.
  archive_.shrink_to_fit();
  v_.reset();
  regrant_.reset();
  man_ = {};
}

// Ends the review with a failure code. The package data goes too, so a later Allow finds nothing
// to commit.
void PluginManager::failLocked(std::string code) {
  st_ = ImportState{.Phase = kPhaseFailed, .Failure = std::move(code)};
  dropLocked();
}

// Searches by package id alone, so a plugin of the same name under another publisher key is found
// too. An error means that the records could not be read; an empty optional means that the package
// is not installed.
base::Result<std::optional<library::PluginActivationRecord>> PluginManager::installedByID(
    std::string_view packageID) {
  SONAVEL_ASSIGN_OR_RETURN(auto all, cfg_.Records->PluginActivations());
  for (auto& rec : all) {
    if (rec.Principal.PackageID == packageID) return std::optional(std::move(rec));
  }
  return std::optional<library::PluginActivationRecord>();
}

// Leaves either a complete review or a failure in st_. The caller holds mu_ and has set archive_.
void PluginManager::verifyLocked() {
  // The package id is known only after a first verification, so this pass runs without an
  // installed version. If the id turns out to be installed, the second pass checks the archive
  // against that record and its result replaces the first.
  auto v = pluginpkg::Verify(archive_, trust(std::nullopt, true));
  if (!v) return failLocked(failureCode(v.error()));
  auto installed = installedByID(v->PackageID);
  if (!installed) return failLocked("storage");
  if (*installed) {
    const library::PluginActivationRecord& rec = **installed;
    pluginpkg::Installed id{.PackageID = v->PackageID,
                            .PublisherKeyID = rec.Principal.PublisherKeyID,
                            .Version = rec.Version,
                            .ContentDigest = rec.CodeDigest};
    auto again = pluginpkg::Verify(archive_, trust(id, true));
    if (!again) return failLocked(failureCode(again.error()));
    v = std::move(again);
  }
  if (auto ok = pluginpkg::CheckImport(*v); !ok) return failLocked(failureCode(ok.error()));
  // Removing a plugin must not open the way to an older version: if 2.1.0 was removed, an archive
  // with 2.0.0 is measured against 2.1.0 here although nothing is installed any more.
  if (auto ok = pluginpkg::CheckImportVersion(v->Version, removedVersion(v->PackageID)); !ok) {
    return failLocked(failureCode(ok.error()));
  }
  const auto manifestBytes = v->File("manifest.json");
  if (!manifestBytes) return failLocked("damaged");
  auto man = ParseManifest(*manifestBytes);
  if (!man) return failLocked("damaged");

  ImportState st{.Phase = kPhaseReview,
                 .PackageID = v->PackageID,
                 .Version = v->Version,
                 .KeyID = v->PublisherKeyID,
                 .KeyTrusted = v->Trust != pluginpkg::kTrustUnknown,
                 .Roles = manifestRoles(*manifestBytes)};
  if (v->Trust == pluginpkg::kTrustUnknown) {
    st.Trust = kTrustUnverified;
    st.PublisherName = v->PublisherName;
  } else if (v->Trust == pluginpkg::kTrustVerified) {
    st.Trust = kTrustVerifiedPublisher;
    // For a verified publisher the name comes from the catalog and not from the package, whose own
    // name is only a claim. It stays empty when the catalog no longer has the key.
    if (cfg_.Publishers) {
      const PublisherCatalog cat = cfg_.Publishers();
      if (auto it = cat.Verified.find(v->PublisherKeyID); it != cat.Verified.end()) {
        st.PublisherName = it->second;
      }
    }
  } else {
    st.Trust = kTrustKnownKey;
    st.PublisherName = v->PublisherName;
  }
  // Only a plugin under the same publisher key counts as the earlier version.
  if (*installed && (*installed)->Principal.PublisherKeyID == v->PublisherKeyID) {
    st.PreviousVersion = (*installed)->Version;
  }
  auto grant = grants_.ApprovedGrant({v->PublisherKeyID, v->PackageID});
  if (!grant) return failLocked("storage");
  // Stays empty unless this is an update with an approved grant. It serves only to mark what is
  // new in the list below.
  std::set<std::string> previous;
  if (*grant && !st.PreviousVersion.empty()) {
    previous.insert((*grant)->Permissions.begin(), (*grant)->Permissions.end());
  }
  // fillAccess
  const auto& perms = man->Permissions;
  const bool hasNetwork = std::ranges::find(perms, "network.request") != perms.end();
  for (const std::string& p : perms) {
    // A permission is marked new only in an update. With "a" granted before and "a" and "b" in the
    // manifest, only "b" is marked; in a first installation neither is.
    st.Permissions.push_back({p, !st.PreviousVersion.empty() && !previous.contains(p)});
    // Reading tracks and using the network together is pointed out separately. hasNetwork was
    // found beforehand, so the order of the permissions does not matter.
    if (p == "track.read" && hasNetwork) st.Combined = true;
  }
  for (const auto& e : man->Endpoints) {
    // Several endpoints can share an origin, which is listed once.
    if (std::ranges::find(st.Destinations, e.Origin) == st.Destinations.end()) {
      st.Destinations.push_back(e.Origin);
    }
  }
  std::ranges::sort(st.Destinations);
  WindowAccess wa = windowAccess(*manifestBytes, true);
  if (wa.err) return failLocked("damaged");
  st.WindowLabel = std::move(wa.label);
  st.Media = std::move(wa.media);

  // The members are set only after the last check has passed, so a failure on the way never leaves
  // a review that Allow would accept.
  v_ = std::move(*v);
  man_ = std::move(*man);
  st_ = std::move(st);
}

// Starts a review for an installed plugin whose access is to be granted again. There is no
// archive: the version and digest come from the activation record and the manifest from the plugin
// folder.
ImportState PluginManager::BeginRegrant(const std::string& keyID, const std::string& packageID) {
  std::scoped_lock lock(mu_);
  auto rec = cfg_.Records->PluginActivation(statePrincipal(keyID, packageID));
  if (!rec || !*rec) {
    failLocked("denied");
    return st_;
  }
  auto man = src_.Manifest({keyID, packageID}, (*rec)->CodeDigest);
  if (!man) {
    failLocked("damaged");
    return st_;
  }
  const auto ring = cfg_.Keys->Ring();
  // Without a verified package, trust is judged by the key store alone, so the result is either a
  // known key or unverified.
  const bool trusted = ring.Keys.contains(keyID);
  ImportState st{.Phase = kPhaseReview,
                 .PackageID = packageID,
                 .Version = (*rec)->Version,
                 .KeyID = keyID,
                 .KeyTrusted = trusted,
                 .Trust = trusted ? kTrustKnownKey : kTrustUnverified};
  const bool hasNetwork =
      std::ranges::find(man->Permissions, "network.request") != man->Permissions.end();
  for (const std::string& p : man->Permissions) {
    // Nothing is compared with an earlier grant here, so no permission is marked as new.
    st.Permissions.push_back({p, false});
    if (p == "track.read" && hasNetwork) st.Combined = true;
  }
  for (const auto& e : man->Endpoints) {
    if (std::ranges::find(st.Destinations, e.Origin) == st.Destinations.end()) {
      st.Destinations.push_back(e.Origin);
    }
  }
  std::ranges::sort(st.Destinations);
  // windowAccess needs the raw manifest, while src_ returned only the parsed permissions and
  // endpoints.
  auto bytes = installedManifest(keyID, packageID);
  if (!bytes) {
    failLocked("damaged");
    return st_;
  }
  WindowAccess wa = windowAccess(bytes->bytes, true);
  if (wa.err) {
    failLocked("damaged");
    return st_;
  }
  st.WindowLabel = std::move(wa.label);
  st.Media = std::move(wa.media);
  // Drops what an earlier Begin left, so that only regrant_ is set and commit approves the grant
  // without installing files.
  archive_.clear();
  v_.reset();
  man_ = std::move(*man);
  regrant_ = std::move(*rec);
  st_ = std::move(st);
  return st_;
}

// Answers only for the digest being committed. For any other, nullopt sends InstalledManifests on
// to the plugin folder.
std::optional<pluginauthority::Manifest> PluginManager::staged(std::string_view digest) const {
  std::scoped_lock lock(stageMu_);
  if (stageDigest_.empty() || stageDigest_ != digest) return std::nullopt;
  return stageMan_;
}

// Carries out the review in three steps: copy it and mark it as committing under mu_, do the slow
// work without the lock, then record the result under mu_.
base::Result<ImportState> PluginManager::Allow() {
  review r;
  ImportState st;
  {
    std::scoped_lock lock(mu_);
    // The phase leaves review below, so a second Allow during the commit ends here with
    // ErrNoReview.
    if (st_.Phase != kPhaseReview || (!v_ && !regrant_))
      return std::unexpected(base::Error(ErrNoReview));
    r.v = v_;
    r.man = man_;
    r.regrant = regrant_;
    st = st_;
    st_.Phase = kPhaseCommitting;
  }
  base::Error err;
  // Remembers whether this call added the key. Only then is it taken out again after a failed
  // commit; a key that was trusted before stays.
  bool enrolled = false;
  // A regrant has no package and enrols nothing. A key from the verified catalog is enrolled like
  // an unknown one if the store does not hold it yet.
  if (r.v && st.Trust != kTrustKnownKey && !cfg_.Keys->Ring().Keys.contains(r.v->PublisherKeyID)) {
    if (auto ok = cfg_.Keys->Enroll(r.v->PublisherKey); !ok) {
      err = ok.error();
      // The key stays listed after a failed save; take it out so that a
      // commit that never happened leaves the publisher untrusted.
      base::Ignore(cfg_.Keys->Remove(r.v->PublisherKeyID));
    } else {
      enrolled = true;
    }
  }
  if (!err) {
    if (auto ok = commit(r, st); !ok) {
      err = ok.error();
      if (enrolled) base::Ignore(cfg_.Keys->Remove(r.v->PublisherKeyID));
    }
  }
  std::scoped_lock lock(mu_);
  if (err) {
    failLocked(commitFailure(err));
    return std::unexpected(err);
  }
  // The order matters little for the data, but st was copied before the commit, so the package id
  // and version are still at hand after the review has been dropped.
  dropLocked();
  st_ = ImportState{.Phase = kPhaseDone, .PackageID = st.PackageID, .Version = st.Version};
  return st_;
}

// Stores what the user allowed. Runs without mu_ and reads only the copies it is given.
base::Result<void> PluginManager::commit(const review& r, const ImportState& st) {
  const pluginauthority::Principal p{st.KeyID, st.PackageID};
  // The revision goes along as ExpectRevision, and commitFailure turns a revision error from the
  // store into "busy".
  SONAVEL_ASSIGN_OR_RETURN(uint64_t rev, grants_.Revision(p));
  pluginstate::Approval a{.Principal = p,
                          .Origin = std::string(pluginauthority::kOriginExternal),
                          .Permissions = r.man.Permissions,
                          .ExpectRevision = rev};
  for (const auto& e : r.man.Endpoints) a.EndpointIDs.push_back(e.ID);
  // The files are in place already, so only the grant is written, for the digest in the activation
  // record.
  if (r.regrant) {
    a.ContentDigest = r.regrant->CodeDigest;
    SONAVEL_RETURN_IF_ERROR(grants_.Approve(a));
    apply(p);
    return {};
  }
  a.ContentDigest = r.v->ContentDigest;
  {
    // The manifest is staged before install, since grants are resolved through src_ and the files
    // do not exist yet. stageMu_ is released first because staged() takes it during such a lookup.
    std::scoped_lock lock(stageMu_);
    stageDigest_ = a.ContentDigest;
    stageMan_ = r.man;
  }
  // The result is kept and not returned at once, so the staged manifest is cleared after a failure
  // too. The early returns inside install cannot skip that step.
  auto done = install(a, *r.v, r.man);
  if (done) apply(p);
  {
    std::scoped_lock lock(stageMu_);
    stageDigest_.clear();
    stageMan_ = {};
  }
  return done;
}

base::Result<void> PluginManager::install(const pluginstate::Approval& a,
                                          const pluginpkg::Verified& v,
                                          const pluginauthority::Manifest&) {
  // The grant is prepared first and travels in the activation request, so code and permissions are
  // handed over together.
  SONAVEL_ASSIGN_OR_RETURN(library::PluginGrantWrite w, grants_.GrantWrite(a));
  pluginstate::Request req{.Principal = {v.PublisherKeyID, v.PackageID},
                           .Package = {.Version = v.Version, .Files = {}},
                           .GrantRevision = 0,
                           .AllowDowngrade = false,
                           .Grant = std::move(w)};
  for (const pluginpkg::File& f : v.Files) req.Package.Files.push_back({f.Name, f.Data});
  // The verified package keeps its checksums and signature apart from the file list, so they are
  // added by hand to have the stored folder hold them as well.
  req.Package.Files.push_back({"checksums.json", v.Checksums});
  req.Package.Files.push_back({"signature.ed25519", v.Signature});
  auto ok = cfg_.State->Activate(req);
  // ErrPublishFailed counts as success here: commit goes on to apply and the review ends as done.
  // Other errors are passed on.
  if (!ok && !base::Is(ok.error(), pluginstate::ErrPublishFailed)) return ok;
  return {};
}

// --- plugins --------------------------------------------------------------

base::Result<void> PluginManager::SetEnabled(const std::string& keyID, const std::string& packageID,
                                             bool enabled) {
  const auto sp = statePrincipal(keyID, packageID);
  auto rec = cfg_.Records->PluginActivation(sp);
  if (!rec || !*rec) return std::unexpected(base::Error(pluginstate::ErrNotInstalled));
  // The digest ties the change to the version just read. The reason "user" is stored when
  // switching off and cleared when switching on.
  SONAVEL_RETURN_IF_ERROR(cfg_.Records->PluginSetStatus(
      sp, (*rec)->CodeDigest, enabled ? "active" : "disabled", enabled ? "" : "user"));
  apply({keyID, packageID});
  return {};
}

// Withdraws the grant and leaves the plugin installed. Rows then shows it as needing access.
base::Result<void> PluginManager::Revoke(const std::string& keyID, const std::string& packageID) {
  const pluginauthority::Principal p{keyID, packageID};
  SONAVEL_ASSIGN_OR_RETURN(uint64_t rev, grants_.Revision(p));
  SONAVEL_RETURN_IF_ERROR(grants_.Revoke(p, rev));
  apply(p);
  return {};
}

base::Result<void> PluginManager::Remove(const std::string& keyID, const std::string& packageID) {
  const auto sp = statePrincipal(keyID, packageID);
  SONAVEL_ASSIGN_OR_RETURN(auto rec, cfg_.Records->PluginActivation(sp));
  // The version is noted before anything is taken away, so a failure here leaves the plugin as it
  // was. The note is what later imports are measured against.
  if (rec) SONAVEL_RETURN_IF_ERROR(keepRemovedVersion(packageID, rec->Version));
  const pluginauthority::Principal p{keyID, packageID};
  // A grant that cannot be revoked does not keep the user from removing the plugin.
  if (auto rev = grants_.Revision(p)) base::Ignore(grants_.Revoke(p, *rev));
  SONAVEL_RETURN_IF_ERROR(cfg_.State->Uninstall(sp));
  apply(p);
  return {};
}

// Withdraws access from and switches off each plugin of the publisher, then drops the key. An
// error does not end the loop: the remaining steps still run, the key is removed too, and the
// first error is returned.
base::Result<void> PluginManager::StopTrusting(const std::string& keyID) {
  SONAVEL_ASSIGN_OR_RETURN(auto all, cfg_.Records->PluginActivations());
  base::Error first;
  for (const auto& rec : all) {
    if (rec.Principal.PublisherKeyID != keyID) continue;
    if (auto ok = Revoke(keyID, rec.Principal.PackageID); !ok && !first) first = ok.error();
    if (auto ok = SetEnabled(keyID, rec.Principal.PackageID, false); !ok && !first) {
      first = ok.error();
    }
  }
  if (auto ok = cfg_.Keys->Remove(keyID); !ok && !first) first = ok.error();
  if (first) return std::unexpected(first);
  return {};
}

// --- plugins page ----------------------------------------------------------

namespace {

// Reads a UTC time such as 1970-01-02T00:00:00Z, which gives 86400 seconds after the epoch. timegm
// is used because mktime would apply the local time zone. Text that does not match, or has
// anything after the Z, gives the epoch itself.
std::chrono::system_clock::time_point parseAddedAt(std::string_view t) {
  std::tm tm{};
  const std::string text(t);
  const char* end = ::strptime(text.c_str(), "%Y-%m-%dT%H:%M:%SZ", &tm);
  if (end == nullptr || *end != '\0') return {};
  return std::chrono::system_clock::from_time_t(::timegm(&tm));
}

}  // namespace

PluginRows PluginManager::Rows() {
  PluginRows out;
  auto all = cfg_.Records->PluginActivations();
  // Without the activation records the page stays empty, publishers included.
  if (!all) return out;
  std::map<std::string, int> counts;
  for (const auto& rec : *all) {
    const std::string& key = rec.Principal.PublisherKeyID;
    // The program's own plugins are left out of the rows and so also out of the counts.
    if (key == pluginauthority::kBundledPublisher) continue;
    const std::string& id = rec.Principal.PackageID;
    ++counts[key];
    PluginRow row{
        .Ref = {key, id}, .Version = rec.Version, .AddedAt = parseAddedAt(rec.ActivatedAt)};
    auto manifest = installedManifest(key, id);
    if (manifest) row.Name = pluginpkg::ManifestName(manifest->bytes);
    auto grant = grants_.ApprovedGrant({key, id});
    const bool granted = grant && *grant;
    // The order sets the priority: a disabled plugin without a grant is shown as needing access,
    // and a quarantined one as stopped even if it is also disabled.
    if (!granted) {
      row.State = kPluginNeedsAccess;
    } else if (Quarantined({key, id})) {
      row.State = kPluginStopped;
    } else if (rec.Status == "disabled") {
      row.State = kPluginOff;
    }
    if (granted) {
      const pluginauthority::Record& g = **grant;
      row.Permissions = g.Permissions;
      // The manifest is looked up by the digest the grant was given for, not by the one in the
      // activation record.
      auto man = src_.Manifest({key, id}, g.ContentDigest);
      auto eff = man ? pluginauthority::GrantsFrom(g, *man)
                     : base::Result<pluginauthority::Grants>(std::unexpected(man.error()));
      if (eff) {
        row.Destinations = eff->Destinations();
        row.Combined = eff->CombinedDisclosure;
      } else {
        // If the manifest cannot be read or does not fit the grant, the ids of the approved
        // endpoints stand in for their origins, so the row still shows that the plugin has network
        // access.
        row.Destinations = g.EndpointIDs;
      }
      if (manifest) {
        // The page shows what was granted, so media depends on the permission; the two reviews
        // pass true to show what is asked for.
        const bool media = std::ranges::find(g.Permissions, "media.play") != g.Permissions.end();
        WindowAccess wa = windowAccess(manifest->bytes, media);
        if (!wa.err) {
          row.WindowLabel = std::move(wa.label);
          row.Media = std::move(wa.media);
        }
      }
    }
    row.HasDocs = manifest && pluginpkg::manifestDocs(manifest->bytes).has_value();
    out.Rows.push_back(std::move(row));
  }
  std::ranges::sort(out.Rows, [](const PluginRow& a, const PluginRow& b) {
    return a.Ref.PackageID < b.Ref.PackageID;
  });
  // Follows the key store, so a trusted publisher without plugins appears with a count of 0.
  for (const std::string& key : cfg_.Keys->IDs()) {
    auto it = counts.find(key);
    out.Publishers.push_back({key, it == counts.end() ? 0 : it->second});
  }
  return out;
}

base::Result<std::string> readBounded(const std::filesystem::path& path, size_t limit) {
  auto bytes = base::files::ReadFile(path, limit);
  if (!bytes) return std::unexpected(bytes.error());
  return bytes;
}

// --- removed versions -----------------------------------------------------

std::map<std::string, std::string> PluginManager::readRemoved() {
  // The callers hold removedMu_. A missing, damaged or differently versioned file counts as an
  // empty list, so it never blocks an import or a removal.
  std::map<std::string, std::string> out;
  if (cfg_.FS == nullptr) return out;
  auto bytes = cfg_.FS->ReadFile(kRemovedFile);
  if (!bytes) return out;
  auto doc = lenientParse(*bytes);
  if (!doc) return out;
  int64_t schema = 0;
  std::optional<json::Value> packages;
  json::ObjectReader r(doc->Root(), kLenient);
  r.Optional("schemaVersion", schema);
  packages = r.Find("packages");
  if (!r.Finish() || schema != 1) return out;
  if (!packages || !packages->IsObject()) return out;
  for (const json::Member& m : packages->Members()) {
    // A bad entry is skipped and the others are kept, since each version read here later serves as
    // the lower bound in CheckImportVersion.
    if (!m.Val.IsString() || !validVersion(m.Val.String())) continue;
    out[std::string(m.Name())] = std::string(m.Val.String());
  }
  return out;
}

std::string PluginManager::removedVersion(std::string_view packageID) {
  std::scoped_lock lock(removedMu_);
  auto all = readRemoved();
  auto it = all.find(std::string(packageID));
  return it == all.end() ? std::string() : it->second;
}

base::Result<void> PluginManager::keepRemovedVersion(const std::string& packageID,
                                                     const std::string& version) {
  if (cfg_.FS == nullptr) return {};
  // The lock covers reading, changing and writing, so two removals at once cannot lose each
  // other's entry.
  std::scoped_lock lock(removedMu_);
  auto all = readRemoved();
  if (auto it = all.find(packageID); it != all.end()) {
    // Keeps the highest version: with 2.0.0 noted, removing 1.9.0 fails this check and the file is
    // left alone.
    if (!pluginpkg::CheckImportVersion(version, it->second)) return {};
  }
  all[packageID] = version;
  std::string out = R"({"schemaVersion":1,"packages":)";
  out += nlohmann::json(all).dump();
  out += '}';
  // Written under another name and then renamed, so a failed write leaves the previous list in
  // place.
  const std::string tmp = std::string(kRemovedFile) + ".tmp";
  SONAVEL_RETURN_IF_ERROR(cfg_.FS->WriteFile(tmp, out));
  return cfg_.FS->Rename(tmp, kRemovedFile);
}

// --- documentation --------------------------------------------------------

base::Result<std::string> PluginManager::installedDir(const std::string& keyID,
                                                      const std::string& packageID) {
  auto rec = cfg_.Records->PluginActivation(statePrincipal(keyID, packageID));
  if (!rec || !*rec) return std::unexpected(base::Error(ErrNotInstalledPlugin));
  const auto dir = contentFolder((*rec)->CodeDigest);
  // Callers read through cfg_.FS after a success without checking it again, so the null check
  // belongs here.
  if (cfg_.FS == nullptr || !dir) return std::unexpected(base::Error(ErrNoContentFolder));
  return *dir;
}

base::Result<PluginManager::InstalledManifest> PluginManager::installedManifest(
    const std::string& keyID, const std::string& packageID) {
  SONAVEL_ASSIGN_OR_RETURN(std::string dir, installedDir(keyID, packageID));
  SONAVEL_ASSIGN_OR_RETURN(std::string bytes, cfg_.FS->ReadFile(dir + "manifest.json"));
  // The folder goes back with the bytes, so Documentation can read further files of the same
  // version without a second look at the records.
  return InstalledManifest{std::move(bytes), std::move(dir)};
}

bool PluginManager::hasDocumentation(const std::string& keyID, const std::string& packageID) {
  auto m = installedManifest(keyID, packageID);
  return m && pluginpkg::manifestDocs(m->bytes).has_value();
}

// Failures are reported in the model and not as an error. If the view has no document, Blocks
// stays empty while Failed remains false, so the two cases can be told apart.
PluginDocsModel PluginManager::Documentation(const std::string& keyID, const std::string& packageID,
                                             std::string_view locale) {
  PluginDocsModel model{.PackageID = packageID};
  auto m = installedManifest(keyID, packageID);
  if (!m) {
    model.Failed = true;
    return model;
  }
  auto view = pluginpkg::ReadDocumentation(
      m->bytes,
      [&](std::string_view name) { return cfg_.FS->ReadFile(m->dir + std::string(name)); }, locale);
  if (!view) {
    model.Failed = true;
    return model;
  }
  model.Locale = view->Locale;
  model.LinkURL = view->LinkURL;
  if (view->Doc) model.Blocks = docBlocks(*view->Doc);
  return model;
}

// --- opening --------------------------------------------------------------

base::Result<std::unique_ptr<OwnedPluginManager>> OpenPluginManager(
    library::Store& store, const std::filesystem::path& dir, std::string appVersion) {
  // The folder is created first, as the file system and the key store below both work inside it.
  SONAVEL_RETURN_IF_ERROR(base::files::MkdirAll(dir, 0700));
  std::unique_ptr<OwnedPluginManager> o(new OwnedPluginManager());
  o->fs_ = std::make_unique<pluginstate::OSFS>(dir);
  o->records_ = std::make_unique<pluginstate::StoreRecords>(store);
  SONAVEL_ASSIGN_OR_RETURN(o->state_, pluginstate::Manager::New(*o->fs_, *o->records_, {}));
  SONAVEL_ASSIGN_OR_RETURN(o->keys_, KeyStore::New(dir / "publishers.json"));
  // The configuration holds plain pointers to parts owned by o, so they must outlive pm_. No
  // publisher catalog or hooks are set here: trust() then works with an empty catalog, and apply
  // does nothing until SetHostHooks is called.
  o->pm_ =
      std::make_unique<PluginManager>(PluginManagerConfig{.Records = o->records_.get(),
                                                          .State = o->state_.get(),
                                                          .FS = o->fs_.get(),
                                                          .Keys = o->keys_.get(),
                                                          .AppVersion = std::move(appVersion)});
  return o;
}

}  // namespace sonavel::shell
