/*
 * Turns the environment, folders and library store into the plugin objects and shell options used
 * at start-up. One lookup of the plugin host program decides the sandboxed side: pinning, the
 * shared pool and the WASM discover runner all go through it, so the same variables and folders
 * give the same answer. The pool and its idle time then travel in the shared runtime to the role
 * host, the external host and the discover runner. A missing piece gives an empty result, while a
 * plugin manager or external host that fails is also reported as a fault.
 */
#include "plugin_wiring.h"

#include <cerrno>
#include <chrono>
#include <cmath>
#include <string>
#include <system_error>
#include <utility>

#include "base/unicode/case.h"
#include "base/unicode/props.h"
#include "diag/builders.h"
#include "diag/log.h"
#include "pluginstate/manager.h"
#include "pluginsupervisor/hostproc.h"
#include "shell/composition/app_bridge.h"
#include "shell/composition/facades.h"
#include "shell/extui/ext_ui.h"

namespace sonavel::startup {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

void emitFault(const emitFunc& emit, std::string_view op, const base::Error& err) {
  diag::Event e = diag::Fault({.Code = "internal", .Component = std::string(op), .Err = err});
  if (emit) {
    emit(std::move(e));
  } else {
    diag::Emit(std::move(e));
  }
}

// A duration as "1h30m", "45s", "1.5h" or "-1m" read: decimal numbers, each
// with one of the units ns, us, ms, s, m, h; a lone "0" is zero.
std::optional<base::Duration> parseDuration(std::string_view s) {
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s == "0") return base::Duration{0};
  if (s.empty()) return std::nullopt;
  long double total = 0;
  // Each turn takes one number and its unit off the front and adds them in nanoseconds: "1h30m"
  // adds 1 × 3600e9, then 30 × 60e9, which makes 5.4e12, or 90 minutes.
  while (!s.empty()) {
    size_t i = 0;
    bool digits = false;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      ++i;
      digits = true;
    }
    if (i < s.size() && s[i] == '.') {
      ++i;
      while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
        ++i;
        digits = true;
      }
    }
    if (!digits) return std::nullopt;
    // strtold needs a terminated string, hence the copy. The slice holds only digits and at most
    // one point, so exponents are not read: in "1e3s" the number is 1 and the unit "e", which is
    // refused.
    long double value = std::strtold(std::string(s.substr(0, i)).c_str(), nullptr);
    s.remove_prefix(i);
    // The unit runs up to the next digit or point, white space included, so "10 minutes" fails on
    // the unit " minutes".
    size_t u = 0;
    while (u < s.size() && !(s[u] >= '0' && s[u] <= '9') && s[u] != '.') ++u;
    std::string_view unit = s.substr(0, u);
    s.remove_prefix(u);
    long double scale = 0;
    if (unit == "ns") {
      scale = 1;
    } else if (unit == "us") {
      scale = 1e3L;
    } else if (unit == "ms") {
      scale = 1e6L;
    } else if (unit == "s") {
      scale = 1e9L;
    } else if (unit == "m") {
      scale = 60e9L;
    } else if (unit == "h") {
      scale = 3600e9L;
    } else {
      // Reached for a missing unit as well as an unknown one: "5" is refused, while a lone "0" was
      // accepted above.
      return std::nullopt;
    }
    total += value * scale;
    // Far beyond any accepted value: no overflow on the way.
    if (total > 1e20L) return std::nullopt;
  }
  if (neg) total = -total;
  return base::Duration(static_cast<int64_t>(std::llround(total)));
}

// The facade's composition adapter: present on the registry route only.
bool registryRoute(shell::CommandFacade* f) {
  // dynamic_cast on a null pointer gives null, so a null facade counts as not being on the
  // registry route.
  auto* p = dynamic_cast<shell::adapterProvider*>(f);
  return p != nullptr && p->Adapter() != nullptr;
}

}  // namespace

std::optional<fs::path> executablePath() {
  std::error_code ec;
  fs::path p = fs::read_symlink("/proc/self/exe", ec);
  if (ec || p.empty()) return std::nullopt;
  return p;
}

std::function<base::Result<fs::path>()> resourceDirOf(const fs::path& exe) {
  // Worked out once and by text alone: /opt/app/bin/sonavel gives /opt/app/libexec/sonavel. The
  // disk is not consulted, so the folder need not exist.
  return [dir = (exe.parent_path() / ".." / "libexec" / "sonavel").lexically_normal()]()
             -> base::Result<fs::path> { return dir; };
}

std::vector<fs::path> wasmHelperDirs(const fs::path& exe,
                                     const std::function<base::Result<fs::path>()>& resourceDir) {
  std::vector<fs::path> dirs = {exe.parent_path()};
  if (resourceDir) {
    // A failing or empty resources folder just leaves the list shorter. It goes in second because
    // wasmRuntimeEnabled takes the first match, so a host beside the executable wins.
    if (auto r = resourceDir(); r && !r->empty()) dirs.push_back(*r);
  }
  return dirs;
}

