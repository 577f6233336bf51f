/*
 * Tells listeners about suspend, resume, network and appearance changes announced by D-Bus
 * services, and keeps the machine or the display awake on request. On each bus Start first learns
 * who owns the service names, then subscribes to signals, and for network and appearance also
 * reads the current values. A signal counts only when it comes from the present owner of its
 * service. State changes are made under one mutex and passed to copies of the listeners after it
 * is released, through the post function if there is one. Until NetworkManager has given a state,
 * the kernel's route tables tell whether the program is online.
 */
#include "framework/system/system.h"

#include <map>
#include <mutex>
#include <sstream>

#include "base/dbus/properties.h"
#include "base/files/files.h"

namespace sonavel::framework::system {

namespace dbus = base::dbus;
using dbus::Value;

namespace {

constexpr char kLogin[] = "org.freedesktop.login1";
constexpr char kLoginPath[] = "/org/freedesktop/login1";
constexpr char kLoginManager[] = "org.freedesktop.login1.Manager";
constexpr char kNM[] = "org.freedesktop.NetworkManager";
constexpr char kNMPath[] = "/org/freedesktop/NetworkManager";
constexpr char kPortal[] = "org.freedesktop.portal.Desktop";
constexpr char kPortalPath[] = "/org/freedesktop/portal/desktop";
constexpr char kSettings[] = "org.freedesktop.portal.Settings";
constexpr char kAppearance[] = "org.freedesktop.appearance";
constexpr char kGnomeIface[] = "org.gnome.desktop.interface";
// Applies to each call separately. Start makes its calls one after another, so several silent
// services add up.
constexpr auto kTimeout = std::chrono::seconds(5);

// The value inside any number of variants.
const Value& Unwrap(const Value& v) {
  // Nothing is copied: the result points into the argument and lives no longer than it. The loop
  // is needed because the settings portal's Read wraps its answer in two variants, while its
  // change signal uses one.
  const Value* p = &v;
  while (p->Kind() == 'v') p = &p->Inner();
  return *p;
}

// NetworkManager's State: 50 local, 60 site, 70 global connectivity; 0 is
// "unknown", which must not cut the program off.
bool OnlineFromState(uint64_t state) { return state == 0 || state >= 50; }
// Metered: 1 yes, 3 guessed yes.
bool MeteredFrom(uint64_t m) { return m == 1 || m == 3; }

// Callbacks kept in the order they were added, since ids grow and the map is sorted by id. An id
// is not used again, so calling a remover twice cannot drop someone else's callback.
template <class Fn>
class Listeners {
 public:
  Remove Add(Fn fn) {
    std::scoped_lock lock(mu_);
    uint64_t id = ++next_;
    fns_[id] = std::move(fn);
    // A remover may be kept longer than this list. It holds only a weak reference to alive_, so
    // once the list is gone it returns before touching it.
    auto weak = std::weak_ptr<int>(alive_);
    return [this, id, weak] {
      if (weak.expired()) return;
      std::scoped_lock lock(mu_);
      fns_.erase(id);
    };
  }
  // The caller runs the copies without mu_, so a callback may add or remove listeners. One removed
  // after the copy was made can still be called that one time.
  std::vector<Fn> Copy() {
    std::scoped_lock lock(mu_);
    std::vector<Fn> out;
    for (auto& [id, fn] : fns_) out.push_back(fn);
    return out;
  }

 private:
  std::mutex mu_;
  uint64_t next_ = 0;
  std::map<uint64_t, Fn> fns_;
  std::shared_ptr<int> alive_ = std::make_shared<int>(0);
};

// The unique names that own the well-known names we listen to, so that
// signals from anyone else can be ignored.
class Owners {
 public:
  void Set(const std::string& name, const std::string& owner) {
    std::scoped_lock lock(mu_);
    // An empty owner is stored too and means that nobody has the name now.
    owners_[name] = owner;
  }
  bool Is(const std::string& name, const std::string& sender) {
    std::scoped_lock lock(mu_);
    auto it = owners_.find(name);
    // The test for an empty sender matters because a name without an owner is stored as an empty
    // string, which would otherwise equal it.
    return it != owners_.end() && !sender.empty() && it->second == sender;
  }
  bool Known(const std::string& name) {
    std::scoped_lock lock(mu_);
    auto it = owners_.find(name);
    return it != owners_.end() && !it->second.empty();
  }

