// The side page of the expanded hero and its pager: the page dots, the
// wheel that slides between the player and the details, and the details
// themselves (a compact player with a way back, earlier tracks or episode
// notes, more of the show, recently played stations). Also the notes
// renderer and time-stamp scanner the episode page shares.
#include <algorithm>
#include <cctype>

#include "base/url/url.h"
#include "ui/flat_text.h"
#include "ui/icons.h"
#include "ui/messages.h"
#include "ui/panel.h"
#include "ui/row.h"
#include "ui/screens.h"

namespace sonavel::ui {
namespace {

using std::chrono::milliseconds;
namespace text = framework::text;

// Folds case byte by byte. The cast matters: a byte above 127 may be a negative char, and passing
// that to std::tolower is undefined.
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& ch : out) ch = char(std::tolower(static_cast<unsigned char>(ch)));
  return out;
}

std::string trimmed(std::string_view s) {
  size_t a = s.find_first_not_of(" \t\r\n\f\v");
  // Text of nothing but white space has no first character to keep; without this return the substr
  // below would start at npos and throw.
  if (a == std::string_view::npos) return {};
  size_t b = s.find_last_not_of(" \t\r\n\f\v");
  return std::string(s.substr(a, b - a + 1));
}

bool isDigit(char ch) { return ch >= '0' && ch <= '9'; }

// A wrapping text block of the side page (tagline, plain notes).
void paragraph(frame& f, const std::string& body) {
  float size = 12.5f * f.k;
  f.c.Text(body)
      .FontSize(size)
      .LineHeight(text::LineHeight::Times(1.45f))
      .TextColor(f.pal.Muted)
      .Lines(0)
      .MinWidth(0)
      .Padding(0, 12);
}

}  // namespace

// ---- pure rules ----

std::string noteLinkLabel(std::string_view textIn, std::string_view host) {
  std::string label(textIn);
  if (host.empty()) return label;
  std::string s = lower(trimmed(textIn));
  if (s.starts_with("https://")) s.erase(0, 8);
  if (s.starts_with("http://")) s.erase(0, 7);
  if (s.ends_with("/")) s.pop_back();
  std::string h = lower(host);
  // Letters outside a-z, a path or a space make the text not plain, so it gets the host added even
  // if it looks like an address. A name that merely resembles the host in another alphabet is
  // therefore not taken for it.
  bool plain = !s.empty() && std::all_of(s.begin(), s.end(), [](char ch) {
    return (ch >= 'a' && ch <= 'z') || isDigit(ch) || ch == '-' || ch == '.';
  });
  if (plain && (s == h || s.ends_with("." + h))) return label;
  return label + " (" + std::string(host) + ")";
}

// Decides whether an address may be offered for opening or copying: 1 to 2048 bytes, no white
// space of the listed kinds, parseable, http or https, and with a host. sideActions builds its two
// link buttons on this answer.
bool webLink(std::string_view t) {
  if (t.empty() || t.size() > 2048) return false;
  // The explicit length of 5 makes the NUL part of the searched set; built from the literal alone,
  // the view would end before it.
  if (t.find_first_of(std::string_view(" \t\r\n\0", 5)) != std::string_view::npos) return false;
  auto u = base::url::Parse(t);
  if (!u) return false;
  std::string scheme = lower(u->scheme);
  return (scheme == "http" || scheme == "https") && !u->host.empty();
}

// Finds times such as 1:30 or 1:02:03 and returns them as byte ranges [start, end) with the
// position in seconds. The ranges come in text order and do not overlap, which notesBlocks relies
// on when it cuts the text between them.
std::vector<timeMark> timeMarks(std::string_view s) {
  std::vector<timeMark> out;
  size_t i = 0;
  while (i < s.size()) {
    if (!isDigit(s[i])) {
      i++;
      continue;
    }
    // The longest run of digit groups joined by single colons.
    size_t start = i;
    std::vector<std::string_view> parts;
    size_t j = i;
    while (true) {
      size_t a = j;
      while (j < s.size() && isDigit(s[j])) j++;
      parts.push_back(s.substr(a, j - a));
      // A colon joins two groups only with a digit right after it. "12:30:" thus ends as 12:30
      // with the last colon left outside, and "12::30" falls apart into two single groups, neither
      // of them a time.
      if (j + 1 < s.size() && s[j] == ':' && isDigit(s[j + 1])) {
        j++;
        continue;
      }
      break;
    }
    // The scan goes on after the whole run even when the run is refused, so the tail of
    // "1:20:30:40" is not picked up as a time of its own.
    i = j;
    if (parts.size() < 2 || parts.size() > 3 || parts[0].size() > 2) continue;
    bool ok = true;
    int at = 0;
    for (size_t n = 0; n < parts.size(); n++) {
      int v = std::stoi(std::string(parts[n]));
      // Groups after the first need exactly two digits and a value up to 59, while the first may
      // be larger: "90:00" is 5400 seconds, but "1:5" and "1:75" are refused.
      if (n > 0 && (parts[n].size() != 2 || v > 59)) ok = false;
      // Folds the groups from left to right in base 60: 1:02:03 goes 1, then 62, then 3723.
      at = at * 60 + v;
    }
    if (ok) out.push_back({start, j, at});
  }
  return out;
}

