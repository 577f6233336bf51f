/*
 * Connects the application with the library, catalog, search, transfer and discover plugins. On
 * the way in, the facades check a Gate before they start plugin work, and answer with an empty
 * value or ErrPluginStopped while it is closed; the host opens and closes it through the Lifecycle
 * callbacks. On the way out, the plugins read the application through ports that take a new
 * CatalogState per call and look for optional capabilities with dynamic_cast. The remaining code
 * converts between the application's types and the plugins' own, and ties the lifetimes of objects
 * that refer to each other.
 */
#include "shell/composition/facades.h"

#include <mutex>

#include "app/errors.h"
#include "app/export_files.h"
#include "contracts/flakeid/flakeid.h"
#include "contracts/stations/station_ref.h"
#include "diag/builders.h"
#include "diag/log.h"

namespace sonavel::shell::composition {

namespace {

namespace lib = plugins::library;
namespace transfer = plugins::librarytransfer;
namespace catplug = plugins::catalog;

lib::View ViewOf(const app::FavoritesView& v) {
  return {.Has = v.Has, .Aliases = v.Aliases, .TakenDown = v.TakenDown};
}

// The station list of the application as one shared vector. The plugins
// key their caches on the vector's address, so the same list must keep giving
// the same vector: the copy is made once per list and kept until the list
// changes.
class stationsMemo {
 public:
  std::shared_ptr<const std::vector<catalog::Station>> Of(
      const app::SharedList<catalog::Station>& list) {
    // Held during the copy as well, so threads that arrive together with a new list share one
    // vector instead of each making their own.
    std::scoped_lock lock(mu_);  // guards last_ and vec_
    // `!vec_` covers the first call, when last_ is still a default list and could compare the same
    // as an empty incoming one; null would then be returned.
    if (!vec_ || !last_.SameAs(list)) {
      vec_ = std::make_shared<const std::vector<catalog::Station>>(list.ToVector());
      // Set only after the copy has succeeded: if the copy throws, the old pair stays intact and
      // the next call tries again. Callers that hold the previous vector keep it alive themselves.
      last_ = list;
    }
    return vec_;
  }

 private:
  std::mutex mu_;
  app::SharedList<catalog::Station> last_;
  std::shared_ptr<const std::vector<catalog::Station>> vec_;
};

// The first station of the list with exactly this identifier, or the
// application's full station when it can look one up.
std::optional<catalog::Station> LookUp(CatalogApp& app, std::string_view id) {
  // The capability's answer is final: when it finds nothing, the list below is not searched.
  if (auto* full = dynamic_cast<stationLookup*>(&app)) return full->FullStation(std::string(id));
  // The local state keeps one list alive for the whole loop, even if the application moves on to
  // another meanwhile.
  app::CatalogState st = app.CatalogState();
  for (const catalog::Station& s : st.Stations) {
    if (s.ID == id) return s;
  }
  return std::nullopt;
}

// Having the interface is not enough, since an AppBridge always has it; the object must also
// answer true.
bool IsDatabase(CatalogApp& app) {
  auto* c = dynamic_cast<catalogDatabase*>(&app);
  return c && c->DatabaseCatalog();
}
// Null both when the capability is absent and when the application has no facets, so callers need
// a single check.
std::shared_ptr<const catalog::Facets> Facets(CatalogApp& app) {
  auto* c = dynamic_cast<facetReader*>(&app);
  return c ? c->CatalogFacets() : nullptr;
}
base::Result<std::vector<catalog::Station>> Browse(CatalogApp& app, const base::Context& ctx,
                                                   const catalog::StationQuery& q) {
  auto* c = dynamic_cast<catalogBrowser*>(&app);
  // An error rather than an empty list, so that a caller can tell "cannot browse" from "nothing
  // matched".
  if (!c) return app::ErrNoSearchIndex;
  return c->BrowseCatalog(ctx, q);
}

// Reads the store directly, without the library plugin's gate, so favourites can be listed whether
// or not that plugin is running.
class storeLister final : public FavoriteLister {
 public:
  explicit storeLister(std::shared_ptr<library::Store> s) : s_(std::move(s)) {}
  std::vector<std::string> Favorites() override { return s_->Favorites(); }

 private:
  const std::shared_ptr<library::Store> s_;
};

class storeHistory final : public plugins::search::History {
 public:
  explicit storeHistory(std::shared_ptr<library::Store> s) : s_(std::move(s)) {}
  base::Result<void> AddSearch(std::string_view query) override { return s_->AddSearch(query); }