 private:
  std::mutex mu_;
  std::map<std::string, std::string> owners_;
};

std::string OwnerOf(const dbus::Connection& c, const std::string& name) {
  auto r = c.Call({.destination = "org.freedesktop.DBus",
                   .path = "/org/freedesktop/DBus",
                   .interface = "org.freedesktop.DBus",
                   .member = "GetNameOwner",
                   .args = {Value::String(name)},
                   .timeout = kTimeout});
  // A name nobody owns makes the bus answer with an error, which becomes an empty string here just
  // like a timeout.
  return r && r->signature == "s" ? r->args[0].AsString() : std::string();
}

class DesktopSystem final : public System {
 public:
  explicit DesktopSystem(Options o) : o_(std::move(o)) {}
  ~DesktopSystem() override {
    // Release the matches (waiting for running handlers) before the state goes.
    subs_.clear();
  }

  void Start();

  Remove OnSuspend(std::function<void()> fn) override { return suspend_.Add(std::move(fn)); }
  Remove OnResume(std::function<void()> fn) override { return resume_.Add(std::move(fn)); }
  Remove OnNetwork(std::function<void(NetworkState)> fn) override {
    return network_.Add(std::move(fn));
  }
  Remove OnPrefs(std::function<void(Preferences)> fn) override { return prefs_.Add(std::move(fn)); }

  NetworkState Network() const override {
    std::scoped_lock lock(mu_);
    // Once NetworkManager has reported, its state is used and the route files are no longer read.
    if (haveNM_) return net_;
    std::string v4, v6;
    // A file that cannot be read leaves its string empty, which counts as having no routes. The
    // tables are read afresh on each call, so this fallback is current but brings no change
    // events.
    if (auto r = base::files::ReadFile(o_.routeFile, 1 << 20)) v4 = *r;
    if (auto r = base::files::ReadFile(o_.route6File, 1 << 20)) v6 = *r;
    return {.online = HasDefaultRoute(v4, v6), .metered = false};
  }

  Preferences Prefs() const override {
    std::scoped_lock lock(mu_);
    return prefs_value_;
  }

  base::Result<std::function<void()>> KeepAwake(std::string_view reason, bool display) override;

 private:
  void Post(std::function<void()> fn) {
    if (o_.post) {
      o_.post(std::move(fn));
    } else {
      // Without a post function the callback runs on the thread that delivered the signal.
      fn();
    }
  }
  template <class Fn, class... Args>
  void Fire(Listeners<Fn>& l, Args... args) {
    // The arguments are captured by value, so a callback that runs later still gets the state as
    // it was at this change.
    for (auto& fn : l.Copy()) Post([fn, args...] { fn(args...); });
  }

  void Subscribe(const dbus::Connection& c, dbus::MatchRule rule,
                 std::function<void(const dbus::Message&)> fn) {
    // A match that cannot be added leaves only that source without signals; the others go on.
    if (auto s = c.AddMatch(rule, {.onSignal = std::move(fn)})) subs_.push_back(std::move(*s));
  }
  void WatchOwners(const dbus::Connection& c, std::vector<std::string> names);
  void StartLogin();
  void StartNetwork();
  void StartSettings();
  void ApplySetting(const std::string& ns, const std::string& key, const Value& v);
  void NetworkChanged(std::optional<uint64_t> state, std::optional<uint64_t> metered);