std::optional<Bitmap> decodeCached(decodeCache& cache, const std::string& key,
                                   const std::function<artwork::Bytes(const std::string&)>& fetch) {
  // An empty key leaves before the cache is touched. A missing fetch function is no error either:
  // the loader then hands the cache empty bytes, and the caller gets nullopt whenever the cache
  // has no decoded picture to give.
  if (key.empty()) return std::nullopt;
  std::optional<decoded> d = cache.get(key, [&]() -> artwork::Bytes {
    if (!fetch) return {};
    return fetch(key);
  });
  if (!d) return std::nullopt;
  return d->bitmap;
}

// Maps a download state to the label, the icon and the command of a single button. Failed and
// paused downloads both resume; an empty or unknown state falls through to a fresh download.
dlChoice dlAction(const strs& s, podCommands* pc, const PodEpisode& ep) {
  const std::string& st = ep.DL.State;
  // Whole per cent, rounded down: 50 of 200 gives "25". While the total is not known the number
  // stays empty, which also avoids a division by zero.
  std::string n = ep.DL.Total > 0 ? std::to_string(ep.DL.Done * 100 / ep.DL.Total) : "";
  std::string key = ep.Key;
  // The closure owns a copy of the key, so it may outlive the episode record, but it keeps pc as a
  // bare pointer and must run while that is valid. Without pc it does nothing, so callers can run
  // it without a check.
  auto run = [pc, key](void (podCommands::*m)(const std::string&)) -> std::function<void()> {
    if (!pc) return [] {};
    return [pc, key, m] { (pc->*m)(key); };
  };
  if (st == "failed") {
    return {Translate(s.lang, "Retry download", "Повторить загрузку"), "warn",
            run(&podCommands::ResumeDownload)};
  }
  if (st == "paused") {
    return {
        fill(Translate(s.lang, "Continue download, {n}%", "Продолжить загрузку, {n}%"), {"n", n}),
        "download", run(&podCommands::ResumeDownload)};
  }
  if (st == "queued" || st == "downloading") {
    return {
        fill(Translate(s.lang, "Downloading {n}% — stop", "Загрузка {n}% — остановить"), {"n", n}),
        "", run(&podCommands::CancelDownload)};
  }
  if (st == "downloaded") {
    return {Translate(s.lang, "Downloaded — delete", "Скачан — удалить"), "check",
            run(&podCommands::DeleteDownload)};
  }
  return {Translate(s.lang, "Download", "Скачать"), "download", run(&podCommands::Download)};
}

tk::El Panel::epBtnSized(frame& f, std::string_view key, std::string_view label, bool primary,
                         std::string_view iconName, float height, float padX, float textSize,
                         float iconSize, float minWidth) {
  tk::Ctx& c = f.c;
  // Height, icon and minimum width are multiplied by f.k here; padX and textSize are passed on as
  // given. A radius of half the height makes the ends round.
  float h = height * f.k;
  tk::El b = c.Button(key).Height(h).Radius(h / 2).Padding(0, padX).Center().Shrink(0);
  b.Label(label).Description(label);
  if (minWidth > 0) b.MinWidth(minWidth * f.k);
  Color ink = primary ? f.pal.AccentText : f.pal.Text;
  if (primary) {
    b.Background(f.pal.Accent);
  } else {
    b.Background(b.Hovered() ? f.pal.Press : f.pal.Field);
  }
  b.Children([&] {
    c.Row().Gap(6).Align(tk::Align::Center).Children([&] {
      if (!iconName.empty()) c.Icon(icon(iconName, 2), iconSize * f.k).TextColor(ink);
      flatText(
          c, label,
          {.size = textSize, .lh = textSize * 4 / 3, .weight = 650, .color = ink, .natural = true});
    });
  });
  return b;
}

// ---- the pager ----

bool Panel::sideEmpty(const frame& f) {
  // Tells whether the details would have nothing to show, in which case the pager stays off. The
  // conditions mirror the sections sidePanel draws, so a new section needs its condition here too,
  // or it cannot be reached when it is the sole content.
  playback::ContentKind kind = f.m.Playback.Kind;
  if (kind == playback::ContentKind::kLanTrack || kind == playback::ContentKind::kLanChannel) {
    return false;
  }
  if (fileNow(f)) return false;
  if (f.m.Current) {
    if (!trimmed(f.m.Current->Tagline(f.s.lang)).empty()) return false;
    if (TrackHistory && !TrackHistory(f.m.Current->ID).empty()) return false;
  }
  const std::string current = f.m.Current ? f.m.Current->ID : "";
  // The same two tests as in sideRecent: the playing station does not count, nor does an ID
  // without a station in the list. A stale ID would otherwise open a page with no rows.
  for (const std::string& id : f.m.Recent) {
    if (id == current) continue;
    if (std::any_of(f.m.Stations.begin(), f.m.Stations.end(),
                    [&](const catalog::Station& s) { return s.ID == id; })) {
      return false;
    }
  }
  return true;
}

