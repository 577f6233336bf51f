// The now-playing pieces the players share: the track menu behind every
// "more" button (copy, station link, save cover, search the track in five
// services, website, station info, sleep timer, equalizer, disconnect), the
// station share link and button, the "Copied" toast, the store badge, and
// the small tests (known track, secure address, live, sleep offered, the
// stepped station's name, the quality line).
#include <algorithm>

#include "base/unicode/case.h"
#include "base/unicode/props.h"
#include "base/url/url.h"
#include "buildinfo/buildinfo.h"
#include "contracts/flakeid/flakeid.h"
#include "embedded/store_badges.h"
#include "ui/flat_text.h"
#include "ui/icons.h"
#include "ui/messages.h"
#include "ui/panel.h"
#include "ui/screens.h"

namespace sonavel::ui {
namespace {

using playback::State;

std::string trim(std::string_view s) { return std::string(base::unicode::TrimWhiteSpace(s)); }

// The badge artworks' proportions (width to height).
constexpr float kBadgeEnW = 140.62f, kBadgeEnH = 41, kBadgeRuW = 139.62172f, kBadgeRuH = 40;

// A badge that is not embedded and one that does not parse both give an empty image, so callers
// need no error path.
framework::image::VectorImage parseBadge(std::string_view file) {
  auto bytes = assets::storebadges::Find(file);
  if (!bytes) return {};
  auto svg = framework::image::VectorImage::Parse(*bytes);
  return svg ? *svg : framework::image::VectorImage{};
}

}  // namespace

// ---- small tests ----

trackKnown trackOf(std::string_view title, std::string_view stationName) {
  std::string t = trim(title);
  // Some stations send their own name as the title, which is no track. Both sides are trimmed and
  // compared without case, so " jazz fm " on "Jazz FM" gives the default result.
  if (t.empty() || base::unicode::EqualFold(t, trim(stationName))) return {};
  auto [artist, song] = trackParts(t);
  // The track counts as known only when trackParts found a song; an artist alone is passed on but
  // leaves the flag false.
  return {artist, song, !song.empty()};
}

// The service number is the same index that trackMenu uses for findNames, so both lists must keep
// one order. Service 1 carries the query in the path and needs path escaping; the others carry it
// as a query parameter. A number outside 0 to 4 gives an empty address.
std::string searchAddress(int service, std::string_view query) {
  namespace url = base::url;
  switch (service) {
    case 0:
      return "https://music.apple.com/search?term=" + url::QueryEscape(query);
    case 1:
      return "https://open.spotify.com/search/" + url::PathEscape(query);
    case 2:
      return "https://music.youtube.com/search?q=" + url::QueryEscape(query);
    case 3:
      return "https://bandcamp.com/search?q=" + url::QueryEscape(query);
    case 4:
      return "https://duckduckgo.com/?q=" + url::QueryEscape(query);
    default:
      return {};
  }
}

// Accepts the 36-character UUID form with dashes at 8, 13, 18 and 23. Hex digits must be lower
// case, so an upper-case id is refused, not converted.
bool isReleaseID(std::string_view s) {
  if (s.size() != 36) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    char ch = s[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (ch != '-') return false;
    } else if (!((ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'f'))) {
      return false;
    }
  }
  return true;
}

// The id goes in unescaped, which works because stationShareURL has already limited its
// characters. A release that is not in UUID form is left out without an error, and the link stays
// valid.
std::string canonicalStationLink(std::string_view id, std::string_view release) {
  std::string out = "https://" + std::string(buildinfo::kWebHost) + "/s/" + std::string(id);
  if (isReleaseID(release)) out += "?r=" + std::string(release);
  return out;
}

