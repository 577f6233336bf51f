// Stand-ins for the LAN controller's ports in tests: a settings store, the
// App's LAN port, a secret store and the browse state, each recording what
// it was given; and waits on what the controller published.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "app/lan.h"
#include "base/error.h"
#include "base/netaddr/netaddr.h"
#include "lanclient/mdns.h"
#include "platform/secrets/secrets.h"
#include "shell/lan/lanbrowse.h"
#include "shell/lan/landevice.h"
#include "shell/lan/lansettings.h"

namespace sonavel::shell::testfakes {

// An error id of its own lets a test tell a failure it asked for from a real one.
inline const base::ErrorId ErrFakeWrite{"fake: write failed"};

// A settings store in memory. Its methods lock `mu`, so a test that touches the fields while the
// controller is running has to lock it as well.
class FakeStore final : public SettingsStore {
 public:
  std::map<std::string, std::string> Settings() override {
    std::scoped_lock lock(mu);
    return vals;
  }
  base::Result<void> SetSetting(std::string_view key, std::string_view value) override {
    std::scoped_lock lock(mu);
    ++writes;
    // The count is raised first, so the first write is number 1 and failed writes are counted too.
    // A hook returning n == 2 fails just the second write and leaves the old value in place. It
    // runs with `mu` held, so it must not call back into this store.
    if (failOn && failOn(std::string(key), writes)) return ErrFakeWrite;
    vals[std::string(key)] = std::string(value);
    return base::Ok();
  }
  std::string Get(const std::string& k) {
    std::scoped_lock lock(mu);
    auto it = vals.find(k);
    // A key never set and a key set to an empty string look the same here.
    return it == vals.end() ? std::string() : it->second;
  }
  std::mutex mu;
  std::map<std::string, std::string> vals;
  int writes = 0;
  // (key, number of this write) -> fail it.
  std::function<bool(const std::string&, int)> failOn;
};

// A secret store in memory that counts attempts, whether or not they succeed, and fails on demand
// through setErr and deleteErr.
class FakeSecrets final : public platform::secrets::Store {
 public:
  base::Result<void> Delete(std::string_view service, std::string_view account) override {
    std::scoped_lock lock(mu);
    ++deletes;
    // The set error wins over ErrNotFound, and the entry stays in the map.
    if (deleteErr) return deleteErr;
    if (vals.erase(key(service, account)) == 0) return platform::secrets::ErrNotFound;
    return base::Ok();
  }
  base::Result<base::Secret> Get(std::string_view service, std::string_view account) override {
    std::scoped_lock lock(mu);
    ++gets;
    auto it = vals.find(key(service, account));
    if (it == vals.end()) return platform::secrets::ErrNotFound;
    return base::Secret(std::string_view(it->second));
  }
  base::Result<void> Set(std::string_view service, std::string_view account,
                         const base::Secret& secret) override {
    std::scoped_lock lock(mu);
    ++sets;
    if (setErr) return setErr;
    vals[key(service, account)] = std::string(secret.Reveal());
    return base::Ok();
  }
  // Reads the map directly, so looking at the token does not raise `gets`.
  std::string Token() {
    std::scoped_lock lock(mu);
    auto it = vals.find(key("app.sonavel.Sonavel.lan", "access-token"));
    return it == vals.end() ? std::string() : it->second;
  }
  // Joins the two parts into one map key, "service/account"; tests that read `vals` themselves
  // build their keys with it.
  static std::string key(std::string_view s, std::string_view a) {
    return std::string(s) + "/" + std::string(a);
  }
  std::mutex mu;
  std::map<std::string, std::string> vals;
  int gets = 0, sets = 0, deletes = 0;
  base::Error setErr, deleteErr;
};

// The App's LAN port: keeps every published snapshot and wakes waiters.
class FakeApp final : public LANApp {
 public:
  void SetLANLibrary(std::shared_ptr<app::LANLibrary> lib) override {
    std::scoped_lock lock(mu);
    // Records whether a library was given or taken away, which `library` alone cannot show once it
    // has been replaced.
    libraryGiven.push_back(lib != nullptr);
    library = std::move(lib);
    ++libraries;
    cv.notify_all();
  }
  void SetLANServerState(const app::LANServerState& s) override {
    std::scoped_lock lock(mu);
    states.push_back(s);
    cv.notify_all();
  }
  void SetLANSettings(const app::LANSettings& s) override {
    std::scoped_lock lock(mu);
    last = s;
    // Only changes are kept: published states a, a, b, a are stored as a, b, a. `states` above, by
    // contrast, keeps repeats.
    if (serverStates.empty() || serverStates.back() != s.Server.Status.State) {
      serverStates.push_back(s.Server.Status.State);
    }
    ++published;
    cv.notify_all();
  }
  bool StopInternetPlayback() override {
    std::scoped_lock lock(mu);
    ++stopCalls;
    // The old value is saved before the flag is cleared, so a second call returns false unless the
    // test sets the flag again.
    bool was = playingInternet;
    playingInternet = false;
    return was;
  }
  app::LANSettings Last() {
    std::scoped_lock lock(mu);
    return last;
  }
  std::string State() {
    std::scoped_lock lock(mu);
    return states.empty() ? std::string() : states.back();
  }
  // Waits until `pred` holds for this object (under its lock); false after a
  // minute, which only a broken controller takes.
  bool WaitFor(const std::function<bool(FakeApp&)>& pred) {
    // The predicate is tested before the first wait, so a condition that already holds returns at
    // once. It runs with `mu` held and must read the fields directly; calling Last() or State()
    // from it would lock the same mutex twice.
    std::unique_lock lock(mu);
    return cv.wait_for(lock, std::chrono::seconds(60), [&] { return pred(*this); });
  }
  std::mutex mu;
  std::condition_variable cv;
  app::LANSettings last;
  int published = 0, libraries = 0, stopCalls = 0;
  std::shared_ptr<app::LANLibrary> library;
  std::vector<bool> libraryGiven;  // per SetLANLibrary: a library, or none
  std::vector<std::string> states;
  std::vector<std::string> serverStates;  // server mode's states as they changed
  bool playingInternet = false;
};

class FakeBrowse final : public LANBrowse {
 public:
  void Update(std::shared_ptr<const lanclient::Client> c, const std::string& address, bool ok,
              const app::LANServerState& state, const lanclient::Info&) override {
    std::scoped_lock lock(mu);
    // The client is kept as a bare pointer, which does not extend its life: compare it with
    // another pointer, but do not dereference it.
    updates.push_back({c.get(), address, ok, state});
  }
  void SetChannels(std::vector<lanclient::Channel> ch) override {
    std::scoped_lock lock(mu);
    channels = std::move(ch);
  }
  void Clear() override {
    std::scoped_lock lock(mu);
    ++clears;
  }
  void SetTrust(std::shared_ptr<const app::LANTrust> t) override {
    std::scoped_lock lock(mu);
    trust = std::move(t);
  }
  // Keeps the controller's hooks, so that a test can call them itself.
  void SetHooks(RetryHook r, AcceptHook a) override {
    retry = std::move(r);
    accept = std::move(a);
  }
  struct update {
    const lanclient::Client* client;
    std::string address;
    bool ok;
    std::string state;
  };
  std::mutex mu;
  std::vector<update> updates;
  std::vector<lanclient::Channel> channels;
  int clears = 0;
  std::shared_ptr<const app::LANTrust> trust;
  RetryHook retry;
  AcceptHook accept;
};

// An mDNS browser that announces what the test says.
class ScriptedBrowser final : public lanclient::Browser {
 public:
  // Returns the current list at once and does not look at the context. A change made with Set
  // shows in the next call.
  base::Result<std::vector<lanclient::Service>> Browse(const base::Context&) override {
    std::scoped_lock lock(mu);
    return services;
  }
  void Set(std::vector<lanclient::Service> s) {
    std::scoped_lock lock(mu);
    services = std::move(s);
  }
  std::mutex mu;
  std::vector<lanclient::Service> services;
};

// `ip` must be a valid address, because the parse result is dereferenced unchecked. The same
// address serves as the announced one and as the sender.
inline lanclient::Service Announce(const std::string& ip, uint16_t port, bool tls) {
  auto a = base::netaddr::Addr::Parse(ip);
  return {.Instance = "Home Music",
          .Host = "home.local.",
          .Port = port,
          .IPs = {*a},
          .TLS = tls,
          .From = *a};
}

// The QR code drawn as a PGM picture (4 pixels a module, a quiet zone of 4
// modules), for zbarimg.
inline std::string QRPicture(const app::LANQRCode& q) {
  // The 8 extra modules are the quiet zone on both sides: a code of 21 modules gives (21 + 8) * 4
  // = 116 pixels a side.
  const int scale = 4, side = (q.Size + 8) * scale;
  std::string pgm = "P5\n" + std::to_string(side) + " " + std::to_string(side) + "\n255\n";
  for (int py = 0; py < side; ++py) {
    for (int px = 0; px < side; ++px) {
      // Pixels 0 to 15 fall on modules -4 to -1, the quiet zone, and pixel 16 is the first of
      // module 0.
      int x = px / scale - 4, y = py / scale - 4;
      // The bounds are tested before the index is formed, so the quiet zone never reads from
      // `Dark`.
      bool dark = x >= 0 && y >= 0 && x < q.Size && y < q.Size &&
                  q.Dark[static_cast<size_t>(y * q.Size + x)];
      // Raw PGM takes one byte a pixel, 0 for black and 255, the maximum in the header, for white.
      pgm.push_back(dark ? '\0' : '\xff');
    }
  }
  return pgm;
}

}  // namespace sonavel::shell::testfakes

