// Station shares through the object start-up makes: the name and link on
// the X clipboard of a private X server (read back with xclip) and the
// notice, in the shown language, on a recording notification server of a
// private session bus.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>

#include "base/dbus/connection.h"
#include "desktop/cmd/sonavel/shell_wiring.h"
#include "framework/testkit/notify_server.h"
#include "framework/testkit/xvfb.h"
#include "testing/peers.h"
#include "testing/temp_dir.h"

namespace sonavel::startup {
namespace {

// One share object serves all the rows: the locale and the promise are reached by reference and
// changed before each share.
TEST(ShareWiring, ClipboardAndNoticeInTheShownLanguage) {
  SONAVEL_SKIP_UNLESS_PROGRAM("xclip");
  SONAVEL_SKIP_UNLESS_PROGRAM("dbus-daemon");
  auto x = framework::testkit::Xvfb::Start({.width = 320, .height = 240});
  if (!x) GTEST_SKIP() << x.error().Text();
  auto clip = framework::clipboard::NewX11Clipboard({.display = x->Display()});
  ASSERT_TRUE(clip) << clip.error().Text();
  auto bus = testing::DbusSession::Start();
  ASSERT_TRUE(bus) << bus.error().Text();
  auto conn = base::dbus::Connection::OpenAddress(bus->Address());
  ASSERT_TRUE(conn) << conn.error().Text();
  auto srv = framework::testkit::NotificationServer::Start(bus->Address());
  ASSERT_TRUE(srv) << srv.error().Text();
  auto n = framework::notify::NewDesktopNotifier({.bus = &*conn});
  ASSERT_TRUE(n) << n.error().Text();

  testing::TempDir cache;
  std::string locale;
  std::promise<void>* shown = nullptr;
  auto share = newStationSharing(
      {.CacheDir = [&]() -> base::Result<std::filesystem::path> { return cache.Path(); },
       .Post =
           [&](std::function<void()> fn) {
             fn();
             // Set after fn has run, so the wait in the loop ends only when the posted work is
             // done. A promise takes one value: a second post for the same share would throw
             // std::future_error here.
             shown->set_value();
           },
       .Clipboard = std::move(*clip),
       .Notifier = std::move(*n),
       .Locale = [&] { return locale; }});

  struct row {
    std::string locale, name, clipboard, title;
  };
  const std::string link = "https://sonavel.example/s/st_9";
  size_t seen = 0;
  // A name is trimmed and put on a line above the link; an empty name leaves the link alone, with
  // no blank first line.
  for (const row& r : std::vector<row>{
           {"zh_CN", "Jazz FM", "Jazz FM\n" + link, "已复制电台链接"},
           {"ko_KR", "", link, "방송국 링크를 복사했습니다"},
           {"en_GB", " Radio 1 ", "Radio 1\n" + link, "Station link copied"},
       }) {
    std::promise<void> done;
    shown = &done;
    locale = r.locale;
    share->ShareStation(r.name, link, "");
    done.get_future().get();
    // An X selection is served by the client that owns it, so xclip gets its text from the
    // clipboard inside share, which must still be alive.
    auto out = testing::RunProgram(
        {.argv = {"xclip", "-o", "-selection", "clipboard"}, .env = {{"DISPLAY", x->Display()}}});
    ASSERT_TRUE(out) << out.error().Text();
    EXPECT_EQ(out->out, r.clipboard) << r.locale;
    std::vector<base::dbus::Message> notes;
    for (const auto& m : (*srv)->Calls())
      if (m.member == "Notify") notes.push_back(m);
    // The server's record is not cleared between rows, so they expect 1, 2 and 3 Notify calls in
    // turn.
    ASSERT_EQ(notes.size(), seen + 1);
    // In the desktop notification interface, argument 0 of Notify is the application's name and
    // argument 3 the summary.
    EXPECT_EQ(notes.back().args[0].AsString(), "Sonavel");
    EXPECT_EQ(notes.back().args[3].AsString(), r.title) << r.locale;
    ++seen;
  }
  // A link that may not be shared does nothing at all.
  share->ShareStation("Bad", "http://sonavel.example/s/st_9", "");
  share->ShareStation("Bad", "https://user@sonavel.example/s/st_9", "");
  auto out = testing::RunProgram(
      {.argv = {"xclip", "-o", "-selection", "clipboard"}, .env = {{"DISPLAY", x->Display()}}});
  ASSERT_TRUE(out) << out.error().Text();
  // Still the text of the last row, so neither refused link reached the clipboard.
  EXPECT_EQ(out->out, "Radio 1\n" + link);
}

}  // namespace
}  // namespace sonavel::startup
