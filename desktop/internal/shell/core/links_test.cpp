// Deep links: the grammar and its checks, and what the Shell does with a
// link (now, or once the main window exists), the import question.

#include "shell/core/links.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "shell/fakes_test.h"
#include "shell/core/shell.h"
#include "testing/matchers.h"

namespace sonavel::shell {
namespace {

using namespace std::chrono_literals;
using playback::State;
using ::sonavel::testing::ErrorIs;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// One row of the grammar table: the link, the kind expected, and the ID or URL expected, which is
// left empty for a refusal.
struct LinkCase {
  std::string text;
  int kind;  // Link::kNone for a refusal
  std::string value;
};

TEST(ParseLinkTest, TheGrammar) {
  // The longest id allowed; the table also tries it with one more character, 65 in all, which must
  // be refused.
  const std::string id64(64, 'a');
  // Near misses stand beside the accepted forms, so that a loosened check shows up as a wrong row.
  // The last row is 10 + 2048 = 2058 bytes long, over the 2048 limit.
  const LinkCase cases[] = {
      {"sonavel://station/st_abc", Link::kStation, "st_abc"},
      {"SONAVEL://STATION/st_abc", Link::kStation, "st_abc"},
      {"sonavel://Station/A.b-c~d_e", Link::kStation, "A.b-c~d_e"},
      {"sonavel://station/st_abc?from=web&x=1", Link::kStation, "st_abc"},
      {"sonavel://station/" + id64, Link::kStation, id64},
      {"sonavel://station/" + id64 + "a", Link::kNone, ""},
      {"sonavel://station/st/abc", Link::kNone, ""},
      {"sonavel://station/-abc", Link::kNone, ""},
      {"sonavel://station/", Link::kNone, ""},
      {"sonavel://station", Link::kNone, ""},
      {"sonavel://station:80/st_abc", Link::kNone, ""},
      {"sonavel://user@station/st_abc", Link::kNone, ""},
      {"sonavel://station/st_abc#x", Link::kNone, ""},
      {"sonavel://station/st abc", Link::kNone, ""},
      {"sonavel://station/st_abc\u200b", Link::kNone, ""},
      {"sonavel://play/st_abc", Link::kNone, ""},
      {"http://station/st_abc", Link::kNone, ""},
      {"sonavel:station/st_abc", Link::kNone, ""},
      {"", Link::kNone, ""},
      {"sonavel://import?url=https%3A%2F%2Fexample.org%2Flib.json", Link::kImport,
       "https://example.org/lib.json"},
      {"sonavel://import/?url=https%3A%2F%2Fexample.org%3A8443%2Flib.json", Link::kImport,
       "https://example.org:8443/lib.json"},
      {"sonavel://IMPORT?url=HTTPS%3A%2F%2Fexample.org%2Fa", Link::kImport,
       "https://example.org/a"},
      {"sonavel://import?url=http%3A%2F%2Fexample.org%2Flib.json", Link::kNone, ""},
      {"sonavel://import?url=https%3A%2F%2Fu%3Ap%40example.org%2Flib.json", Link::kNone, ""},
      {"sonavel://import?url=https%3A%2F%2Fa.example%2F1&url=https%3A%2F%2Fb.example%2F2",
       Link::kNone, ""},
      {"sonavel://import", Link::kNone, ""},
      {"sonavel://import/x?url=https%3A%2F%2Fexample.org%2Flib.json", Link::kNone, ""},
      {"sonavel://import?url=https%3A%2F%2F%2Fpath", Link::kNone, ""},
      {"sonavel://import?url=https%3A%2F%2Fexample.org%2Fa%09b", Link::kNone, ""},
      {"sonavel://" + std::string(2048, 'x'), Link::kNone, ""},
  };
  for (const LinkCase& c : cases) {
    auto l = ParseLink(c.text);
    if (c.kind == Link::kNone) {
      // The refusals share one error, whichever check failed, so the row's text is printed to tell
      // them apart.
      EXPECT_THAT(l, ErrorIs(ErrInvalidLink)) << c.text;
      continue;
    }
    // Stops the test here on a refusal, because the lines below dereference the result.
    ASSERT_TRUE(l) << c.text;
    EXPECT_EQ(l->Kind, c.kind) << c.text;
    // A station row is compared with ID and an import row with URL, the field that ParseLink fills
    // for that kind.
    EXPECT_EQ(c.kind == Link::kStation ? l->ID : l->URL, c.value) << c.text;
    EXPECT_EQ(l->NeedsConfirm(), c.kind == Link::kImport) << c.text;
  }
  EXPECT_EQ(base::Error(ErrInvalidLink).Text(), "invalid sonavel link");
}

TEST(ParseLinkTest, ImportDetailShowsTheHostInASCII) {
  EXPECT_EQ(*importDetail("https://bücher.example/lib.json"),
            "https://xn--bcher-kva.example/lib.json");
  // Both labels are converted, while the port, the path and the query come through unchanged.
  EXPECT_EQ(*importDetail("https://пример.рф:8443/a?b=1"),
            "https://xn--e1afmkfd.xn--p1ai:8443/a?b=1");
  EXPECT_EQ(*importDetail("https://[2001:db8::1]:8443/a"), "https://[2001:db8::1]:8443/a");
  // The address parses, but the underscore is refused when the host is converted, so the error
  // comes from that step.
  EXPECT_THAT(importDetail("https://a_b.example/"), ErrorIs(ErrInvalidLink));
}

// Message boxes that wait for the test's answer and show what they got.
class HeldDialogs final : public framework::dialogs::Dialogs {
 public:
  // Blocks the calling thread until the test calls Answer for this box, then returns the button
  // number given there.
  base::Result<int> Message(const framework::dialogs::MessageBox& m) override {
    std::promise<int> answer;
    // The future has to be taken before the promise is moved into answers_; afterwards the local
    // promise has no state left.
    auto f = answer.get_future();
    {
      std::scoped_lock lock(mu_);
      shown_.push_back(m);
      answers_.push_back(std::move(answer));
      cv_.notify_all();
    }
    // Waits outside the lock: Answer needs mu_ to set the value, so waiting with it held would
    // never end.
    return f.get();
  }
  base::Result<std::vector<std::string>> OpenFiles(
      const framework::dialogs::OpenOptions&) override {
    return framework::dialogs::ErrUnavailable;
  }
  base::Result<std::string> SaveFile(const framework::dialogs::SaveOptions&) override {
    return framework::dialogs::ErrUnavailable;
  }
  // The n-th box shown (waits for it, 30 s at most).
  std::optional<framework::dialogs::MessageBox> Shown(size_t n) {
    // Counts from 0 and returns a copy made under the lock, since a later box may make the vector
    // reallocate.
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, 30s, [&] { return shown_.size() > n; })) return std::nullopt;
    return shown_[n];
  }
  // Call it after Shown(n) has returned a box, as the index is not checked, and once for a box,
  // since a promise takes one value.
  void Answer(size_t n, int button) {
    std::scoped_lock lock(mu_);
    answers_[n].set_value(button);
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  // Filled together with answers_ under mu_, so index n means the same box in both.
  std::vector<framework::dialogs::MessageBox> shown_;
  std::vector<std::promise<int>> answers_;
};

class ShellLinksTest : public ::testing::Test {
 protected:
  void SetUp() override {
    app_ = app::App::New({testfakes::St("st_abc", "Abc"), testfakes::St("st_def", "Def")}, player_);
    shell_ = New(*app_, {});
    ui_.dialogs = dialogs_;
    // The held dialogs are already in ui_ when Make builds what the shell is given.
    shell_->AttachUI(ui_.Make());
    shell_->OnImport = [this](const std::string& url) { imported_.push_back(url); };
  }
  void TearDown() override {
    // The shell was built on *app_, so it goes first, while the app still exists.
    shell_.reset();
    app_->Quit();
  }

