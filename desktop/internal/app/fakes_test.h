// Fakes of the App's ports for its tests: a recording player (with or
// without the optional capabilities), an in-memory library with call
// counters, a catalog reader, a detail source, favorites and search ports,
// a notice counter, and a diagnostic-event recorder. A test brings
// them and the matchers they are checked with in by `using namespace
// testfakes;`.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/app.h"
#include "app/gate_test.h"
#include "contracts/flakeid/flakeid.h"
#include "diag/log.h"
#include "testing/matchers.h"
#include "testing/temp_dir.h"

namespace sonavel::app::testfakes {

using namespace std::chrono_literals;
using playback::State;
using sonavel::testing::ErrorHasText;
using sonavel::testing::ErrorIs;
using sonavel::testing::IsOk;
using sonavel::testing::IsOkAndHolds;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Stands in for the player, library, catalog and detail source behind an App, so that tests can
// script what it sees and read back what it did. The player and library fakes keep their state
// under a mutex and log calls as text, which tests compare literally. Hooks such as OnSnapshot,
// onBrowse and onLookup run in the middle of a call, to change things between two steps of a
// command. Notices and FakePlayer::WaitCalls let a test wait for background work with a time limit
// instead of sleeping.
inline const base::Context kBg = base::Context::Background();

// A valid identifier: ID("cs", 7) is a custom station's, ID("st", 7) a
// catalog station's.
inline std::string ID(std::string_view prefix, int64_t n) {
  // The offset makes small test numbers large enough while keeping them distinct: n = 7 is
  // formatted as 1073741831.
  return contracts::flakeid::Format(prefix, (int64_t{1} << 30) + n);
}

inline catalog::Station St(std::string id, std::string name = "",
                           std::string url = "http://radio.example/s") {
  catalog::Station s;
  s.ID = std::move(id);
  // Built from s.ID because id has been moved from by now. An empty name therefore gives a default
  // such as "Name " followed by the identifier.
  s.Name = name.empty() ? "Name " + s.ID : std::move(name);
  s.StreamURL = std::move(url);
  s.Genre = "jazz";
  return s;
}

// Records every call as a line of text; Snapshot answers what the test set.
class FakePlayer : public Player {
 public:
  std::shared_ptr<audioanalysis::Tap> AnalysisTap() override { return nullptr; }
  void Close() override { Record("Close"); }
  void Pause() override { Record("Pause"); }
  void Play(const std::string& id, const std::string& url) override {
    Record("Play " + id + " " + url);
  }
  void Resume() override { Record("Resume"); }
  void SetVolume(double v) override { Record("SetVolume " + fmt::format("{}", v)); }
  playback::Snapshot Snapshot() override {
    std::scoped_lock lock(mu_);
    ++snapshots_;
    // The callback edits snap_ itself, not a copy, so its change shows in this answer, in later
    // ones and in the generation check of At. It must not call the player's methods, since mu_ is
    // held and not recursive.
    if (onSnapshot_) onSnapshot_(snap_);
    return snap_;
  }
  void Stop() override { Record("Stop"); }

  // ---- test side ----
  void Set(playback::State state, std::string stationID = "", uint64_t gen = 1) {
    // Writes only these three fields; a title set through Edit stays. Leaving out the arguments
    // clears the station and puts the generation at 1.
    std::scoped_lock lock(mu_);
    snap_.State = state;
    snap_.StationID = std::move(stationID);
    snap_.Gen = gen;
  }
  void Edit(const std::function<void(playback::Snapshot&)>& fn) {
    std::scoped_lock lock(mu_);
    // Running under the lock lets a test change several fields without another thread seeing half
    // of the edit.
    fn(snap_);
  }
  // Runs on every Snapshot, under the fake's lock (to move the generation
  // between a command's snapshots).
  void OnSnapshot(std::function<void(playback::Snapshot&)> fn) {
    std::scoped_lock lock(mu_);
    onSnapshot_ = std::move(fn);
  }
  std::vector<std::string> Calls() {
    std::scoped_lock lock(mu_);
    return calls_;
  }
  std::vector<std::string> TakeCalls() {
    std::scoped_lock lock(mu_);
    // Reading and clearing happen under one lock, so a call recorded by a background job lands
    // either in this list or in the next one.
    return std::exchange(calls_, {});
  }
  int Snapshots() {
    std::scoped_lock lock(mu_);
    return snapshots_;
  }
  // Waits until `n` calls were recorded since the last TakeCalls (for calls
  // made by background jobs); false after 10 s.
  bool WaitCalls(size_t n) {
    std::unique_lock lock(mu_);
    // The condition is tested before waiting, so calls that came earlier count. More than n calls
    // also satisfy it; compare the list afterwards to catch extras.
    return called_.wait_for(lock, std::chrono::seconds(10), [&] { return calls_.size() >= n; });
  }