  Options o_;
  Owners owners_;
  Listeners<std::function<void()>> suspend_, resume_;
  Listeners<std::function<void(NetworkState)>> network_;
  Listeners<std::function<void(Preferences)>> prefs_;
  // Not recursive, so Network and Prefs, which take it, must not be called with it held. That is
  // why listeners are fired after the locked blocks.
  mutable std::mutex mu_;
  bool haveNM_ = false;                   // guarded by mu_
  NetworkState net_;                      // guarded by mu_
  Preferences prefs_value_;               // guarded by mu_
  // Kept apart from animationsOff_ so that one source turning its wish off does not cancel the
  // other's.
  bool motionReduced_ = false;            // the portal's reduced-motion; guarded by mu_
  bool animationsOff_ = false;            // GNOME's enable-animations off; guarded by mu_
  std::vector<dbus::Subscription> subs_;  // set up in Start
};

void DesktopSystem::WatchOwners(const dbus::Connection& c, std::vector<std::string> names) {
  // Subscribes before asking for the owners, so that a service starting between the two steps is
  // not missed.
  Subscribe(c,
            {.sender = "org.freedesktop.DBus",
             .path = "/org/freedesktop/DBus",
             .interface = "org.freedesktop.DBus",
             .member = "NameOwnerChanged"},
            [this, names](const dbus::Message& m) {
              if (m.signature != "sss") return;
              for (const std::string& n : names) {
                // The arguments are the name, its old owner and its new one. The new one is empty
                // when the service leaves, after which Known is false and its signals are ignored.
                if (m.args[0].AsString() == n) owners_.Set(n, m.args[2].AsString());
              }
            });
  // Must be done before the signals of these services can pass Is, and before StartNetwork and
  // StartSettings ask Known.
  for (const std::string& n : names) owners_.Set(n, OwnerOf(c, n));
}

void DesktopSystem::StartLogin() {
  Subscribe(*o_.system,
            {.path = kLoginPath, .interface = kLoginManager, .member = "PrepareForSleep"},
            [this](const dbus::Message& m) {
              if (!owners_.Is(kLogin, m.sender) || m.signature != "b") return;
              // login1 sends true just before the machine sleeps and false after it wakes.
              if (m.args[0].AsBool()) {
                Fire(suspend_);
              } else {
                Fire(resume_);
              }
            });
}

// Takes only the values that were reported; an empty optional leaves the stored one alone.
void DesktopSystem::NetworkChanged(std::optional<uint64_t> state, std::optional<uint64_t> metered) {
  NetworkState now;
  bool changed = false;
  {
    std::scoped_lock lock(mu_);
    NetworkState before = net_;
    if (state) net_.online = OnlineFromState(*state);
    if (metered) net_.metered = MeteredFrom(*metered);
    haveNM_ = true;
    now = net_;
    // Compares the derived state, not the raw number: going from 70 to 60 stays online and tells
    // nobody, while 70 to 20 goes offline and does.
    changed = now != before;
  }
  if (changed) Fire(network_, now);
}

void DesktopSystem::StartNetwork() {
  Subscribe(
      *o_.system,
      {.path = kNMPath, .interface = dbus::kPropertiesInterface, .member = "PropertiesChanged"},
      [this](const dbus::Message& m) {
        // The properties signal is shared by many interfaces, so the first argument is checked as
        // well: only the manager's own properties are wanted.
        if (!owners_.Is(kNM, m.sender) || m.signature != "sa{sv}as" ||
            m.args[0].AsString() != kNM) {
          return;
        }
        std::optional<uint64_t> state, metered;
        // The signal lists just the properties that changed, so either one may be absent.
        if (const Value* v = m.args[1].Find("State")) state = Unwrap(*v).AsUint();
        if (const Value* v = m.args[1].Find("Metered")) metered = Unwrap(*v).AsUint();
        if (state || metered) NetworkChanged(state, metered);
      });
  // The subscription stays in place, so if NetworkManager starts later its first report switches
  // Network over from the route files.
  if (!owners_.Known(kNM)) return;
  auto get = [&](const char* prop) -> std::optional<uint64_t> {
    auto r = o_.system->Call({.destination = kNM,
                              .path = kNMPath,
                              .interface = dbus::kPropertiesInterface,
                              .member = "Get",
                              .args = {Value::String(kNM), Value::String(prop)},
                              .timeout = kTimeout});
    if (!r || r->signature != "v") return std::nullopt;
    return Unwrap(r->args[0]).AsUint();
  };
  auto state = get("State");
  // Without a State haveNM_ stays false, and the route files go on answering.
  if (!state) return;
  std::scoped_lock lock(mu_);
  haveNM_ = true;
  // A Metered value that cannot be read counts as 0, which is not metered. No listener is told, as
  // none can be registered before Start has returned.
  net_ = {.online = OnlineFromState(*state), .metered = MeteredFrom(get("Metered").value_or(0))};
}

void DesktopSystem::ApplySetting(const std::string& ns, const std::string& key, const Value& raw) {
  // Used by both the first reads and the change signals, whose values differ in how many variants
  // they are wrapped in.
  const Value& v = Unwrap(raw);
  Preferences now;
  bool changed = false;
  {
    std::scoped_lock lock(mu_);
    Preferences before = prefs_value_;
    Preferences& p = prefs_value_;
    // Each branch checks the type as well as the name, so a value of another type leaves the
    // preference as it was.
    if (ns == kAppearance && key == "color-scheme" && v.Kind() == 'u') {
      // In the portal 1 means prefer dark; 0, no preference, and 2, prefer light, both give false.
      p.dark = v.AsUint() == 1;
    } else if (ns == kAppearance && key == "contrast" && v.Kind() == 'u') {
      p.highContrast = v.AsUint() == 1;
    } else if (ns == kGnomeIface && key == "text-scaling-factor" && v.Kind() == 'd') {
      double s = v.AsDouble();
      // An out-of-range factor is replaced, not clamped: 4 becomes 1, not 3. NaN fails both
      // comparisons and becomes 1 as well.
      p.textScale = s >= 0.5 && s <= 3 ? s : 1;
    } else if (ns == kAppearance && key == "reduced-motion" && v.Kind() == 'u') {
      motionReduced_ = v.AsUint() == 1;
    } else if (ns == kGnomeIface && key == "enable-animations" && v.Kind() == 'b') {
      animationsOff_ = !v.AsBool();
    }
    // Newer portals say it in the appearance namespace, GNOME's only through
    // its own interface settings; either asking for less motion is enough.
    p.reducedMotion = motionReduced_ || animationsOff_;
    now = p;
    // A first read that only confirms the defaults, or a repeated signal, stays silent.
    changed = now != before;
  }
  if (changed) Fire(prefs_, now);
}

void DesktopSystem::StartSettings() {
  Subscribe(*o_.session, {.path = kPortalPath, .interface = kSettings, .member = "SettingChanged"},
            [this](const dbus::Message& m) {
              if (!owners_.Is(kPortal, m.sender) || m.signature != "ssv") return;
              ApplySetting(m.args[0].AsString(), m.args[1].AsString(), m.args[2]);
            });
  if (!owners_.Known(kPortal)) return;
  const std::pair<const char*, const char*> keys[] = {{kAppearance, "color-scheme"},
                                                      {kAppearance, "contrast"},
                                                      {kAppearance, "reduced-motion"},
                                                      {kGnomeIface, "text-scaling-factor"},
                                                      {kGnomeIface, "enable-animations"}};
  for (auto [ns, key] : keys) {
    auto r = o_.session->Call({.destination = kPortal,
                               .path = kPortalPath,
                               .interface = kSettings,
                               .member = "Read",
                               .args = {Value::String(ns), Value::String(key)},
                               .timeout = kTimeout});
    // A desktop that lacks one of these settings answers with an error, and that preference keeps
    // its default.
    if (r && r->signature == "v") ApplySetting(ns, key, r->args[0]);
  }
}

void DesktopSystem::Start() {
  if (o_.system) {
    // Comes before the two calls below because they depend on the owners it records. A bus that is
    // null is left out together with everything that relies on it.
    WatchOwners(*o_.system, {kLogin, kNM});
    StartLogin();
    StartNetwork();
  }
  if (o_.session) {
    WatchOwners(*o_.session, {kPortal});
    StartSettings();
  }
}

// Tries login1 for sleep, then the screen saver service for the display, then the portal for what
// neither gave. Each success adds one step to undo it, and the returned function runs them all.
base::Result<std::function<void()>> DesktopSystem::KeepAwake(std::string_view reason,
                                                             bool display) {
  std::vector<std::function<void()>> releases;
  // The display counts as held from the start when the caller did not ask for it, so it does not
  // send us to the portal.
  bool sleepHeld = false, displayHeld = !display;
  const std::string why(reason);
  if (o_.system) {
    auto r = o_.system->Call({.destination = kLogin,
                              .path = kLoginPath,
                              .interface = kLoginManager,
                              .member = "Inhibit",
                              .args = {Value::String("sleep"), Value::String(o_.appName),
                                       Value::String(why), Value::String("block")},
                              .timeout = kTimeout});
    if (r && r->signature == "h" && r->args[0].AsFd() >= 0) {
      // The inhibitor lasts while the descriptor is open.
      auto held = std::make_shared<Value>(std::move(r->args[0]));
      releases.push_back([held]() mutable { *held = Value(); });
      sleepHeld = true;
    }
  }
  if (display && o_.session) {
    auto r = o_.session->Call({.destination = "org.freedesktop.ScreenSaver",
                               .path = "/org/freedesktop/ScreenSaver",
                               .interface = "org.freedesktop.ScreenSaver",
                               .member = "Inhibit",
                               .args = {Value::String(o_.appName), Value::String(why)},
                               .timeout = kTimeout});
    if (r && r->signature == "u") {
      // The service names this hold by its cookie, which UnInhibit has to give back.
      uint32_t cookie = uint32_t(r->args[0].AsUint());
      // The release function keeps only this plain pointer, so the session connection must outlive
      // it.
      const dbus::Connection* bus = o_.session;
      releases.push_back([bus, cookie] {
        base::Ignore(bus->Call({.destination = "org.freedesktop.ScreenSaver",
                                .path = "/org/freedesktop/ScreenSaver",
                                .interface = "org.freedesktop.ScreenSaver",
                                .member = "UnInhibit",
                                .args = {Value::Uint32(cookie)},
                                .timeout = kTimeout}));
      });
      displayHeld = true;
    }
  }
  if ((!sleepHeld || !displayHeld) && o_.session) {
    // The portal holds whatever is still missing: 4 suspend, 8 idle.
    uint32_t flags = (sleepHeld ? 0 : 4) | (displayHeld ? 0 : 8);
    auto r = o_.session->Call({.destination = kPortal,
                               .path = kPortalPath,
                               .interface = "org.freedesktop.portal.Inhibit",
                               .member = "Inhibit",
                               .args = {Value::String(""), Value::Uint32(flags),
                                        Value::VariantMap({{"reason", Value::String(why)}})},
                               .timeout = kTimeout});
    if (r && r->signature == "o") {
      // The portal answers with the path of a request object, and the hold ends when that object
      // is closed.
      std::string handle = r->args[0].AsString();
      const dbus::Connection* bus = o_.session;
      releases.push_back([bus, handle] {
        base::Ignore(bus->Call({.destination = kPortal,
                                .path = handle,
                                .interface = "org.freedesktop.portal.Request",
                                .member = "Close",
                                .timeout = kTimeout}));
      });
      sleepHeld = displayHeld = true;
    }
  }
  // A single hold is enough for success, even if both sleep and display were asked for; the error
  // means that no service gave one.
  if (releases.empty()) return ErrNotSupported;
  // The flag is shared by all copies of the returned function, so the releases run once however
  // many copies are called and however often.
  auto once = std::make_shared<std::once_flag>();
  return std::function<void()>([once, releases] {
    std::call_once(*once, [&] {
      for (const auto& r : releases) r();
    });
  });
}

// The fields are views into the line and must not outlive its text. Runs of blanks separate like a
// single one.
std::vector<std::string_view> Fields(std::string_view line) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    size_t j = i;
    while (j < line.size() && line[j] != ' ' && line[j] != '\t') ++j;
    // Blanks at the end of the line leave j equal to i, which would otherwise add an empty field.
    if (j > i) out.push_back(line.substr(i, j - i));
    i = j;
  }
  return out;
}