namespace {

// The page the pager turned away from is hidden (the player) or no longer
// built (the details), and the element with the focus goes with it: a
// screen reader would hear nothing and the next Tab would start over. The
// keyboard lands on the new page once it is drawn: the details' Back
// button, or, back on the player, its Details tab where the turn began.
struct pageLanding {
  int seen = 0;    // the page the last frame's pager was on
  std::string to;  // the element that takes the focus once its page is drawn
};

void landOnPage(tk::Ctx& c, pageLanding& l, int page, float x, float w) {
  // The key of the page being turned away from, as opposed to the one that is coming: on page 1
  // that is the player's list.
  const char* left = page == 1 ? "list" : "sidepage";
  auto lost = [&] { return c.FocusedKey().empty() || c.Input().FocusWithin(left); };
  // A turn is noticed once, by comparing with the page of the last frame. If the focus sits
  // outside the page being left, the target stays empty and the focus is not moved.
  if (page != l.seen) {
    l.to = lost() ? (page == 1 ? "sideback" : "pgdot1") : "";
    l.seen = page;
  }
  // The target is kept until its page has begun to slide in. With a width of 360 that means an
  // offset above 0 for the details and below 359.5 for the player.
  if (l.to.empty() || (page == 1 ? x <= 0 : x >= w - 0.5f)) return;
  // Asked again on landing, since the user may have moved the focus elsewhere after the turn
  // began.
  if (lost()) c.Input().Focus(l.to);
  l.to.clear();
}

}  // namespace

float Panel::pagerOffset(const frame& f) {
  tk::Ctx& c = f.c;
  pageLanding& landing = c.State<pageLanding>("pager/landing");
  if (!heroExp.on || sideEmpty(f)) {
    // Without a second page the pager goes back to page 0 at once, with no slide. The landing is
    // cleared along with it; a leftover seen of 1 would count as a page turn on the next frame and
    // could move the focus.
    pager = {};
    landing = {};
    return 0;
  }
  // settle comes before shown, so that a flip decided in this frame is already part of the offset
  // returned.
  if (pager.settle(f.now)) c.RequestFrame();
  // A drag that stops sends no further event, so the frame that judges it must be asked for. The
  // delay equals the rest that settle waits for.
  if (pager.dx != 0) c.RequestFrameAfter(milliseconds(140));
  bool reduced = c.Prefs().reduceMotion;
  // A slide needs a steady run of frames, about 60 a second. With reduced motion shown jumps to
  // the end, so none are requested.
  if (pager.animating(f.now) && !reduced) c.RequestFrameAfter(milliseconds(16));
  float x = pager.shown(f.now, reduced, f.w);
  landOnPage(c, landing, pager.page, x, f.w);
  return x;
}

bool Panel::pagerWheel(frame& f, tk::Wheel& w) {
  if (!heroExp.on || form != 0 || sideEmpty(f)) return false;
  bool shift = (w.mods & tk::kModShift) != 0;
  // Plain movement must be more sideways than vertical; an equal dx and dy stays with the vertical
  // scrolling. With Shift held, a vertical wheel turns pages as well.
  if (!((shift && w.dy != 0) || std::abs(w.dx) > std::abs(w.dy))) return false;
  float delta = w.dx;
  // A shifted wheel may arrive with its movement already in dx; dy stands in when dx is 0.
  if (shift && w.dx == 0) delta = w.dy;
  // An event without a time takes the frame's time. A zero time would make the drag look long at
  // rest, and settle would judge it at once.
  tk::Time at = w.time == tk::Time{} ? f.now : w.time;
  pager.input(at, delta);
  f.c.RequestFrame();
  return true;
}

void Panel::pageDots(frame& f, bool overCover, bool filePlayer) {
  tk::Ctx& c = f.c;
  float k = f.k;
  // Over the cover the dots sit above the player's controls: at k = 1 that is 150 + 10 + 4 = 164
  // from the bottom, or 184 for a file. Elsewhere they stay 20 from the bottom.
  float bottom = overCover ? ((filePlayer ? 174 : 150) + 10) * k + 4 : 20;
  Color white = Color::Rgba(255, 255, 255, 255);
  Color on = overCover ? white : f.pal.Text;
  Color off = overCover ? Color::Rgba(255, 255, 255, 0x80) : withAlpha(f.pal.Text, 0.3f);
  Color back = overCover ? Color::Rgba(0, 0, 0, 0x5C) : withAlpha(f.pal.PanelSolid, 0.72f);
  std::string labels[2] = {Translate(f.s.lang, "Player", "Плеер"),
                           Translate(f.s.lang, "Details", "Подробности")};
  c.Row("pagedots")
      .Absolute()
      .Left(0)
      .Right(0)
      .Bottom(bottom)
      .Justify(tk::Justify::Center)
      .PassThrough()
      .Children([&] {
        c.Box().Children([&] {
          c.Row().Padding(3, 4).Radius(10).Align(tk::Align::Center).Background(back).Children([&] {
            for (int i = 0; i < 2; i++) {
              // The current page's dot is 14 wide and the other 6, so the pair takes the same room
              // on both pages.
              bool cur = pager.page == i;
              c.Box().Height(14).Padding(0, 3).Children([&] {
                c.Box()
                    .Key(i == 0 ? "pgdot0:bar" : "pgdot1:bar")
                    .Size(cur ? 14 : 6, 6)
                    .Radius(3)
                    .Margin(framework::Insets{4, 0, 0, 0})
                    .Background(cur ? on : off);
              });
            }
          });
          // The dots are too small to press, so a second row without a background lies over them
          // with two buttons of 24 by 24. The painted strip is 14 + 3 + 3 = 20 high and 20 + 12 +
          // 8 = 40 wide; reaching out by 2 and 4 gives exactly the 24 by 48 they need.
          c.Row()
              .Absolute()
              .Top(-2)
              .Left(-4)
              .Right(-4)
              .Height(24)
              .Justify(tk::Justify::Center)
              .Align(tk::Align::Center)
              .Children([&] {
                for (int i = 0; i < 2; i++) {
                  // landOnPage focuses "pgdot1" by this key when the player comes back, so the key
                  // must not change in one place alone.
                  tk::El b = c.Button(i == 0 ? "pgdot0" : "pgdot1")
                                 .Size(24, 24)
                                 .Center()
                                 .Role(tk::Role::Tab)
                                 .Checked(pager.page == i);
                  b.Label(labels[i]).Description(labels[i]);
                  if (b.Clicked()) {
                    pager.goTo(i, f.now);
                    c.RequestFrame();
                  }
                }
              });
        });
      });
}