std::optional<std::string> wasmRuntimeEnabled(const getenvFunc& getenv, bool enabled,
                                              bool registryRoute,
                                              const std::vector<fs::path>& dirs) {
  if (!enabled || !registryRoute) return std::nullopt;
  std::string mode = getenv ? getenv("SONAVEL_PLUGIN_RUNTIME") : std::string();
  if (base::unicode::EqualFold(base::unicode::TrimWhiteSpace(mode), "inproc")) return std::nullopt;
  for (const fs::path& dir : dirs) {
    // An empty folder would make the candidate a relative path, looked up in the working
    // directory.
    if (dir.empty()) continue;
    fs::path candidate = dir / kPluginHostName;
    std::error_code ec;
    if (fs::is_regular_file(candidate, ec)) return candidate.string();
  }
  return std::nullopt;
}

// The path is kept even when pinning fails, so a caller can tell "no host" (empty path) from
// "found but not pinned" (path and error).
pinnedHelper pinHelper(const getenvFunc& getenv, const std::vector<fs::path>& dirs) {
  std::optional<std::string> found = wasmRuntimeEnabled(getenv, true, true, dirs);
  if (!found) return {};
  pinnedHelper out{.path = *found};
  if (auto r = pluginsupervisor::pinWith(*found); !r) out.err = r.error();
  return out;
}

base::Duration pluginIdle(const getenvFunc& getenv) {
  const base::Duration fallback = 5min;
  std::string v = getenv ? getenv("SONAVEL_PLUGIN_IDLE") : std::string();
  std::string_view t = base::unicode::TrimWhiteSpace(v);
  if (t.empty()) return fallback;
  std::optional<base::Duration> d = parseDuration(t);
  // Both ends are included, so 30s and 24h themselves pass. Text that does not parse, zero and
  // negative values all fall back without a report.
  if (!d || *d < 30s || *d > 24h) return fallback;
  return *d;
}

void sharedRuntime::close() {
  if (pool) pool->Close();
}

// A null result means no shared pool: newRoleHost accepts it, and the two option builders test for
// it. The idle time is read once here, so the hosts on this runtime get the same one.
std::shared_ptr<sharedRuntime> newSharedRuntime(const getenvFunc& getenv,
                                                const std::vector<fs::path>& dirs) {
  std::optional<std::string> found = wasmRuntimeEnabled(getenv, true, true, dirs);
  if (!found) return nullptr;
  auto rt = std::make_shared<sharedRuntime>();
  rt->helper = *found;
  rt->pool = pluginsupervisor::Pool::New(*found);
  rt->idle = pluginIdle(getenv);
  return rt;
}

std::shared_ptr<shell::RoleHost> newRoleHost(const sharedRuntime* rt, emitFunc emit) {
  if (rt == nullptr || !rt->pool) return nullptr;
  return shell::NewRoleHost({.HelperPath = rt->helper,
                             .Emit = std::move(emit),
                             .Pool = rt->pool,
                             .Lazy = true,
                             .IdleRelease = rt->idle});
}

namespace {

// Before anything opens a plugin's state or starts its host: an installed
// version whose code folder no longer matches its digest, or whose state
// epoch is gone (a run killed half-way, a folder changed by hand), is
// disabled rather than run, and what an interrupted installation left in
// "staging" or an unused epoch is collected. The pass owns the folder only
// for its run; the plugin manager opens its own manager over it afterwards.
void recoverInstalledPlugins(library::Store& store, const fs::path& dir, const emitFunc& emit) {
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) return;  // nothing was ever installed
  pluginstate::OSFS files(dir);
  pluginstate::StoreRecords records(store);
  auto m = pluginstate::Manager::New(files, records, {});
  if (!m) {
    emitFault(emit, "pluginmanager", m.error());
    return;
  }
  pluginstate::RecoverReport r = (*m)->Recover();
  if (r.Err) emitFault(emit, "pluginmanager", r.Err);
}

}  // namespace

