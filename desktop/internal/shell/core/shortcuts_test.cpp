// The global shortcut manager against a recording registrar and store.

#include "shell/core/shortcuts.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>

namespace sonavel::shell {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Grants every combination except those in refuse; held mirrors what is registered at the moment.
class fakeRegistrar final : public ShortcutRegistrar {
 public:
  base::Result<void> Register(std::string_view accel, std::function<void()>) override {
    if (refuse.contains(std::string(accel))) return base::Error::New("shortcuts: taken");
    held.insert(std::string(accel));
    return base::Ok();
  }
  void Unregister(std::string_view accel) override { held.erase(std::string(accel)); }
  std::set<std::string> refuse, held;
};

// Keeps writes apart from values, so a test can seed choices through values and still see exactly
// what the manager stored.
class fakeStore final : public SettingsStore {
 public:
  base::Result<void> SetSetting(std::string_view k, std::string_view v) override {
    writes.push_back(std::string(k) + "=" + std::string(v));
    values[std::string(k)] = std::string(v);
    return base::Ok();
  }
  std::map<std::string, std::string> Settings() override { return values; }
  std::map<std::string, std::string> values;
  std::vector<std::string> writes;
};

struct fixture {
  std::shared_ptr<fakeRegistrar> reg = std::make_shared<fakeRegistrar>();
  std::shared_ptr<fakeStore> store = std::make_shared<fakeStore>();
  int changes = 0;
  // The callback captures the fixture by address, so the fixture must outlive any use of the
  // manager. With empty operations every action's Run does nothing.
  std::shared_ptr<ShortcutManager> make() {
    auto m = std::make_shared<ShortcutManager>(reg, store, shortcutActions({}));
    m->OnChange = [this] { ++changes; };
    return m;
  }
};

TEST(Shortcuts, AFreshLibraryRegistersTheThreeDefaults) {
  fixture f;
  auto m = f.make();
  m->Start();
  EXPECT_THAT(f.reg->held, ElementsAre("Ctrl+Alt+F", "Ctrl+Alt+R", "Ctrl+Alt+Space"));
  // Start reports no change, even though it registered three combinations.
  EXPECT_EQ(f.changes, 0);
  auto rows = m->Rows();
  ASSERT_EQ(rows.size(), 12u);
  // Rows show a combination whether or not it is registered: five of the twelve actions have one,
  // which leaves seven empty.
  EXPECT_EQ(std::count_if(rows.begin(), rows.end(), [](auto& r) { return r.Keys.empty(); }), 7);
  EXPECT_EQ(m->Keys("search"), "Ctrl+Alt+F");
  // "next" has a combination but is off by default, and Keys, unlike Rows, hides one that is not
  // registered.
  EXPECT_EQ(m->Keys("next"), "");
}

TEST(Shortcuts, AStoredChoiceWinsOverTheDefault) {
  fixture f;
  // One choice turns on an action that is off by default, the other turns off one that is on; "F"
  // parses as false.
  f.store->values = {{"shortcut.next", "true"}, {"shortcut.search", "F"}};
  f.make()->Start();
  EXPECT_THAT(f.reg->held, ElementsAre("Ctrl+Alt+Down", "Ctrl+Alt+R", "Ctrl+Alt+Space"));
}

TEST(Shortcuts, ARefusedCombinationIsAConflictUntilSwitchedOff) {
  fixture f;
  f.reg->refuse = {"Ctrl+Alt+Space"};
  auto m = f.make();
  m->Start();
  auto rows = m->Rows();
  EXPECT_FALSE(rows[0].On);
  EXPECT_TRUE(rows[0].Conflict);
  EXPECT_EQ(m->Keys("playPause"), "");
  m->SetEnabled("playPause", true);  // refused again: nothing stored
  EXPECT_THAT(f.store->writes, IsEmpty());
  // Switching off clears the conflict and is stored, although the combination was never held.
  m->SetEnabled("playPause", false);
  EXPECT_THAT(f.store->writes, ElementsAre("shortcut.playPause=false"));
  EXPECT_FALSE(m->Rows()[0].Conflict);
  // One call for each SetEnabled, the refused one included; Start adds none.
  EXPECT_EQ(f.changes, 2);
}

TEST(Shortcuts, ActionsWithoutACombinationOrUnknownAreIgnored) {
  fixture f;
  auto m = f.make();
  // "volumeUp" exists but has no combination, while "nope" is not in the table; both return before
  // the store or OnChange is reached.
  m->SetEnabled("volumeUp", true);
  m->SetEnabled("nope", true);
  EXPECT_EQ(f.changes, 0);
  EXPECT_THAT(f.store->writes, IsEmpty());
}

TEST(Shortcuts, ReloadFollowsTheStoredChoices) {
  fixture f;
  auto m = f.make();
  m->Start();
  // "openPanel" was registered by Start and must be released, "previous" must be added, and the
  // two untouched defaults must stay held.
  f.store->values = {{"shortcut.openPanel", "false"}, {"shortcut.previous", "1"}};
  m->Reload();
  EXPECT_THAT(f.reg->held, ElementsAre("Ctrl+Alt+F", "Ctrl+Alt+Space", "Ctrl+Alt+Up"));
  // A single notice covers the whole reload, though two actions changed.
  EXPECT_EQ(f.changes, 1);
}

TEST(Shortcuts, StepsVolumeAndKeys) {
  EXPECT_EQ(stepChoice({"A", "B", "C"}, "C", +1), "A");
  EXPECT_EQ(stepChoice({"A", "B", "C"}, "A", -1), "C");
  // An unknown current station gives the first entry whatever the delta.
  EXPECT_EQ(stepChoice({"A", "B", "C"}, "X", +1), "A");
  EXPECT_EQ(stepChoice({}, "X", +1), "");
  EXPECT_DOUBLE_EQ(steppedVolume(0.33, 0.1), 0.43);
  EXPECT_EQ(displayKeys("linux", "CmdOrCtrl+Shift+Cmd+K"), "Ctrl+Shift+Ctrl+K");
  EXPECT_EQ(displayKeys("linux", "Ctrl+Alt+Space"), "Ctrl+Alt+Space");
  EXPECT_EQ(displayKeys("linux", ""), "");
}

}  // namespace
}  // namespace sonavel::shell