// ---- the side page ----

void Panel::sidePanel(frame& f, float height) {
  tk::Ctx& c = f.c;
  std::optional<FileNow> file = fileNow(f);
  playback::ContentKind kind = f.m.Playback.Kind;
  bool lan = kind == playback::ContentKind::kLanTrack || kind == playback::ContentKind::kLanChannel;
  // The key "sidepage" is also what landOnPage asks about to learn whether the focus is still
  // inside the details.
  c.Column("sidepage").Width(f.w).Height(height).Background(f.pal.PanelSolid).Children([&] {
    sideHeader(f, file.has_value(), file ? *file : FileNow{});
    tk::El scroll = c.Scroll("sidescroll", sideScroll);
    for (tk::Wheel& w : c.Wheels()) {
      // A wheel the pager takes is marked as consumed so that it is not handled twice; one it
      // refuses, such as a vertical one, is left for the scroll view.
      if (!w.consumed && pagerWheel(f, w)) w.consumed = true;
    }
    scroll.Grow(1).Basis(0).Children([&] {
      // The 44 at the end lets the last row scroll clear of the page dots, whose strip of 20 sits
      // 20 above the bottom edge and so reaches up to 40.
      c.Column().Padding(framework::Insets{0, 0, 44, 0}).Children([&] {
        // lanSide may decline by returning false; the page then falls back to the file or station
        // sections. Recent stations follow in all three branches.
        if (lan && screens->lanSide(*this, f)) {
          // the LAN screens drew their side
        } else if (file) {
          sideActions(f, *file);
          sideUpNext(f);
          sideAboutEpisode(f, *file);
        } else {
          sideEarlier(f);
          sideAboutStation(f);
        }
        sideRecent(f);
      });
    });
    pageDots(f, false, false);
  });
}

void Panel::sideHeader(frame& f, bool file, const FileNow& now) {
  tk::Ctx& c = f.c;
  // The tint is mixed into the panel colour beforehand, which gives one finished colour to paint.
  Color back = composite(withAlpha(f.pal.Accent, 0.1f), f.pal.PanelSolid);
  c.Column("sidehead").Width(f.w).Background(back).Children([&] {
    auto lead = [&] { backLead(f); };
    if (file) {
      fileCompact(f, "sidecpl", lead, now);
    } else {
      streamCompact(f, "sidecpl", lead);
    }
    c.Box().Width(f.w).Height(1).Background(f.pal.Sep);
  });
}

void Panel::backLead(frame& f) {
  tk::Ctx& c = f.c;
  const std::string& label = f.s.np.back;
  // The arrow and the artwork form one button, so pressing the picture goes back too. landOnPage
  // gives "sideback" the focus when the details open.
  tk::El b = c.Button("sideback")
                 .AsRow()
                 .Padding(framework::Insets{3, 6, 3, 0})
                 .Radius(10)
                 .Align(tk::Align::Center)
                 .Shrink(0);
  b.Label(label).Description(label);
  if (b.Hovered()) b.Background(f.pal.Hover);
  if (b.Clicked()) {
    pager.goTo(0, f.now);
    c.RequestFrame();
  }
  b.Children([&] {
    // The arrow follows the reading direction: in a right-to-left layout, back points right.
    c.Icon(icon(c.Rtl() ? "right" : "left", 1.8f), 18).TextColor(f.pal.Text);
    artLead(f);
  });
}

void Panel::sideTitle(frame& f, std::string_view t) {
  flatText(f.c, t, {.size = 14, .lh = 19, .weight = 700, .color = f.pal.Text})
      .Margin(framework::Insets{14, 12, 6, 12})
      .MinWidth(0);
}

