/*
 * Turns the bundled manifests and a table of builders into registered plugins, and the application
 * model plus attached sources into numbered data snapshots. New drives the first path: manifests
 * go through decodeManifest and buildCorePlugins, the registry takes the whole list, and
 * lifecycles follow because they need registered plugins. Snapshot drives the second: it copies
 * preferences and source pointers under mu_, gathers values with mu_ released, then locks again to
 * compare them with the previous map. The host is left out of both paths; the player and
 * appearance callbacks load it at each use.
 */
#include "shell/composition/adapter.h"

#include "shell/composition/ports.h"

#include <fmt/format.h>

#include "base/json/decode.h"
#include "base/json/scan.h"
#include "desktop/resources/resources.h"
#include "playback/types.h"
#include "plugins/analysis/analysis.h"
#include "plugins/appearance/appearance.h"
#include "plugins/artwork/artwork.h"
#include "plugins/catalog/catalog.h"
#include "plugins/discover/discover.h"
#include "plugins/equalizer/equalizer.h"
#include "plugins/librarytransfer/transfer.h"
#include "plugins/localmusic/controller.h"
#include "plugins/nowplaying/nowplaying.h"
#include "plugins/search/search.h"

namespace sonavel::shell::composition {

namespace {

namespace json = base::json;
namespace plugins = ::sonavel::plugins;
using pluginhost::BoolValue;
using pluginhost::NumberValue;
using pluginhost::StringValue;
using pluginhost::ValueMap;

// What the adapter reads of a core plugin's manifest.
struct coreManifest {
  // A member the manifest leaves out keeps the default here. buildCorePlugins checks only the ID,
  // so a manifest without a version gives a plugin with an empty version.
  std::string id;
  std::string version;
  uint64_t revision = 0;
  std::vector<pluginhost::Dependency> dependencies;
  // Local names such as "home", without the plugin ID; Qualified adds it later.
  std::vector<std::string> pages, windows, themes, icons;
  // Alias to target. Both sides are used as written, so a target must already be the full name.
  std::map<std::string, std::string> aliases;
};

// The manifests are the program's own, but read the way every plugin
// manifest is read: members it does not use are ignored, names match in any
// letter case, and a repeated member takes its last value.
constexpr json::ReadOptions kLenient{.unknown = json::Unknown::kIgnore,
                                     .match = json::Match::kFold,
                                     .repeated = json::Repeated::kLastWins,
                                     .nulls = json::Nulls::kAsAbsent};

base::Result<coreManifest> decodeManifest(std::string_view bytes) {
  // The parser has to let repeated members through; rejected here, they would never reach the
  // reader that picks the last one.
  SONAVEL_ASSIGN_OR_RETURN(json::Document doc,
                           json::Parse(bytes, {.duplicates = json::Duplicates::kAllow}));
  coreManifest m;
  json::ObjectReader r(doc.Root(), kLenient);
  r.Optional("id", m.id).Optional("version", m.version).Optional("revision", m.revision);
  r.OptionalArray("dependencies",
                  [&](json::Value el, const std::string& path) -> base::Result<void> {
                    pluginhost::Dependency d;
                    // The nested reader has its own Finish, which runs before the push so that a
                    // malformed dependency ends in an error and not in a half-filled entry.
                    json::ObjectReader dr(el, kLenient, path);
                    dr.Optional("id", d.ID).Optional("range", d.Range);
                    SONAVEL_RETURN_IF_ERROR(dr.Finish());
                    m.dependencies.push_back(std::move(d));
                    return base::Ok();
                  });
  r.OptionalObject("contributions", [&](json::ObjectReader& c) {
    c.Optional("pages", m.pages)
        .Optional("windows", m.windows)
        .Optional("themes", m.themes)
        .Optional("icons", m.icons);
  });
  // Read by hand because the member names are free data here, not a fixed set the reader could be
  // asked for.
  if (std::optional<json::Value> aliases = r.Find("aliases")) {
    if (!aliases->IsObject()) {
      r.Fail("aliases", json::ErrWrongType);
    } else {
      for (const json::Member& member : aliases->Members()) {
        base::Result<std::string> target = json::ReadString(member.Val);
        if (!target) {
          // The first bad target ends the loop. The recorded failure comes out of r.Finish()
          // below, so the aliases gathered so far are never returned.
          r.Fail("aliases", target.error());
          break;
        }
        // Assignment rather than emplace keeps the last-wins rule for aliases: "a.home" given as
        // "a.one.home" and then as "a.one.w" ends as "a.one.w". Unlike the manifest's own members,
        // alias names are compared in their exact letter case.
        m.aliases[std::string(member.Name())] = std::move(*target);
      }
    }
  }
  SONAVEL_RETURN_IF_ERROR(r.Finish());
  return m;
}

// Keeps the order of `ids`: "home" and "w" of plugin "a.one" become "a.one.home" and "a.one.w". No
// entries give an empty list.
std::vector<std::string> Qualified(const std::string& pluginID,
                                   const std::vector<std::string>& ids) {
  std::vector<std::string> out;
  out.reserve(ids.size());
  for (const std::string& id : ids) out.push_back(pluginID + "." + id);
  return out;
}

// Writes every entry of `src` into `dst`; `src`'s value wins.
void Merge(ValueMap& dst, ValueMap&& src) {
  // Relinks map nodes instead of copying them. On an equal key, insert hands the node back in
  // `rest`, and its value is moved over the old one. Each turn takes one node out of `src`, which
  // ends empty.
  while (!src.empty()) {
    auto node = src.extract(src.begin());
    auto [it, inserted, rest] = dst.insert(std::move(node));
    if (!inserted) it->second = std::move(rest.mapped());
  }
}

// The stream facts of the playback snapshot, for the stream info plugin.
class streamFacts final : public plugins::streaminfo::Port {
 public:
  explicit streamFacts(std::shared_ptr<Application> app) : app_(std::move(app)) {}
  // Reads the model itself, separately from the model that Snapshot holds.
  plugins::streaminfo::Facts StreamFacts() override {
    app::Model m = app_->Model();
    return {m.Playback.Stream.Codec, m.Playback.Stream.ContentType};
  }

