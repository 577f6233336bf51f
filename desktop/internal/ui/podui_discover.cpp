/*
 * Chooses one podcast language from the popular block and uses it to ask for and draw trending
 * podcasts and podcast categories. podDiscoverStepFor sends the requests through p.cmd when that
 * object implements podDiscoverer, and the answers are read back through view(p, f) as Categories
 * and Trending. The members podCatsSent, podTrendSent and podTrendKey remember what was asked, so
 * drawing can repeat without repeating a request, and the retry buttons go past them. Since the
 * view holds a single trending result, the drawing code compares its Lang and Cat with the wanted
 * ones before it shows any of it.
 */
#include "ui/podui_discover.h"

#include <map>

#include "base/unicode/case.h"
#include "ui/discover.h"
#include "ui/discover_shelves.h"
#include "ui/flat_text.h"
#include "ui/icons.h"
#include "ui/popover_surface.h"
#include "ui/syscard.h"

namespace sonavel::ui {

using Insets = framework::Insets;

namespace {

// The result points into the caller's text, so that text must outlive it. Blank input gives an
// empty view.
std::string_view trimmed(std::string_view s) {
  while (!s.empty() &&
         (s.front() == ' ' || s.front() == '\t' || s.front() == '\n' || s.front() == '\r')) {
    s.remove_prefix(1);
  }
  while (!s.empty() &&
         (s.back() == ' ' || s.back() == '\t' || s.back() == '\n' || s.back() == '\r')) {
    s.remove_suffix(1);
  }
  return s;
}

// The map is built on the first call and then shared. Its keys are upper-case, so a code has to be
// upper-cased before the lookup.
const std::map<std::string, std::string, std::less<>>& countryLanguages() {
  static const auto table = [] {
    std::map<std::string, std::string, std::less<>> m;
    const std::pair<std::string_view, std::string_view> groups[] = {
        {"en", "US GB CA AU NZ IE ZA IN SG PH"},
        {"de", "DE AT CH"},
        {"fr", "FR LU"},
        {"nl", "BE NL"},
        {"it", "IT"},
        {"es", "ES MX AR CO CL PE VE EC UY BO PY"},
        {"pt", "BR PT"},
        {"ru", "RU BY KZ"},
        {"uk", "UA"},
        {"pl", "PL"},
        {"sv", "SE"},
        {"no", "NO"},
        {"da", "DK"},
        {"fi", "FI"},
        {"tr", "TR"},
        {"ja", "JP"},
        {"ko", "KR"},
        {"zh", "CN TW HK"},
        {"id", "ID"},
        {"th", "TH"},
        {"vi", "VN"},
        {"ar", "SA AE EG"},
        {"he", "IL"},
        {"el", "GR"},
        {"cs", "CZ"},
        {"hu", "HU"},
        {"ro", "RO"},
        {"bg", "BG"},
        {"hr", "HR"},
        {"sr", "RS"},
        {"sk", "SK"},
        {"sl", "SI"},
        {"lt", "LT"},
        {"lv", "LV"},
        {"et", "EE"},
    };
    for (const auto& [lang, countries] : groups) {
      // Each code takes two letters and one space, hence the step of 3: "FR LU" yields codes at 0
      // and 3, and the loop stops at 6. A double space or a three-letter code would shift
      // everything after it. emplace keeps the first language if a country is listed twice.
      for (size_t at = 0; at < countries.size(); at += 3) {
        m.emplace(std::string(countries.substr(at, 2)), std::string(lang));
      }
    }
    return m;
  }();
  return table;
}

// An empty value and "auto" both mean that the user has chosen nothing.
bool manualSet(const std::string& v) { return !v.empty() && v != "auto"; }

}  // namespace

// " br " becomes "BR" and gives "pt". Only ASCII letters change case, and a country outside the
// table gives an empty string.
std::string podLanguageForCountry(std::string_view country) {
  std::string code(trimmed(country));
  for (char& c : code) {
    if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
  }
  const auto& t = countryLanguages();
  if (auto it = t.find(code); it != t.end()) return it->second;
  return {};
}

std::string podLanguageCode(std::string_view code) {
  std::string s(trimmed(code));
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  }
  // Without a "-", find returns npos and the whole text stays. "pt-BR" ends as "pt", while "zh_TW"
  // keeps its five characters and is rejected by the length check.
  s = s.substr(0, s.find('-'));
  if (s.size() != 2 && s.size() != 3) return {};
  for (char c : s) {
    if (c < 'a' || c > 'z') return {};
  }
  return s;
}