void Panel::sideTitleWait(frame& f, std::string_view t, const std::string& episodeKey,
                          const std::vector<contracts::podcasts::Block>& blocks) {
  tk::Ctx& c = f.c;
  // The same look as sideTitle, but in a row of fixed height, so that the spinner can come and go
  // without moving the notes below.
  c.Row("sidetitle:" + episodeKey)
      .Align(tk::Align::Center)
      .Margin(framework::Insets{14, 12, 6, 12})
      .Height(19)
      .Children([&] {
        flatText(c, t, {.size = 14, .lh = 19, .weight = 700, .color = f.pal.Text})
            .Grow(1)
            .Basis(0)
            .MinWidth(0);
        if (screens->stampWaitsIn(*this, episodeKey, blocks)) spinner(c, f.pal.Muted);
      });
}

void Panel::sideEarlier(frame& f) {
  if (!TrackHistory || !f.m.Current) return;
  std::vector<TrackEntry> entries = TrackHistory(f.m.Current->ID);
  if (entries.empty()) return;
  tk::Ctx& c = f.c;
  sideTitle(f, Translate(f.s.lang, "Earlier on this station", "Ранее на этой станции"));
  size_t n = std::min<size_t>(entries.size(), 20);
  for (size_t j = 0; j < n; j++) {
    const TrackEntry& e = entries[j];
    // One string serves both the row and the clipboard, so what is copied is what was shown.
    // Without an artist it is the bare title, with no dash.
    std::string line = e.Artist.empty() ? e.Title : e.Artist + " — " + e.Title;
    // Keys count positions in the history, so "hist:0" means the first entry returned and passes
    // to another track when the list shifts.
    std::string idx = std::to_string(j);
    c.Row("hist:" + idx)
        .Height(32 * f.k)
        .Padding(0, 12)
        .Gap(10)
        .Align(tk::Align::Center)
        .Children([&] {
          flatText(c, hourMinute(e.At),
                   {.size = 12.5f, .lh = 16, .weight = 400, .color = f.pal.Muted, .natural = true})
              .Shrink(0);
          flatText(c, line, {.size = 13, .lh = 17, .weight = 400, .color = f.pal.Text})
              .Grow(1)
              .Basis(0)
              .MinWidth(0);
          tk::El copy = iconButton(c, "copy", f.s.copyTrack, f.pal.Muted, f.pal, "histcopy:" + idx);
          if (copy.Clicked()) {
            c.Host().SetClipboard(line);
            copiedToast(f);
          }
        });
  }
}

void Panel::sideAboutStation(frame& f) {
  if (!f.m.Current) return;
  std::string tag = trimmed(f.m.Current->Tagline(f.s.lang));
  if (tag.empty()) return;
  sideTitle(f, Translate(f.s.lang, "About the station", "О станции"));
  paragraph(f, tag);
}

void Panel::sideAboutEpisode(frame& f, const FileNow& file) {
  std::string title = Translate(f.s.lang, "About the episode", "О выпуске");
  // Structured notes win over plain ones and are cut after 24 blocks. The list of further episodes
  // follows either way, even without notes.
  if (!file.Blocks.empty()) {
    sideTitleWait(f, title, file.ID, file.Blocks);
    notesBlocks(f, file.Blocks, 24, file.ID);
  } else {
    std::string notes = trimmed(file.Notes);
    // Plain notes show their first paragraph, up to the first empty line. Trimming comes first,
    // since leading empty lines would otherwise leave nothing.
    if (size_t cut = notes.find("\n\n"); cut != std::string::npos) notes.resize(cut);
    if (!notes.empty()) {
      sideTitle(f, title);
      paragraph(f, notes);
    }
  }
  sideMoreFrom(f, file);
}

void Panel::sideMoreFrom(frame& f, const FileNow& file) {
  if (file.More.empty()) return;
  tk::Ctx& c = f.c;
  std::string all = Translate(f.s.lang, "All", "Все");
  c.Row("moreshead")
      .Padding(framework::Insets{14, 12, 4, 12})
      .Align(tk::Align::Center)
      .Children([&] {
        flatText(
            c,
            fill(Translate(f.s.lang, "More from «{show}»", "Ещё из «{show}»"), {"show", file.Show}),
            {.size = 14, .lh = 19, .weight = 700, .color = f.pal.Text})
            .Grow(1)
            .Basis(0)
            .MinWidth(0);
        tk::El b = c.Button("moreall").Padding(2, 6).Radius(6).Shrink(0);
        b.Label(all).Description(all);
        if (b.Hovered()) b.Background(f.pal.Hover);
        // Without a show key the button is drawn but does nothing. With one, the pager returns to
        // page 0 before the show is pushed, as in sideActions.
        if (b.Clicked() && !file.ShowKey.empty()) {
          pager.goTo(0, f.now);
          screens->pushShow(*this, f, file.ShowKey);
          c.RequestFrame();
        }
        b.Children([&] {
          flatText(
              c, all,
              {.size = 12.5f, .lh = 16, .weight = 600, .color = f.pal.Accent, .natural = true});
        });
      });
  size_t n = std::min<size_t>(file.More.size(), 4);
  for (size_t i = 0; i < n; i++) screens->episodeRow(*this, f, 2, file.More[i]);
}

