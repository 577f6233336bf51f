/*
 * Checks, saves and loads the user's own stations and keeps the App's station list and the stored
 * logins in line with them. AddStation and EditStationWith pass their work to the write queue as
 * add() and edit(), which validate the form, save the record, then update the login and the App,
 * in that order. Bulk loads bypass the form and hand all records to the App at once. A generation
 * counter under loadMu_ lets a newer list win over a start load that finishes late.
 */
#include "shell/content/custom_stations.h"

#include "base/unicode/props.h"
#include "base/utf8.h"
#include "contracts/flakeid/flakeid.h"
#include "library/errors.h"
#include "library/names.h"
#include "shell/core/fault.h"
#include "ui/forms.h"

namespace sonavel::shell {

namespace {

std::string_view trim(std::string_view s) { return base::unicode::TrimWhiteSpace(s); }

// The three refusals the user caused are no faults of ours.
bool userCaused(const base::Error& err) {
  return base::Is(err, library::ErrURLSecret) || base::Is(err, library::ErrNameTooLong) ||
         base::Is(err, library::ErrNameCharacter);
}

}  // namespace

base::Error formErr(std::string kind) { return base::Error::Of(ui::FormErr{std::move(kind)}); }

// Turns a store or name error into the kind the form can show; anything not listed becomes
// "other".
base::Error formError(const base::Error& err) {
  if (base::Is(err, library::ErrNameTooLong) || base::Is(err, library::ErrDescriptionTooLong)) {
    return formErr("too_long");
  }
  if (base::Is(err, library::ErrNameCharacter) || base::Is(err, library::ErrStationNameEmpty)) {
    return formErr("invalid");
  }
  if (base::Is(err, library::ErrURLSecret)) return formErr("secret");
  return formErr("other");
}

// Returns the first problem found, or the cleaned values ready to save. editing is the ID of the
// station being edited, empty for a new one; a null store skips the duplicate check.
base::Result<stationForm> checkStationForm(customStore* store, std::string_view editing,
                                           std::string_view address, std::string_view name,
                                           std::string_view description) {
  std::string_view addr = trim(address);
  // This limit counts bytes, while the description's below counts code points: "é" is two here and
  // one there.
  if (addr.size() > kMaxStationURL) return formErr("too_long");
  auto clean = cleanStationURL(addr);
  if (!clean) return formErr("invalid");
  std::string_view n = trim(name);
  // An empty name falls back to the address's host, which then has to pass the same name rules.
  auto normal = library::NormalizeCustomStationName(n.empty() ? std::string_view(clean->host) : n);
  if (!normal) return formError(normal.error());
  std::string_view desc = trim(description);
  if (base::utf8::RuneCount(desc) > kMaxStationDescription) return formErr("too_long");
  if (store != nullptr) {
    for (const library::CustomStation& st : store->CustomStations()) {
      // The edited station is left out, or saving it with an unchanged address would be refused as
      // a duplicate of itself.
      if (st.ID != editing && sameAddress(st.InputURL, clean->url)) return formErr("duplicate");
    }
  }
  stationForm f;
  f.url = std::move(clean->url);
  f.name = std::move(*normal);
  f.description = std::string(desc);
  // Read from the address as typed, and kept apart from url so that it goes to stationLogins and
  // not into the record.
  f.login = stationLogin(addr);
  return f;
}

catalog::Station customCatalogStation(const library::CustomStation& rec) {
  catalog::Station st;
  st.ID = rec.ID;
  st.Name = rec.Name;
  st.Description = rec.Description;
  st.StreamURL = rec.InputURL;
  // InputURL wins; the endpoint's address serves only when InputURL is empty. queueLogins() must
  // choose the same way.
  if (st.StreamURL.empty() && rec.Endpoint) st.StreamURL = rec.Endpoint->URL;
  return st;
}

customStations::customStations(customStationsEnv env, std::shared_ptr<stationLogins> logins)
    : env_(std::move(env)), logins_(std::move(logins)) {}

void customStations::putInApp(const library::CustomStation& rec) {
  if (env_.app != nullptr) env_.app->AddStation(customCatalogStation(rec));
}

base::Error customStations::AddStation(const std::string& address, const std::string& name,
                                       const std::string& description, bool unchecked) {
  // add() uses the cast store without checking it, so a store of another kind must be turned away
  // here.
  if (dynamic_cast<customStore*>(env_.store.get()) == nullptr || env_.writes == nullptr) {
    return formErr("other");
  }
  base::Error err = env_.writes->DoErr([&] { return add(address, name, description, unchecked); });
  // Runs after the queued job has returned its result, and only if the station was saved.
  if (!err && env_.changed) env_.changed();
  return err;
}

base::Error customStations::add(const std::string& address, const std::string& name,
                                const std::string& description, bool unchecked) {
  auto* cs = dynamic_cast<customStore*>(env_.store.get());
  auto form = checkStationForm(cs, "", address, name, description);
  if (!form) return form.error();
  library::CustomStation rec;
  rec.Name = form->name;
  rec.InputURL = form->url;
  rec.Description = form->description;
  // VerifiedAt stays unset for a station saved unchecked.
  if (!unchecked) {
    rec.VerifiedAt = std::chrono::time_point_cast<std::chrono::nanoseconds>(
        env_.clock != nullptr ? env_.clock->Now() : std::chrono::system_clock::now());
  }
  auto saved = cs->SaveCustomStation(rec);
  if (!saved) {
    // Errors caused by the input go back to the form only; the rest are also reported as faults.
    if (!userCaused(saved.error())) fault("station.add", "internal", saved.error());
    return formError(saved.error());
  }
  // Has to follow the save, because rec carries no ID and the login is stored under the one the
  // store returns.
  logins_->saveLogin(saved->ID, form->url, form->login);
  putInApp(*saved);
  // ToggleFavorite flips the state, so calling it for a station that is already a favourite would
  // remove it.
  if (env_.app != nullptr && !env_.app->Model().IsFavorite(saved->ID)) {
    env_.app->ToggleFavorite(saved->ID);
    if (env_.favoriteChanged) env_.favoriteChanged(saved->ID, true);
  }
  return {};
}

base::Error customStations::EditStation(const std::string& id, const std::string& address,
                                        const std::string& name, const std::string& description) {
  return EditStationWith(id, address, name, description, {});
}

base::Error customStations::EditStationWith(const std::string& id, const std::string& address,
                                            const std::string& name, const std::string& description,
                                            EditStationOpts opts) {
  // An ID that is not a valid "cs" one is refused before anything is queued.
  if (dynamic_cast<customStore*>(env_.store.get()) == nullptr || env_.writes == nullptr ||
      !contracts::flakeid::Valid("cs", id)) {
    return formErr("other");
  }
  base::Error err = env_.writes->DoErr([&] { return edit(id, address, name, description, opts); });
  if (!err && env_.changed) env_.changed();
  return err;
}

base::Error customStations::edit(const std::string& id, const std::string& address,
                                 const std::string& name, const std::string& description,
                                 EditStationOpts opts) {
  // The current record is looked up inside the queued job, so changes from jobs that ran earlier
  // are seen. A station deleted in the meantime gives "other".
  auto* cs = dynamic_cast<customStore*>(env_.store.get());
  std::optional<library::CustomStation> cur;
  for (library::CustomStation& st : cs->CustomStations()) {
    if (st.ID == id) {
      cur = std::move(st);
      break;
    }
  }
  if (!cur) return formErr("other");
  auto form = checkStationForm(cs, id, address, name, description);
  if (!form) return form.error();
  auto oldOrigin = stationOrigin(cur->InputURL);
  auto newOrigin = stationOrigin(form->url);
  // Starts from the stored record so that fields the form lacks, such as the ID and VerifiedAt,
  // are kept.
  library::CustomStation rec = *cur;
  rec.Name = form->name;
  rec.InputURL = form->url;
  rec.Description = form->description;
  // Cleared on each edit, so an endpoint stored with the previous address is not saved beside the
  // new one.
  rec.Endpoint.reset();
  auto saved = cs->SaveCustomStation(rec);
  if (!saved) {
    if (!userCaused(saved.error())) fault("station.edit", "internal", saved.error());
    return formError(saved.error());
  }
  // A login typed in the new address wins, even over RemoveLogin. Otherwise the stored one goes
  // when asked for or when the origin changed, so it is not carried to another origin; a new path
  // on the same origin keeps it.
  if (form->login.has) {
    logins_->saveLogin(id, form->url, form->login);
  } else if (opts.RemoveLogin || oldOrigin != newOrigin) {
    logins_->deleteLogin(id);
  }
  putInApp(*saved);
  return {};
}

void customStations::LoadCustomStations(const std::vector<library::CustomStation>& recs) {
  std::scoped_lock lock(loadMu_);
  // Makes a start load that is still under way stale. The lock is held to the end, so
  // EndStartLoad() cannot mix its records with these.
  ++loadGen_;
  if (env_.app != nullptr) {
    env_.app->AddStations(recs.size(), [&recs](size_t i) { return customCatalogStation(recs[i]); });
  }
  queueLogins(recs);
}

uint64_t customStations::loadGeneration() const {
  std::scoped_lock lock(loadMu_);
  return loadGen_;
}

// gen is the loadGeneration() value the start load began with. If it was 0 and
// LoadCustomStations() has since raised the counter to 1, recs is outdated: the App is still told
// that the load ended, but with 0 stations, and no logins are queued.
void customStations::EndStartLoad(const std::vector<library::CustomStation>& recs, uint64_t gen) {
  // Declared outside the locked block so that loaded() runs with loadMu_ released and may call
  // loadGeneration() without deadlock.
  bool queued = false;
  {
    std::scoped_lock lock(loadMu_);
    const bool current = gen == loadGen_;
    if (env_.app != nullptr) {
      env_.app->EndStationLoad(
          current ? recs.size() : 0, [&recs](size_t i) { return customCatalogStation(recs[i]); },
          env_.prepare);
    }
    if (current) queued = queueLogins(recs);
  }
  // The whole list shows now; the login job says so again when it is done.
  if (!queued && env_.loaded) env_.loaded();
}

// Called with loadMu_ held. False means that no job was queued, so nothing will call loaded()
// later and the caller has to see to it.
bool customStations::queueLogins(const std::vector<library::CustomStation>& recs) {
  if (!logins_->hasStore() || env_.writes == nullptr) return false;
  std::vector<std::pair<std::string, std::string>> pairs;
  pairs.reserve(recs.size());
  for (const library::CustomStation& r : recs) {
    // The stream address customCatalogStation gives the App.
    pairs.emplace_back(r.ID, r.InputURL.empty() && r.Endpoint ? r.Endpoint->URL : r.InputURL);
  }
  auto logins = logins_;
  auto loaded = env_.loaded;
  // The job owns copies of everything it needs, since recs may be gone when it runs; it does not
  // capture this either.
  env_.writes->Do([logins, pairs = std::move(pairs), loaded] {
    logins->refreshLogins(pairs);
    if (loaded) loaded();
  });
  return true;
}

}  // namespace sonavel::shell
