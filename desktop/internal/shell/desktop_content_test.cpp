#include <gtest/gtest.h>

#include "app/adapters.h"
#include "library/store.h"
#include "shell/desktop.h"
#include "shell/fakes_test.h"
#include "shell/settings.h"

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

}  // namespace
}  // namespace sonavel::shell