void Panel::notesBlocks(frame& f, const std::vector<contracts::podcasts::Block>& blocks, int limit,
                        const std::string& episodeKey) {
  // For every block this builds one rich text along with two tables, one of link keys and one of
  // time stamp keys. A click is then traced back: pointer to link region, region to key, key to
  // address or second.
  tk::Ctx& c = f.c;
  int count = 0;
  for (const contracts::podcasts::Block& b : blocks) {
    if (count++ >= limit) break;
    // A nested block moves in by 14 per level: at depth 2 the left padding is 12 + 28 = 40.
    c.Row()
        .Padding(framework::Insets{0, 12, 4, 12 + 14 * float(b.Depth)})
        .Gap(6)
        .Align(tk::Align::Start)
        .Children([&] {
          if (b.Kind == "li") {
            std::string marker = b.List == "ol" ? std::to_string(b.Number) + "." : "•";
            flatText(
                c, marker,
                {.size = 12.5f, .lh = 18, .weight = 400, .color = f.pal.Muted, .natural = true})
                .Shrink(0);
          }
          text::RichText rich;
          struct stampHit {
            std::string key;
            int at;
          };
          std::vector<stampHit> stamps;
          std::vector<std::pair<std::string, std::string>> links;  // link key, address
          auto plain = [&](std::string_view t, bool bold, bool italic) {
            if (t.empty()) return;
            // Spans are byte ranges of the joined text, so the start must be read before the new
            // piece is appended. Text without a style gets no span.
            size_t a = rich.text.size();
            rich.text += t;
            if (bold || italic) {
              rich.spans.push_back(
                  {.start = a, .end = rich.text.size(), .bold = bold, .italic = italic});
            }
          };
          auto link = [&](std::string_view t, const std::string& key) {
            size_t a = rich.text.size();
            rich.text += t;
            rich.spans.push_back({.start = a,
                                  .end = rich.text.size(),
                                  .hasColor = true,
                                  .color = f.pal.Accent,
                                  .link = key});
          };
          int runNo = 0;
          for (const contracts::podcasts::Run& r : b.Runs) {
            runNo++;
            if (r.Link) {
              // Block and run numbers keep two links with the same text apart; with a shared key a
              // click on the second would open the address of the first.
              std::string key = "notelink:" + episodeKey + ":" + std::to_string(count) + ":" +
                                std::to_string(runNo);
              link(noteLinkLabel(r.Text, r.Link->Host), key);
              links.emplace_back(key, r.Link->Href);
              continue;
            }
            // Time stamps become links only when there is an episode to seek in; otherwise they
            // stay ordinary text.
            if (episodeKey.empty()) {
              plain(r.Text, r.Bold, r.Italic);
              continue;
            }
            size_t at = 0;
            // Alternates plain text and stamps: "Intro 1:30 end" gives "Intro ", a link for second
            // 90, and, after the loop, " end".
            for (const timeMark& m : timeMarks(r.Text)) {
              plain(std::string_view(r.Text).substr(at, m.start - at), r.Bold, r.Italic);
              std::string stampText = r.Text.substr(m.start, m.end - m.start);
              // A stamp repeated in the notes gets the same key again. That does no harm, since
              // equal text means the same second.
              std::string key = "stamp:" + episodeKey + ":" + stampText;
              link(stampText, key);
              stamps.push_back({key, m.at});
              at = m.end;
            }
            plain(std::string_view(r.Text).substr(at), r.Bold, r.Italic);
          }
          tk::El t = c.Rich(rich)
                         .FontSize(12.5f * f.k)
                         .LineHeight(text::LineHeight::Times(1.45f))
                         .TextColor(f.pal.Muted)
                         .Lines(0)
                         .Grow(1)
                         .Basis(0)
                         .MinWidth(0);
          // This return leaves the current row's builder alone; the loop goes on with the next
          // block.
          if (!t.Clicked()) return;
          // The link regions lie in the window, as the pointer does (not
          // within the text).
          std::optional<framework::Point> at = c.Pointer();
          if (!at) return;
          auto hit = [&](const std::string& key) {
            // A link may have several regions, for instance when it wraps onto a second line, so
            // each is tried.
            for (const Rect& r : c.LastLinkRegions(key)) {
              if (r.Contains(*at)) return true;
            }
            return false;
          };
          // The first region hit ends the search, so one click leads to one action.
          for (const auto& [key, href] : links) {
            if (hit(key)) return openLink(href);
          }
          for (const stampHit& s : stamps) {
            if (hit(s.key)) {
              screens->stampClick(*this, f, episodeKey, s.at);
              c.RequestFrame();
              return;
            }
          }
        });
  }
}

void Panel::sideRecent(frame& f) {
  tk::Ctx& c = f.c;
  std::string current = f.m.Current ? f.m.Current->ID : "";
  std::vector<const catalog::Station*> found;
  for (const std::string& id : f.m.Recent) {
    // The limit counts stations found, not IDs read, so skipped entries do not use up one of the
    // six places. The order of Recent is kept.
    if (found.size() >= 6) break;
    if (id == current) continue;
    auto it = std::find_if(f.m.Stations.begin(), f.m.Stations.end(),
                           [&](const catalog::Station& s) { return s.ID == id; });
    if (it != f.m.Stations.end()) found.push_back(&*it);
  }
  if (found.empty()) return;
  sideTitle(f, f.s.t("recent"));
  for (const catalog::Station* s : found) {
    std::string name = f.nameOf(*s);
    tk::El b = c.Button("siderow:" + s->ID)
                   .AsRow()
                   .Height(48 * f.k)
                   .Padding(0, 12)
                   .Gap(14)
                   .Align(tk::Align::Center)
                   .FocusOnPress(false);
    b.Label(name);
    if (b.Hovered()) b.Background(f.pal.Hover);
    if (b.Clicked()) {
      if (cmd) cmd->Select(s->ID);
      c.RequestFrame();
    }
    b.Children([&] {
      stationArt(f, 28, f.list ? 7 : 6, *s);
      c.Column().Grow(1).Basis(0).MinWidth(0).Children([&] {
        flatText(c, name, {.size = 14.5f, .lh = 19, .weight = 500, .color = f.pal.Text});
        flatText(c, stationRowSubtitle(f.s.lang, *s),
                 {.size = 12, .lh = 16, .weight = 400, .color = f.pal.Muted});
      });
    });
  }
}

