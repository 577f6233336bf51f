// The Shell's LAN commands: without a LAN controller they do nothing; star
// toggles run one after the other on the write queue.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "shell/fakes_test.h"
#include "shell/lan/lan_fakes_test.h"
#include "shell/lan/lanbrowsestate.h"
#include "shell/core/shell.h"
#include "testing/matchers.h"

namespace sonavel::shell {
namespace {

using ::sonavel::testing::ErrorIs;
using ::sonavel::testing::IsOk;

// Runs the Shell's LAN calls against an App with a fake player, first with no LAN controller and
// then with one wired to an in-memory star store and a browse state. Star toggles reach the store
// through the Shell's write queue, so the test flushes that queue before it looks at the stars or
// the browse view. The store guards its list with a mutex, so queued writes and the test's reads
// may come from different threads.
class MemStars final : public LANStarStore {
 public:
  base::Result<void> AddLANStar(const library::LANStar& s) override {
    std::scoped_lock lock(mu);
    stars.push_back(s);
    return base::Ok();
  }
  std::vector<library::LANStar> LANStars() override {
    std::scoped_lock lock(mu);
    return stars;
  }
  base::Result<void> RemoveLANStar(const std::string& key, const std::string& kind,
                                   const std::string& id) override {
    std::scoped_lock lock(mu);
    std::erase_if(stars, [&](const library::LANStar& s) {
      return s.ServerKey == key && s.Kind == kind && s.ID == id;
    });
    return base::Ok();
  }
  std::mutex mu;
  std::vector<library::LANStar> stars;
};

class ShellLANCommandsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    app_ = app::App::New({testfakes::St("st_abc", "Abc")}, player_);
    shell_ = New(*app_, {});
  }
  // The Shell is built from `*app_`, so it goes first and the App quits after it.
  void TearDown() override {
    shell_.reset();
    app_->Quit();
  }
  std::shared_ptr<testfakes::FakePlayer> player_ = std::make_shared<testfakes::FakePlayer>();
  std::unique_ptr<app::App> app_;
  std::unique_ptr<Shell> shell_;
};

TEST_F(ShellLANCommandsTest, WithoutAControllerBrowsingDoesNothing) {
  shell_->LANOpenList("albums");
  shell_->LANLoadMore("albums");
  shell_->LANJump("albums", "A");
  shell_->LANPush("album", "al_x");
  shell_->LANLoadMorePage();
  shell_->LANPop();
  shell_->LANRetry();
  shell_->LANSearch("x");
  shell_->LANToggleStar("album", "al_x");
  // With no controller the trust answer still reports success; with one, the other test gets
  // ErrNoFingerprintToAccept for the same kind of call.
  EXPECT_THAT(shell_->LANTrust(true, "https://x", "ab"), IsOk());
}

TEST_F(ShellLANCommandsTest, TogglesRunInOrderOnTheWriteQueue) {
  auto stars = std::make_shared<MemStars>();
  auto browse = NewLANBrowseState({.Stars = stars});
  shell_->LAN = NewLANController({.Store = std::make_shared<testfakes::FakeStore>(),
                                  .Gate = netgate::Gate::New(),
                                  .Browse = browse});
  browse->Update(nullptr, "https://music.lan:8443", false, "unavailable", {});
  // A toggle passes only a kind and an id, so the title "Jazz" expected below has to come from
  // this row.
  browse->SetChannels({lanclient::Channel{.id = "ch_jazz", .name = "Jazz", .mode = "icy"}});
  shell_->LANToggleStar("channel", "ch_jazz");
  shell_->LANToggleStar("channel", "ch_jazz");
  // The first toggle adds the star and the second must see it and remove it. If both looked at the
  // list before either wrote, a star would be left over.
  shell_->writes().Flush();
  EXPECT_TRUE(stars->LANStars().empty());
  shell_->LANToggleStar("channel", "ch_jazz");
  shell_->writes().Flush();
  ASSERT_EQ(stars->LANStars().size(), 1u);
  EXPECT_EQ(stars->LANStars()[0].Title, "Jazz");
  EXPECT_EQ(browse->View()->My.Channels.size(), 1u);
  // The trust answer goes to the controller's hook.
  EXPECT_THAT(shell_->LANTrust(true, "https://music.lan:8443", "ab"),
              ErrorIs(app::ErrNoFingerprintToAccept));
}

}  // namespace
}  // namespace sonavel::shell
