// The LAN client page as a user meets it: the settings window on a private X
// server over the real LAN controller, driven by xdotool. The server is
// openssl's s_server with a certificate the player has never seen; the
// access token goes to gnome-keyring on a private session bus.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

#include "framework/app/application.h"
#include "framework/paint/png.h"
#include "framework/testkit/harness.h"
#include "framework/testkit/xvfb.h"
#include "lanclient/connection.h"
#include "platform/linux/secret_service.h"
#include "shell/lan/lan_fakes_test.h"
#include "shell/lan/lansettings.h"
#include "testing/matchers.h"
#include "testing/peers.h"
#include "testing/temp_dir.h"
#include "testing/xwindows.h"
#include "ui/settings.h"

namespace sonavel::shell {
namespace {

namespace fw = framework;
namespace testkit = framework::testkit;
using ::sonavel::testing::ChildPeer;
using ::sonavel::testing::IsOk;
using ::sonavel::testing::RunProgram;
using namespace std::chrono_literals;

// What the UI thread last drew: the screen rectangles of the keys the driver
// uses. The driver waits on changes of it.
struct shown {
  // Guards all the fields below: the UI thread writes them in track, the driver reads them inside
  // waitFor.
  std::mutex mu;
  std::condition_variable cv;
  std::map<std::string, fw::Rect> rects;
  std::map<std::string, fw::Rect> before;  // the frame before's
  std::string tokenText = "unset";         // the token field's text as of the last frame
  std::string serverText = "unset";        // the address field's
  bool serverErr = false;                  // an error line stands under it
  // Grows by one with each frame, so the driver can wait for a frame drawn after a certain moment.
  int frames = 0;
  // Set once by end; from then on each wait returns false.
  bool over = false;

  // Waits until the condition holds, and returns false on timeout or once the run is over, even if
  // the condition holds by then. The condition runs with the mutex held, so it must not call has,
  // gone or at, which would lock it again.
  template <class F>
  bool waitFor(F pred, std::chrono::seconds limit = 60s) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, limit, [&] { return over || pred(); }) && !over;
  }
  bool has(const std::string& k) {
    return waitFor([&] { return rects.count(k) > 0; });
  }
  // A key is gone when the last frame had no rectangle for it. Before the first frame that is true
  // of each key, so this means something just after the key has been seen.
  bool gone(const std::string& k) {
    return waitFor([&] { return rects.count(k) == 0; });
  }
  // Where to click `k`: its middle once two frames in a row drew it in the
  // same place (a page still gliding to the focus, or rows moving under a
  // line that came or went, would take the click elsewhere). Empty when it
  // never settled.
  std::vector<std::string> at(const std::string& k) {
    // Filled in by the condition when it succeeds. A button drawn at y 300, then 280, then 280
    // again is accepted on the third frame, with the point taken from that frame.
    fw::Point p;
    bool ok = waitFor([&] {
      auto now = rects.find(k), then = before.find(k);
      if (now == rects.end() || then == before.end()) return false;
      const fw::Rect& a = now->second;
      const fw::Rect& b = then->second;
      if (a.x != b.x || a.y != b.y || a.w != b.w || a.h != b.h) return false;
      p = a.Center();
      return true;
    });
    if (!ok) return {};
    return {std::to_string(int(p.x)), std::to_string(int(p.y))};
  }
  // Sets the flag with the mutex held, so a waiter between its check and its sleep cannot miss the
  // wake-up.
  void end() {
    std::scoped_lock lock(mu);
    over = true;
    cv.notify_all();
  }
};

