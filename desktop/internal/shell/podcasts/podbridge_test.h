// The fixtures of the podcasts bridge's tests: a real podcast service on a
// temporary database fed by the loopback fake service's feeds, and the
// shell over it with a player that records what it was given.
#pragma once

#include "shell/podcasts/podbridge.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <fstream>

#include "contracts/podcasts/identity.h"
#include "library/partition.h"
#include "podcasts/test_util.h"
#include "podcover/podcover.h"
#include "shell/content/continue_sync.h"
#include "shell/fakes_test.h"
#include "shell/content/lastcontent.h"
#include "shell/content/lastplayed.h"
#include "shell/library_store.h"
#include "shell/podcasts/podsink.h"
#include "shell/podcasts/podsync.h"
#include "shell/core/shell.h"

namespace sonavel::shell {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::SizeIs;
namespace store = podcasts::store;
using podcasts::testutil::kCtx;
namespace api = podcasts::api;

using testfakes::ManualTasks;

class PodBridgeTest : public podcasts::testutil::ServiceTest {
 protected:
  // The base comes first because it provides service_, which the next step uses.
  void SetUp() override {
    ServiceTest::SetUp();
    service_->SetServerFeature(true);  // the directory is offered
  }
  // Tasks go to tasks_, so nothing a bridge spawns runs until the test says so, and states such as
  // Loading can be observed. Bridges made in one test add to the same counters. The sink stays the
  // caller's and may be left out.
  std::shared_ptr<podBridge> Bridge(EpisodeSink* sink = nullptr) {
    auto b = std::make_shared<podBridge>(*service_, sink);
    b->spawn = tasks_.Spawn();
    b->clock = &clock_;
    b->changed = [this] { ++changes_; };
    b->menuChanged = [this] { ++menuPokes_; };
    return b;
  }
  std::vector<store::EpisodeRow> Episodes(const std::string& show) {
    auto eps = service_->ShowEpisodes(kCtx, show, store::FilterAll, 0, 0);
    // EXPECT and not ASSERT, because ASSERT needs a function returning void. After a failure the
    // caller gets an empty list.
    EXPECT_THAT(eps, testing::IsOk());
    return eps.value_or(std::vector<store::EpisodeRow>{});
  }
  static std::vector<std::string> Keys(const std::vector<ui::PodEpisode>& eps) {
    std::vector<std::string> out;
    for (const auto& e : eps) out.push_back(e.Key);
    return out;
  }