std::string podLanguageOf(const app::PopularBlock& b) {
  // A manual language ends the choice here, even if podLanguageCode rejects it: the result is then
  // empty, which podPill shows as all languages, and the country is not tried.
  if (manualSet(b.ManualLanguage)) return podLanguageCode(b.ManualLanguage);
  std::string detected = podLanguageCode(b.Language);
  if (manualSet(b.ManualCountry)) {
    std::string m = podLanguageForCountry(b.ManualCountry);
    // English from a manual country gives way to another detected language. Manual US with
    // detected "de" falls through to "de", manual US with "en" or nothing detected gives "en", and
    // manual BR with detected "de" gives "pt".
    if (!m.empty() && (m != "en" || detected.empty() || detected == "en")) return m;
  }
  if (!detected.empty()) return detected;
  // Reached with no detected language. If a manual country is set, it had no entry in the table,
  // and the detected country must not stand in for the user's own choice, so the result stays
  // empty.
  if (!manualSet(b.ManualCountry)) return podLanguageForCountry(b.Country);
  return {};
}

// ---- requests ----

void discoverScreens::podDiscoverStep(Panel& p, frame& f) { podDiscoverStepFor(p, f, 0); }

// Does nothing unless p.cmd implements podDiscoverer and podDiscover agrees. Category 0 stands for
// the general trending list.
void discoverScreens::podDiscoverStepFor(Panel& p, frame& f, int category) {
  auto* d = dynamic_cast<podDiscoverer*>(p.cmd);
  if (!d || !podDiscover(p, f)) return;
  // The flag goes up before the call, so later passes do not ask again, whatever the answer. After
  // a failure the retry in podCategoriesShelf calls the loader itself.
  if (p.discType == 2 && !podCatsSent) {
    podCatsSent = true;
    d->LoadPodcastCategories();
  }
  // With discType 1 the general list is not requested, but a given category still is.
  if (category > 0 || p.discType != 1) {
    askTrending(*d, podLanguageOf(popularViewOf(p, f).block), category);
  }
}

// The key joins language and category, as in "de/0". Only the latest key is kept, so going from
// "de/0" to "de/5" and back sends three requests, while repeating the same pair sends one.
void discoverScreens::askTrending(podDiscoverer& d, const std::string& lang, int category) {
  std::string key = lang + "/" + std::to_string(category);
  if (podTrendSent && key == podTrendKey) return;
  podTrendSent = true;
  podTrendKey = key;
  d.LoadPodcastTrending(lang, category);
}

// A failed request leaves its key in place, so askTrending would return without sending. This
// sends regardless and records the key, which stops the next askTrending for the same pair from
// sending a second time.
void discoverScreens::retryTrending(Panel& p, const std::string& lang, int category) {
  auto* d = dynamic_cast<podDiscoverer*>(p.cmd);
  if (!d) return;
  podTrendSent = true;
  podTrendKey = lang + "/" + std::to_string(category);
  d->LoadPodcastTrending(lang, category);
}

// ---- the podcast categories shelf ----

void discoverScreens::shelfMessage(Panel& p, frame& f, const std::string& prefix,
                                   const std::string& title, const std::string& label,
                                   const std::string& message, bool retry,
                                   const std::function<void()>& onRetry) {
  tk::Ctx& c = f.c;
  // The column's label falls back to the title when label is empty, which is how trendingShelf
  // calls this.
  shelfHeadRow(f, c).Key(prefix + "head").Shrink(0).Children([&] {
    c.Column()
        .Grow(1)
        .MinWidth(0)
        .Label(label.empty() ? title : label)
        .HeadingLevel(2)
        .Children([&] {
          flatText(c, title, {.size = 15, .lh = 20, .weight = 700, .color = f.pal.Text});
        });
  });
  c.Column(prefix + "msg").Padding(Insets{4, 12, 8, 12}).Gap(6).Shrink(0).Children([&] {
    c.Text(message)
        .FontSize(12.5f * f.k)
        .LineHeight(framework::text::LineHeight::Times(1.4f))
        .TextColor(f.pal.Muted)
        .Lines(0)
        .MinWidth(0);
    // The button exists only when retry is set. onRetry runs during this call, before shelfMessage
    // returns.
    if (retry &&
        textButton(c, Translate(f.s.lang, "Try again", "Повторить"), false, f.pal, prefix + "retry")
            .Clicked()) {
      onRetry();
    }
  });
  (void)p;
}

