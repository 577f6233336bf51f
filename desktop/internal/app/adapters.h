// The real implementations of the App's ports: the playback coordinator as
// the `Player` with every optional capability, the library store as the
// `Library`, and the catalog's repository, detail reader, popular query and
// search index. Start-up builds these and attaches them:
//
//   auto app = app::App::New(seed, std::make_shared<app::CoordinatorPlayer>(coordinator));
//   app->SetLibrary(std::make_shared<app::StoreLibrary>(store));
//   app->SetRepository(std::make_shared<app::RepositoryReader>(loaded.Repository),
//                      aliases, takedown);
//   app->SetSearchIndex(app::NewSearchIndex(catalog->Handle()));
//
// Each adapter only forwards; it adds no state and no lock of its own, so
// its thread rules are those of what it wraps. Each keeps what it wraps alive.
#pragma once

#include <memory>

#include "app/ports.h"
#include "catalog/db.h"
#include "catalog/details.h"
#include "catalog/reader.h"
#include "catalog/repository.h"
#include "library/store.h"
#include "playback/coordinator.h"
#include "search/search.h"

namespace sonavel::app {

// The playback coordinator as the App's player, offering every capability.
class CoordinatorPlayer final : public Player, public everyCapability {
 public:
  explicit CoordinatorPlayer(std::shared_ptr<playback::Coordinator> c) : c_(std::move(c)) {}
  playback::Coordinator& Coordinator() { return *c_; }

  std::shared_ptr<audioanalysis::Tap> AnalysisTap() override { return c_->AnalysisTap(); }
  void Close() override { c_->Close(); }
  void Pause() override { c_->Pause(); }
  void Play(const std::string& id, const std::string& url) override { c_->Play(id, url); }
  void Resume() override { c_->Resume(); }
  void SetVolume(double v) override { c_->SetVolume(v); }
  playback::Snapshot Snapshot() override { return c_->Snapshot(); }
  void Stop() override { c_->Stop(); }

  void SetAdmission(std::function<bool(const std::string&)> admits) override {
    c_->SetAdmission(std::move(admits));
  }

  base::Error PlayAt(uint64_t gen, const std::string& id, const std::string& url) override {
    return c_->PlayAt(gen, id, url);
  }
  base::Error ResumeAt(uint64_t gen) override { return c_->ResumeAt(gen); }
  base::Error SkipToLiveAt(uint64_t gen) override { return c_->SkipToLiveAt(gen); }
  base::Error PauseAt(uint64_t gen) override { return c_->PauseAt(gen); }
  base::Error StopAt(uint64_t gen) override { return c_->StopAt(gen); }
  void SkipToLive() override { c_->SkipToLive(); }
  base::Error SeekAt(uint64_t gen, base::Duration pos) override { return c_->SeekAt(gen, pos); }
  void SetSleepTimer(base::Duration d) override { c_->SetSleepTimer(d); }

  std::pair<uint64_t, bool> Restore(const std::string& id, const std::string& url) override {
    return c_->Restore(id, url);
  }
  base::Result<uint64_t> RestoreAt(uint64_t gen, const std::string& id,
                                   const std::string& url) override {
    return c_->RestoreAt(gen, id, url);
  }

  void PlayEpisode(const playback::Episode& ep, base::Duration start) override {
    c_->PlayEpisode(ep, start);
  }
  std::pair<uint64_t, bool> RestoreEpisode(const playback::Episode& ep,
                                           base::Duration pos) override {
    return c_->RestoreEpisode(ep, pos);
  }
  void SetRate(double rate) override { c_->SetRate(rate); }
  void SetSleepAtEnd(bool on) override { c_->SetSleepAtEnd(on); }
  base::Error SkipAt(uint64_t gen, base::Duration delta) override { return c_->SkipAt(gen, delta); }
  void FailEpisode(const playback::Episode& ep, const std::string& code) override {
    c_->FailEpisode(ep, code);
  }

  void PlayChannel(const playback::ChannelInfo& info,
                   std::shared_ptr<playback::ChannelSource> src) override {
    c_->PlayChannel(info, std::move(src));
  }
  void PlayICY(const playback::ChannelInfo& info, playback::LiveConnectFunc connect) override {
    c_->PlayICY(info, std::move(connect));
  }
  void PlayTrack(const playback::Track& t, base::Duration start, EndedFunc ended) override {
    c_->PlayTrack(t, start, std::move(ended));
  }
  base::Error PlayTrackAt(uint64_t gen, const playback::Track& t, base::Duration start,
                          EndedFunc ended) override {
    return c_->PlayTrackAt(gen, t, start, std::move(ended));
  }