  ManualTasks tasks_;
  int changes_ = 0, menuPokes_ = 0;
};

// A player with the episode capabilities that records what it was given.
class EpisodeFakePlayer final : public app::Player,
                                public app::episodePlayer,
                                public app::episodeFailer {
 public:
  // Key and code are joined by a space, so one string comparison checks both.
  void FailEpisode(const playback::Episode& ep, const std::string& code) override {
    std::scoped_lock lock(mu_);
    failed.push_back(ep.Key + " " + code);
  }
  std::vector<std::string> failed;
  std::shared_ptr<audioanalysis::Tap> AnalysisTap() override { return nullptr; }
  void Close() override {}
  void Pause() override {}
  // Clears the whole snapshot first, so nothing of an earlier episode lingers, and takes a new
  // generation: the first content gets 1, and 0 means nothing was given yet.
  void Play(const std::string& id, const std::string&) override {
    std::scoped_lock lock(mu_);
    snap_ = {};
    snap_.Gen = ++gen_;
    snap_.StationID = id;
    snap_.State = playback::State::kPlaying;
  }
  void Resume() override {}
  void SetVolume(double) override {}
  playback::Snapshot Snapshot() override {
    std::scoped_lock lock(mu_);
    return snap_;
  }
  void Stop() override {}
  void PlayEpisode(const playback::Episode& ep, base::Duration start) override {
    std::scoped_lock lock(mu_);
    snap_ = {};
    snap_.Gen = ++gen_;
    snap_.Kind = playback::ContentKind::kEpisode;
    snap_.Episode.Key = ep.Key;
    snap_.State = playback::State::kPlaying;
    // The rate outlives a change of episode, so it is put back after the snapshot was cleared.
    snap_.Rate = rate_;
    played.push_back({ep, start, rate_});
  }
  // Like PlayEpisode but paused. It returns the new generation, which identifies this episode in
  // later calls, and reports success in every case.
  std::pair<uint64_t, bool> RestoreEpisode(const playback::Episode& ep,
                                           base::Duration pos) override {
    std::scoped_lock lock(mu_);
    snap_ = {};
    snap_.Gen = ++gen_;
    snap_.Kind = playback::ContentKind::kEpisode;
    snap_.Episode.Key = ep.Key;
    snap_.State = playback::State::kPaused;
    restored.push_back({ep, pos, rate_});
    return {gen_, true};
  }
  void SetRate(double r) override {
    std::scoped_lock lock(mu_);
    // Limits the rate to between 0.5 and 3, so 5 becomes 3, and keeps it for episodes started
    // later.
    rate_ = std::clamp(r, 0.5, 3.0);
    snap_.Rate = rate_;
  }
  void SetSleepAtEnd(bool) override {}
  // Notes the distance, ignores the generation and reports no error.
  base::Error SkipAt(uint64_t, base::Duration d) override {
    std::scoped_lock lock(mu_);
    skips.push_back(d);
    return {};
  }
  double Rate() {
    std::scoped_lock lock(mu_);
    return rate_;
  }

  // Holds the rate in force when the episode was handed over; later changes do not touch it.
  struct Given {
    playback::Episode Ep;
    base::Duration Start;
    double Rate;
  };
  std::vector<Given> played, restored;  // read after the tasks ran
  std::vector<base::Duration> skips;

 private:
  // Guards the fields below and the records. No method calls another locking one while holding it,
  // as the mutex is not recursive.
  std::mutex mu_;
  playback::Snapshot snap_;
  uint64_t gen_ = 0;
  double rate_ = 1;
};

// The shell is not built in SetUp but in Make(), so a test can first write the marker or prepare
// the database.
class PodShellTest : public PodBridgeTest {
 protected:
  void SetUp() override {
    PodBridgeTest::SetUp();
    app_ = app::App::New({testfakes::St("st_1", "One")}, player_);
  }
  // The shell goes first because it was built on a reference to the app and a pointer to the
  // service; the base tears down the latter last.
  void TearDown() override {
    shell_.reset();
    app_->Quit();
    PodBridgeTest::TearDown();
  }
  void Make() {
    // The bridge's tasks run here, New's first rebuild among them.
    Option manual = [this](Shell& s) { s.pod->spawn = tasks_.Spawn(); };
    // manual reads s.pod, so it stands after WithPodcasts in the list.
    shell_ = New(*app_, {WithClock(clock_), WithPodcasts(service_.get(), &sink_), manual});
    ASSERT_NE(shell_->pod, nullptr);
    // One waiting task shows that the spawn hook was in place before the first rebuild was asked
    // for.
    EXPECT_EQ(tasks_.Pending(), 1u);
    tasks_.RunAll();
  }
  // An episode marker gets the key x; other kinds are written without one.
  void WriteMarker(const std::string& kind) {
    std::ofstream(dir_.Path() / std::string(kLastContentFile))
        << encodeLastContent({.Kind = kind, .Key = kind == "episode" ? "x" : "", .At = 1});
  }

  std::shared_ptr<EpisodeFakePlayer> player_ = std::make_shared<EpisodeFakePlayer>();
  std::unique_ptr<app::App> app_;
  // Begins without a service. It is declared before shell_ and so destroyed after it, which keeps
  // the shell's pointer to it valid.
  EpisodeSink sink_{nullptr};
  std::unique_ptr<Shell> shell_;
};

}  // namespace
}  // namespace sonavel::shell
