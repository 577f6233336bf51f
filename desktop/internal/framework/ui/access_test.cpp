// What assistive technology asks of elements (activate, focus, set a
// value or a text, select) reaches the controls as a user's action would,
// and the accessibility tree tells it what it needs to ask.
#include "framework/ui/access.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "framework/testkit/harness.h"
#include "framework/ui/interact.h"

namespace sonavel::framework::ui {
namespace {

using testkit::Harness;
using K = AccessRequest::Kind;

struct Form {
  std::string name = "Jazz", pin;
  float volume = 0.5f;
  int saves = 0;
  bool saveDisabled = false;
  void View(Ctx& c) {
    c.Root().Padding(10).Gap(6).Children([&] {
      c.TextInput("name", name).Label("Name").Height(24);
      c.TextInput("pin", pin, {.masked = true, .maxRunes = 4}).Label("PIN").Height(24);
      c.Slider("vol", volume, {.min = 0, .max = 1, .step = 0.1f}).Label("Volume");
      if (c.TextButton("save", "Save").Disabled(saveDisabled).Clicked()) ++saves;
    });
  }
};

void Ask(Harness& h, AccessRequest r) {
  h.Store().Extension<Interaction>().QueueAccess(std::move(r));
  h.Frame();
}

TEST(AccessTest, RequestsActLikeTheUser) {
  Harness h;
  Form f;
  h.Build([&](Ctx& c) { f.View(c); });
  Ask(h, {.kind = K::Activate, .key = "save"});
  EXPECT_EQ(f.saves, 1);
  f.saveDisabled = true;
  h.Frame();
  Ask(h, {.kind = K::Activate, .key = "save"});
  EXPECT_EQ(f.saves, 1) << "a disabled button is not activated";
  Ask(h, {.kind = K::Focus, .key = "name"});
  EXPECT_EQ(h.Focused(), "name");
  Ask(h, {.kind = K::SetValue, .key = "vol", .value = 0.73});
  EXPECT_FLOAT_EQ(f.volume, 0.7f) << "snapped to the slider's step";
  Ask(h, {.kind = K::SetText, .key = "name", .text = "Blues\nRadio"});
  EXPECT_EQ(f.name, "BluesRadio") << "a one-line field drops the line break, as when pasting";
  Ask(h, {.kind = K::SetText, .key = "pin", .text = "123456"});
  EXPECT_EQ(f.pin, "1234") << "the field's limit holds";
  Ask(h, {.kind = K::SetSelection, .key = "name", .start = 1, .end = 3});
  AccessNode t = h.AccessTree();
  const AccessNode* name = t.FindByName("Name");
  ASSERT_NE(name, nullptr);
  EXPECT_EQ(name->selStart, 1);
  EXPECT_EQ(name->selEnd, 3);
  EXPECT_EQ(name->caret, 3);
  EXPECT_TRUE(name->textEntry);
  EXPECT_FALSE(name->readOnly);
  const AccessNode* pin = t.FindByName("PIN");
  ASSERT_NE(pin, nullptr);
  EXPECT_TRUE(pin->masked);
  EXPECT_EQ(pin->text, "••••") << "a masked field never shows its text";
  const AccessNode* save = t.FindByName("Save");
  ASSERT_NE(save, nullptr);
  EXPECT_TRUE(save->pressable);
  // A request for an element that is gone does nothing.
  Ask(h, {.kind = K::Activate, .key = "nothing"});
  EXPECT_EQ(f.saves, 1);
}

// An element inside a translated box (a page sliding in, a header moved
// up) is where it is drawn, as the pointer finds it.
TEST(AccessTest, BoundsFollowTheTranslationsAbove) {
  Harness h({.size = {300, 200}});
  h.Build([&](Ctx& c) {
    c.Root().Padding(10).Children([&] {
      c.Box("slide").Translate(30, -40).Children(
          [&] { c.Box().Translate(5, 7).Children([&] { c.TextButton("go", "Go").Height(24); }); });
    });
  });
  h.Frame();
  const AccessNode* go = nullptr;
  AccessNode t = h.AccessTree();
  go = t.FindByName("Go");
  ASSERT_NE(go, nullptr) << h.AccessOutline();
  std::optional<Rect> shown = h.Shown("go");
  ASSERT_TRUE(shown.has_value());
  EXPECT_EQ(go->bounds.x, shown->x);
  EXPECT_EQ(go->bounds.y, shown->y);
  EXPECT_EQ(go->bounds.x, 10 + 30 + 5);
  EXPECT_EQ(go->bounds.y, 10 - 40 + 7);
}

// A paragraph scrolled up out of its view lies under the heading above the
// view: it shows only inside the view, and the heading keeps what is drawn
// over it.
TEST(AccessTest, AScrolledOutElementShowsOnlyInsideItsView) {
  Harness h({.size = {300, 200}});
  ScrollState body;
  h.Build([&](Ctx& c) {
    c.Root().Children([&] {
      c.Text("Guide").Role(Role::Heading).Height(40).Shrink(0);
      c.Scroll("body", body).Grow(1).Children([&] {
        for (int i = 0; i < 10; ++i) {
          c.Text("Paragraph " + std::to_string(i) + " wraps onto a second line in this window")
              .Key("p" + std::to_string(i))
              .Lines(0);
        }
      });
    });
  });
  h.Frame();  // the body's extent is known from the first layout
  h.Scroll("body", 0, 80);
  ASSERT_EQ(body.offset.y, 80);
  AccessNode t = h.AccessTree();
  const AccessNode* heading = t.FindByName("Guide");
  ASSERT_NE(heading, nullptr) << h.AccessOutline();
  const Rect view = h.Find("body").Bounds();
  int under = 0, inside = 0;
  for (const AccessNode& n : t.children) {
    if (!n.key.starts_with("p")) continue;
    ASSERT_TRUE(n.clip.has_value()) << n.key;
    EXPECT_EQ(*n.clip, view) << n.key << " shows only in the body";
    // Its box is where it is laid out, cut or not.
    EXPECT_EQ(n.bounds, *h.Shown(n.key)) << n.key;
    if (n.bounds.Intersect(heading->bounds).Empty()) {
      ++inside;
    } else {
      ++under;
      EXPECT_FALSE(n.clip->Contains(heading->bounds.Center())) << n.key;
    }
  }
  EXPECT_GT(under, 0) << "a paragraph lies under the heading";
  EXPECT_GT(inside, 0);
  EXPECT_FALSE(heading->clip.has_value()) << "nothing cuts the heading";
}

}  // namespace
}  // namespace sonavel::framework::ui
