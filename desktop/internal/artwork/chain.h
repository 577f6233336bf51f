// The artwork chain: which one picture the now-playing views show, and a
// callback whenever it changes.
//
// Each owner (the now-playing bridge, the artwork plugin) keeps one Chain:
//
//   artwork::Chain chain([&](const artwork::Image& img) { shell.Changed(); });
//   chain.Begin(stationID, gen, {.Logo = logo, .Genre = "Jazz", .GenreHue = 210});
//   chain.TrackChanged(stationID, gen, seq);            // the enricher does this
//   chain.ApplyCover(stationID, gen, seq, cover);       // false when stale
//   artwork::Image shown = chain.Image();               // any thread
//
// The picture is chosen by a fixed ladder: track cover, show art, station
// logo, site icon, genre scene, product art. Calls for another station or
// generation, or a cover for another track, are ignored, so results that
// arrive late or out of order never paint the wrong song. The chain never
// fetches anything.
//
// Thread safety: every method may be called from any thread. One mutex
// guards the state; the callback runs on the calling thread after it is
// released, so it may call back into the chain. Two callbacks may run at
// once from different threads, each with a complete image.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include "artwork/bytes.h"
#include "artwork/cover.h"
#include "metadata/tracker.h"

namespace sonavel::artwork {

// What an Image shows.
enum class Level : int {
  None = 0,
  Cover = 1,
  Logo = 2,
  Site = 3,
  Genre = 4,
  Sonavel = 5,
  Show = 6
};
// "none", "cover", "logo", "site", "genre", "sonavel", "show". A value out of
// range is a programming error.
std::string_view String(Level l);

// The art an owner knows for the current station (or episode, or file).
struct StationArt {
  Bytes Logo;
  Bytes SiteIcon;
  Bytes Show;
  std::string Genre;
  double GenreHue = 0;  // degrees
};

// The picture to show.
struct Image {
  artwork::Level Level = artwork::Level::None;
  Bytes Data;            // PNG, JPEG, WebP or ICO for cover, logo, site and show; else empty
  std::string Hash;      // a cover's hash; else empty
  std::string Genre;     // the station's genre text, at every level
  double GenreHue = 0;   // the station's genre hue, at every level
  std::string Source;    // a cover's provider ("itunes"); else empty
  std::string StoreURL;  // a cover's store page; else empty
  std::string Release;   // a cover's release; else empty
  bool Badge = false;    // the cover comes from iTunes (the UI shows the store badge)
  metadata::Ref Ref;     // the chain state the picture was made from (Seq 0: no track yet)
};

// The level decision. Ladder 0 (and any value other than 1 to 4): cover,
// show, logo, site, genre when the genre text is not empty, else product
// art. Ladder 1: logo, site, else genre (even with no genre text). Ladder 2:
// genre always. Ladder 3: cover, logo, genre when named, else product art.
// Ladder 4: logo, site, genre when named, else product art.
Level Pick(int ladder, bool hasCover, bool hasLogo, bool hasSite, bool hasShow,
           std::string_view genre);

// What the track-cover enricher feeds: the chain, or a test's recorder.
class CoverSink {
 public:
  virtual ~CoverSink() = default;
  virtual void TrackChanged(std::string_view station, uint64_t gen, uint64_t seq) = 0;
  virtual bool ApplyCover(std::string_view station, uint64_t gen, uint64_t seq,
                          const Cover& cover) = 0;
};

class Chain final : public CoverSink {
 public:
  using Notify = std::function<void(const artwork::Image&)>;

  // An empty chain (no station, no art); its picture is the product art.
  // `notify` (may be empty) receives each changed image.
  explicit Chain(Notify notify = {});
  Chain(const Chain&) = delete;
  Chain& operator=(const Chain&) = delete;

  // Something new plays: station, generation and art replace everything;
  // the track and the cover are dropped. Always accepted.
  void Begin(std::string_view station, uint64_t gen, StationArt art);
  // New art for the current station and generation; other calls are ignored.
  void SetArt(std::string_view station, uint64_t gen, StationArt art);
  // A new track of the current station and generation began: the cover is
  // dropped. Other calls are ignored.
  void TrackChanged(std::string_view station, uint64_t gen, uint64_t seq) override;
  // Offers the cover of a track; true when taken. Refused: another station,
  // generation or track, seq 0, no bytes, or an iTunes cover without its
  // store link.
  bool ApplyCover(std::string_view station, uint64_t gen, uint64_t seq,
                  const Cover& cover) override;

  // The picture for the current state.
  artwork::Image Image() const;

 private:
  artwork::Image BuildLocked() const;
  void Publish();

  mutable std::mutex mu_;
  const Notify notify_;    // immutable
  std::string station_;    // guarded by mu_
  uint64_t gen_ = 0;       // guarded by mu_
  uint64_t seq_ = 0;       // guarded by mu_
  StationArt art_;         // guarded by mu_
  bool hasCover_ = false;  // guarded by mu_
  Cover cover_;            // guarded by mu_; meaningful when hasCover_
  uint64_t coverSeq_ = 0;  // guarded by mu_
  artwork::Image last_;    // guarded by mu_
};

}  // namespace sonavel::artwork
