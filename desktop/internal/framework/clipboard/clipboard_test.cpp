/*
 * Checks the clipboard against real X clients on a private Xvfb server, so the desktop's own
 * clipboard is not touched. The fixture opens one clipboard on that server, and xclip acts as the
 * other program, reading what we own or owning what we read. The last test also takes the
 * selection over a raw xcb connection, to control exactly when ownership changes. Changes made by
 * other processes are polled for with a deadline, since they arrive in their own time.
 */
#include "framework/clipboard/clipboard.h"

#include <thread>

#include <xcb/xcb.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "framework/testkit/xvfb.h"
#include "testing/matchers.h"
#include "testing/peers.h"

namespace sonavel::framework::clipboard {
namespace {

using ::sonavel::testing::ChildPeer;
using ::sonavel::testing::ErrorIs;
using ::sonavel::testing::IsOk;
using ::sonavel::testing::IsOkAndHolds;
using ::sonavel::testing::RunProgram;
using ::testing::HasSubstr;
using namespace std::chrono_literals;

// Outside the fixture, so it runs even where xclip or Xvfb is missing.
TEST(Clipboard, NoXServerIsAnError) {
  EXPECT_THAT(NewX11Clipboard({.display = ":4092"}), ErrorIs(ErrNoDisplay));
}

class ClipboardTest : public ::testing::Test {
 protected:
  // A missing xclip or an Xvfb that does not start skips the test, but a clipboard that cannot be
  // opened on a running server fails it.
  void SetUp() override {
    SONAVEL_SKIP_UNLESS_PROGRAM("xclip");
    auto x = testkit::Xvfb::Start({.width = 320, .height = 240});
    if (!x) GTEST_SKIP() << x.error().Text();
    x_.emplace(std::move(*x));
    auto c = NewX11Clipboard({.display = x_->Display()});
    ASSERT_THAT(c, IsOk());
    clip_ = std::move(*c);
  }

  // What `xclip -o` reads from the clipboard, with its exit status.
  ::sonavel::testing::ProgramResult Xclip(std::vector<std::string> extra = {}) {
    std::vector<std::string> argv = {"xclip", "-o", "-selection", "clipboard"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    auto r = RunProgram({.argv = argv, .env = {{"DISPLAY", x_->Display()}}}, 20s);
    EXPECT_THAT(r, IsOk());
    // A run that failed has already been recorded above; the empty result lets the caller go on
    // without dereferencing an error.
    return r ? *r : ::sonavel::testing::ProgramResult{};
  }

  // Declared before `clip_` so that it is destroyed after it: the clipboard goes away while its
  // server still runs.
  std::optional<testkit::Xvfb> x_;
  std::unique_ptr<Clipboard> clip_;
};

TEST_F(ClipboardTest, XclipReadsTheTextWeWrote) {
  ASSERT_THAT(clip_->WriteText("Grüße ✓ — Radio One"), IsOk());
  auto r = Xclip();
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, "Grüße ✓ — Radio One");
  EXPECT_THAT(Xclip({"-t", "TARGETS"}).out, HasSubstr("UTF8_STRING"));
  EXPECT_THAT(clip_->ReadText(), IsOkAndHolds(std::string("Grüße ✓ — Radio One")));
}

TEST_F(ClipboardTest, XclipReadsThePngWeWroteEvenInPieces) {
  // Larger than one request: it travels by INCR.
  std::string png = "\x89PNG\r\n\x1a\n";
  // The values stay within 0 to 250 and begin 0, 138, 25, so the content holds zero bytes and
  // would expose code that treats it as a C string.
  for (uint32_t i = 0; png.size() < 3'000'000; ++i) png += char(i * 7919u % 251);
  ASSERT_THAT(clip_->WriteImage(png), IsOk());
  auto r = Xclip({"-t", "image/png"});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out.size(), png.size());
  // Compared as a bool so that a mismatch does not print megabytes of binary data.
  EXPECT_TRUE(r.out == png);
  EXPECT_THAT(Xclip({"-t", "TARGETS"}).out, HasSubstr("image/png"));
  EXPECT_NE(Xclip().exitCode, 0);  // no text form of an image
  EXPECT_THAT(clip_->WriteImage("GIF89a"), ErrorIs(ErrNotPng));
}

TEST_F(ClipboardTest, ReadsTextAnotherProgramOwns) {
  // With "end" this is 5,000,003 bytes, under the default `maxRead` of 16,777,216, so the read
  // must succeed.
  std::string big(5'000'000, 'x');  // more than xclip sends in one piece
  big += "end";
  for (const std::string& text : {std::string("hello from xclip"), big}) {
    // With -quiet xclip stays in the foreground and serves the selection from this child process.
    // Each round of the loop starts an owner of its own.
    SONAVEL_ASSERT_OK_AND_ASSIGN(
        ChildPeer owner,
        ChildPeer::Start({.argv = {"xclip", "-i", "-quiet", "-selection", "clipboard"},
                          .env = {{"DISPLAY", x_->Display()}},
                          .input = text},
                         {.output = "Waiting for selection requests"}));
    // Starts as an error, so the assertion after the loop cannot pass without a successful read.
    base::Result<std::string> got = ErrEmpty;
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < until) {
      got = clip_->ReadText();
      // A successful read is not enough to stop, since it may return other content; after the
      // deadline the last result goes to the checks below.
      if (got && *got == text) break;
      std::this_thread::sleep_for(50ms);
    }
    ASSERT_THAT(got, IsOk());
    EXPECT_EQ(got->size(), text.size());
    EXPECT_TRUE(*got == text);
  }
}

