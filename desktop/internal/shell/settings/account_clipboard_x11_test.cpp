// The link clipboard over the real X clipboard under Xvfb, read back with
// xclip: a copied link is there until its expiry, a link approved or
// rejected is taken off at once, and a text the user copied since stays.
// The copy-title shortcut without a copy hook reaches the same clipboard.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>

#include "framework/clipboard/clipboard.h"
#include "framework/testkit/xvfb.h"
#include "shell/settings/account_section.h"
#include "shell/fakes_test.h"
#include "shell/core/shell.h"
#include "testing/matchers.h"
#include "testing/peers.h"

namespace sonavel::shell {
namespace {

namespace fw = framework;
namespace testkit = framework::testkit;
using ::sonavel::testing::IsOk;
using namespace std::chrono_literals;

const base::WallTime kT0 = base::WallTime{} + 1'800'000'000s;

class LinkClipboardX11Test : public ::testing::Test {
 protected:
  void SetUp() override {
    SONAVEL_SKIP_UNLESS_PROGRAM("xclip");
    auto x = testkit::SharedXvfb();
    if (!x) GTEST_SKIP() << "cannot start Xvfb: " << x.error().Text();
    display_ = (*x)->Display();
    auto c = fw::clipboard::NewX11Clipboard({.display = display_});
    ASSERT_THAT(c, IsOk());
    x11_ = std::move(*c);
    clip_ = newLinkClipboard(x11_, &clock_);
  }

  // What another program reads from the clipboard; empty when nothing.
  std::string xclip() {
    auto r = ::sonavel::testing::RunProgram(
        {.argv = {"xclip", "-o", "-selection", "clipboard"}, .env = {{"DISPLAY", display_}}}, 20s);
    EXPECT_THAT(r, IsOk());
    return r && r->exitCode == 0 ? r->out : std::string();
  }

  // The user copies a text in another program; returns once it owns the
  // clipboard.
  ::sonavel::testing::ChildPeer userCopies(const std::string& text) {
    auto peer = ::sonavel::testing::ChildPeer::Start(
        {.argv = {"xclip", "-i", "-quiet", "-selection", "clipboard"},
         .env = {{"DISPLAY", display_}},
         .input = text},
        {.output = "Waiting for selection requests"});
    EXPECT_THAT(peer, IsOk());
    for (int i = 0; i < 1000 && xclip() != text; ++i) {
    }
    return std::move(*peer);
  }

  std::string display_;
  base::FakeClock clock_{kT0};
  std::shared_ptr<fw::clipboard::Clipboard> x11_;
  std::shared_ptr<linkClipboard> clip_;
};

TEST_F(LinkClipboardX11Test, CopiedUntilExpiryOrDecision) {
  const std::string link = "https://link.example/l#AAAAAAAAAAAAAAAAAAAAAA";
  ASSERT_TRUE(clip_->Copy(link, kT0 + 30s));
  EXPECT_EQ(xclip(), link);
  clock_.Advance(29s);
  EXPECT_EQ(xclip(), link);
  clock_.Advance(1s);
  EXPECT_EQ(xclip(), "");

  // Approving (Clear) takes it off at once.
  ASSERT_TRUE(clip_->Copy(link, clock_.Now() + 30s));
  EXPECT_EQ(xclip(), link);
  clip_->Clear();
  EXPECT_EQ(xclip(), "");

  // A text copied by hand meanwhile stays, at the decision and at expiry.
  ASSERT_TRUE(clip_->Copy(link, clock_.Now() + 30s));
  auto mine = userCopies("my own note");
  ASSERT_EQ(xclip(), "my own note");
  clip_->Clear();
  EXPECT_EQ(xclip(), "my own note");
  ASSERT_TRUE(clip_->Copy(link, clock_.Now() + 30s));
  auto mine2 = userCopies("another note");
  clock_.Advance(30s);
  EXPECT_EQ(xclip(), "another note");
}

TEST_F(LinkClipboardX11Test, TheCopiedTitleReachesTheClipboardOfTheDisplay) {
  // The framework clipboard follows $DISPLAY, as in the running program.
  const char* was = std::getenv("DISPLAY");
  const std::string before = was ? was : "";
  ::setenv("DISPLAY", display_.c_str(), 1);
  {
    testfakes::Faults faults;
    auto player = std::make_shared<testfakes::FakePlayer>();
    auto a = app::App::New({testfakes::St("cs_1", "One")}, player);
    auto sh = New(*a, {});
    player->Set(playback::State::kPlaying, "cs_1", 1);
    player->SetTitle("  Artist – Song  ");
    sh->copyTrack();
    EXPECT_EQ(xclip(), "Artist – Song");
    // Spaces only: what the clipboard holds stays.
    player->SetTitle("   ");
    sh->copyTrack();
    EXPECT_EQ(xclip(), "Artist – Song");
    player->SetTitle("Next");
    sh->copyTrack();
    EXPECT_EQ(xclip(), "Next");
    EXPECT_THAT(faults.Take(), ::testing::IsEmpty());
    sh.reset();
    a->Quit();
  }
  if (was) {
    ::setenv("DISPLAY", before.c_str(), 1);
  } else {
    ::unsetenv("DISPLAY");
  }
}

}  // namespace
}  // namespace sonavel::shell