// A loaded list wins over everything else: while there are items they are shown, even if Err or
// Loading is also set.
void discoverScreens::podCategoriesShelf(Panel& p, frame& f) {
  const std::string& lang = f.s.lang;
  const PodView& v = view(p, f);
  const PodCategories& cats = v.Categories;
  std::string title = Translate(lang, "Podcast categories", "Категории подкастов");
  std::string label = Translate(lang, "Podcast categories shelf", "Полка «Категории подкастов»");
  if (!cats.Items.empty()) {
    // The Item callback carries its own copy of the list, so it does not depend on the view's
    // data. It still refers to p and f, so it must not be called after this frame object is gone.
    std::vector<PodCategory> items = cats.Items;
    p.shelfWith(f, {.Key = "podcats",
                    .Title = title,
                    .Label = label,
                    .Count = static_cast<int>(items.size()),
                    .Gap = 12,
                    .Item = [this, &p, &f, items](int i) {
                      const PodCategory& pc = items[size_t(i)];
                      // The key uses the category ID rather than the position, so a pill keeps its
                      // identity when the order changes.
                      if (pillChipSized(f.c, "pcat:" + std::to_string(pc.ID), pc.Name, false, "",
                                        f.k, 34, 13.5f, f.pal)
                              .Clicked()) {
                        startPodCategory(p, f, pc.ID, pc.Name);
                      }
                    }});
    return;
  }
  std::string msg;
  bool retry = false;
  const std::string unavailable = Translate(lang, "Podcast categories are not available now.",
                                            "Категории подкастов сейчас недоступны.");
  // The order matters: an unavailable search hides any error and offers no retry. "rate" has no
  // retry either, because its text asks the user to wait, while "offline" and other errors do.
  if (!v.Search.Available) {
    msg = unavailable;
  } else if (cats.Err == "offline") {
    msg = Translate(lang, "Podcast categories need a network.",
                    "Категории подкастов доступны только при подключении к сети.");
    retry = true;
  } else if (cats.Err == "rate") {
    msg = Translate(lang, "Too many requests. Try again in a minute.",
                    "Слишком много запросов. Повторите через минуту.");
  } else if (!cats.Err.empty()) {
    msg = unavailable;
    retry = true;
  } else if (cats.Loading) {
    msg = Translate(lang, "Loading…", "Загрузка…");
  } else {
    // No items, no error and nothing loading: the shelf takes no room at all.
    return;
  }
  shelfMessage(p, f, "podcats", title, label, msg, retry, [this, &p] {
    auto* d = dynamic_cast<podDiscoverer*>(p.cmd);
    if (!d) return;
    // podCatsSent keeps podDiscoverStepFor from asking again, so the retry has to call the loader
    // directly.
    podCatsSent = true;
    d->LoadPodcastCategories();
  });
}

// ---- the active podcast category ----

void discoverScreens::startPodCategory(Panel& p, frame& f, int64_t id, const std::string& name) {
  (void)f;
  p.podCat = {.ID = static_cast<int>(id), .Name = name};
  // A category is held in one of two ways, and podCategoryActive reads both. With source
  // categories on, the filter holds the ID as text and the query must be blank, so it is cleared.
  // Otherwise the name becomes the query and is recorded as a search.
  if (p.sourceCategoriesOn()) {
    p.filters = filterSet{}.with(filterPodcat, std::to_string(id));
    p.query.clear();
    p.picking = filterNone;
  } else {
    p.query = name;
    if (p.cmd) p.cmd->RecordSearch(name);
  }
  p.scope = scopePodcasts;
}

// With a filter, any typed text ends the category. Without one, the trimmed query must still equal
// the remembered name exactly, so editing one letter ends it.
bool discoverScreens::podCategoryActive(Panel& p) {
  std::string_view q = trimmed(p.query);
  if (!p.filters.podcat.empty()) return q.empty();
  return p.podCat.ID > 0 && q == p.podCat.Name;
}

// The filter stores only the ID, so the name is looked up. Without a filter the remembered pair is
// returned as it is and its ID may be 0, so check podCategoryActive first.
PodCategory discoverScreens::activePodCat(Panel& p, const frame& f) {
  if (p.filters.podcat.empty()) return {.ID = p.podCat.ID, .Name = p.podCat.Name};
  return {.ID = static_cast<int>(atoiOr0(p.filters.podcat)),
          .Name = podCatName(p, f, p.filters.podcat)};
}

// ---- trending ----