 private:
  const std::shared_ptr<playback::Coordinator> c_;
};

// The library store as the App's library.
class StoreLibrary final : public Library {
 public:
  explicit StoreLibrary(std::shared_ptr<library::Store> s) : s_(std::move(s)) {}
  library::Store& Store() { return *s_; }

  base::Result<void> AddSearch(std::string_view q) override { return s_->AddSearch(q); }
  base::Result<library::Preview> ApplyImport(const library::ImportPlan& p) override {
    return s_->ApplyImport(p);
  }
  base::Result<void> DeleteSetting(std::string_view k) override { return s_->DeleteSetting(k); }
  base::Result<std::string> Export(const library::ExportOptions& o) override {
    return s_->Export(o);
  }
  std::vector<std::string> Favorites() override { return s_->Favorites(); }
  std::vector<std::string> History() override { return s_->History(); }
  base::Result<void> MoveFavorite(std::string_view id, int64_t index) override {
    return s_->MoveFavorite(id, index);
  }
  library::Preview PreviewImport(const library::ImportPlan& p) override {
    return s_->PreviewImport(p);
  }
  base::Result<void> SetSetting(std::string_view k, std::string_view v) override {
    return s_->SetSetting(k, v);
  }
  std::optional<std::string> Setting(std::string_view k) override { return s_->Setting(k); }
  base::Result<bool> ToggleFavorite(std::string_view id) override { return s_->ToggleFavorite(id); }

 private:
  const std::shared_ptr<library::Store> s_;
};

// The catalog repository as the App's catalog reader (with the batch lookup
// and closing).
class RepositoryReader final : public CatalogReader,
                               public CatalogBatchReader,
                               public CatalogCloser {
 public:
  explicit RepositoryReader(std::shared_ptr<catalog::Repository> r)
      : r_(std::move(r)), facets_(std::make_shared<const catalog::Facets>(r_->Facets())) {}

  base::Result<std::vector<catalog::Station>> Browse(const base::Context& ctx,
                                                     const catalog::StationQuery& q) override {
    return r_->Browse(ctx, q);
  }
  std::shared_ptr<const catalog::Facets> Facets() override { return facets_; }
  std::optional<catalog::Station> Station(std::string_view id) override { return r_->Station(id); }
  base::Result<std::vector<catalog::Station>> Stations(
      const base::Context& ctx, const std::vector<std::string>& ids) override {
    return r_->Stations(ctx, ids);
  }
  base::Result<void> Close() override { return r_->Close(); }

 private:
  const std::shared_ptr<catalog::Repository> r_;
  const std::shared_ptr<const catalog::Facets> facets_;  // written once by construction
};

// The catalog detail reader as the App's detail source.
class CatalogDetails final : public DetailSource {
 public:
  explicit CatalogDetails(std::shared_ptr<catalog::Details> d) : d_(std::move(d)) {}
  std::optional<catalog::Detail> Lookup(std::string_view id) override { return d_->Lookup(id); }

 private:
  const std::shared_ptr<catalog::Details> d_;
};

// The open catalog's popular query.
class CatalogPopular final : public PopularQuery {
 public:
  explicit CatalogPopular(std::shared_ptr<catalog::Catalog> c) : c_(std::move(c)) {}
  base::Result<std::vector<catalog::PopularStation>> Popular(std::string_view country,
                                                             std::string_view language,
                                                             int limit) override {
    return c_->Popular(country, language, limit);
  }

 private:
  const std::shared_ptr<catalog::Catalog> c_;
};

// The catalog's full-text index as a SearchIndex: the query and the hits
// converted field by field, the index's errors unchanged.
class ftsIndex final : public SearchIndex {
 public:
  explicit ftsIndex(std::shared_ptr<search::Index> ix) : ix_(std::move(ix)) {}
  base::Result<std::vector<SearchHit>> Search(const base::Context& ctx,
                                              const SearchQuery& q) override;

 private:
  const std::shared_ptr<search::Index> ix_;
};

// An index over the catalog database with the search package's defaults.
std::shared_ptr<SearchIndex> NewSearchIndex(std::shared_ptr<catalog::DB> db);

}  // namespace sonavel::app