// Builds up in stages, and each early return hands back what is ready by then: nothing without a
// store or folder or when the manager cannot open, the manager's option alone without a helper or
// when the external host fails.
pluginManagerWired pluginManagerOptions(const pluginManagerInputs& in) {
  pluginManagerWired out;
  if (in.Store == nullptr || in.Dir.empty()) return out;
  recoverInstalledPlugins(*in.Store, in.Dir, in.Emit);
  auto pm = shell::OpenPluginManager(*in.Store, in.Dir, in.Version);
  if (!pm) {
    emitFault(in.Emit, "pluginmanager", pm.error());
    return out;
  }
  out.Manager = std::move(*pm);
  // The option is given the address of a manager owned through out.Manager, so moving the result
  // keeps that address valid, but destroying out.Manager does not.
  out.Options.push_back(shell::WithPluginManager(&out.Manager->Manager()));
  if (in.Helper.empty()) return out;
  shell::ExternalHostConfig cfg{.HelperPath = in.Helper, .Emit = in.Emit, .VisualStartRate = 20};
  if (in.Runtime && in.Runtime->pool) {
    cfg.Pool = in.Runtime->pool;
    cfg.Lazy = true;
    cfg.IdleRelease = in.Runtime->idle;
  }
  // The plugin windows' side keeps what the ports publish.
  cfg.UIData = [](std::function<void()> changed) -> std::shared_ptr<shell::extUIData> {
    return std::make_shared<shell::extUI>(std::move(changed));
  };
  auto ext = shell::NewExternalHost(out.Manager->Manager(), std::move(cfg));
  if (!ext) {
    emitFault(in.Emit, "pluginmanager", ext.error());
    return out;
  }
  out.External = *ext;
  // An account switch brings another partition's plugins.
  out.External->FollowPartitions(in.Store);
  out.Options.push_back(shell::WithExternalHost(out.External));
  return out;
}

base::Result<std::vector<plugins::discover::logic::Row>> discoverQuery::Popular(
    std::string_view country, std::string_view language, int limit) {
  // No query behind this object reads as no popular stations, not as an error.
  if (!q_) return std::vector<plugins::discover::logic::Row>{};
  SONAVEL_ASSIGN_OR_RETURN(auto rows, q_->Popular(country, language, limit));
  std::vector<plugins::discover::logic::Row> out;
  out.reserve(rows.size());
  for (const auto& r : rows) out.push_back({r.ID, r.Tier});
  return out;
}

std::shared_ptr<shell::builtInDiscover> discoverOption(app::App& a, shell::CommandFacade& facade,
                                                       const discoverSources& src) {
  if (!registryRoute(&facade)) return nullptr;
  auto plugin =
      shell::composition::NewDiscover(shell::composition::NewAppBridge(a), src.Facts, src.Client,
                                      src.Online, src.Query, src.Now, src.Changed);
  return shell::DiscoverPluginSource(std::move(plugin));
}

std::optional<wasmDiscoverWired> wasmDiscoverOption(wasmDiscoverInputs in) {
  const bool registry = registryRoute(in.Facade);
  std::optional<std::string> helper = wasmRuntimeEnabled(in.Getenv, in.Enabled, registry, in.Dirs);
  // Checked before anything is created, so a refused call makes no plugin folder.
  if (!helper || in.Store == nullptr) return std::nullopt;
  wasmDiscoverWired out;
  // The configuration takes raw pointers to the records and the state folder. Owning both through
  // unique_ptr keeps their addresses fixed when the result is moved, and the caller must keep the
  // result as long as the runner is in use.
  out.Records = std::make_unique<pluginstate::StoreRecords>(*in.Store);
  shell::WasmDiscoverConfig cfg{.HelperPath = *helper,
                                .Records = out.Records.get(),
                                .Facts = in.Sources.Facts,
                                .Client = in.Sources.Client,
                                .Online = in.Sources.Online,
                                .Query = in.Sources.Query,
                                .Now = in.Sources.Now,
                                .CatalogRevision = in.CatalogRevision,
                                .Emit = in.Emit};
  if (in.Runtime && in.Runtime->pool) {
    cfg.Pool = in.Runtime->pool;
    cfg.Lazy = true;
    cfg.IdleRelease = in.Runtime->idle;
  }
  if (!in.PluginDir.empty()) {
    std::error_code ec;
    // create_directories returns true only when it made a folder, so the owner-only mode goes onto
    // a new folder and an existing one keeps its permissions.
    if (fs::create_directories(in.PluginDir, ec)) {
      fs::permissions(in.PluginDir, fs::perms::owner_all, fs::perm_options::replace, ec);
    }
    // Asked separately because false above also means the folder was already there. If it could
    // not be made, StateFS stays null and the factory is still built.
    if (fs::is_directory(in.PluginDir, ec)) {
      out.StateFS = std::make_unique<pluginstate::OSFS>(in.PluginDir);
      cfg.StateFS = out.StateFS.get();
    }
  }
  out.NewWasm = shell::wasmDiscoverOption(std::move(cfg), std::move(in.Settings),
                                          std::move(in.Stations), in.Sources.Changed);
  return out;
}

nowPlayingCtor nowPlayingFactory(std::shared_ptr<plugins::nowplaying::Normalizer> normalizer,
                                 nowPlayingCtor ctor) {
  return [normalizer = std::move(normalizer), ctor = std::move(ctor)](
             plugins::nowplaying::Config cfg) -> std::unique_ptr<plugins::nowplaying::Plugin> {
    // Copied, not moved, since the returned constructor may be called many times.
    if (normalizer && !cfg.Normalizer) cfg.Normalizer = normalizer;
    if (ctor) return ctor(std::move(cfg));
    return std::make_unique<plugins::nowplaying::Plugin>(std::move(cfg));
  };
}

}  // namespace sonavel::startup