 protected:
  // Takes mu_ itself, so a caller must not hold it.
  void Record(std::string call) {
    std::scoped_lock lock(mu_);
    calls_.push_back(std::move(call));
    called_.notify_all();
  }
  // The generation check of the At forms.
  base::Error At(std::string call, uint64_t gen) {
    // The comparison and the recording share one lock, so Set or Edit cannot move the generation
    // between them. With Gen 9, At("PauseAt", 9) records "PauseAt 9"; with Gen 10 it records
    // nothing and returns the stale error.
    std::scoped_lock lock(mu_);
    if (gen != snap_.Gen) return playback::ErrStaleGeneration;
    calls_.push_back(std::move(call) + " " + std::to_string(gen));
    called_.notify_all();
    return {};
  }

  // Guards all the members below; called_ is notified whenever calls_ grows.
  std::mutex mu_;
  std::condition_variable called_;
  playback::Snapshot snap_;
  std::vector<std::string> calls_;
  std::function<void(playback::Snapshot&)> onSnapshot_;
  int snapshots_ = 0;
};

// A player with every optional capability.
class FullPlayer final : public FakePlayer, public everyCapability {
 public:
  // Keeps the function last given to SetAdmission so that a test can call it. The fake's own play
  // methods do not consult it.
  std::function<bool(const std::string&)> admits;
  uint64_t nextGen = 100;    // what Restore and RestoreAt hand out
  base::Error restoreAtErr;  // what RestoreAt answers instead, when set

  void SetAdmission(std::function<bool(const std::string&)> fn) override { admits = fn; }
  base::Error PlayAt(uint64_t gen, const std::string& id, const std::string& url) override {
    return At("PlayAt " + id + " " + url, gen);
  }
  base::Error ResumeAt(uint64_t gen) override { return At("ResumeAt", gen); }
  base::Error SkipToLiveAt(uint64_t gen) override { return At("SkipToLiveAt", gen); }
  base::Error PauseAt(uint64_t gen) override { return At("PauseAt", gen); }
  base::Error StopAt(uint64_t gen) override { return At("StopAt", gen); }
  void SkipToLive() override { Record("SkipToLive"); }
  base::Error SeekAt(uint64_t gen, base::Duration pos) override {
    return At("SeekAt " + std::to_string(pos.count()), gen);
  }
  void SetSleepTimer(base::Duration d) override {
    Record("SetSleepTimer " + std::to_string(d.count()));
  }
  // Answers nextGen but leaves snap_ alone; a test that needs the snapshot to show the restored
  // generation must set it with Set or Edit.
  std::pair<uint64_t, bool> Restore(const std::string& id, const std::string& url) override {
    Record("Restore " + id + " " + url);
    return {nextGen, true};
  }
  // Does not use At: the generation is recorded first in the text and not compared with the
  // snapshot. A refusal comes only from restoreAtErr, and the call is recorded even then.
  base::Result<uint64_t> RestoreAt(uint64_t gen, const std::string& id,
                                   const std::string& url) override {
    Record("RestoreAt " + std::to_string(gen) + " " + id + " " + url);
    if (restoreAtErr) return restoreAtErr;
    return nextGen;
  }
  // The start position is not recorded, here or in RestoreEpisode, so the call text cannot tell a
  // resumed episode from one started at zero.
  void PlayEpisode(const playback::Episode& ep, base::Duration) override {
    Record("PlayEpisode " + ep.Key);
  }
  std::pair<uint64_t, bool> RestoreEpisode(const playback::Episode& ep, base::Duration) override {
    Record("RestoreEpisode " + ep.Key);
    return {nextGen, true};
  }
  void SetRate(double r) override { Record("SetRate " + fmt::format("{}", r)); }
  void SetSleepAtEnd(bool on) override { Record(on ? "SetSleepAtEnd on" : "SetSleepAtEnd off"); }
  // Recorded in whole seconds, cut toward zero, with the generation last: 30 s at generation 9
  // gives "SkipAt 30 9". SeekAt and SetSleepTimer record the raw tick count instead.
  base::Error SkipAt(uint64_t gen, base::Duration d) override {
    return At(
        "SkipAt " + std::to_string(std::chrono::duration_cast<std::chrono::seconds>(d).count()),
        gen);
  }
  void FailEpisode(const playback::Episode& ep, const std::string& code) override {
    Record("FailEpisode " + ep.Key + " " + code);
  }

