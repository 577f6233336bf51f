// The station and title actions of the global shortcuts over the real App:
// stepping through favourites, loaded stations or a real catalog snapshot,
// random stations, the generation check of the catalog lookups (their tasks
// held at a gate), and the copied title.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <set>

#include "app/adapters.h"
#include "base/task.h"
#include "catalog/reader.h"
#include "catalog/repository.h"
#include "catalog/test_fixtures.h"
#include "contracts/flakeid/flakeid.h"
#include "shell/fakes_test.h"
#include "shell/core/shell.h"

namespace sonavel::shell {
namespace {

using namespace std::chrono_literals;
using playback::State;
using testfakes::FakePlayer;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

std::string ID(std::string_view prefix, int n) {
  return contracts::flakeid::Format(prefix, (int64_t{1} << 30) + n);
}
const std::string c1 = ID("cs", 1), c2 = ID("cs", 2), c3 = ID("cs", 3);
const std::string s1 = ID("st", 1), s2 = ID("st", 2), s3 = ID("st", 3);

// The catalog tasks this process starts, each held until the test opens the
// gate (when it is closed); every other task starts at once.
class TaskGate {
 public:
  TaskGate() {
    prev_ = base::SetTaskStarter([this](std::string name, std::function<void()> fn) {
      if (!name.starts_with("catalog.")) return base::StartThread(std::move(name), std::move(fn));
      {
        std::scoped_lock lock(mu_);
        started_.push_back(name);
        ++running_;
      }
      base::StartThread(std::move(name), [this, fn = std::move(fn)] {
        {
          std::unique_lock lock(mu_);
          cv_.wait(lock, [&] { return open_; });
        }
        fn();
        std::scoped_lock lock(mu_);
        --running_;
        cv_.notify_all();
      });
    });
  }
  ~TaskGate() {
    Open();
    EXPECT_TRUE(Idle());
    base::SetTaskStarter(std::move(prev_));
  }
  void Close() {
    std::scoped_lock lock(mu_);
    open_ = false;
  }
  void Open() {
    std::scoped_lock lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  // Waits until every catalog task started so far has returned (30 s at
  // most: a broken test, not a timing expectation).
  bool Idle() {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 30s, [&] { return running_ == 0; });
  }
  std::vector<std::string> Take() {
    std::scoped_lock lock(mu_);
    return std::exchange(started_, {});
  }

 private:
  base::TaskStarter prev_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = true;                  // guarded by mu_
  int running_ = 0;                   // guarded by mu_
  std::vector<std::string> started_;  // guarded by mu_
};

class ShortcutActionsTest : public ::testing::Test {
 protected:
  void TearDown() override {
    EXPECT_TRUE(gate_.Idle());
    shell_.reset();
    if (app_) app_->Quit();
  }
  // An App with these custom stations and, when `catalog` holds any or
  // `withCatalog` is set, a catalog snapshot of those identifiers.
  void Make(std::vector<std::string> custom, std::vector<std::string> catalog = {},
            bool withCatalog = false) {
    std::vector<catalog::Station> list;
    for (const std::string& id : custom) list.push_back(testfakes::St(id, "Custom " + id));
    app_ = app::App::New(list, player_);
    if (!catalog.empty() || withCatalog) app_->SetRepository(catalogOf(catalog), {}, {});
    shell_ = New(*app_, {WithClock(clock_)});
    shell_->AttachUI(ui_.Make());
  }
  std::shared_ptr<app::RepositoryReader> catalogOf(const std::vector<std::string>& ids) {
    std::vector<catalog::Station> v;
    for (const std::string& id : ids) {
      v.push_back(
          catalog::testfix::MakeStation(id, "Catalog " + id, "https://radio.example/" + id));
    }
    auto path = catalog::testfix::Snapshot(dir_.Path() / (std::to_string(++dbs_) + ".db"), v,
                                           "2026-03-01.1");
    auto cat = catalog::Catalog::Open(path);
    EXPECT_TRUE(cat.has_value()) << cat.error().Text();
    auto repo = catalog::Repository::newRepository(*cat, "");
    EXPECT_TRUE(repo.has_value()) << repo.error().Text();
    reader_ = std::make_shared<app::RepositoryReader>(*repo);
    return reader_;
  }
  void Favour(const std::vector<std::string>& ids) {
    for (const std::string& id : ids) app_->ToggleFavorite(id);
  }
  // The stations played since the last call.
  std::vector<std::string> Played() {
    std::vector<std::string> calls = player_->Calls();
    std::vector<std::string> out(calls.begin() + long(seen_), calls.end());
    seen_ = calls.size();
    return out;
  }

