/*
 * Puts the library plugins between the App and its store while the registry route is on, and
 * converts the panel's search calls to and from the search plugin's types. Wiring, hooking and the
 * plugin lookups each ask the route callback again, so its answer may change between calls; only
 * unwiring does not ask. A plugin pointer may be null, and its step is then passed over.
 */
#include "shell/libplugins/libplugins.h"

#include <charconv>
#include <utility>

#include "plugins/search/search.h"

namespace sonavel::shell {

// The numbers part ways from 3 on: 3, 4 and 5 become 4, 5 and 6, so the plugin's 3 is not produced
// here. Anything outside 1 to 5, such as 6 or -1, becomes 0.
int panelScope(int scope) {
  switch (scope) {
    case 1:
      return 1;
    case 2:
      return 2;
    case 3:
      return 4;
    case 4:
      return 5;
    case 5:
      return 6;
    default:
      return 0;
  }
}

base::Result<std::vector<PanelSearchHit>> panelSearch(const base::Context& ctx,
                                                      composition::SearchPlugin& plugin,
                                                      std::string_view text, std::string_view lang,
                                                      int scope, int limit, int offset,
                                                      std::vector<std::string> codes) {
  plugins::search::Request req{.Text = std::string(text),
                               .Lang = std::string(lang),
                               .Scope = panelScope(scope),
                               .Limit = limit,
                               .Offset = offset,
                               .Codes = std::move(codes)};
  // A failed search returns its error here, before a list is built; no hits gives an empty list,
  // not an error.
  SONAVEL_ASSIGN_OR_RETURN(auto hits, plugin.Search(ctx, req));
  std::vector<PanelSearchHit> out;
  out.reserve(hits.size());
  for (auto& h : hits) {
    PanelSearchHit p{.Station = std::move(h.Station),
                     .Tier = h.Tier,
                     .DistanceKM = h.DistanceKM,
                     .Custom = h.Custom};
    // A hit without a genre keeps the defaults, an empty GenreID and a count of 0.
    if (h.Genre) {
      p.GenreID = h.Genre->ID;
      p.GenreCount = h.Genre->Count;
    }
    out.push_back(std::move(p));
  }
  return out;
}

std::vector<int> matchOptions(const std::vector<std::vector<std::string>>& options,
                              std::string_view query) {
  std::vector<plugins::search::Option> in;
  in.reserve(options.size());
  // Each option's position serves as its code, so a match can be turned back into an index. With
  // germany/de, austria/at and denmark/dk, the query "de" brings back the codes "0" and "2", hence
  // 0 and 2.
  for (size_t i = 0; i < options.size(); ++i) in.push_back({std::to_string(i), options[i]});
  std::vector<int> out;
  for (const auto& o : plugins::search::Options(std::move(in), query)) {
    int n = 0;
    const char* end = o.Code.data() + o.Code.size();
    auto [ptr, ec] = std::from_chars(o.Code.data(), end, n);
    // The whole code must parse as a number; one with trailing characters is dropped.
    if (ec == std::errc() && ptr == end) out.push_back(n);
  }
  return out;
}

LibraryWiring::LibraryWiring(libPlugins plugins, std::function<bool()> registryRoute)
    : p_(std::move(plugins)), route_(std::move(registryRoute)) {}

void LibraryWiring::wireLibraryPlugins(app::App& app) {
  if (!registry()) return;
  if (p_.library) app.SetFavorites(p_.library);
  if (p_.search) {
    // The recorder holds its own share of the plugin, so it stays usable after this object is
    // gone.
    app.SetHistoryRecorder([s = p_.search](std::string_view query) { return s->Commit(query); });
  }
  if (p_.transfer) app.SetTransfer(p_.transfer);
}

// Works without asking the route, so plugins wired earlier are taken away even if the route has
// been switched off since.
void LibraryWiring::unwireLibraryPlugins(app::App& app) {
  app.SetFavorites(nullptr);
  app.SetHistoryRecorder(nullptr);
  app.SetTransfer(nullptr);
}

// Hooks set before a failing SetLifecycle stay set; nothing is rolled back.
base::Result<void> LibraryWiring::libraryHooks(composition::Adapter& adapter) {
  if (!registry()) return {};
  if (p_.library)
    SONAVEL_RETURN_IF_ERROR(adapter.SetLifecycle("sonavel.library", p_.library->Lifecycle()));
  if (p_.catalog)
    SONAVEL_RETURN_IF_ERROR(adapter.SetLifecycle("sonavel.catalog", p_.catalog->Lifecycle()));
  if (p_.search)
    SONAVEL_RETURN_IF_ERROR(adapter.SetLifecycle("sonavel.search", p_.search->Lifecycle()));
  if (p_.transfer) {
    SONAVEL_RETURN_IF_ERROR(
        adapter.SetLifecycle("sonavel.libraryTransfer", p_.transfer->Lifecycle()));
  }
  return {};
}

std::vector<plugins::catalog::Row> LibraryWiring::UnavailableFavorites(std::string_view lang) {
  if (!p_.catalog || !registry()) return {};
  return p_.catalog->UnavailableFavorites(lang);
}

std::vector<UnavailableRow> LibraryWiring::unavailableRows(std::string_view lang) {
  std::vector<UnavailableRow> out;
  for (const auto& r : UnavailableFavorites(lang)) {
    out.push_back({r.Ref.ID, r.Name, r.Genre, r.City, r.Label});
  }
  return out;
}

// The pointer is borrowed: it stays good only while this object or another owner holds the plugin.
composition::SearchPlugin* LibraryWiring::PluginSearch() {
  return registry() ? p_.search.get() : nullptr;
}

}  // namespace sonavel::shell