namespace sonavel::shell {

// Reaches server mode's inner state for tests.
class LANServerModePeer {
 public:
  static std::shared_ptr<lanServerMode> mode(LANController& c) {
    std::scoped_lock lock(c.mu_);
    return c.srvMode_;
  }
  // mode() has released the controller's lock by the time tick runs, and its shared pointer keeps
  // the object alive meanwhile. Server mode must have been started, as the pointer is not tested.
  static void tick(LANController& c) { mode(c)->tick(); }
};

// Reaches the controller's inner operations for tests.
class LANControllerPeer {
 public:
  // Called without taking mu_, unlike the operations below whose names end in Locked.
  static std::function<void()> allowHost(LANController& c, const std::string& a, bool local) {
    return c.allowHost(a, local);
  }
  static void setDiscovered(LANController& c, const std::string& a, bool local) {
    c.setDiscovered(a, local);
  }
  // Makes `fp` the pending fingerprint seen at `address`, and publishes.
  static void setPending(LANController& c, const std::string& fp, const std::string& address) {
    std::scoped_lock lock(c.mu_);
    // Both fields change under one lock with the publishing, so no snapshot made under it pairs
    // the new fingerprint with the old address.
    c.client_.pending = fp;
    c.client_.pendingAddr = address;
    c.publishLocked();
  }
  static bool configured(LANController& c) { return c.configured(); }
  static bool loopStarted(LANController& c) {
    std::scoped_lock lock(c.mu_);
    return c.conn_ != nullptr;
  }
  static std::set<std::string> extraLocal(LANController& c) {
    std::scoped_lock lock(c.mu_);
    // Returned as a copy, which the test can read after the lock is released.
    return c.extraLocal_;
  }
  static void checkImport(LANController& c, const std::string& address, const std::string& id) {
    std::scoped_lock lock(c.mu_);
    // The check and the publishing share one hold of the lock, so no other holder can change the
    // state between them.
    c.checkImportLocked(address, id);
    c.publishLocked();
  }
};

}  // namespace sonavel::shell