// ---- side actions ----

void Panel::sideActions(frame& f, const FileNow& file) {
  tk::Ctx& c = f.c;
  bool episode = file.Kind == fileEpisode && !file.ID.empty();
  // Holding the shared pointer to the end keeps this snapshot alive while the reference below
  // points into it, even if the panel gets a new one meanwhile.
  std::shared_ptr<const PodView> shared = podShared();
  const PodView& view = *shared;
  std::optional<PodEpisode> rec;
  if (episode) {
    auto find = [&](const std::vector<PodEpisode>& list) {
      for (const PodEpisode& e : list) {
        if (e.Key == file.ID) {
          rec = e;
          return true;
        }
      }
      return false;
    };
    // The episode's record may be in several lists, and the first match wins: the open episode,
    // then Continue, New, the downloads, and last the open page. rec is a copy and stays empty if
    // none has it.
    if (view.Episode && view.Episode->Key == file.ID) {
      rec = view.Episode;
    } else if (!find(view.Continue) && !find(view.New) && !find(view.Downloads.Items) &&
               view.Page) {
      find(view.Page->Episodes);
    }
  }
  auto* pc = ask<podCommands>(cmd);
  bool speed = ask<speedSetter>(cmd) != nullptr && speedAdjustable(file);
  auto* marker = ask<episodeBookmarker>(cmd);
  bool web = episode && webLink(file.Link);
  bool show = episode && !file.ShowKey.empty() && pc;
  // Without a single button to show, the row is left out, so that its padding takes no room.
  if (!(speed || web || show || (rec && (pc || marker)))) return;
  float k = f.k;
  auto btn = [&](std::string_view key, const std::string& label, std::string_view iconName,
                 float minWidth = 0) {
    return epBtnSized(f, key, label, false, iconName, 28, 10, 12.5f, 13, minWidth);
  };
  c.Row("sideacts").Padding(framework::Insets{12, 12, 2, 12}).Gap(6).Wrap().Children([&] {
    if (rec && pc) {
      dlChoice dl = dlAction(f.s, pc, *rec);
      // The label changes with the download state; the minimum width of 190 keeps shorter labels
      // from shrinking the button and moving its neighbours.
      tk::El b = btn("sideact:dl", dl.label, dl.icon, 190);
      // Offline, only the start of a new download is blocked. An episode that has a state can
      // still be stopped or deleted.
      bool off = view.Offline && rec->DL.State.empty();
      if (off) {
        b.Disabled();
      } else if (b.Clicked()) {
        dl.run();
        c.RequestFrame();
      }
      bool played = rec->Listen == 3;
      std::string label = played
                              ? Translate(f.s.lang, "Mark as unplayed", "Снять отметку «прослушан»")
                              : Translate(f.s.lang, "Mark as played", "Отметить прослушанным");
      if (btn("sideact:mark", label, "check").Clicked()) {
        pc->MarkEpisodePlayed(file.ID, !played);
        c.RequestFrame();
      }
    }
    if (speed) {
      c.Row("sideact:speedbox").Height(28 * k).Align(tk::Align::Center).Shrink(0).Children([&] {
        speedControl(f, "side-speed", file.Rate());
      });
    }
    // btn both builds the button and reports its click, so the order of the condition matters:
    // without a web link the button is not even drawn.
    if (web &&
        btn("sideact:web", Translate(f.s.lang, "Open in browser", "Открыть в браузере"), "ext")
            .Clicked()) {
      openLink(file.Link);
    }
    if (show) {
      if (btn("sideact:show", Translate(f.s.lang, "Go to the show", "К подкасту"), "").Clicked()) {
        pager.goTo(0, f.now);
        screens->pushShow(*this, f, file.ShowKey);
        c.RequestFrame();
      }
      sideSubscribe(f, *pc, file);
    }
    if (rec && marker) {
      bool on = rec->Bookmarked;
      std::string label = on ? Translate(f.s.lang, "Remove from My", "Убрать из «Моё»")
                             : Translate(f.s.lang, "Add to My", "Добавить в «Моё»");
      if (btn("sideact:my", label, on ? "starf" : "star").Clicked()) {
        marker->ToggleEpisodeBookmark(file.ID);
        c.RequestFrame();
      }
    }
    if (web && btn("sideact:copy", Translate(f.s.lang, "Copy link", "Копировать ссылку"), "copy")
                   .Clicked()) {
      c.Host().SetClipboard(file.Link);
      copiedToast(f);
    }
  });
}

