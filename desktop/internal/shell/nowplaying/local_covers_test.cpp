/*
 * Drives the cover cache, the thumbnail maker and the thumbnail store with PNGs built in memory
 * and readers that count or record their calls. The store tests start no threads: a plain queue
 * takes the place of the task starter, so a request only queues work and the test decides when it
 * runs. They fill a controller from a host's list, ask for rows by index, drain the queue, and
 * then check what was read, made or kept.
 */
#include "shell/nowplaying/local_covers.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <deque>

#include "framework/image/decode.h"
#include "framework/testkit/encode.h"
#include "plugins/localmusic/controller.h"

namespace sonavel::shell {
namespace {

namespace lm = plugins::localmusic;
namespace image = framework::image;

// Pixels are straight RGBA, row by row. Green follows the pixel index modulo 251, so the picture
// is not one flat colour; red and alpha are the same everywhere.
std::string png(int w, int h, uint8_t r = 200, uint8_t a = 255) {
  std::vector<uint8_t> px(size_t(w) * size_t(h) * 4);
  for (size_t i = 0; i < px.size(); i += 4) {
    px[i] = r;
    px[i + 1] = uint8_t(i / 4 % 251);
    px[i + 2] = 10;
    px[i + 3] = a;
  }
  auto b = framework::testkit::EncodePng(w, h, px);
  return {b.begin(), b.end()};
}

// Reads only the header. Bytes without a readable one give 0 × 0, so a size comparison fails with
// a message instead of dereferencing an empty result.
std::pair<int, int> sizeOf(const std::string& p) {
  auto h = image::ReadHeader({reinterpret_cast<const uint8_t*>(p.data()), p.size()});
  return h ? std::make_pair(h->width, h->height) : std::make_pair(0, 0);
}

TEST(CoverCache, EvictionByCountAndBytes) {
  // Both readers hold this map by reference, so sizes entered further down reach them too. An
  // identifier that has no entry makes `at` throw.
  std::map<std::string, size_t> sizes;
  int reads = 0;
  coverCache cache([&](std::string_view id) -> base::Result<localCover> {
    ++reads;
    return localCover{std::string(sizes.at(std::string(id)), 'x'), "image/png"};
  });
  for (int i = 1; i <= 9; ++i) sizes[fmt::format("t{}", i)] = 10;
  for (int i = 1; i <= 8; ++i) ASSERT_TRUE(cache.Cover(fmt::format("t{}", i)));
  // Eight entries are held, so this is a hit and the read count stays at 8. Had the hit moved t1
  // to the back, t9 would evict t2 instead.
  ASSERT_TRUE(cache.Cover("t1"));  // a hit does not move it
  EXPECT_EQ(reads, 8);
  ASSERT_TRUE(cache.Cover("t9"));
  EXPECT_EQ(cache.held().front(), "t2") << "the ninth evicts the first inserted";

  coverCache big([&](std::string_view id) -> base::Result<localCover> {
    return localCover{std::string(sizes.at(std::string(id)), 'x'), "image/jpeg"};
  });
  sizes["huge"] = 20 << 20;
  sizes["ten"] = 10 << 20;
  sizes["seven"] = 7 << 20;
  auto h = big.Cover("huge");
  ASSERT_TRUE(h);
  EXPECT_EQ(h->data.size(), size_t(20) << 20);
  EXPECT_TRUE(big.held().empty()) << "20 MiB is returned, not cached";
  ASSERT_TRUE(big.Cover("ten"));
  // 10 MiB and 7 MiB make 17 MiB, one over the 16 MiB limit, so the older entry goes although only
  // two of the eight places are in use.
  ASSERT_TRUE(big.Cover("seven"));
  EXPECT_EQ(big.held(), std::vector<std::string>{"seven"});
}

TEST(Thumbnail, SizesAndRefusals) {
  // Input width and height, then the expected output. 1000 × 500 scales by 56/1000 to 56 × 28;
  // 1000 × 10 would be 0.56 pixels high and is held at 1; 40 × 30 is already small enough and is
  // not enlarged.
  struct Case {
    int w, h, ow, oh;
  } cases[] = {{1000, 500, 56, 28},
               {40, 30, 40, 30},
               {1000, 10, 56, 1},
               {10, 1000, 1, 56},
               {56, 56, 56, 56}};
  for (const Case& c : cases) {
    auto t = thumbnail(png(c.w, c.h), kThumbSize);
    ASSERT_TRUE(t) << c.w << "x" << c.h;
    EXPECT_EQ(sizeOf(*t), std::make_pair(c.ow, c.oh)) << c.w << "x" << c.h;
  }
  EXPECT_TRUE(base::Is(thumbnail("", 56).error(), ErrNoThumbnail));
  EXPECT_TRUE(base::Is(thumbnail("not an image", 56).error(), ErrNoThumbnail));
  EXPECT_TRUE(
      base::Is(thumbnail(std::string(kThumbMaxBytes + 1, 'x'), 56).error(), ErrNoThumbnail));
  // 5000 × 5000 is over the pixel limit: refused from its header.
  EXPECT_TRUE(base::Is(thumbnail(png(5000, 5000), 56).error(), ErrNoThumbnail));
  // A long thin cover inside the pixel limit but past the decoder's default
  // side limit still works.
  auto thin = thumbnail(png(20000, 2), 56);
  ASSERT_TRUE(thin);
  // 20000 × 2 is only 40,000 pixels. Its scaled height, 2 × 56 / 20000, is far below one pixel and
  // comes out as 1.
  EXPECT_EQ(sizeOf(*thin), std::make_pair(56, 1));
}

TEST(Thumbnail, BoxFilterAveragesPremultiplied) {
  // Two pixels: opaque red and fully transparent, averaged into one.
  std::vector<uint8_t> px = {255, 0, 0, 255, 0, 0, 0, 0};
  auto b = framework::testkit::EncodePng(2, 1, px);
  auto t = thumbnail(std::string(b.begin(), b.end()), 1);
  ASSERT_TRUE(t);
  auto bm = image::Decode(
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(t->data()), t->size()));
  ASSERT_TRUE(bm);
  auto c = bm->ToRgba();
  // Premultiplied mean: alpha 127, red 127 premultiplied → straight 255.
  EXPECT_EQ(c[3], 127);
  // Averaging the straight values would give red 127, a darkened edge wherever a cover borders on
  // transparency. Weighting by alpha lets the transparent pixel lower the opacity but not the
  // colour.
  EXPECT_EQ(c[0], 255);
}

// A host whose list the test sets; playing is not needed here.
class ListHost final : public lm::Host {
 public:
  base::Result<std::optional<std::vector<lm::Track>>> Choose() override { return tracks; }
  uint64_t Generation() override { return 1; }
  base::Error PlayAt(uint64_t, const lm::Track&, lm::DoneFunc) override { return {}; }
  std::vector<lm::Track> tracks;
};

// Takes the place of the task starter: started work waits in `q` until RunAll. The function from
// start() keeps a pointer to this object, so the object must outlive every localThumbs that uses
// it.
class Tasks {
 public:
  std::function<void(std::string_view, std::function<void()>)> start() {
    return [this](std::string_view name, std::function<void()> fn) {
      EXPECT_EQ(name, "localmusic.thumb");
      q.push_back(std::move(fn));
    };
  }
  // Also runs work queued while it drains, which is how requests waiting for a slot get their
  // turn. Each function is moved out and popped before the call, since the call itself may push to
  // `q`.
  void RunAll() {
    while (!q.empty()) {
      auto fn = std::move(q.front());
      q.pop_front();
      fn();
    }
  }
  std::deque<std::function<void()>> q;
};

TEST(LocalThumbs, MadeOnceFailuresRemembered) {
  ListHost host;
  for (int i = 0; i < 4; ++i) {
    host.tracks.push_back(
        {.ID = fmt::format("id{}", i), .Name = fmt::format("f{}", i) + ".mp3", .HasCover = i != 3});
  }
  auto ctl = lm::NewController(host, nullptr);
  // Choose returns an error, so false means success. It must come before the first LocalCover,
  // which looks its row up in the controller's list.
  ASSERT_FALSE(ctl->Choose());
  std::map<std::string, int> reads;
  Tasks tasks;
  int notified = 0;
  localThumbs thumbs(
      [&](std::string_view id) -> base::Result<localCover> {
        ++reads[std::string(id)];
        if (id == "id2") return localCover{"broken", "image/png"};
        return localCover{png(1000, 500), "image/png"};
      },
      [&] { ++notified; }, tasks.start());

  EXPECT_FALSE(thumbs.LocalCover(ctl.get(), 0)) << "the first frame gets none";
  EXPECT_FALSE(thumbs.LocalCover(ctl.get(), 0)) << "busy";
  EXPECT_FALSE(thumbs.LocalCover(ctl.get(), 2));
  EXPECT_FALSE(thumbs.LocalCover(ctl.get(), 3)) << "no embedded cover";
  // The list has four tracks, so index 9 names no row and simply gives no thumbnail.
  EXPECT_FALSE(thumbs.LocalCover(ctl.get(), 9));
  tasks.RunAll();
  auto t = thumbs.LocalCover(ctl.get(), 0);
  ASSERT_TRUE(t);
  EXPECT_EQ(sizeOf(*t), std::make_pair(56, 28));
  // A remembered failure starts no new task, so these calls and the RunAll after them leave the
  // read count of id2 at 1.
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(thumbs.LocalCover(ctl.get(), 2));
  tasks.RunAll();
  EXPECT_EQ(reads["id0"], 1);
  EXPECT_EQ(reads["id2"], 1) << "a bad cover is decoded once";
  // `count` is used because `reads["id3"]` would insert an entry. The reader is not even asked
  // about a track without a cover.
  EXPECT_EQ(reads.count("id3"), 0u);
  // Two tasks ran, but only id0 produced a thumbnail; the failed id2 does not notify.
  EXPECT_EQ(notified, 1);
}

TEST(LocalThumbs, TwoAtATimeNewestFirst) {
  ListHost host;
  for (int i = 0; i < 5; ++i)
    host.tracks.push_back({.ID = fmt::format("id{}", i), .HasCover = true});
  auto ctl = lm::NewController(host, nullptr);
  ASSERT_FALSE(ctl->Choose());
  std::vector<std::string> order;
  Tasks tasks;
  localThumbs thumbs(
      [&](std::string_view id) -> base::Result<localCover> {
        order.emplace_back(id);
        return localCover{png(2, 2), "image/png"};
      },
      nullptr, tasks.start());
  for (int i = 0; i < 5; ++i) thumbs.LocalCover(ctl.get(), i);
  EXPECT_EQ(tasks.q.size(), 2u) << "two slots";
  tasks.RunAll();
  // id0 and id1 take the two slots while id2, id3 and id4 wait. When id0 ends, the newest waiting
  // request, id4, is queued behind id1; the end of id1 queues id3, and the end of id4 queues id2.
  EXPECT_EQ(order, (std::vector<std::string>{"id0", "id1", "id4", "id3", "id2"}));
  EXPECT_EQ(thumbs.made(), 5u);
}

TEST(LocalThumbs, StoreEmptiedWhenFull) {
  ListHost host;
  // The bound is inclusive: 513 tracks, one more than the store keeps.
  for (size_t i = 0; i <= kThumbsKept; ++i)
    host.tracks.push_back({.ID = fmt::format("id{}", i), .HasCover = true});
  auto ctl = lm::NewController(host, nullptr);
  ASSERT_FALSE(ctl->Choose());
  Tasks tasks;
  std::string tiny = png(1, 1);
  localThumbs thumbs(
      [&](std::string_view) -> base::Result<localCover> {
        return localCover{tiny, ""};
      },
      nullptr, tasks.start());
  for (size_t i = 0; i < kThumbsKept; ++i) thumbs.LocalCover(ctl.get(), int(i));
  // Only two of the 512 tasks are queued at this point; the others start one by one as slots come
  // free, all within this call.
  tasks.RunAll();
  EXPECT_EQ(thumbs.readyCount(), kThumbsKept);
  thumbs.LocalCover(ctl.get(), int(kThumbsKept));
  tasks.RunAll();
  // The 513th thumbnail clears the 512 held and is then stored itself, so one remains rather than
  // none.
  EXPECT_EQ(thumbs.readyCount(), 1u);
}

}  // namespace
}  // namespace sonavel::shell
