// The playback error sheet: a modal bottom sheet over the panel while the
// current station's playback failed, with the explanation, the suggested
// action first, the technical details and, for a missing decoder, the
// system-check card. The user closes it for one failure (generation and
// station); the hero's "Details" opens it again.
#include <fmt/format.h>

#include "base/url/url.h"
#include "contracts/flakeid/flakeid.h"
#include "ui/discover.h"
#include "ui/flat_text.h"
#include "ui/icons.h"
#include "ui/panel.h"
#include "ui/screens.h"
#include "ui/syscard.h"

namespace sonavel::ui {
namespace {

using playback::Action;

// Builds the error sheet from the frame's playback snapshot and status, top down: title, body,
// action buttons, technical section. A button goes through runSheetAction, which either changes
// the panel or calls an optional command interface. Closing stores the failure's generation and
// station in sheetClosed, so a failure with another key is not covered by that dismissal. Text
// sizes set by hand are multiplied by the user's text scale, where zero or less counts as 1 and
// anything above 3 is cut to 3.
float fontScale(tk::Ctx& c) {
  float s = c.Prefs().textScale;
  return s <= 0 ? 1 : std::min(s, 3.0f);
}

bool isEpisode(const frame& f) { return f.m.Playback.Kind == playback::ContentKind::kEpisode; }

// The station's address is the user's own: a custom station.
bool customStation(const frame& f) {
  return f.m.Current && contracts::flakeid::Valid("cs", f.m.Current->ID);
}

// Either editor interface is enough to open the station form.
bool canEditStations(Commands* cmd) {
  return ask<stationEditorOpts>(cmd) != nullptr || ask<stationEditor>(cmd) != nullptr;
}

// The action the sheet offers first. A catalog station's address is not
// the user's to change, so "Change address" becomes "Report a problem".
std::pair<Action, std::string> offered(const frame& f) {
  const xstrs& x = xstrsOf(f.s.lang);
  if (f.st.Action == Action::kChangeAddress && !customStation(f)) {
    return {Action::kReportProblem, x.reportProblem};
  }
  return {f.st.Action, f.st.ActionLabel};
}

}  // namespace

// Prepares an address for display: user name, password and fragment are dropped, while path and
// query are left alone. An address that does not parse or has no host gives an empty string, and
// technical then omits the row.
std::string safeURL(std::string_view address) {
  auto u = base::url::Parse(address);
  if (!u || u->host.empty()) return {};
  u->user.reset();
  u->fragment.clear();
  // The raw form of the fragment is stored separately, so both fields are emptied.
  u->rawFragment.clear();
  return u->String();
}

// Picks the station name in order: the user's own name for a favourite, the name in the interface
// language, the English name, then the station's base name. Empty entries are passed over, so a
// blank translation falls through to the next source.
std::string Panel::sheetTitle(const frame& f) const {
  if (isEpisode(f))
    return Translate(f.s.lang, "Could not play the episode", "Не удалось воспроизвести выпуск");
  std::string name;
  if (f.m.Current) {
    const catalog::Station& st = *f.m.Current;
    // A favourite's name wins only when it is marked Custom; other stored names do not override
    // the translations.
    if (auto it = f.m.FavoriteNames.find(st.ID);
        it != f.m.FavoriteNames.end() && it->second.Custom && !it->second.Name.empty()) {
      name = it->second.Name;
    } else if (auto n = st.Names.find(f.s.lang); n != st.Names.end() && !n->second.empty()) {
      name = n->second;
    } else if (auto e = st.Names.find("en"); e != st.Names.end() && !e->second.empty()) {
      name = e->second;
    } else {
      name = st.Name;
    }
  }
  // A local file stands in as a station named after its album, and a file
  // may have none. The failure has cleared the player's title, so the sheet
  // names the track the local list keeps as current: the one that failed.
  if (name.empty() && f.m.Playback.Local) {
    for (const localRow& r : f.local.Items()) {
      if (!r.Current) continue;
      // A track without a title is named by its display text.
      name = r.Title.empty() ? r.Display : r.Title;
      break;
    }
  }
  return fill(xstrsOf(f.s.lang).couldNotPlay, {"name", name});
}

void Panel::errorSheet(frame& f) {
  const playback::Snapshot& pb = f.m.Playback;
  if (!sheetShowing(f)) {
    // Folds the technical section whenever the sheet is away, so the next time it appears it
    // starts collapsed.
    techOpen = false;
    return;
  }
  tk::Ctx& c = f.c;
  std::string title = sheetTitle(f);
  // The key is copied before the dialog runs, so a dismissal is recorded against the failure that
  // was on screen.
  failureKey key{pb.Gen, pb.StationID};
  // Before the window has a height, 620 stands in. The sheet may take 85 percent of it: 680 for a
  // view of 800.
  float viewH = c.Height() > 0 ? c.Height() : 620;
  bool open = true;
  tk::DialogOpts o;
  o.placement = tk::DialogPlacement::Bottom;
  o.label = title;  // screen readers name the dialog by it
  c.Dialog(
      "errdlg", open,
      [&] {
        c.Column("errsheet")
            .MaxHeight(0.85f * viewH)
            .Background(f.pal.PanelSolid)
            .Border(framework::Insets{1, 0, 0, 0}, f.pal.Hairline)
            .Clip()
            .Shadow({.x = 0, .y = -6, .blur = 24, .color = Color::Rgba(0, 0, 0, 0x38)})
            .Label(title)
            .Children([&] { sheetBody(f, title, pb); });
      },
      o);
  // The dialog clears open when it is dismissed by its own means; the close button in the body
  // writes sheetClosed directly.
  if (!open) sheetClosed = key;
}

void Panel::sheetBody(frame& f, const std::string& title, const playback::Snapshot& snap) {
  tk::Ctx& c = f.c;
  const Palette& p = f.pal;
  float fs = fontScale(c);
  // Shrink with a zero minimum height lets the body become smaller than its content and scroll
  // inside the sheet's maximum height.
  c.Scroll("errbody", c.State<tk::ScrollState>("errbody/scroll"))
      .Shrink(1)
      .MinHeight(0)
      .Children([&] {
        c.Column().Padding(12).Gap(8).Children([&] {
          c.Row().Gap(8).Align(tk::Align::Center).Children([&] {
            c.Icon(icon("warn", 1.8f), 18).TextColor(p.Danger).Shrink(0);
            c.Text(title).FontSize(14 * fs).FontWeight(650).TextColor(p.Text).Grow(1).MinWidth(0);
            const std::string& close = xstrsOf(f.s.lang).close;
            if (iconButton(c, "x", close, p.Muted, p, "errclose").Clicked()) {
              sheetClosed = {snap.Gen, snap.StationID};
              c.RequestFrame();
            }
          });
          if (!f.st.Detail.empty()) {
            c.Text(f.st.Detail).Lines(0).FontSize(12.5f * fs).TextColor(p.Muted);
          }
          sheetActions(f);
          technical(f);
          if (f.st.Code == "codec_missing") sysCard(f, true);
        });
      });
}

// Puts the suggested action first as the primary button, then adds the others that apply, each
// tested against the suggestion so that none appears twice. For a catalog station with two streams
// and Retry suggested, the row is Retry, other stream, report. For an episode with Retry
// suggested, it is Retry alone.
void Panel::sheetActions(frame& f) {
  tk::Ctx& c = f.c;
  auto [action, label] = offered(f);
  // No suggestion means no row at all, so Retry is not offered either.
  if (action == Action::kNone) return;
  // When the system check has already found issues, the whole row is left out, not just the check
  // button.
  if (action == Action::kCheckSystem && !sysIssues(f.m).empty()) return;
  const xstrs& x = xstrsOf(f.s.lang);
  bool episode = isEpisode(f);
  c.Row("erracts").Wrap().Gap(8).Children([&] {
    if (textButton(c, label, true, f.pal, "erract").Clicked()) runSheetAction(f, action);
    if (action != Action::kOtherStream && f.m.Current && f.m.Current->Streams.size() > 1 &&
        !episode) {
      if (textButton(c, x.otherStream, false, f.pal, "errother").Clicked()) {
        runSheetAction(f, Action::kOtherStream);
      }
    }
    if (action != Action::kRetry) {
      if (textButton(c, x.retry, false, f.pal, "errretry").Clicked()) {
        runSheetAction(f, Action::kRetry);
      }
    }
    if (action != Action::kReportProblem && action != Action::kCheckSystem && !episode) {
      if (textButton(c, x.reportShort, false, f.pal, "errreport").Clicked()) {
        runSheetAction(f, Action::kReportProblem);
      }
    }
  });
}

// Commands are looked up by interface, and an action whose interface is not implemented does
// nothing. A new frame is requested in every case.
void Panel::runSheetAction(frame& f, Action a) {
  const playback::Snapshot& pb = f.m.Playback;
  const std::string& id = pb.StationID;
  switch (a) {
    case Action::kRetry:
      retry(pb.Gen);
      break;
    case Action::kReportProblem:
      if (auto* r = ask<problemReporter>(cmd)) r->ReportProblem(id, f.st.Code);
      break;
    case Action::kFindSimilar:
      if (f.m.Current) {
        // Marks the failure as closed before the search starts, so the sheet does not cover the
        // results.
        sheetClosed = {pb.Gen, pb.StationID};
        startGenreSearch(genreQueryOf(f.s.lang, *f.m.Current));
      }
      break;
    case Action::kOtherStream:
      if (auto* s = ask<streamPicker>(cmd)) s->OtherStream(id);
      break;
    case Action::kChangeAddress:
      // The user's own station: its address is edited in the station form.
      if (customStation(f) && canEditStations(cmd)) {
        sheetClosed = {pb.Gen, pb.StationID};
        openEditForm(*f.m.Current);
      } else if (auto* ch = ask<addressChanger>(cmd)) {
        ch->ChangeAddress(id);
      }
      break;
    case Action::kCheckSystem:
      if (auto* s = ask<systemChecker>(cmd)) s->CheckSystem();
      break;
    case Action::kGoLive:
      if (auto* l = ask<liveSkipper>(cmd)) l->SkipToLive();
      break;
    case Action::kNone:
      break;
  }
  f.c.RequestFrame();
}

void Panel::technical(frame& f) {
  tk::Ctx& c = f.c;
  const Palette& p = f.pal;
  const xstrs& x = xstrsOf(f.s.lang);
  float fs = fontScale(c);
  tk::El b = c.Button("errtech").Height(22).AlignSelf(tk::Align::Start);
  b.Label(x.technical).Description(x.technical).Expanded(techOpen);
  // The toggle comes before the arrow and the rows are drawn, so both already follow the new state
  // in this frame.
  if (b.Clicked()) {
    techOpen = !techOpen;
    c.RequestFrame();
  }
  b.Children([&] {
    c.Row().Gap(4).Align(tk::Align::Center).Children([&] {
      c.Icon(icon(techOpen ? "down" : "right", 1.8f), 12).TextColor(p.Muted).Shrink(0);
      flatText(c, x.technical,
               {.size = 12, .lh = 16.2f, .weight = 500, .color = p.Muted, .natural = true});
    });
  });
  if (!techOpen) return;
  const playback::Snapshot& pb = f.m.Playback;
  // Draws one label and value row. The key identifies the selectable text, so each row passes its
  // own.
  auto fact = [&](std::string_view key, const std::string& label, const std::string& value) {
    c.Row().Gap(8).Children([&] {
      c.Box().Width(80).Shrink(0).Children([&] {
        flatText(c, label,
                 {.size = 12, .lh = 16.2f, .weight = 400, .color = p.Muted, .natural = true});
      });
      c.SelectableText(key, value)
          .FontFamily("monospace")
          .FontSize(12 * fs)
          .TextColor(p.Text)
          .Ltr()
          .Grow(1)
          .MinWidth(0);
    });
  };
  if (f.m.Current) {
    std::string address = safeURL(f.m.Current->StreamURL);
    if (!address.empty()) fact("errtech:url", x.url, address);
  }
  fact("errtech:code", x.errorCode, pb.Code);
  // Zero means there is no HTTP status to show.
  if (pb.Status != 0) fact("errtech:status", x.httpStatus, std::to_string(pb.Status));
  zonedTime now = wallNow();
  using namespace std::chrono;
  // Shifts the time by the zone offset and then removes whole days, leaving the local time of day.
  // For 22:30 UTC at +3 hours the sum is 25:30 past midnight, and taking off one day gives
  // 01:30:00. Rounding down also keeps the remainder from going negative.
  auto local = floor<seconds>(now.At.time_since_epoch()) + now.Offset;
  hh_mm_ss hms(local - floor<days>(local));
  fact("errtech:time", x.time,
       fmt::format("{:02}:{:02}:{:02}", hms.hours().count(), hms.minutes().count(),
                   hms.seconds().count()));
}

}  // namespace sonavel::ui
