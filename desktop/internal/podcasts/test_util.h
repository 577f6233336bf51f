// The podcast service's test rig: a loopback fake of the product's service
// (directory, update signal, feeds, episode files), a fresh database, the
// real fetcher, directory client and download client, all on one fake clock.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "podcasts/service.h"
#include "streamio/destfilter/destfilter.h"
#include "testing/matchers.h"
#include "testing/temp_dir.h"
#include "tools/fake-service/fake_service.h"
#include "tools/fake-service/podcasts.h"

namespace sonavel::podcasts::testutil {

namespace fake = tools::fakeservice;
using namespace std::chrono_literals;

inline const base::Context kCtx = base::Context::Background();

inline bool AllowLoopback(const base::netaddr::Addr& a) {
  return !a.Unmap().IsLoopback() && streamio::destfilter::IsBlockedAddr(a);
}

// Records every event and lets a test wait for one.
class Recorder {
 public:
  void operator()(const Event& e) {
    std::scoped_lock lock(mu_);
    events_.push_back(e);
    cv_.notify_all();
  }
  std::vector<Event> Events() {
    std::scoped_lock lock(mu_);
    return events_;
  }
  void Clear() {
    std::scoped_lock lock(mu_);
    events_.clear();
  }
  // Waits (at most 30 s of real time, a safety net) until `pred` holds for
  // the events so far.
  bool WaitFor(const std::function<bool(const std::vector<Event>&)>& pred) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 30s, [&] { return pred(events_); });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Event> events_;
};

class ServiceTest : public ::testing::Test {
 protected:
  void SetUp() override { Start(); }
  void TearDown() override {
    if (service_) service_->Close();
    if (svc_) svc_->Release();
  }

  // (Re)builds everything but the fake and the database; `tweak` may change
  // the configuration first.
  void Start(const std::function<void(Config&)>& tweak = nullptr) {
    if (!svc_) {
      auto s = fake::FakeService::Start({.clock = &clock_});
      ASSERT_THAT(s, testing::IsOk());
      svc_ = std::move(*s);
    }
    if (!db_) {
      auto db = store::DB::Open((dir_.Path() / "podcasts.db").string());
      ASSERT_THAT(db, testing::IsOk());
      db_ = std::move(*db);
    }
    if (service_) service_->Close();
    feed::Options fo;
    fo.Guard = AllowLoopback;
    fo.TLSConfig.caFile = svc_->CaFile().string();
    fo.Proxy = [](const base::url::URL&) -> base::Result<std::optional<base::url::URL>> {
      return std::optional<base::url::URL>();
    };
    fo.Clock = &clock_;
    fetcher_ = feed::Fetcher::New(fo);
    auto c = api::NewClient(svc_->Origin(), svc_->Transport(), "", &clock_);
    ASSERT_THAT(c, testing::IsOk());
    api_ = *c;
    Config cfg;
    cfg.Store = db_.get();
    cfg.Fetcher = fetcher_;
    cfg.API = api_;
    cfg.Now = &clock_;
    cfg.Downloads.Dir = dir_.Path().string();
    cfg.Downloads.HTTP =
        newDownloadClient({.AllowLoopback = true, .TLS = {.caFile = svc_->CaFile().string()}});
    cfg.onNewFeedTry = [this](std::string_view, std::optional<bool> moved) {
      std::scoped_lock lock(triesMu_);
      if (moved) {
        tryEnds_.push_back(*moved);
      } else {
        ++tryStarts_;
      }
      triesCv_.notify_all();
    };
    if (tweak) tweak(cfg);
    service_ = Service::New(std::move(cfg));
    service_->OnChange([this](const Event& e) { rec_(e); });
  }

  // The directory's record of a fake feed.
  api::Show DirectoryShow(std::string_view feedID) {
    auto s = api_->Lookup(kCtx, svc_->Podcasts().ShowKey(feedID));
    EXPECT_THAT(s, testing::IsOk());
    return s.value_or(api::Show{});
  }
  // Opens and subscribes a fake feed's show; its key.
  std::string Follow(std::string_view feedID) {
    api::Show d = DirectoryShow(feedID);
    auto opened = service_->OpenShow(kCtx, d);
    EXPECT_THAT(opened, testing::IsOk());
    EXPECT_THAT(service_->Subscribe(kCtx, d.ShowKey), testing::IsOk());
    return d.ShowKey;
  }
  size_t Fetches(std::string_view path = "") {
    size_t n = 0;
    for (const fake::Exchange& x : svc_->Requests("feeds")) {
      if (path.empty() || x.request.path == path) ++n;
    }
    return n;
  }
  std::string Path() const { return dir_.Path().string(); }

  // How many tries of a feed's new address started so far.
  size_t NewFeedTries() {
    std::scoped_lock lock(triesMu_);
    return tryStarts_;
  }
  // Whether the next try of a feed's new address to end moved its show;
  // nullopt when none ended within a safety net of 60 s. `pass`, when set,
  // runs between looks (a test moving its clock past the fetcher's limits).
  std::optional<bool> NewFeedTryEnd(const std::function<void()>& pass = nullptr) {
    std::unique_lock lock(triesMu_);
    for (int i = 0; i < 6000 && tryEnds_.size() <= endsTaken_; ++i) {
      triesCv_.wait_for(lock, 10ms);
      if (pass && tryEnds_.size() <= endsTaken_) {
        lock.unlock();
        pass();
        lock.lock();
      }
    }
    if (tryEnds_.size() <= endsTaken_) return std::nullopt;
    return tryEnds_[endsTaken_++];
  }

  base::FakeClock clock_{std::chrono::sys_days(std::chrono::year(2026) / 3 / 1) + 90min};
  testing::TempDir dir_;
  std::unique_ptr<fake::FakeService> svc_;
  std::unique_ptr<store::DB> db_;
  std::shared_ptr<feed::Fetcher> fetcher_;
  std::shared_ptr<api::Client> api_;
  std::unique_ptr<Service> service_;
  Recorder rec_;

 private:
  std::mutex triesMu_;
  std::condition_variable triesCv_;
  size_t tryStarts_ = 0;       // guarded by triesMu_
  std::vector<bool> tryEnds_;  // guarded by triesMu_
  size_t endsTaken_ = 0;       // guarded by triesMu_
};

}  // namespace sonavel::podcasts::testutil
