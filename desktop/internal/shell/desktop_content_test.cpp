#include <gtest/gtest.h>

#include "app/adapters.h"
#include "library/store.h"
#include "shell/desktop.h"
#include "shell/fakes_test.h"
#include "shell/core/settings.h"
#include "shell/library_store.h"

namespace sonavel::shell {
namespace {

// The welcome card's state from the settings and the model: unseen until
// marked or until a favourite exists; without settings, all false.
TEST(Welcome, StateFromSettingsAndFavourites) {
  testing::TempDir dir;
  library::Opened opened = library::Open(dir / "library.db");
  ASSERT_FALSE(opened.err) << opened.err.Text();
  std::shared_ptr<library::Store> lib(std::move(opened.store));
  SettingsController s(NewLibraryStore(lib), nullptr, SettingsHooks{});
  s.Load();

  app::Model none;
  app::Model oneFav;
  oneFav.Favorites = app::SharedList<std::string>(std::vector<std::string>{"st_1"});

  ui::WelcomeState w = welcomeOf(&s, none);
  EXPECT_FALSE(w.Seen);
  EXPECT_TRUE(welcomeOf(&s, oneFav).Seen) << "a favourite counts as seen";

  s.SetBool("consentAsked", true);
  s.SetBool("shortcutHintSeen", true);
  s.SetBool("welcomeSeen", true);
  w = welcomeOf(&s, none);
  EXPECT_TRUE(w.Seen);
  EXPECT_TRUE(w.ConsentAsked);
  EXPECT_TRUE(w.ShortcutHintSeen);

  w = welcomeOf(nullptr, oneFav);
  EXPECT_FALSE(w.Seen || w.ConsentAsked || w.Autostart || w.ShortcutHintSeen);
}

// The information sheet's quality line reads the station's stream: the
// codec as its label, the bit rate as the pipeline learnt it; nothing for
// an episode or while no stream is open.
TEST(StreamInfo, TheStationsCodecLabelAndBitrate) {
  using playback::ContentKind;
  struct Case {
    ContentKind kind;
    playback::StreamFacts facts;
    std::string format;
    int bitrate;
  } cases[] = {
      {ContentKind::kStation, {"mp3", "audio/mpeg", 128}, "MP3", 128},
      {ContentKind::kStation, {"vorbis", "audio/ogg", 0}, "VORBIS", 0},
      {ContentKind::kStation, {"aac", "audio/aac", 64}, "AAC", 64},
      {ContentKind::kStation, {}, "", 0},
      {ContentKind::kEpisode, {"mp3", "audio/mpeg", 128}, "", 0},
  };
  for (const Case& c : cases) {
    playback::Snapshot s;
    s.Kind = c.kind;
    s.Stream = c.facts;
    ui::Info info = streamInfoOf(s);
    EXPECT_EQ(info.Format, c.format) << c.facts.Codec;
    EXPECT_EQ(info.Bitrate, c.bitrate) << c.facts.Codec;
  }
}

}  // namespace
}  // namespace sonavel::shell