  testing::TempDir dir_;
  testfakes::Faults faults_;  // opens the process log, whose starter the gate wraps
  TaskGate gate_;
  base::FakeClock clock_;
  std::shared_ptr<FakePlayer> player_ = std::make_shared<FakePlayer>();
  std::unique_ptr<app::App> app_;
  std::unique_ptr<Shell> shell_;
  testfakes::TestUI ui_;
  size_t seen_ = 0;
  int dbs_ = 0;
  std::shared_ptr<app::RepositoryReader> reader_;  // the last catalog made
};

TEST_F(ShortcutActionsTest, StepWalksFavouritesStationsOrTheCatalog) {
  struct Case {
    const char* name;
    std::vector<std::string> custom, catalog, favourites;
    std::string playing;
    int delta;
    std::string want;  // "" selects nothing
    bool task;         // looked up on "catalog.step"
  } cases[] = {
      {"favourites wrap forward", {c1, c2, c3}, {}, {c1, c2, c3}, c3, +1, c1, false},
      {"favourites wrap backward", {c1, c2, c3}, {}, {c1, c2, c3}, c1, -1, c3, false},
      {"outside the favourites: the first", {c1, c2, c3}, {}, {c1, c2}, c3, +1, c1, false},
      {"with a catalog the favourites still lead", {c1, c2}, {s1, s2}, {c2, c1}, c1, +1, c2, false},
      {"loaded stations without favourites", {c1, c2, c3}, {}, {}, c3, +1, c1, false},
      {"loaded stations backward", {c1, c2, c3}, {}, {}, c2, -1, c1, false},
      {"nothing loaded", {}, {}, {}, "", +1, "", false},
      {"catalog forward", {c1}, {s1, s2, s3}, {}, s1, +1, s2, true},
      {"catalog backward", {c1}, {s1, s2, s3}, {}, s2, -1, s1, true},
      {"catalog end: the custom stations", {c1, c2}, {s1, s2, s3}, {}, s3, +1, c1, true},
      {"catalog start backward: the last custom", {c1, c2}, {s1, s2, s3}, {}, s1, -1, c2, true},
      {"custom back to the catalog", {c1}, {s1, s2, s3}, {}, c1, +1, s1, true},
      {"an empty catalog answers nothing", {}, {}, {}, "", +1, "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    player_ = std::make_shared<FakePlayer>();
    seen_ = 0;
    Make(c.custom, c.catalog, c.task);
    Favour(c.favourites);
    player_->Set(State::kPlaying, c.playing, 3);
    shell_->step(c.delta);
    ASSERT_TRUE(gate_.Idle());
    EXPECT_EQ(gate_.Take(),
              c.task ? std::vector<std::string>{"catalog.step"} : std::vector<std::string>{});
    if (c.want.empty()) {
      EXPECT_THAT(Played(), IsEmpty());
    } else {
      EXPECT_THAT(Played(), ElementsAre("Play " + c.want));
    }
    shell_.reset();
    app_->Quit();
    app_.reset();
  }
}

TEST_F(ShortcutActionsTest, RandomNeverRepeatsThePlayingStation) {
  struct Case {
    const char* name;
    std::vector<std::string> custom, catalog;
    std::set<std::string> want;  // every one of them is drawn, nothing else
    bool task;
  } cases[] = {
      {"loaded stations", {c1, c2, c3}, {}, {c2, c3}, false},
      {"only the playing station", {c1}, {}, {}, false},
      {"catalog rows, not the custom stations", {c1, c2}, {s1, s2, s3}, {s2, s3}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    player_ = std::make_shared<FakePlayer>();
    seen_ = 0;
    Make(c.custom, c.catalog);
    const std::string playing = c.task ? s1 : c1;
    std::set<std::string> drawn;
    // Two candidates: 40 draws miss one of them with a chance of 2^-39.
    for (int i = 0; i < 40; ++i) {
      player_->Set(State::kPlaying, playing, 3);
      shell_->randomStation();
      ASSERT_TRUE(gate_.Idle());
      for (const std::string& call : Played()) drawn.insert(call.substr(5));
    }
    EXPECT_EQ(drawn, c.want);
    std::vector<std::string> tasks = gate_.Take();
    EXPECT_EQ(tasks.size(), c.task ? 40u : 0u);
    EXPECT_EQ(std::count(tasks.begin(), tasks.end(), "catalog.random"), long(tasks.size()));
    shell_.reset();
    app_->Quit();
    app_.reset();
  }
}

// A station the user chose while the catalog was asked wins over the late
// answer, for the catalog step and the random station alike.
TEST_F(ShortcutActionsTest, AUserChoiceDuringTheLookupWins) {
  Make({c1, c2}, {s1, s2, s3});
  for (auto action : {+[](Shell& s) { s.step(+1); }, +[](Shell& s) { s.randomStation(); }}) {
    player_->Set(State::kPlaying, s1, 3);
    gate_.Close();
    action(*shell_);
    shell_->facade().Select(c2);  // a new playback generation
    gate_.Open();
    ASSERT_TRUE(gate_.Idle());
    EXPECT_THAT(Played(), ElementsAre("Play " + c2));
  }
  EXPECT_THAT(gate_.Take(), ElementsAre("catalog.step", "catalog.random"));

  // A catalog that fails meanwhile is no fault and selects nothing.
  player_->Set(State::kPlaying, s1, 3);
  gate_.Close();
  shell_->step(+1);
  ASSERT_TRUE(reader_->Close().has_value());
  gate_.Open();
  ASSERT_TRUE(gate_.Idle());
  EXPECT_THAT(Played(), IsEmpty());
  EXPECT_THAT(faults_.Take(), IsEmpty());
}

TEST_F(ShortcutActionsTest, CopyTrackCopiesTheTrimmedTitle) {
  Make({c1});
  std::vector<std::string> copied;
  base::Error refuse;
  shell_->copyText = [&](const std::string& t) {
    copied.push_back(t);
    return refuse;
  };
  player_->Set(State::kPlaying, c1, 3);
  for (const char* title : {"", "   ", " \t\n", "  Artist - Song \n", "Ünïcode"}) {
    player_->SetTitle(title);
    shell_->copyTrack();
  }
  EXPECT_THAT(copied, ElementsAre("Artist - Song", "Ünïcode"));
  EXPECT_THAT(faults_.Take(), IsEmpty());

  refuse = base::Error::New("clipboard: could not own the clipboard");
  shell_->copyTrack();
  EXPECT_THAT(faults_.Take(), ElementsAre("shortcuts:internal"));
}

}  // namespace
}  // namespace sonavel::shell
