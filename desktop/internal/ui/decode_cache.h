// Off-thread decoding for the views: logos, their hues and covers are
// decoded on a worker, never inside a frame, because decoding a picture of
// up to 16,777,216 pixels takes longer than a frame may.
//
//   ui::decodeCache logos(200, /*wantHue=*/false);
//   logos.setWake([&] { app->InvalidateAll(); });      // any thread
//   if (auto d = logos.get(station.ID, [&] { return hook(station); })) {
//     if (d->bitmap) draw(*d->bitmap);                  // landed (none: did not decode)
//   }                                                   // else: pending or no bytes yet
//
// Keys are the callers' (a station identifier, a cover hash). A key that
// landed answers from the cache, also when its bytes did not decode, so bad
// bytes are decoded once. A key not cached asks for its bytes: none means
// nothing is cached and the next call asks again (the shell may still be
// downloading); bytes start one decode on the worker and the call answers
// none until it lands; then the wake function runs (on the worker thread),
// and the caller's next frame finds the result. The cache starts over (is
// emptied) before a result lands into it while it holds `limit` or more
// entries.
//
// Bytes are checked before any pixel is decoded: an image of more than
// 16,777,216 pixels, or of a type the artwork check refuses, lands as none.
//
// Thread safety: any thread; one mutex guards the entries, released before
// the wake function and the decoder run. A decode that lands after the
// cache object is gone is dropped.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "artwork/bytes.h"
#include "framework/image/bitmap.h"

namespace sonavel::ui {

// What one decode gives: the picture (none when the bytes were refused or
// did not decode) and, when asked for, its dominant hue (palette.h logoHue).
struct decoded {
  std::optional<framework::image::Bitmap> bitmap;
  double hue = 0;
  bool hueOK = false;
};

// The pixel limit of every picture the views decode.
inline constexpr int64_t kMaxDecodePixels = 16777216;

// Decodes bytes as the cache's worker does (checked first); pure.
decoded decodeBytes(const artwork::Bytes& bytes, bool wantHue);

class decodeCache {
 public:
  // Runs a job off the UI thread. The default is a small shared worker pool.
  using Runner = std::function<void(std::function<void()>)>;

  explicit decodeCache(size_t limit, bool wantHue = false);
  decodeCache(const decodeCache&) = delete;
  decodeCache& operator=(const decodeCache&) = delete;
  ~decodeCache();

  // The landed result of `key`; none while pending or when `bytes` gives
  // none. Starts a decode on a miss with bytes.
  std::optional<decoded> get(const std::string& key, const std::function<artwork::Bytes()>& bytes);
  // The landed result of `key` without asking for bytes.
  std::optional<decoded> peek(const std::string& key) const;
  // Jobs started and not landed yet; decodes started so far.
  size_t pending() const;
  uint64_t started() const;
  // Forgets every entry (pending jobs still land, into the empty cache).
  void clear();

  void setWake(std::function<void()> wake);
  void setRunner(Runner run);

 private:
  struct State;
  std::shared_ptr<State> st_;
};

}  // namespace sonavel::ui