// Runs on the UI thread at the end of each frame and hands the driver what was drawn. Rectangles
// are relative to the window, while xdotool clicks on the screen, so the window's position is
// added: a button at 30,40 in a window at 10,20 is recorded at 40,60.
void track(fw::app::Window& w, ui::Settings& set, shown& s) {
  // Just these keys are recorded. A step that clicks or waits for another key times out until the
  // key is added here.
  static const char* kKeys[] = {
      "lan-in-server",    "lan-test",         "lantrustyes",       "lantrustcancel",
      "lan-review",       "lan-pin",          "lan-in-token",      "lan-token-save",
      "lan-token-forget", "lan-result",       "lan-trust-dlg-box", "sec:library",
      "lan-conn-export",  "lan-export-qrbtn", "lan-export-qr",     "lan-export-save",
      "lan-export-close", "lan-conn-import",  "lan-import-yes",    "lan-export-dlg-box"};
  fw::ui::Interaction& in = w.Store().Extension<fw::ui::Interaction>();
  const fw::Point at = w.Position();
  std::scoped_lock lock(s.mu);
  // Moves the last frame's rectangles aside and starts empty, so a key without a rectangle in this
  // frame drops out. Both gone and the two-frame comparison in at depend on it.
  s.before = std::exchange(s.rects, {});
  for (const char* k : kKeys)
    if (auto r = in.LastRect(k)) s.rects[k] = {at.x + r->x, at.y + r->y, r->w, r->h};
  if (set.lan) {
    // Copies made on the UI thread, so the driver can compare the field texts under the mutex.
    s.tokenText = set.lan->fields["token"].val;
    s.serverText = set.lan->fields["server"].val;
    s.serverErr = bool(set.lan->errOf("server"));
  }
  ++s.frames;
  s.cv.notify_all();
}

// The SHA-256 fingerprint openssl gives the certificate, as 64 lower-case
// hex digits.
std::string opensslFingerprint(const std::filesystem::path& pem) {
  auto fp = RunProgram(
      {.argv = {"openssl", "x509", "-noout", "-fingerprint", "-sha256", "-in", pem.string()}});
  // Failure gives an empty string, which the caller's check for 64 digits catches.
  if (!fp || fp->exitCode != 0) return {};
  std::string out;
  // Starts after the equals sign, so letters of the label are not taken for hex digits, and drops
  // the colons: "Fingerprint=AB:CD" gives "abcd". The 32 bytes of SHA-256 make 64 digits.
  for (char c : fp->out.substr(fp->out.find('=') + 1))
    if (std::isxdigit(static_cast<unsigned char>(c)))
      out.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  return out;
}

class LANSettingsWindowX11 : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_THAT(testkit::PinFonts(), IsOk());
    auto x = testkit::SharedXvfb();
    // A machine without an X server or one of the programs below skips the test and does not fail
    // it.
    if (!x) GTEST_SKIP() << "cannot start Xvfb: " << x.error().Text();
    SONAVEL_SKIP_UNLESS_PROGRAM("xdotool");
    SONAVEL_SKIP_UNLESS_PROGRAM("openssl");
    SONAVEL_SKIP_UNLESS_PROGRAM("dbus-daemon");
    SONAVEL_SKIP_UNLESS_PROGRAM("gnome-keyring-daemon");
    SONAVEL_SKIP_UNLESS_PROGRAM("secret-tool");
    SONAVEL_SKIP_UNLESS_PROGRAM("gdbus");
    SONAVEL_SKIP_UNLESS_PROGRAM("zbarimg");
    display_ = (*x)->Display();
    setenv("NO_AT_BRIDGE", "1", 1);
    setenv("LANG", "en_US.UTF-8", 1);
  }
  // Each xdotool call gets 20 seconds, so a search for a window that never appears ends with an
  // error and does not hang the driver.
  base::Result<sonavel::testing::ProgramResult> xdo(std::vector<std::string> args) {
    return sonavel::testing::Xdo(display_, std::move(args), 20s);
  }
  std::string display_;
};

