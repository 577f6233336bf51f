#include "base/url/url.h"
#include "ui/discover.h"
#include "ui/discover_shelves.h"
#include "ui/syscard.h"

namespace sonavel::ui {

namespace {

std::string_view trimmed(std::string_view s) {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

std::string joinDot(const std::vector<std::string>& parts) {
  std::string out;
  for (const std::string& p : parts) {
    if (p.empty()) continue;
    if (!out.empty()) out += " · ";
    out += p;
  }
  return out;
}

// Only a secure address with a host is offered to the browser.
bool httpsSite(std::string_view homepage) {
  auto u = base::url::Parse(homepage);
  return u && u->scheme == "https" && !u->host.empty();
}

// The sheet covers the panel, so closing it (Escape, Close, a report) takes
// away the element that had the focus: without one the next Tab would
// start over and a screen reader would hear nothing. The element it was
// opened from takes it back: the track menu's button, since the menu's
// item that opened it is gone with the menu.
struct infoReturn {
  bool open = false;  // the sheet was drawn in the last frame
  std::string from;   // the focus outside the sheet and the track menu
};

void giveFocusBack(tk::Ctx& c, infoReturn& r) {
  if (r.open && !r.from.empty() && (c.FocusedKey().empty() || c.Input().FocusWithin("infodlg"))) {
    c.Input().Focus(r.from);
  }
  r.open = false;
}

}  // namespace

void discoverScreens::infoSheet(Panel& p, frame& f) {
  tk::Ctx& c = f.c;
  infoReturn& back = c.State<infoReturn>("infodlg/return");
  if (p.infoOpen && !f.m.Current) p.infoOpen = false;
  if (!p.infoOpen) {
    giveFocusBack(c, back);
    if (const std::string& now = c.FocusedKey(); !now.empty() && !now.starts_with("tm:")) {
      back.from = now;
    }
    return;
  }
  float k = f.k;
  const catalog::Station st = *f.m.Current;
  std::string name = st.NameFor(f.s.lang);
  std::string shown = f.nameOf(st);
  bool custom = false;
  std::string catalogName;
  if (auto it = f.m.FavoriteNames.find(st.ID);
      it != f.m.FavoriteNames.end() && it->second.Custom && !it->second.Name.empty()) {
    custom = true;
    catalogName = it->second.CatalogName.empty() ? name : it->second.CatalogName;
  }
  std::string where =
      joinDot({std::string(trimmed(genreQueryOf(f.s.lang, st))), std::string(trimmed(st.City))});
  std::string quality =
      joinDot({f.info.Format, f.info.Bitrate > 0 ? std::to_string(f.info.Bitrate) + " kbps" : ""});
  if (quality.empty()) quality = st.Quality;
  bool close = false;
  tk::DialogOpts o;
  o.label = shown;  // screen readers name the dialog by the station it tells of
  c.Dialog(
      "infodlg", p.infoOpen,
      [&] {
        c.Column("infocard")
            .Width(328)
            .Background(f.pal.PanelSolid)
            .Radius(12)
            .Border(1, f.pal.Hairline)
            .Shadow({.x = 0, .y = 10, .blur = 30, .color = Color::Rgba(0, 0, 0, 77)})
            .Padding(14)
            .Gap(8)
            .Label(f.s.t("stationInfo"))
            .Children([&] {
              c.Text(shown)
                  .Key("infoname")
                  .FontSize(15 * k)
                  .FontWeight(650)
                  .TextColor(f.pal.Text)
                  .Lines(2)
                  .Ellipsis(true)
                  .MinWidth(0);
              if (!where.empty()) {
                c.Text(where)
                    .Key("infowhere")
                    .FontSize(12.5f * k)
                    .TextColor(f.pal.Muted)
                    .MinWidth(0);
              }
              if (!quality.empty()) {
                c.Text(quality)
                    .Key("infoquality")
                    .FontSize(12.5f * k)
                    .TextColor(f.pal.Muted)
                    .MinWidth(0);
              }
              if (custom) {
                std::string line(f.s.t("origName"));
                if (size_t at = line.find("{name}"); at != std::string::npos) {
                  line.replace(at, 6, catalogName);
                }
                c.Text(line).Key("infoorig").FontSize(12 * k).TextColor(f.pal.Muted).MinWidth(0);
              }
              c.Row().Wrap().Gap(8).Justify(tk::Justify::End).Children([&] {
                if (httpsSite(st.Homepage)) {
                  if (textButton(c, f.s.t("openSite"), false, f.pal, "infosite").Clicked() &&
                      p.Links) {
                    base::Ignore(p.Links->OpenURL(st.Homepage));
                  }
                }
                if (auto* r = dynamic_cast<problemReporter*>(p.cmd)) {
                  if (textButton(c, f.s.t("reportProblem"), false, f.pal, "inforeport").Clicked()) {
                    r->ReportProblem(st.ID, "");
                    close = true;
                  }
                }
                if (textButton(c, f.s.t("close"), true, f.pal, "infoclose").Clicked()) close = true;
              });
            });
      },
      o);
  if (close) p.infoOpen = false;
  back.open = true;
  if (!p.infoOpen) giveFocusBack(c, back);
}

}  // namespace sonavel::ui