  // ---- LAN ----
  struct TrackPlay {
    uint64_t gen = 0;  // 0 for PlayTrack
    playback::Track track;
    base::Duration start{0};
    EndedFunc ended;
  };
  void PlayChannel(const playback::ChannelInfo& info,
                   std::shared_ptr<playback::ChannelSource>) override {
    Record("PlayChannel " + info.ID + " " + info.Mode);
  }
  void PlayICY(const playback::ChannelInfo& info, playback::LiveConnectFunc connect) override {
    Record("PlayICY " + info.ID);
    // Locked only after Record has returned, because Record takes the same mutex.
    std::scoped_lock lock(mu_);
    icy_ = std::move(connect);
  }
  void PlayTrack(const playback::Track& t, base::Duration start, EndedFunc ended) override {
    std::scoped_lock lock(mu_);
    // Written directly because Record would lock mu_ again. Adding the call and the track under
    // one lock means that a test woken by WaitCalls also finds the track in Tracks.
    calls_.push_back("PlayTrack " + t.Info.ID);
    tracks_.push_back({0, t, start, std::move(ended)});
    called_.notify_all();
  }
  base::Error PlayTrackAt(uint64_t gen, const playback::Track& t, base::Duration start,
                          EndedFunc ended) override {
    std::scoped_lock lock(mu_);
    // Repeats the check of At inline so that it shares the lock with both lists. A stale call
    // stores no track, so its ended callback is not kept.
    if (gen != snap_.Gen) return playback::ErrStaleGeneration;
    calls_.push_back("PlayTrackAt " + std::to_string(gen) + " " + t.Info.ID);
    tracks_.push_back({gen, t, start, std::move(ended)});
    called_.notify_all();
    return {};
  }
  std::vector<TrackPlay> Tracks() {
    std::scoped_lock lock(mu_);
    return tracks_;
  }
  playback::LiveConnectFunc ICY() {
    std::scoped_lock lock(mu_);
    return icy_;
  }

 private:
  std::vector<TrackPlay> tracks_;
  playback::LiveConnectFunc icy_;
};

// An in-memory library that counts its reads and can fail its writes.
class FakeLibrary final : public Library {
 public:
  base::Result<void> AddSearch(std::string_view q) override {
    std::scoped_lock lock(mu_);
    if (failWrites) return base::Error::New("library: disk full");
    // Newest first. Repeated searches are kept as separate entries and the list has no upper size.
    history.insert(history.begin(), std::string(q));
    return base::Ok();
  }
  base::Result<library::Preview> ApplyImport(const library::ImportPlan&) override {
    return base::Error::New("library: not in the fake");
  }
  base::Result<void> DeleteSetting(std::string_view k) override {
    std::scoped_lock lock(mu_);
    if (failWrites) return base::Error::New("library: disk full");
    settings.erase(std::string(k));
    // Deleting a key that is not there succeeds and is still logged, so writes shows attempts that
    // passed failWrites, not actual changes.
    writes.push_back("delete " + std::string(k));
    return base::Ok();
  }
  base::Result<std::string> Export(const library::ExportOptions&) override {
    return base::Error::New("library: not in the fake");
  }
  std::vector<std::string> Favorites() override {
    std::scoped_lock lock(mu_);
    ++favoriteReads;
    return favorites;
  }
  std::vector<std::string> History() override {
    std::scoped_lock lock(mu_);
    ++historyReads;
    return history;
  }
  base::Result<void> MoveFavorite(std::string_view id, int64_t index) override {
    std::scoped_lock lock(mu_);
    // Logged before the lookup, so a move of an unknown identifier appears in moves although it
    // changes nothing and succeeds. failWrites has no effect here.
    moves.push_back(std::string(id) + " " + std::to_string(index));
    auto it = std::find(favorites.begin(), favorites.end(), id);
    if (it == favorites.end()) return base::Ok();
    std::string moved = *it;
    favorites.erase(it);
    // Clamped after the erase, against the shortened list. Moving a to index 9 in a, b, c leaves
    // two entries, so the index becomes 2 and the result is b, c, a.
    index = std::clamp<int64_t>(index, 0, static_cast<int64_t>(favorites.size()));
    favorites.insert(favorites.begin() + index, moved);
    return base::Ok();
  }
  library::Preview PreviewImport(const library::ImportPlan&) override { return {}; }
  base::Result<void> SetSetting(std::string_view k, std::string_view v) override {
    std::scoped_lock lock(mu_);
    if (failWrites) return base::Error::New("library: disk full");
    settings[std::string(k)] = std::string(v);
    writes.push_back("set " + std::string(k) + "=" + std::string(v));
    return base::Ok();
  }
  std::optional<std::string> Setting(std::string_view k) override {
    std::scoped_lock lock(mu_);
    auto it = settings.find(std::string(k));
    if (it == settings.end()) return std::nullopt;
    return it->second;
  }
  // Returns the new state: false after removing, true after appending at the end. A failed write
  // returns before the list is touched.
  base::Result<bool> ToggleFavorite(std::string_view id) override {
    std::scoped_lock lock(mu_);
    if (failWrites) return base::Error::New("library: disk full");
    auto it = std::find(favorites.begin(), favorites.end(), id);
    if (it != favorites.end()) {
      favorites.erase(it);
      return false;
    }
    favorites.emplace_back(id);
    return true;
  }

