// Station logos from the product's service API, fetched in the background.
//
// The UI asks `Get` for every visible row on every frame; it never waits:
// it answers the cached bytes, or nothing and (when due) starts a download.
// At most 4 downloads run at once, one per station at a time. Failures are
// remembered per station and retried after 15 s, 1 min, 5 min, then every
// 30 min; failures that waiting cannot cure (a 404, a refused address, an
// unacceptable image, a logo that is not PNG or JPEG) wait 30 min.
//
//   artwork::Logos logos({.Notify = [&] { shell.Changed(); }});
//   artwork::Bytes logo = logos.Get(station.ID);       // UI thread, every frame
//   logos.Retry();                                     // the network came back
//   logos.SetEnabled(false);                           // the user switched them off
//
// Thread safety: every method may be called from any thread. One mutex
// guards the cache, the failure records and the busy set; it is never held
// while downloading or calling Notify. Download tasks keep the shared state
// alive, so a Logos may be destroyed while they run.
#pragma once

#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "buildinfo/buildinfo.h"
#include "artwork/bytes.h"
#include "artwork/fetcher.h"
#include "base/clock.h"
#include "catalog/station.h"

namespace sonavel::artwork {

// The product's service API.
inline constexpr std::string_view kServiceAPI = buildinfo::kServiceOrigin;

// Whether `id` is a catalog station's identifier ("st_" and 1 to 13 digits
// or lower-case letters, the first not "0"): only those have logos here.
bool catalogID(std::string_view id);

// The logos kept in memory: at most `maxEntries` and `maxBytes`, least
// recently used first out, the newest always kept. Not locked: its owner
// locks it.
class logoCache {
 public:
  logoCache(size_t maxEntries, int64_t maxBytes) : maxEntries_(maxEntries), maxBytes_(maxBytes) {}
  // The logo (moved to the front) or nothing.
  std::optional<Bytes> get(const std::string& id);
  void put(const std::string& id, Bytes data);
  size_t len() const { return order_.size(); }
  int64_t bytes() const { return bytes_; }

 private:
  struct Entry {
    std::string id;
    Bytes data;
  };
  const size_t maxEntries_;
  const int64_t maxBytes_;
  int64_t bytes_ = 0;
  std::list<Entry> order_;  // front = most recently used
  std::unordered_map<std::string, std::list<Entry>::iterator> idx_;
};

struct LogosConfig {
  // The service API's base address (empty: kServiceAPI).
  std::string Base;
  // The fetcher of every download (absent: logoFetcher(Base)).
  std::optional<artwork::Fetcher> Fetcher;
  // Called after a new logo is stored (may be empty), outside the lock.
  std::function<void()> Notify;
  // The clock of failure waits and download deadlines (null: the system's).
  base::Clock* Clock = nullptr;
  // Test hook: called when a download ends, whatever its outcome.
  std::function<void(std::string_view id)> OnSettled;
};

// The default logo fetcher: 8 s, 1 MiB, only the service API's host.
artwork::Fetcher logoFetcher(std::string_view base);

class Logos {
 public:
  explicit Logos(LogosConfig config = {});

  // The cached logo of a catalog station, or empty bytes; never waits.
  Bytes Get(std::string_view stationID);
  Bytes Get(const catalog::Station& station) { return Get(station.ID); }
  // Switches downloads on or off; downloads not yet started obey at once.
  void SetEnabled(bool on);
  // Forgets every failure: missing logos are fetched on their next Get.
  void Retry();

 private:
  struct State;
  std::shared_ptr<State> s_;
};

}  // namespace sonavel::artwork
