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

}  // namespace

void discoverScreens::infoSheet(Panel& p, frame& f) {
  if (!p.infoOpen) return;
  if (!f.m.Current) {
    p.infoOpen = false;
    return;
  }
  tk::Ctx& c = f.c;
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
  c.Dialog("infodlg", p.infoOpen, [&] {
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
            c.Text(where).Key("infowhere").FontSize(12.5f * k).TextColor(f.pal.Muted).MinWidth(0);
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
              if (textButton(c, f.s.t("openSite"), false, f.pal, "infosite").Clicked() && p.Links) {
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
  });
  if (close) p.infoOpen = false;
}

}  // namespace sonavel::ui