TEST_F(LANSettingsWindowX11, TestTrustAndTokenThroughTheWindow) {
  ::sonavel::testing::TempDir dir;
  // The server: a self-signed certificate the player does not know.
  ASSERT_TRUE(RunProgram({.argv = {"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                                   "ec_paramgen_curve:P-256", "-nodes", "-keyout",
                                   (dir / "k.pem").string(), "-out", (dir / "c.pem").string(),
                                   "-days", "2", "-subj", "/CN=nas.local"}})
                  .has_value());
  // Worked out by openssl and not by the player's code, so the later comparisons with the offered
  // and the pinned fingerprint are independent.
  const std::string fp = opensslFingerprint(dir / "c.pem");
  ASSERT_EQ(fp.size(), 64u);
  const uint16_t port = ::sonavel::testing::FreePort();
  auto server = ChildPeer::Start(
      {.argv = {"openssl", "s_server", "-accept", "127.0.0.1:" + std::to_string(port), "-cert",
                (dir / "c.pem").string(), "-key", (dir / "k.pem").string(), "-www"}},
      {.port = port});
  ASSERT_THAT(server, IsOk());

  // The secret store: gnome-keyring on a private bus, with its own home.
  auto bus = ::sonavel::testing::DbusSession::Start();
  ASSERT_THAT(bus, IsOk());
  // Given to the keyring daemon, to gdbus and to secret-tool, so all three meet on the private bus
  // and the user's own keyring is left alone.
  const std::vector<std::pair<std::string, std::string>> env = {
      {"DBUS_SESSION_BUS_ADDRESS", bus->Address()},
      {"HOME", dir.Path().string()},
      {"XDG_DATA_HOME", (dir / "data").string()},
      {"XDG_RUNTIME_DIR", dir.MakeDir("run").string()}};
  // With --unlock the daemon reads the keyring password from its input; the single newline answers
  // it, so no prompt blocks the test.
  auto keyring = ChildPeer::Start(
      {.argv = {"gnome-keyring-daemon", "--foreground", "--unlock", "--components=secrets"},
       .env = env,
       .input = "\n"});
  ASSERT_THAT(keyring, IsOk());
  // A running daemon need not be on the bus yet, so this waits for its service name. The outer
  // limit of 90 seconds is longer than gdbus's own 60, so gdbus gives up first.
  auto up = RunProgram(
      {.argv = {"gdbus", "wait", "--session", "--timeout", "60", "org.freedesktop.secrets"},
       .env = env},
      90s);
  ASSERT_TRUE(up && up->exitCode == 0) << keyring->Stderr();
  // Declared ahead of the controller, which receives its address, so it is destroyed after it.
  platform::linux::SecretService secrets;
  secrets.BusAddress = bus->Address();

  // The real controller; its settings reach the window through the App port.
  auto store = std::make_shared<testfakes::FakeStore>();
  auto appPort = std::make_shared<testfakes::FakeApp>();
  // Stand-ins for the desktop's file dialogs: the save dialog answers a
  // path in the test's folder, the open dialog the file saved there.
  const std::filesystem::path saved = dir / "out" / "den.sonavel-lan";
  auto lan = NewLANController(
      {.Store = store,
       .Secrets = &secrets,
       .Gate = netgate::Gate::New(),
       .App = appPort,
       .OpenDialog = [saved](const std::string&, bool) -> base::Result<std::vector<std::string>> {
         return std::vector<std::string>{saved.string()};
       },
       .SaveDialog = [saved](const std::string&, const std::string&) -> base::Result<std::string> {
         return saved.string();
       }});
  lan->Load();
  auto stopLoop = lan->StartConnection(
      base::Context::Background(),
      {.Sleep = [](const base::Context& ctx, std::chrono::nanoseconds, base::Queue<bool>&) {
        // Ignores the given time and waits for the end of the context, so no timed round of the
        // connection loop falls between the driver's steps.
        ctx.Wait();
        return false;
      }});

  struct plainCmds : ui::SettingsCommands {
    void SetBool(const std::string&, bool) override {}
    void SetChoice(const std::string&, const std::string&) override {}
  } sc;
  ui::Settings set([] { return ui::SettingsModel{}; }, &sc);
  // Closes the circle the driver relies on: the page sends its commands to the controller, the
  // controller publishes to the App port, and the page draws the port's last model.
  set.WithLAN([&] { return appPort->Last(); }, lan.get());
  set.Open("library");

  // Scale 1 keeps the view's units equal to screen pixels, on which the sums in track and
  // xdotool's coordinates depend.
  auto created = fw::app::Application::Create({.scale = 1, .persistPlacements = false});
  ASSERT_THAT(created, IsOk());
  fw::app::Application& a = **created;
  a.SetLanguage("en");
  shown s;
  fw::app::Window* win = nullptr;
  // Posted work runs on the UI thread once Run has started. A failed assertion leaves just this
  // function; with no window the driver's search fails, and it quits with no steps recorded.
  a.Post([&] {
    auto w = a.CreateWindow({.title = "Settings", .size = {720, 760}});
    ASSERT_THAT(w, IsOk());
    win = *w;
    set.redraw = [&a, id = win->Id()] { a.Invalidate(id); };
    win->SetView([&](fw::ui::Ctx& c) {
      // The page is drawn first and recorded afterwards, so the rectangles belong to this frame.
      set.View(c);
      track(*win, set, s);
      // Keeps frames coming when nothing changes. The driver's waits are woken by frames, and at
      // needs two equal ones in a row, so a still page would otherwise leave it waiting.
      c.RequestFrameAfter(100ms);
    });
    win->Show();
    win->Invalidate();
  });
  // Written by the driver alone and read after it has been joined, so it needs no lock; the same
  // goes for the pictures.
  std::vector<std::string> steps;
  std::map<std::string, fw::image::Bitmap> shots;
  // Returns false when the key never settled or xdotool failed. Moving and clicking go in one
  // call, so nothing comes between them.
  auto click = [&](const std::string& k) {
    auto p = s.at(k);
    if (p.empty()) return false;
    return bool(xdo({"mousemove", p[0], p[1], "click", "1"}));
  };
  // Waits for what the controller has published, which may come before the window has drawn it.
  // Steps that need the picture also wait on the frames.
  auto model = [&](auto pred) {
    return appPort->WaitFor([&](testfakes::FakeApp& f) { return pred(f.last.Client); });
  };
  auto shot = [&](const std::string& name) {
    if (auto b = testkit::Screenshot(display_, win->NativeHandle())) shots[name] = *b;
  };
  const std::string token(43, 'k');
  // Asks the keyring through another program than the code under test. Empty means no such entry,
  // as secret-tool exits with an error when a lookup finds nothing.
  auto keyringToken = [&] {
    auto r =
        RunProgram({.argv = {"secret-tool", "lookup", "xdg:schema", "app.sonavel.Sonavel.Secret",
                             "service", "app.sonavel.Sonavel.lan", "account", "access-token"},
                    .env = env});
    return r && r->exitCode == 0 ? r->out : std::string();
  };
  // Needs its own thread because Run holds the main one. Each failed step quits at once, so the
  // list of steps ends at the last one that worked and shows where the run stopped.
  std::thread driver([&] {
    auto quit = [&] { a.Post([&] { a.Quit(0); }); };
    if (!xdo({"search", "--sync", "--onlyvisible", "--name", "^Settings$"})) return quit();
    // A bad address is refused and stays in the field under the error.
    if (!click("lan-in-server")) return quit();
    // The result is ignored because the wait below judges the outcome by the field's text and its
    // error.
    base::Ignore(xdo({"type", "bad host!"}));
    base::Ignore(xdo({"key", "Return"}));
    if (!s.waitFor([&] {
          return base::Is(set.lan->errOf("server"), app::ErrLANValueNotValid) &&
                 s.serverText == "bad host!";
        }))
      return quit();
    shot("refused");
    steps.push_back("refused");
    // Clears the refused text first; otherwise the new address would be typed onto the end of it.
    base::Ignore(xdo({"key", "ctrl+a", "BackSpace"}));
    base::Ignore(xdo({"type", "127.0.0.1:" + std::to_string(port)}));
    base::Ignore(xdo({"key", "Return"}));
    const std::string want = "https://127.0.0.1:" + std::to_string(port);
    if (!model([&](const app::LANClientSettings& c) { return c.Server == want; })) return quit();
    // The error line goes and the rows below move up: wait for a frame
    // drawn without it before clicking them.
    {
      // Zero means no frame without the error line has been seen yet. If the line is first missing
      // in frame 12, the wait ends at frame 13.
      int after = 0;
      if (!s.waitFor([&] {
            if (s.serverErr) return false;
            if (after == 0) after = s.frames;
            return s.frames > after;
          }))
        return quit();
    }
    steps.push_back("address");
    if (!click("lan-test") || !s.has("lantrustyes")) return quit();
    // The fingerprint offered to the user must be the one openssl gave for the server's
    // certificate.
    if (!model([&](const app::LANClientSettings& c) { return c.PendingFingerprint == fp; }))
      return quit();
    steps.push_back("trust offered");
    shot("trust");
    // Escape closes the sheet without accepting or losing the offer: the review button must bring
    // the same question back.
    base::Ignore(xdo({"key", "Escape"}));
    if (!s.gone("lantrustyes") || !click("lan-review") || !s.has("lantrustyes")) return quit();
    steps.push_back("reviewed");
    if (!click("lantrustyes") ||
        !model([&](const app::LANClientSettings& c) { return c.Pin == fp; }) || !s.has("lan-pin"))
      return quit();
    steps.push_back("pinned");
    shot("pinned");
    // The connection as a QR code, read back by zbarimg from the screen.
    if (!click("lan-conn-export") || !click("lan-export-qrbtn") || !s.has("lan-export-qr"))
      return quit();
    shot("qr");
    {
      // Checks the code from the pixels on the screen: the screenshot goes to a file, zbarimg
      // decodes it, and the player's own parser must find the same server and fingerprint in the
      // text.
      const std::filesystem::path png = dir / "qr.png";
      if (!fw::paint::WritePng(shots["qr"], png.string())) return quit();
      auto read = RunProgram({.argv = {"zbarimg", "--raw", "-q", png.string()}});
      if (!read || read->exitCode != 0) return quit();
      std::string text = read->out;
      while (!text.empty() && text.back() == '\n') text.pop_back();
      auto conn = lanclient::ParseConnection(text);
      if (!conn || conn->Server != want || conn->TLSFingerprint != fp) return quit();
    }
    steps.push_back("qr read");
    // Saved to a file (0600), then imported and confirmed.
    if (!click("lan-export-save") || !s.waitFor([&] { return std::filesystem::exists(saved); }))
      return quit();
    // Masks the mode down to the permission bits and compares it exactly, so an extra right for
    // group or others fails as surely as a missing one for the owner.
    if ((std::filesystem::status(saved).permissions() & std::filesystem::perms::all) !=
        (std::filesystem::perms::owner_read | std::filesystem::perms::owner_write))
      return quit();
    steps.push_back("file saved");
    // The driver knows where a key was drawn and not what lies over it, so the dialog has to be
    // gone before the page is clicked again.
    if (!click("lan-export-close") || !s.gone("lan-export-dlg-box")) return quit();
    if (!click("lan-conn-import") || !s.has("lan-import-yes")) return quit();
    shot("import");
    if (!click("lan-import-yes") || !s.gone("lan-import-yes") ||
        !model([](const app::LANClientSettings& c) { return c.Import == nullptr; }))
      return quit();
    steps.push_back("imported");
    if (!click("lan-in-token")) return quit();
    base::Ignore(xdo({"type", token}));
    // xdotool returns when the keys are sent, not when they are drawn. Saving before the whole
    // token is in the field would send a part of it. The field then empties, and the model says a
    // token is set.
    if (!s.waitFor([&] { return s.tokenText == token; }) || !click("lan-token-save") ||
        !s.waitFor([&] { return s.tokenText.empty(); }) ||
        !model([](const app::LANClientSettings& c) { return c.TokenSet; }) ||
        !s.has("lan-token-forget"))
      return quit();
    steps.push_back("token saved");
    if (keyringToken() != token) return quit();
    steps.push_back("in keyring");
    shot("token");
    if (!click("lan-token-forget") ||
        !model([](const app::LANClientSettings& c) { return !c.TokenSet; }))
      return quit();
    steps.push_back("token forgotten");
    quit();
  });
  // Ends a run that hangs after 180 seconds.
  std::jthread dog([&](std::stop_token st) {
    std::mutex mu;
    std::condition_variable_any cv;
    std::unique_lock lock(mu);
    // The condition is always false, so the wait ends by timeout or by a stop request and returns
    // false either way; the second test tells them apart. On timeout the driver's waits are
    // released before the application quits.
    if (!cv.wait_for(lock, st, 180s, [] { return false; }) && !st.stop_requested()) {
      s.end();
      a.Quit(99);
    }
  });
  a.Run();
  // Run may have ended while the driver still waits for a frame that will not come. Releasing it
  // first keeps the join from sitting out the rest of that wait.
  s.end();
  driver.join();
  dog.request_stop();
  // Lets the page finish its outstanding work while the controller's loop and the objects it uses
  // are still there.
  set.lan->waitIdle();
  stopLoop();

  EXPECT_THAT(steps, ::testing::ElementsAre("refused", "address", "trust offered", "reviewed",
                                            "pinned", "qr read", "file saved", "imported",
                                            "token saved", "in keyring", "token forgotten"));
  EXPECT_EQ(keyringToken(), "");  // "Forget token" removed it
  // The pictures are written after a failed run too, as the expectations above do not end the
  // test; they show how far the window got.
  std::filesystem::path out = std::filesystem::path(SONAVEL_BINARY_DIR) / "lan-settings-shots";
  std::filesystem::create_directories(out);
  for (auto& [name, b] : shots)
    base::Ignore(fw::paint::WritePng(b, (out / (name + ".png")).string()));
}

}  // namespace
}  // namespace sonavel::shell
