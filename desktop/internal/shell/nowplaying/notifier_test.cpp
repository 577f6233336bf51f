// The track notifier against a recording desktop.

#include "shell/nowplaying/notifier.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace sonavel::shell {
namespace {

namespace notify = framework::notify;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// A desktop that records what it is asked to do. A set answer makes the show callback fail with
// that error; an empty one means success.
struct desktop {
  std::vector<std::string> shown, closed;
  std::function<void()> lastClick;
  base::Error answer;
  int opened = 0;

  // The callbacks capture this, so the desktop must outlive the notifier; the tests declare d
  // before n, which destroys n first.
  std::shared_ptr<systemNotifier> notifier(std::shared_ptr<Prefs> prefs) {
    return std::make_shared<systemNotifier>(
        prefs,
        [this](const notify::Notification& n, std::function<void()> click) -> base::Result<void> {
          // A refused notice returns before the recording, so shown holds only accepted ones.
          if (answer) return answer;
          shown.push_back(n.id + "|" + n.title + "|" + n.body + (n.silent ? "|silent" : ""));
          lastClick = std::move(click);
          return base::Ok();
        },
        [this](std::string_view id) { closed.emplace_back(id); }, [this] { ++opened; });
  }
};

plugins::nowplaying::Notice notice(std::string id, std::string body = "Artist\nRadio") {
  return {.ID = std::move(id), .Group = "st", .Title = "Song", .Body = std::move(body)};
}

TEST(Notifier, OneNotificationOnScreenAndAClickOpensThePanel) {
  desktop d;
  auto n = d.notifier(std::make_shared<Prefs>());
  ASSERT_TRUE(n->Notify(notice("st:1")).has_value());
  EXPECT_THAT(d.closed, IsEmpty());  // the first of a run closes nothing
  ASSERT_TRUE(n->Notify(notice("st:2")).has_value());
  EXPECT_THAT(d.closed, ElementsAre("st:1"));
  ASSERT_TRUE(n->Notify(notice("st:2")).has_value());  // the same: shown again, nothing closed
  EXPECT_THAT(d.closed, ElementsAre("st:1"));
  EXPECT_THAT(d.shown,
              ElementsAre("st:1|Song|Artist\nRadio|silent", "st:2|Song|Artist\nRadio|silent",
                          "st:2|Song|Artist\nRadio|silent"));
  // The stored click belongs to the third showing; it runs the openPanel callback, which counts in
  // opened.
  d.lastClick();
  EXPECT_EQ(d.opened, 1);
}

TEST(Notifier, BodyMarkupIsEscapedOnLinuxOnly) {
  // The last part is already escaped on input. Its ampersand is escaped once more, since
  // noticeBody takes the body as plain text.
  EXPECT_EQ(noticeBody("linux", "A & B <i>x</i> &amp;"),
            "A &amp; B &lt;i&gt;x&lt;/i&gt; &amp;amp;");
  EXPECT_EQ(noticeBody("darwin", "A & B"), "A & B");
}

TEST(Notifier, ARefusingDesktopTurnsTrackNotificationsOff) {
  desktop d;
  auto prefs = std::make_shared<Prefs>();
  prefs->SetNotifyOnTrack(true);
  std::vector<std::string> sets;
  // Registered after the preference was switched on, so sets counts only the notifier's own write.
  prefs->OnSet([&](std::string_view key, bool on) {
    sets.push_back(std::string(key) + "=" + (on ? "1" : "0"));
  });
  auto n = d.notifier(prefs);
  d.answer = notify::ErrNotAllowed;
  EXPECT_TRUE(n->Notify(notice("st:1")).has_value());
  EXPECT_FALSE(prefs->NotifyOnTrack());
  EXPECT_EQ(sets.size(), 1u);

  d.answer = notify::ErrNotSupported;  // no notification service: nothing, no error
  EXPECT_TRUE(n->Notify(notice("st:2")).has_value());
  // Covers both answers so far: neither st:1 nor st:2 was recorded.
  EXPECT_THAT(d.shown, IsEmpty());

  // An error other than the two known answers comes back to the caller as a failure.
  d.answer = base::Error::New("bus: broken");
  EXPECT_FALSE(n->Notify(notice("st:3")).has_value());
}

}  // namespace
}  // namespace sonavel::shell
