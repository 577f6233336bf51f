// The Discover feed provider: the Discover page's feed, one snapshot of
// shelves for the current calendar day. When the user is signed in and the
// service's personal feed is due, a build pass asks the service through the
// Remote port (wire.h); when that is not due or fails, the same pass
// composes the shelves on the device from listening signals and candidates
// (local.h, contracts/discover). The state file "discover.json" (state.h)
// keeps the install identifier, the shown history, show metadata, the last
// feed with the key of its inputs, and the marks that pace the remote feed.
//
//   auto p = discoverfeed::Provider::New({
//       .Dir = podcastStateDir, .Signals = signals, .Candidates = candidates,
//       .Podcasts = podcastDirectory, .Remote = remote,
//       .SignedIn = [&] { return account.SignedIn(); },
//       .AccountID = [&] { return account.ID(); },
//       .Changed = [&] { shell.Changed(); }});
//   ui::DiscoverFeed feed = p->Feed();          // every frame of the Discover page
//   p->NotePlayed("station", "st_1a");           // a tile was played
//   p->Refresh(false);                           // the panel opened
//
// The inputs of a feed (the day in Location, the locale, personalisation,
// AI consent, the account tag, the filter, the language and the country)
// make its key; a feed is shown for its key and day only, except that a
// device feed of today stays on screen while the feed for changed inputs
// is built. The account identifier itself is never stored: a tag of it (the
// first 8 bytes of SHA-256 of "discoverfeed.account", a line feed and the
// identifier, in hex) stands in for it.
//
// Pacing of the remote feed: after a failed request none is made before
// RetryAfter has passed; when the service has no feed for a day, none is
// asked for again that day, forced or not; a stored server feed is not
// fetched again until the day or the key changes or a refresh is forced.
//
// Threads: Feed, NotePlayed, Refresh, ShownDays and Idle may be called from
// any thread (Feed from the UI thread on every frame: it computes the inputs
// at most once a second, asks the account tag and compares one key; it
// calls no port and never waits for a build). One build or restore task
// ("discoverfeed.build", "discoverfeed.restore") runs at a time; played
// notes are saved by "discoverfeed.save" tasks. The provider lock is never
// held while a port, a hook, a task starter or the file system is called;
// saves are ordered by a save lock taken before the provider lock. Tasks
// keep the provider alive until they end (a build pass within 90 s).
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "contracts/discover/compose.h"
#include "contracts/discover/profile.h"
#include "discoverfeed/local.h"
#include "discoverfeed/state.h"
#include "discoverfeed/wire.h"
#include "discoverfeed/zone.h"
#include "podcasts/api/api.h"
#include "ui/feed/discover_feed.h"

namespace sonavel::discoverfeed {

// A build without a candidate source.
inline const base::ErrorId ErrNoCandidates{"discoverfeed: no candidate source"};

// ---- Ports (served by the shell) ----
// Every call gets a context with a deadline and must return soon after it
// ends.

class SignalSource {
 public:
  virtual ~SignalSource() = default;
  // The listening signals for a day (year-month-day).
  virtual base::Result<dc::Signals> Signals(const base::Context& ctx, std::string_view day) = 0;
};

class CandidateSource {
 public:
  virtual ~CandidateSource() = default;
  // The newest known episode of each given show, in order.
  virtual base::Result<std::vector<EpisodeRef>> Episodes(
      const base::Context& ctx, const std::vector<std::string>& showKeys) = 0;
  // The candidate stations.
  virtual base::Result<std::vector<dc::Station>> Stations(const base::Context& ctx) = 0;
};

class Podcasts {
 public:
  virtual ~Podcasts() = default;
  // The directory's categories.
  virtual base::Result<std::vector<podcasts::api::Category>> Categories(
      const base::Context& ctx) = 0;
  // Trending shows of a language ("" any) and a category (0 all), at most `limit`.
  virtual base::Result<std::vector<podcasts::api::Show>> Trending(const base::Context& ctx,
                                                                  std::string_view language,
                                                                  int category, int limit) = 0;
};

using TaskStarter = std::function<void(std::string_view name, std::function<void()> body)>;

struct Config {
  // Folder of "discover.json"; empty: no state file is read or written.
  std::filesystem::path Dir;
  // The time and the deadlines of every pass. Null: the system clock; it
  // must outlive the provider and its tasks.
  base::Clock* Clock = nullptr;
  // The zone of the calendar day. Absent: the system's local zone.
  std::optional<Zone> Location;
  // The zone name sent to the service. Absent: derived from Location
  // (zoneName).
  std::function<std::string()> TZ;
  // Absent: builds run with empty signals.
  std::shared_ptr<SignalSource> Signals;
  // Required: every local build asks it for stations.
  std::shared_ptr<CandidateSource> Candidates;
  // Absent: local feeds have no podcast candidates and no interim feed.
  std::shared_ptr<discoverfeed::Podcasts> Podcasts;
  // Absent: the provider never counts as signed in.
  std::shared_ptr<discoverfeed::Remote> Remote;
  // Absent: not signed in.
  std::function<bool()> SignedIn;
  // Absent: the empty text is tagged.
  std::function<std::string()> AccountID;
  // True when the account synchronises podcast state; absent or false:
  // podcast hints go with the remote request.
  std::function<bool()> PodcastSync;
  // Absent: true.
  std::function<bool()> Personalize;
  // Absent: false. Asked only when personalising.
  std::function<bool()> AIConsent;
  // The UI locale tag. Absent: "en".
  std::function<std::string()> Locale;
  // The user's own country and language choice (country first). Absent: none.
  std::function<std::pair<std::string, std::string>()> Filter;
  // Country and language used when the filter gives no valid code.
  std::function<std::string()> GeoCountry;
  std::function<std::string()> Language;
  // The country's name in the locale; an empty answer keeps the code.
  std::function<std::string(std::string_view code, std::string_view locale)> CountryName;
  // Deadline of one remote request; 4 s when zero or negative.
  base::Duration RemoteTimeout{0};
  // Pause of the remote feed after a failed request; 15 min when zero or negative.
  base::Duration RetryAfter{0};
  // Deadline of the podcast directory calls of a build; 6 s when zero or negative.
  base::Duration PodcastTimeout{0};
  // Told the station identifiers of a feed before it is shown. Absent: nothing.
  std::function<void(const base::Context& ctx, const std::vector<std::string>& stationIDs)> Prepare;
  // Called after each snapshot a task publishes (interim, restored, built or
  // failed), with no lock held. Absent: nothing.
  std::function<void()> Changed;
  // Starts a named background task. Absent: diag::StartTask.
  TaskStarter StartTask;
};

// What the local composition gets from a build pass.
struct LocalInput {
  std::string Day, InstallID, Locale, Country, CountryName, Lang;
  bool Personalize = true;
  dc::Signals Signals;
  std::vector<dc::ShownDay> Shown;
  std::map<std::string, ShowMeta> Meta;
  // Publishes the first composition, made while podcast candidates are
  // asked for. Empty: none.
  std::function<void(const dc::Feed&)> Interim;
};

struct LocalFeed {
  dc::Feed Feed;
  // An entry for every candidate show of this build.
  std::map<std::string, ShowMeta> Meta;
};

// What a feed is built for. Its key joins day, locale, flags ("1" or "0"
// for personalisation, "a" with AI consent, "s" and the account tag when
// signed in), the raw filter texts, the language and the country with "|".
struct Inputs {
  std::string day;     // year-month-day in Location
  std::string locale;  // "en" or "ru"
  bool personalize = true;
  bool ai = false;
  bool signedIn = false;
  std::string account;  // the account tag; empty when not signed in
  std::string filterC, filterL;
  std::string lang;     // a clean language code or ""
  std::string country;  // a clean country code or ""
  std::string Key() const;
};

class Provider : public std::enable_shared_from_this<Provider> {
 public:
  // Applies the defaults and loads the state from Dir. Starts no task and
  // calls no port.
  static std::shared_ptr<Provider> New(Config cfg);
  ~Provider();
  Provider(const Provider&) = delete;
  Provider& operator=(const Provider&) = delete;

