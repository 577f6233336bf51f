// The windowing half as whole processes on a private X server: the ready
// sequence shows the panel, a later start hands over, links arrive once,
// the window manager's close hides the panel, Ctrl+Q quits with status 0
// after the queued write, and the quit guard ends a quit that hangs (and
// starts an asked-for relaunch once the lock is free); a UI package
// installed from the tray menu stays after a restart.

#include "shell/desktop_road_test.h"

namespace sonavel::shell {
namespace {

TEST_F(DesktopRoad, CtrlQQuitsWithStatusZeroAfterTheQueuedWrite) {
  ChildPeer a = start({"run"});
  EXPECT_THAT(a.Stdout(), HasSubstr("shown\n"));
  keyToPanel("ctrl+q");
  auto st = a.Wait(60s);
  ASSERT_TRUE(st.has_value()) << a.Stdout();
  EXPECT_EQ(*st, 0);
  std::string out = a.Stdout();
  ASSERT_GE(indexOf(out, "write.done"), 0) << out;
  EXPECT_LT(indexOf(out, "write.done"), indexOf(out, "app.closed")) << out;
  EXPECT_LT(indexOf(out, "app.closed"), indexOf(out, "diag.end quit")) << out;
  EXPECT_EQ(count(out, "run.returned"), 1u) << out;
  EXPECT_THAT(out, Not(HasSubstr("diag.end forced")));
}

TEST_F(DesktopRoad, ASecondStartHandsOverItsLinkAndTheFirstShowsItsPanel) {
  ChildPeer a = start({"run"});
  std::string win = panelWindow();
  ASSERT_FALSE(win.empty());

  // The window manager's close hides the panel; the program lives on.
  closeAsTheWindowManager(win);
  ASSERT_TRUE(waitLine(a, "hidden")) << a.Stdout();
  EXPECT_TRUE(a.Running());

  auto second = RunProgram(child({"run"}), 60s);
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->exitCode, 0);
  EXPECT_THAT(second->out, Not(HasSubstr("ready")));
  ASSERT_TRUE(waitLine(a, "shown", 2)) << a.Stdout();

  auto third = RunProgram(child({"run", "sonavel://station/st_2"}), 60s);
  ASSERT_TRUE(third.has_value());
  EXPECT_EQ(third->exitCode, 0);
  ASSERT_TRUE(waitLine(a, "play st_2")) << a.Stdout();
  EXPECT_THAT(third->out, Not(HasSubstr("play")));
  ASSERT_TRUE(waitLine(a, "shown", 3)) << a.Stdout();