  // Test side; guarded by mu_ while the App may run.
  std::mutex mu_;
  std::vector<std::string> favorites, history, moves, writes;
  std::map<std::string, std::string> settings;
  int favoriteReads = 0, historyReads = 0;
  bool failWrites = false;

  // Locks mu_, so it must not be called by a test that already holds it to read the fields.
  int Reads() {
    std::scoped_lock lock(mu_);
    return favoriteReads + historyReads;
  }
};

// A catalog reader over a fixed list, ordered by identifier for browsing.
class FakeReader : public CatalogReader, public CatalogBatchReader, public CatalogCloser {
 public:
  explicit FakeReader(std::vector<catalog::Station> all) : all_(std::move(all)) {
    std::sort(all_.begin(), all_.end(),
              [](const catalog::Station& a, const catalog::Station& b) { return a.ID < b.ID; });
    // Counts all_ because the parameter has been moved from. The facets are built once, and each
    // call to Facets shares this same object.
    facets_ = std::make_shared<const catalog::Facets>(
        catalog::Facets{.Revision = "r1", .Total = static_cast<int64_t>(all_.size())});
  }
  base::Result<std::vector<catalog::Station>> Browse(const base::Context&,
                                                     const catalog::StationQuery& q) override {
    // Counted before the failure check, so failed reads show up in browses too.
    ++browses;
    if (fail) return base::Error::New("catalog: database is locked");
    std::vector<catalog::Station> out;
    auto take = [&](const catalog::Station& s) {
      // Both bounds are exclusive and compared as strings: over a, b, c, AfterID a gives b and c.
      if (!q.AfterID.empty() && !(s.ID > q.AfterID)) return;
      if (!q.BeforeID.empty() && !(s.ID < q.BeforeID)) return;
      if (s.ID == q.ExcludeID) return;
      out.push_back(s);
    };
    // Walking from the end before the limit is applied keeps the rows nearest to BeforeID: over a,
    // b, c with BeforeID c and Limit 1, the answer is b, where a forward walk would give a.
    if (q.Reverse) {
      for (auto it = all_.rbegin(); it != all_.rend(); ++it) take(*it);
    } else {
      for (const auto& s : all_) take(s);
    }
    // Zero or a negative limit gives 50 rows, and anything above 200 is cut to 200.
    size_t limit = q.Limit < 1 ? 50 : static_cast<size_t>(std::min(q.Limit, 200));
    if (out.size() > limit) out.resize(limit);
    // A hook that changes the App here acts while the caller still waits for rows already chosen.
    // It does not run when fail is set.
    if (onBrowse) onBrowse();
    return out;
  }
  std::shared_ptr<const catalog::Facets> Facets() override { return facets_; }
  std::optional<catalog::Station> Station(std::string_view id) override {
    // Counts misses as well as hits.
    ++lookups;
    if (onLookup) onLookup();
    for (const auto& s : all_) {
      if (s.ID == id) return s;
    }
    return std::nullopt;
  }
  base::Result<std::vector<catalog::Station>> Stations(
      const base::Context&, const std::vector<std::string>& ids) override {
    ++batches;
    std::vector<catalog::Station> out;
    for (size_t i = 0; i < ids.size() && i < 200; ++i) {
      // Goes through Station, so each identifier also raises lookups and runs onLookup. The answer
      // keeps the order of the request, leaves out unknown identifiers and looks at no more than
      // the first 200.
      if (auto s = Station(ids[i])) out.push_back(*s);
    }
    return out;
  }
  base::Result<void> Close() override {
    // Only counts; the reader keeps answering afterwards, so a test can check how many times it
    // was closed.
    ++closes;
    return base::Ok();
  }