 private:
  const std::shared_ptr<Application> app_;
};

}  // namespace

Option WithLifecycle(std::string id, pluginhost::Lifecycle hooks) {
  return {.id = std::move(id), .hooks = std::move(hooks)};
}

// Declares the types of the keys that Snapshot writes directly, so adding or retyping a key there
// needs the same change here. The version and the active flag are set again by buildCorePlugins.
pluginhost::Plugin dataPlugin() {
  using pluginhost::ValueBool;
  using pluginhost::ValueNumber;
  using pluginhost::ValueString;
  pluginhost::Plugin p{.ID = "sonavel.data", .Version = "1.0.0", .Active = true};
  p.Data = {
      {.ID = "station.present", .Type = ValueBool, .Capability = "playback.read"},
      {.ID = "station.favorite", .Type = ValueBool, .Capability = "library.read"},
      {.ID = "ui.locale", .Type = ValueString},
      {.ID = "ui.dark", .Type = ValueBool},
      {.ID = "ui.highContrast", .Type = ValueBool},
      {.ID = "ui.reduceMotion", .Type = ValueBool},
      {.ID = "ui.reduceTransparency", .Type = ValueBool},
      {.ID = "ui.textScale", .Type = ValueNumber},
      {.ID = "surface.width", .Type = ValueNumber},
      {.ID = "surface.height", .Type = ValueNumber},
      {.ID = "surface.compact", .Type = ValueBool},
  };
  return p;
}

base::Result<std::vector<pluginhost::Plugin>> buildCorePlugins(
    const std::map<std::string, std::string>& manifests,
    const std::map<std::string, Builder>& builders) {
  std::vector<pluginhost::Plugin> out;
  out.reserve(manifests.size());
  // std::map keeps the identifiers in byte order.
  for (const auto& [id, bytes] : manifests) {
    // An entry holding an empty std::function counts as missing, since calling it would throw.
    auto builder = builders.find(id);
    if (builder == builders.end() || !builder->second) {
      return base::Error::New(fmt::format("no host adapter for bundled plugin {}", id));
    }
    base::Result<coreManifest> m = decodeManifest(bytes);
    if (!m) return base::Errorf("parse manifest for {}: {}", id, m.error());
    // The map key is the reference for both ID checks, and the comparison is exact, although
    // member names fold case.
    if (m->id != id) {
      return base::Error::New(
          fmt::format("bundled plugin directory {} has manifest ID {}", id, m->id));
    }
    pluginhost::Plugin p = builder->second();
    if (p.ID != id) {
      return base::Error::New(fmt::format("builder of bundled plugin {} returns ID {}", id, p.ID));
    }
    p.Bundled = true;
    p.Active = true;
    p.Version = m->version;
    p.Revision = m->revision;
    // Dependencies are appended, while the lists and aliases below are replaced even when the
    // manifest has none. A builder's page "replaced" is therefore lost, but its dependency
    // "c.three" stays in front of the manifest's "b.two".
    p.Dependencies.insert(p.Dependencies.end(), m->dependencies.begin(), m->dependencies.end());
    p.Pages = Qualified(id, m->pages);
    p.Windows = Qualified(id, m->windows);
    p.Themes = Qualified(id, m->themes);
    p.Icons = Qualified(id, m->icons);
    p.Aliases = std::move(m->aliases);
    out.push_back(std::move(p));
  }
  return out;
}

// Members initialize in declaration order, so app_ is ready for the three built from it. The
// navigator callback captures `this` and loads host_ on each call, which lets a host arrive later;
// a null host, or one that is no Navigator, gives null.
Adapter::Adapter(std::shared_ptr<Application> app)
    : app_(std::move(app)),
      streamInfo_(std::make_shared<streamFacts>(app_)),
      player_(
          NewPlayerPort(app_),
          [this] { return std::dynamic_pointer_cast<plugins::player::Navigator>(host_.load()); }),
      libraryCommands_(NewLibraryCommands(app_)) {}

std::map<std::string, Builder> Adapter::coreBuilders() {
  // A local copy lets the library callbacks share ownership of the commands without capturing
  // `this`, unlike the player and appearance entries.
  auto libraryCommands = libraryCommands_;
  return {
      {"sonavel.player", [this] { return player_.Descriptor(); }},
      {"sonavel.nowPlaying", [] { return plugins::nowplaying::Descriptor(); }},
      {"sonavel.localMusic", [] { return plugins::localmusic::Descriptor(); }},
      {"sonavel.library",
       [libraryCommands] {
         return plugins::library::Descriptor([libraryCommands] { return libraryCommands; });
       }},
      {"sonavel.catalog", [] { return plugins::catalog::Descriptor(); }},
      {"sonavel.search", [] { return plugins::search::Descriptor(); }},
      {"sonavel.discover", [] { return plugins::discover::Descriptor(); }},
      {"sonavel.equalizer", [] { return plugins::equalizer::Descriptor(); }},
      {"sonavel.streamInfo", [] { return plugins::streaminfo::Descriptor(); }},
      {"sonavel.artwork", [] { return plugins::artwork::Descriptor(); }},
      {"sonavel.libraryTransfer", [] { return plugins::librarytransfer::Descriptor(); }},
      {"sonavel.audioAnalysis", [] { return plugins::analysis::Descriptor(); }},
      {"sonavel.appearance",
       [this] {
         return plugins::appearance::Descriptor(
             [this] { return std::dynamic_pointer_cast<plugins::appearance::Host>(host_.load()); });
       }},
      {"sonavel.diagnostics", [] { return plugins::diagnostics::Descriptor(); }},
      {"sonavel.data", [] { return dataPlugin(); }},
  };
}

base::Result<std::unique_ptr<Adapter>> Adapter::New(std::shared_ptr<Application> app,
                                                    std::vector<Option> opts) {
  // The constructor is private, which rules out std::make_unique. Each early return below destroys
  // the partly built adapter.
  std::unique_ptr<Adapter> a(new Adapter(std::move(app)));
  base::Result<std::map<std::string, std::string>> manifests = resources::ListCorePlugins();
  if (!manifests) return base::Errorf("load core plugin manifests: {}", manifests.error());
  SONAVEL_ASSIGN_OR_RETURN(std::vector<pluginhost::Plugin> core,
                           buildCorePlugins(*manifests, a->coreBuilders()));
  // Copied before Register takes the vector, because Resolve needs the IDs afterwards.
  std::vector<std::string> ids;
  ids.reserve(core.size());
  for (const pluginhost::Plugin& p : core) ids.push_back(p.ID);
  SONAVEL_RETURN_IF_ERROR(a->registry_.Register(std::move(core)));
  // Only success matters here; the resolved order is not kept.
  if (auto order = a->registry_.Resolve(ids); !order) {
    return base::Errorf("resolve bundled plugins: {}", order.error());
  }
  // The hooks hold the member's address. It stays valid while the adapter lives, since the object
  // sits on the heap and can be neither copied nor moved.
  SONAVEL_RETURN_IF_ERROR(a->registry_.SetLifecycle(
      "sonavel.streamInfo",
      {.Start = [s = &a->streamInfo_](const base::Context& ctx) { return s->Start(ctx); },
       .Stop = [s = &a->streamInfo_](const base::Context& ctx) { return s->Stop(ctx); }}));
  SONAVEL_RETURN_IF_ERROR(
      a->registry_.SetLifecycle("sonavel.diagnostics", a->diagnostics_.Lifecycle()));
  // Must follow Register: an option naming an unregistered plugin makes New fail.
  for (Option& o : opts) {
    SONAVEL_RETURN_IF_ERROR(a->registry_.SetLifecycle(o.id, std::move(o.hooks)));
  }
  return a;
}

base::Result<void> Adapter::SetLifecycle(std::string_view pluginID, pluginhost::Lifecycle hooks) {
  return registry_.SetLifecycle(pluginID, std::move(hooks));
}

void Adapter::SetHost(std::shared_ptr<Host> host) { host_.store(std::move(host)); }

void Adapter::SetNowPlaying(std::shared_ptr<NowPlaying> src) {
  // If this drops the last reference, the old source is destroyed with mu_ held, so its destructor
  // must not call a method of this adapter that locks mu_.
  std::scoped_lock lock(mu_);
  nowPlaying_ = std::move(src);
}

void Adapter::SetDiscover(std::shared_ptr<Discover> src) {
  std::scoped_lock lock(mu_);
  discover_ = std::move(src);
}

void Adapter::SetExternal(std::shared_ptr<External> src) {
  // Has to precede the move below, which leaves `src` null.
  std::shared_ptr<ExternalTypes> types = std::dynamic_pointer_cast<ExternalTypes>(src);
  {
    std::scoped_lock lock(mu_);
    external_ = std::move(src);
  }
  if (!types) {
    registry_.SetExternalData({});
    return;
  }
  registry_.SetExternalData(
      [types](std::string_view key) -> std::optional<pluginhost::DataDescriptor> {
        std::optional<pluginhost::ValueType> t = types->KeyType(key);
        if (!t) return std::nullopt;
        return pluginhost::DataDescriptor{.ID = std::string(key), .Type = *t};
      });
}

void Adapter::SetPreferences(Preferences p) {
  if (p.TextScale <= 0) p.TextScale = 1.0;
  std::scoped_lock lock(mu_);
  prefs_ = std::move(p);
}

pluginhost::Snapshot Adapter::Snapshot() {
  // Without this lock, a call that read older values could store them after a newer call and give
  // them the higher revision. The mutex is not recursive, so a source's Values() must not call
  // Snapshot.
  std::scoped_lock snap(snapMu_);
  Preferences p;
  std::shared_ptr<NowPlaying> nowPlaying;
  std::shared_ptr<Discover> discover;
  std::shared_ptr<External> external;
  {
    // The copied pointers keep each source alive for this snapshot even if a setter replaces it
    // meanwhile.
    std::scoped_lock lock(mu_);
    p = prefs_;
    nowPlaying = nowPlaying_;
    discover = discover_;
    external = external_;
  }
  app::Model m = app_->Model();

  ValueMap v;
  v.emplace("station.present", BoolValue(m.Current.has_value()));
  // Makes the key present even when no station is current; the real value replaces it after the
  // player's merge.
  v.emplace("station.favorite", BoolValue(false));
  // `p` is a local copy, so moving the locale out leaves prefs_ intact.
  v.emplace("ui.locale", StringValue(std::move(p.Locale)));
  v.emplace("ui.dark", BoolValue(p.Dark));
  v.emplace("ui.highContrast", BoolValue(p.HighContrast));
  v.emplace("ui.reduceMotion", BoolValue(p.ReduceMotion));
  v.emplace("ui.reduceTransparency", BoolValue(p.ReduceTransparency));
  v.emplace("ui.textScale", NumberValue(p.TextScale));
  v.emplace("surface.width", NumberValue(p.SurfaceWidth));
  v.emplace("surface.height", NumberValue(p.SurfaceHeight));
  v.emplace("surface.compact", BoolValue(p.SurfaceCompact));

  Merge(v, player_.Values({.State = std::string(playback::String(m.Playback.State)),
                           .Generation = m.Playback.Gen,
                           .Title = m.Playback.Title,
                           .Delay = m.Playback.Delay,
                           .SleepIn = m.Playback.SleepIn,
                           .Volume = m.Volume,
                           .Muted = m.Muted}));
  // A plain emplace would leave the false written above in place.
  if (m.Current) v.insert_or_assign("station.favorite", BoolValue(m.IsFavorite(m.Current->ID)));
  Merge(v, streamInfo_.Values());
  Merge(v, diagnostics_.Values());
  // The order of these merges is the precedence: with "popular.tier" 1 from now playing and 2 from
  // discover, the snapshot holds 2.
  if (nowPlaying) Merge(v, nowPlaying->Values());
  if (discover) Merge(v, discover->Values());
  if (external) {
    for (auto& [key, value] : external->Values()) {
      // The prefix test drops "track.title" and "weather.temp" alike, whether or not the key is
      // taken.
      if (key.starts_with("ext.")) v.emplace(key, value);  // never over an earlier key
    }
  }

  uint64_t revision;
  {
    std::scoped_lock lock(mu_);
    // An empty last_ counts as a change, which makes the first revision 1. last_ gets a copy
    // because `v` is moved into the snapshot below.
    if (!last_ || *last_ != v) {
      ++revision_;
      last_ = v;
    }
    revision = revision_;
  }
  return pluginhost::NewSnapshot(revision, m.Playback.Gen, std::move(v));
}

}  // namespace sonavel::shell::composition