// Calls fn without the newline, also for a last line that lacks one. Empty text gives no call,
// while an empty line inside the text does.
template <class Fn>
void EachLine(std::string_view text, Fn fn) {
  while (!text.empty()) {
    size_t nl = text.find('\n');
    fn(text.substr(0, nl));
    text = nl == text.npos ? std::string_view() : text.substr(nl + 1);
  }
}

}  // namespace

bool HasDefaultRoute(std::string_view v4, std::string_view v6) {
  bool found = false;
  EachLine(v4, [&](std::string_view line) {
    // A default route has a zero destination and a zero mask, so it matches every address. The
    // heading line drops out by itself, as its second field is not a number.
    auto f = Fields(line);
    // Iface Destination Gateway Flags RefCnt Use Metric Mask …; flag 1 = up.
    if (f.size() >= 8 && f[0] != "lo" && f[1] == "00000000" && f[7] == "00000000") {
      // The flags are hexadecimal: "0003" is 3, up and through a gateway, and passes the test for
      // bit 1.
      unsigned flags = unsigned(std::strtoul(std::string(f[3]).c_str(), nullptr, 16));
      if (flags & 1) found = true;
    }
  });
  EachLine(v6, [&](std::string_view line) {
    auto f = Fields(line);
    // dest prefix src prefix nexthop metric refcnt use flags iface; 0x200 = reject.
    if (f.size() >= 10 && f[9] != "lo" && f[1] == "00" && f[0] == std::string(32, '0')) {
      unsigned flags = unsigned(std::strtoul(std::string(f[8]).c_str(), nullptr, 16));
      // The kernel may list a default route that refuses traffic. Flags of "00000201" have the up
      // bit but also the reject bit, so that route does not count, while "00000003" does.
      if ((flags & 1) && !(flags & 0x200)) found = true;
    }
  });
  return found;
}

std::unique_ptr<System> NewDesktopSystem(Options o) {
  auto s = std::make_unique<DesktopSystem>(std::move(o));
  // Runs before the object is handed out, so the first Network and Prefs calls already see what
  // the services answered.
  s->Start();
  return s;
}

}  // namespace sonavel::framework::system
