/*
 * Holds the current track of one station and generation. Begin clears it and sets what Observe
 * will accept; Observe then tells a new track from a repeat by its key, and IsCurrent lets slow
 * work check that its result still applies.
 */
#include "metadata/tracker.h"

#include <fmt/format.h>
#include <algorithm>

namespace sonavel::metadata {

namespace {

// Empty texts share one key and junk texts another, so a second advertisement with other wording
// is a repeat.
std::string KeyOf(const text::Parsed& p) {
  if (p.Kind == text::Kind::kEmpty || p.Kind == text::Kind::kJunk) {
    return fmt::format("{}{}", '\0', text::String(p.Kind));
  }
  return text::IdentityKey(p.Artist, p.Title);
}

}  // namespace

bool Track::Searchable() const {
  return Kind == text::Kind::kTrack && !Artist.empty() && !Title.empty() && Confidence >= 0.5;
}

void Tracker::Begin(std::string_view stationID, uint64_t generation) {
  std::scoped_lock lock(mu_);
  station_ = std::string(stationID);
  gen_ = generation;
  // seq_ is left alone, so a Ref from before Begin cannot match a later track.
  cur_ = Track{};
  has_ = false;
}

std::pair<Track, bool> Tracker::Observe(const Observation& o) {
  std::scoped_lock lock(mu_);
  if (o.StationID != station_ || o.Generation != gen_ || gen_ == 0) return {Track{}, false};
  std::string key = KeyOf(o.Parsed);
  if (has_) {
    if (o.Source < cur_.Source) return {Track{}, false};
    if (key == cur_.Key) {
      cur_.Source = std::max(cur_.Source, o.Source);
      cur_.Confidence = std::max(cur_.Confidence, o.Parsed.Confidence);
      return {cur_, false};
    }
  } else if (o.Parsed.Kind == text::Kind::kEmpty) {
    return {Track{}, false};
  }
  // Incremented before use, so the first track gets 1 and 0 keeps meaning no track.
  cur_ = Track{station_,       gen_,          ++seq_,
               o.Source,       o.Parsed.Kind, o.Parsed.Artist,
               o.Parsed.Title, o.Parsed.Raw,  o.Parsed.Confidence,
               std::move(key)};
  has_ = true;
  return {cur_, true};
}

std::pair<Track, bool> Tracker::Current() const {
  std::scoped_lock lock(mu_);
  return {cur_, has_};
}

bool Tracker::IsCurrent(std::string_view stationID, uint64_t generation, uint64_t seq) const {
  std::scoped_lock lock(mu_);
  return has_ && cur_.StationID == stationID && cur_.Generation == generation && cur_.Seq == seq;
}

}  // namespace sonavel::metadata
