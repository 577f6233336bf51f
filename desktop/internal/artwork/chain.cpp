/*
 * Keeps the art and the track cover of what plays now, chooses one picture from them and reports
 * it when it differs from the last one built. Each method that changes the state does so under
 * mu_, releases it and then calls Publish, which locks again; the mutex is not recursive, so
 * calling Publish with it held would deadlock. Station, generation and track number together
 * decide whether a late call still applies.
 */
#include "artwork/chain.h"

#include <cassert>

namespace sonavel::artwork {

std::string_view String(Level l) {
  switch (l) {
    case Level::None:
      return "none";
    case Level::Cover:
      return "cover";
    case Level::Logo:
      return "logo";
    case Level::Site:
      return "site";
    case Level::Genre:
      return "genre";
    case Level::Sonavel:
      return "sonavel";
    case Level::Show:
      return "show";
  }
  // With NDEBUG the assert is gone and the caller gets an empty string.
  assert(false && "artwork: Level out of range");
  return "";
}

Level Pick(int ladder, bool hasCover, bool hasLogo, bool hasSite, bool hasShow,
           std::string_view genre) {
  const bool named = !genre.empty();
  switch (ladder) {
    case 1:
      if (hasLogo) return Level::Logo;
      if (hasSite) return Level::Site;
      return Level::Genre;
    case 2:
      return Level::Genre;
    // The site icon and show art don't count here: with only a site icon and no genre text the
    // answer is Sonavel.
    case 3:
      if (hasCover) return Level::Cover;
      if (hasLogo) return Level::Logo;
      return named ? Level::Genre : Level::Sonavel;
    case 4:
      if (hasLogo) return Level::Logo;
      if (hasSite) return Level::Site;
      return named ? Level::Genre : Level::Sonavel;
    default:
      if (hasCover) return Level::Cover;
      if (hasShow) return Level::Show;
      if (hasLogo) return Level::Logo;
      if (hasSite) return Level::Site;
      return named ? Level::Genre : Level::Sonavel;
  }
}

Chain::Chain(Notify notify) : notify_(std::move(notify)) {}

void Chain::Begin(std::string_view station, uint64_t gen, StationArt art) {
  {
    std::scoped_lock lock(mu_);
    station_ = std::string(station);
    gen_ = gen;
    art_ = std::move(art);
    // Zero means no track yet, so covers are refused until TrackChanged brings a number other than
    // 0.
    seq_ = 0;
    hasCover_ = false;
    cover_ = {};
  }
  Publish();
}

void Chain::SetArt(std::string_view station, uint64_t gen, StationArt art) {
  {
    std::scoped_lock lock(mu_);
    if (station != station_ || gen != gen_) return;
    art_ = std::move(art);
  }
  Publish();
}

void Chain::TrackChanged(std::string_view station, uint64_t gen, uint64_t seq) {
  {
    std::scoped_lock lock(mu_);
    if (station != station_ || gen != gen_) return;
    // The number and the old cover change under one lock, so no image can pair the new track with
    // the previous cover.
    seq_ = seq;
    hasCover_ = false;
    cover_ = {};
  }
  Publish();
}

bool Chain::ApplyCover(std::string_view station, uint64_t gen, uint64_t seq, const Cover& cover) {
  {
    std::scoped_lock lock(mu_);
    // After TrackChanged with 8, a cover that was looked up for 7 stops here.
    if (station != station_ || gen != gen_ || seq != seq_ || seq == 0) return false;
    if (cover.Data.empty()) return false;
    // An iTunes cover is only shown together with its store link.
    if (cover.Source == "itunes" && cover.StoreURL.empty()) return false;
    cover_ = cover;
    hasCover_ = true;
    coverSeq_ = seq;
  }
  Publish();
  return true;
}

artwork::Image Chain::Image() const {
  std::scoped_lock lock(mu_);
  return BuildLocked();
}

// Call with mu_ held. Hash, source and store link are filled for covers only.
artwork::Image Chain::BuildLocked() const {
  artwork::Image img;
  img.Level = Pick(0, hasCover_, !art_.Logo.empty(), !art_.SiteIcon.empty(), !art_.Show.empty(),
                   art_.Genre);
  switch (img.Level) {
    case Level::Cover:
      img.Data = cover_.Data;
      img.Hash = cover_.Hash;
      img.Source = cover_.Source;
      img.StoreURL = cover_.StoreURL;
      img.Release = cover_.Release;
      img.Badge = cover_.Source == "itunes";
      break;
    case Level::Logo:
      img.Data = art_.Logo;
      break;
    case Level::Site:
      img.Data = art_.SiteIcon;
      break;
    case Level::Show:
      img.Data = art_.Show;
      break;
    default:
      break;
  }
  img.Genre = art_.Genre;
  img.GenreHue = art_.GenreHue;
  img.Ref = {station_, gen_, seq_};
  return img;
}

// Another thread may change the state between the caller's unlock and this lock. The image then
// shows the newer state, and the later Publish finds nothing left to report.
void Chain::Publish() {
  artwork::Image img;
  bool changed = false;
  {
    std::scoped_lock lock(mu_);
    img = BuildLocked();
    // A track change under a logo is no change; a new cover always is.
    changed = img.Level != last_.Level || img.Hash != last_.Hash ||
              img.Data.size() != last_.Data.size() || img.Genre != last_.Genre ||
              img.Ref.StationID != last_.Ref.StationID ||
              img.Ref.Generation != last_.Ref.Generation ||
              (img.Level == Level::Cover && img.Ref.Seq != last_.Ref.Seq);
    // Stored even when no notice goes out. It starts at Level::None, which Pick never returns, so
    // the first Publish always counts as a change.
    last_ = img;
  }
  if (changed && notify_) notify_(img);
}

}  // namespace sonavel::artwork
