// The station forms and the options menu.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ui/test_support.h"

namespace sonavel::ui {
namespace {

using namespace testsupport;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Runs the form's pure functions without a panel. In the table, valid is what validStreamURL must
// return and login what loginOverHTTP must.
TEST(FormChecksTest, AddressesLoginsAndRefusals) {
  struct URLCase {
    std::string in;
    bool valid, login;
  } urls[] = {
      {" HTTP://radio.example/live.mp3 ", true, false},
      {"https://radio.example", true, false},
      {"http://user:pw@radio.example/a", true, true},
      {"https://user@radio.example/a", true, false},
      {"http://:pw@radio.example/a", true, true},
      {"http://user:@radio.example/a", true, true},
      {"http://@radio.example/a", true, false},
      {"ftp://radio.example/a", false, false},
      {"radio.example/live", false, false},
      {"http://", false, false},
      {"", false, false},
  };
  for (const URLCase& c : urls) {
    EXPECT_EQ(validStreamURL(c.in), c.valid) << c.in;
    EXPECT_EQ(loginOverHTTP(c.in), c.login) << c.in;
  }
  EXPECT_EQ(formErrorKind(base::Error()), "");
  EXPECT_EQ(formErrorKind(base::Error::Of(FormErr{"duplicate"})), "duplicate");
  // The FormErr sits inside another error here; formErrorKind must find it through the wrapping,
  // because a shell may add its own context to a refusal.
  EXPECT_EQ(formErrorKind(base::Errorf("shell: add: {}", base::Error::Of(FormErr{"secret"}))),
            "secret");
  EXPECT_EQ(formErrorKind(base::Error::New("shell: store closed")), "other");
  // A refusal without a kind must not come back as "", which means no error: formErrText would
  // then give no text and the failed save would show nothing.
  EXPECT_EQ(formErrorKind(base::Error::Of(FormErr{""})), "other");
  EXPECT_EQ(base::Error::Of(FormErr{"too_long"}).Text(), "ui: station form refused: too_long");
  const strs& en = stringsFor("en");
  EXPECT_EQ(formErrText(en, ""), "");
  EXPECT_EQ(formErrText(en, "duplicate"), "This address is already in your stations.");
  EXPECT_EQ(formErrText(en, "whatever"), "Sonavel could not save the station. Try again.");
  EXPECT_EQ(formErrText(stringsFor("ru"), "invalid"), "В поле есть недопустимые символы.");
}

using Shell = Commanded<RecStreamChecker, RecStationAdder, RecStationEditorOpts, RecRequester>;

// A panel with the add form already open. Tests assign check and then draw a frame: addForm asks
// for the record anew each time, so the change shows in that frame.
struct FormRig : PanelRig {
  AddCheck check;
  explicit FormRig(Commands* cmd) : PanelRig(cmd) {
    // The callback holds this rig's address, so a FormRig has to stay where it was built; a copy's
    // panel would go on reading the first rig's check.
    panel.AddCheck = [this] { return check; };
    Build();
    h.PressKey('n', tk::kModPrimary);
  }
  // Replaces the address field's text by typing.
  void Address(std::string_view text) {
    // The click gives the field the focus that the keys after it need. Select all and Backspace
    // empty it, so an empty text leaves an empty field, and the closing frame lets addForm see the
    // new address before the test reads anything.
    h.Click("addurl");
    h.PressKey('a', tk::kModPrimary);
    h.PressKey(tk::key::Backspace);
    if (!text.empty()) h.Type(text);
    h.Frame();
  }
  // A disabled save button carries the reason as its accessible description, which is how the
  // tests read it.
  std::string Why() { return Find("addgo").Description(); }
};

// While the user types, the address check's line comes and goes with each
// answer; the Name and Description fields below stay in place.
TEST(AddFormTest, TheFieldsBelowTheAddressStayWhileItIsChecked) {
  Shell cmd;
  FormRig r(&cmd);
  r.Address("https://radio.example/a");
  r.check = {.URL = "https://radio.example/a", .State = addPassed, .Detail = "MP3"};
  r.Build();
  ASSERT_FALSE(r.h.ByText("✓ MP3").empty());
  // The positions are taken while the result line is shown; the later frames, with an empty line
  // and then with "Checking…", are compared with them.
  const framework::Rect name = r.Find("addname").Bounds();
  const framework::Rect desc = r.Find("adddesc").Bounds();
  // The next key: the old answer is for another address, the new one has
  // not come yet.
  r.Address("https://radio.example/ab");
  // The record still names ".../a" while the field holds ".../ab", so addForm drops it and draws
  // an empty slot of the same minimum height.
  EXPECT_TRUE(r.h.ByText("✓ MP3").empty());
  EXPECT_EQ(r.Find("addname").Bounds().y, name.y);
  EXPECT_EQ(r.Find("adddesc").Bounds().y, desc.y);
  r.check = {.URL = "https://radio.example/ab", .State = addChecking};
  r.Build();
  EXPECT_EQ(r.Find("addname").Bounds().y, name.y);
}

// Follows one address through the whole check: typed, checking, passed, failed, then saved without
// a check. formChecked holds the last address sent to the shell and decides whether a new check
// starts.
TEST(AddFormTest, ChecksTheTrimmedAddressOnceAndShowsWhy) {
  Shell cmd;
  FormRig r(&cmd);
  EXPECT_EQ(r.h.Focused(), "addurl");
  EXPECT_THAT(r.h.AccessOutline(), ::testing::HasSubstr("heading \"Add station\" (level 1)"));
  EXPECT_TRUE(r.Find("addgo").Disabled());
  EXPECT_EQ(r.Why(), "Enter the stream address first.");
  r.Address("  HTTP://radio.example/live.mp3 ");
  // The address goes out without its spaces, but its upper-case scheme is kept as typed.
  EXPECT_THAT(cmd.calls, ElementsAre("CheckStreamURL HTTP://radio.example/live.mp3"));
  EXPECT_FALSE(r.Find("addgo").Disabled()) << "no record for it yet: none";
  r.Address("HTTP://radio.example/live.mp3   ");
  // An invalid address neither starts a check nor replaces formChecked, so coming back to the
  // earlier address below still counts as already checked.
  r.Address("ftp://radio.example");
  EXPECT_EQ(r.Why(), "The address must start with http:// or https://.");
  EXPECT_EQ(r.h.ByLabel("Enter an address that starts with http:// or https://").size(), 1u);
  EXPECT_EQ(r.panel.formChecked, "HTTP://radio.example/live.mp3");
  r.Address("HTTP://radio.example/live.mp3");
  EXPECT_EQ(cmd.calls.size(), 1u) << "spaces or a return to the checked address: no new check";

  // The shell's record: checking, passed (name filled), failed.
  r.check = {"HTTP://radio.example/live.mp3", addChecking, "", ""};
  r.h.Frame();
  EXPECT_EQ(r.Why(), "Wait for the check of the address.");
  EXPECT_EQ(r.h.ByLabel("Checking…").size(), 1u);
  r.check = {"HTTP://radio.example/live.mp3", addPassed, "MP3 · 128 kbps", "Tone FM"};
  r.h.Frame();
  EXPECT_FALSE(r.Find("addgo").Disabled());
  EXPECT_EQ(r.h.ByLabel("✓ MP3 · 128 kbps").size(), 1u);
  EXPECT_EQ(r.panel.formName, "Tone FM");
  r.h.Click("addname");
  // Typing changes formName inside its field, which sets formNameSet; from then on a name
  // announced by the stream no longer overwrites it.
  r.h.Type(" Live");
  r.check.Name = "Other";
  r.h.Frame();
  EXPECT_EQ(r.panel.formName, "Tone FM Live") << "typed by the user: kept";
  r.check = {"HTTP://radio.example/live.mp3", addFailed, "No audio", ""};
  r.h.Frame();
  EXPECT_TRUE(r.Find("addgo").Disabled());
  EXPECT_EQ(r.Why(), "The address did not pass the check. Fix it, or use Save without checking.");
  EXPECT_EQ(r.h.ByLabel("✕ No audio").size(), 1u);
  ASSERT_TRUE(r.Has("addunchecked"));
  // This button exists only for a valid address whose check failed. The logged call reads
  // address|name|description|checked or unchecked, so the empty third part is the description left
  // blank.
  r.h.Click("addunchecked");
  EXPECT_EQ(cmd.calls.back(), "AddStation HTTP://radio.example/live.mp3|Tone FM Live||unchecked");
  EXPECT_EQ(r.panel.form, 0);
  EXPECT_EQ(r.panel.tab, tabMy) << "after an add the My tab";
}

TEST(AddFormTest, ARecordForAnotherAddressIsIgnored) {
  Shell cmd;
  FormRig r(&cmd);
  r.Address("https://a.example/x");
  // A failed record for b.example would disable the save button if it were taken for a.example.
  // Reset to no state, it leaves the button enabled and offers no way to save unchecked.
  r.check = {"https://b.example/x", addFailed, "gone", ""};
  r.h.Frame();
  EXPECT_FALSE(r.Find("addgo").Disabled());
  EXPECT_FALSE(r.Has("addunchecked"));
  r.check = {"https://a.example/x", addPassed, "AAC", ""};
  r.h.Frame();
  r.h.Click("addgo");
  // The save counts as checked because the record that passed is for this very address. The stream
  // announced no name and none was typed, so both texts are empty.
  EXPECT_EQ(cmd.calls.back(), "AddStation https://a.example/x|||checked");
  EXPECT_TRUE(r.h.ByLabel("The login goes over an unencrypted connection.").empty());
  // The save closed the form, so it is opened again, empty, for an address with a login. The
  // warning comes from the address alone and needs no record from the shell.
  r.panel.openAddForm();
  r.h.Frame();
  r.Address("http://me@a.example/x");
  EXPECT_EQ(r.h.ByLabel("The login goes over an unencrypted connection.").size(), 1u);
}

TEST(AddFormTest, ARefusedSaveKeepsEverythingAndShowsTheKind) {
  struct Case {
    base::Error err;
    std::string text;
  } cases[] = {
      {base::Error::Of(FormErr{"secret"}),
       "The address holds a password or a key. Remove it from the address."},
      {base::Error::Of(FormErr{"invalid"}), "A field has characters that are not allowed."},
      {base::Error::Of(FormErr{"too_long"}), "A text is too long. Shorten it and try again."},
      {base::Error::Of(FormErr{"duplicate"}), "This address is already in your stations."},
      {base::Error::New("shell: the store is closed"),
       "Sonavel could not save the station. Try again."},
  };
  for (const Case& c : cases) {
    Shell cmd;
    // The refusal makes saveForm return before it closes the form or changes the tab, so the user
    // can correct the fields and try again.
    cmd.refuse = c.err;
    FormRig r(&cmd);
    r.Address("https://radio.example/a");
    r.h.Click("addname");
    r.h.Type("My name");
    r.h.Click("adddesc");
    r.h.Type("About it");
    r.h.Click("addgo");
    // The button is handled after the place where the error line is drawn, so the text can appear
    // in the next frame at the earliest.
    r.h.Frame();
    EXPECT_EQ(r.panel.form, 1) << c.text;
    EXPECT_EQ(r.panel.formURL, "https://radio.example/a");
    EXPECT_EQ(r.panel.formName, "My name");
    EXPECT_EQ(r.panel.formDesc, "About it");
    EXPECT_EQ(r.h.ByLabel(c.text).size(), 1u) << c.text;
    // A change in any of the three fields clears the error, and addForm does that before it draws
    // the error line; here the description is the one that changes.
    r.h.Click("adddesc");
    r.h.Type("!");
    EXPECT_TRUE(r.h.ByLabel(c.text).empty()) << "gone once a field changes";
  }
}

// The station played before fails while the add form covers the panel:
// once the new station is saved, that failure's sheet stays closed (the
// hero's "Details" still opens it).
TEST(AddFormTest, AnEarlierFailureDoesNotOpenItsSheetOverTheSavedStation) {
  Shell cmd;
  FormRig r(&cmd);
  r.model = ModelOf({Station("st_a", "Alpha", "jazz")}, {"st_a"});
  // The failure has generation 9. On saving, the panel stores that generation and the station's ID
  // as the sheet already closed, which is why the same failure stays quiet below.
  Play(r.model, "st_a", playback::State::kFailed, 9);
  r.Address("https://radio.example/new");
  r.h.Click("addgo");
  ASSERT_EQ(r.panel.form, 0);
  r.model =
      ModelOf({Station("st_a", "Alpha", "jazz"), Station("cs_new", "New", "")}, {"st_a", "cs_new"});
  Play(r.model, "st_a", playback::State::kFailed, 9);
  r.Build();
  r.Build();
  EXPECT_FALSE(r.Has("errsheet"));
  EXPECT_TRUE(r.Has("row:cs_new")) << "the My tab with the new station";

  // A failure after the save is a new one: its sheet opens.
  Play(r.model, "st_a", playback::State::kFailed, 10);
  // Generation 10 differs from the stored 9, so closing the sheet for one failure does not hide
  // the next one of the same station.
  r.Build();
  EXPECT_TRUE(r.Has("errsheet"));
}

// Each ability of the shell is asked for separately and may be absent. With no adder at all
// saveForm has no error to report and closes the form as after a success.
TEST(AddFormTest, WithoutCapabilitiesTheFormStillCloses) {
  FakeCommands bare;
  FormRig r(&bare);
  r.Address("https://radio.example/a");
  EXPECT_FALSE(r.Find("addgo").Disabled()) << "no checker: no check state";
  r.h.Click("addgo");
  EXPECT_EQ(r.panel.form, 0);
  EXPECT_THAT(bare.calls, IsEmpty());

  // This adder returns no error, so its save counts as successful. The call says unchecked because
  // no record ever passed for the address.
  Commanded<RecStationAdderNoError> noError;
  FormRig r2(&noError);
  r2.Address("https://radio.example/a");
  r2.h.Click("addgo");
  EXPECT_THAT(noError.calls, ElementsAre("AddStationNoError https://radio.example/a|||unchecked"));
}

// Editing starts from the address the user typed, not the resolved one in StreamURL, and from a
// login that is known only as saved or not.
TEST(EditFormTest, OpensWithTheTypedAddressAndHandlesTheLogin) {
  Shell cmd;
  PanelRig r(&cmd);
  catalog::Station s = Station("cs_1x2y3z", "Home stream", "custom");
  s.StreamURL = "https://resolved.example/stream";
  s.Description = "mine";
  r.model = ModelOf({s});
  r.model.Custom["cs_1x2y3z"] = {"https://typed.example/live", true};
  r.panel.tab = tabStart;
  r.Build();
  // Opening also stores the address as already checked. The list of calls below, with the edit
  // alone in it, proves that no stream check was started.
  r.panel.openEditForm(s);
  r.h.Frame();
  EXPECT_EQ(r.panel.formURL, "https://typed.example/live");
  EXPECT_EQ(r.panel.formName, "Home stream");
  EXPECT_EQ(r.h.ByLabel("Edit station").size() + r.h.ByText("Edit station").size() > 0, true);
  EXPECT_FALSE(r.Find("addgo").Disabled()) << "enabled at once";
  EXPECT_EQ(r.Find("addgo").Label(), "Save");
  EXPECT_EQ(r.h.ByLabel("Login: saved").size(), 1u);
  // The button only marks the login for removal; the shell learns of it with the save, so
  // cancelling the form changes nothing.
  r.h.Click("removelogin");
  r.h.Frame();
  EXPECT_EQ(r.h.ByLabel("Login: will be removed").size(), 1u);
  r.h.Click("addgo");
  EXPECT_THAT(cmd.calls, ElementsAre("EditStationWith cs_1x2y3z|https://typed.example/live|Home "
                                     "stream|mine|removeLogin"));
  EXPECT_EQ(r.panel.tab, tabStart) << "an edit leaves the tab";

  // Opening the form again resets the mark set above, so the saved login counts as kept once more.
  r.panel.openEditForm(s);
  r.h.Frame();
  r.h.Click("addurl");
  r.h.PressKey(tk::key::End);
  r.h.Type("?u=a@b");
  r.h.Frame();
  EXPECT_TRUE(r.h.ByLabel("Login: saved").empty()) << "an address with its own login";
  EXPECT_FALSE(r.Has("removelogin"));
}

TEST(RequestFormTest, SendsTheTrimmedTextAndCloses) {
  Shell cmd;
  PanelRig r(&cmd);
  r.Build();
  // The panel's search text must not leak into the form: only the text given to openRequestForm
  // fills it.
  r.panel.query = "typed search";
  r.panel.openRequestForm("");
  r.h.Frame();
  EXPECT_EQ(r.h.Focused(), "reqfield");
  r.h.Type("   ");
  r.h.Frame();
  EXPECT_TRUE(r.Find("reqsend").Disabled());
  // The field now holds "   Radio X  "; spaces alone left the button disabled, and the request
  // goes out trimmed at both ends.
  r.h.Type("Radio X  ");
  r.h.Frame();
  r.h.Click("reqsend");
  EXPECT_THAT(cmd.calls, ElementsAre("RequestStation Radio X"));
  EXPECT_EQ(r.panel.form, 0);

  FakeCommands bare;
  PanelRig r2(&bare);
  r2.Build();
  // A text passed in fills the field, so the send button works without typing.
  r2.panel.openRequestForm("text");
  r2.h.Frame();
  r2.h.Click("reqsend");
  EXPECT_EQ(r2.panel.form, 0) << "no requester: closes, nothing sent";
}

// Closing a form gives the focus back to what opened it, so the next Tab
// goes on from there: the options button after Escape or the back button,
// the added station's way (a save) too; a form opened by Ctrl+N with
// nothing focused leaves nothing focused.
TEST(AddFormTest, ClosingTheFormGivesTheFocusBackToWhatOpenedIt) {
  Shell cmd;
  PanelRig r(&cmd);
  r.Build();
  // The limit of 40 keeps the test from running forever if Tab never reaches the button; the
  // assertion after it then fails instead.
  for (int i = 0; i < 40 && r.h.Focused() != "opts"; ++i) r.h.PressKey(tk::key::Tab);
  ASSERT_EQ(r.h.Focused(), "opts");
  enum class Close { Escape, Back, Save };
  // Each round starts with Enter on the focused options button, so it depends on the round before
  // it having given the focus back.
  for (Close how : {Close::Escape, Close::Back, Close::Save}) {
    r.h.PressKey(tk::key::Enter);  // the options menu, its first item focused
    r.h.Frame();
    ASSERT_EQ(r.Find(r.h.Focused()).Label(), "Add station by URL…");
    r.h.PressKey(tk::key::Enter);
    r.h.Frame();
    ASSERT_EQ(r.panel.form, 1);
    ASSERT_EQ(r.h.Focused(), "addurl");
    if (how == Close::Escape) {
      r.h.PressKey(tk::key::Escape);
    } else if (how == Close::Back) {
      r.h.Click("formback");
    } else {
      r.h.Type("https://radio.example/live.mp3");
      r.h.Frame();
      r.h.Click("addgo");
    }
    r.h.Frame();
    r.h.Frame();
    ASSERT_EQ(r.panel.form, 0) << int(how);
    EXPECT_EQ(r.h.Focused(), "opts") << int(how);
  }
  // Ctrl+N with nothing focused: nothing to go back to.
  PanelRig fresh(&cmd);
  fresh.Build();
  ASSERT_EQ(fresh.h.Focused(), "");
  fresh.h.PressKey('n', tk::kModPrimary);
  fresh.h.Frame();
  ASSERT_EQ(fresh.h.Focused(), "addurl");
  fresh.h.PressKey(tk::key::Escape);
  fresh.h.Frame();
  fresh.h.Frame();
  EXPECT_EQ(fresh.h.Focused(), "");
}

// A save with no opener left to go back to (none, or the empty list's
// "Add by URL", which the new favourite replaces) puts the focus on the new
// station's row once the shell has added it, at once or a few frames later;
// an opener that stays keeps it.
TEST(AddFormTest, TheSavedStationsRowTakesTheFocusWhenTheOpenerIsGone) {
  struct Case {
    std::string name;
    std::vector<std::string> favorites;  // before the save
    std::string opener;                  // "" Ctrl+N with nothing focused
    int late;                            // frames until the model has the new station
    std::string want;
  } cases[] = {
      {"Ctrl+N, added at once", {"st_1"}, "", 0, "row:cs_new"},
      {"Ctrl+N, added later", {"st_1"}, "", 3, "row:cs_new"},
      {"the empty list's button", {}, "favadd", 0, "row:cs_new"},
      {"the empty list's button, added later", {}, "favadd", 3, "row:cs_new"},
      {"the options button", {"st_1"}, "opts", 2, "opts"},
  };
  // Each case runs with its own shell and panel. late counts the frames drawn after the save while
  // the model still lacks cs_new: with 3, the focus has to wait three frames for a row that does
  // not exist yet.
  for (const Case& k : cases) {
    Shell cmd;
    PanelRig r(&cmd);
    // As the App keeps them: a list with room, into which a new station
    // goes in place.
    const app::SharedList<catalog::Station> before =
        app::SharedList<catalog::Station>(std::vector{Station("st_1", "One")})
            .Append(Station("st_2", "Two"), 32);
    r.model = ModelOf({}, k.favorites);
    r.model.Stations = before;
    r.panel.tab = tabMy;
    r.Build();
    r.h.Frame();
    if (k.opener.empty()) {
      r.h.PressKey('n', tk::kModPrimary);
    } else if (k.opener == "opts") {
      for (int i = 0; i < 40 && r.h.Focused() != "opts"; ++i) r.h.PressKey(tk::key::Tab);
      r.h.PressKey(tk::key::Enter);  // the options menu, its first item focused
      r.h.Frame();
      r.h.PressKey(tk::key::Enter);
    } else {
      r.h.Click(k.opener);
    }
    r.h.Frame();
    ASSERT_EQ(r.panel.form, 1) << k.name;
    ASSERT_EQ(r.h.Focused(), "addurl") << k.name;
    r.h.Type("https://radio.example/live.mp3");
    r.h.Frame();
    r.h.Click("addgo");
    // The shell also logs the stream check started by typing, so the save is looked for among the
    // calls rather than expected alone.
    ASSERT_THAT(cmd.calls, ::testing::Contains(::testing::StartsWith("AddStation "))) << k.name;
    for (int i = 0; i < k.late; ++i) r.h.Frame();
    std::vector<std::string> favs = k.favorites;
    favs.push_back("cs_new");
    r.model = ModelOf({}, favs);
    r.model.Stations = before.Append(Station("cs_new", "Live"), 32);
    // Confirms the setup: the longer list shares its storage with the old one, so a panel that
    // compared only the data pointer would miss the new station.
    ASSERT_EQ(r.model.Stations.Items().data(), before.Items().data()) << "in place";
    for (int i = 0; i < 3; ++i) r.h.Frame();
    ASSERT_EQ(r.panel.form, 0) << k.name;
    ASSERT_TRUE(r.Has("row:cs_new")) << k.name << ": the new station has its row";
    EXPECT_EQ(r.h.Focused(), k.want) << k.name;
    // Nothing takes it again afterwards.
    r.h.PressKey(tk::key::Tab);
    const std::string next = r.h.Focused();
    for (int i = 0; i < 3; ++i) r.h.Frame();
    EXPECT_EQ(r.h.Focused(), next) << k.name;
  }
}

// The options menu's items, separators as "-".
std::vector<std::string> OptionsMenu(PanelRig& r) {
  // Works only for a panel whose shell has no settings: with them a plain click on the button
  // opens the settings, and the menu needs a right click.
  r.Build();
  r.h.Click("opts");
  r.h.Frame();
  std::vector<std::string> out;
  // Declared as std::function because the lambda calls itself by name. A parent is noted before
  // its children, so the list keeps the order of the tree.
  std::function<void(const testkit::Element&)> walk = [&](const testkit::Element& e) {
    if (e.Role() == tk::Role::Separator) out.push_back("-");
    if (e.Role() == tk::Role::MenuItem) out.push_back(e.Label());
    for (const testkit::Element& c : e.Children()) walk(c);
  };
  walk(r.h.Root());
  return out;
}

// Items whose ability the shell lacks are left out. With no equalizer, visualizer or settings
// their separator goes too, so the first list never shows two in a row.
TEST(OptionsMenuTest, EntriesByCapability) {
  FakeCommands none;
  PanelRig r(&none);
  EXPECT_THAT(OptionsMenu(r), ElementsAre("Add station by URL…", "-", "Report a problem…",
                                          "Request a station…", "-", "Quit Sonavel"));
  r.h.Click("opt:report");
  EXPECT_THAT(none.calls, IsEmpty()) << "no reporter: nothing";

  Commanded<RecEqualizerOpener, RecVisualizerOpener, RecSettingsOpener, RecAboutOpener,
            RecDiagnostics>
      all;
  PanelRig r2(&all);
  // The shell has the visualizer but reports it as unavailable, which must hide the item just as a
  // missing ability does.
  all.available = false;
  r2.Build();
  r2.h.RightClick("opts");  // with settings the menu is the button's context menu
  r2.h.Frame();
  EXPECT_TRUE(r2.Has("opt:equalizer"));
  EXPECT_FALSE(r2.Has("opt:visualizer")) << "no visual packages";
  // Availability is read when the menu is built, so the menu is closed before the value changes
  // and opened anew after it.
  r2.h.PressKey(tk::key::Escape);
  all.available = true;
  r2.h.RightClick("opts");
  r2.h.Frame();
  EXPECT_TRUE(r2.Has("opt:visualizer")) << "the next menu built shows it";
  r2.h.Click("opt:report");
  // Without a reporter for app problems the item falls back to the diagnostics report, with an
  // empty text after the name of the call.
  EXPECT_THAT(all.calls, ElementsAre("PrepareReport "));
  r2.h.Click("opts");
  EXPECT_THAT(all.calls, ElementsAre("PrepareReport ", "OpenSettings "));

  // With both abilities present the dedicated reporter wins, and the diagnostics report is not
  // prepared as well.
  Commanded<RecAppProblemReporter, RecDiagnostics> both;
  PanelRig r3(&both);
  OptionsMenu(r3);
  r3.h.Click("opt:report");
  EXPECT_THAT(both.calls, ElementsAre("ReportAppProblem"));
}

TEST(OptionsMenuTest, KoreanLabelsQuitAndTheRequestForm) {
  Commanded<RecVisualizerOpener> cmd;
  PanelRig r(&cmd);
  r.h.SetLanguage("ko");
  bool quit = false;
  r.panel.OnQuit = [&] { quit = true; };
  std::vector<std::string> items = OptionsMenu(r);
  EXPECT_EQ(items.front(), "URL로 방송국 추가…");
  EXPECT_NE(std::find(items.begin(), items.end(), "비주얼라이저"), items.end());
  EXPECT_EQ(r.Find("opt:quit").AllText().find("Ctrl+Q") != std::string::npos, true);
  r.h.Click("opt:quit");
  EXPECT_TRUE(quit);
  // As with the direct call in the request form's test, the menu opens the form empty even while a
  // search is typed.
  r.panel.query = "something typed";
  OptionsMenu(r);
  r.h.Click("opt:request");
  EXPECT_EQ(r.panel.form, 2);
  EXPECT_EQ(r.panel.formQuery, "");
}

}  // namespace
}  // namespace sonavel::ui
