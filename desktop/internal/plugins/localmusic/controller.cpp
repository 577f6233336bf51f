/*
 * Plays a list of tracks through a host, one after another or shuffled, and saves the selection
 * where the host supports it. Choose, PlayFile, Select and MoveBy settle on an index in the queue
 * and start it through PlayLocked; when a track finishes, its callback enters Ended, which picks
 * and starts the next one the same way. List, queue, current index, played marks and flags share
 * one mutex, which callers of the methods ending in Locked must hold. Persist and Changed run
 * after its release, since Persist locks again and the callback may read the state.
 */
#include "plugins/localmusic/controller.h"

#include "base/io/io.h"

namespace sonavel::plugins::localmusic {

namespace {
// Limits how far Previous can go back in shuffle; beyond this the oldest entries are dropped.
constexpr size_t kMaxHistory = 1000;
}  // namespace

pluginhost::Plugin Descriptor() {
  return {.ID = "sonavel.localMusic", .Version = "1.0.0", .Active = true};
}

Controller::Controller(Host& host, std::function<void()> changed)
    : host_(host), changed_(std::move(changed)), prng_(std::random_device{}()) {}

std::shared_ptr<Controller> NewController(Host& host, std::function<void()> changed) {
  auto c = std::make_shared<Controller>(host, std::move(changed));
  if (auto* tn = dynamic_cast<TagsNotifier*>(&host)) {
    // A weak reference, so that the handler kept by the host does not keep the controller alive.
    std::weak_ptr<Controller> weak = c;
    tn->SetTagsHandler([weak](std::vector<Track> list) {
      if (auto self = weak.lock()) self->UpdateTracks(list);
    });
  }
  return c;
}

void Controller::Changed() {
  if (changed_) changed_();
}

void Controller::LoadLocked(const std::vector<Track>& tracks) {
  tracks_ = tracks;
  ++tracksRev_;
  // Each list gets a new queue object, which is how Ended recognises a callback that belongs to an
  // earlier list.
  queue_ = std::make_shared<Queue>(tracks);
  hasList_ = true;
  current_ = -1;
  played_.assign(tracks.size(), false);
  history_.clear();
}

int Controller::FindLocked(const std::string& name) const {
  for (size_t i = 0; i < tracks_.size(); ++i) {
    if (tracks_[i].Name == name) return static_cast<int>(i);
  }
  return -1;
}

base::Error Controller::PlayLocked(uint64_t gen, const Move& m) {
  active_ = true;
  std::weak_ptr<Controller> weak = weak_from_this();
  std::shared_ptr<Queue> q = queue_;
  uint64_t qgen = m.gen;
  // The callback carries the queue and the generation of this move, so Ended can tell whether the
  // ending still concerns the current track.
  base::Error err = host_.PlayAt(gen, m.track, [weak, q, qgen](uint64_t g, base::Error e) {
    if (auto self = weak.lock()) self->Ended(q, qgen, g, e);
  });
  // A stale-generation error is returned to the caller but, unlike other errors, does not mark the
  // controller as failed.
  if (err && !base::Is(err, ErrStaleGeneration)) failed_ = true;
  return err;
}

void Controller::HistoryLocked(int index) {
  // Records the track being left, so callers must run this before they overwrite current_.
  // Restarting the same track adds nothing.
  if (!shuffle_ || current_ < 0 || index == current_) return;
  history_.push_back(current_);
  while (history_.size() > kMaxHistory) history_.pop_front();
}

std::pair<int, bool> Controller::PickNextLocked() {
  const int n = static_cast<int>(tracks_.size());
  // With 5 tracks and current_ 4 this yields {5, false}, the end of the list; with current_ -1 it
  // yields {0, true}.
  if (!shuffle_) return {current_ + 1, current_ + 1 < n};
  if (n < 2 && current_ >= 0) return {0, false};
  auto candidates = [&] {
    std::vector<int> c;
    for (int i = 0; i < n; ++i) {
      if (i != current_ && !played_[static_cast<size_t>(i)]) c.push_back(i);
    }
    return c;
  };
  std::vector<int> c = candidates();
  if (c.empty()) {  // a new round
    // The current track is marked again at once, so a new round does not open with the track just
    // heard. With 3 tracks and current_ 2, the candidates become 0 and 1.
    played_.assign(tracks_.size(), false);
    history_.clear();
    if (InList(current_)) played_[static_cast<size_t>(current_)] = true;
    c = candidates();
  }
  if (c.empty()) return {0, false};
  int k = rnd_ ? rnd_(static_cast<int>(c.size()))
               : static_cast<int>(std::uniform_int_distribution<size_t>(0, c.size() - 1)(prng_));
  // rnd_ is set from outside, so a result beyond the candidates falls back to the first one
  // instead of indexing past the end.
  if (k < 0 || k >= static_cast<int>(c.size())) k = 0;
  return {c[static_cast<size_t>(k)], true};
}

void Controller::Persist() {
  auto* r = dynamic_cast<Restorer*>(&host_);
  if (!r) return;
  Saved s;
  {
    std::scoped_lock lock(mu_);
    // The name is saved, not the index; Restore looks it up in the list it gets. It stays empty
    // when nothing is selected.
    if (InList(current_)) s.Current = tracks_[static_cast<size_t>(current_)].Name;
    s.Shuffle = shuffle_;
  }
  r->Save(s);
}

base::Error Controller::Restore() {
  auto* r = dynamic_cast<Restorer*>(&host_);
  if (!r) return {};
  base::Result<Restorer::Restored> got = r->Restore();
  if (!got) return got.error();
  if (!got->Tracks) return {};
  {
    std::scoped_lock lock(mu_);
    // The host was asked without the lock, so a list may have been loaded meanwhile; that one wins
    // over the restored one.
    if (stopped_ || queue_) return {};
    LoadLocked(*got->Tracks);
    shuffle_ = got->State.Shuffle;
    // Has to follow LoadLocked, which resets current_. A name no longer in the list gives -1, and
    // nothing starts to play.
    current_ = got->State.Current.empty() ? -1 : FindLocked(got->State.Current);
  }
  Changed();
  return {};
}

std::string Controller::Folder() {
  auto* fo = dynamic_cast<FolderOpener*>(&host_);
  return fo ? fo->Folder() : std::string();
}

base::Error Controller::Choose() {
  {
    std::scoped_lock lock(mu_);
    if (stopped_) return {};
  }
  base::Result<std::optional<std::vector<Track>>> got = host_.Choose();
  if (!got) {
    {
      std::scoped_lock lock(mu_);
      if (stopped_) return {};
      failed_ = true;
    }
    Changed();
    return got.error();
  }
  // No choice was made, so the present list and playback stay as they are.
  if (!*got) return {};
  base::Error err;
  {
    std::scoped_lock lock(mu_);
    // Checked again because Stop may have run while the host was choosing without the lock.
    if (stopped_) return {};
    LoadLocked(**got);
    failed_ = false;
    // An empty list still replaces the old one, but there is nothing to start.
    if (!tracks_.empty()) {
      Move m = queue_->Select(0);
      current_ = 0;
      played_[0] = true;
      err = PlayLocked(host_.Generation(), m);
    }
  }
  Persist();
  Changed();
  return err;
}

base::Error Controller::PlayFile(const std::string& folder, const std::string& name) {
  auto* fo = dynamic_cast<FolderOpener*>(&host_);
  if (!fo) return ErrCannotOpenFolder;
  int found = -1;
  {
    std::scoped_lock lock(mu_);
    if (stopped_) return {};
    // If the folder is already loaded, its queue, played marks and history are kept and only the
    // selection moves.
    if (queue_ && fo->Folder() == folder) found = FindLocked(name);
  }
  if (found >= 0) return Select(found);
  base::Result<std::vector<Track>> opened = fo->OpenFolder(folder);
  if (!opened) {
    {
      std::scoped_lock lock(mu_);
      failed_ = true;
    }
    Changed();
    return opened.error();
  }
  base::Error err;
  {
    std::scoped_lock lock(mu_);
    if (stopped_) return {};
    LoadLocked(*opened);
    failed_ = false;
    int i = FindLocked(name);
    if (i < 0) {
      // The new list stays loaded with nothing selected, and the result is not persisted below.
      failed_ = true;
      err = ErrTrackNotFound;
    } else {
      Move m = queue_->Select(i);
      current_ = i;
      played_[static_cast<size_t>(i)] = true;
      err = PlayLocked(host_.Generation(), m);
    }
  }
  if (!base::Is(err, ErrTrackNotFound)) Persist();
  Changed();
  return err;
}

base::Error Controller::Select(int index) {
  base::Error err;
  {
    std::scoped_lock lock(mu_);
    if (stopped_ || !queue_) return {};
    Move m = queue_->Select(index);
    if (m.moved) {
      HistoryLocked(index);
      current_ = index;
      played_[static_cast<size_t>(index)] = true;
      failed_ = false;
      err = PlayLocked(host_.Generation(), m);
    }
  }
  Persist();
  Changed();
  return err;
}

base::Error Controller::Next() { return MoveBy(Step::kNext); }
base::Error Controller::Previous() { return MoveBy(Step::kPrevious); }

base::Error Controller::MoveBy(Step step) {
  int target;
  bool history = true;
  {
    std::scoped_lock lock(mu_);
    if (stopped_ || !queue_) return {};
    if (!shuffle_) {
      // There is no wrap-around: Previous on track 0 gives -1, which InList rejects, and the
      // playing track goes on.
      target = current_ + (step == Step::kNext ? 1 : -1);
    } else if (step == Step::kPrevious) {
      if (history_.empty()) return {};
      target = history_.back();
      // Removed for good, and FinishMove is told not to record the track being left; otherwise
      // repeated calls would bounce between two tracks. With history 3, 5 and current 7, Previous
      // plays 5 and leaves 3 for the next call.
      history_.pop_back();
      played_[static_cast<size_t>(target)] = true;
      history = false;
    } else {
      auto [i, ok] = PickNextLocked();
      if (!ok) return {};
      target = i;
    }
    if (!InList(target)) return {};
  }
  return FinishMove(target, history);
}

base::Error Controller::FinishMove(int index, bool history) {
  base::Error err;
  {
    std::scoped_lock lock(mu_);
    // MoveBy released the lock before this call, so the list may have changed and the target is
    // checked again.
    if (stopped_ || !queue_ || !InList(index)) return {};
    Move m = queue_->Select(index);
    if (history) {
      HistoryLocked(index);
      current_ = index;
      played_[static_cast<size_t>(index)] = true;
    } else {
      current_ = index;
    }
    failed_ = false;
    err = PlayLocked(host_.Generation(), m);
  }
  Persist();
  Changed();
  return err;
}

void Controller::Ended(const std::shared_ptr<Queue>& q, uint64_t qgen, uint64_t gen,
                       const base::Error& err) {
  bool moved = false;
  {
    std::scoped_lock lock(mu_);
    // Drops endings from a replaced queue or an older host generation; otherwise a late one could
    // move on from a track the user has just started.
    if (stopped_ || queue_ != q || gen != host_.Generation()) return;
    if (base::Is(err, base::io::ErrEOF)) {
      // Read before EndedWith, which can move the queue to another track.
      bool wasCurrent = q->Current(qgen);
      Move m = q->EndedWith(qgen, [this](int) { return PickNextLocked(); });
      if (m.moved) {
        moved = true;
        int idx = q->Index();
        HistoryLocked(idx);
        current_ = idx;
        played_[static_cast<size_t>(idx)] = true;
        failed_ = false;
        // No caller is waiting for this error; PlayLocked has already set failed_ where it
        // applies.
        base::Ignore(PlayLocked(gen, m));
      } else if (wasCurrent) {
        // The list has run out. current_ is left alone, so the last track stays selected.
        active_ = false;
      }
    } else if (q->Current(qgen)) {
      failed_ = true;
    }
  }
  if (moved) Persist();
  Changed();
}

void Controller::SetShuffle(bool on) {
  {
    std::scoped_lock lock(mu_);
    if (on == shuffle_) return;
    shuffle_ = on;
    // Switching either way starts a fresh round; with shuffle on, the current track counts as
    // already played.
    played_.assign(tracks_.size(), false);
    history_.clear();
    if (on && InList(current_)) played_[static_cast<size_t>(current_)] = true;
  }
  Persist();
  Changed();
}

void Controller::SetRand(std::function<int(int)> rnd) {
  std::scoped_lock lock(mu_);
  rnd_ = std::move(rnd);
}

std::pair<Track, bool> Controller::Playing() {
  std::scoped_lock lock(mu_);
  if (stopped_ || !InList(current_)) return {Track{}, false};
  return {tracks_[static_cast<size_t>(current_)], true};
}

Snapshot Controller::Snapshot() {
  std::scoped_lock lock(mu_);
  return {.Tracks = tracks_,
          .Current = current_,
          .Error = failed_,
          .Active = active_ && !failed_,
          .Shuffle = shuffle_};
}

std::optional<std::string> Controller::ActiveName() {
  std::scoped_lock lock(mu_);
  if (!active_ || failed_ || !InList(current_)) return std::nullopt;
  return tracks_[static_cast<size_t>(current_)].Name;
}

Controller::RowsKey Controller::RowsVersion() {
  std::scoped_lock lock(mu_);
  // The list is represented by a counter that LoadLocked and UpdateTracks raise, so a change can
  // be noticed without copying or comparing tracks.
  return {.list = tracksRev_, .current = current_, .active = active_ && !failed_};
}

bool Controller::Shuffle() {
  std::scoped_lock lock(mu_);
  return shuffle_;
}

std::optional<Track> Controller::TrackAt(int index) {
  std::scoped_lock lock(mu_);
  if (!InList(index)) return std::nullopt;
  return tracks_[static_cast<size_t>(index)];
}

bool Controller::UpdateTracks(const std::vector<Track>& tracks) {
  {
    std::scoped_lock lock(mu_);
    if (stopped_ || !queue_ || tracks.size() != tracks_.size()) return false;
    for (size_t i = 0; i < tracks.size(); ++i) {
      // Only the same tracks in the same order get through, so the indexes in current_, played_
      // and history_ stay valid and playback is not disturbed.
      if (tracks[i].ID != tracks_[i].ID) return false;
    }
    if (!queue_->UpdateTracks(tracks)) return false;
    tracks_ = tracks;
    ++tracksRev_;
  }
  Changed();
  return true;
}

void Controller::Stop() {
  std::scoped_lock lock(mu_);
  stopped_ = true;
  // tracks_ is kept, so Start can build a new queue from it.
  queue_.reset();
}

void Controller::Start() {
  std::scoped_lock lock(mu_);
  // Without an earlier list no queue is made, which leaves Restore free to load one. The new queue
  // has no selection, so nothing plays until a track is chosen.
  if (stopped_ && hasList_) {
    queue_ = std::make_shared<Queue>(tracks_);
    current_ = -1;
  }
  stopped_ = false;
}

Lifecycle Controller::Lifecycle() {
  // The returned functions hold weak references and do nothing once the controller is gone.
  std::weak_ptr<Controller> weak = weak_from_this();
  return {.Start =
              [weak](const base::Context&) {
                if (auto self = weak.lock()) self->Start();
                return base::Error();
              },
          .Stop =
              [weak](const base::Context&) {
                if (auto self = weak.lock()) self->Stop();
                return base::Error();
              }};
}

}  // namespace sonavel::plugins::localmusic
