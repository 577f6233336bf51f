/*
 * Draws the popular shelf of the Discover page and lets the user change its country and language.
 * popularBlock gets the view for the frame, words its title and hands tileShelf the tiles with two
 * closures, one for the header pill and its popover, one for the credit line. A pick travels from
 * popularPickers through onPick to setPopularLocale, which passes it to the panel's command
 * object; the block itself is not edited here. The popover's open flag and the pick cache are
 * members of discoverScreens, so they last from frame to frame.
 */
#include "ui/popular.h"

#include "buildinfo/buildinfo.h"
#include "ui/discover.h"
#include "ui/discover_shelves.h"
#include "ui/flat_text.h"
#include "ui/fold.h"
#include "ui/icons.h"
#include "ui/messages.h"
#include "ui/popover_surface.h"
#include "ui/popular_names.h"
#include "ui/settings.h"

namespace sonavel::ui {

using Insets = framework::Insets;

namespace {

// Replaces only the first "{name}" it finds; a text without that placeholder comes back unchanged.
// Two placeholders therefore take two nested calls, as in popularTitle.
std::string fillOne(std::string_view text, std::string_view name, const std::string& value) {
  std::string key = std::string("{").append(name).append("}");
  std::string out(text);
  if (size_t at = out.find(key); at != std::string::npos) out.replace(at, key.size(), value);
  return out;
}

std::string changeText(const strs& s) { return std::string(s.t("change")); }

}  // namespace

std::string popularTitle(const strs& s, std::string_view lang, const app::PopularBlock& b) {
  const xstrs& x = s.x();
  std::string country = countryName(lang, b.Country);
  std::string language = languageName(lang, b.Language);
  // Header 1 names both country and language, 2 the country, 3 the language; any other value gets
  // the title without a place. popularBlock has already dropped 0 by then.
  switch (b.Header) {
    case 1:
      return fillOne(fillOne(x.popTitleCL, "country", country), "language", language);
    case 2:
      return fillOne(x.popTitleC, "country", country);
    case 3:
      return fillOne(x.popTitleL, "language", language);
    default:
      return x.popTitleG;
  }
}

std::pair<std::string, int> popularPillTitle(const strs& s, float textPref,
                                             const std::string& title, float width,
                                             const app::PopularBlock& b) {
  // A text preference of zero or less counts as 1, and a larger one is capped at 3.
  float k = textPref > 0 ? std::min(textPref, 3.0f) : 1.0f;
  // What the pill leaves for its title: side paddings of 10 + 10, two gaps of 6, the 14-wide arrow
  // and the measured change text. These numbers repeat the pill's layout in popularBlock, so
  // change both together.
  float room = width - 20 - 12 - 14 - shapeText(changeText(s), 600, 12.5f * k, 0)->width;
  int lines = k >= 1.5f ? 2 : 1;
  float w = shapeText(title, 600, 12.5f * k, 0)->width;
  // Wrapped words rarely fill both lines, so two lines count for 90% of their width: with a room
  // of 200, a title up to 360 wide passes.
  bool fits = lines == 1 ? w <= room : w <= 2 * 0.9f * room;
  // Only the country-and-language title has a shorter form; the others are returned as they are,
  // even when too wide.
  if (fits || b.Header != 1) return {title, lines};
  return {fillOne(s.x().popTitleC, "country", countryName(s.lang, b.Country)), lines};
}

// The returned pointers lead into the cache itself: they are valid while it lives, and the next
// rebuild replaces what they point to.
std::pair<const std::vector<pickOption>*, const std::vector<pickOption>*> pickCache::get(
    const app::SharedList<catalog::Station>& stations, const strs& s,
    const std::string& manualCountry, const std::string& manualLanguage) {
  std::string rev = facets ? facets->Revision : std::string();
  listKey k{stations};
  // `have` forces the first build, when the default key could otherwise pass for a match. The
  // matcher is not compared, since it does not affect the lists.
  if (have && key == k && revision == rev && lang == s.lang && keepC == manualCountry &&
      keepL == manualLanguage) {
    return {&countries, &languages};
  }
  key = k;
  revision = rev;
  lang = s.lang;
  keepC = manualCountry;
  keepL = manualLanguage;
  // The search keys hold the English and Russian words and the code, so typing any of them can
  // find this option whatever the interface language.
  pickOption autoOpt{.code = "auto",
                     .label = s.x().popAuto,
                     .keys = foldedKeys({"Automatic", "Автоматически", "auto"})};
  std::vector<std::string> cs, ls;
  // Without facets the codes come from the stations themselves. Repeats do no harm, because the
  // option builders collect codes in a set.
  if (facets) {
    cs = facets->Countries;
    ls = facets->Languages;
  } else {
    for (const catalog::Station& st : stations) {
      cs.push_back(st.CountryCode);
      ls.insert(ls.end(), st.Languages.begin(), st.Languages.end());
    }
  }
  // The automatic option is put in first, outside the sorted ones, so it stays on top in every
  // language.
  countries = {autoOpt};
  for (pickOption& o : countryCodeOptions(cs, s.lang, keepC)) countries.push_back(std::move(o));
  languages = {autoOpt};
  for (pickOption& o : languageCodeOptions(ls, s.lang, keepL)) languages.push_back(std::move(o));
  have = true;
  builds++;
  return {&countries, &languages};
}

void popularPickers(framework::ui::Ctx& c, pickCache& cache, const strs& s,
                    const app::SharedList<catalog::Station>& stations,
                    const std::function<void(const std::string&, const std::string&)>& onPick,
                    float width, const app::PopularBlock& b, const Palette& pal) {
  auto [countries, languages] = cache.get(stations, s, b.ManualCountry, b.ManualLanguage);
  const xstrs& x = s.x();
  auto picker = [&](const std::string& key, const std::string& title,
                    const std::vector<pickOption>& opts, const std::string& current) {
    // An empty or unlisted current code matches no option, and the picker then shows "Automatic".
    std::string label = x.popAuto;
    for (const pickOption& o : opts) {
      if (o.code == current) label = o.label;
    }
    std::pair<std::string, bool> chosen;
    c.Column("pick:" + key).Gap(4).Shrink(0).Children([&] {
      c.Text(title).FontSize(12 * textScale(c)).TextColor(pal.Muted);
      // Each picker keeps its state in the cache under its own key, so it survives the frame; the
      // matcher is copied in again on every call.
      searchSel& sel = cache.sels[key];
      sel.match = cache.match;
      chosen = searchSelect(c, sel, key, title, label, width, opts, pal);
    });
    return chosen;
  };
  auto [cc, cPicked] = picker("popcountry", x.popCountry, *countries, b.ManualCountry);
  auto [lc, lPicked] = picker("poplanguage", x.popLanguage, *languages, b.ManualLanguage);
  // The side that was not picked is sent along, with "auto" for an empty one: picking "DE" with no
  // manual language calls onPick("DE", "auto").
  if (cPicked && onPick) onPick(cc, b.ManualLanguage.empty() ? "auto" : b.ManualLanguage);
  if (lPicked && onPick) onPick(b.ManualCountry.empty() ? "auto" : b.ManualCountry, lc);
}

// ---- the block on the Discover page ----

popularView discoverScreens::popularViewOf(Panel& p, const frame& f) {
  // The ui:: prefix reaches the free function; unqualified, the name would find this member
  // instead.
  return ui::popularViewOf(p.PluginSnapshot, f.m);
}

void discoverScreens::setPopularLocale(Panel& p, const std::string& country,
                                       const std::string& language) {
  // A command object that does not implement popularLocaleSetter, or a null one, makes the pick a
  // no-op.
  if (auto* s = dynamic_cast<popularLocaleSetter*>(p.cmd))
    (void)s->SetPopularLocale(country, language);
}

void discoverScreens::popularPopover(
    Panel& p, frame& f, const app::PopularBlock& b,
    const std::function<void(const std::string&, const std::string&)>& onPick) {
  // Facets and matcher go into the cache before popularPickers reads it. The width 256 is the
  // popover's 280 less its padding of 12 on each side.
  picks.facets = f.m.Catalog;
  picks.match = p.MatchOptions;
  popularPickers(f.c, picks, f.s, f.m.Stations, onPick, 256, b, f.pal);
}

// Returns true when the shelf was drawn, false when there was nothing to show.
bool discoverScreens::popularBlock(Panel& p, frame& f, const DiscoverShelf& shelf) {
  popularView v = popularViewOf(p, f);
  std::vector<tileSpec> tiles = tilesOf(p, f, shelf.Items);
  if (v.block.Header == 0 || tiles.empty()) {
    // Closing the popover here keeps it from springing open by itself when the block comes back.
    popOpen = false;
    return false;
  }
  std::string title = popularTitle(f.s, f.s.lang, v.block);
  auto block = std::make_shared<app::PopularBlock>(v.block);
  // Both closures hold the panel and the frame by reference, so they may run only during this
  // frame; the title and the block are owned by the closure.
  auto head = [this, &p, &f, title, block](float inset, float width) {
    tk::Ctx& c = f.c;
    const float k = f.k;
    const xstrs& x = f.s.x();
    auto [shown, lines] = popularPillTitle(f.s, c.Prefs().textScale, title, width, *block);
    tk::El pill = c.Button("popular")
                      .AsRow()
                      .MinHeight(28 * k)
                      .Radius(14 * k)
                      .Padding(Insets{lines == 2 ? 4.f : 0.f, 10, lines == 2 ? 4.f : 0.f, 10})
                      .Gap(6)
                      .Margin(Insets{12, 12, 0, inset})
                      .Align(tk::Align::Center)
                      .Grow(1);
    // The height is fixed for one line only; two lines grow from the minimum height, with 4 of
    // padding above and below.
    if (lines != 2) pill.Height(28 * k);
    pill.Label(title + ". " + x.popChange).Description(x.popChange);
    // When the pill shows the shortened title, the tool tip and the label still carry the full
    // one.
    if (shown != title) tip(pill, title);
    if (pill.Hovered() || popOpen) pill.Background(f.pal.Hover);
    if (pill.Clicked()) popOpen = !popOpen;
    pill.Children([&] {
      if (lines == 2) {
        c.Text(shown)
            .FontSize(12.5f * k)
            .FontWeight(600)
            .LineHeight(framework::text::LineHeight::Times(1.36f))
            .Lines(2)
            .TextColor(f.pal.Text)
            .Grow(1)
            .MinWidth(0);
      } else {
        c.Column().Grow(1).MinWidth(0).Children([&] {
          flatText(c, shown, {.size = 12.5f, .lh = 17, .weight = 600, .color = f.pal.Text});
        });
      }
      flatText(c, std::string(f.s.t("change")),
               {.size = 12.5f, .lh = 17, .weight = 600, .color = f.pal.Accent, .natural = true});
      c.Icon(icon("down", 1.8f), 14).TextColor(f.pal.Muted);
    });
    c.Popover("popularpop", popOpen, pill, [&] {
      tk::El box = c.Column("popularpick")
                       .Padding(12)
                       .Gap(10)
                       .Width(280)
                       .Radius(12)
                       .Background(popoverBack(f.pal));
      popoverShadows(box, f.pal);
      box.Children([&] {
        popularPopover(p, f, *block,
                       [this, &p](const std::string& country, const std::string& language) {
                         setPopularLocale(p, country, language);
                       });
      });
    });
  };
  std::function<void()> sub;
  // `sub` stays an empty function unless the view asks for attribution.
  if (v.Attribution) {
    sub = [this, &p, &f] {
      tk::Ctx& c = f.c;
      const xstrs& x = f.s.x();
      c.Row("popularcaprow").Padding(Insets{0, 12, 4, 12}).Shrink(0).Children([&] {
        tk::El b = c.Button("popularcap")
                       .AsRow()
                       .Height(22 * f.k)
                       .Padding(0, 8)
                       .Gap(6)
                       .Radius(6)
                       .Align(tk::Align::Center)
                       .Shrink(0);
        b.Label(x.popDetected + ". " + x.popDetectedLink).Description(x.popDetectedLink);
        if (b.Hovered()) b.Background(f.pal.Hover);
        b.Children([&] {
          flatText(
              c, x.popDetected,
              {.size = 11.5f, .lh = 15.5f, .weight = 400, .color = f.pal.Muted, .natural = true});
          c.Icon(icon("link", 1.8f), 11).TextColor(f.pal.Muted);
        });
        if (b.Clicked()) p.openLink(buildinfo::kGeoIPAttributionURL);
      });
    };
  }
  tileShelf(p, f,
            {.id = "popular",
             .title = title,
             .label = title,
             .tiles = std::move(tiles),
             .head = std::move(head),
             .sub = std::move(sub)});
  return true;
}

}  // namespace sonavel::ui
