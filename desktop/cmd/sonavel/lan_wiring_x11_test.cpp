// Server mode's copies through start-up's clipboards on the real X
// clipboard under Xvfb, read back with xclip: the certificate fingerprint
// stays, the server's token is taken off after 60 s.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/idle_player.h"
#include "desktop/cmd/sonavel/lan_wiring.h"
#include "framework/testkit/xvfb.h"
#include "shell/lan/lan_fakes_test.h"
#include "testing/matchers.h"
#include "testing/peers.h"
#include "testing/temp_dir.h"

namespace sonavel::startup {
namespace {

using ::sonavel::testing::IsOk;
using namespace shell::testfakes;
using namespace std::chrono_literals;

// Time moves by hand on the fake clock while the reads go through a real X server, so the
// one-minute rule is checked without a minute's wait.
TEST(LANWiringX11, ServerTokenLeavesTheClipboardAfterAMinute) {
  SONAVEL_SKIP_UNLESS_PROGRAM("xclip");
  auto x = framework::testkit::SharedXvfb();
  if (!x) GTEST_SKIP() << "cannot start Xvfb: " << x.error().Text();
  const std::string display = (*x)->Display();
  auto made = framework::clipboard::NewX11Clipboard({.display = display});
  ASSERT_THAT(made, IsOk());
  std::shared_ptr<framework::clipboard::Clipboard> clip = std::move(*made);
  // Reads the clipboard from a separate process, so the text has crossed the X server. A non-zero
  // exit of xclip gives an empty string, which lets the last check hold whether xclip reports a
  // cleared selection as empty text or as an error.
  auto xclip = [&] {
    auto r = ::sonavel::testing::RunProgram(
        {.argv = {"xclip", "-o", "-selection", "clipboard"}, .env = {{"DISPLAY", display}}}, 20s);
    EXPECT_THAT(r, IsOk());
    return r && r->exitCode == 0 ? r->out : std::string();
  };

  testing::TempDir cfg;
  FakeSecrets secrets;
  base::FakeClock clock{base::WallTime{} + 1'800'000'000s};
  auto a = app::App::New({}, std::make_shared<app::IdlePlayer>());
  auto port = std::make_shared<FakeApp>();
  std::function<void()> task;
  // wireLAN borrows the App, the secrets and the clock as plain pointers; they are declared first
  // so that they outlive what it returns.
  auto [lan, stop] =
      wireLAN({.App = a.get(),
               .Store = std::make_shared<FakeStore>(),
               .Secrets = &secrets,
               .Gate = netgate::Gate::New(),
               .CfgDir = cfg.Path().string(),
               .StartTask = [&](std::string, std::function<void()> fn) { task = std::move(fn); },
               .AppPort = port,
               .Clipboard = clip,
               .ClipboardClock = &clock});
  // StartTask above only stores the function, so start-up's background work runs here, on the
  // test's thread, and has ended before the first LAN command.
  task();

  ASSERT_THAT(lan->MakeLANSelfSigned(), IsOk());
  ASSERT_THAT(lan->CopyLANServerFingerprint(), IsOk());
  EXPECT_EQ(xclip(), port->Last().Server.Fingerprint);

  ASSERT_THAT(lan->GenerateLANServerToken(), IsOk());
  ASSERT_THAT(lan->CopyLANServerToken(), IsOk());
  const std::string token = xclip();
  // 43 characters of this alphabet are what 32 bytes take in unpadded URL-safe base64: 256 bits at
  // 6 a character, rounded up.
  EXPECT_THAT(token, ::testing::MatchesRegex("[A-Za-z0-9_-]{43}"));
  clock.Advance(59s);
  EXPECT_EQ(xclip(), token);
  // 59 s + 1 s reaches exactly the 60 s bound; the read before it shows that the token does not go
  // early.
  clock.Advance(1s);
  EXPECT_EQ(xclip(), "");
  stop();
}

}  // namespace
}  // namespace sonavel::startup
