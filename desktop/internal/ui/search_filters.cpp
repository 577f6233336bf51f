/*
 * Draws the search screen's filter chips with their "Add filter" menu and picker, and supplies the
 * names these show. The filters and the open picker's kind live in the panel, and each build draws
 * from them: `filterRow` shows a chip per set filter, its menu calls `openPicker`, and
 * `filterPicker` then lists what `pickerOptions` offers, narrowed by the typed text. Choosing an
 * option writes it into the panel's filters and closes the picker, and clicking a chip empties
 * that one filter. Podcast categories take a path of their own, as they are loaded on request and
 * may still be missing.
 */
#include "ui/search_filters.h"

#include "catalog/genres.h"
#include "ui/discover.h"
#include "ui/discover_shelves.h"
#include "ui/flat_text.h"
#include "ui/icons.h"
#include "ui/popular_names.h"
#include "ui/searchrank.h"

namespace sonavel::ui {

using Insets = framework::Insets;

std::string filterTitle(int kind, std::string_view value, std::string_view lang) {
  switch (kind) {
    case filterGenre:
      return catalog::GenreName(value, lang);
    case filterCountry: {
      std::string code(value);
      // Only ASCII letters change, independent of the locale, so "de" and "DE" get the same title.
      for (char& ch : code) {
        if (ch >= 'a' && ch <= 'z') ch = char(ch - 'a' + 'A');
      }
      return capFirst(countryName(lang, code));
    }
    case filterLanguage:
      return capFirst(languageName(lang, value));
    // A podcast category lands here and comes back as its number in text form. Its name depends on
    // panel state, so `filterRow` calls `podCatName` for that kind instead.
    default:
      return std::string(value);
  }
}

std::string kindMenuLabel(int kind, const strs& s) {
  switch (kind) {
    case filterGenre:
      return Translate(s.lang, "Genre…", "Жанр…");
    case filterCountry:
      return Translate(s.lang, "Country…", "Страна…");
    case filterPodcat:
      return Translate(s.lang, "Podcast category…", "Категория подкаста…");
    // Any kind not named above reads as a language, here and in `kindTitle`; a new kind needs a
    // case in both.
    default:
      return Translate(s.lang, "Language…", "Язык…");
  }
}

std::string kindTitle(int kind, const strs& s) {
  switch (kind) {
    case filterGenre:
      return Translate(s.lang, "Genre", "Жанр");
    case filterCountry:
      return Translate(s.lang, "Country", "Страна");
    case filterPodcat:
      return Translate(s.lang, "Podcast category", "Категория подкаста");
    default:
      return Translate(s.lang, "Language", "Язык");
  }
}

// Looks for the name in the loaded categories, then in the category the panel remembers, and at
// last falls back to the value. With "26" set and no list loaded, the chip shows the remembered
// name if its ID is 26, otherwise "26".
std::string discoverScreens::podCatName(Panel& p, const frame& f, std::string_view value) {
  int64_t id = atoiOr0(value);
  for (const PodCategory& c : view(p, f).Categories.Items) {
    if (c.ID == id) return c.Name;
  }
  if (p.podCat.ID == id && !p.podCat.Name.empty()) return p.podCat.Name;
  return std::string(value);
}

// Only sets state; `filterPicker` does the drawing. The old query is cleared here because closing
// by the button or Escape leaves it in place.
void discoverScreens::openPicker(Panel& p, frame& f, int kind) {
  p.picking = kind;
  p.pickQuery.clear();
  pickFocus = true;
  if (kind != filterPodcat) return;
  // The cast gives null when there is no command object or it does not offer podcast discovery;
  // the picker is open by then, just without a request.
  auto* d = dynamic_cast<podDiscoverer*>(p.cmd);
  if (!d) return;
  const PodCategories& cats = view(p, f).Categories;
  // The first opening asks in any case. Later ones ask again only if the list is still empty and
  // nothing is loading, so reopening the picker after a failure tries once more.
  if (!podCatsSent || (cats.Items.empty() && !cats.Loading)) {
    podCatsSent = true;
    d->LoadPodcastCategories();
  }
}

// Answers a copy of the options, unfiltered by the typed text. Genres, countries and languages
// share a single cache slot, so asking for another kind rebuilds the list and replaces the last
// one.
std::vector<pickOption> discoverScreens::pickerOptions(Panel& p, frame& f, int kind) {
  // Built anew each time and kept out of the cache: the categories can arrive while kind,
  // language, stations and revision, the whole cache key, stay the same.
  if (kind == filterPodcat) {
    std::vector<pickOption> out;
    for (const PodCategory& c : view(p, f).Categories.Items) {
      out.push_back({.code = std::to_string(c.ID), .label = c.Name, .keys = foldedKeys({c.Name})});
    }
    return out;
  }
  // Everything the options depend on has to be in this key, or a stale list would be shown. The
  // language counts because labels are translated; the revision is empty without a catalog.
  pickKey key{.kind = kind,
              .lang = f.s.lang,
              .list = listKey{f.m.Stations},
              .revision = f.m.Catalog ? f.m.Catalog->Revision : std::string()};
  if (havePickOpts && pickCacheKey == key) return pickOpts;
  std::vector<pickOption> opts;
  const std::string& lang = f.s.lang;
  if (kind == filterGenre) {
    stationIndex& ix = p.frameIndex(f);
    for (const tag& t : ix.tagList(itemsOf(ix.key.list))) {
      std::string label = catalog::GenreName(t.Name, lang);
      std::vector<std::string> texts = catalog::GenreNames(t.Name);
      // The label is added to the searchable texts so that what the user sees can be typed,
      // whatever other names the genre has.
      texts.push_back(label);
      opts.push_back({.code = t.Name, .label = std::move(label), .keys = foldedKeys(texts)});
    }
  } else if (kind == filterCountry) {
    // Collects the codes in use, upper-cased so "de" and "DE" count once. The table of known
    // countries then decides labels and order, and a code it lacks, such as "ZZ", gets no option.
    std::set<std::string> have;
    auto add = [&](std::string code) {
      for (char& ch : code) {
        if (ch >= 'a' && ch <= 'z') ch = char(ch - 'a' + 'A');
      }
      have.insert(std::move(code));
    };
    if (f.m.Catalog) {
      for (const std::string& c : f.m.Catalog->Countries) add(c);
    } else {
      for (const catalog::Station& s : f.m.Stations) add(s.CountryCode);
    }
    for (pickOption& o : countryCodeOptions({}, lang, "")) {
      if (have.contains(o.code)) opts.push_back(std::move(o));
    }
  } else {
    // Languages are reduced to their primary part before the comparison, so a station with "pt-BR"
    // makes "pt" available. As with countries, only codes in the known table become options.
    std::set<std::string> have;
    if (f.m.Catalog) {
      for (const std::string& l : f.m.Catalog->Languages) have.insert(primaryLanguage(l));
    } else {
      for (const catalog::Station& s : f.m.Stations) {
        for (const std::string& l : s.Languages) have.insert(primaryLanguage(l));
      }
    }
    for (pickOption& o : languageCodeOptions({}, lang, "")) {
      if (have.contains(o.code)) opts.push_back(std::move(o));
    }
  }
  pickOpts = std::move(opts);
  pickCacheKey = std::move(key);
  havePickOpts = true;
  return pickOpts;
}

// Explains an empty podcast category list, and the order of the checks matters. Loaded items mean
// the typed text matched none; then loading goes before an error, so an error left from an earlier
// try would not hide a running one. The last text also covers a list that was never requested.
std::string discoverScreens::podCatPickerState(Panel& p, frame& f) {
  const PodCategories& cats = view(p, f).Categories;
  const std::string& lang = f.s.lang;
  if (!cats.Items.empty()) return f.s.x().pickNoMatch;
  if (cats.Loading) return Translate(lang, "Loading…", "Загрузка…");
  if (cats.Err == "offline") {
    return Translate(lang, "Podcast categories need a network.",
                     "Категории подкастов доступны только при подключении к сети.");
  }
  if (!cats.Err.empty()) {
    return Translate(lang, "Podcast categories are not available now.",
                     "Категории подкастов сейчас недоступны.");
  }
  return Translate(lang, "No categories", "Категорий нет");
}

void discoverScreens::filterRow(Panel& p, frame& f) {
  tk::Ctx& c = f.c;
  const float k = f.k;
  const std::string& lang = f.s.lang;
  c.Scroll("searchchips", chipScroll, tk::Axis::X).Shrink(0).Children([&] {
    c.Row().Padding(Insets{8, 12, 4, 12}).Gap(6).Align(tk::Align::Center).Children([&] {
      struct set {
        int kind;
        const std::string* value;
      };
      // This order fixes the order of the chips, whichever filter was set first. The pointers lead
      // into the panel's filters, so a value is read as it stands when its turn comes.
      const set sets[] = {{filterGenre, &p.filters.genre},
                          {filterCountry, &p.filters.country},
                          {filterLanguage, &p.filters.language},
                          {filterPodcat, &p.filters.podcat}};
      for (const set& s : sets) {
        if (s.value->empty()) continue;
        std::string name = s.kind == filterPodcat ? podCatName(p, f, *s.value)
                                                  : filterTitle(s.kind, *s.value, lang);
        std::string label =
            fill(Translate(lang, "Remove filter {name}", "Убрать фильтр {name}"), {"name", name});
        tk::El chip = c.Button("fchip:" + name)
                          .AsRow()
                          .Height(24 * k)
                          .Radius(12 * k)
                          .Padding(Insets{0, 8, 0, 11})
                          .Gap(5)
                          .Align(tk::Align::Center)
                          .Shrink(0);
        chip.Label(label).Description(label);
        chip.Background(withAlpha(f.pal.Accent, chip.Hovered() ? 0.26f : 0.16f));
        chip.Children([&] {
          flatText(c, name,
                   {.size = 12, .lh = 16, .weight = 600, .color = f.pal.Text, .natural = true});
          c.Icon(icon("x", 1.8f), 11).TextColor(f.pal.Muted);
        });
        // Runs after the chip has been built, so the chip is still part of this build and is gone
        // from the next. The other filters are kept.
        if (chip.Clicked()) p.filters = p.filters.with(s.kind, "");
      }
      std::string add = Translate(lang, "Add filter", "Добавить фильтр");
      tk::El plus = c.Button("fadd")
                        .AsRow()
                        .Height(24 * k)
                        .Radius(12 * k)
                        .Padding(Insets{0, 10, 0, 8})
                        .Gap(4)
                        .Align(tk::Align::Center)
                        .Shrink(0)
                        .FocusOnPress(false);
      plus.Label(add).Description(add);
      if (plus.Hovered()) plus.Background(f.pal.Hover);
      plus.Children([&] {
        c.Icon(icon("plus", 1.8f), 12).TextColor(f.pal.Accent);
        flatText(c, Translate(lang, "Filter", "Фильтр"),
                 {.size = 12, .lh = 16, .weight = 600, .color = f.pal.Accent, .natural = true});
      });
      const bool podcats = p.sourceCategoriesOn() && podDiscover(p, f);
      menuOn(c, plus, [this, &p, &f, podcats](tk::Menu& m) {
        std::vector<int> kinds = {filterGenre, filterCountry, filterLanguage};
        if (podcats) kinds.push_back(filterPodcat);
        for (int kind : kinds) {
          // The key uses the kind's number, not the label, so it stays the same in every language;
          // genre is "fkind:1".
          if (m.Item(kindMenuLabel(kind, f.s), {.key = "fkind:" + std::to_string(kind)})) {
            openPicker(p, f, kind);
          }
        }
      });
    });
  });
  // Called outside the scroll area, so the picker does not move sideways with the chips.
  filterPicker(p, f);
}

void discoverScreens::filterPicker(Panel& p, frame& f) {
  if (p.picking == filterNone) return;
  tk::Ctx& c = f.c;
  const float k = f.k;
  // A copy, because a click or Escape below resets `p.picking` while the rest of this build still
  // needs the kind.
  const int kind = p.picking;
  const std::string& lang = f.s.lang;
  // Points at the live filter, not a copy: after a click, the options built later in the same loop
  // are already compared with the new value.
  const std::string* cur = kind == filterGenre     ? &p.filters.genre
                           : kind == filterCountry ? &p.filters.country
                           : kind == filterPodcat  ? &p.filters.podcat
                                                   : &p.filters.language;
  // Taken before the text field is built, so an edit the field makes in this build narrows the
  // list in the next one.
  std::vector<pickOption> opts =
      searchOptionsVia(p.MatchOptions, pickerOptions(p, f, kind), p.pickQuery);
  c.Column("fpicker")
      .Margin(Insets{2, 12, 6, 12})
      .Padding(8)
      .Gap(6)
      .Radius(10)
      .Background(f.pal.Field)
      .Shrink(0)
      .Children([&] {
        c.Row().Align(tk::Align::Center).Gap(6).Children([&] {
          c.Column().Grow(1).MinWidth(0).Children([&] {
            flatText(c, kindTitle(kind, f.s),
                     {.size = 12.5f, .lh = 16, .weight = 650, .color = f.pal.Text});
          });
          std::string close = Translate(lang, "Close", "Закрыть");
          tk::El x = c.Button("fpickclose").Size(20, 20).Radius(10).Center().Shrink(0);
          x.Label(close);
          if (x.Hovered()) x.Background(f.pal.Hover);
          x.Children([&] { c.Icon(icon("x", 1.8f), 12).TextColor(f.pal.Muted); });
          if (x.Clicked()) p.picking = filterNone;
        });
        std::string hint = kind == filterPodcat
                               ? Translate(lang, "Find a category…", "Найти категорию…")
                               : f.s.x().pickSearchHint;
        tk::El q = c.TextInput("fpickq", p.pickQuery, {.placeholder = hint})
                       .FontSize(13 * k)
                       .TextColor(f.pal.Text)
                       .Grow(1);
        q.Label(hint);
        // Focus is requested once per opening. Without the reset, each build would pull the focus
        // back to this field.
        if (pickFocus) {
          q.Focus();
          pickFocus = false;
        }
        if (q.Escaped()) {
          p.picking = filterNone;
          // Leaves only this lambda, so the list is not built this time. The filters and the
          // search text are untouched.
          return;
        }
        c.Scroll("fpicklist", pickScroll).MaxHeight(200 * k).Shrink(0).Children([&] {
          c.Column().Children([&] {
            if (opts.empty()) {
              std::string none =
                  kind == filterPodcat ? podCatPickerState(p, f) : f.s.x().pickNoMatch;
              c.Text(none).FontSize(13 * k).TextColor(f.pal.Muted).Padding(Insets{6, 4, 6, 4});
              return;
            }
            for (const pickOption& o : opts) {
              // A genre option carries the genre's name as its code, while the filter may hold the
              // ID made from it, so both forms are compared. Otherwise the chosen genre could lack
              // its check mark.
              bool on = o.code == *cur || (kind == filterGenre && catalog::GenreID(o.code) == *cur);
              tk::El b = c.Button("fpick:" + o.code)
                             .AsRow()
                             .Padding(6, 8)
                             .Gap(8)
                             .Radius(6)
                             .Align(tk::Align::Center)
                             .Shrink(0);
              b.Label(o.label).Selected(on);
              if (b.Hovered()) b.Background(f.pal.Hover);
              b.Children([&] {
                c.Column().Grow(1).MinWidth(0).Children([&] {
                  flatText(c, o.label, {.size = 13, .lh = 17, .weight = 400, .color = f.pal.Text});
                });
                if (on) c.Icon(icon("check", 2), 12).TextColor(f.pal.Text);
              });
              if (b.Clicked()) {
                p.filters = p.filters.with(kind, o.code);
                // A podcast category makes sense only among podcasts, so the scope follows. Its
                // name is remembered with the ID, which lets `podCatName` title the chip even when
                // the category list is not loaded.
                if (kind == filterPodcat) {
                  p.scope = scopePodcasts;
                  p.podCat = {.ID = static_cast<int>(atoiOr0(o.code)), .Name = o.label};
                }
                p.picking = filterNone;
                p.pickQuery.clear();
              }
            }
          });
        });
      });
}

}  // namespace sonavel::ui