 private:
  const std::shared_ptr<library::Store> s_;
};

// Aliases, Stations and TakenDown each fetch the state anew, so two calls in a row may answer from
// different states.
class catalogPort final : public catplug::Port,
                          public catplug::StationReader,
                          public catplug::DatabasePort {
 public:
  explicit catalogPort(std::shared_ptr<CatalogApp> a) : a_(std::move(a)) {}
  std::shared_ptr<const catplug::AliasMap> Aliases() override { return a_->CatalogState().Aliases; }
  std::shared_ptr<const std::vector<catalog::Station>> Stations() override {
    // The memo belongs to this port. A searchSource over the same application has its own and
    // gives a vector with another address for the same list.
    return stations_.Of(a_->CatalogState().Stations);
  }
  std::shared_ptr<const catplug::TakenDownMap> TakenDown() override {
    return a_->CatalogState().TakenDown;
  }
  std::optional<catalog::Station> Station(std::string_view id) override { return LookUp(*a_, id); }
  base::Result<std::vector<catalog::Station>> BrowseCatalog(
      const base::Context& ctx, const catalog::StationQuery& q) override {
    return Browse(*a_, ctx, q);
  }
  std::shared_ptr<const catalog::Facets> CatalogFacets() override { return Facets(*a_); }
  bool DatabaseCatalog() override { return IsDatabase(*a_); }

 private:
  const std::shared_ptr<CatalogApp> a_;
  stationsMemo stations_;
};

class searchSource final : public SearchSource {
 public:
  explicit searchSource(std::shared_ptr<SearchApp> a) : a_(std::move(a)) {}
  // Favourites come from the Model, as CatalogState carries only stations, aliases and take-downs;
  // this is why the class needs a SearchApp and not just a CatalogApp.
  std::vector<std::string> Favorites() override { return a_->Model().Favorites.ToVector(); }
  std::shared_ptr<const std::vector<catalog::Station>> Stations() override {
    return stations_.Of(a_->CatalogState().Stations);
  }
  std::shared_ptr<const plugins::search::TakenDownMap> TakenDown() override {
    return a_->CatalogState().TakenDown;
  }
  base::Result<std::vector<catalog::Station>> BrowseCatalog(
      const base::Context& ctx, const catalog::StationQuery& q) override {
    return Browse(*a_, ctx, q);
  }
  std::shared_ptr<const catalog::Facets> CatalogFacets() override { return Facets(*a_); }
  bool DatabaseCatalog() override { return IsDatabase(*a_); }
  std::optional<catalog::Station> Station(std::string_view id) override { return LookUp(*a_, id); }
  base::Result<void> PrepareStations(const base::Context& ctx,
                                     const std::vector<std::string>& ids) override {
    auto* c = dynamic_cast<rowPreparer*>(a_.get());
    // Unlike Browse, a missing capability counts as success here: preparation is an optional step,
    // and a search must still work without it.
    if (!c) return base::Ok();
    return c->PrepareCatalogRows(ctx, ids);
  }

 private:
  const std::shared_ptr<SearchApp> a_;
  stationsMemo stations_;
};

// Runs a plugin query on the application's index: translate the query, add the custom stations,
// search, have the source prepare the stations found, then translate the hits.
class indexAdapter final : public plugins::search::Index {
 public:
  indexAdapter(std::shared_ptr<app::SearchIndex> ix, std::shared_ptr<IndexSource> src)
      : ix_(std::move(ix)), src_(std::move(src)) {}

  base::Result<std::vector<plugins::search::IndexHit>> Search(
      const base::Context& ctx, const plugins::search::IndexQuery& q) override {
    app::SearchQuery aq{.Text = q.Text, .Limit = q.Limit};
    // Near stays unset when the query has no position, rather than becoming the point 0, 0.
    if (q.Near) aq.Near = app::GeoPoint{q.Near->Lat, q.Near->Lon};
    // The identifiers and names of custom stations travel with each query, read from the current
    // list, so a renamed one is sent with its new name. A null list sends none.
    if (std::shared_ptr<const std::vector<catalog::Station>> list = src_->Stations()) {
      for (const catalog::Station& s : *list) {
        // Only real custom-station identifiers: "cs_" alone does not make one.
        if (contracts::flakeid::ParseFor("cs", s.ID)) aq.Custom.push_back({s.ID, s.Name});
      }
    }
    SONAVEL_ASSIGN_OR_RETURN(std::vector<app::SearchHit> hits, ix_->Search(ctx, aq));
    // Runs before the hits are handed back, so that a caller who then looks up the stations finds
    // them prepared. A source without this capability skips the step.
    if (auto* prep = dynamic_cast<stationPreparer*>(src_.get())) {
      std::vector<std::string> ids;
      ids.reserve(hits.size());
      // Copied, not moved: the identifiers are needed again when the hits are converted below.
      for (const app::SearchHit& h : hits) ids.push_back(h.StationID);
      // A failed preparation fails the whole search, and the hits already found are dropped.
      SONAVEL_RETURN_IF_ERROR(prep->PrepareStations(ctx, ids));
    }
    std::vector<plugins::search::IndexHit> out;
    out.reserve(hits.size());
    // Hits keep the index's order and number; nothing is filtered or sorted here.
    for (app::SearchHit& h : hits) {
      out.push_back({std::move(h.StationID), h.Score, h.DistanceKM, h.Custom});
    }
    return out;
  }

