// The documentation window's links and code runs on the headless harness:
// Tab reaches each accepted link in reading order and shows a ring, Enter
// or a click opens the confirmation, a refused link takes no focus and
// opens nothing, code is set in a monospace face on the field colour.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "framework/testkit/harness.h"
#include "ui/plugin_docs.h"

namespace sonavel::ui {
namespace {

namespace testkit = framework::testkit;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

struct closer : PluginDocsCommands {
  int closes = 0;
  void Close() override { ++closes; }
};
struct opener : framework::links::Opener {
  std::vector<std::string> opened;
  base::Result<void> OpenURL(std::string_view u) override {
    opened.emplace_back(u);
    return {};
  }
  base::Result<void> OpenPath(std::string_view) override { return {}; }
  base::Result<void> ShowInFolder(std::string_view) override { return {}; }
};

class DocsLinks : public ::testing::Test {
 protected:
  DocsLinks() {
    model.Blocks = {
        DocBlock{.Kind = 1,
                 .Spans = {{0, "See ", ""},
                           {3, "the guide", "https://docs.example.org/guide"},
                           {0, " and run ", ""},
                           {2, "tv --list", ""},
                           {0, ", or ", ""},
                           {3, "this one", "http://plain.example.org/"},
                           {0, ".", ""}}},
        DocBlock{.Kind = 2, .Spans = {{3, "Changes", "https://docs.example.org/changes"}}},
    };
  }
  void show() {
    h.Build([this](tk::Ctx& c) { view.View(c); });
    h.Frame();  // the link regions of the first frame place the link controls
  }
  std::string tabTo(const std::string& key) {
    for (int i = 0; i < 20 && h.Focused() != key; ++i) h.PressKey(tk::key::Tab);
    return h.Focused();
  }

  testkit::Harness h{{.size = {520, 720}}};
  closer rec;
  opener links;
  PluginDocsModel model{.PackageID = "com.example.tv", .LinkURL = "https://docs.example.org/"};
  PluginDocs view{[this] { return model; }, &rec, &links};
};

TEST_F(DocsLinks, TabReachesTheAcceptedLinksInReadingOrder) {
  show();
  // One round of Tab through the window: the links it stops at, in order.
  std::vector<std::string> order;
  for (int i = 0; i < 12; ++i) {
    h.PressKey(tk::key::Tab);
    std::string f = h.Focused();
    if (f.find(":focus") == std::string::npos) continue;
    if (std::find(order.begin(), order.end(), f) != order.end()) break;
    order.push_back(f);
  }
  EXPECT_THAT(order, ElementsAre("b0l1:focus", "b1tl0:focus")) << "the http link takes no focus";
  EXPECT_EQ(h.Find("b0l1:focus").Role(), tk::Role::Link);
  EXPECT_EQ(h.Find("b0l1:focus").Label(), "the guide");
  EXPECT_FALSE(h.Find("b0l5:focus").Exists());
}

TEST_F(DocsLinks, EnterOnALinkOpensTheConfirmationEscapeClosesItThenTheWindow) {
  show();
  ASSERT_EQ(tabTo("b0l1:focus"), "b0l1:focus");
  EXPECT_GT(h.Find("b0l1:focus").Style().ring, 0.f) << "a ring shows the focus";
  h.PressKey(tk::key::Enter);
  h.Frame();
  EXPECT_EQ(view.pending, "https://docs.example.org/guide");
  EXPECT_TRUE(h.Find("confirm").Exists());
  EXPECT_THAT(links.opened, IsEmpty()) << "nothing opens before the confirmation";
  h.PressKey(tk::key::Escape);
  h.Frame();
  EXPECT_FALSE(h.Find("confirm").Exists());
  EXPECT_EQ(rec.closes, 0);
  h.PressKey(tk::key::Escape);
  EXPECT_EQ(rec.closes, 1);
}

TEST_F(DocsLinks, ConfirmedLinkOpensInTheBrowser) {
  show();
  h.Click("b1tl0:focus");
  h.Frame();
  EXPECT_EQ(view.pending, "https://docs.example.org/changes");
  h.Click("docyes");
  h.Frame();
  EXPECT_THAT(links.opened, ElementsAre("https://docs.example.org/changes"));
}

TEST_F(DocsLinks, ARefusedLinkStaysInert) {
  show();
  testkit::Element para = h.Find("b0");
  ASSERT_TRUE(para.Exists());
  // Clicking over the whole paragraph's text opens at most the accepted
  // link; the refused one never becomes pending.
  for (float x = para.Bounds().x + 2; x < para.Bounds().Right(); x += 6) {
    h.ClickAt({x, para.Bounds().y + para.Bounds().h / 2});
    h.Frame();
    EXPECT_NE(view.pending, "http://plain.example.org/");
    view.pending.clear();
  }
}

TEST_F(DocsLinks, CodeIsMonospaceOnTheFieldColour) {
  show();
  const tk::Node* n = h.Find("b0").Node();
  ASSERT_NE(n, nullptr);
  const framework::ui::TextContent* t = n->Text();
  ASSERT_NE(t, nullptr);
  const framework::text::RichText& r = t->rich;
  auto code = std::find_if(r.spans.begin(), r.spans.end(),
                           [](const auto& s) { return s.family == "monospace"; });
  ASSERT_NE(code, r.spans.end());
  EXPECT_EQ(r.text.substr(code->start, code->end - code->start), "\u2066tv --list\u2069")
      << "isolated left to right";
  EXPECT_TRUE(code->hasBackground);
  EXPECT_EQ(code->background, BasePalette(false).Field);
}

}  // namespace
}  // namespace sonavel::ui
