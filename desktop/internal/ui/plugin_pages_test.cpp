// The consent window, the documentation window and the installed-plugins
// page with its plugin panels, on the headless harness.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>

#include "framework/testkit/harness.h"
#include "ui/plugin_consent.h"
#include "ui/plugin_docs.h"
#include "ui/plugin_manage.h"

namespace sonavel::ui {
namespace {

namespace testkit = framework::testkit;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// The key identifier shared by the fixtures: a prefix and 64 hex digits. Tests read parts of it
// back, the consent window's first group as "0123 4567 89ab cdef" and the publisher's short form
// as "01234567", so a change of digits changes those expectations too.
const std::string kKey =
    "ed25519-sha256:0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// ---- consent ----

struct consentRec : ConsentCommands {
  // Calls in the order they came. Nothing clears the list between builds, so a test that checks
  // several phases has to clear it itself.
  std::vector<std::string> calls;
  void Allow() override { calls.push_back("Allow"); }
  void Cancel() override { calls.push_back("Cancel"); }
};

// A model in the review phase. The tests below tie trust 0 to "You trust this key.", 1 to the
// verified mark and 2 to the unverified publisher texts. A non-empty previous version turns the
// review into an update. Only network.request carries the true flag, which the update test expects
// to see as "New:".
ConsentModel reviewOf(int trust, std::string previous = "") {
  ConsentModel m;
  m.Phase = shell::kPhaseReview;
  m.PackageID = "com.example.tv";
  m.Version = "1.2.0";
  m.PreviousVersion = std::move(previous);
  m.KeyID = kKey;
  m.Trust = trust;
  m.Permissions = {{"network.request", true}, {"ui.publish", false}, {"x.custom", false}};
  return m;
}

class ConsentView : public ::testing::Test {
 protected:
  // Replaces the model and builds again on the same harness and the same Consent object, so a test
  // can walk through several models. The recorder is left as it is.
  void show(ConsentModel m, std::string lang = "en") {
    model = std::move(m);
    h.SetLanguage(std::move(lang));
    h.Build([this](tk::Ctx& c) { view.View(c); });
  }
  testkit::Harness h{{.size = {520, 720}}};
  consentRec rec;
  ConsentModel model;
  // Declared last because it refers to the model and the recorder: members are built in order of
  // declaration and destroyed in reverse, so both outlive the view.
  Consent view{[this] { return model; }, &rec};
};

// The fourth case is the one that fixes the priority: with trust 2 a previous version no longer
// matters, and the title and the button speak of installing, not updating.
TEST_F(ConsentView, TitlesAndButtonsByPhaseAndTrust) {
  struct tc {
    ConsentModel m;
    std::string title, allow;
  } cases[] = {
      {reviewOf(0), "Add a plugin", "Allow and Add"},
      {reviewOf(0, "1.1.0"), "Update a plugin", "Allow and Update"},
      {reviewOf(2), "Install plugin from an unverified publisher", "Trust and Install"},
      {reviewOf(2, "1.1.0"), "Install plugin from an unverified publisher", "Trust and Install"},
  };
  for (tc& x : cases) {
    show(x.m);
    ASSERT_TRUE(h.Ready());
    EXPECT_EQ(h.ByText(x.title).size(), 1u) << x.title;
    EXPECT_EQ(h.Find("allow").Label(), x.allow);
    EXPECT_TRUE(h.Find("cancel").Exists());
  }
  // Same trust as the unverified cases, but another phase: the title falls back to the plain one
  // for a model without a previous version, and the whole button row gives way to the progress
  // text.
  ConsentModel working = reviewOf(2);
  working.Phase = shell::kPhaseCommitting;
  show(working);
  EXPECT_EQ(h.ByText("Add a plugin").size(), 1u) << "the unverified title only in phase 1";
  EXPECT_FALSE(h.Find("buttons").Exists());
  EXPECT_EQ(h.ByText("Working…").size(), 1u);
  // Starts from an empty model, not from reviewOf, so the failure page has to do with the phase
  // and the failure code alone.
  ConsentModel failed;
  failed.Phase = shell::kPhaseFailed;
  failed.Failure = "signature";
  show(failed);
  EXPECT_EQ(h.ByText("Could not add the plugin").size(), 1u);
  EXPECT_EQ(h.Find("failure").Text(),
            "The signature is not valid for a key that you trust. Do not use this file.");
  EXPECT_EQ(h.Find("close").Label(), "Close");
  EXPECT_FALSE(h.Find("allow").Exists());
}

TEST_F(ConsentView, EscapeCancelsInEveryPhaseButWorking) {
  // The phases are written as plain numbers to cover the whole range; 2 is the one in which Escape
  // must do nothing.
  for (int phase : {0, 1, 2, 3, 4}) {
    ConsentModel m = reviewOf(0);
    m.Phase = phase;
    show(m);
    // Cleared after the build and before the key, so that the count belongs to this phase's Escape
    // only.
    rec.calls.clear();
    h.PressKey(tk::key::Escape);
    EXPECT_EQ(rec.calls.size(), phase == 2 ? 0u : 1u) << "phase " << phase;
  }
}

// An update signed with a trusted key. A permission with the new flag gets the "New:" prefix and
// the heavier weight, one without it keeps its plain sentence, and an identifier without a text of
// its own falls back to "Other access.".
TEST_F(ConsentView, UpdateShowsNewPermissionsAndTheTrustedKey) {
  show(reviewOf(0, "1.1.0"));
  EXPECT_EQ(h.Find("update-note").Text(), "This version asks for more access than version 1.1.0.");
  EXPECT_EQ(h.Find("trust-note").Text(), "You trust this key.");
  EXPECT_EQ(h.Find("perm:network.request").Text(),
            "New: Connect to the internet addresses listed below.");
  EXPECT_EQ(h.Find("perm:network.request").FontWeight(), 650);
  EXPECT_EQ(h.Find("perm:ui.publish").Text(), "Show information in Sonavel windows.");
  EXPECT_EQ(h.Find("perm:x.custom").Text(), "Other access.");
  EXPECT_EQ(h.Find("fp:0").AllText(), "0123 4567 89ab cdef");
  // The 64 digits at 16 per group make four groups, so the last one is fp:3.
  EXPECT_TRUE(h.Find("fp:3").Exists());
  EXPECT_FALSE(h.Find("answers").Exists());
}

// Three models go through one view: unverified with every disclosure filled in, verified with a
// publisher name, and trusted in Russian. The colours are compared with the palette instead of
// fixed values, so a change of the palette doesn't break the test.
TEST_F(ConsentView, UnverifiedVerifiedAndDisclosures) {
  Palette pal = BasePalette(false);
  ConsentModel m = reviewOf(2);
  m.Destinations = {"https://api.example.org"};
  m.Media = {{"https://cdn.example.org", {"mp4", "hls"}}};
  m.Combined = true;
  show(m);
  EXPECT_EQ(h.Find("intro").TextColor(), pal.Warning);
  EXPECT_EQ(h.Find("trust-note").Text(), "Sonavel has not verified this publisher.");
  EXPECT_EQ(h.Find("media:0").AllText(), "https://cdn.example.org (mp4, hls)");
  EXPECT_TRUE(h.Find("answers").Exists());
  EXPECT_EQ(h.Find("combined").TextColor(), pal.Warning);
  // Assigning a whole new model also drops the destinations, media and combined flag set above,
  // which would otherwise leak into the verified case.
  m = reviewOf(1);
  m.PublisherName = "Example Media";
  show(m);
  EXPECT_EQ(h.Find("verified").TextColor(), pal.Accent);
  EXPECT_FALSE(h.Find("trust-note").Exists());
  show(reviewOf(0), "ru");
  EXPECT_EQ(h.Find("allow").Label(), "Разрешить и добавить");
}

TEST_F(ConsentView, AllowAndCancelByKeyboard) {
  show(reviewOf(0));
  h.PressKey(tk::key::Tab);
  // Bounded at 20 so that a button the keyboard cannot reach fails at the assertion below instead
  // of looping for ever. The Tab before the loop makes sure that the focus is moved by the
  // keyboard at least once.
  for (int i = 0; i < 20 && h.Focused() != "allow"; ++i) h.PressKey(tk::key::Tab);
  ASSERT_EQ(h.Focused(), "allow");
  h.PressKey(tk::key::Enter);
  EXPECT_THAT(rec.calls, ElementsAre("Allow"));
}

// ---- documentation ----

struct docsRec : PluginDocsCommands {
  // A counter rather than a flag, so that a second close from the same key would show.
  int closes = 0;
  void Close() override { ++closes; }
};
// Keeps the addresses passed to OpenURL. The other two methods leave no record, so these tests
// notice web addresses only.
struct openerRec : framework::links::Opener {
  std::vector<std::string> opened;
  base::Result<void> OpenURL(std::string_view u) override {
    opened.emplace_back(u);
    return {};
  }
  base::Result<void> OpenPath(std::string_view) override { return {}; }
  base::Result<void> ShowInFolder(std::string_view) override { return {}; }
};

// A block with a single plain span. Judging by the markers and sizes expected below, kind 0 is a
// heading, 1 a paragraph, 2 a bullet item and 3 a numbered item; level counts for headings and
// depth for list items.
DocBlock blk(int kind, std::string text, int depth = 0, int level = 1) {
  return DocBlock{
      .Kind = kind, .Level = level, .Depth = depth, .Spans = {{0, std::move(text), ""}}};
}

class DocsView : public ::testing::Test {
 protected:
  // The view asks for the model through its lambda, so a test sets the fields first and then calls
  // this.
  void show() {
    h.Build([this](tk::Ctx& c) { view.View(c); });
  }
  testkit::Harness h{{.size = {520, 720}}};
  docsRec rec;
  openerRec opener;
  PluginDocsModel model{.PackageID = "com.example.tv", .Locale = "en"};
  PluginDocs view{[this] { return model; }, &rec, &opener};
};

// The numbers are worked out from the blocks' order. "one" is 1, the bullet between does not break
// the count, so "two" is 2. "sub" at depth 1 starts its own count at 1, and "three" goes on with 3
// at depth 0. The paragraph ends the list, so "again" is 1 once more. Heading levels 0 and 5 check
// the sizes at both ends.
TEST_F(DocsView, NumberingAndHeadingLevels) {
  model.Blocks = {blk(3, "one"),    blk(2, "dot"),      blk(3, "two"),
                  blk(3, "sub", 1), blk(3, "three"),    blk(1, "para"),
                  blk(3, "again"),  blk(0, "H0", 0, 0), blk(0, "H5", 0, 5)};
  show();
  // Relies on the marker being the first child of its block; anything placed before it in the row
  // would be read instead.
  auto marker = [&](int i) { return h.Find("b" + std::to_string(i)).Children()[0].Text(); };
  EXPECT_EQ(marker(0), "1.");
  EXPECT_EQ(marker(1), "•");
  EXPECT_EQ(marker(2), "2.");
  EXPECT_EQ(marker(3), "1.");
  EXPECT_EQ(marker(4), "3.");
  EXPECT_EQ(marker(6), "1.");
  EXPECT_EQ(h.Find("b7").FontSize(), 16);
  EXPECT_EQ(h.Find("b8").FontSize(), 13.5f);
  EXPECT_THAT(h.AccessOutline(), HasSubstr("heading"));
}

// A failed document still offers its online address. The second model is assigned as a whole,
// which resets both the failure and the address, so only the "no text" sentence is left.
TEST_F(DocsView, ReplacementTexts) {
  model.Failed = true;
  model.LinkURL = "https://docs.example.org/";
  show();
  EXPECT_EQ(h.ByText("Sonavel cannot show this documentation.").size(), 1u);
  EXPECT_TRUE(h.Find("online").Exists());
  model = {.PackageID = "p"};
  show();
  EXPECT_EQ(h.ByText("This plugin has no text documentation here.").size(), 1u);
  EXPECT_FALSE(h.Find("online").Exists());
}

// Opening takes two steps: the first click only shows the panel with the host, and nothing reaches
// the opener until the answer. For an xn-- host the panel adds a notice and keeps the encoded
// spelling, so that a lookalike name isn't shown in its decoded form.
TEST_F(DocsView, OnlineAddressOpensOnlyAfterConfirmation) {
  model.LinkURL = "https://xn--80ak6aa92e.example.org/docs";
  show();
  h.Click("online");
  // The click only changes the view's state; the panel is there to be found after the next frame.
  h.Frame();
  EXPECT_TRUE(h.Find("confirm").Exists());
  EXPECT_TRUE(h.Find("confirm:idn").Exists());
  EXPECT_EQ(h.Find("confirm:host").AllText(), "xn--80ak6aa92e.example.org");
  EXPECT_THAT(opener.opened, IsEmpty());
  h.Click("docyes");
  h.Frame();
  EXPECT_THAT(opener.opened, ElementsAre("https://xn--80ak6aa92e.example.org/docs"));
  EXPECT_FALSE(h.Find("confirm").Exists());
  // A refused online address can be confirmed but opens nothing.
  model.LinkURL = "http://docs.example.org/";
  show();
  h.Click("online");
  h.Frame();
  h.Click("docyes");
  // Still the single address from the first half: the http one was confirmed and added nothing.
  EXPECT_EQ(opener.opened.size(), 1u);
}

// Escape peels off one layer at a time. With the panel open it closes the panel and Close isn't
// called; only the next Escape reaches the window.
TEST_F(DocsView, EscapeClosesThePanelThenTheWindow) {
  model.LinkURL = "https://docs.example.org/";
  show();
  h.Click("online");
  h.Frame();
  h.PressKey(tk::key::Escape);
  // The panel has to be gone from the frame before the second Escape, which is then meant for the
  // window.
  h.Frame();
  EXPECT_FALSE(h.Find("confirm").Exists());
  EXPECT_EQ(rec.closes, 0);
  h.PressKey(tk::key::Escape);
  EXPECT_EQ(rec.closes, 1);
  // Set by hand to show that Reset drops an address still waiting for its answer.
  view.pending = "https://x.example.org/";
  view.Reset();
  EXPECT_EQ(view.pending, "");
}

// ---- the scrolled bodies ----

// Every text of a window's scrolled body, the body's bar shown (its
// content scrolled, the pointer over it): each text box ends left of the
// bar's box, so that no line runs under the thumb; at two display and two
// text scales, in English and Russian.
TEST(PluginBodies, TheScrolledBodysTextsEndLeftOfItsBar) {
  // Long names, many permissions and six destinations make the content taller than the 600 high
  // window; without overflow there would be no bar to measure against.
  ConsentModel review = reviewOf(2);
  review.PublisherName = "Example Media Company of the Whole Wide World";
  review.Roles = {"discovery", "artwork", "title-normalizer"};
  review.Permissions = {{"locale.read", false},     {"geo.resolve", false}, {"track.read", false},
                        {"network.request", false}, {"state.own", false},   {"ui.publish", false},
                        {"playback.control", false}};
  for (int i = 0; i < 6; ++i)
    review.Destinations.push_back("https://stations-" + std::to_string(i) + ".example.org");
  review.Media = {{"https://cdn.example.org", {"mp4", "hls"}}};
  review.WindowLabel = "Radio tools and everything else that a long label holds";
  review.Combined = true;
  PluginDocsModel docs{.PackageID = "com.example.tv", .Locale = "en"};
  docs.Blocks.push_back(blk(0, "A guide to every station"));
  // Each round adds a paragraph and a bullet long enough to wrap, the bullets alternating between
  // depth 0 and 1, so that wrapped and indented lines are both measured.
  for (int i = 0; i < 16; ++i) {
    docs.Blocks.push_back(blk(1, "Paragraph " + std::to_string(i) +
                                     ": the guide lists many stations from all over the world and "
                                     "explains every one of them."));
    docs.Blocks.push_back(
        blk(2, "Абзац со списком станций, который переносится на вторую строку окна", i % 2));
  }
  consentRec consentCmds;
  docsRec docsCmds;
  Consent consent{[&] { return review; }, &consentCmds};
  // No opener is needed, as this test never follows a link.
  PluginDocs documentation{[&] { return docs; }, &docsCmds, nullptr};
  // The lambdas hold references to the two views above, so each view is drawn by four harnesses in
  // turn and must not depend on state from the one before.
  struct window {
    std::string name;
    std::function<void(tk::Ctx&)> view;
  } windows[] = {{"consent", [&](tk::Ctx& c) { consent.View(c); }},
                 {"documentation", [&](tk::Ctx& c) { documentation.View(c); }}};
  struct look {
    std::string lang;
    float scale, textScale;
  } looks[] = {{"en", 1, 1}, {"ru", 1, 1}, {"en", 2, 1}, {"ru", 2, 2}};
  for (const window& w : windows) {
    for (const look& l : looks) {
      SCOPED_TRACE(w.name + " " + l.lang + " at scale " + std::to_string(int(l.scale)) +
                   ", text scale " + std::to_string(int(l.textScale)));
      // A new harness for every look, since scale, language and text scale are given at
      // construction.
      testkit::Harness h({.size = {520, 600},
                          .scale = l.scale,
                          .language = l.lang,
                          .prefs = {.textScale = l.textScale}});
      h.Build(w.view);
      h.Frame();  // the body's extent is known from the first layout
      h.Scroll("body", 0, 80);
      const testkit::Element bar = h.Find("body:vbar");
      ASSERT_TRUE(bar.Exists()) << "the body scrolls and shows its bar";
      const framework::Rect thumb = bar.Bounds();
      int texts = 0;
      // A std::function because the lambda calls itself by name. It visits the whole tree below
      // the body and measures only elements that have a text of their own.
      std::function<void(const testkit::Element&)> each = [&](const testkit::Element& e) {
        if (!e.Text().empty()) {
          ++texts;
          // The small allowance absorbs float rounding in the layout; a text may touch the bar's
          // left edge but not pass it.
          EXPECT_LE(e.Bounds().Right(), thumb.x + 0.01f)
              << "\"" << e.Text() << "\" ends at " << e.Bounds().Right() << ", the bar starts at "
              << thumb.x;
        }
        for (const testkit::Element& c : e.Children()) each(c);
      };
      each(h.Find("body"));
      // Without this count the test would also pass on an empty body, where no text is ever
      // compared.
      EXPECT_GT(texts, 20) << "the body's texts were looked at";
    }
  }
}

// ---- plugins page ----

struct pluginsRec : PluginsCommands, SkinCommands, PluginDocsOpener, PluginViewCommands {
  // One line per call with its arguments, so that a single ElementsAre checks the calls, their
  // targets and their order together.
  std::vector<std::string> calls;
  void Import() override { calls.push_back("Import"); }
  void Remove(const PluginRef& r) override { calls.push_back("Remove " + r.PackageID); }
  void Retry(const PluginRef& r) override { calls.push_back("Retry " + r.PackageID); }
  void ReviewAccess(const PluginRef& r) override { calls.push_back("Review " + r.PackageID); }
  void Revoke(const PluginRef& r) override { calls.push_back("Revoke " + r.PackageID); }
  void SetEnabled(const PluginRef& r, bool on) override {
    calls.push_back("SetEnabled " + r.PackageID + (on ? " 1" : " 0"));
  }
  void StopTrusting(const std::string& k) override { calls.push_back("StopTrusting " + k); }
  void DefaultSkin() override { calls.push_back("DefaultSkin"); }
  void InstallSkin() override { calls.push_back("InstallSkin"); }
  void OpenDocumentation(const PluginRef& r) override { calls.push_back("Docs " + r.PackageID); }
  void PluginViewAction(const std::string& pkg, const std::string& view, uint64_t epoch,
                        uint64_t rev, const std::string& target, const std::string& action,
                        const PluginViewValue& value) override {
    // Flattens the value: a string as it is, a bool as a word, anything else as "-". A switch
    // turned on in revision 1 of epoch 4 reads "toggle com.example.p/main 4.1 hd true", a button
    // press ends in "-".
    std::string v = std::holds_alternative<std::string>(value) ? std::get<std::string>(value)
                    : std::holds_alternative<bool>(value)
                        ? (std::get<bool>(value) ? "true" : "false")
                        : "-";
    calls.push_back(action + " " + pkg + "/" + view + " " + std::to_string(epoch) + "." +
                    std::to_string(rev) + " " + target + " " + v);
  }
};
// Implements the required interface only, so the page's dynamic_casts to the optional ones give
// null.
struct plainRec : PluginsCommands {
  void Import() override {}
  void Remove(const PluginRef&) override {}
  void Retry(const PluginRef&) override {}
  void ReviewAccess(const PluginRef&) override {}
  void Revoke(const PluginRef&) override {}
  void SetEnabled(const PluginRef&, bool) override {}
  void StopTrusting(const std::string&) override {}
};

// States 0 to 3 are on, off, stopped and needs access, as the state table shows. The default
// permission is what makes the revoke button appear. Documentation is marked as present, so a
// missing button must come from the command object, and no name is set, so the identifier stands
// in for it.
PluginRow rowOf(std::string id, int state, std::vector<std::string> perms = {"ui.publish"}) {
  PluginRow r;
  r.Ref = {kKey, std::move(id)};
  r.Version = "2.0";
  r.State = state;
  r.Permissions = std::move(perms);
  r.HasDocs = true;
  return r;
}

class PluginsPage : public ::testing::Test {
 protected:
  void show(PluginsCommands* cmd = nullptr) {
    // Set on every call: a later show() without an argument goes back to the recorder. A command
    // object passed in must outlive the frames drawn with it.
    view.cmd = cmd != nullptr ? cmd : &rec;
    h.Build([this](tk::Ctx& c) {
      c.Root().Children([&] {
        c.Column("page").Grow(1).Gap(8).Align(tk::Align::Stretch).Children([&] {
          view.Body(c, stringsFor(c.Language()), 1, BasePalette(false));
        });
      });
    });
  }
  testkit::Harness h{{.size = {640, 1400}}};
  pluginsRec rec;
  PluginsModel model;
  Plugins view{[this] { return model; }, &rec};
};

// The add button and the skin block don't depend on any plugin, while the publishers' heading
// disappears when there are no keys to list.
TEST_F(PluginsPage, EmptyModel) {
  show();
  EXPECT_TRUE(h.Find("add").Exists());
  EXPECT_TRUE(h.Find("skin").Exists());
  EXPECT_TRUE(h.Find("empty").Exists());
  EXPECT_TRUE(h.ByText("Trusted publishers").empty());
  h.Click("add");
  h.Click("skin-default");
  EXPECT_THAT(rec.calls, ElementsAre("Import", "DefaultSkin"));
}

// Buttons follow two things, the state and the permissions. "a.on" and "e.bare" are both on, but
// only the one with a permission can be revoked; only a plugin that needs access has no switch,
// and only a stopped one can be retried. Documentation and removal are there in each row.
TEST_F(PluginsPage, StateTable) {
  model.Rows = {rowOf("a.on", 0), rowOf("b.off", 1), rowOf("c.stopped", 2), rowOf("d.needs", 3, {}),
                rowOf("e.bare", 0, {})};
  show();
  struct tc {
    std::string id, badge;
    bool toggle, retry, review, revoke;
  } cases[] = {
      {"a.on", "On", true, false, false, true},
      {"b.off", "Off", true, false, false, true},
      {"c.stopped", "Stopped", true, true, false, true},
      {"d.needs", "Needs access", false, false, true, false},
      {"e.bare", "On", true, false, false, false},
  };
  for (const tc& x : cases) {
    EXPECT_EQ(h.Find("badge:" + x.id).Text(), x.badge) << x.id;
    EXPECT_EQ(h.Find("toggle:" + x.id).Exists(), x.toggle) << x.id;
    EXPECT_EQ(h.Find("retry:" + x.id).Exists(), x.retry) << x.id;
    EXPECT_EQ(h.Find("review:" + x.id).Exists(), x.review) << x.id;
    EXPECT_EQ(h.Find("revoke:" + x.id).Exists(), x.revoke) << x.id;
    EXPECT_TRUE(h.Find("docs:" + x.id).Exists());
    EXPECT_TRUE(h.Find("remove:" + x.id).Exists());
  }
  EXPECT_TRUE(h.Find("noaccess:d.needs").Exists());
  EXPECT_TRUE(h.Find("noaccess:e.bare").Exists());
  // The label names what the click will do, not the present state, and adds the identifier so that
  // equal buttons of different cards can be told apart.
  EXPECT_EQ(h.Find("toggle:b.off").Label(), "Turn On: b.off");
  h.Click("toggle:b.off");
  h.Click("retry:c.stopped");
  h.Click("review:d.needs");
  h.Click("docs:a.on");
  EXPECT_THAT(rec.calls,
              ElementsAre("SetEnabled b.off 1", "Retry c.stopped", "Review d.needs", "Docs a.on"));
}

// One question is open at a time. While it is open it takes the place of that row's remove button;
// asking about the second plugin closes the first question and brings its button back.
TEST_F(PluginsPage, TheRemoveConfirmationMovesAndConfirms) {
  model.Rows = {rowOf("a.one", 0), rowOf("b.two", 0)};
  show();
  h.Click("remove:a.one");
  h.Frame();
  EXPECT_TRUE(h.Find("removeconfirm").Exists());
  EXPECT_FALSE(h.Find("remove:a.one").Exists());
  h.Click("remove:b.two");
  h.Frame();
  EXPECT_TRUE(h.Find("remove:a.one").Exists());
  EXPECT_FALSE(h.Find("remove:b.two").Exists());
  // The answer has no plugin in its identifier, which works because only one question can be open.
  // It must apply to the last plugin asked about.
  h.Click("removeyes");
  EXPECT_THAT(rec.calls, ElementsAre("Remove b.two"));
  EXPECT_FALSE(view.confirmRemove.has_value());
}

// A key is listed even when no installed plugin uses it. The card shows a short form, but the
// command must get the full identifier.
TEST_F(PluginsPage, PublishersAndStopTrusting) {
  model.Publishers = {{kKey, 0}};
  show();
  EXPECT_EQ(h.Find("count:" + kKey).Text(), "Plugins: 0");
  EXPECT_EQ(h.Find("short:" + kKey).AllText(), "01234567");
  h.Click("stoptrust:" + kKey);
  h.Frame();
  EXPECT_FALSE(h.Find("stoptrust:" + kKey).Exists());
  h.Click("stoptrustyes");
  EXPECT_THAT(rec.calls, ElementsAre("StopTrusting " + kKey));
}

// The row does have documentation, so the missing button shows that the page checks the command
// object as well. Removal belongs to the required interface and stays.
TEST_F(PluginsPage, WithoutCapabilitiesNoSkinBlockAndNoDocumentation) {
  plainRec plain;
  model.Rows = {rowOf("a.on", 0)};
  show(&plain);
  EXPECT_FALSE(h.Find("skin").Exists());
  EXPECT_FALSE(h.Find("docs:a.on").Exists());
  EXPECT_TRUE(h.Find("remove:a.on").Exists());
}

TEST_F(PluginsPage, DatesAndNames) {
  // Pins the time zone, as the expected day would otherwise depend on the machine. tzset makes the
  // C library read the variable again; the setting lasts for the rest of the process.
  setenv("TZ", "UTC", 1);
  tzset();
  PluginRow r = rowOf("a.on", 0);
  // 1741176000 seconds after the epoch is noon of 5 March 2025 in UTC.
  r.AddedAt = std::chrono::system_clock::time_point{} + std::chrono::seconds(1741176000);
  model.Rows = {r};
  show();
  EXPECT_EQ(h.Find("version:a.on").Text(), "Version 2.0 · Mar 5, 2025");
  EXPECT_FALSE(h.Find("id:a.on").Exists()) << "no second identifier without a name";
  h.SetLanguage("ru");
  show();
  EXPECT_EQ(h.Find("version:a.on").Text(), "Версия 2.0 · 05.03.2025");
}

// ---- plugin panels ----

PluginView panel(uint64_t rev) {
  // The epoch stays at 4 and only the revision varies, so recorded calls read 4.1 or 4.2 depending
  // on the panel they were made from.
  PluginView v{
      .Package = "com.example.p", .ID = "main", .Type = "widgets/1", .Revision = rev, .Epoch = 4};
  // One widget of each kind the tests use. The two choices share the label "Rock" and differ by
  // identifier only, and "slider" is a kind the page is expected to leave out.
  v.Widgets = {{.ID = "q", .Kind = "text", .Label = "Query", .Value = "old"},
               {.ID = "go", .Kind = "button", .Label = "Go"},
               {.ID = "genre",
                .Kind = "choice",
                .Label = "Genre",
                .Value = "g1",
                .Options = {{"g1", "Rock"}, {"g2", "Rock"}}},
               {.ID = "hd", .Kind = "toggle", .Label = "HD", .On = false},
               {.ID = "x", .Kind = "slider", .Label = "never"}};
  return v;
}

// A video view alone doesn't open the section, but a list view does even when it has no rows.
TEST_F(PluginsPage, NoPanelViewsNoSection) {
  PluginView vid{.Package = "p", .ID = "v", .Type = "video.player/1"};
  model.Views = {vid};
  show();
  EXPECT_TRUE(h.ByText("Plugin panels").empty());
  model.Views = {PluginView{.Package = "p", .ID = "empty", .Type = "list.rows/1"}};
  show();
  EXPECT_EQ(h.ByText("Plugin panels").size(), 1u);
  EXPECT_EQ(h.Find("from:p:empty").AllText(), "From p");
}

// Typed text is held back until Enter or a press. Typing "abc" after "old" sends "oldabc" once on
// Enter, so the following press goes alone. "d" without Enter is sent just before the press, so
// the plugin knows the text when the button arrives.
TEST_F(PluginsPage, PanelTextsAreSentOnEnterOrBeforeAPress) {
  model.Views = {panel(1)};
  show();
  h.Click("pv:com.example.p:main:q");
  h.Type("abc");
  h.PressKey(tk::key::Enter);
  h.Click("pv:com.example.p:main:go");
  EXPECT_THAT(rec.calls, ElementsAre("text com.example.p/main 4.1 q oldabc",
                                     "press com.example.p/main 4.1 go -"));
  rec.calls.clear();
  h.Click("pv:com.example.p:main:q");
  h.Type("d");
  h.Click("pv:com.example.p:main:go");
  EXPECT_THAT(rec.calls, ElementsAre("text com.example.p/main 4.1 q oldabcd",
                                     "press com.example.p/main 4.1 go -"));
  rec.calls.clear();
  h.Click("pv:com.example.p:main:q");
  h.Type("zz");
  // A new revision replaces the text being edited: "zz" is dropped, not sent against a revision it
  // wasn't typed into. The frame lets the view take in the new model before the click.
  model.Views = {panel(2)};  // the plugin publishes a new revision
  h.Frame();
  h.Click("pv:com.example.p:main:go");
  EXPECT_THAT(rec.calls, ElementsAre("press com.example.p/main 4.2 go -"));
  EXPECT_FALSE(h.Find("pv:com.example.p:main:x").Exists());
}

// The model never changes here, so the switch stays off and the second click asks for true again
// instead of alternating. The page shows what the plugin published, not what the user asked for.
TEST_F(PluginsPage, ATogglePluginNeverConfirmsKeepsItsState) {
  model.Views = {panel(1)};
  show();
  h.Click("pv:com.example.p:main:hd");
  h.Click("pv:com.example.p:main:hd");
  h.Frame();
  EXPECT_THAT(rec.calls, ElementsAre("toggle com.example.p/main 4.1 hd true",
                                     "toggle com.example.p/main 4.1 hd true"));
  EXPECT_FALSE(h.Find("pv:com.example.p:main:hd").Checked());
  EXPECT_EQ(h.Find("pv:com.example.p:main:genre").Label(), "Genre: Rock");
}

}  // namespace
}  // namespace sonavel::ui
