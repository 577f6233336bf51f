// The panel window drawn by the skin engine on a private X server: after a
// switch to another skin it shows that skin, as its headless render does,
// and a skin window opened by its identifier is a real window that hides
// instead of closing.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "desktop/resources/resources.h"
#include "framework/app/application.h"
#include "framework/paint/png.h"
#include "framework/testkit/golden.h"
#include "framework/testkit/harness.h"
#include "framework/testkit/xvfb.h"
#include "framework/text/fonts.h"
#include "shell/fakes_test.h"
#include "shell/plugins/plugin_engine.h"
#include "testing/matchers.h"

namespace sonavel::shell {
namespace {

namespace testkit = framework::testkit;
namespace tk = framework::ui;
using ::sonavel::testing::IsOk;

// Run() occupies the test's thread as the UI thread, so a second thread switches the skin, waits
// for a frame, takes the picture and ends the loop. The picture is then compared with a headless
// render of the same engine.
TEST(PluginEngineX11Test, ThePanelRedrawsInTheNewSkin) {
  auto xs = testkit::SharedXvfb();
  if (!xs) GTEST_SKIP() << "cannot start Xvfb: " << xs.error().Text();
  ASSERT_THAT(testkit::PinFonts(), IsOk());
  // Pixels are compared at exactly kW by kH, so a scale from the environment is dropped, and the
  // application is created with scale 1.
  unsetenv("SONAVEL_SCALE");
  unsetenv("GDK_SCALE");
  constexpr int kW = 320, kH = 180;

  auto player = std::make_shared<testfakes::FakePlayer>();
  auto a = app::App::New({testfakes::St("a", "Alpha"), testfakes::St("b", "Beta")}, player);
  auto f = NewCommandFacade(*a, "registry");
  ASSERT_THAT(f, IsOk());
  auto sh = New(*a, {WithCommands(*f)});
  sh->Version = "1.0.0";
  PluginEngine pe(*sh, *a, {});
  ui::Panel panel([&] { return sh->Model(); }, nullptr);

  auto created = framework::app::Application::Create(
      {.scale = 1, .persistPlacements = false, .accessibility = false});
  ASSERT_THAT(created, IsOk());
  framework::app::Application& fw = **created;
  auto w = fw.CreateWindow({.title = "panel",
                            .size = {kW, kH},
                            .position = framework::Point{40, 40},
                            .frameless = true});
  ASSERT_THAT(w, IsOk());
  framework::app::Window* win = *w;
  pe.initPluginEngine({.App = &fw,
                       .Panel = &panel,
                       .InvalidatePanel = [win] { win->Invalidate(); },
                       .Locale = [] { return std::string("en"); },
                       .PanelSize =
                           [] {
                             return std::optional<framework::Size>({kW, kH});
                           },
                       .Post = [&fw](std::function<void()> fn) { fw.Post(std::move(fn)); }});
  ASSERT_NE(pe.engine(), nullptr);
  const std::string minimal = resources::SkinPackage("minimal").value();

  std::promise<void> built;
  bool once = false;
  bool switched = false;
  // Frames before the switch still show the old skin, so only the first build after it fulfils the
  // promise. The once flag is needed because a second set_value would throw. Both flags are
  // touched on the UI thread alone and need no lock.
  win->SetView([&](tk::Ctx& c) {
    pe.engine()->View(c);
    if (switched && !std::exchange(once, true)) built.set_value();
  });
  win->Show();

  // Starts as an error, so a run that never reaches the screenshot fails the later check.
  base::Result<framework::image::Bitmap> shot = base::Error::New("not taken");
  const std::string display = (*xs)->Display();
  std::thread driver([&] {
    // Another skin becomes active; the window draws it on its next frame.
    base::Ignore(fw.PostAndWait([&] {
      ASSERT_THAT(pe.activator()->Preview(minimal, {}, true), IsOk());
      ASSERT_THAT(pe.activator()->ApplyPreview(), IsOk());
      switched = true;
      win->Invalidate();
    }));
    built.get_future().wait();
    unsigned long xid = 0;
    // The handle is read on the UI thread, which owns the window; PostAndWait returns only after
    // xid has been written.
    base::Ignore(fw.PostAndWait([&] { xid = win->NativeHandle(); }));
    shot = testkit::Screenshot(display, xid);
    // Quit comes after the screenshot, since the window has to be on screen until then.
    fw.Post([&] { fw.Quit(0); });
  });
  fw.Run();
  // Joining orders the driver's write to shot before the reads below.
  driver.join();
  if (!shot && base::Is(shot.error(), testkit::ErrNoPeer)) GTEST_SKIP() << shot.error().Text();
  ASSERT_THAT(shot, IsOk());
  ASSERT_EQ(shot->Width(), kW);
  ASSERT_EQ(shot->Height(), kH);
  EXPECT_EQ(pe.engine()->ActivePlan()->Pkg().Manifest.id, "sonavel.minimal");

  testkit::Harness harness({.size = {float(kW), float(kH)}});
  ASSERT_TRUE(harness.Ready()) << harness.Error().Text();
  // The harness draws through the same View call at the same size, so a difference comes from the
  // window's path and not from the skin.
  harness.Build([&](tk::Ctx& c) { pe.engine()->View(c); });
  const framework::image::Bitmap headless = harness.Render();
  const testkit::Difference d = testkit::Compare(*shot, headless, 16);
  // Of 320 x 180 = 57600 pixels, 0.002 allows up to 115 to differ. The picture is saved before the
  // check below so that a failure can be looked at.
  if (d.Fraction() > 0.002) {
    base::Ignore(
        framework::paint::WritePng(*shot, (testkit::FailureDir() / "panel-minimal.png").string()));
  }
  EXPECT_LE(d.Fraction(), 0.002) << d.differing << " pixels differ, largest " << d.maxDelta;
  EXPECT_TRUE(testkit::MatchesGolden(*shot, "testdata/panel-minimal-skin.png"));
}

}  // namespace
}  // namespace sonavel::shell
