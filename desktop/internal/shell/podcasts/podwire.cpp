// The shell's podcast wiring around the bridge: the sync port and its gate,
// the art caches with the panel's hooks, the episode page, the panel moves
// of the tray and the settings window, the continue shelf for play tasks,
// and start-up's ports.
#include <sys/statvfs.h>

#include <chrono>
#include <future>
#include <utility>

#include "contracts/account-sync/checks.h"
#include "contracts/podcasts/notes.h"
#include "podcover/podcover.h"
#include "shell/account/accountsync_host.h"
#include "shell/content/continue_sync.h"
#include "shell/core/shell.h"
#include "shell/podcasts/podart.h"
#include "shell/podcasts/podbridge.h"
#include "shell/podcasts/podsink.h"
#include "shell/podcasts/podsync.h"
#include "ui/panel.h"

namespace sonavel::shell {

using namespace std::chrono_literals;

namespace {

// Bounds the show lookups made for covers and the time a play task waits for the continue shelf.
constexpr base::Duration kLimit = 20s;
// The most note blocks an episode page keeps; with 55 blocks, the first 40 are shown.
constexpr size_t kMaxBlocks = 40;
// The value of Account.Step at which the settings may show podcast sync as on.
constexpr int kSignedIn = 3;

// The space open to ordinary users, without the blocks kept for root: 1000 free blocks of 4096
// bytes give 4096000. An empty path or a failed call gives 0, so callers cannot tell an error from
// a full disk. The factors are widened first, so the product is computed in 64 bits.
int64_t freeBytes(const std::filesystem::path& folder) {
  struct statvfs st {};
  if (folder.empty() || ::statvfs(folder.c_str(), &st) != 0) return 0;
  return static_cast<int64_t>(st.f_bavail) * static_cast<int64_t>(st.f_frsize);
}

}  // namespace

// ---- the bridge's side ----

void podBridge::openEpisode(const std::string& key) {
  // The job holds the bridge itself, so the bridge lives until the job has run. The notice goes
  // out even if the page could not be loaded.
  op([self = shared_from_this(), key](const base::Context& ctx, podcasts::Service&) {
    self->loadEpisodePage(ctx, key);
    self->notify();
  });
}

void podBridge::closeEpisode() {
  {
    // The lock ends with this block, so notify() runs without it.
    std::scoped_lock lock(mu_);
    epPage_.reset();
  }
  notify();
}

void podBridge::loadEpisodePage(const base::Context& ctx, const std::string& key) {
  auto row = svc_.Episode(ctx, key);
  // The first test catches a failed read, the second an episode that does not exist. Either way
  // the page shown before stays as it is.
  if (!row || !row->has_value()) return;
  auto dl = downloadMap(ctx, nullptr);
  ui::PodEpisode ep = episodeView(&dl, **row);
  ep.Blocks = contracts::podcasts::SanitizeNotes((*row)->Ep.NotesHTML);
  if (ep.Blocks.size() > kMaxBlocks) ep.Blocks.resize(kMaxBlocks);
  // Locked only for the swap: the database reads and the clean-up of the notes above run without
  // holding up other users of mu_.
  std::scoped_lock lock(mu_);
  epPage_ = std::move(ep);
}

bool podBridge::coverAllowed(const base::Context& parent, const std::string& showKey) {
  auto [ctx, cancel] = base::WithTimeout(parent, *clock, kLimit);
  auto show = svc_.Show(ctx, showKey);
  cancel();
  // A failed read refuses the cover, while a show that is simply not in the library is allowed. A
  // known show needs a feed address that passes CheckStationURL.
  if (!show) return false;
  if (!show->has_value()) return true;
  const std::string& feed = (*show)->FeedURL;
  return !feed.empty() && contracts::accountsync::CheckStationURL(feed).has_value();
}

std::string podBridge::coverFeedURL(const base::Context& parent, const std::string& showKey) {
  auto [ctx, cancel] = base::WithTimeout(parent, *clock, kLimit);
  auto show = svc_.Show(ctx, showKey);
  cancel();
  // Here an unknown show gives an empty address, although coverAllowed lets it through: there is
  // no feed to name.
  if (!show || !show->has_value()) return "";
  const std::string& feed = (*show)->FeedURL;
  if (feed.empty() || !contracts::accountsync::CheckStationURL(feed)) return "";
  return feed;
}

std::pair<std::string, std::string> podBridge::artOf(const std::string& key) {
  std::scoped_lock lock(mu_);
  // Answers only for the current episode; another key, or an empty one, gives two empty strings.
  // Otherwise the first is the show's cover address and the second the episode's own image, and
  // either may be empty.
  if (key.empty() || cur_.key != key) return {};
  return {cur_.showKey.empty() ? std::string() : podcover::URL(cur_.showKey), cur_.epArt};
}

// ---- the shell's side ----

std::shared_ptr<const ui::PodView> Shell::podShared() {
  if (!pod) return nullptr;
  return pod->shared();
}

void Shell::SetPodcastSync(bool open) {
  std::shared_ptr<podSync> port;
  {
    // The gate is remembered even when no port exists yet; attachPodSync passes it on later. The
    // port is called outside the lock, as setGate goes on into the store and account sync.
    std::scoped_lock lock(podSyncMu_);
    podSyncGate_ = open;
    port = podSync_;
  }
  if (port) port->setGate(open);
}

bool Shell::PodcastSyncOpen() {
  std::scoped_lock lock(podSyncMu_);
  return podSyncGate_;
}

void Shell::attachPodSync(std::shared_ptr<podSync> port) {
  bool gate = false;
  {
    // Storing the port and reading the gate form one locked step. A gate change at the same moment
    // either finds the new port or is read here, so it cannot get lost.
    std::scoped_lock lock(podSyncMu_);
    podSync_ = port;
    gate = podSyncGate_;
  }
  if (port) port->setGate(gate);
}

std::shared_ptr<podSync> Shell::podSyncPort() {
  std::scoped_lock lock(podSyncMu_);
  return podSync_;
}

void Shell::wirePodSync() {
  if (!pod || !Store) return;
  // A store without the podcast operations leaves podcast sync unwired, and no error is raised.
  auto* ops = dynamic_cast<podSyncStore*>(Store.get());
  if (ops == nullptr) return;
  // The store pointer shares ownership of the whole store while pointing at its podcast interface.
  auto port = newPodSync({
      .Svc = &pod->service(),
      .Store = std::shared_ptr<podSyncStore>(Store, ops),
      .Notify =
          [this] {
            // The account-sync port may change while the program runs.
            if (auto* s = dynamic_cast<lastStationSync*>(AccountSync.get())) {
              s->NotifyLocalChange();
            }
          },
      .Do = [this](std::function<void()> job) { writes().Do(std::move(job)); },
      .Clock = clock_,
  });
  if (!port) return;
  if (EpisodeSink* sink = pod->sink()) {
    // The sink does not keep the port alive; a position saved after the port is gone is not
    // queued.
    std::weak_ptr<podSync> weak = port;
    sink->OnSaved = [weak](const std::string& ep, const std::string& show, int64_t pos,
                           playback::SaveReason why) {
      if (auto p = weak.lock()) p->onPosition(ep, show, pos, why);
    };
  }
  attachPodSync(std::move(port));
}

void Shell::readyPodcasts(ui::Panel& panel) {
  // Set even without a podcast bridge. The panel is captured as a plain pointer and used in a
  // posted job, so it has to outlive those jobs.
  PodPanel = [this, p = &panel](bool downloads) {
    post([p, downloads] {
      if (downloads) {
        p->ShowDownloads();
      } else {
        p->ShowPodcasts();
      }
    });
  };
  if (!pod) return;
  panel.Pod = [this] { return podView(); };
  panel.PodShared = [this] { return podShared(); };
  panel.File = [this] { return podFile(); };
  wirePodSync();
  // The art hooks need the client that wirePodcastPorts makes, so that has to run first; without
  // it the panel gets its podcast views but no images.
  if (!PodArtClient) return;
  // The cover cache's callbacks hold this copy, so the bridge lives at least as long as they do.
  std::shared_ptr<podBridge> b = pod;
  // The art loads end with a change notice: the Shell's own tasks.
  podArt_ = newPodArt({
      .client = PodArtClient,
      .changed = [this] { Changed(); },
      .spawn = [this](std::function<void()> fn) { tasks_.Start("shell.podart", std::move(fn)); },
      .clock = clock_,
      .allow = [b](const base::Context& c, const std::string& k) { return b->coverAllowed(c, k); },
      .feedURL = [b](const base::Context& c,
                     const std::string& k) { return b->coverFeedURL(c, k); },
      .ctx = tasks_.Ctx(),
  });
  epArt_ = newEpisodeArt({
      .fetcher = newEpisodeFetcher({}),
      .changed = [this] { Changed(); },
      .spawn =
          [this](std::function<void()> fn) { tasks_.Start("shell.episodeart", std::move(fn)); },
      .clock = clock_,
      .gate = [this] { return !epImagesOff.load(); },
      .ctx = tasks_.Ctx(),
  });
  podArtClose_ = [a = podArt_] { a->close(); };
  panel.PodArt = [a = podArt_](const std::string& address) { return a->get(address); };
  panel.PodEpisodeArt = [e = epArt_](const std::string& address) { return e->get(address); };
}

artwork::Bytes Shell::podEpisodeArt(const std::string& key) {
  if (!pod || !podArt_) return {};
  auto [cover, own] = pod->artOf(key);
  // The episode's own image comes first; as long as it yields no bytes, the show's cover stands
  // in.
  if (epArt_ && !own.empty()) {
    if (artwork::Bytes b = epArt_->get(own); !b.empty()) return b;
  }
  return cover.empty() ? artwork::Bytes() : podArt_->get(cover);
}

void Shell::OpenEpisode(const std::string& key) {
  if (pod) pod->openEpisode(key);
}

void Shell::CloseEpisode() {
  if (pod) pod->closeEpisode();
}

void Shell::OpenPodcasts() {
  if (PodPanel) PodPanel(false);
  if (auto u = ui(); u && u->reveal) u->reveal();
}

void Shell::ManageDownloads() {
  if (PodPanel) PodPanel(true);
  if (auto u = ui(); u && u->reveal) u->reveal();
}

void Shell::fillPodcasts(SettingsModel& m) {
  if (!pod) return;
  bool gate = false;
  {
    std::scoped_lock lock(podSyncMu_);
    gate = podSyncGate_;
  }
  // Sync below reads m.Account.Step, so the account part of the model has to be filled before this
  // function runs.
  std::shared_ptr<const ui::PodView> v = pod->shared();
  m.Podcasts = ui::PodcastSettings{.On = true,
                                   .Folder = PodDownloadsDir.string(),
                                   .UsedBytes = v->Downloads.Bytes,
                                   .Sync = gate && m.Account.Step == kSignedIn};
}

void Shell::connectContinueShelf(std::shared_ptr<continueSync> cs) {
  if (!cs) return;
  std::weak_ptr<continueSync> weak = cs;
  // Must not be called on the UI thread: the posted job could not run while the call waits, and
  // the wait would last the full limit.
  ContinueShelf = [this, weak]() -> std::vector<continueEpisode> {
    // The shelf is read on the UI thread; a play task waits for it there.
    auto done = std::make_shared<std::promise<std::vector<continueEpisode>>>();
    std::future<std::vector<continueEpisode>> out = done->get_future();
    post([weak, done] {
      std::vector<continueEpisode> eps;
      if (auto s = weak.lock()) {
        for (const lastPlayedRecord& r : s->shelf()) {
          // The shelf also holds other kinds of records; only episodes are passed on.
          if (r.Kind != "episode") continue;
          eps.push_back({.Key = r.Key,
                         .Title = r.Title,
                         .Sub = r.Sub,
                         .FeedURL = r.FeedURL,
                         .LenMS = r.LenMS,
                         .PosMS = r.PosMS});
        }
      }
      done->set_value(std::move(eps));
    });
    // Leaves the posted job as the only owner of the promise. If that job is dropped, the promise
    // dies with it and the wait ends at once instead of after 20 seconds.
    done.reset();
    // Work posted without a UI (or dropped at quit) breaks the promise.
    try {
      // A timeout and a broken promise both give an empty shelf, so the play task goes on without
      // one.
      if (out.wait_for(kLimit) != std::future_status::ready) return {};
      return out.get();
    } catch (const std::future_error&) {
      return {};
    }
  };
}

void Shell::SetPodFreeSpace(std::function<int64_t()> f) {
  {
    std::scoped_lock lock(podPortsMu_);
    PodFreeSpace = std::move(f);
  }
  // The bridge built its first view as the shell was made, before this port
  // was there: without a new one the downloads page would show no free
  // space until the next podcast change.
  if (pod) pod->reload();
}

void Shell::wirePodcastPorts(PodcastPorts p) {
  // Set before the free-space function below, which copies this path. The space reported is
  // therefore that of the state folder, not of the downloads folder.
  PodStateDir = std::move(p.StateDir);
  PodDownloadsDir = std::move(p.DownloadsDir);
  {
    std::scoped_lock lock(podPortsMu_);
    // An empty Online keeps the check that is already there, while the free-space function is
    // replaced regardless.
    if (p.Online) PodOnline = std::move(p.Online);
    PodFreeSpace = [dir = PodStateDir] { return freeBytes(dir); };
  }
  PodArtClient = newArtClient(std::move(p.ArtTransport));
  if (!pod) return;
  // Started last and as a task of its own, once the folders and ports above are in place.
  tasks_.Start("podcasts.restore", [this] { RestoreLastEpisode(); });
}

}  // namespace sonavel::shell
