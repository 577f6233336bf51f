// The podcast screens over the real podcast service and its loopback fake
// of the product's service, through a thin test bridge into `PodView`: a
// download started from an episode row shows its ring while bytes arrive,
// then the check; "Delete download" and its Undo within the 5 s window
// bring the file back.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "podcasts/test_util.h"
#include "ui/podui.h"
#include "ui/test_support.h"

namespace sonavel::ui {
namespace {

namespace fs = std::filesystem;
namespace fake = tools::fakeservice;
using podcasts::testutil::kCtx;
using ::sonavel::testing::IsOk;
using namespace std::chrono_literals;

// The podcasts bridge's part the screens need here: the view from the
// service, and the download commands sent to it.
struct thinBridge : testsupport::FakeCommands, podCommands {
  podcasts::Service* s = nullptr;
  std::string dir;
  std::map<std::string, podcasts::Service::UndoFunc> undo;

  PodEpisode episode(const podcasts::store::EpisodeRow& r) {
    PodEpisode e;
    e.Key = r.Ep.EpisodeKey;
    e.ShowKey = r.Ep.ShowKey;
    e.Title = r.Ep.Title;
    auto d = s->GetDownload(kCtx, e.Key);
    if (d && *d) {
      const podcasts::store::Download& row = **d;
      e.DL.State = row.State;
      // The row learns the size at its next save; until then the feed's
      // enclosure length stands in.
      e.DL.Total = row.BytesTotal > 0 ? row.BytesTotal : r.Ep.EnclosureLength.value_or(0);
      e.DL.Err = row.Error;
      // The row is saved now and then; the partial file has every byte.
      std::error_code ec;
      auto part = fs::file_size(fs::path(dir) / "Downloads" / (e.Key + ".part"), ec);
      e.DL.Done = std::max<int64_t>(row.BytesDone, ec ? 0 : int64_t(part));
    }
    return e;
  }
  PodView view(const std::string& show) {
    PodView v;
    auto subs = s->Subscriptions(kCtx);
    if (!subs) return v;
    for (const auto& sub : *subs) {
      v.Subs.push_back({.Key = sub.S.ShowKey, .Title = sub.S.Title, .Subscribed = true});
    }
    auto rows = s->ShowEpisodes(kCtx, show, podcasts::store::FilterAll, 0, 0);
    if (!rows) return v;
    for (const auto& r : *rows) {
      v.New.push_back(episode(r));
    }
    v.NewTotal = int(v.New.size());
    return v;
  }

  void CancelDownload(const std::string& k) override { base::Ignore(s->CancelDownload(kCtx, k)); }
  void CloseEpisode() override {}
  void CloseShow() override {}
  void DeleteDownload(const std::string& k) override {
    auto u = s->DeleteDownload(kCtx, k);
    if (u) undo[k] = *u;
  }
  void Download(const std::string& k) override { base::Ignore(s->Download(kCtx, k)); }
  void MarkEpisodePlayed(const std::string&, bool) override {}
  void MarkShowPlayed(const std::string&) override {}
  void OpenEpisode(const std::string&) override {}
  void OpenFeedURL(const std::string&) override {}
  void OpenShow(const std::string&) override {}
  void PauseDownload(const std::string& k) override { base::Ignore(s->PauseDownload(kCtx, k)); }
  void PlayEpisode(const std::string&) override {}
  void ResumeDownload(const std::string& k) override { base::Ignore(s->ResumeDownload(kCtx, k)); }
  void SearchPodcasts(const std::string&) override {}
  void SetSubscribed(const std::string&, bool) override {}
  void UndoDeleteDownload(const std::string& k) override {
    if (auto it = undo.find(k); it != undo.end()) base::Ignore(it->second());
  }
  void UnsubscribeAndDelete(const std::string&) override {}
};

class PodServiceTest : public podcasts::testutil::ServiceTest {
 protected:
  bool WaitRow(const std::string& key,
               const std::function<bool(const podcasts::store::Download&)>& pred) {
    return rec_.WaitFor([&](const auto&) {
      auto d = db_->GetDownload(kCtx, key);
      return d && *d && pred(**d);
    });
  }
};

TEST_F(PodServiceTest, RingThenCheckThenDeleteAndUndoRestoresTheFile) {
  std::string show = Follow("guid");
  auto rows = service_->ShowEpisodes(kCtx, show, podcasts::store::FilterAll, 0, 0);
  ASSERT_THAT(rows, IsOk());
  std::string key;
  for (const auto& r : *rows) {
    if (r.Ep.EnclosureURL.ends_with(".mp3")) key = r.Ep.EpisodeKey;
  }
  ASSERT_FALSE(key.empty());
  thinBridge br;
  br.s = service_.get();
  br.dir = Path();
  testsupport::PanelRig r(&br, {.size = {360, 1400}});
  auto scr = std::make_unique<podcastScreens>();
  scr->newAll = true;  // every episode of the show in the list
  r.panel.screens = std::move(scr);
  r.panel.Podcasts = [] { return true; };
  r.panel.Pod = [&] { return std::optional<PodView>(br.view(show)); };
  r.panel.ShowPodcasts();
  std::string dl = "ep0:" + key + ":dl";

  ASSERT_THAT(svc_->Fail("media", fake::Fault::Stall(1000)), IsOk());
  r.Build();
  r.h.Hover("ep0:" + key);  // the button shows on a hovered row
  r.h.Frame();
  r.h.Click(dl);
  ASSERT_THAT(svc_->WaitForStalls(1, 30s), IsOk());
  ASSERT_TRUE(WaitRow(key, [](const auto& d) { return d.State == "downloading"; }));
  r.h.Frame();
  EXPECT_EQ(r.Find(dl).Description(), "Stop download");
  EXPECT_TRUE(r.Has(dl + ":ring"));
  PodEpisode mid = br.view(show).New.front();
  for (const PodEpisode& e : br.view(show).New) {
    if (e.Key == key) mid = e;
  }
  EXPECT_LE(mid.DL.Done, 1000) << "held at the stall";
  EXPECT_GT(mid.DL.Total, 1000);

  svc_->Release();
  ASSERT_TRUE(WaitRow(key, [](const auto& d) { return d.State == "downloaded"; }));
  r.h.Frame();
  EXPECT_EQ(r.Find(dl).Description(), "Downloaded. Press for options");
  EXPECT_FALSE(r.Has(dl + ":ring"));
  std::string file = service_->FilePath(kCtx, key);
  ASSERT_TRUE(fs::exists(file));
  std::string bytes;
  {
    std::ifstream in(file, std::ios::binary);
    bytes.assign(std::istreambuf_iterator<char>(in), {});
  }

  // Delete through the row's menu, then Undo from the toast 4 s later.
  r.h.Click(dl);
  r.h.Frame();
  auto del = r.h.ByLabel("Delete download");
  ASSERT_FALSE(del.empty());
  r.h.Click(del.front().Key());
  EXPECT_FALSE(fs::exists(file));
  r.h.Frame();
  ASSERT_TRUE(r.Has("toast:dldel"));
  clock_.Advance(4s);
  r.h.Click(r.h.ByLabel("Undo").front().Key());
  ASSERT_TRUE(WaitRow(key, [](const auto& d) { return d.State == "downloaded"; }));
  ASSERT_TRUE(fs::exists(file));
  std::ifstream in(file, std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), bytes) << "the same bytes back";
  EXPECT_EQ(podcasts::sniffAudio(std::string_view(bytes).substr(0, 1024)), "mp3");
}

}  // namespace
}  // namespace sonavel::ui