// The flag tells whether the station has a public link; when it is false the address is empty. Ids
// of 1 to 128 bytes qualify.
std::pair<std::string, bool> stationShareURL(std::string_view id, std::string_view release) {
  if (id.empty() || id.size() > 128) return {"", false};
  if (contracts::flakeid::Valid("cs", id)) return {"", false};
  // This needs its own test, because letters and the colon would pass the character check below.
  if (id.starts_with("local:")) return {"", false};
  // Only these ASCII characters pass, so a byte of a multi-byte UTF-8 letter refuses the whole id.
  for (char ch : id) {
    bool ok = (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') ||
              ch == '.' || ch == '_' || ch == ':' || ch == '-';
    if (!ok) return {"", false};
  }
  return {canonicalStationLink(id, release), true};
}

std::string shareText(std::string_view name, std::string_view address) {
  std::string n = trim(name);
  if (n.empty()) return std::string(address);
  return n + "\n" + std::string(address);
}

// Format "MP3" with bitrate 128 gives "· MP3 · 128 kbps". A bitrate of zero or less counts as
// unknown, and with neither part the result is empty, without a lone dot.
std::string qualityLine(const Info& info) {
  std::vector<std::string> parts;
  if (!info.Format.empty()) parts.push_back(info.Format);
  if (info.Bitrate > 0) parts.push_back(std::to_string(info.Bitrate) + " kbps");
  if (parts.empty()) return {};
  std::string out = "· ";
  for (size_t i = 0; i < parts.size(); ++i) out += (i ? " · " : "") + parts[i];
  return out;
}

// Both badges are parsed on the first call and kept as statics, so the returned reference stays
// valid while the program runs. Languages other than ru get the English artwork.
const framework::image::VectorImage& appleBadge(std::string_view lang) {
  static const framework::image::VectorImage en = parseBadge("apple-music-en.svg");
  static const framework::image::VectorImage ru = parseBadge("apple-music-ru.svg");
  return lang == "ru" ? ru : en;
}

// The size includes clear space of a tenth of h on every side. For ru at h = 40 the artwork is
// 139.62 wide, the margins are 4 each, and the result is 147.62 by 48.
std::pair<float, float> badgeSize(std::string_view lang, float h) {
  float ratio = lang == "ru" ? kBadgeRuW / kBadgeRuH : kBadgeEnW / kBadgeEnH;
  float clear = h / 10;
  return {h * ratio + 2 * clear, h + 2 * clear};
}

bool Panel::nowLive(const frame& f) const {
  return f.m.Playback.State == State::kPlaying || f.m.Playback.State == State::kPaused;
}

// Missing information counts as available: without a snapshot source, without the value, or with a
// value of another type the answer is true. Only an explicit false turns the timer off.
bool Panel::sleepAvailable() const {
  if (!PluginSnapshot) return true;
  std::optional<pluginhost::Value> v = PluginSnapshot().Value("playback.sleepAvailable");
  if (v && v->Type == pluginhost::ValueBool) return v->Bool;
  return true;
}

// Gives the stepped station's name for 1.5 seconds after stepAt. At exactly 1.5 seconds the test
// fails, the name is cleared, and the flag turns false.
std::pair<std::string, bool> Panel::stepTitle(frame& f) {
  constexpr auto kShown = std::chrono::milliseconds(1500);
  if (!stepName.empty() && f.now - stepAt < kShown) {
    // Without a frame at the moment of expiry the old name would stay on screen until something
    // else caused a redraw.
    f.c.RequestFrameAt(stepAt + kShown);
    return {stepName, true};
  }
  stepName.clear();
  return {"", false};
}

// ---- sharing ----

std::string Panel::coverRelease() const {
  if (!Cover) return {};
  artwork::Image img = Cover();
  // Only a real cover from this source carries a usable release id. In the other cases the result
  // is empty, which makes canonicalStationLink leave out the release part.
  if (img.Level != artwork::Level::Cover || img.Source != "coverartarchive" ||
      !isReleaseID(img.Release)) {
    return {};
  }
  return img.Release;
}

bool Panel::shareShown(const frame& f) const {
  const playback::Snapshot& pb = f.m.Playback;
  if (!ask<stationSharer>(cmd) || pb.Local || pb.Kind == playback::ContentKind::kEpisode ||
      !f.m.Current) {
    return false;
  }
  // Only the yes or no matters here, so no release is passed. It is the same test that builds the
  // address in stationShareButton. Current was checked above, before it is dereferenced.
  return stationShareURL(f.m.Current->ID, "").second;
}

tk::El Panel::stationShareButton(frame& f, const std::string& name, std::string_view key, Color ink,
                                 const Palette& pal) {
  tk::El b = iconButton(f.c, "share", f.s.t("shareStation"), ink, pal, key);
  if (b.Clicked() && f.m.Current) {
    if (auto* sh = ask<stationSharer>(cmd)) {
      // The address is built at the click, so the release is that of the cover showing at that
      // moment.
      std::string address = stationShareURL(f.m.Current->ID, coverRelease()).first;
      // CoverPath is optional; without it the sharer receives an empty path.
      sh->ShareStation(name, address, CoverPath ? CoverPath() : "");
    }
  }
  return b;
}

void Panel::copiedToast(frame& f) {
  tk::ToastSpec t;
  t.key = "copied";
  t.title = std::string(f.s.t("copied"));
  t.closeLabel = std::string(f.s.t("close"));
  f.c.Toast(std::move(t));
}

// Does nothing when no opener is set, and a failure to open is dropped on purpose.
void Panel::openLink(std::string_view address) {
  if (Links) base::Ignore(Links->OpenURL(address));
}

tk::El Panel::appleBadgeLink(frame& f, std::string_view key, float h) {
  tk::Ctx& c = f.c;
  auto [w, bh] = badgeSize(f.s.lang, h);
  const std::string& label = f.s.np.appleMusic;
  tk::El b = c.Button(key).Size(w, bh).Padding(h / 10).Shrink(0);
  b.Label(label).Description(label);
  if (b.Clicked()) openLink(f.img.StoreURL);
  // The icon width takes off the same h/10 margins that badgeSize added, so the artwork keeps its
  // proportions. If either place changes its margin, the other must follow.
  b.Children([&] { c.Icon(appleBadge(f.s.lang), h).Size(w - 2 * (h / 10), h).Untinted(); });
  return b;
}

// ---- the track menu ----

void Panel::trackMenu(frame& f, tk::Menu& menu) {
  const playback::Snapshot& pb = f.m.Playback;
  // A LAN channel has a menu of its own, and the return keeps the station items out of it.
  if (pb.Kind == playback::ContentKind::kLanChannel) {
    screens->lanChannelMenu(*this, f, menu);
    return;
  }
  const std::string& lang = f.s.lang;
  std::string name = f.m.Current ? f.nameOf(*f.m.Current) : "";
  trackKnown track = trackOf(pb.Title, name);

  if (menu.Item(f.s.copyTrack,
                {.key = "tm:copy", .disabled = !track.known, .accel = {'c', tk::kModPrimary}})) {
    // The title is copied as it was received, not as the split artist and song.
    f.c.Host().SetClipboard(pb.Title);
    copiedToast(f);
  }
  // The conditions match shareShown except for the sharer, since copying needs only the clipboard.
  if (f.m.Current && !pb.Local && pb.Kind != playback::ContentKind::kEpisode) {
    if (menu.Item(f.s.t("copyStationLink"), {.key = "tm:link"})) {
      auto [address, ok] = stationShareURL(f.m.Current->ID, coverRelease());
      if (ok) {
        f.c.Host().SetClipboard(shareText(name, address));
        copiedToast(f);
      }
    }
  }
  if (Cover && SaveCover) {
    artwork::Image img = Cover();
    if (img.Level == artwork::Level::Cover && !img.Data.empty()) {
      if (menu.Item(Translate(lang, "Save cover…", "Сохранить обложку…"), {.key = "tm:save"})) {
        SaveCover(img.Data);
      }
    }
  }
  // With an empty artist the joined text would start with a space, which the trim removes.
  std::string query = trim(track.artist + " " + track.title);
  menu.Submenu(
      f.s.np.findIn,
      [this, &f, query](tk::Menu& m) {
        // The index i picks the label, the item key and the search address together. The builder
        // holds f by reference, so it may run only while this frame exists, while query is its own
        // copy.
        for (int i = 0; i < kFindServices; ++i) {
          if (m.Item(f.s.np.findNames[size_t(i)], {.key = "tm:find" + std::to_string(i)})) {
            openLink(searchAddress(i, query));
          }
        }
      },
      {.key = "tm:find", .disabled = !track.known});
  if (f.m.Current && secureURL(f.m.Current->Homepage)) {
    if (menu.Item(f.s.t("openSite"), {.key = "tm:site"})) openLink(f.m.Current->Homepage);
  }
  if (menu.Item(f.s.t("stationInfo"), {.key = "tm:info"})) {
    infoOpen = true;
    // Setting the flag draws nothing by itself, so a new frame is requested.
    f.c.RequestFrame();
  }
  // The command must support a timer and the snapshot must not rule it out.
  bool sleep = ask<sleepSetter>(cmd) && sleepAvailable();
  if (sleep) {
    menu.Separator();
    menu.Submenu(f.s.np.sleepTimer, [this, &f](tk::Menu& m) { sleepMenu(f, m, false); },
                 {.key = "tm:sleep"});
  }
  if (auto* eq = ask<equalizerOpener>(cmd)) {
    // The timer and the equalizer form one group, and whichever comes first draws the separator.
    if (!sleep) menu.Separator();
    if (menu.Item(f.s.np.equalizer, {.key = "tm:eq"})) eq->OpenEqualizer();
  }
  if (auto* d = ask<disconnector>(cmd)) {
    menu.Separator();
    // Any state other than idle and failed can be disconnected. Otherwise the item stays visible
    // but disabled.
    bool on = pb.State != State::kIdle && pb.State != State::kFailed;
    if (menu.Item(f.s.np.disconnect, {.key = "tm:disconnect", .disabled = !on})) d->DisconnectNow();
  }
}

}  // namespace sonavel::ui
