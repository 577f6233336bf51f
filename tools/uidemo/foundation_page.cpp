/*
 * Builds a gallery of interface parts in one View call per frame and reports what the user does
 * with it as text lines. Reports take two routes: callbacks on rows, chips and the panel log at
 * once, while View compares focus, shelf offset, picker text and pull height with the values it
 * last saw, after the tree is built. One panel serves every column, so element keys carry a column
 * prefix to stay distinct. Palettes and frames are rebuilt on each call; what must outlast a frame
 * lives in the page's members.
 */
#include "tools/uidemo/foundation_page.h"

#include <string>
#include <vector>

#include "framework/ui/painter.h"
#include "ui/discover.h"
#include "ui/flat_text.h"
#include "ui/fold.h"
#include "ui/genre_art.h"
#include "ui/genre_chips.h"
#include "ui/icons.h"
#include "ui/names.h"
#include "ui/palette.h"
#include "ui/row.h"
#include "ui/syscard.h"

namespace sonavel::tools::uidemo {

namespace fu = sonavel::ui;
using framework::Color;
using framework::Rect;

namespace {

catalog::Station Station(std::string id, std::string name, std::string genre, std::string quality,
                         std::string country) {
  catalog::Station s;
  s.ID = std::move(id);
  s.Name = std::move(name);
  // Copied here because the same string is moved into GenreIDs on the next line. In the opposite
  // order Genre would get a moved-from string.
  s.Genre = genre;
  s.GenreIDs = {std::move(genre)};
  s.Quality = std::move(quality);
  s.CountryCode = std::move(country);
  return s;
}

// Bundles what the widgets need for one layout and palette. An empty lang means the language of
// the context; LanguageRows passes a tag instead, so that one row can speak Korean while the page
// stays English.
fu::frame Frame(ui::Ctx& c, const app::Model& m, const fu::Palette& pal, bool list, bool compact,
                std::string_view lang = {}) {
  return fu::frame{.c = c,
                   .w = c.Width(),
                   .m = m,
                   .s = fu::stringsFor(lang.empty() ? std::string_view(c.Language()) : lang),
                   .pal = pal,
                   .now = c.Now(),
                   .k = fu::textScale(c),
                   .list = list,
                   .compact = compact};
}

void Heading(ui::Ctx& c, std::string_view text, Color ink) {
  fu::flatText(c, text, {.size = 11, .lh = 16, .weight = 700, .ls = 0.4f, .color = ink});
}

// The countries of the page's picker (New Zealand before Papua New Guinea,
// so that "new" lists it first).
constexpr std::string_view kCountries[] = {"DE", "FR", "JP", "KR", "NZ", "PG", "RU", "US", "CN"};

}  // namespace

// The panel gets the page itself as the receiver of its commands, so its calls end up in the
// overrides that log. Members are built in declaration order: log_ is ready at that point, but
// model_ and picker_ are not. The panel and the callbacks below keep hold of this object, so a
// page must stay at one address for as long as it is used.
FoundationPage::FoundationPage(std::function<void(const std::string&)> log)
    : log_(std::move(log)), panel_(nullptr, this) {
  model_.Playback.State = playback::State::kPlaying;
  model_.Current = Station("st_current", "Radio Swiss Jazz", "jazz", "MP3 128k", "CH");
  model_.System = app::SharedList<app::SystemFinding>({
      {"AAC decoder", true, true, false, "sudo apt install gstreamer1.0-libav"},
      {"Global shortcuts portal", true, false, true, ""},
      {"Secret Service", false, true, false, "Install a keyring from your software store."},
  });
  // Knows install commands for one component only. Any other name, such as "Secret Service", gets
  // an empty list.
  panel_.SystemHints = [](const std::string& component) {
    std::vector<fu::SystemHint> out;
    if (component == "AAC decoder") {
      out = {{"Debian", "sudo apt install gstreamer1.0-libav", "", false},
             {"Fedora", "sudo dnf install gstreamer1-libav", "", true}};
    }
    return out;
  };
  // A saved extra height, so that the grip can be dragged up on a screen
  // that ends below the window.
  panel_.PullLoad = [] { return 200.0f; };
  // The height is cut to a whole number: a drag of 80 up from the loaded 200 logs "pullSave 120".
  panel_.PullSave = [this](float h) { Log("pullSave " + std::to_string(int(h))); };
}

// The page may be built without a log function, as the headless test does. Calling an empty
// std::function throws, hence the check.
void FoundationPage::Log(const std::string& line) {
  if (log_) log_(line);
}

// Shrink(0) holds the given width when the window gets narrower, so rows keep their measures and
// the last column of the page takes up the difference.
void FoundationPage::Column(ui::Ctx& c, std::string_view key, float width,
                            const std::function<void()>& build) {
  c.Column(key).Width(width).Shrink(0).Padding(10).Gap(4).Children(build);
}

// Adds one row for each state to the current column. The prefix goes into the keys, because View
// calls this twice in the same frame and the two sets must not share hover or reveal state.
void FoundationPage::Rows(ui::Ctx& c, const fu::frame& f, std::string_view prefix) {
  std::string p(prefix);
  auto row = [&](const fu::frame& fr, fu::rowOpts o, std::string sub) {
    o.Label = o.Name;
    o.Sub = std::move(sub);
    // The callbacks below take key by value: it is a local of this lambda and o is handed on to
    // the panel, so a reference could dangle by the time a click arrives.
    std::string key = o.Key;
    bool current = o.State == fu::rowStateCurrent;
    o.Logo = [&c, name = o.Name](const fu::rowStyle& st) {
      c.Box().Size(28, 28).Radius(6).Background(fu::placeholderColor(name)).Center().Children([&] {
        c.Icon(fu::glyph("radio", 1.6f), 16).TextColor(Color{255, 255, 255, 230});
      });
      (void)st;
    };
    // Logs only the change from hidden to revealed. A key not seen before reads as false from the
    // map, so the first reveal logs one line, further frames with the slots open log nothing, and
    // hiding them arms the line again.
    o.End = [&, key, current, fr](const fu::rowStyle& st, bool reveal) {
      if (reveal && !revealed_[key]) Log("reveal " + key);
      revealed_[key] = reveal;
      panel_.rowEndSlots(
          fr, current, reveal,
          [&, key](Color col) { fu::iconButton(c, "play", "Play", col, fr.pal, "play:" + key); },
          [&, key](Color col) {
            fu::iconButton(c, "star", "Add to favorites", col, fr.pal, "star:" + key);
          },
          st.text);
    };
    o.Click = [this, key] { Log("click " + key); };
    panel_.listRow(fr, o);
  };
  // A copy, so that the failed state reaches only the one row drawn with ff and model_ goes on
  // playing for the others.
  app::Model failed = model_;
  failed.Playback.State = playback::State::kFailed;
  fu::frame ff = Frame(c, failed, f.pal, f.list, f.compact);
  // In the first column the plain row is called "row:hover", the key the window test points at;
  // with prefix "b" it becomes "row:b:none".
  const bool a = prefix == "a";
  row(f, {.Key = a ? "row:hover" : "row:" + p + ":none", .Name = "Jazz Radio Berlin"},
      "MP3 128k · DE · Jazz");
  row(f, {.Key = "row:" + p + ":sel", .Selected = true, .Name = "Selected · FIP"},
      "AAC 96k · FR · Jazz");
  row(f, {.Key = "row:" + p + ":restored", .Restored = true, .Name = "Restored · Radio Nova"},
      "MP3 192k · FR · Electronic");
  row(f,
      {.Key = "row:" + p + ":cur",
       .State = fu::rowStateCurrent,
       .Name = "Current · Radio Swiss Jazz"},
      "MP3 128k · CH · Jazz");
  row(f, {.Key = "row:" + p + ":paused", .State = fu::rowStatePaused, .Name = "Paused · KEXP"},
      "AAC 128k · US · Rock");
  row(ff,
      {.Key = "row:" + p + ":failed",
       .State = fu::rowStateFailed,
       .Name = "Failed · Jazz24",
       .Mark = true},
      "Stream not found");
  row(f,
      {.Key = "row:" + p + ":dim",
       .State = fu::rowStateCurrent,
       .Dimmed = true,
       .Name = "Dimmed current"},
      "Not in the catalog");
  row(f,
      {.Key = "row:" + p + ":off",
       .Unavailable = true,
       .Lined = true,
       .Line = f.pal.Sep,
       .Name = "Unavailable, lined"},
      "");
  // The range starts at 0 and spans five characters, which is the word "Match" in the name.
  // Changing the name means changing the range too.
  row(f,
      {.Key = "row:" + p + ":match",
       .Lined = true,
       .Line = f.pal.Sep,
       .Name = "Match marked in the name",
       .Match = {0, 5}},
      "search: match");
}

void FoundationPage::LanguageRows(ui::Ctx& c, const fu::frame& f) {
  struct Lang {
    const char* lang;
    catalog::Station s;
  };
  std::vector<Lang> langs = {
      {"ru", Station("st_ru", "Русское Радио", "pop", "MP3 128k", "RU")},
      {"ko", Station("st_ko", "KBS 클래식 FM", "classical", "AAC 128k", "KR")},
      {"zh-Hans", Station("st_zh", "中国之声", "news", "AAC 64k", "CN")},
  };
  // Each row gets a frame in its own language, so its badge and subtitle follow the row and not
  // the page.
  for (Lang& l : langs) {
    fu::frame lf = Frame(c, f.m, f.pal, f.list, f.compact, l.lang);
    fu::rowOpts o{.Key = std::string("row:lang:") + l.lang, .Label = l.s.Name, .Name = l.s.Name};
    o.Sub = fu::stationRowSubtitle(l.lang, l.s);
    // l.lang is a plain character pointer. Wrapping the other side in std::string compares the
    // text; two bare pointers would compare addresses.
    o.State = l.lang == std::string("ko") ? fu::rowStatePaused : fu::rowStateNone;
    o.Logo = [&c, g = l.s.Genre](const fu::rowStyle& st) {
      fu::drawGenreIcon(c, g, false, 20, fu::BasePalette(true), st.bg.a ? st.bg : Color{});
    };
    // lf is captured by value because it ends with this turn of the loop.
    o.End = [&c, lf](const fu::rowStyle& st, bool) {
      fu::qualityBadge(lf, lf.s.t("customBadge"), st.sub);
    };
    panel_.listRow(lf, o);
  }
}

void FoundationPage::Swatches(ui::Ctx& c, const fu::frame& f) {
  struct Named {
    const char* name;
    fu::Palette p;
  };
  std::vector<Named> pals = {{"dark", fu::BasePalette(true)},
                             {"light", fu::BasePalette(false)},
                             {"jazz", fu::GenrePalette("jazz", true)},
                             {"rock", fu::GenrePalette("rock", false)},
                             {"hue 140", fu::HuePalette(true, 140)}};
  for (const Named& n : pals) {
    c.Row().Gap(2).Align(ui::Align::Center).Children([&] {
      fu::flatText(c, n.name, {.size = 10.5f, .lh = 14, .color = f.pal.Muted}).Width(46);
      // The order of the ten colours is the order of the swatches in a line. The border is needed
      // where a swatch equals what lies behind it: PanelSolid of "dark" is also the background of
      // this column.
      for (Color col : {n.p.PanelSolid, n.p.Surface, n.p.Accent, n.p.AccentText, n.p.Text,
                        n.p.Muted, n.p.Tert, n.p.Live, n.p.Danger, n.p.Warning}) {
        c.Box().Size(20, 14).Radius(3).Background(col).Border(1, f.pal.Hairline);
      }
    });
  }
}

void FoundationPage::IconSheet(ui::Ctx& c, const fu::frame& f) {
  std::vector<std::string> names = fu::iconNames();
  // The same names are drawn once per stroke width, so the three blocks can be compared icon by
  // icon.
  for (float stroke : {1.2f, 1.6f, 2.0f}) {
    c.Row().Wrap().Gap(3, 3).Children([&] {
      for (const std::string& n : names) {
        c.Icon(fu::icon(n, stroke), 16).TextColor(f.pal.Text);
      }
    });
  }
  c.Row().Wrap().Gap(3, 3).Children([&] {
    for (const std::string& n : fu::glyphNames()) {
      c.Icon(fu::glyph(n, 1.6f), 16).TextColor(f.pal.Accent);
    }
    for (const std::string& n : fu::genreArtNames()) {
      c.Icon(fu::glyph("genre:" + n, 1.6f), 16).TextColor(f.pal.Accent);
    }
  });
}

void FoundationPage::Genres(ui::Ctx& c, const fu::frame& f) {
  c.Row().Wrap().Gap(6, 6).Children([&] {
    for (std::string id : {"jazz", "rock", "world", "pop", "news"}) {
      std::string label = catalog::GenreName(id, "en");
      // The chip is built and asked for its click in one expression, so a press is logged from
      // within the frame that sees it. The label is always English, whatever the page's language.
      if (fu::genreChipSized(c, id, label, 30, 12.5f, f.pal, "chip:" + id).Clicked()) {
        Log("chip " + id);
      }
    }
  });
  c.Row().Wrap().Gap(6, 6).Children([&] {
    for (std::string id : {"blues", "techno", "opera", "dance", "talk", "sports", "kids",
                           "christmas", "culture", "synthwave", "accordion", "humor"}) {
      fu::drawGenreIcon(c, id, false, 20, f.pal, f.pal.PanelSolid);
    }
  });
}

void FoundationPage::Pictures(ui::Ctx& c, const fu::frame& f) {
  c.Row().Gap(6).Children([&] {
    c.Canvas([](ui::Painter& p, const Rect& r) {
       fu::drawGenreArt(p, r.x, r.y, r.w, r.h, fu::genreOf("rock"));
     })
        .Key("genreart")
        .Size(140, 96)
        .Radius(10)
        .Clip();
    // The application image is painted after the doodle and so lies over it. It starts 30 above
    // the tile: of its 96 units of height the top 30 fall outside and are cut off by Clip, leaving
    // 66 in view.
    c.Canvas([ink = f.pal.Text](ui::Painter& p, const Rect& r) {
       fu::drawDoodle(p, r.x, r.y, r.w, r.h, r.x + 40, r.y + 10, 60, 60, ink);
       fu::drawAppImage(p, r.x, r.y - 30, r.w, r.h);
     })
        .Key("appimage")
        .Size(120, 96)
        .Radius(10)
        .Clip()
        .Background(f.pal.Field);
  });
  c.Row().Gap(6).Align(ui::Align::Center).Children([&] {
    for (std::string id : {"jazz", "rock", "pop", "soul", "techno"}) {
      // A genre without a thumbnail is left out and the row just gets shorter.
      if (auto bm = fu::sceneThumb(id)) c.Image(*bm).Size(32, 32).Radius(6);
    }
    fu::appImageTile(c, 32, 7, 1);
    fu::appImageTile(c, 28, 6, 0.5f);
  });
}

// Step must equal the tile width plus the gap, here 96 + 12 = 108, or the strip would not come to
// rest on a tile edge. Item indexes the icon names directly, so Count must not exceed their
// number. Hues advance by 36 per tile, so ten tiles run from 0 to 324 without a repeat.
void FoundationPage::Controls(ui::Ctx& c, const fu::frame& f) {
  panel_.shelfWith(f, {.Key = "demo",
                       .Title = "Genres to explore",
                       .Label = "Genres to explore",
                       .Count = 10,
                       .Gap = 12,
                       .Step = 108,
                       .Item = [&](int i) {
                         std::string id = fu::iconNames()[size_t(i)];
                         c.Button("tile:" + std::to_string(i))
                             .Size(96, 64)
                             .Radius(10)
                             .Background(fu::hsl(i * 36.0, 45, 45, 1))
                             .Center()
                             .Label("Tile " + std::to_string(i))
                             .Children([&] {
                               c.Icon(fu::icon(id, 1.8f), 20).TextColor(Color{255, 255, 255, 255});
                             });
                       }});
  std::vector<fu::pickOption> opts;
  for (std::string_view code : kCountries) {
    std::string label = fu::capFirst(fu::countryName(f.s.lang, code));
    // A country can be found by its name in the page's language, in English, in Russian or in its
    // own language. All keys are folded once here, before the picker compares them with what is
    // typed.
    std::vector<std::string> keys = {label, fu::countryName("en", code),
                                     fu::countryName("ru", code)};
    auto native = fu::nativeRegionNames().find(code);
    std::string secondary;
    if (native != fu::nativeRegionNames().end()) {
      keys.emplace_back(native->second);
      // The native name is shown beside the label only if the two still differ after folding;
      // otherwise the option would say the same thing twice.
      if (fu::fold(native->second) != fu::fold(label)) secondary = native->second;
    }
    opts.push_back({std::string(code), label, secondary, fu::foldedKeys(keys)});
  }
  std::string current = fu::capFirst(fu::countryName(f.s.lang, country_));
  c.Column("pick:wrap").Gap(4).Margin(6, 12).Children([&] {
    fu::flatText(c, f.s.x().popCountry, {.size = 12, .lh = 16, .color = f.pal.Muted});
    auto [code, chosen] =
        fu::searchSelect(c, picker_, "pick:country", f.s.x().popCountry, current, 220, opts, f.pal);
    // code has a meaning only when chosen is set. The text in current was made from the old
    // country_ above, so the new choice shows from the next View on.
    if (chosen) {
      country_ = code;
      Log("chosen " + code);
    }
  });
  panel_.sysCard(f, false);
}

// Runs once per frame, in two parts: first the whole tree, then the reports. The reports come last
// so that they see what the controls changed while this frame was built.
void FoundationPage::View(ui::Ctx& c) {
  fu::Palette dark = fu::BasePalette(true), light = fu::BasePalette(false);
  // The two flags select the row layout. At text scale 1 the current row is 52 high in the cover
  // layout and 48 in the list layout, and compact list rows are 36.
  fu::frame fDark = Frame(c, model_, dark, false, false);
  fu::frame fList = Frame(c, model_, light, true, false);
  fu::frame fCompact = Frame(c, model_, light, true, true);
  fu::frame fMid = Frame(c, model_, dark, false, false);
  fu::frame fLight = Frame(c, model_, light, false, false);
  c.Root().Background(light.PanelSolid).Children([&] {
    c.Row("page").Grow(1).Children([&] {
      c.Box("col:a").Background(dark.PanelSolid).Children([&] {
        Column(c, "col:a:in", 330, [&] {
          Heading(c, "COVER LAYOUT · DARK", dark.Muted);
          Rows(c, fDark, "a");
          Heading(c, "РУССКИЙ · 한국어 · 简体中文", dark.Muted);
          LanguageRows(c, fDark);
        });
      });
      c.Box("col:b").Background(light.PanelSolid).Children([&] {
        Column(c, "col:b:in", 330, [&] {
          Heading(c, "LIST LAYOUT · LIGHT", light.Muted);
          Rows(c, fList, "b");
          Heading(c, "COMPACT", light.Muted);
          panel_.listRow(fCompact, {.Key = "row:c:1",
                                    .Label = "Compact row",
                                    .Name = "Compact row",
                                    .Sub = "MP3 128k · DE"});
          panel_.listRow(fCompact, {.Key = "row:c:2",
                                    .Label = "Compact current",
                                    .State = fu::rowStateCurrent,
                                    .Name = "Compact current",
                                    .Sub = "AAC 64k · JP · Pop"});
        });
      });
      c.Box("col:c").Background(dark.PanelSolid).Children([&] {
        Column(c, "col:c:in", 270, [&] {
          Heading(c, "PALETTES", dark.Muted);
          Swatches(c, fMid);
          Heading(c, "ICONS · 1.2 · 1.6 · 2", dark.Muted);
          IconSheet(c, fMid);
          Heading(c, "GENRES", dark.Muted);
          Genres(c, fMid);
        });
      });
      // The other three columns take 330 + 330 + 270 = 930, which leaves 310 of the default 1240
      // for this one. Grow hands it the rest, and MinWidth(0) lets it become narrower than its
      // content.
      c.Box("col:d").Background(light.PanelSolid).Grow(1).MinWidth(0).Children([&] {
        c.Column("col:d:in").Gap(2).Children([&] {
          Controls(c, fLight);
          c.Column().Padding(4, 12).Gap(4).Children([&] {
            Heading(c, "PICTURES", light.Muted);
            Pictures(c, fLight);
          });
        });
      });
    });
    fu::frame grip = fLight;
    panel_.pullGrip(grip);
  });
  // Has to follow the last row of the frame, since the panel's hover state is fed by the rows
  // built above.
  panel_.endFrameHover();
  // The toast is recognised by having been laid out, not by the click that caused it. The flag is
  // never cleared, so only the first toast is logged. It shares the map with the rows, whose keys
  // start with "row:" and so cannot clash with "toast".
  if (c.LastBounds("toast:syscopied") && !revealed_["toast"]) {
    revealed_["toast"] = true;
    Log("toast Copied");
  }
  const std::string& focus = c.FocusedKey();
  bool visible = c.Input().FocusVisible();
  // Watches the ring as well as the key, so a control that keeps the focus but gains its ring logs
  // a second line, ending in 1 instead of 0. Losing the focus logs nothing but is remembered, so
  // coming back to the same control is reported again.
  if (focus != lastFocus_ || visible != lastVisible_) {
    lastFocus_ = focus;
    lastVisible_ = visible;
    if (!focus.empty()) Log("focus " + focus + " " + (visible ? "1" : "0"));
  }
  const ui::ScrollState& shelf = panel_.shelfState("demo");
  // Offsets passed during a glide are skipped, so an arrow press gives its resting place and not a
  // line per frame; seven tiles along reads "shelfX 756". The remembered value starts at -1, so
  // the first resting offset is logged even when it is 0.
  if (!shelf.gliding && int(shelf.offset.x) != lastShelf_) {
    lastShelf_ = int(shelf.offset.x);
    Log("shelfX " + std::to_string(lastShelf_));
  }
  // The remembered text starts as a control character, so an empty field counts as a change the
  // first time and is logged too.
  if (picker_.text != lastPickerText_) {
    lastPickerText_ = picker_.text;
    Log("pickerText " + picker_.text);
  }
  // Compares the exact height but logs whole numbers, so a slow drag can write the same number
  // twice.
  if (panel_.pullH != lastPull_) {
    lastPull_ = panel_.pullH;
    Log("pullH " + std::to_string(int(panel_.pullH)));
  }
}

}  // namespace sonavel::tools::uidemo