  keyTo(win, "ctrl+q");
  auto st = a.Wait(60s);
  ASSERT_TRUE(st.has_value());
  EXPECT_EQ(*st, 0);
}

TEST_F(DesktopRoad, ALinkOfTheFirstStartRunsOnceAfterThePanelShows) {
  ChildPeer a = start({"run", "sonavel://station/st_1"});
  ASSERT_TRUE(waitLine(a, "play st_1")) << a.Stdout();
  std::string out = a.Stdout();
  EXPECT_EQ(count(out, "play st_1"), 1u) << out;
  EXPECT_LT(indexOf(out, "shown"), indexOf(out, "play st_1")) << out;
  keyToPanel("ctrl+q");
  auto st = a.Wait(60s);
  ASSERT_TRUE(st.has_value());
  EXPECT_EQ(*st, 0);
}

TEST_F(DesktopRoad, ARestartPreparesTheLastStationPaused) {
  const std::filesystem::path lib = home_.Path() / "config" / "sonavel";
  std::filesystem::create_directories(lib);
  auto startWithLibrary = [&](std::vector<std::string> args) {
    auto c = child(std::move(args));
    c.env.emplace_back("SONAVEL_TEST_LIBRARY", lib.string());
    auto p = ChildPeer::Start(std::move(c), {.output = "painted"});
    EXPECT_TRUE(p.has_value()) << (p ? "" : p.error().Text());
    if (!p) std::abort();
    return std::move(*p);
  };

  ChildPeer a = startWithLibrary({"run", "sonavel://station/st_2"});
  EXPECT_THAT(a.Stdout(), Not(HasSubstr("restored")));  // a fresh library has none
  ASSERT_TRUE(waitLine(a, "play st_2")) << a.Stdout();
  ASSERT_TRUE(waitLine(a, "laststation.set st_2")) << a.Stdout();
  keyToPanel("ctrl+q");
  auto st = a.Wait(60s);
  ASSERT_TRUE(st.has_value()) << a.Stdout() << a.Stderr();
  EXPECT_EQ(*st, 0);
  std::ifstream in(lib / "lastcontent.json");
  std::string marker((std::istreambuf_iterator<char>(in)), {});
  EXPECT_THAT(marker, HasSubstr(R"({"kind":"station","at":)"));

  ChildPeer b = startWithLibrary({"run"});
  ASSERT_TRUE(waitLine(b, "restored st_2")) << b.Stdout();
  keyToPanel("ctrl+q");
  st = b.Wait(60s);
  ASSERT_TRUE(st.has_value()) << b.Stdout() << b.Stderr();
  EXPECT_EQ(*st, 0);
  std::string out = b.Stdout();
  EXPECT_EQ(count(out, "restored st_2"), 1u) << out;
  EXPECT_THAT(out, Not(HasSubstr("play ")));  // prepared paused, never played
}

TEST_F(DesktopRoad, AQuitStepThatHangsIsEndedByTheGuardWithStatusZero) {
  ChildPeer a = start({"hang"});
  keyToPanel("ctrl+q");
  auto st = a.Wait(60s);
  ASSERT_TRUE(st.has_value()) << a.Stdout();
  EXPECT_EQ(*st, 0);
  std::string out = a.Stdout();
  EXPECT_EQ(count(out, "diag.end forced"), 1u) << out;
  EXPECT_THAT(out, Not(HasSubstr("diag.end quit")));
  EXPECT_THAT(out, Not(HasSubstr("run.returned")));
}

// The guard armed at quit outlives the Desktop: a close of the program that
// hangs after Run returned is still ended, with status 0, and the session
// ended once, as a quit.
TEST_F(DesktopRoad, AHangAfterTheDesktopIsGoneIsStillEndedByTheGuard) {
  ChildPeer a = start({"hang-after-run"});
  keyToPanel("ctrl+q");
  auto st = a.Wait(60s);
  ASSERT_TRUE(st.has_value()) << a.Stdout();
  EXPECT_EQ(*st, 0) << a.Stdout() << a.Stderr();
  std::string out = a.Stdout();
  EXPECT_THAT(out, HasSubstr("desktop.gone")) << a.Stderr();
  EXPECT_EQ(count(out, "diag.end quit"), 1u) << out;
  EXPECT_THAT(out, Not(HasSubstr("diag.end forced")));
}

TEST_F(DesktopRoad, ARelaunchAskedDuringAHangStartsOnceTheLockIsFree) {
  ChildPeer a = start({"relaunch-hang"});
  const std::string first = "ready." + std::to_string(a.Pid());
  keyToPanel("ctrl+q");
  auto st = a.Wait(60s);
  ASSERT_TRUE(st.has_value());
  EXPECT_EQ(*st, 0);

  // The new start became the running instance: it got as far as ready,
  // which only a holder of the lock reaches.
  pid_t relaunched = 0;
  ASSERT_TRUE(WaitInFolder(marks_.Path(), [&] {
    for (const auto& e : fs::directory_iterator(marks_.Path())) {
      std::string n = e.path().filename().string();
      if (n.starts_with("ready.") && n != first) {
        relaunched = static_cast<pid_t>(std::stol(n.substr(6)));
        return true;
      }
    }
    return false;
  }));
  // A later start hands over to it.
  auto later = RunProgram(child({"run"}), 60s);
  EXPECT_TRUE(later && later->exitCode == 0);
  EXPECT_THAT(later ? later->out : "", Not(HasSubstr("ready")));
  // The relaunched start leads a session of its own, which the first
  // start's stop does not reach. Its whole group goes, and is gone before
  // the home is removed: the commands of a desktop tool it was still
  // running (the link registration's shell script) outlive the script and
  // would write into that home afterwards.
  EXPECT_TRUE(::sonavel::testing::KillGroup(relaunched));
}

TEST_F(DesktopRoad, GlobalShortcutsActWhileAnotherWindowHasTheFocus) {
  ChildPeer a = start({"run", "sonavel://station/st_1"});
  ASSERT_TRUE(waitLine(a, "play st_1")) << a.Stdout();
  EXPECT_THAT(a.Stdout(), Not(HasSubstr("conflict")));
  auto key = [&](const char* k) {
    auto r = Xdo(x_->Display(), {"key", "--clearmodifiers", k});
    ASSERT_TRUE(r && r->exitCode == 0);
  };
  // Pointer (and so the focus) away from the panel.
  ASSERT_TRUE(Xdo(x_->Display(), {"mousemove", "1", "1"}));
  key("ctrl+alt+space");
  ASSERT_TRUE(waitLine(a, "pause")) << a.Stdout();
  size_t hidden = count(a.Stdout(), "hidden");
  key("ctrl+alt+r");
  ASSERT_TRUE(waitLine(a, "hidden", hidden + 1)) << a.Stdout();
  // The search combination brings the panel back.
  ASSERT_TRUE(focusPointerRoot(x_->Display()));
  size_t shown = count(a.Stdout(), "shown");
  key("ctrl+alt+f");
  ASSERT_TRUE(waitLine(a, "shown", shown + 1)) << a.Stdout();
  keyToPanel("ctrl+q");
  EXPECT_EQ(a.Wait(60s).value_or(-1), 0);
}

TEST_F(DesktopRoad, ACombinationHeldByAnotherClientShowsAsAConflict) {
  void* held = grabKeyElsewhere(x_->Display(), "space");
  ASSERT_NE(held, nullptr);
  ChildPeer a = start({"run"});
  std::string out = a.Stdout();
  EXPECT_EQ(count(out, "conflict playPause"), 1u) << out;
  EXPECT_EQ(count(out, "conflict openPanel"), 0u) << out;
  releaseKey(held);
  keyToPanel("ctrl+q");
  EXPECT_EQ(a.Wait(60s).value_or(-1), 0);
}

TEST_F(DesktopTrayRoad, TheTrayMenuStepsStationsTogglesThePanelAndQuits) {
  ChildPeer a = start({"run"});
  std::string name = waitRegistered();
  ASSERT_FALSE(name.empty());
  ASSERT_TRUE(waitLine(a, "shown")) << a.Stdout();

  auto items = topItems(name);
  std::vector<std::string> labels;
  for (auto& [id, l] : items) labels.push_back(l);
  EXPECT_THAT(labels,
              ::testing::ElementsAre("Play", "Previous station", "Next station", "Volume",
                                     "Sleep timer", "-", "Stations", "-", "Equalizer…", "Settings…",
                                     "Open Sonavel", "-", "About Sonavel", "Quit Sonavel"));

  // The icon's click toggles the panel.
  ASSERT_TRUE(call(name, "/StatusNotifierItem", "org.kde.StatusNotifierItem", "Activate",
                   {Value::Int32(0), Value::Int32(0)})
                  .has_value());
  ASSERT_TRUE(waitLine(a, "hidden")) << a.Stdout();

  // No station plays: the next one is the first of the list.
  ASSERT_TRUE(click(name, items[2].first).has_value());
  ASSERT_TRUE(waitLine(a, "play st_1")) << a.Stdout();

  // The menu follows the model: it now offers a pause.
  ASSERT_TRUE(waitMenu([&] {
    auto now = topItems(name);
    return !now.empty() && now.front().second == "Pause";
  }));
  items = topItems(name);
  ASSERT_EQ(items.back().second, "Quit Sonavel");
  ASSERT_TRUE(click(name, items.back().first).has_value());
  auto st = a.Wait(60s);
  ASSERT_TRUE(st.has_value()) << a.Stdout();
  EXPECT_EQ(*st, 0);
  EXPECT_THAT(a.Stdout(), HasSubstr("diag.end quit"));
}

// The menu on screen may be older than the model (the rebuild waits for
// the refresh's throttle; here the change is never noticed at all): Quit
// in it still quits, since it says and does what it did. Only an item that
// changed in the meantime is not run.
TEST_F(DesktopTrayRoad, QuitInAMenuOlderThanTheModelStillQuits) {
  ChildPeer a = start({"unnoticed"});
  std::string name = waitRegistered();
  ASSERT_FALSE(name.empty());
  ASSERT_TRUE(waitLine(a, "shown")) << a.Stdout();
  auto items = topItems(name);
  ASSERT_GE(items.size(), 3u);
  ASSERT_EQ(items[2].second, "Next station");
  ASSERT_TRUE(click(name, items[2].first).has_value());
  ASSERT_TRUE(waitLine(a, "play st_1")) << a.Stdout();
  // A station plays, and the menu still offers to play one.
  auto now = topItems(name);
  ASSERT_FALSE(now.empty());
  ASSERT_EQ(now.front().second, "Play");
  ASSERT_EQ(now.back().second, "Quit Sonavel");
  ASSERT_TRUE(click(name, now.back().first).has_value());
  auto st = a.Wait(60s);
  ASSERT_TRUE(st.has_value()) << "the click on Quit was dropped: " << a.Stdout();
  EXPECT_EQ(*st, 0);
  EXPECT_THAT(a.Stdout(), HasSubstr("diag.end quit"));
}

// Now playing closes its media session on a task of its own at quit, not
// waited for by the quit steps; it reaches the remote and the App, so the
// Desktop waits for it when it goes, before the program frees them.
TEST_F(DesktopTrayRoad, TheDesktopGoesOnlyAfterTheSlowMediaSessionCloseEnded) {
  ChildPeer a = start({"slow-close"});
  ASSERT_FALSE(waitRegistered().empty());
  ASSERT_TRUE(waitLine(a, "shown")) << a.Stdout();
  keyToPanel("ctrl+q");
  auto st = a.Wait(60s);
  ASSERT_TRUE(st.has_value()) << a.Stdout();
  EXPECT_EQ(*st, 0) << a.Stdout() << a.Stderr();
  std::string out = a.Stdout();
  ASSERT_GE(indexOf(out, "session.closing"), 0) << out;
  ASSERT_GE(indexOf(out, "session.closed"), 0) << out << a.Stderr();
  EXPECT_LT(indexOf(out, "session.closed"), indexOf(out, "desktop.gone")) << out;
}

// The pixels the tray host would show for PNG bytes, as the item sends them.
std::string pixmapOf(const base::Result<std::string>& png) {
  if (!png) return "";
  auto p = framework::tray::PixmapFromPng(*png);
  return p ? p->argb : "";
}

TEST_F(DesktopTrayRoad, TheIconRunsRingsWhilePlayingAndShowsTheBadgeWhilePaused) {
  uint64_t icons = 0;
  auto sub = host_->AddMatch({.interface = "org.kde.StatusNotifierItem", .member = "NewIcon"},
                             {.onSignal = [&](const dbus::Message&) {
                               std::scoped_lock lock(mu_);
                               ++icons;
                               cv_.notify_all();
                             }});
  ASSERT_TRUE(sub.has_value());
  ChildPeer a = start({"run"});
  std::string name = waitRegistered();
  ASSERT_FALSE(name.empty());
  ASSERT_TRUE(waitLine(a, "shown")) << a.Stdout();

  auto shown = [&] {
    auto got = call(name, "/StatusNotifierItem", "org.freedesktop.DBus.Properties", "Get",
                    {Value::String("org.kde.StatusNotifierItem"), Value::String("IconPixmap")});
    if (!got || got->args.empty()) return std::string();
    auto pixmaps = got->args[0].Inner().Items();
    if (pixmaps.empty()) return std::string();
    return std::string(pixmaps[0].Items()[2].AsBytes());
  };
  // Until `done` holds, tested again after every new icon announced.
  auto waitIcon = [&](const std::function<bool()>& done) {
    const auto giveUp = std::chrono::steady_clock::now() + 60s;
    for (;;) {
      uint64_t seen;
      {
        std::scoped_lock lock(mu_);
        seen = icons;
      }
      if (done()) return true;
      std::unique_lock lock(mu_);
      if (!cv_.wait_until(lock, giveUp, [&] { return icons != seen; })) return false;
    }
  };

  // The expected pixels come from the drawings rendered here, not from the
  // PNGs the program serves: the icon a person sees is checked against what
  // it should show.
  const std::string drawing = traySVG(true);
  const std::string still = pixmapOf(renderTraySVG(drawing));
  const std::string paused = pixmapOf(renderTraySVG(pausedSVG(drawing)));
  ASSERT_FALSE(still.empty());
  ASSERT_NE(still, paused);
  EXPECT_EQ(shown(), still);

  // Playing: the frames follow one another on the tray.
  auto items = topItems(name);
  ASSERT_GE(items.size(), 3u);
  ASSERT_TRUE(click(name, items[2].first).has_value());
  ASSERT_TRUE(waitLine(a, "play st_1")) << a.Stdout();
  std::vector<std::string> frames;
  for (int n = 0; n < 8; ++n) frames.push_back(pixmapOf(renderTraySVG(rippleSVG(drawing, n))));
  std::vector<bool> seenFrame(8, false);
  EXPECT_TRUE(waitIcon([&] {
    std::string now = shown();
    for (size_t n = 0; n < 8; ++n) {
      if (now == frames[n]) seenFrame[n] = true;
    }
    return seenFrame[1] && seenFrame[2] && seenFrame[3];
  }));

  // Paused: the static icon with its badge, and no more frames.
  ASSERT_TRUE(waitMenu([&] {
    auto now = topItems(name);
    return !now.empty() && now.front().second == "Pause";
  }));
  items = topItems(name);
  ASSERT_TRUE(click(name, items.front().first).has_value());
  ASSERT_TRUE(waitLine(a, "pause")) << a.Stdout();
  EXPECT_TRUE(waitIcon([&] { return shown() == paused; }));

  // A click on a menu older than the model does nothing: quit from the
  // paused menu.
  ASSERT_TRUE(waitMenu([&] {
    auto now = topItems(name);
    return !now.empty() && now.front().second == "Play";
  }));
  items = topItems(name);
  ASSERT_EQ(items.back().second, "Quit Sonavel");
  ASSERT_TRUE(click(name, items.back().first).has_value());
  auto st = a.Wait(60s);
  ASSERT_TRUE(st.has_value()) << a.Stdout();
  EXPECT_EQ(*st, 0);
}

// A UI package from the tray menu, as a person installs one: the item, the
// file picked, the question box answered "Install"; the skin's own menu
// entry appears, the package is kept (0600 in a 0700 folder) and a restart
// shows the same skin.
TEST_F(DesktopTrayRoad, AUIPackageFromTheTrayMenuStaysAfterARestart) {
  const fs::path lib = home_.Path() / "lib";
  fs::create_directories(lib);
  skin::skintest::Files files = skin::skintest::MinimalPackage();
  files["menus.json"] = R"({"schemaVersion":1,"items":[{"id":"demo","label":"Demo toggle",
      "order":1,"action":{"action":"command","id":"playback.toggle"}}]})";
  const std::string pkg = skin::skintest::Zip(files);
  const fs::path in = home_.Path() / "in" / "demo.sonavel-ui";
  fs::create_directories(in.parent_path());
  { std::ofstream(in, std::ios::binary) << pkg; }
  const fs::path zenity = home_.Path() / "zenity";
  { std::ofstream(zenity) << "#!/bin/sh\nprintf '%s\\n' '" << in.string() << "'\n"; }
  fs::permissions(zenity, fs::perms::owner_all);
  auto cmd = [&] {
    auto c = child({"run"});
    c.env.emplace_back("SONAVEL_TEST_LIBRARY", lib.string());
    c.env.emplace_back("SONAVEL_TEST_ZENITY", zenity.string());
    return c;
  };
  auto labels = [&](const std::string& name) {
    std::vector<std::string> out;
    for (auto& [id, l] : topItems(name)) out.push_back(l);
    return out;
  };
  auto item = [&](const std::string& name, const std::string& label) {
    for (auto& [id, l] : topItems(name)) {
      if (l == label) return std::optional<Value>(id);
    }
    return std::optional<Value>();
  };

  auto a = ChildPeer::Start(cmd(), {.output = "painted"});
  ASSERT_TRUE(a.has_value()) << a.error().Text();
  std::string name = waitRegistered();
  ASSERT_FALSE(name.empty());
  ASSERT_TRUE(waitLine(*a, "shown")) << a->Stdout();
  EXPECT_THAT(a->Stdout(), HasSubstr("skin sonavel.current\n"));
  EXPECT_THAT(labels(name), ::testing::IsSupersetOf({"Install UI Package…", "Default UI Skin"}));

  // With the panel hidden the question box is the one window of that name.
  ASSERT_TRUE(call(name, "/StatusNotifierItem", "org.kde.StatusNotifierItem", "Activate",
                   {Value::Int32(0), Value::Int32(0)})
                  .has_value());
  ASSERT_TRUE(waitLine(*a, "hidden")) << a->Stdout();
  auto install = item(name, "Install UI Package…");
  ASSERT_TRUE(install.has_value());
  ASSERT_TRUE(click(name, *install).has_value());
  const auto giveUp = std::chrono::steady_clock::now() + 60s;
  bool offered = false;
  while (!offered && std::chrono::steady_clock::now() < giveUp) {
    // The box takes keys once it is drawn and has the pointer.
    (void)Xdo(x_->Display(),
              {"search", "--onlyvisible", "--name", "^Sonavel$", "mousemove", "--window", "%1", "4",
               "4", "key", "Return"},
              20s);
    auto ls = labels(name);
    offered = std::find(ls.begin(), ls.end(), "Demo toggle") != ls.end();
  }
  ASSERT_TRUE(offered) << a->Stdout() << a->Stderr();

  const fs::path dir = lib / "packages";
  struct stat st {};
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  bool stored = false;
  for (const auto& e : fs::directory_iterator(dir)) {
    if (e.path().filename().string().starts_with("example.skin-")) {
      stored = true;
      ASSERT_EQ(::stat(e.path().c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 07777, 0600u);
    }
  }
  EXPECT_TRUE(stored);

  auto quit = item(name, "Quit Sonavel");
  ASSERT_TRUE(quit.has_value());
  ASSERT_TRUE(click(name, *quit).has_value());
  auto ended = a->Wait(60s);
  ASSERT_TRUE(ended.has_value()) << a->Stdout();
  EXPECT_EQ(*ended, 0);

  auto b = ChildPeer::Start(cmd(), {.output = "painted"});
  ASSERT_TRUE(b.has_value()) << b.error().Text();
  EXPECT_THAT(b->Stdout(), HasSubstr("skin example.skin\n"));
}

}  // namespace
}  // namespace sonavel::shell