void Panel::sideSubscribe(frame& f, podCommands& pc, const FileNow& file) {
  // Read once, before the command goes out: the label, the command, the toast's wording and its
  // undo must all speak of the same earlier state.
  bool was = file.Subscribed;
  std::string label = was ? Translate(f.s.lang, "Unsubscribe", "Отписаться")
                          : Translate(f.s.lang, "Subscribe", "Подписаться");
  tk::El b =
      epBtnSized(f, "sideact:sub", label, false, was ? "starf" : "star", 28, 10, 12.5f, 13, 0);
  if (!b.Clicked()) return;
  pc.SetSubscribed(file.ShowKey, !was);
  tk::ToastSpec t;
  t.key = "subundo";
  t.title = was ? fill(Translate(f.s.lang, "Unsubscribed: {show}", "Вы отписались: {show}"),
                       {"show", file.Show})
                : Translate(f.s.lang, "Subscribed", "Подписан") + ": " + file.Show;
  t.actionLabel = Translate(f.s.lang, "Undo", "Отменить");
  // The undo works on what the click saw, whatever plays by then; it asks
  // for the commands again since the shell may have changed them.
  std::string showKey = file.ShowKey;
  t.action = [this, showKey, was] {
    if (auto* p = ask<podCommands>(cmd)) p->SetSubscribed(showKey, was);
  };
  t.timeout = std::chrono::seconds(5);
  t.closeLabel = std::string(f.s.t("close"));
  f.c.Toast(std::move(t));
  f.c.RequestFrame();
}

// ---- up next ----

void Panel::queueItems(frame& f, tk::Menu& menu, const std::string& episodeKey) {
  auto* q = ask<queueCommands>(cmd);
  // Without queue commands or an episode the menu gets no queue entries. The commands are asked
  // for again after a choice instead of using the pointer found here.
  if (!q || episodeKey.empty()) return;
  if (menu.Item(Translate(f.s.lang, "Play next", "Играть следующим"), {.key = "q:next"})) {
    if (auto* qc = ask<queueCommands>(cmd)) qc->QueueEpisodeNext(episodeKey);
  }
  if (menu.Item(Translate(f.s.lang, "Add to queue", "В очередь"), {.key = "q:last"})) {
    if (auto* qc = ask<queueCommands>(cmd)) qc->QueueEpisodeLast(episodeKey);
  }
  std::shared_ptr<const PodView> shared = podShared();
  const PodView& view = *shared;
  bool queued = std::any_of(view.UpNext.begin(), view.UpNext.end(),
                            [&](const PodEpisode& e) { return e.Key == episodeKey; });
  // Being in the queue is tested first, so the entry for removing is added just for an episode
  // that the current view lists there.
  if (queued &&
      menu.Item(Translate(f.s.lang, "Remove from queue", "Убрать из очереди"), {.key = "q:rm"})) {
    if (auto* qc = ask<queueCommands>(cmd)) qc->RemoveFromQueue(episodeKey);
  }
}

void Panel::sideUpNext(frame& f) {
  auto* q = ask<queueCommands>(cmd);
  if (!q) return;
  // A click may change the queue while the rows are being built. The loop walks this held
  // snapshot, and the requested frame reads the view again.
  std::shared_ptr<const PodView> shared = podShared();
  const PodView& view = *shared;
  if (view.UpNext.empty()) return;
  tk::Ctx& c = f.c;
  std::string clear = Translate(f.s.lang, "Clear", "Очистить");
  c.Row("upnexthead")
      .Padding(framework::Insets{14, 12, 4, 12})
      .Align(tk::Align::Center)
      .Children([&] {
        flatText(c, Translate(f.s.lang, "Up next", "Следующие"),
                 {.size = 14, .lh = 19, .weight = 700, .color = f.pal.Text})
            .Grow(1)
            .Basis(0)
            .MinWidth(0);
        tk::El b = c.Button("upnextclear").Padding(2, 6).Radius(6).Shrink(0);
        b.Label(clear).Description(clear);
        if (b.Hovered()) b.Background(f.pal.Hover);
        if (b.Clicked()) {
          q->ClearQueue();
          c.RequestFrame();
        }
        b.Children([&] {
          flatText(
              c, clear,
              {.size = 12.5f, .lh = 16, .weight = 600, .color = f.pal.Accent, .natural = true});
        });
      });
  std::string rm = Translate(f.s.lang, "Remove from queue", "Убрать из очереди");
  for (const PodEpisode& e : view.UpNext) {
    c.Row("upnext:" + e.Key).Align(tk::Align::Start).Children([&] {
      c.Box().Grow(1).Basis(0).MinWidth(0).Children([&] { screens->episodeRow(*this, f, 2, e); });
      // The title is part of the label, so that a screen reader can tell the remove buttons of
      // different rows apart.
      tk::El x = iconButton(c, "x", rm + ": " + e.Title, f.pal.Muted, f.pal, "upnextrm:" + e.Key);
      x.Margin(framework::Insets{10, 12, 0, 0});
      if (x.Clicked()) {
        q->RemoveFromQueue(e.Key);
        c.RequestFrame();
      }
    });
  }
}

}  // namespace sonavel::ui
