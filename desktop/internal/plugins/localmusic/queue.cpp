/*
 * Keeps the position in a track list and turns controller snapshots into display rows. Public
 * moves take the mutex and go through SelectLocked, the one place that changes the index; it
 * raises the generation with it, so the two stay in step.
 */
#include "plugins/localmusic/queue.h"

#include "localmedia/folder.h"

namespace sonavel::plugins::localmusic {

std::string Track::Display() const {
  // The display rule is localmedia's own, applied to a temporary record with just the fields it is
  // given here.
  return localmedia::Track{.Name = Name, .Title = Title, .Artist = Artist}.Display();
}

std::vector<Row> Rows(const Snapshot& s) {
  std::vector<Row> out;
  out.reserve(s.Tracks.size());
  for (size_t i = 0; i < s.Tracks.size(); ++i) {
    const Track& t = s.Tracks[i];
    // With Current at -1 no row matches.
    bool cur = static_cast<int>(i) == s.Current;
    out.push_back(Row{.Index = static_cast<int>(i),
                      .Display = t.Display(),
                      .Artist = t.Artist,
                      .Title = t.Title,
                      .Album = t.Album,
                      .Genre = t.Genre,
                      .HasCover = t.HasCover,
                      .Playing = cur && s.Active,
                      .Current = cur});
  }
  return out;
}

// The caller holds mu_, which is not recursive. A refused index leaves position and generation as
// they were.
Move Queue::SelectLocked(int i) {
  if (i < 0 || i >= static_cast<int>(tracks_.size())) return {{}, gen_, false};
  index_ = i;
  ++gen_;
  return {tracks_[static_cast<size_t>(i)], gen_, true};
}

Move Queue::Select(int i) {
  std::scoped_lock lock(mu_);
  return SelectLocked(i);
}

Move Queue::Next() {
  std::scoped_lock lock(mu_);
  return SelectLocked(index_ + 1);
}

Move Queue::Previous() {
  std::scoped_lock lock(mu_);
  if (index_ < 0) return {{}, gen_, false};
  return SelectLocked(index_ - 1);
}

Move Queue::Ended(uint64_t g) {
  return EndedWith(g, [this](int cur) {
    // mu_ is held by EndedWith.
    return std::pair{cur + 1, cur + 1 < static_cast<int>(tracks_.size())};
  });
}

Move Queue::EndedWith(uint64_t g, const std::function<std::pair<int, bool>(int)>& picker) {
  std::scoped_lock lock(mu_);
  if (g != gen_ || index_ < 0) return {{}, gen_, false};
  auto [j, found] = picker(index_);
  if (found && j >= 0 && j < static_cast<int>(tracks_.size())) return SelectLocked(j);
  // Uses up the ticket: if g was 5, gen_ is now 6 and a second report with 5 stops at the check
  // above.
  ++gen_;
  return {{}, gen_, false};
}

int Queue::Index() const {
  std::scoped_lock lock(mu_);
  return index_;
}

bool Queue::Current(uint64_t g) const {
  std::scoped_lock lock(mu_);
  return index_ >= 0 && g == gen_;
}

bool Queue::UpdateTracks(const std::vector<Track>& tracks) {
  std::scoped_lock lock(mu_);
  if (tracks.size() != tracks_.size()) return false;
  // All IDs are compared before anything is stored, so a refusal leaves the old list whole.
  for (size_t i = 0; i < tracks.size(); ++i) {
    if (tracks[i].ID != tracks_[i].ID) return false;
  }
  tracks_ = tracks;
  return true;
}

}  // namespace sonavel::plugins::localmusic