  testfakes::Faults faults_;
  std::shared_ptr<testfakes::FakePlayer> player_ = std::make_shared<testfakes::FakePlayer>();
  std::unique_ptr<app::App> app_;
  std::unique_ptr<Shell> shell_;
  testfakes::TestUI ui_;
  std::shared_ptr<HeldDialogs> dialogs_ = std::make_shared<HeldDialogs>();
  std::vector<std::string> imported_;
};

TEST_F(ShellLinksTest, StationLinksPlayAndReveal) {
  ui_.window = true;
  shell_->openLink("SONAVEL://STATION/st_abc");
  EXPECT_THAT(player_->Calls(), ElementsAre("Play st_abc"));
  EXPECT_EQ(ui_.Reveals(), 1);
  // The station that plays is neither paused nor restarted.
  shell_->openLink("sonavel://station/st_abc");
  EXPECT_THAT(player_->Calls(), ElementsAre("Play st_abc"));
  EXPECT_EQ(ui_.Reveals(), 2);
  // Paused by hand, the same station must not be started again by its link; the reveal this link
  // causes is the third, counted in the check for 4 below.
  player_->Set(State::kPaused, "st_abc", app_->Model().Playback.Gen);
  shell_->openLink("sonavel://station/st_abc");
  EXPECT_THAT(player_->Calls(), ElementsAre("Play st_abc"));
  // A well-formed link to a station nobody knows still reveals the panel.
  shell_->openLink("sonavel://station/st_nobody");
  EXPECT_EQ(ui_.Reveals(), 4);
  shell_->openLink("sonavel://station/st/abc");
  EXPECT_EQ(ui_.Reveals(), 4);
  // Taken once at the end, so it covers the whole test: the refused link left a fault, while the
  // unknown station and the repeated links left none.
  EXPECT_THAT(faults_.Take(), ElementsAre("deeplink:invalidInput"));
}

TEST_F(ShellLinksTest, OfTwoLinksBeforeReadyOnlyTheLaterRuns) {
  // ui_.window is still unset here, so both links have to wait; the second takes the place of the
  // first, and neither plays nor reveals anything yet.
  shell_->openLink("sonavel://station/st_abc");
  shell_->openLink("sonavel://station/st_def");
  EXPECT_THAT(player_->Calls(), IsEmpty());
  EXPECT_EQ(ui_.Reveals(), 0);
  ui_.window = true;  // the end of the ready sequence
  shell_->RunPendingLink();
  EXPECT_THAT(player_->Calls(), ElementsAre("Play st_def"));
  EXPECT_EQ(ui_.Reveals(), 1);
  shell_->RunPendingLink();  // taken: nothing more
  EXPECT_THAT(player_->Calls(), ElementsAre("Play st_def"));
}

TEST_F(ShellLinksTest, TheImportQuestion) {
  ui_.window = true;
  shell_->openLink("sonavel://import?url=https%3A%2F%2Fb%C3%BCcher.example%2Flib.json");
  auto box = dialogs_->Shown(0);
  ASSERT_TRUE(box);
  EXPECT_EQ(box->type, framework::dialogs::MessageType::kQuestion);
  EXPECT_EQ(box->message, "Import a library from this address?");
  // The link's "%C3%BC" is decoded to "ü" by the query parsing, and the box shows that host in
  // Punycode. The hook further down gets the stored address instead, where the same letter is
  // percent-encoded.
  EXPECT_EQ(box->detail, "https://xn--bcher-kva.example/lib.json");
  EXPECT_THAT(box->buttons, ElementsAre("Cancel", "Import"));

  // A second import link while the question is open is dropped.
  shell_->openLink("sonavel://import?url=https%3A%2F%2Fother.example%2Fa.json");
  EXPECT_THAT(faults_.Take(), ElementsAre("deeplink:canceled"));

  // Answers are positions in the button list: 1 is "Import" here, and 0 is "Cancel".
  dialogs_->Answer(0, 1);
  ASSERT_TRUE(ui_.RunOne());  // OnImport, on the UI thread, with the address as given
  EXPECT_THAT(imported_, ElementsAre("https://b%C3%BCcher.example/lib.json"));

  // Answered: a new one is accepted (Russian now), and Cancel imports nothing.
  ui_.shown = "ru-RU";
  shell_->openLink("sonavel://import?url=https%3A%2F%2Fother.example%2Fa.json");
  auto second = dialogs_->Shown(1);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->message, "Импортировать библиотеку с этого адреса?");
  EXPECT_THAT(second->buttons, ElementsAre("Отмена", "Импортировать"));
  // The earlier Take emptied the list, so this shows that the second question was accepted without
  // a fault.
  EXPECT_THAT(faults_.Take(), IsEmpty());
  dialogs_->Answer(1, 0);
  // The second question's task clears its mark as it ends, which nothing
  // announces: until then a link is dropped (and says so at once); then the
  // third question shows. A minute bounds the wait, not a count of tries.
  const auto giveUp = std::chrono::steady_clock::now() + 60s;
  for (;;) {
    shell_->openLink("sonavel://import?url=https%3A%2F%2Fthird.example%2Fa.json");
    auto dropped = faults_.Take();
    // No fault means that the link was accepted and its question is on the way, so the loop must
    // not send another.
    if (dropped.empty()) break;
    ASSERT_THAT(dropped, ElementsAre("deeplink:canceled"));
    ASSERT_LT(std::chrono::steady_clock::now(), giveUp) << "the second question never ended";
    std::this_thread::yield();
  }
  ASSERT_TRUE(dialogs_->Shown(2));
  // The third link was accepted only after the second question had ended, so an import queued by
  // its Cancel would be pending by now.
  EXPECT_EQ(ui_.Pending(), 0u);
  // Releases the thread still blocked in Message; the count below stays at the one import from the
  // first question.
  dialogs_->Answer(2, 0);
  EXPECT_EQ(imported_.size(), 1u);
}

TEST_F(ShellLinksTest, WithoutAnImportHook) {
  ui_.window = true;
  shell_->OnImport = nullptr;
  // The link itself is valid, so the fault is "internal" and not "invalidInput". It is read
  // without waiting, so it must be recorded before openLink returns.
  shell_->openLink("sonavel://import?url=https%3A%2F%2Fexample.org%2Flib.json");
  EXPECT_THAT(faults_.Take(), ElementsAre("deeplink:internal"));
}

}  // namespace
}  // namespace sonavel::shell
