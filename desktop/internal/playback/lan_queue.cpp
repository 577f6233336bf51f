/*
 * Steps through a context's tracks in listed or shuffled order, with an up-next list that goes
 * first whenever a track ends or is skipped. order_ holds indexes into ctx_.Tracks, and pos_ is
 * the place reached in it; pos_ stands still while up-next tracks play, so the context continues
 * where it was left. SetContext starts a new order but keeps the up-next list. Unplayable tracks
 * are passed over, and recorded when moving forward. No method here takes a lock.
 */
#include "playback/lan_queue.h"

#include <algorithm>
#include <numeric>
#include <random>

namespace sonavel::playback {

namespace {
constexpr size_t kMaxSkipped = 20;
constexpr size_t kMaxNext = 100;
bool Playable(const TrackInfo& t) { return t.Unsupported.empty(); }
}  // namespace

void Queue::SetRand(std::function<int(int)> rnd) { rnd_ = std::move(rnd); }

int Queue::Draw(int n) {
  if (rnd_) return rnd_(n);
  // n must be at least 1, or the distribution's range is invalid.
  static thread_local std::mt19937_64 gen{std::random_device{}()};
  return std::uniform_int_distribution<int>(0, n - 1)(gen);
}

std::pair<TrackInfo, bool> Queue::SetContext(const QueueContext& ctx, int start, bool shuffle) {
  ctx_ = ctx;
  shuffled_ = shuffle;
  const int n = static_cast<int>(ctx_.Tracks.size());
  start = std::clamp(start, 0, std::max(n - 1, 0));
  order_.resize(static_cast<size_t>(n));
  std::iota(order_.begin(), order_.end(), 0);
  if (shuffle && n >= 2) {
    // The chosen track goes first and stays there: the loop shuffles only places 1 to n - 1. For n
    // = 4, i = 3 draws j from 0 to 2 and swaps place 3 with one of 1 to 3.
    std::swap(order_[0], order_[static_cast<size_t>(start)]);
    for (int i = n - 1; i >= 2; --i) {
      int j = Draw(i);
      if (j < 0 || j >= i) j = 0;  // a draw outside its range must not leave the order
      std::swap(order_[static_cast<size_t>(i)], order_[static_cast<size_t>(j + 1)]);
    }
    start = 0;
  }
  // One before the start, because contextStep looks from pos_ + 1 on.
  pos_ = start - 1;
  has_ = false;
  fromUp_ = false;
  return contextStep();
}

std::pair<TrackInfo, bool> Queue::contextStep() {
  const int n = static_cast<int>(order_.size());
  for (int p = pos_ + 1; p < n; ++p) {
    const TrackInfo& t = ctx_.Tracks[static_cast<size_t>(order_[static_cast<size_t>(p)])];
    if (Playable(t)) {
      pos_ = p;
      cur_ = t;
      has_ = true;
      fromUp_ = false;
      return {cur_, true};
    }
    record(t, t.Unsupported);
  }
  // Past the end, so a further Ended finds nothing, while Previous can still go back to the last
  // track.
  pos_ = n;
  cur_ = {};
  has_ = false;
  fromUp_ = false;
  return {{}, false};
}

void Queue::record(const TrackInfo& t, const std::string& reason) {
  skipped_.push_back({t, reason});
  if (skipped_.size() > kMaxSkipped) {
    skipped_.erase(skipped_.begin(), skipped_.end() - static_cast<ptrdiff_t>(kMaxSkipped));
  }
}

std::pair<TrackInfo, bool> Queue::Ended() {
  while (!upNext_.empty()) {
    TrackInfo t = upNext_.front();
    upNext_.erase(upNext_.begin());
    if (Playable(t)) {
      cur_ = t;
      has_ = true;
      fromUp_ = true;
      return {cur_, true};
    }
    record(t, t.Unsupported);
  }
  return contextStep();
}

std::pair<TrackInfo, bool> Queue::Skip(const std::string& reason) {
  if (has_) record(cur_, reason);
  return Ended();
}

std::pair<TrackInfo, bool> Queue::Previous() {
  const int n = static_cast<int>(order_.size());
  // From an up-next track, back means the context track it interrupted, not the one before that.
  if (fromUp_ && pos_ >= 0 && pos_ < n) {
    cur_ = ctx_.Tracks[static_cast<size_t>(order_[static_cast<size_t>(pos_)])];
    has_ = true;
    fromUp_ = false;
    return {cur_, true};
  }
  for (int p = std::min(pos_, n) - 1; p >= 0; --p) {
    const TrackInfo& t = ctx_.Tracks[static_cast<size_t>(order_[static_cast<size_t>(p)])];
    if (!Playable(t)) continue;
    pos_ = p;
    cur_ = t;
    has_ = true;
    fromUp_ = false;
    return {cur_, true};
  }
  // Nothing playable lies before, so the current state is returned unchanged.
  return {cur_, has_};
}

void Queue::PlayNext(const TrackInfo& t) { upNext_.insert(upNext_.begin(), t); }
void Queue::AddToQueue(const TrackInfo& t) { upNext_.push_back(t); }
void Queue::RemoveUpNext(int index) {
  if (index < 0 || index >= static_cast<int>(upNext_.size())) return;
  upNext_.erase(upNext_.begin() + index);
}
void Queue::ClearUpNext() { upNext_.clear(); }

bool Queue::InAlbumOrder() const { return has_ && !fromUp_ && !shuffled_ && ctx_.Kind == "album"; }

QueueSnapshot Queue::Snapshot() const {
  QueueSnapshot s;
  s.Context = {ctx_.Kind, ctx_.ID, ctx_.Title, pos_, static_cast<int>(order_.size()), shuffled_};
  if (has_) s.Current = cur_;
  s.UpNext = upNext_;
  s.Skipped = skipped_;
  // Unplayable tracks are listed here too, since they are passed over only when reached.
  for (int p = pos_ + 1; p < static_cast<int>(order_.size()) && s.Next.size() < kMaxNext; ++p) {
    s.Next.push_back(ctx_.Tracks[static_cast<size_t>(order_[static_cast<size_t>(p)])]);
  }
  return s;
}

}  // namespace sonavel::playback
