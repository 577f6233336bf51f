#include "plugins/library/library.h"

#include <cmath>
#include <string_view>
#include <unordered_set>

#include "pluginhost/router.h"

namespace sonavel::plugins::library {

namespace {

using pluginhost::CommandDescriptor;
using pluginhost::CommandError;
using pluginhost::Invocation;
using pluginhost::Property;

constexpr std::string_view kControl = "library.control";
constexpr std::string_view kUnsupportedReason = "the host does not support the command";

bool IsCustom(std::string_view id) { return id.starts_with("cs_"); }

// The identifier the store keeps for a reference, or its validation error.
base::Result<std::string> Stored(const StationRef& ref) {
  SONAVEL_RETURN_IF_ERROR(ref.Validate());
  return ref.ID;
}

base::Error Unavailable(std::string_view command) {
  return CommandError{std::string(pluginhost::kClassUnavailable), std::string(command),
                      std::string(kUnsupportedReason)};
}

base::Error Invalid(std::string_view command, std::string reason) {
  return CommandError{std::string(pluginhost::kClassInvalidArguments), std::string(command),
                      std::move(reason)};
}

// The host's error as the router should see it.
base::Result<void> Handed(std::string_view command, base::Result<void> r) {
  if (!r && base::Is(r.error(), ErrUnsupported)) return Unavailable(command);
  return r;
}

const pluginhost::Value* Arg(const Invocation& inv, std::string_view name) {
  auto it = inv.Args.find(name);
  return it == inv.Args.end() ? nullptr : &it->second;
}

base::Result<std::string> StationArg(const Invocation& inv) {
  const pluginhost::Value* v = Arg(inv, "station");
  base::Result<StationRef> ref = contracts::stations::Parse(v ? v->String : std::string_view());
  if (!ref) {
    return Invalid(inv.CommandID, "station is not a station reference (" +
                                      contracts::stations::KindOf(ref.error()) + ")");
  }
  return std::move(ref->ID);
}

class StorePort final : public Port {
 public:
  explicit StorePort(std::shared_ptr<store::Store> s) : s_(std::move(s)) {}
  base::Result<void> AddFavorite(std::string_view id,
                                 const store::FavoriteSnapshot& snapshot) override {
    return s_->AddFavorite(id, snapshot);
  }
  std::vector<store::CustomStation> CustomStations() override { return s_->CustomStations(); }
  base::Result<void> DeleteCustomStation(std::string_view id) override {
    return s_->DeleteCustomStation(id);
  }
  std::vector<std::string> Favorites() override { return s_->Favorites(); }
  base::Result<void> MoveFavorite(std::string_view id, int64_t index) override {
    return s_->MoveFavorite(id, index);
  }
  std::optional<store::Override> Override(std::string_view id) override { return s_->Override(id); }
  std::vector<store::Override> Overrides() override { return s_->Overrides(); }
  base::Result<store::CustomStation> SaveCustomStation(const store::CustomStation& st) override {
    return s_->SaveCustomStation(st);
  }
  std::vector<store::SavedTrack> SavedTracks() override { return s_->SavedTracks(); }
  base::Result<void> SetOverride(const store::Override& o) override { return s_->SetOverride(o); }
  base::Result<bool> ToggleFavorite(std::string_view id) override { return s_->ToggleFavorite(id); }

