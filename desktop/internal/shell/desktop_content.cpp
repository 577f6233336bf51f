// The panel's content hooks, bound in ready once the panel exists: the
// station logos, the now-playing cover with its file and palette seeds, the
// add form's stream check, the system hints and the Continue shelf (the
// podcast hooks are the shell's own, bound by readyPodcasts).
#include <algorithm>
#include <optional>

#include "catalog/station.h"
#include "shell/desktop.h"
#include "ui/status.h"

namespace sonavel::shell {

namespace {

ui::LastItem toPanelItem(const LastItem& it) {
  ui::LastItem out{
      .Kind = int(it.Kind), .ID = it.ID, .Title = it.Title, .Sub = it.Sub, .Duration = it.Duration};
  if (it.Kind == LastKind::kEpisode) {
    const LastEpisode& e = it.Episode;
    out.Episode.Key = e.Key;
    out.Episode.ShowKey = e.ShowKey;
    out.Episode.Title = e.Title;
    out.Episode.Show = e.Show;
    out.Episode.ShowArt = e.ShowArt;
    out.Episode.Length = e.Length;
    out.Episode.Position = e.Position;
    out.Episode.Listen = e.Position > base::Duration::zero() ? 2 : 1;
  }
  return out;
}

}  // namespace

ui::WelcomeState welcomeOf(const SettingsController* s, const app::Model& m) {
  if (s == nullptr) return {};
  return {.Seen = s->Bool("welcomeSeen") || !m.Favorites.empty(),
          .ConsentAsked = s->Bool("consentAsked"),
          .Autostart = s->Bool("launchAtLogin"),
          .ShortcutHintSeen = s->Bool("shortcutHintSeen")};
}

ui::Info streamInfoOf(const playback::Snapshot& s) {
  ui::Info out;
  if (s.Kind != playback::ContentKind::kStation) return out;
  out.Format = catalog::codecLabel(s.Stream.Codec);
  out.Bitrate = static_cast<int>(std::clamp<int64_t>(s.Stream.Bitrate, 0, 1 << 20));
  return out;
}

void Desktop::bindPanelContent(ui::Panel& p) {
  p.Welcome = [this] { return welcomeOf(shell_.Settings.get(), app_.Model()); };
  // The station information sheet's quality line reads it.
  if (std::shared_ptr<app::Player> player = app_.Player()) {
    p.Info = [player] { return streamInfoOf(player->Snapshot()); };
  }
  if (o_.logo) {
    p.Logo = o_.logo;
  } else if (std::shared_ptr<artwork::Logos> logos = shell_.logos) {
    p.Logo = [logos](const catalog::Station& s) { return logos->Get(s); };
  }
  p.SystemHints = [this](const std::string& component) { return shell_.SystemHints(component); };
  if (std::shared_ptr<streamCheck> sc = o_.addCheck) {
    p.AddCheck = [sc] { return sc->AddCheck(); };
  }

  if (std::shared_ptr<NowPlaying> np = o_.nowPlaying) {
    std::weak_ptr<NowPlaying> weak = np;
    auto image = [weak]() -> artwork::Image {
      if (auto n = weak.lock()) return n->Image();
      return {};
    };
    p.Cover = image;
    // A seed that arrives asks for a frame through this Desktop, from the
    // Desktop's own task that computed it.
    seeds_ = std::make_shared<paletteSeeds>(
        paletteSeedsConfig{.image = image,
                           .onImage =
                               [this] {
                                 if (panel_ && panel_->Redraw) panel_->Redraw();
                               },
                           .spawn =
                               [this](std::function<void()> step) {
                                 tasks_.Start("shell.nowplaying.spawn", std::move(step));
                               }});
    p.Seed = [s = seeds_](artwork::ListEdge edge) -> std::optional<artwork::Seed> {
      auto [seed, ok] = s->SeedForList(edge);
      if (!ok) return std::nullopt;
      return seed;
    };
    if (o_.coverCache) {
      coverFiles_ =
          std::make_shared<coverFiles>(coverFilesConfig{.cacheDir = o_.coverCache, .image = image});
      p.CoverPath = [c = coverFiles_] { return c->Path(); };
    }
    // The save dialog is the Desktop's: so is the task that asks in it.
    p.SaveCover = [this, d = o_.dialogs](const artwork::Bytes& bytes) {
      saveTrackCover(d, bytes.View(), [this](std::string name, std::function<void()> fn) {
        tasks_.Start(std::move(name), std::move(fn));
      });
    };
  }

  if (std::shared_ptr<contentBridges> cb = o_.bridges) {
    p.Last = [cb] {
      std::vector<ui::LastItem> out;
      for (const LastItem& it : cb->lastItems()) out.push_back(toPanelItem(it));
      return out;
    };
  }
}

}  // namespace sonavel::shell
