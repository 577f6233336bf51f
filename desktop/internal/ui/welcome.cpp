/*
 * Draws three pieces of the discovery screens: the analytics consent card, the footer with the add
 * button and the autostart box, and the message shown when a search finds nothing. Each function
 * declares its elements for the current frame and handles their clicks in the same pass, so no
 * callbacks are kept between frames. A click either sets fields of the Panel, which later frames
 * draw from, or goes to the command object `p.cmd`. That object is asked by dynamic_cast whether
 * it supports the action, and a click it does not support sends nothing.
 */
#include "ui/discover_shelves.h"
#include "ui/flat_text.h"
#include "ui/icons.h"
#include "ui/syscard.h"

namespace sonavel::ui {

using Insets = framework::Insets;

namespace {

// The choice is noted in the panel before the command is looked up, so it holds even when `p.cmd`
// is null or is no `consenter`; then nothing is sent.
void answerConsent(Panel& p, bool yes) {
  p.consentChosen = true;
  if (auto* c = dynamic_cast<consenter*>(p.cmd)) c->SetAnalyticsConsent(yes);
}

}  // namespace

void discoverScreens::consentCard(Panel& p, frame& f) {
  tk::Ctx& c = f.c;
  const xstrs& x = f.s.x();
  float k = f.k;
  std::string privacy = Translate(f.s.lang, "Privacy policy", "Политика конфиденциальности");
  c.Column("consent")
      .Margin(Insets{8, 12, 8, 12})
      .Padding(10, 12)
      .Gap(8)
      .Radius(10)
      .Background(f.pal.Surface)
      .Border(1, f.pal.Sep)
      .Label(x.consentText)
      .Shrink(0)
      .Children([&] {
        c.Row().Align(tk::Align::Center).Gap(8).Children([&] {
          c.Text(x.consentTitle)
              .FontSize(13 * k)
              .FontWeight(650)
              .TextColor(f.pal.Text)
              .Grow(1)
              .MinWidth(0);
          // The cross is the refusal itself: it carries the "no" text as its label and answers
          // false, so closing the card and declining are one action.
          tk::El no = c.Button("consentno").Size(24, 24).Radius(6).Center().Shrink(0);
          no.Label(x.consentNo).Description(x.consentNo);
          if (no.Hovered()) no.Background(f.pal.Hover);
          no.Children([&] { c.Icon(icon("x", 1.8f), 14).TextColor(f.pal.Muted); });
          if (no.Clicked()) answerConsent(p, false);
        });
        c.Text(x.consentText).FontSize(12.5f * k).TextColor(f.pal.Text).MinWidth(0).Lines(0);
        c.Row().Wrap().Align(tk::Align::Center).Gap(8).Children([&] {
          tk::El link = c.Button("consentprivacy", framework::ui::Role::Link)
                            .AsRow()
                            .Align(tk::Align::Center)
                            .Radius(4)
                            .Gap(3)
                            .Shrink(0);
          link.Label(privacy).Description(privacy);
          link.Children([&] {
            c.Text(privacy).Underline().TextColor(f.pal.Accent);
            c.Icon(icon("external", 1.8f), 12).TextColor(f.pal.Accent);
          });
          if (link.Clicked()) {
            if (auto* l = dynamic_cast<linkOpener*>(p.cmd)) l->OpenAboutLink("privacy");
          }
          // This row grows into the space left beside the link, which puts the accepting button at
          // the far end.
          c.Row().Grow(1).Justify(tk::Justify::End).Children([&] {
            if (textButton(c, x.consentYes, true, f.pal, "consentyes").Clicked()) {
              answerConsent(p, true);
            }
          });
        });
      });
}

void discoverScreens::addByURLButton(Panel& p, frame& f) {
  tk::Ctx& c = f.c;
  const std::string& label = f.s.x().addByURL;
  // The add form's address field is "addurl"; the button has a key of its own.
  tk::El b = c.Button("addbyurl")
                 .AsRow()
                 .Height(32 * f.k)
                 .Radius(8)
                 .Padding(0, 6)
                 .Gap(8)
                 .Shrink(0)
                 .Align(tk::Align::Center);
  b.Label(label).Description(label);
  if (b.Hovered()) b.Background(f.pal.Hover);
  b.Children([&] {
    c.Icon(icon("plus", 1.8f), 14).TextColor(f.pal.Accent);
    flatText(c, label,
             {.size = 13.5f, .lh = 18.2f, .weight = 500, .color = f.pal.Accent, .natural = true});
  });
  // Form 1 opens blank: the address, name, error and edit ID of an earlier use would otherwise
  // show again. The search field gives up its focus as the form asks for it.
  if (b.Clicked()) {
    p.form = 1;
    p.formFocus = true;
    p.formEditID.clear();
    p.formErr = {};
    p.formURL.clear();
    p.formName.clear();
    p.formDesc.clear();
    p.formChecked.clear();
    p.formNameSet = false;
    p.searchFocused = false;
  }
}

void discoverScreens::welcomeFooter(Panel& p, frame& f) {
  tk::Ctx& c = f.c;
  c.Column("welcomefoot").Padding(Insets{4, 12, 12, 12}).Gap(10).Shrink(0).Children([&] {
    addByURLButton(p, f);
    // The box works on a local copy, so `f.ws` is not changed here. Mind the two names: the
    // element's key is "autostart", the setting sent is "launchAtLogin".
    bool on = f.ws.Autostart;
    tk::El box = c.Checkbox("autostart", on, f.s.x().autostart);
    if (box.Changed()) {
      if (auto* b = dynamic_cast<boolSetter*>(p.cmd)) b->SetBool("launchAtLogin", on);
    }
  });
}

void discoverScreens::emptyResults(Panel& p, frame& f) {
  tk::Ctx& c = f.c;
  float k = f.k;
  const xstrs& x = f.s.x();
  // The typed text goes in as it stands: braces in it are not placeholders.
  std::string line = x.nothingFoundQ;
  // Replaces the first {q} once, so a query "jazz {q}" appears literally and is not expanded
  // again. A text without the marker is shown unchanged.
  if (size_t at = line.find("{q}"); at != std::string::npos) line.replace(at, 3, p.query);
  f.shown.stations = line;
  f.shown.emptyCard = true;
  c.Text(line)
      .Key("emptyq")
      .TextAlign(framework::text::Align::Center)
      .TextColor(f.pal.Muted)
      .Margin(Insets{20, 24, 2, 24});
  c.Text(Translate(f.s.lang, "Try a genre or another city", "Попробуйте жанр или другой город"))
      .FontSize(12.5f * k)
      .TextAlign(framework::text::Align::Center)
      .TextColor(f.pal.Muted)
      .Margin(Insets{0, 24, 8, 24});
  p.cloudBox(f, "emptygenres", emptyScroll);
  c.Row().Wrap().Padding(Insets{0, 12, 12, 12}).Gap(8).Children([&] {
    addByURLButton(p, f);
    const std::string& label = x.requestStation;
    tk::El b = c.Button("request").AsRow().Height(32 * k).Radius(8).Padding(0, 6).Shrink(0).Align(
        tk::Align::Center);
    b.Label(label).Description(label);
    if (b.Hovered()) b.Background(f.pal.Hover);
    b.Children([&] {
      flatText(c, label,
               {.size = 13.5f, .lh = 18.2f, .weight = 500, .color = f.pal.Accent, .natural = true});
    });
    // Form 2 starts from the query that found nothing, so it need not be typed again. The fields
    // of the address form are left as they are.
    if (b.Clicked()) {
      p.form = 2;
      p.formFocus = true;
      p.formEditID.clear();
      p.formErr = {};
      p.formQuery = p.query;
      p.searchFocused = false;
    }
  });
}

}  // namespace sonavel::ui