  std::atomic<int> browses{0}, lookups{0}, batches{0}, closes{0};
  std::atomic<bool> fail{false};
  std::function<void()> onBrowse;  // runs inside Browse, after the rows are read
  std::function<void()> onLookup;  // runs inside Station

 private:
  std::vector<catalog::Station> all_;
  std::shared_ptr<const catalog::Facets> facets_;
};

class FakeDetails final : public DetailSource {
 public:
  std::map<std::string, catalog::Detail> details;
  std::optional<catalog::Detail> Lookup(std::string_view id) override {
    auto it = details.find(std::string(id));
    if (it == details.end()) return std::nullopt;
    return it->second;
  }
};

// Counts the change notices an App sends, from whatever thread, so that a
// test can wait for what a background job delivers.
class Notices {
 public:
  // The notice callback to hand to the App; the counter must outlive it.
  std::function<void()> Func() {
    return [this] {
      std::scoped_lock lock(noticeMu_);
      ++count_;
      noticeCv_.notify_all();
    };
  }
  // Waits until `pred` holds, checking it again at every notice; false
  // after 10 s. `pred` runs under the counter's lock.
  bool WaitUntil(const std::function<bool()>& pred) {
    std::unique_lock lock(noticeMu_);
    // Tests pred once before waiting, so notices that have already come in are not missed. pred
    // must not call Count or Wait, which would lock noticeMu_ again.
    return noticeCv_.wait_for(lock, std::chrono::seconds(10), pred);
  }
  // Waits until `n` notices came in all; false after 10 s.
  bool Wait(int n) {
    // The count is never reset; to wait for one more notice, pass Count() + 1 taken beforehand.
    return WaitUntil([&] { return count_ >= n; });
  }
  int Count() {
    std::scoped_lock lock(noticeMu_);
    return count_;
  }

 private:
  std::mutex noticeMu_;
  std::condition_variable noticeCv_;
  int count_ = 0;
};

// Collects the diagnostic events emitted while it lives.
class EventRecorder {
 public:
  EventRecorder() {
    log_ = diag::Log::Open(dir_.Path(), "", nullptr, [this](const diag::Event& e) {
      std::scoped_lock lock(mu_);
      events_.push_back(e);
    });
    // Replaces the default log for the whole process, so only the recorder created last receives
    // the events when two are alive.
    diag::SetDefault(log_);
  }
  ~EventRecorder() {
    // Withdrawn before closing, so new events no longer go to this log. Both steps run in the
    // destructor's body, while mu_ and events_, which the callback uses, still exist.
    diag::SetDefault(nullptr);
    base::Ignore(log_->Close());
  }
  // The "error" events' component and text, in order, after the writer
  // handled everything emitted so far.
  std::vector<std::string> Errors() {
    // Must come before the lock: the callback needs mu_ to store an event, so waiting for the
    // writer while holding it would block both.
    log_->Flush();
    std::scoped_lock lock(mu_);
    std::vector<std::string> out;
    for (const diag::Event& e : events_) {
      if (e.Ev != "error") continue;
      auto component = e.Attr("component");
      auto msg = e.Attr("err");
      // A missing attribute leaves its part empty, as in ": code: ". An attribute of another type
      // than string makes std::get throw.
      out.push_back((component ? std::get<std::string>(*component) : std::string()) + ": " +
                    e.Code + ": " + (msg ? std::get<std::string>(*msg) : std::string()));
    }
    return out;
  }

 private:
  // Declared before log_, so the folder is destroyed after the recorder's reference to the log is
  // released.
  testing::TempDir dir_;
  std::shared_ptr<diag::Log> log_;
  std::mutex mu_;
  std::vector<diag::Event> events_;
};

}  // namespace sonavel::app::testfakes