 private:
  const std::shared_ptr<app::SearchIndex> ix_;
  const std::shared_ptr<IndexSource> src_;
};

class transferFetcher final : public transfer::Fetcher {
 public:
  explicit transferFetcher(std::shared_ptr<app::Fetcher> f) : f_(std::move(f)) {}
  base::Result<std::string> Fetch(const base::Context& ctx, std::string_view link) override {
    return f_->Fetch(ctx, link);
  }

 private:
  const std::shared_ptr<app::Fetcher> f_;
};

class transferDialogs final : public transfer::Dialogs {
 public:
  explicit transferDialogs(std::shared_ptr<app::FileDialogs> d) : d_(std::move(d)) {}
  base::Result<std::optional<std::string>> OpenFile() override { return d_->OpenFile(); }
  base::Result<std::optional<std::string>> SaveFile(const std::string& name) override {
    return d_->SaveFile(name);
  }

 private:
  const std::shared_ptr<app::FileDialogs> d_;
};

contracts::stations::StationRef RefOf(std::string_view id) {
  return contracts::stations::MapStoredStationID(id);
}

// A refusal takes the form of a failed import, which the import screens can already show.
// BeginLink passes its link as the source, so the state still names what was asked for.
app::ImportState Stopped(std::string source = {}) {
  return {.Phase = app::ImportFailed, .Source = std::move(source), .Err = ErrPluginStopped};
}

}  // namespace

pluginhost::Lifecycle Gate::Lifecycle(std::function<void()> onStop) const {
  // The callbacks share the flag itself, not the Gate, so they stay valid even if the Gate is
  // destroyed before the host lets go of them.
  auto closed = closed_;
  return {.Start =
              [closed](const base::Context&) {
                // Clearing the flag again lets a stopped plugin be restarted on the same Gate.
                closed->store(false, std::memory_order_release);
                return base::Ok();
              },
          .Stop =
              [closed, onStop = std::move(onStop)](const base::Context&) {
                // The gate closes before onStop runs, so calls that check it from now on are
                // refused while the clean-up is under way. Stop does not wait for calls that are
                // already past their check.
                closed->store(true, std::memory_order_release);
                // The hook is optional; calling an empty std::function would throw.
                if (onStop) onStop();
                return base::Ok();
              }};
}

// ---- LibraryPlugin ----

std::vector<std::string> LibraryPlugin::List(const app::FavoritesView& view) {
  // With no way to return an error, a stopped plugin looks the same as having no favourites.
  // Toggle and Move do report ErrPluginStopped.
  if (!g_.Open()) return {};
  return p_->Favorites(ViewOf(view));
}

base::Result<void> LibraryPlugin::Toggle(std::string_view id, const app::FavoritesView& view) {
  if (!g_.Open()) return ErrPluginStopped;
  // Only success or the error leaves this method; a caller who needs the new list asks List again.
  SONAVEL_RETURN_IF_ERROR(p_->ToggleFavorite(RefOf(id), ViewOf(view)));
  return base::Ok();
}

base::Result<void> LibraryPlugin::Move(std::string_view id, int index,
                                       const app::FavoritesView& view) {
  if (!g_.Open()) return ErrPluginStopped;
  return p_->MoveFavorite(RefOf(id), index, ViewOf(view));
}

std::shared_ptr<FavoriteLister> NewStoreFavoriteLister(std::shared_ptr<library::Store> s) {
  return std::make_shared<storeLister>(std::move(s));
}

// ---- CatalogPlugin ----

std::vector<catplug::Row> CatalogPlugin::Favorites(std::string_view lang) {
  // lib_ may be null, in which case there are no favourites to make rows from.
  if (!g_.Open() || !lib_) return {};
  return p_->Favorites(lib_->Favorites(), lang);
}

std::vector<catplug::Row> CatalogPlugin::UnavailableFavorites(std::string_view lang) {
  // AnyTakenDown comes last, so a stopped plugin is not asked, and before the body, so the
  // favourites are not read when nothing has been taken down.
  if (!g_.Open() || !lib_ || !p_->AnyTakenDown()) return {};
  return p_->UnavailableFavorites(lib_->Favorites(), lang);
}

catplug::Page CatalogPlugin::Browse(std::string_view genreID, std::string_view lang, int offset,
                                    int limit) {
  if (!g_.Open()) return {};
  return p_->Browse({.GenreID = std::string(genreID),
                     .Lang = std::string(lang),
                     .Offset = offset,
                     .Limit = limit});
}

std::vector<catplug::GenreSection> CatalogPlugin::Genres(std::string_view lang) {
  if (!g_.Open()) return {};
  return p_->Genres(lang);
}

// ---- SearchPlugin ----

std::shared_ptr<plugins::search::History> NewStoreHistory(std::shared_ptr<library::Store> s) {
  return std::make_shared<storeHistory>(std::move(s));
}

pluginhost::Lifecycle SearchPlugin::Lifecycle() const {
  // A weak pointer, so that callbacks held by the host do not keep the plugin alive. Once it is
  // gone, Stop still closes the gate and the reset is skipped. As the gate closes first, a Commit
  // that begins after that is refused.
  std::weak_ptr<plugins::search::Plugin> weak = p_;
  return g_.Lifecycle([weak] {
    if (auto p = weak.lock()) p->ResetHistory();
  });
}

base::Result<std::vector<plugins::search::Hit>> SearchPlugin::Search(
    const base::Context& ctx, const plugins::search::Request& req) {
  if (!g_.Open()) return ErrPluginStopped;
  return p_->Search(ctx, req);
}

base::Result<void> SearchPlugin::Commit(std::string_view query) {
  if (!g_.Open()) return ErrPluginStopped;
  return p_->Commit(query);
}

// Not gated: the history can be reset while the plugin is stopped.
void SearchPlugin::ResetHistory() { p_->ResetHistory(); }

// ---- TransferPlugin ----

app::ImportState ToImportState(const transfer::State& s) {
  // Phases without a case below become ImportIdle. PhaseAwaitingAddress is one of them, so a
  // State() read between the two steps of BeginLink shows an idle import.
  app::ImportPhase phase = app::ImportIdle;
  switch (s.Phase) {
    case transfer::PhasePreview:
      phase = app::ImportPreview;
      break;
    case transfer::PhaseDone:
      phase = app::ImportDone;
      break;
    case transfer::PhaseFailed:
      phase = app::ImportFailed;
      break;
    default:
      break;
  }
  return {.Phase = phase,
          .Source = s.Source,
          .Preview = s.Preview,
          .Result = s.Result,
          .Err = s.Err,
          .ErrKind = s.ErrKind,
          .ErrRule = s.ErrRule};
}

app::ExportResult TransferPlugin::ExportToFile() {
  if (!g_.Open()) return {.Err = ErrPluginStopped};
  transfer::ExportResult r = p_->ExportToFile();
  return {.Path = r.Path,
          .Cancelled = r.Cancelled,
          .Err = r.Err,
          .Favorites = r.Favorites,
          .Skipped = r.Skipped};
}

app::ImportState TransferPlugin::BeginFile() {
  if (!g_.Open()) return Stopped();
  return ToImportState(p_->BeginFile());
}

// Can take two plugin steps in one call. If the plugin answers PhaseAwaitingAddress,
// ConfirmAddress follows and its state is returned, for example PhasePreview as ImportPreview. Any
// other first answer, such as PhaseFailed, is returned as it is.
app::ImportState TransferPlugin::BeginLink(const std::string& link) {
  if (!g_.Open()) return Stopped(link);
  transfer::State s = p_->BeginLink(link);
  // The application's import screens have no confirmation phase: the
  // address is confirmed at once and the preview is what they show.
  if (s.Phase == transfer::PhaseAwaitingAddress) s = p_->ConfirmAddress();
  return ToImportState(s);
}

app::ImportState TransferPlugin::Confirm() {
  if (!g_.Open()) return Stopped();
  return ToImportState(p_->Confirm());
}

// Does nothing while the plugin is stopped, and the caller is not told; Dismiss behaves the same.
void TransferPlugin::Cancel() {
  if (g_.Open()) p_->Cancel();
}

void TransferPlugin::Dismiss() {
  if (g_.Open()) p_->Dismiss();
}

// Not gated, so a listener can be registered before the plugin has been started.
void TransferPlugin::OnChange(std::function<void()> fn) { p_->OnChange(std::move(fn)); }

// Not gated either: after a stop it still gives the plugin's own state, whereas BeginFile or
// Confirm would answer with ErrPluginStopped.
app::ImportState TransferPlugin::State() { return ToImportState(p_->State()); }

// ---- ports ----

std::shared_ptr<catplug::Port> NewCatalogPort(std::shared_ptr<CatalogApp> app) {
  // Each port starts with an empty memo. Caches keyed on the vector's address only hold if the
  // same port is used throughout.
  return std::make_shared<catalogPort>(std::move(app));
}

std::shared_ptr<SearchSource> NewSearchSource(std::shared_ptr<SearchApp> app) {
  return std::make_shared<searchSource>(std::move(app));
}

std::shared_ptr<plugins::search::Index> NewIndexAdapter(std::shared_ptr<app::SearchIndex> ix,
                                                        std::shared_ptr<IndexSource> src) {
  return std::make_shared<indexAdapter>(std::move(ix), std::move(src));
}

transfer::SnapshotFunc ExportSnapshot(std::shared_ptr<CatalogApp> app) {
  // The captured pointer keeps the application object alive as long as the function. Stations are
  // looked up at each call, so a snapshot reflects the state at that moment; an unknown identifier
  // gives none.
  return [app](std::string_view id) -> std::optional<library::FavoriteSnapshot> {
    std::optional<catalog::Station> s = LookUp(*app, id);
    if (!s) return std::nullopt;
    library::FavoriteSnapshot snap{.Name = s->Name};
    // The station's single genre becomes a list: "jazz" gives {"jazz"}, while an empty genre
    // leaves the list empty instead of holding one blank entry.
    if (!s->Genre.empty()) snap.Genres = {s->Genre};
    return snap;
  };
}

std::shared_ptr<transfer::Fetcher> NewTransferFetcher(std::shared_ptr<app::Fetcher> f) {
  return std::make_shared<transferFetcher>(std::move(f));
}

std::shared_ptr<transfer::Dialogs> NewTransferDialogs(std::shared_ptr<app::FileDialogs> d) {
  return std::make_shared<transferDialogs>(std::move(d));
}

base::Result<std::string> OSFiles::ReadCapped(const std::string& path, size_t cap) {
  return app::ReadCapped(path, cap);
}

base::Result<void> OSFiles::WriteAtomic(const std::string& path, std::string_view bytes) {
  return app::WriteExportFile(path, bytes, ops_);
}

// ---- discover ----

std::shared_ptr<plugins::discover::Plugin> NewDiscover(
    std::shared_ptr<DiscoverApp> app, geo::Facts* facts, geo::CountryClient* client,
    std::function<bool()> online, plugins::discover::Query* query, base::Clock* clock,
    std::function<void()> changed) {
  // The plugin holds raw pointers to its settings and stations: they live
  // beside it, in the block the returned pointer keeps alive.
  struct bundle {
    // Members are destroyed in reverse order, so the plugin goes first, while the settings and
    // stations it points to still exist. Keep it last.
    std::shared_ptr<plugins::discover::Settings> settings;
    std::shared_ptr<plugins::discover::Stations> stations;
    // Optional so that the bundle can exist before the plugin, whose constructor needs the two
    // pointers above.
    std::optional<plugins::discover::Plugin> plugin;
  };
  auto b = std::make_shared<bundle>();
  // Both must be filled in before the plugin is built, because its Config takes their raw
  // addresses. The bundle does not keep `app`, nor what facts, client, query and clock point to;
  // the caller must keep those alive while the plugin uses them.
  b->settings = app->PopularSettings();
  b->stations = app->PopularStations();
  b->plugin.emplace(plugins::discover::Config{
      .Facts = facts,
      .Client = client,
      .Online = std::move(online),
      .Query = query,
      .Settings = b->settings.get(),
      .Stations = b->stations.get(),
      .Now = clock,
      .Changed = std::move(changed),
      .Fault =
          [](const base::Error& err) {
            diag::Emit(diag::Fault({.Code = "internal", .Component = "catalog", .Err = err}));
          },
  });
  // Shares ownership of the whole bundle while pointing at the plugin inside it. The last copy to
  // go releases all three together; a separate shared_ptr to the member would try to delete it on
  // its own.
  return std::shared_ptr<plugins::discover::Plugin>(b, &*b->plugin);
}

}  // namespace sonavel::shell::composition