  // The snapshot to draw now. May start a build or restore task; never
  // waits for one. Until a snapshot for today exists: an empty feed with
  // Loading set, unless a local build failed less than 5 min ago.
  ui::DiscoverFeed Feed();
  // Starts a build or restore task when the feed must be built or the
  // stored one shown; returns at once. `force` builds even when the stored
  // feed is current. While a task runs, a forced refresh asks for one more
  // build pass after it and an unforced one does nothing.
  void Refresh(bool force);
  // Records that a Discover tile was played ("station", "show" or
  // "episode"; custom stations "cs_…" are not recorded); the state is saved
  // by a task. Returns at once.
  void NotePlayed(std::string_view kind, std::string_view key);
  // A copy of the shown history.
  std::vector<dc::ShownDay> ShownDays();
  // No build or restore task runs (each has returned, its Changed call
  // included).
  bool Idle();

  // The local composition of a pass (exposed for tests): candidate
  // stations and genres, the profile, the podcast candidates under
  // PodcastTimeout, the composer. Errors: ErrNoCandidates, the candidate
  // stations', the profile's and the final composition's.
  base::Result<LocalFeed> buildLocal(const base::Context& ctx, const LocalInput& in);

 private:
  explicit Provider(Config cfg);

  Inputs freshInputs();
  Inputs cachedInputs();
  void tagAccount(Inputs& in);
  void refreshWith(bool force, const Inputs& in);
  void startTask(std::string_view name, std::function<void()> body);
  void runBuild(const Inputs& in);
  void taskEnded();
  bool buildOnce(const Inputs& in);
  void restore(const std::string& key, const Inputs& in, const WireFeed& feed);
  base::Result<WireFeed> fetchRemote(const base::Context& ctx, const Inputs& in,
                                     const std::map<std::string, ShowMeta>& meta,
                                     const dc::Signals& signals);
  void publishInterim(const base::Context& ctx, const Inputs& in, base::WallTime t,
                      const dc::Feed& feed);
  void persist();
  bool failedRecentlyLocked(base::WallTime now) const;
  std::pair<std::vector<podcasts::api::Category>, std::vector<TrendList>> fetchPodcasts(
      const base::Context& ctx, const dc::Profile& profile, const LocalInput& in);
  std::vector<dc::Episode> episodes(const base::Context& ctx, const std::vector<dc::Show>& shows);

  const Config cfg_;    // immutable after construction, defaults applied
  base::Clock& clock_;  // immutable
  const Zone zone_;     // immutable

  std::mutex saveMu_;  // orders the saves; taken before mu_, never inside it
  std::mutex mu_;      // guards every field below
  State st_;
  ui::DiscoverFeed snap_;
  std::string snapKey_;
  bool hasSnap_ = false;
  bool building_ = false;  // a build or restore task runs
  // Build and restore tasks not yet returned: one that has cleared
  // building_ still calls Changed, which may reach into its owner.
  int tasks_ = 0;
  bool again_ = false;     // a forced refresh arrived while it ran
  std::optional<base::WallTime> failedAt_;
  std::optional<Inputs> memo_;  // the inputs last computed, kept for 1 s
  base::WallTime memoAt_;
  std::optional<base::WallTime> preparedAt_;
};

// The account tag of an account identifier: 16 lower-case hex digits.
std::string accountTag(std::string_view accountID);

}  // namespace sonavel::discoverfeed
