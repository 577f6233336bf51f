/*
 * Drives the gated facades and the ports against fakes, real stores, real files and a local HTTPS
 * server. The gate tests share one pattern: build a plugin, wrap it in a facade, hand the facade's
 * Lifecycle to the adapter, then let the supervisor start and stop the plugin while the facade is
 * called. A Lifecycle is registered before that plugin's first Start. The remaining tests read the
 * ports directly, or walk an import from the dialog or link through the preview to the confirmed
 * store. Stores live in temporary directories that are declared before them, so a store is
 * released before its directory goes.
 */
#include "shell/composition/facades.h"
#include "app/idle_player.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "app/adapters.h"
#include "app/app.h"
#include "app/errors.h"
#include "app/fetcher.h"
#include "diag/log.h"
#include "pluginhost/router.h"
#include "pluginhost/supervisor.h"
#include "shell/composition/adapter.h"
#include "shell/composition/app_bridge.h"
#include "shell/composition/fakes_test.h"
#include "testing/matchers.h"
#include "testing/temp_dir.h"
#include "testing/test_server.h"

namespace sonavel::shell::composition {
namespace {

namespace fs = std::filesystem;
namespace transfer = plugins::librarytransfer;
using ::sonavel::testing::ErrorHasText;
using ::sonavel::testing::ErrorIs;
using ::sonavel::testing::IsOk;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

const base::Context kBg = base::Context::Background();

// The open error is checked with EXPECT because gtest's fatal assertions need a function that
// returns void. After a failed open the caller therefore still runs on, with whatever store came
// back.
std::shared_ptr<library::Store> OpenStore(const fs::path& path) {
  library::Opened o = library::Open(path);
  EXPECT_FALSE(o.err) << o.err.Text();
  return std::shared_ptr<library::Store>(std::move(o.store));
}

// Builds a view whose Has answers from its own copy of the identifiers, so the view may outlive
// the argument. The alias and take-down maps are empty but not null.
app::FavoritesView Knowing(std::vector<std::string> ids) {
  return {.Has =
              [ids](const std::string& id) {
                return std::find(ids.begin(), ids.end(), id) != ids.end();
              },
          .Aliases = std::make_shared<const app::AliasMap>(),
          .TakenDown = std::make_shared<const app::TakenDownMap>()};
}

// The registry of the core plugins with its router and supervisor.
struct Supervised {
  // The member order matters: router and sup are initialised from adapter->Registry(), so adapter
  // has to be declared first. It is then also destroyed last, after the two that were built on its
  // registry.
  explicit Supervised(std::shared_ptr<Application> app)
      : adapter(std::move(*Adapter::New(std::move(app)))) {}
  std::unique_ptr<Adapter> adapter;
  pluginhost::CommandRouter router{adapter->Registry()};
  pluginhost::Supervisor sup{adapter->Registry(), router};
};

TEST(FacadesTest, LibraryGateFollowsTheSupervisor) {
  testing::TempDir dir;
  auto store = OpenStore(dir / "lib.db");
  auto facade = std::make_shared<LibraryPlugin>(
      std::make_shared<plugins::library::Plugin>(plugins::library::NewStorePort(store)));
  Supervised s(std::make_shared<fakes::FullApp>());
  ASSERT_THAT(s.adapter->SetLifecycle("sonavel.library", facade->Lifecycle()), IsOk());
  app::FavoritesView view = Knowing({"st_1", "st_2"});

  // Open before the supervisor ever started it.
  ASSERT_THAT(facade->Toggle("st_1", view), IsOk());
  EXPECT_THAT(facade->List(view), ElementsAre("st_1"));
  // st_9 is not in the view's list, so the refusal comes from the plugin itself. An open gate
  // hands the plugin's own error on and does not turn it into ErrPluginStopped.
  EXPECT_THAT(facade->Toggle("st_9", view), ErrorIs(plugins::library::ErrUnknownStation));

  // The gate is open already, so this Start changes nothing the facade shows. It is here so that
  // the stop that follows acts on a plugin the supervisor has started.
  ASSERT_THAT(s.sup.Start(kBg, {"sonavel.library"}), IsOk());
  ASSERT_THAT(s.sup.StopPlugin(kBg, "sonavel.library"), IsOk());
  EXPECT_THAT(facade->List(view), IsEmpty());
  EXPECT_THAT(facade->Toggle("st_2", view), ErrorIs(ErrPluginStopped));
  EXPECT_THAT(facade->Move("st_1", 0, view), ErrorIs(ErrPluginStopped));
  // Reads the store directly, past the gate: the refused toggle of st_2 wrote nothing, and st_1 is
  // still there although the stopped facade lists nothing.
  EXPECT_THAT(store->Favorites(), ElementsAre("st_1"));

  ASSERT_THAT(s.sup.Start(kBg, {"sonavel.library"}), IsOk());
  ASSERT_THAT(facade->Toggle("st_2", view), IsOk());
  // Index 0 is the front of the user's order, so st_2 must come out ahead of the older st_1.
  ASSERT_THAT(facade->Move("st_2", 0, view), IsOk());
  EXPECT_THAT(facade->List(view), ElementsAre("st_2", "st_1"));
}

class RecordingIndex final : public plugins::search::Index {
 public:
  // Succeeds with no hits for any query and keeps nothing of it. An OK from the facade therefore
  // shows only that the gate let the call through.
  base::Result<std::vector<plugins::search::IndexHit>> Search(
      const base::Context&, const plugins::search::IndexQuery&) override {
    return std::vector<plugins::search::IndexHit>{};
  }
};
class MemoryHistory final : public plugins::search::History {
 public:
  // Appends whatever it is given, duplicates included. Any merging of repeats seen in the tests is
  // thus the search plugin's doing and not the history's.
  base::Result<void> AddSearch(std::string_view q) override {
    added.emplace_back(q);
    return base::Ok();
  }
  std::vector<std::string> added;
};

TEST(FacadesTest, SearchAndCatalogGates) {
  auto app = std::make_shared<fakes::FullApp>();
  Supervised s(app);
  auto history = std::make_shared<MemoryHistory>();
  auto search = std::make_shared<SearchPlugin>(std::make_shared<plugins::search::Plugin>(
      std::make_shared<RecordingIndex>(), NewSearchSource(app), history));
  ASSERT_THAT(s.adapter->SetLifecycle("sonavel.search", search->Lifecycle()), IsOk());
  app->SetStations({});
  ASSERT_THAT(search->Commit("jazz"), IsOk());
  // The plugin compares with the last committed query without regard to case, so "Jazz" straight
  // after "jazz" succeeds but adds nothing.
  ASSERT_THAT(search->Commit("Jazz"), IsOk());
  EXPECT_THAT(history->added, ElementsAre("jazz"));

  ASSERT_THAT(s.sup.Start(kBg, {"sonavel.search"}), IsOk());
  ASSERT_THAT(s.sup.StopPlugin(kBg, "sonavel.search"), IsOk());
  EXPECT_THAT(search->Search(kBg, {.Text = "jazz"}), ErrorIs(ErrPluginStopped));
  EXPECT_THAT(search->Commit("rock"), ErrorIs(ErrPluginStopped));
  search->ResetHistory();  // not gated
  ASSERT_THAT(s.sup.Start(kBg, {"sonavel.search"}), IsOk());
  // The stop forgot the last query: it is recorded again.
  ASSERT_THAT(search->Commit("jazz"), IsOk());
  EXPECT_THAT(history->added, ElementsAre("jazz", "jazz"));
  EXPECT_THAT(search->Search(kBg, {.Text = "jazz"}), IsOk());

  // The catalog facade: the lister's favourites as rows, nothing while stopped.
  class Lister final : public FavoriteLister {
   public:
    std::vector<std::string> Favorites() override { return {"st_1", "st_gone"}; }
  };
  catalog::Station one;
  one.ID = "st_1";
  one.Name = "One";
  one.GenreIDs = {"jazz"};
  app->SetStations({one});
  auto cat = std::make_shared<CatalogPlugin>(
      std::make_shared<plugins::catalog::Plugin>(NewCatalogPort(app)), std::make_shared<Lister>());
  ASSERT_THAT(s.adapter->SetLifecycle("sonavel.catalog", cat->Lifecycle()), IsOk());
  // The lister names two stations, but st_gone is not in the application's list, so only st_1
  // gives a row.
  ASSERT_EQ(cat->Favorites("en").size(), 1u);
  EXPECT_EQ(cat->Browse("jazz", "en", 0, 10).Total, 1);
  // This facade has its own gate, which is never registered with the adapter, so it stays open.
  // The plugin behind it does know st_1; the empty answer comes from the null lister alone.
  CatalogPlugin noLister(std::make_shared<plugins::catalog::Plugin>(NewCatalogPort(app)), nullptr);
  EXPECT_THAT(noLister.Favorites("en"), IsEmpty());
  ASSERT_THAT(s.sup.Start(kBg, {"sonavel.catalog"}), IsOk());
  ASSERT_THAT(s.sup.StopPlugin(kBg, "sonavel.catalog"), IsOk());
  EXPECT_THAT(cat->Favorites("en"), IsEmpty());
  plugins::catalog::Page page = cat->Browse("jazz", "en", 0, 10);
  EXPECT_THAT(page.Rows, IsEmpty());
  EXPECT_EQ(page.Total, 0);
  EXPECT_THAT(cat->Genres("en"), IsEmpty());
}

TEST(FacadesTest, CommitsThroughTheStoreHistory) {
  testing::TempDir dir;
  auto store = OpenStore(dir / "lib.db");
  auto app = std::make_shared<fakes::BareApp>();
  SearchPlugin search(std::make_shared<plugins::search::Plugin>(
      std::make_shared<RecordingIndex>(), NewSearchSource(app), NewStoreHistory(store)));
  // The surrounding blanks are trimmed before the query is recorded. The next commit, "jazz fm",
  // counts as a repeat of it and is dropped, which is why the store keeps the spelling "Jazz FM".
  ASSERT_THAT(search.Commit("  Jazz FM "), IsOk());
  ASSERT_THAT(search.Commit("jazz fm"), IsOk());
  ASSERT_THAT(search.Commit("Rock"), IsOk());
  EXPECT_THAT(store->History(), ElementsAre("Rock", "Jazz FM"));
  // Without this reset "rock" would be taken for a repeat of "Rock" and never reach the store.
  // With it the commit goes through, and the store replaces the old spelling by the new one.
  search.ResetHistory();
  ASSERT_THAT(search.Commit("rock"), IsOk());
  // The store keeps one entry per lower-cased text, the newest first.
  EXPECT_THAT(store->History(), ElementsAre("rock", "Jazz FM"));
}

class OneLinkFetcher final : public transfer::Fetcher {
 public:
  // Ignores the address and answers with a copy of the preset result. The counter shows whether a
  // call got as far as a download, which is how the test proves that a stopped facade fetches
  // nothing.
  base::Result<std::string> Fetch(const base::Context&, std::string_view) override {
    ++fetches;
    return answer;
  }
  base::Result<std::string> answer = std::string();
  int fetches = 0;
};

// Makes a library document holding the given favourites by exporting a throwaway store. The text
// is returned by value, so it outlives the store and its directory. If the export fails, the
// failure is recorded and the result is an empty string.
std::string ExportOf(std::vector<std::string> favorites) {
  testing::TempDir dir;
  auto store = OpenStore(dir / "src.db");
  for (const auto& id : favorites) EXPECT_THAT(store->AddFavorite(id, {}), IsOk());
  auto doc = store->Export({.AppVersion = "1.0.0"});
  EXPECT_THAT(doc, IsOk());
  return doc ? *doc : "";
}

TEST(FacadesTest, TransferFacade) {
  testing::TempDir dir;
  auto store = OpenStore(dir / "lib.db");
  auto fetcher = std::make_shared<OneLinkFetcher>();
  fetcher->answer = ExportOf({"st_1"});
  auto plugin = std::make_shared<transfer::Plugin>(
      transfer::Config{.Library = transfer::NewStoreLibrary(store), .Fetcher = fetcher});
  auto facade = std::make_shared<TransferPlugin>(plugin);
  Supervised s(std::make_shared<fakes::FullApp>());
  ASSERT_THAT(s.adapter->SetLifecycle("sonavel.libraryTransfer", facade->Lifecycle()), IsOk());
  int changes = 0;
  facade->OnChange([&] { ++changes; });

  // The address is confirmed at once: the preview comes back, never phase 1.
  app::ImportState st = facade->BeginLink("https://example.org/lib.json");
  EXPECT_EQ(st.Phase, app::ImportPreview) << st.Err.Text();
  EXPECT_EQ(st.Source, "https://example.org/lib.json");
  EXPECT_EQ(st.Preview.Favorites.Add, 1);
  EXPECT_EQ(fetcher->fetches, 1);
  EXPECT_EQ(changes, 2);  // phase 1, then the preview

  ASSERT_THAT(s.sup.Start(kBg, {"sonavel.libraryTransfer"}), IsOk());
  ASSERT_THAT(s.sup.StopPlugin(kBg, "sonavel.libraryTransfer"), IsOk());
  st = facade->BeginLink("https://example.org/other.json");
  EXPECT_EQ(st.Phase, app::ImportFailed);
  EXPECT_EQ(st.Source, "https://example.org/other.json");
  EXPECT_THAT(st.Err, ErrorIs(ErrPluginStopped));
  EXPECT_THAT(facade->BeginFile().Err, ErrorIs(ErrPluginStopped));
  EXPECT_THAT(facade->Confirm().Err, ErrorIs(ErrPluginStopped));
  EXPECT_THAT(facade->ExportToFile().Err, ErrorIs(ErrPluginStopped));
  // Must do nothing here: had it reached the plugin, the preview would be gone and the Confirm
  // after the restart would have nothing to apply.
  facade->Cancel();
  // State and OnChange are not gated: the preview is still there.
  EXPECT_EQ(facade->State().Phase, app::ImportPreview);
  int later = 0;
  // Registered while the plugin is stopped; the count of 1 after the later Confirm shows that the
  // registration took effect.
  facade->OnChange([&] { ++later; });
  EXPECT_EQ(fetcher->fetches, 1);
  // A preview only describes the import. The store stays empty until Confirm.
  EXPECT_TRUE(store->Favorites().empty());

  ASSERT_THAT(s.sup.Start(kBg, {"sonavel.libraryTransfer"}), IsOk());
  // The preview made before the stop can still be confirmed, because this facade's stop closes the
  // gate and does not touch the plugin's state.
  st = facade->Confirm();
  EXPECT_EQ(st.Phase, app::ImportDone);
  EXPECT_THAT(store->Favorites(), ElementsAre("st_1"));
  EXPECT_EQ(later, 1);
  facade->Dismiss();
  EXPECT_EQ(facade->State().Phase, app::ImportIdle);
}

TEST(FacadesTest, PhaseConversion) {
  // The plugin has one phase more than the application, the wait for an address, so the numbers
  // after it are shifted by one. A plain cast would turn the preview, 2, into the application's
  // done, also 2. The last row is a value outside the enumeration and must fall back to idle.
  const std::pair<transfer::Phase, app::ImportPhase> table[] = {
      {transfer::PhaseIdle, app::ImportIdle},
      {transfer::PhaseAwaitingAddress, app::ImportIdle},
      {transfer::PhasePreview, app::ImportPreview},
      {transfer::PhaseDone, app::ImportDone},
      {transfer::PhaseFailed, app::ImportFailed},
      {static_cast<transfer::Phase>(9), app::ImportIdle},
  };
  for (const auto& [from, to] : table) {
    // The other fields are filled for each row, to show that they are carried over whatever the
    // phase, even when it becomes idle.
    transfer::State s{.Phase = from, .Source = "src", .ErrKind = "parse", .ErrRule = "S2"};
    s.Preview.Favorites.Add = 3;
    app::ImportState got = ToImportState(s);
    EXPECT_EQ(got.Phase, to) << from;
    EXPECT_EQ(got.Source, "src");
    EXPECT_EQ(got.Preview.Favorites.Add, 3);
    EXPECT_EQ(got.ErrKind, "parse");
    EXPECT_EQ(got.ErrRule, "S2");
  }
}

class LookupApp final : public fakes::BareApp, public stationLookup {
 public:
  // Knows st_db alone and answers nothing for any other identifier, including stations that stand
  // in the application's own list. That keeps the two ways of finding a station apart.
  std::optional<catalog::Station> FullStation(const std::string& id) override {
    if (id != "st_db") return std::nullopt;
    catalog::Station s;
    s.ID = id;
    s.Name = "From the database";
    return s;
  }
};

TEST(FacadesTest, CatalogPortAndExportSnapshot) {
  catalog::Station listed;
  listed.ID = "st_1";
  listed.Name = "Listed";
  listed.Genre = "jazz";
  catalog::Station plain;
  plain.ID = "st_2";
  plain.Name = "Plain";
  auto bare = std::make_shared<fakes::BareApp>();
  bare->SetStations({listed, plain});
  auto port = NewCatalogPort(bare);
  // StationReader and DatabasePort are reached by a cast from the port, as separate interfaces of
  // the same object. The pointers are borrowed, so port has to stay alive while they are used.
  auto* reader = dynamic_cast<plugins::catalog::StationReader*>(port.get());
  ASSERT_NE(reader, nullptr);
  ASSERT_TRUE(reader->Station("st_1"));
  EXPECT_EQ(reader->Station("st_1")->Name, "Listed");
  // This application has no FullStation, so only its list is searched, and st_db is not in it.
  EXPECT_FALSE(reader->Station("st_db"));
  auto* db = dynamic_cast<plugins::catalog::DatabasePort*>(port.get());
  ASSERT_NE(db, nullptr);
  EXPECT_FALSE(db->DatabaseCatalog());
  EXPECT_FALSE(db->CatalogFacets());
  EXPECT_THAT(db->BrowseCatalog(kBg, {}), ErrorIs(app::ErrNoSearchIndex));
  EXPECT_EQ(port->Stations()->size(), 2u);
  EXPECT_EQ(port->Stations()->data(), port->Stations()->data()) << "the same list, not a copy";

  auto lookup = std::make_shared<LookupApp>();
  lookup->SetStations({listed});
  EXPECT_EQ(NewCatalogPort(lookup)->Stations()->size(), 1u);
  auto* full = dynamic_cast<plugins::catalog::StationReader*>(NewCatalogPort(lookup).get());
  ASSERT_NE(full, nullptr);

  auto describe = ExportSnapshot(bare);
  ASSERT_TRUE(describe("st_1"));
  EXPECT_EQ(describe("st_1")->Name, "Listed");
  EXPECT_THAT(describe("st_1")->Genres, ElementsAre("jazz"));
  // A station without a genre gives an empty list, not a list holding one empty string.
  EXPECT_THAT(describe("st_2")->Genres, IsEmpty());
  EXPECT_FALSE(describe("st_9"));
  auto viaLookup = ExportSnapshot(lookup);
  EXPECT_EQ(viaLookup("st_db")->Name, "From the database");
  // st_1 is in this application's list and is still not found: an empty answer from FullStation is
  // final and is not followed by a search of the list.
  EXPECT_FALSE(viaLookup("st_1")) << "FullStation is the only road when the app has it";
}

class RecordingSearchIndex final : public app::SearchIndex {
 public:
  base::Result<std::vector<app::SearchHit>> Search(const base::Context&,
                                                   const app::SearchQuery& q) override {
    // Keeps a copy of each query and gives the same two hits whatever was asked. The values stand
    // in the order identifier, score, distance in kilometres, custom flag.
    queries.push_back(q);
    return std::vector<app::SearchHit>{{"st_2", 3.5, 0, false}, {"cs_1a", 1, 2.5, true}};
  }
  std::vector<app::SearchQuery> queries;
};

class PreparingApp final : public fakes::BareApp, public rowPreparer {
 public:
  base::Result<void> PrepareCatalogRows(const base::Context&,
                                        const std::vector<std::string>& ids) override {
    // Recorded before the failure check, so a call that fails is counted too. A
    // default-constructed error tests as false, which makes success the default.
    prepared.push_back(ids);
    if (fail) return fail;
    return base::Ok();
  }
  std::vector<std::vector<std::string>> prepared;
  base::Error fail;
};

TEST(FacadesTest, IndexAdapter) {
  auto app = std::make_shared<PreparingApp>();
  auto station = [](std::string id, std::string name) {
    catalog::Station s;
    s.ID = std::move(id);
    s.Name = std::move(name);
    return s;
  };
  // Only cs_1a may be offered as custom. st_2 lacks the prefix, while cs_Bad and cs_ have it but
  // no valid identifier behind it, so a test of the prefix alone would let three through.
  app->SetStations({station("st_2", "Catalog"), station("cs_1a", "Mine"),
                    station("cs_Bad", "Looks custom"), station("cs_", "Bare prefix")});
  auto ix = std::make_shared<RecordingSearchIndex>();
  auto adapter = NewIndexAdapter(ix, NewSearchSource(app));
  auto hits =
      adapter->Search(kBg, {.Text = "mine", .Near = plugins::search::Point{1.5, 2.5}, .Limit = 7});
  ASSERT_THAT(hits, IsOk());
  ASSERT_EQ(ix->queries.size(), 1u);
  const app::SearchQuery& q = ix->queries[0];
  EXPECT_EQ(q.Text, "mine");
  EXPECT_EQ(q.Limit, 7);
  ASSERT_TRUE(q.Near);
  EXPECT_EQ(q.Near->Lat, 1.5);
  ASSERT_EQ(q.Custom.size(), 1u);
  EXPECT_EQ(q.Custom[0].ID, "cs_1a");
  EXPECT_EQ(q.Custom[0].Name, "Mine");
  ASSERT_EQ(hits->size(), 2u);
  EXPECT_EQ((*hits)[0].StationID, "st_2");
  EXPECT_EQ((*hits)[0].Score, 3.5);
  EXPECT_TRUE((*hits)[1].Custom);
  EXPECT_EQ((*hits)[1].DistanceKM, 2.5);
  // One call carries both identifiers in the order of the hits, the custom one included. A call
  // for each hit would show up here as two lists.
  EXPECT_THAT(app->prepared, ElementsAre(std::vector<std::string>{"st_2", "cs_1a"}));
  // A failing preparation drops the hits.
  app->fail = base::Error::New("catalog: closed");
  EXPECT_THAT(adapter->Search(kBg, {.Text = "mine"}), ErrorHasText("catalog: closed"));
  // Without the capability nothing is prepared and nothing fails.
  auto bare = std::make_shared<fakes::BareApp>();
  EXPECT_THAT(NewIndexAdapter(ix, NewSearchSource(bare))->Search(kBg, {.Text = "x"}), IsOk());
}

// Finds leftovers by the name prefix of the export writer's temporary files. The two prefixes must
// stay the same, or the checks for an empty result would pass whatever was left behind.
std::vector<fs::path> Temporaries(const fs::path& dir) {
  std::vector<fs::path> out;
  for (const auto& e : fs::directory_iterator(dir)) {
    if (e.path().filename().string().starts_with(".sonavel-export-")) out.push_back(e.path());
  }
  return out;
}

TEST(FacadesTest, OSFiles) {
  testing::TempDir dir;
  const fs::path big = dir / "big.json";
  std::ofstream(big, std::ios::binary) << std::string(1000, 'x');
  OSFiles files;
  // The file has 1000 bytes and the cap is 999: the read is cut at the cap and still succeeds. A
  // caller that must tell a full file from an overlong one has to ask for one byte more than it
  // accepts.
  auto got = files.ReadCapped(big.string(), 999);
  ASSERT_THAT(got, IsOk());
  EXPECT_EQ(got->size(), 999u);
  EXPECT_EQ(files.ReadCapped(big.string(), 5000)->size(), 1000u);
  EXPECT_FALSE(files.ReadCapped((dir / "missing").string(), 10));

  const fs::path target = dir / "out.json";
  ASSERT_THAT(files.WriteAtomic(target.string(), "first"), IsOk());
  struct stat st {};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // A failing write or rename leaves the target and no temporary file.
  auto fail = [](int err) {
    // Takes any arguments, so it can stand in for a system call of any signature. It sets errno
    // before returning -1, as a failing call does.
    return [err](auto...) {
      errno = err;
      return -1;
    };
  };
  base::files::Ops badWrite{.write = [](int, const void*, size_t) -> ssize_t {
    errno = ENOSPC;
    return -1;
  }};
  base::files::Ops badRename{.renameat = fail(EXDEV)};
  // The two failures fall on either side of the write: one before any content is stored, the other
  // once the temporary file is complete. In both cases the target must still read "first" from the
  // earlier write. OSFiles borrows the Ops, which therefore outlive it here.
  for (const base::files::Ops* ops : {&badWrite, &badRename}) {
    OSFiles failing(ops);
    EXPECT_FALSE(failing.WriteAtomic(target.string(), "second"));
    std::ifstream in(target);
    std::string text((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(text, "first");
    EXPECT_THAT(Temporaries(dir.Path()), IsEmpty());
  }
  // A folder that is not there: nothing is created.
  EXPECT_FALSE(files.WriteAtomic((dir / "none" / "out.json").string(), "x"));
  EXPECT_FALSE(fs::exists(dir / "none"));
}

// ---- discover over the real App ----

class FailingQuery final : public plugins::discover::Query {
 public:
  base::Result<std::vector<plugins::discover::logic::Row>> Popular(std::string_view,
                                                                   std::string_view, int) override {
    // Fails for any region and limit, so the plugin has a fault to report and no rows to show.
    return base::Error::New("catalog: database is closed");
  }
};

// Fixed answers, so that the outcome does not depend on the machine's own region, time zone or
// language.
class Facts final : public geo::Facts {
 public:
  base::Result<std::string> Region() override { return std::string("DE"); }
  base::Result<std::string> TimeZone() override { return std::string("Europe/Berlin"); }
  base::Result<std::string> UILanguage() override { return std::string("de_DE.UTF-8"); }
};

TEST(FacadesTest, DiscoverFaultsReachTheLog) {
  testing::TempDir dir;
  std::shared_ptr<diag::Log> log = diag::Log::Open(dir / "logs", "");
  diag::SetDefault(log);
  {
    // The inner block ends the plugin, the application and its store before the log is read.
    // Facts, query and clock are passed as raw pointers and are declared before the plugin, so
    // they are destroyed after it.
    std::unique_ptr<app::App> a = app::App::New({}, std::make_shared<app::IdlePlayer>());
    a->SetLibrary(std::make_shared<app::StoreLibrary>(OpenStore(dir / "lib.db")));
    Facts facts;
    FailingQuery query;
    base::FakeClock clock;
    std::shared_ptr<plugins::discover::Plugin> p =
        NewDiscover(NewAppBridge(*a), &facts, nullptr, [] { return false; }, &query, &clock, {});
    ASSERT_THAT(p->Start(kBg), IsOk());
    // The work begun by Start has to finish before the snapshot is checked; otherwise an empty
    // list could just mean that the query had not run yet.
    p->Wait();
    EXPECT_TRUE(p->Snapshot().Stations.empty());
    ASSERT_THAT(p->Stop(kBg), IsOk());
  }
  log->Flush();
  // Takes the log out of its place as default before it is closed, so later events are not sent to
  // a closed log.
  diag::SetDefault(nullptr);
  bool found = false;
  for (const diag::Event& e : log->Snapshot()) {
    if (e.Ev != "error") continue;
    auto component = e.Attr("component");
    // An event without the attribute is skipped. An attribute that is not a string makes std::get
    // throw, which fails the test.
    if (!component || std::get<std::string>(*component) != "catalog") continue;
    found = true;
    EXPECT_EQ(e.Code, "internal");
  }
  EXPECT_TRUE(found) << "no error event of the component catalog";
  ASSERT_THAT(log->Close(), IsOk());
}

// ---- import and export end to end: real stores, files and HTTPS ----

class ScriptedDialogs final : public app::FileDialogs {
 public:
  base::Result<std::optional<std::string>> OpenFile() override { return open; }
  base::Result<std::optional<std::string>> SaveFile(const std::string&) override { return save; }
  // The nested type has three outcomes: an error, a success without a path, which is a cancelled
  // dialog, and a success with one. Both dialogs start out as cancelled.
  base::Result<std::optional<std::string>> open = std::optional<std::string>();
  base::Result<std::optional<std::string>> save = std::optional<std::string>();
};

class TransferRoad : public ::testing::Test {
 protected:
  void SetUp() override {
    source_ = OpenStore(dir_ / "source.db");
    target_ = OpenStore(dir_ / "target.db");
    ASSERT_THAT(source_->AddFavorite("st_1", {.Name = "One"}), IsOk());
    ASSERT_THAT(source_->AddFavorite("st_2", {.Name = "Two"}), IsOk());
    ASSERT_THAT(
        source_->SaveCustomStation({.Name = "Night", .InputURL = "https://night.example/x"}),
        IsOk());
  }
  // Each call builds a plugin with a state of its own, but all of them share the dialogs and the
  // change counter of the fixture. A null fetcher leaves the plugin's fetcher unset, which turns
  // import links off.
  std::shared_ptr<TransferPlugin> Facade(std::shared_ptr<library::Store> store,
                                         std::shared_ptr<app::Fetcher> fetcher) {
    transfer::Config cfg{.Library = transfer::NewStoreLibrary(store),
                         .Dialogs = NewTransferDialogs(dialogs_),
                         .Files = std::make_shared<OSFiles>(),
                         .Version = "1.0.0",
                         .Platform = "linux",
                         .Timeout = std::chrono::seconds(60)};
    if (fetcher) cfg.Fetcher = NewTransferFetcher(fetcher);
    auto facade = std::make_shared<TransferPlugin>(std::make_shared<transfer::Plugin>(cfg));
    facade->OnChange([this] { ++changes_; });
    return facade;
  }

  testing::TempDir dir_;
  std::shared_ptr<library::Store> source_, target_;
  std::shared_ptr<ScriptedDialogs> dialogs_ = std::make_shared<ScriptedDialogs>();
  int changes_ = 0;
};

TEST_F(TransferRoad, ExportToAFileThenImportIntoAnotherStore) {
  auto out = Facade(source_, nullptr);
  const fs::path file = dir_ / "Sonavel Settings.sonavel.json";
  dialogs_->save = std::optional<std::string>(file.string());
  app::ExportResult r = out->ExportToFile();
  ASSERT_FALSE(r.Err) << r.Err.Text();
  EXPECT_EQ(r.Path, file.string());
  EXPECT_EQ(r.Favorites, 2);
  EXPECT_EQ(r.Skipped, 0);
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_THAT(Temporaries(dir_.Path()), IsEmpty());
  EXPECT_EQ(changes_, 0) << "an export is no import transition";

  auto in = Facade(target_, nullptr);
  // A cancelled open dialog: nothing changes, nobody is told.
  app::ImportState before = in->State();
  app::ImportState s = in->BeginFile();
  EXPECT_EQ(s.Phase, before.Phase);
  EXPECT_EQ(changes_, 0);

  dialogs_->open = std::optional<std::string>(file.string());
  s = in->BeginFile();
  ASSERT_EQ(s.Phase, app::ImportPreview) << s.Err.Text();
  EXPECT_EQ(s.Preview.Favorites.Add, 2);
  EXPECT_EQ(s.Preview.CustomStations.Add, 1);
  EXPECT_TRUE(target_->Favorites().empty());
  s = in->Confirm();
  ASSERT_EQ(s.Phase, app::ImportDone) << s.Err.Text();
  EXPECT_EQ(target_->Favorites(), source_->Favorites());
  ASSERT_EQ(target_->CustomStations().size(), 1u);
  EXPECT_EQ(target_->CustomStations()[0].Name, "Night");
  // One change for the preview and one for done. The export and the cancelled dialog added none.
  EXPECT_EQ(changes_, 2);
}

TEST_F(TransferRoad, SixteenMebibytesAreReadWhole) {
  std::string doc = ExportOf({"st_1"});
  const size_t cap = library::kMaxImportBytes;
  // Guards the unsigned subtraction below: with a document larger than the cap, cap - doc.size()
  // would wrap round to a huge count of blanks.
  ASSERT_LT(doc.size(), cap);
  const fs::path file = dir_ / "padded.json";
  // Trailing white space keeps the document valid, whatever its size.
  std::ofstream(file, std::ios::binary) << doc << std::string(cap - doc.size(), ' ');
  ASSERT_EQ(fs::file_size(file), cap);
  auto in = Facade(target_, nullptr);
  dialogs_->open = std::optional<std::string>(file.string());
  app::ImportState s = in->BeginFile();
  EXPECT_EQ(s.Phase, app::ImportPreview) << s.Err.Text();
  // One more blank makes the file cap + 1 bytes long. The document is as valid as before, so the
  // size is the only reason to refuse it.
  std::ofstream(file, std::ios::binary | std::ios::app) << ' ';
  s = in->BeginFile();
  EXPECT_EQ(s.Phase, app::ImportFailed);
  EXPECT_EQ(s.ErrKind, "too-large");
  EXPECT_EQ(s.Source, file.string());
}

TEST_F(TransferRoad, ImportLinksOverHTTPS) {
  // The certificate is issued for library.test, so the links must use that name and not the
  // address. The resolver below maps it to loopback and refuses any other name, which keeps the
  // test off the real network.
  testing::TestServer srv({.tls = true, .certNames = {"library.test"}});
  ASSERT_NE(srv.Port(), 0);
  const std::string doc = ExportOf({"st_3", "st_4", "st_5"});
  srv.Handle("GET", "/lib.json", [doc](const testing::Request&) {
    return testing::Response::Data(200, "application/json", doc);
  });
  srv.Handle("GET", "/gone.json",
             [](const testing::Request&) { return testing::Response::Status(404); });
  const std::string origin = "https://library.test:" + std::to_string(srv.Port());
  // An https address that leads to a plain http one. The address rule has to hold for the target
  // of a redirect as well, not only for the link the user gave.
  srv.Handle("GET", "/plain.json", [&srv](const testing::Request&) {
    return testing::Response::Redirect(
        302, "http://library.test:" + std::to_string(srv.Port()) + "/lib.json");
  });

  std::shared_ptr<app::HTTPFetcher> fetcher = app::NewHTTPFetcher();
  fetcher->SetTLS({.caPem = srv.CaPem()});
  fetcher->SetResolver([](const base::Context&,
                          std::string_view host) -> base::Result<std::vector<base::netaddr::Addr>> {
    if (host != "library.test") return base::Error::New("no such host");
    return std::vector{*base::netaddr::Addr::Parse("127.0.0.1")};
  });
  // This test alone lets loopback through: the server lives there.
  fetcher->SetBlocked([](const base::netaddr::Addr& a) {
    return !a.Unmap().IsLoopback() && app::isBlockedAddr(a);
  });
  auto in = Facade(target_, fetcher);

  app::ImportState s = in->BeginLink(origin + "/lib.json");
  ASSERT_EQ(s.Phase, app::ImportPreview) << s.Err.Text();
  EXPECT_EQ(s.Source, origin + "/lib.json");
  EXPECT_EQ(s.Preview.Favorites.Add, 3);

  s = in->BeginLink(origin + "/gone.json");
  EXPECT_EQ(s.Phase, app::ImportFailed);
  EXPECT_THAT(s.Err, ErrorHasText("download: import: server answered 404"));
  EXPECT_EQ(s.Source, origin + "/gone.json");

  s = in->BeginLink(origin + "/plain.json");
  EXPECT_THAT(s.Err,
              ErrorHasText("download: import: address must be an https URL without user info"));
  EXPECT_THAT(s.Err, ErrorIs(app::ErrFetchAddress));

  // A literal loopback address never reaches the fetcher.
  size_t requests = srv.RequestCount();
  s = in->BeginLink("https://127.0.0.1:" + std::to_string(srv.Port()) + "/lib.json");
  EXPECT_THAT(s.Err, ErrorIs(transfer::ErrNotPublic));
  // A link refused by the address check is not kept as the source, whereas a link whose download
  // failed is. The unchanged request count shows that no connection was made.
  EXPECT_EQ(s.Source, "");
  EXPECT_EQ(srv.RequestCount(), requests);

  auto off = Facade(target_, nullptr);
  s = off->BeginLink(origin + "/lib.json");
  EXPECT_THAT(s.Err, ErrorHasText("import links are off"));
  // The link itself is acceptable, so it is kept as the source even though there is no fetcher to
  // download it.
  EXPECT_EQ(s.Source, origin + "/lib.json");
  EXPECT_TRUE(target_->Favorites().empty());
}

}  // namespace
}  // namespace sonavel::shell::composition
