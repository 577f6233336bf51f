/*
 * Turns shell operations into named commands with a value map and sends them through one private
 * invoke, which reports a refusal as a fault. A playback generation travels beside the arguments:
 * Toggle and SkipToLive read it from the App's model, ToggleAt passes on the caller's, the others
 * send 0. switchFacade chooses between two facades at each call, and toggleAt asks at run time
 * whether the chosen one can check a generation. The adapter has to exist before the router, which
 * works on its registry. Catalog steps look up a neighbour in a background task and come back
 * through the same facade.
 */
#include "shell/core/commands.h"

#include <algorithm>
#include <cctype>
#include <cmath>

#include "base/unicode/props.h"
#include "shell/composition/app_bridge.h"
#include "shell/composition/ports.h"
#include "shell/core/fault.h"

namespace sonavel::shell {

std::shared_ptr<CommandFacade> legacyFacade(app::App& a) {
  return std::make_shared<legacyCommands>(a);
}

// ---- registry route ----

const pluginhost::Caller& registryCommands::FixedCaller() {
  // Built on the first call, which C++ makes safe between threads, and kept until the program
  // ends, so the returned reference stays valid.
  static const pluginhost::Caller caller{
      .PackageID = "sonavel.player",
      .Capabilities = {"playback.control", "library.control"},
      .Use = {
          .Commands = {"library.toggleFavorite", "library.moveFavorite", "library.recordSearch"}}};
  return caller;
}

registryCommands::registryCommands(app::App& a, std::shared_ptr<composition::Adapter> adapter,
                                   std::shared_ptr<pluginhost::CommandRouter> router)
    : app_(a), adapter_(std::move(adapter)), router_(std::move(router)) {}

base::Error registryCommands::invoke(std::string_view id, pluginhost::ValueMap args, uint64_t gen) {
  pluginhost::Result r = router_->Invoke(base::Context::Background(), FixedCaller(), id, args, gen);
  // Reporting here is what lets the operations below drop the returned error.
  if (r.Err) fault("command." + std::string(id), "internal", r.Err);
  return r.Err;
}

uint64_t registryCommands::generation() { return app_.Model().Playback.Gen; }

void registryCommands::Select(const std::string& id) {
  (void)invoke("playback.select", {{"station", composition::StationArgument(id)}}, 0);
}

void registryCommands::Toggle() {
  // The generation is read once, so the value tested against 0 is the value sent; a second read
  // could already differ.
  if (uint64_t gen = generation(); gen != 0) (void)invoke("playback.toggle", {}, gen);
}

base::Error registryCommands::ToggleAt(uint64_t gen) {
  // An empty error means success, so the caller cannot tell this from a toggle that was carried
  // out.
  if (gen == 0) return {};
  return invoke("playback.toggle", {}, gen);
}

void registryCommands::SetVolume(double v) {
  // Has to come before the clamp: comparisons with NaN are false, so std::clamp would hand it
  // through.
  if (std::isnan(v)) return;
  (void)invoke("volume.set", {{"value", pluginhost::NumberValue(std::clamp(v, 0.0, 1.0))}}, 0);
}

void registryCommands::ToggleMute() { (void)invoke("volume.toggleMute", {}, 0); }

void registryCommands::ToggleFavorite(const std::string& id) {
  (void)invoke("library.toggleFavorite", {{"station", composition::StationArgument(id)}}, 0);
}

void registryCommands::RecordSearch(const std::string& q) {
  (void)invoke("library.recordSearch", {{"query", pluginhost::StringValue(q)}}, 0);
}

void registryCommands::MoveFavorite(const std::string& id, int index) {
  (void)invoke("library.moveFavorite",
               {{"station", composition::StationArgument(id)},
                {"index", pluginhost::NumberValue(std::clamp(index, 0, 100000))}},
               0);
}

// Unlike Toggle this sends generation 0 too, leaving the decision to the router and the command.
void registryCommands::SkipToLive() { (void)invoke("playback.goLive", {}, generation()); }

void registryCommands::SetSleepTimer(base::Duration d) {
  // A floating-point count keeps fractions: 1500 ms becomes 1.5, while 48 h is 172800 and is cut
  // to 86400.
  double seconds = std::chrono::duration<double>(d).count();
  (void)invoke("playback.sleepTimer",
               {{"seconds", pluginhost::NumberValue(std::clamp(seconds, 0.0, 86400.0))}}, 0);
}

void registryCommands::PauseIfPlaying() { (void)invoke("playback.pauseIfPlaying", {}, 0); }

base::Result<std::shared_ptr<registryCommands>> newRegistryCommands(app::App& a) {
  SONAVEL_ASSIGN_OR_RETURN(std::unique_ptr<composition::Adapter> made,
                           composition::Adapter::New(composition::NewAppBridge(a)));
  std::shared_ptr<composition::Adapter> adapter(std::move(made));
  auto router = std::make_shared<pluginhost::CommandRouter>(adapter->Registry());
  // The source keeps the adapter, and so the registry, alive with the router.
  router->SetSnapshot([adapter] { return adapter->Snapshot(); });
  return std::make_shared<registryCommands>(a, adapter, router);
}

// ---- the switch ----

switchFacade::switchFacade(std::shared_ptr<CommandFacade> primary,
                           std::shared_ptr<CommandFacade> fallback)
    : primary_(std::move(primary)), fallback_(std::move(fallback)) {}

base::Error switchFacade::ToggleAt(uint64_t gen) {
  toggleAt(pick(), gen);
  return {};
}

std::shared_ptr<composition::Adapter> switchFacade::Adapter() {
  // A cast across to an interface that CommandFacade does not derive from; it gives null for a
  // legacy primary. It asks primary_ and not pick(), so degrading does not hide the adapter.
  auto* p = dynamic_cast<adapterProvider*>(primary_.get());
  return p ? p->Adapter() : nullptr;
}

std::shared_ptr<pluginhost::CommandRouter> switchFacade::Router() {
  auto* p = dynamic_cast<routerProvider*>(primary_.get());
  return p ? p->Router() : nullptr;
}

void toggleAt(CommandFacade& f, uint64_t gen) {
  if (auto* t = dynamic_cast<generationToggler*>(&f)) {
    (void)t->ToggleAt(gen);
    return;
  }
  f.Toggle();
}

std::string RouteFromEnv(const std::function<std::string(std::string_view)>& getenv) {
  std::string v(base::unicode::TrimWhiteSpace(getenv("SONAVEL_COMMAND_ROUTE")));
  // std::tolower is undefined for negative values, which a plain char above 127 may have, hence
  // the cast.
  for (char& c : v) c = char(std::tolower(static_cast<unsigned char>(c)));
  return v == "legacy" ? "legacy" : "registry";
}

base::Result<std::shared_ptr<CommandFacade>> NewCommandFacade(app::App& a, std::string_view route) {
  if (route == "legacy") return legacyFacade(a);
  SONAVEL_ASSIGN_OR_RETURN(std::shared_ptr<registryCommands> r, newRegistryCommands(a));
  return std::shared_ptr<CommandFacade>(std::move(r));
}

// ---- the remote ----

facadeRemote::facadeRemote(std::shared_ptr<CommandFacade> facade, app::App& a)
    : facade_(std::move(facade)), a_(a) {}

bool facadeRemote::StepCatalog(int step) {
  // One copy of the model, so the catalog, favourites and generation checked below belong
  // together.
  app::Model m = a_.Model();
  if (!m.Catalog) return false;
  const std::string current = m.Playback.StationID;
  if (m.Favorites.size() >= 2 && m.IsFavorite(current)) return false;
  const uint64_t gen = m.Playback.Gen;
  tasks_.Start("catalog.mediaStep",
               [facade = facade_, &a = a_, current, gen, step](const base::Context& ctx) {
                 auto next = a.NeighborStation(ctx, current, step);
                 // A failed lookup and an empty neighbour both end the step silently.
                 if (!next || next->empty()) return;
                 // Playback moved on while the neighbour was looked up: drop the step.
                 if (a.Model().Playback.Gen != gen) return;
                 facade->Select(*next);
               });
  // Means the step was taken over, not that a station was or will be selected.
  return true;
}

}  // namespace sonavel::shell
