// The LAN player's controls and side page on the headless harness.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ui/lan_library.h"
#include "ui/lan_test_support.h"

namespace sonavel::ui {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testsupport::LANCommands;
using testsupport::Track;

// Calls the LAN star button, channel toggle, next line and side page one at a time, and checks
// their keys, labels and recorded commands. StepCmds writes the queue steps as text into the same
// log as the browser recorder, and PlayerCommands adds the channel recorder, so a test compares
// one ordered list of calls. A test edits the rig's view, model and queue, runs a screen method
// inside a frame, then finds or clicks items by key. Rigs over a bare FakeCommands show what
// remains on screen without the LAN capabilities.
struct StepCmds : testsupport::RecLANBrowser, lanStepCmds, lanUpNextCmds, lanResumeCmd {
  void LANNext() override { calls.push_back("LANNext"); }
  void LANPrevious() override { calls.push_back("LANPrevious"); }
  void LANRemoveUpNext(int i) override { calls.push_back("LANRemoveUpNext " + std::to_string(i)); }
  void LANClearUpNext() override { calls.push_back("LANClearUpNext"); }
  void ResumeLANQueue() override { calls.push_back("ResumeLANQueue"); }
};
using PlayerCommands = testsupport::Commanded<StepCmds, testsupport::RecLANChannel>;

// Builds one frame that runs `step` with the rig's panel and LAN screens.
struct Rig : testsupport::PanelRig {
  explicit Rig(Commands* cmd) : PanelRig(cmd) {
    // Each read copies `view`, so an edit between two runs shows up in the next frame without
    // changing a snapshot already handed out.
    panel.LAN = [this] { return std::make_shared<const app::LANView>(view); };
    lan = std::make_shared<app::LANModel>();
  }
  // The harness keeps the view for its clicks, so the step lives here.
  void Run(std::function<void(lanScreens&, frame&)> step) {
    // The model shares this pointer, so a test changes `r.lan` in place and runs again.
    model.LAN = lan;
    // A later click may run the stored step again, so the locals it captures by reference must
    // outlive the clicks, not just this call.
    step_ = std::move(step);
    h.Build([this](tk::Ctx& c) {
      frame f = testsupport::MakeFrame(c, model, BasePalette(false));
      // The frame lives on this lambda's stack. The pointer is valid during the step and is
      // cleared after it, so nothing keeps the address of a dead frame.
      panel.cur = &f;
      step_(static_cast<lanScreens&>(*panel.screens), f);
      panel.cur = nullptr;
    });
  }
  std::function<void(lanScreens&, frame&)> step_;
  app::LANView view;
  std::shared_ptr<app::LANModel> lan;
};

// Covers three states: content that is not LAN returns false and draws nothing, a starred track
// offers removal, and a channel without the browser capability is drawn but disabled.
TEST(LanPlayerTest, StarByContent) {
  PlayerCommands cmd;
  Rig r(&cmd);
  bool drawn = true;
  r.Run([&](lanScreens& s, frame& f) { drawn = s.lanStarButton(r.panel, f, "st", 36); });
  EXPECT_FALSE(drawn) << "a catalog station keeps its own star";

  r.model.Playback.Kind = playback::ContentKind::kLanTrack;
  r.model.Playback.Track = Track("t1", "Song");
  // The playing track's id is among the starred tracks, which is what the removal label below
  // depends on.
  r.view.My.Tracks = {{.Track = Track("t1", "Song")}};
  r.Run([&](lanScreens& s, frame& f) { drawn = s.lanStarButton(r.panel, f, "st", 36); });
  EXPECT_TRUE(drawn);
  EXPECT_EQ(r.Find("st").Label(), "Remove from favorites");
  r.h.Click("st");
  EXPECT_THAT(cmd.calls, ElementsAre("LANToggleStar track t1"));

  testsupport::FakeCommands bare;  // no LANBrowser: drawn, disabled
  // Commands are bound when a rig is built, so the bare set needs a rig of its own.
  Rig b(&bare);
  b.model.Playback.Kind = playback::ContentKind::kLanChannel;
  b.model.Playback.Channel.ID = "ch_a";
  b.Run([&](lanScreens& s, frame& f) { drawn = s.lanStarButton(b.panel, f, "st", 36); });
  EXPECT_TRUE(drawn);
  EXPECT_TRUE(b.Find("st").Disabled());
  EXPECT_EQ(b.Find("st").Label(), "Add to favorites");
}

TEST(LanPlayerTest, ChannelToggleAndNextLine) {
  using playback::State;
  struct Case {
    State st;
    std::string want;
  };
  // Paused and idle start the channel. Buffering and reconnecting count as already playing, so the
  // same button stops it.
  for (const Case& c : std::vector<Case>{{State::kPaused, "PlayLANChannel ch_a Jazz icy"},
                                         {State::kIdle, "PlayLANChannel ch_a Jazz icy"},
                                         {State::kBuffering, "StopLANChannel"},
                                         {State::kReconnecting, "StopLANChannel"}}) {
    // Fresh commands for each state keep the log to one call, which the exact match below needs.
    PlayerCommands cmd;
    Rig r(&cmd);
    r.model.Playback.Kind = playback::ContentKind::kLanChannel;
    r.model.Playback.Channel = {.ID = "ch_a", .Name = "Jazz", .Mode = "icy"};
    r.model.Playback.State = c.st;
    auto& s = static_cast<lanScreens&>(*r.panel.screens);
    EXPECT_TRUE(s.lanChannelToggle(r.panel, r.model));
    EXPECT_THAT(cmd.calls, ElementsAre(c.want)) << int(c.st);
  }
  PlayerCommands cmd;
  Rig r(&cmd);
  auto& s = static_cast<lanScreens&>(*r.panel.screens);
  EXPECT_FALSE(s.lanChannelToggle(r.panel, r.model)) << "a station: the panel's own toggle";
  r.model.Playback.Kind = playback::ContentKind::kLanChannel;
  // Starts as a value the method would not return, so the empty result is proven to have been
  // written.
  std::string line = "x";
  r.Run([&](lanScreens& ls, frame& f) { line = ls.lanNextLine(r.panel, f); });
  EXPECT_EQ(line, "");
  // With two titles queued, the line names the first. It has no artist, so no dash is drawn; the
  // next case has one and gives "Band — Green".
  r.model.Playback.Channel.Next = {Track("t9", "Blue"), Track("t8", "Green", "Band")};
  r.Run([&](lanScreens& ls, frame& f) { line = ls.lanNextLine(r.panel, f); });
  EXPECT_EQ(line, "Next: Blue");
  r.model.Playback.Channel.Next = {Track("t8", "Green", "Band")};
  r.Run([&](lanScreens& ls, frame& f) { line = ls.lanNextLine(r.panel, f); });
  EXPECT_EQ(line, "Next: Band — Green");
}

TEST(LanPlayerTest, SidePageOfATrack) {
  PlayerCommands cmd;
  Rig r(&cmd);
  r.model.Playback.Kind = playback::ContentKind::kLanTrack;
  r.lan->Queue.Context.Title = "Kind of Blue";
  r.lan->Queue.UpNext = {Track("u0", "One", "A"), Track("u1", "Two"), Track("u2", "Three", "C")};
  // Eight rows, n0 to n7, so that finding `lannext:7` proves this list is not cut at five like a
  // channel's.
  for (int i = 0; i < 8; ++i) r.lan->Queue.Next.push_back(Track("n" + std::to_string(i), "N"));
  bool drawn = false;
  r.Run([&](lanScreens& s, frame& f) { drawn = s.lanSide(r.panel, f); });
  EXPECT_TRUE(drawn);
  EXPECT_TRUE(r.Has("lanupnextclear"));
  EXPECT_EQ(r.Find("lanup:1:rm").Label(), "Remove from queue: Two");
  EXPECT_EQ(r.Find("lanup:1").Label(), "Two") << "no artist: the title alone";
  EXPECT_EQ(r.Find("lanup:0").Label(), "A — One");
  EXPECT_TRUE(r.Has("lannext:7"));
  EXPECT_FALSE(r.Has("lannext:0:rm"));
  EXPECT_FALSE(r.h.ByLabel("Next from «Kind of Blue»").empty());
  // The recorder does not change the queue, so the rows and the clear button are still there for
  // the second click.
  r.h.Click("lanup:1:rm");
  r.h.Click("lanupnextclear");
  EXPECT_THAT(cmd.calls, ElementsAre("LANRemoveUpNext 1", "LANClearUpNext"));

  testsupport::FakeCommands bare;
  Rig b(&bare);
  b.model.Playback.Kind = playback::ContentKind::kLanTrack;
  // Without the up-next capability the rows are still listed, but the remove and clear buttons are
  // left out.
  b.lan->Queue.UpNext = {Track("u0", "One")};
  b.Run([&](lanScreens& s, frame& f) { s.lanSide(b.panel, f); });
  EXPECT_TRUE(b.Has("lanup:0"));
  EXPECT_FALSE(b.Has("lanupnextclear"));
  EXPECT_FALSE(b.Has("lanup:0:rm"));
}

TEST(LanPlayerTest, SidePageOfAChannel) {
  PlayerCommands cmd;
  Rig r(&cmd);
  r.model.Playback.Kind = playback::ContentKind::kLanChannel;
  // Three more titles than the page shows: indexes 0 to 4 appear and 5 does not.
  for (int i = 0; i < 8; ++i) {
    r.model.Playback.Channel.Next.push_back(Track("c" + std::to_string(i), "Up"));
  }
  r.Run([&](lanScreens& s, frame& f) { s.lanSide(r.panel, f); });
  EXPECT_TRUE(r.Has("lanchnext:4"));
  EXPECT_FALSE(r.Has("lanchnext:5")) << "five at most";
  EXPECT_FALSE(r.Has("lanpaused"));

  // A paused count above zero makes the page show the paused queue in place of the channel's own
  // titles, so `lanchnext:0` goes away.
  r.lan->Paused.Count = 12;
  // The heading takes its title from the paused context; the live queue's context is left unset
  // here.
  r.lan->Paused.Context.Title = "Paused album";
  r.lan->Queue.UpNext = {Track("u0", "One")};
  r.lan->Queue.Next = {Track("n0", "Two")};
  r.Run([&](lanScreens& s, frame& f) { s.lanSide(r.panel, f); });
  EXPECT_TRUE(r.Has("lanpaused"));
  EXPECT_FALSE(r.h.ByLabel("Queue paused: 12").empty());
  EXPECT_FALSE(r.Has("lanupnextclear")) << "dimmed: no clear";
  EXPECT_FALSE(r.Has("lanup:0:rm"));
  EXPECT_FALSE(r.h.ByLabel("Next from «Paused album»").empty());
  EXPECT_FALSE(r.Has("lanchnext:0"));
  r.h.Click("lancontinue");
  EXPECT_THAT(cmd.calls, ElementsAre("ResumeLANQueue"));
}

}  // namespace
}  // namespace sonavel::ui