std::pair<std::string, bool> discoverScreens::trendingMessage(const frame& f,
                                                              const std::string& err) {
  // The second value says whether a retry button belongs with the text; only "rate" goes without.
  // An empty err would also get the "not available" text, so callers test for an error first.
  const std::string& lang = f.s.lang;
  if (err == "rate") {
    return {Translate(lang, "Too many requests. Try again in a minute.",
                      "Слишком много запросов. Повторите через минуту."),
            false};
  }
  if (err == "offline") {
    return {Translate(lang, "Trending podcasts need a network.",
                      "Растущие подкасты доступны только при подключении к сети."),
            true};
  }
  return {Translate(lang, "Trending podcasts are not available now.",
                    "Растущие подкасты сейчас недоступны."),
          true};
}

// Returns true once a section has been drawn. False means nothing was drawn, though a request may
// have been sent.
bool discoverScreens::podCategoryTrending(Panel& p, frame& f) {
  if (!podCategoryActive(p) || !podDiscover(p, f)) return false;
  const std::string lang = podLanguageOf(popularViewOf(p, f).block);
  PodCategory cat = activePodCat(p, f);
  // This runs on every pass and relies on askTrending to drop repeats.
  if (auto* d = dynamic_cast<podDiscoverer*>(p.cmd)) askTrending(*d, lang, cat.ID);
  std::string title = base::unicode::ToUpper(fill(
      Translate(f.s.lang, "Trending · {category}", "Растут · {category}"), {"category", cat.Name}));
  const PodTrending& t = view(p, f).Trending;
  tk::Ctx& c = f.c;
  // The result may still belong to an earlier request: if "de" with category 12 is wanted and the
  // view holds "de" with 0, the loading line is shown instead of the wrong podcasts.
  if (t.Lang != lang || t.Cat != cat.ID || t.Loading) {
    p.section(f, title);
    c.Row("trendcatload").Padding(Insets{2, 12, 6, 12}).Shrink(0).Children([&] {
      flatText(c, Translate(f.s.lang, "Loading…", "Загрузка…"),
               {.size = 12, .lh = 16, .weight = 400, .color = f.pal.Muted});
    });
    return true;
  }
  // A chosen filter always gets an answer, so a failed or empty list is explained. When the
  // category came from the query text, the same cases draw nothing and return false.
  if (!p.filters.podcat.empty() && (!t.Err.empty() || t.Shows.empty())) {
    p.section(f, title);
    categoryTrendingState(p, f, lang, cat.ID, t);
    return true;
  }
  if (!t.Err.empty() || t.Shows.empty()) return false;
  p.section(f, title + " · " + std::to_string(t.Shows.size()));
  for (size_t i = 0; i < t.Shows.size(); i++) podHitRow(p, f, t.Shows[i], int(i), "");
  return true;
}

void discoverScreens::categoryTrendingState(Panel& p, frame& f, const std::string& lang, int cat,
                                            const PodTrending& t) {
  std::string msg;
  bool retry = false;
  // The caller comes here only with an error or an empty list, so no error means the category is
  // empty, and a retry is not offered for that.
  if (t.Err.empty()) {
    msg = Translate(f.s.lang, "No podcasts in this category", "В этой категории нет подкастов");
  } else {
    std::tie(msg, retry) = trendingMessage(f, t.Err);
  }
  tk::Ctx& c = f.c;
  c.Column("trendcatmsg").Padding(Insets{2, 12, 8, 12}).Gap(6).Shrink(0).Children([&] {
    c.Text(msg)
        .FontSize(12.5f * f.k)
        .LineHeight(framework::text::LineHeight::Times(1.4f))
        .TextColor(f.pal.Muted)
        .Lines(0)
        .MinWidth(0);
    if (retry &&
        textButton(c, Translate(f.s.lang, "Try again", "Повторить"), false, f.pal, "trendcatretry")
            .Clicked()) {
      retryTrending(p, lang, cat);
    }
  });
}