TEST_F(ClipboardTest, ClearsOnlyWhatItStillHolds) {
  SONAVEL_ASSERT_OK_AND_ASSIGN(uint64_t a, clip_->WriteText("first"));
  SONAVEL_ASSERT_OK_AND_ASSIGN(uint64_t b, clip_->WriteText("second"));
  // The second write replaced the first, so the older mark must leave "second" in place, although
  // this same object still owns the clipboard.
  EXPECT_THAT(clip_->ClearIfUnchanged(a), IsOkAndHolds(false));
  EXPECT_EQ(Xclip().out, "second");
  EXPECT_THAT(clip_->ClearIfUnchanged(b), IsOkAndHolds(true));
  EXPECT_NE(Xclip().exitCode, 0);
  EXPECT_THAT(clip_->ReadText(), ErrorIs(ErrEmpty));

  // The user copies something elsewhere: our mark no longer clears anything.
  SONAVEL_ASSERT_OK_AND_ASSIGN(uint64_t c, clip_->WriteText("ours"));
  SONAVEL_ASSERT_OK_AND_ASSIGN(
      ChildPeer other,
      ChildPeer::Start({.argv = {"xclip", "-i", "-quiet", "-selection", "clipboard"},
                        .env = {{"DISPLAY", x_->Display()}},
                        .input = "theirs"},
                       {.output = "Waiting for selection requests"}));
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  // The helper does not check the exit status, so reads that fail before xclip owns the selection
  // just lead to another try.
  while (Xclip().out != "theirs" && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_EQ(Xclip().out, "theirs");
  EXPECT_THAT(clip_->ClearIfUnchanged(c), IsOkAndHolds(false));

  // Taken by another client and cleared at once, before our side has heard
  // of it: the other client keeps the clipboard.
  SONAVEL_ASSERT_OK_AND_ASSIGN(uint64_t d, clip_->WriteText("ours again"));
  xcb_connection_t* conn = xcb_connect(x_->Display().c_str(), nullptr);
  ASSERT_EQ(xcb_connection_has_error(conn), 0);
  xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(conn)).data;
  xcb_window_t win = xcb_generate_id(conn);
  // The window is never mapped; it exists because a selection's owner must be a window.
  xcb_create_window(conn, XCB_COPY_FROM_PARENT, win, screen->root, 0, 0, 1, 1, 0,
                    XCB_WINDOW_CLASS_INPUT_ONLY, XCB_COPY_FROM_PARENT, 0, nullptr);
  auto* atom = xcb_intern_atom_reply(conn, xcb_intern_atom(conn, 0, 9, "CLIPBOARD"), nullptr);
  ASSERT_NE(atom, nullptr);
  xcb_atom_t clipboard = atom->atom;
  free(atom);
  xcb_set_selection_owner(conn, win, clipboard, XCB_CURRENT_TIME);
  // The server handles one connection's requests in order, so this reply proves that the ownership
  // change has taken effect. Without the round trip the request could still sit in xcb's output
  // buffer when ClearIfUnchanged runs.
  free(xcb_get_input_focus_reply(conn, xcb_get_input_focus(conn), nullptr));  // done
  EXPECT_THAT(clip_->ClearIfUnchanged(d), IsOkAndHolds(false));
  // Asks the server itself, because the false returned above would not show that the other client
  // kept the selection.
  auto* owner =
      xcb_get_selection_owner_reply(conn, xcb_get_selection_owner(conn, clipboard), nullptr);
  ASSERT_NE(owner, nullptr);
  EXPECT_EQ(owner->owner, win);
  free(owner);
  // Comes after the owner check, since closing the connection destroys the window and with it the
  // ownership.
  xcb_disconnect(conn);
}

}  // namespace
}  // namespace sonavel::framework::clipboard
