// Fixtures shared by the Discover feed's tests and benchmark: a task
// starter whose tasks can be waited for, candidate stations from the seed
// catalog, counting ports, and the fake service with a signed-in account.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "catalog/folder.h"
#include "catalog/reader.h"
#include "discoverfeed/provider.h"
#include "podcasts/api/api.h"
#include "testing/temp_dir.h"
#include "tools/fake-service/accounts.h"
#include "tools/fake-service/fake_service.h"

namespace sonavel::discoverfeed::testutil {

namespace fake = tools::fakeservice;

// 2025-03-01T10:00:00Z: 19:00 in Tokyo, the same day.
inline const base::WallTime kStart{std::chrono::seconds(1740823200)};
inline Zone Tokyo() { return FixedZone("Asia/Tokyo", 9 * 3600); }

// A gate a port call can be held at until the test lets it go.
class Gate {
 public:
  void Close() {
    std::scoped_lock l(mu_);
    open_ = false;
  }
  void Open() {
    std::scoped_lock l(mu_);
    open_ = true;
    cv_.notify_all();
  }
  // Waits while closed (counting the waiters).
  void Pass() {
    std::unique_lock l(mu_);
    if (open_) return;
    ++waiting_;
    cv_.notify_all();
    cv_.wait(l, [&] { return open_; });
    --waiting_;
  }
  // Blocks until `n` calls wait at the gate.
  void AwaitWaiting(int n) {
    std::unique_lock l(mu_);
    cv_.wait(l, [&] { return waiting_ >= n; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = true;
  int waiting_ = 0;
};

// Runs each task on a thread of its own; Join waits for all of them,
// including tasks they start. Between Hold and Release a started task
// waits before its body runs, so a test can look at what its starter shows
// while the task is known not to have done anything yet.
class Tasks {
 public:
  ~Tasks() {
    Release();
    Join();
  }
  TaskStarter Starter() {
    return [this](std::string_view name, std::function<void()> body) {
      std::scoped_lock l(mu_);
      names_.emplace_back(name);
      threads_.emplace_back([this, body = std::move(body)] {
        hold_.Pass();
        body();
      });
    };
  }
  void Hold() { hold_.Close(); }
  void Release() { hold_.Open(); }
  void Join() {
    for (;;) {
      std::vector<std::thread> ts;
      {
        std::scoped_lock l(mu_);
        ts.swap(threads_);
      }
      if (ts.empty()) return;
      for (std::thread& t : ts) t.join();
    }
  }
  int Count(std::string_view name) {
    std::scoped_lock l(mu_);
    return static_cast<int>(std::count(names_.begin(), names_.end(), name));
  }
  int Total() {
    std::scoped_lock l(mu_);
    return static_cast<int>(names_.size());
  }

 private:
  std::mutex mu_;
  std::vector<std::string> names_;
  std::vector<std::thread> threads_;
  Gate hold_;  // closed between Hold and Release
};

// The seed catalog's Discover candidates as the contract's stations; read
// once per test program.
inline const std::vector<dc::Station>& SeedStations() {
  static const std::vector<dc::Station> stations = [] {
    ::sonavel::testing::TempDir dir;
    catalog::Store store = catalog::NewStore(dir.Path() / "catalog");
    std::vector<dc::Station> out;
    if (!store.EnsureSeed()) return out;
    auto cat = store.OpenActive();
    if (!cat) return out;
    auto ds = (*cat)->DiscoverStations();
    if (!ds) return out;
    for (const catalog::DiscoverStation& s : *ds) {
      out.push_back({.ID = s.ID,
                     .Name = s.Name,
                     .Genres = s.GenreIDs,
                     .Language = s.Language,
                     .Country = s.Country,
                     .Popularity = s.Popularity,
                     .Healthy = s.Healthy});
    }
    base::Ignore((*cat)->Close());
    return out;
  }();
  return stations;
}

// The candidate source: the seed stations (or others), episodes as given,
// calls counted, Stations held at a gate or failing on request.
class FakeCandidates : public CandidateSource {
 public:
  std::vector<dc::Station> stations = SeedStations();
  std::vector<EpisodeRef> episodes;
  std::atomic<int> stationCalls{0};
  std::atomic<int> episodeCalls{0};
  std::atomic<bool> fail{false};
  Gate gate;

  base::Result<std::vector<dc::Station>> Stations(const base::Context&) override {
    ++stationCalls;
    gate.Pass();
    if (fail) return base::Errorf("candidates: down");
    return stations;
  }
  base::Result<std::vector<EpisodeRef>> Episodes(const base::Context&,
                                                 const std::vector<std::string>& keys) override {
    ++episodeCalls;
    std::vector<EpisodeRef> out;
    for (const std::string& k : keys) {
      for (const EpisodeRef& e : episodes) {
        if (e.ShowKey == k) out.push_back(e);
      }
    }
    return out;
  }
};

class FakeSignals : public SignalSource {
 public:
  dc::Signals signals;
  std::atomic<int> calls{0};
  base::Result<dc::Signals> Signals(const base::Context&, std::string_view) override {
    ++calls;
    return signals;
  }
};

// The podcast port over the directory client.
class Directory : public Podcasts {
 public:
  explicit Directory(std::shared_ptr<podcasts::api::Client> c) : c_(std::move(c)) {}
  std::atomic<int> calls{0};
  base::Result<std::vector<podcasts::api::Category>> Categories(const base::Context& ctx) override {
    ++calls;
    return c_->Categories(ctx);
  }
  base::Result<std::vector<podcasts::api::Show>> Trending(const base::Context& ctx,
                                                          std::string_view language, int category,
                                                          int limit) override {
    ++calls;
    return c_->Trending(ctx, language, category, limit);
  }

 private:
  std::shared_ptr<podcasts::api::Client> c_;
};

// The fake service and an account signed in on it.
struct Service {
  std::unique_ptr<fake::FakeService> svc;
  fake::Tokens tokens;
  std::vector<std::string> rejected;  // tokens the remote was told of
  std::mutex mu;

  static std::unique_ptr<Service> Start() {
    auto s = std::make_unique<Service>();
    auto started = fake::FakeService::Start();
    EXPECT_TRUE(started.has_value()) << started.error().Text();
    if (!started) return nullptr;
    s->svc = std::move(*started);
    auto t = s->svc->Accounts().SignIn("listener@example.org");
    EXPECT_TRUE(t.has_value());
    if (t) s->tokens = *t;
    return s;
  }
  std::shared_ptr<HTTPRemote> Remote(base::Clock* clock = nullptr) {
    auto r = NewHTTPRemote(
        svc->Origin(), svc->Transport(), "Sonavel/1 (+https://sonavel.example)",
        [this](const base::Context&) -> base::Result<base::Secret> {
          return base::Secret(tokens.accessToken);
        },
        [this](std::string_view token) {
          std::scoped_lock l(mu);
          rejected.emplace_back(token);
        },
        clock);
    EXPECT_TRUE(r.has_value());
    return r ? *r : nullptr;
  }
  size_t FeedRequests() const { return svc->Requests("discover.feed").size(); }
};

}  // namespace sonavel::discoverfeed::testutil