// Returns true only when tiles were drawn; a message in their place still returns false.
bool discoverScreens::trendingShelf(Panel& p, frame& f, const DiscoverShelf& shelf) {
  if (!podDiscover(p, f) || p.discType == 1) return false;
  popularView pv = popularViewOf(p, f);
  const std::string lang = podLanguageOf(pv.block);
  // The pill comes before the returns below, so the language can still be changed when a message
  // replaces the tiles.
  if (p.discType == 2) podPill(p, f, lang, pv);
  const bool all = p.discType == 0;
  const PodTrending& t = view(p, f).Trending;
  const bool ready = t.Lang == lang && t.Cat == 0 && !t.Loading;
  std::string title = shelfTitle(p, f, shelf.Title);
  if (shelf.local) {
    std::string msg;
    bool retry = false;
    // When discType is 0, a local shelf that failed, is empty or is still loading is left out
    // quietly. Otherwise the same states are explained in a message.
    if (ready && !t.Err.empty()) {
      if (all) return false;
      std::tie(msg, retry) = trendingMessage(f, t.Err);
    } else if (ready && t.Shows.empty()) {
      if (all) return false;
      msg = lang.empty()
                ? Translate(f.s.lang, "No trending podcasts now", "Сейчас нет растущих подкастов")
                : fill(Translate(f.s.lang, "No podcasts in this language",
                                 "Нет подкастов на языке «{language}»"),
                       {"language", languageName(f.s.lang, lang)});
    } else if (!ready) {
      if (all) return false;
      msg = Translate(f.s.lang, "Loading…", "Загрузка…");
    }
    // An empty message here means that the result matches and has shows, so the tiles follow.
    if (!msg.empty()) {
      shelfMessage(p, f, "trend", title, "", msg, retry,
                   [this, &p, lang] { retryTrending(p, lang, 0); });
      return false;
    }
  }
  std::vector<tileSpec> tiles = tilesOf(p, f, shelf.Items);
  if (tiles.empty()) return false;
  tileShelf(p, f, {.id = "trend", .title = title, .label = title, .tiles = std::move(tiles)});
  return true;
}

void discoverScreens::podPill(Panel& p, frame& f, const std::string& lang, const popularView& pv) {
  tk::Ctx& c = f.c;
  const float k = f.k;
  const xstrs& x = f.s.x();
  std::string text = lang.empty()
                         ? Translate(f.s.lang, "Trending: all languages", "Растут: все языки")
                         : fill(Translate(f.s.lang, "Trending: {language}", "Растут: {language}"),
                                {"language", languageName(f.s.lang, lang)});
  tk::El pill = c.Button("podpill")
                    .AsRow()
                    .Height(28 * k)
                    .Margin(Insets{12, 12, 0, 12})
                    .Padding(0, 10)
                    .Gap(6)
                    .Radius(14 * k)
                    .Align(tk::Align::Center)
                    .Shrink(0)
                    .FocusOnPress(false);
  pill.Label(text + ". " + x.popChange).Description(x.popChange);
  if (pill.Hovered() || podPickOpen) pill.Background(f.pal.Hover);
  // The click flips podPickOpen before the Popover call below reads it, so it takes effect in the
  // same pass.
  if (pill.Clicked()) podPickOpen = !podPickOpen;
  pill.Children([&] {
    c.Column().Grow(1).MinWidth(0).Children(
        [&] { flatText(c, text, {.size = 12.5f, .lh = 17, .weight = 600, .color = f.pal.Text}); });
    flatText(c, std::string(f.s.t("change")),
             {.size = 12.5f, .lh = 17, .weight = 600, .color = f.pal.Accent, .natural = true});
    c.Icon(icon("down", 1.8f), 14).TextColor(f.pal.Muted);
  });
  // The callback below shares ownership of this copy, so it does not depend on pv, which is a
  // local of trendingShelf.
  auto block = std::make_shared<app::PopularBlock>(pv.block);
  c.Popover("podpickpop", podPickOpen, pill, [&] {
    tk::El box = c.Column("podpick").Padding(12).Gap(10).Width(280).Radius(12).Background(
        popoverBack(f.pal));
    popoverShadows(box, f.pal);
    box.Children([&] {
      popularPopover(
          p, f, *block, [this, &p, block](const std::string& country, const std::string& language) {
            // An empty manual country counts as "auto". The language is kept only if the country
            // stays the same: from BR, picking BR with "en" stores "en", but picking DE with "en"
            // stores "auto", and podLanguageOf can then follow the new country.
            std::string cur = block->ManualCountry.empty() ? "auto" : block->ManualCountry;
            setPopularLocale(p, country, country == cur ? language : "auto");
          });
      c.Text(Translate(f.s.lang,
                       "Podcasts have no country: the country sets the language. You can pick "
                       "the language yourself.",
                       "У подкастов нет страны: страна задаёт язык, язык можно выбрать вручную."))
          .FontSize(11.5f * k)
          .LineHeight(framework::text::LineHeight::Times(1.4f))
          .TextColor(f.pal.Muted)
          .Lines(0)
          .MinWidth(0);
    });
  });
}

}  // namespace sonavel::ui
