// The guest statistics upload: while nobody is signed in, and only with the
// user's analytics consent, once a local day the program sends the service
// how long the guest listened to each catalog station and genre on each
// past day (at most the 31 days before the current UTC date), in bodies of
// at most 32,768 bytes, and remembers in "guest-stats.json" how far it got.
// At sign-in every day up to the current UTC date is marked as sent, so a
// guest session's days are never sent afterwards.
//
//   SONAVEL_ASSIGN_OR_RETURN(auto http, NewGuestHTTP(origin, transport, userAgent));
//   auto up = GuestUploader::New({.Dir = stateDir,
//                                 .Stats = [&](auto first, auto last) {
//                                   return collector.DailyListening(first, last); },
//                                 .Transport = http,
//                                 .SignedIn = [&] { return account.SignedIn(); },
//                                 .AnalyticsConsent = [&] { return consent.Analytics(); }});
//   up->Run(ctx);           // the "shell.guestStats" task, when the panel opens
//   up->NoteSignedIn();     // every signed-in event; returns at once
//
// State file: {"statsInstallID": 32 hex digits (an identifier of its own,
// not the Discover install identifier nor the analytics one), "sentThrough":
// the last day done, "lastAttempt": the local day of the last attempt that
// came to a decision}. Read leniently; written 0600 in a 0700 folder through
// a temporary "guest-stats.json.<random>" file; a failed save is ignored.
//
// Threads: one lock serialises Run and the sign-in mark; Run holds it across
// its posts. NoteSignedIn never waits for it: when a pass runs, the mark is
// applied as soon as the lock is free (by the pass as it ends, or by a task
// "discoverfeed.guestSignIn"), after the pass has finished its bodies.
#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/files/files.h"
#include "base/http/transport.h"
#include "discoverfeed/provider.h"
#include "discoverfeed/zone.h"
#include "stats/collector.h"

namespace sonavel::discoverfeed {

// Where guest bodies go.
class GuestTransport {
 public:
  virtual ~GuestTransport() = default;
  // Posts one body; the answer's status, or an error when no answer came.
  virtual base::Result<int> Post(const base::Context& ctx, std::string_view body) = 0;
};

// POSTs bodies to "/v1/statistics/guest" under the API base, with
// Content-Type "application/json", the User-Agent (when not empty) and no
// credentials, within 30 s, following no redirect; the answer body is
// closed unread.
class GuestHTTP final : public GuestTransport {
 public:
  GuestHTTP(std::string endpoint, std::shared_ptr<base::http::RoundTripper> transport,
            std::string userAgent, base::Clock& clock);
  // Errors: ErrTransport when no answer came.
  base::Result<int> Post(const base::Context& ctx, std::string_view body) override;

 private:
  const std::string endpoint_;                                 // immutable
  const std::shared_ptr<base::http::RoundTripper> transport_;  // immutable
  const std::string userAgent_;                                // immutable
  base::Clock& clock_;                                         // of the 30 s limit
};

// `transport` null: the process's default; `clock` null: the system clock.
// Errors: ErrBaseNotHTTPS.
base::Result<std::shared_ptr<GuestHTTP>> NewGuestHTTP(
    std::string_view apiBase, std::shared_ptr<base::http::RoundTripper> transport,
    std::string userAgent, base::Clock* clock = nullptr);

using DailyListeningFunc = std::function<base::Result<std::vector<stats::DayListening>>(
    std::string_view firstDay, std::string_view lastDay)>;

struct GuestConfig {
  // Folder of the state file; empty: nothing is read or written.
  std::filesystem::path Dir;
  // Null: the system clock.
  base::Clock* Clock = nullptr;
  // The zone of the local day (once-a-day attempts). Absent: the system's.
  std::optional<Zone> Location;
  // Per-day listening totals, both days included. Absent: Run does nothing.
  DailyListeningFunc Stats;
  // Absent: Run does nothing.
  std::shared_ptr<GuestTransport> Transport;
  // Absent: not signed in.
  std::function<bool()> SignedIn;
  // Absent: no consent.
  std::function<bool()> AnalyticsConsent;
  // Starts the task that applies a sign-in mark a running pass holds up.
  // Absent: diag::StartTask.
  TaskStarter StartTask;
  // Replaces the system calls of the state file's write (tests).
  const base::files::Ops* FileOps = nullptr;
};

// The state file's record.
struct GuestState {
  std::string StatsInstallID;
  std::string SentThrough;  // year-month-day; "" when none
  std::string LastAttempt;  // local year-month-day; "" when none
  bool operator==(const GuestState&) const = default;
};

// One body's day: identifier -> whole seconds, each list sorted by seconds
// (larger first, ties by identifier) and capped.
struct GuestSecond {
  std::string ID;
  int64_t Seconds = 0;
  bool operator==(const GuestSecond&) const = default;
};
struct GuestDay {
  std::string Day;
  std::vector<GuestSecond> Stations;  // at most 200; "cs" for all custom stations
  std::vector<GuestSecond> Genres;    // at most 100
  bool operator==(const GuestDay&) const = default;
};
// A request body and the last day it holds.
struct GuestBody {
  std::string JSON;
  std::string LastDay;
};

// The day's entries: custom stations ("cs_…") summed as "cs", other station
// identifiers kept when the station pattern accepts them, genres when the
// genre pattern does; every value held to 0..86400, zeros dropped.
GuestDay dayEntry(const stats::DayListening& d);
// The bodies of the days, in order: empty days skipped; a new body when the
// current one holds 31 days or would grow past 32,768 bytes with the next
// day (one day alone may exceed it).
std::vector<GuestBody> guestBodies(std::string_view installID,
                                   const std::vector<stats::DayListening>& days);

class GuestUploader : public std::enable_shared_from_this<GuestUploader> {
 public:
  // Reads the state from Dir (a missing, unreadable or invalid file gives
  // the empty state).
  static std::shared_ptr<GuestUploader> New(GuestConfig cfg);

  // One upload pass; every outcome is kept in the state.
  void Run(const base::Context& ctx);
  // Marks every day up to the current UTC date as sent. Returns at once.
  void NoteSignedIn();

  // A copy of the state (tests, diagnostics).
  GuestState State();

 private:
  explicit GuestUploader(GuestConfig cfg);
  void markSignedInLocked();
  void applyPendingLocked();
  void saveLocked();

  const GuestConfig cfg_;  // immutable
  base::Clock& clock_;     // immutable
  const Zone zone_;        // immutable

  std::atomic<bool> signInPending_{false};
  std::mutex mu_;  // held by Run for its whole pass; guards the fields below
  GuestState st_;
  bool stopped_ = false;  // the service takes no guest statistics (404)
};

}  // namespace sonavel::discoverfeed