 private:
  const std::shared_ptr<store::Store> s_;
};

}  // namespace

bool View::has(const std::string& id) const { return Has && Has(id); }

bool View::takenDown(const std::string& id) const {
  if (!TakenDown || IsCustom(id)) return false;
  auto it = TakenDown->find(id);
  return it != TakenDown->end() && it->second;
}

std::shared_ptr<Port> NewStorePort(std::shared_ptr<store::Store> s) {
  return std::make_shared<StorePort>(std::move(s));
}

pluginhost::Plugin Descriptor(CommandsSource commands) {
  auto source = std::make_shared<const CommandsSource>(std::move(commands));
  auto host = [source]() -> std::shared_ptr<Commands> { return *source ? (*source)() : nullptr; };
  // A command over the host's Commands, with its unsupported error mapped.
  auto command = [host](std::string id,
                        std::function<base::Result<void>(Commands&, const Invocation&)> op) {
    CommandDescriptor c{.ID = std::move(id), .Capability = std::string(kControl)};
    c.Invoke = [host, op = std::move(op)](const base::Context&,
                                          const Invocation& inv) -> base::Result<void> {
      std::shared_ptr<Commands> cmds = host();
      if (!cmds) return Unavailable(inv.CommandID);
      return Handed(inv.CommandID, op(*cmds, inv));
    };
    return c;
  };
  const Property station{.Type = pluginhost::ValueStationRef, .Required = true};

  CommandDescriptor toggle = command("library.toggleFavorite",
                                     [](Commands& c, const Invocation& inv) -> base::Result<void> {
                                       SONAVEL_ASSIGN_OR_RETURN(std::string id, StationArg(inv));
                                       return c.ToggleFavorite(id);
                                     });
  toggle.Arguments = {{"station", station}};

  CommandDescriptor move =
      command("library.moveFavorite", [](Commands& c, const Invocation& inv) -> base::Result<void> {
        // The index is judged before the station, so a fractional index is
        // reported even when the station is bad too.
        const pluginhost::Value* index = Arg(inv, "index");
        if (!index || index->Type != pluginhost::ValueNumber || !std::isfinite(index->Number) ||
            std::trunc(index->Number) != index->Number) {
          return Invalid(inv.CommandID, "index is not an integer");
        }
        SONAVEL_ASSIGN_OR_RETURN(std::string id, StationArg(inv));
        return c.MoveFavorite(id, static_cast<int64_t>(index->Number));
      });
  move.Arguments = {
      {"station", station},
      {"index",
       Property{.Type = pluginhost::ValueNumber, .Required = true, .Min = 0, .Max = 100000}},
  };

  CommandDescriptor current = command("library.toggleCurrentFavorite",
                                      [](Commands& c, const Invocation& inv) -> base::Result<void> {
                                        auto* toggler = dynamic_cast<CurrentFavoriteToggler*>(&c);
                                        if (!toggler) return Unavailable(inv.CommandID);
                                        return toggler->ToggleCurrentFavorite();
                                      });

  CommandDescriptor record =
      command("library.recordSearch", [](Commands& c, const Invocation& inv) -> base::Result<void> {
        const pluginhost::Value* q = Arg(inv, "query");
        return c.RecordSearch(q ? q->String : std::string_view());
      });
  record.Arguments = {{"query", Property{.Type = pluginhost::ValueString, .Required = true}}};

  pluginhost::Plugin p{.ID = "sonavel.library", .Version = "1.0.0", .Active = true};
  p.Commands = {toggle, move, current, record};
  p.Widgets = pluginhost::GroupWidgets("sonavel.library.",
                                       {"favoriteButton", "stationList", "favoritesList"});
  return p;
}

Plugin::Plugin(std::shared_ptr<Port> port) : port_(std::move(port)) {}

std::vector<std::string> Plugin::Favorites(const View& view) const {
  // Walked once per change of the favourites or the stations (the App
  // keeps the list it makes), over the stored list without copies of it.
  const std::vector<std::string> stored = port_->Favorites();
  std::vector<std::string> out;
  out.reserve(stored.size());
  std::unordered_set<std::string_view> seen;
  seen.reserve(stored.size());
  for (const std::string& raw : stored) {
    const std::string* id = &raw;
    if (view.Aliases) {
      if (auto it = view.Aliases->find(raw); it != view.Aliases->end()) id = &it->second;
    }
    if (!view.has(*id) || seen.contains(*id) || view.takenDown(*id)) continue;
    seen.insert(*id);
    out.push_back(*id);
  }
  return out;
}

base::Result<bool> Plugin::ToggleFavorite(const StationRef& ref, const View& view) const {
  SONAVEL_ASSIGN_OR_RETURN(std::string id, Stored(ref));
  if (!view.has(id)) return ErrUnknownStation;
  return port_->ToggleFavorite(id);
}

base::Result<void> Plugin::MoveFavorite(const StationRef& ref, int64_t index,
                                        const View& view) const {
  SONAVEL_ASSIGN_OR_RETURN(std::string id, Stored(ref));
  std::vector<std::string> visible = Favorites(view);
  if (index >= 0 && index < static_cast<int64_t>(visible.size())) {
    // The index counts in the visible list; the store counts hidden entries
    // too, so the target is the stored position of the visible entry there.
    std::vector<std::string> stored = port_->Favorites();
    const std::string& at = visible[static_cast<size_t>(index)];
    for (size_t i = 0; i < stored.size(); ++i) {
      if (stored[i] == at) {
        index = static_cast<int64_t>(i);
        break;
      }
    }
  }
  return port_->MoveFavorite(id, index);
}

base::Result<store::CustomStation> Plugin::SaveCustomStation(const store::CustomStation& st) const {
  return port_->SaveCustomStation(st);
}

std::vector<store::CustomStation> Plugin::CustomStations() const { return port_->CustomStations(); }

base::Result<void> Plugin::DeleteCustomStation(const StationRef& ref) const {
  SONAVEL_ASSIGN_OR_RETURN(std::string id, Stored(ref));
  if (ref.Origin != contracts::stations::kOriginCustom) return ErrNotCustomStation;
  return port_->DeleteCustomStation(id);
}

base::Result<void> Plugin::SetOverride(const StationRef& ref, store::Override o) const {
  SONAVEL_ASSIGN_OR_RETURN(std::string id, Stored(ref));
  o.StationID = std::move(id);
  return port_->SetOverride(o);
}

std::optional<store::Override> Plugin::Override(const StationRef& ref) const {
  base::Result<std::string> id = Stored(ref);
  if (!id) return std::nullopt;
  return port_->Override(*id);
}

std::vector<store::Override> Plugin::Overrides() const { return port_->Overrides(); }

std::vector<store::SavedTrack> Plugin::SavedTracks() const { return port_->SavedTracks(); }

}  // namespace sonavel::plugins::library
