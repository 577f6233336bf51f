// The genre collage: the card's data and checks, the percentages and the
// seed, and the composition of layers, torn edges, texts and legend.
#include "ui/share_genre.h"

#include <algorithm>
#include <cmath>
#include <future>
#include <numbers>
#include <span>
#include <system_error>

#include "base/format.h"
#include "embedded/app_icon.h"
#include "embedded/share_scenes.h"
#include "framework/image/decode.h"
#include "ui/genre_art.h"
#include "ui/share_genre_paint.h"

namespace sonavel::ui {

namespace {

namespace image = framework::image;

// The layout below is mostly fixed pixel positions on this 1080 × 1350 canvas (the bar at y 1116,
// the hairline at 1260, the logo at 1270), so a new size needs those numbers moved too.
constexpr int kW = 1080, kH = 1350;
// Time × 100 can pass 2^63: percentages are worked out in 128 bits.
__extension__ typedef unsigned __int128 u128;
// Slots 0 to 2 belong to the ranked genres, both in the legend and for their layers; slot 3 is for
// "other" and slot 4 for "unknown".
constexpr rgba8 kPalette[5] = {{0xEC, 0xA6, 0x3A},
                               {0x40, 0x54, 0xEC},
                               {0x70, 0xC0, 0xB0},
                               {0x96, 0x82, 0xAC},
                               {0x6C, 0x74, 0x8A}};

// The ID is tested before the index because the two collective parts can stand early in the list:
// with one genre plus "unknown", the latter has index 1 and would otherwise take the second
// genre's colour.
rgba8 gcColor(const genreTime& p, size_t i) {
  if (p.ID == "other") return kPalette[3];
  if (p.ID == "unknown") return kPalette[4];
  return kPalette[std::min<size_t>(i, 4)];
}

bool digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

constexpr std::string_view kMonthsEn[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
constexpr std::string_view kMonthsRu[] = {"января",   "февраля", "марта",  "апреля",
                                          "мая",      "июня",    "июля",   "августа",
                                          "сентября", "октября", "ноября", "декабря"};

// The key becomes part of an asset path of the form set/key.webp, so separators and dots are
// refused to keep it a single plain name.
bool badSceneKey(std::string_view id) {
  return id.empty() || id.find_first_of("/\\.") != std::string_view::npos;
}

}  // namespace

// The match is case-sensitive and needs a separator after the language: "ru-RU" and "ru_RU" pass,
// "rus" does not.
bool genreCardRussian(std::string_view l) {
  return l == "ru" || l.starts_with("ru-") || l.starts_with("ru_");
}

// Returns the English and Russian titles together. The week is the default, so an unknown period
// gets its title rather than an error.
std::pair<std::string, std::string> genreCardTitle(std::string_view p) {
  if (p == "today") return {"My day on the air", "Мой день на волне"};
  if (p == "month") return {"My month on the air", "Мой месяц на волне"};
  if (p == "alltime") return {"My time on the air", "Всё время на волне"};
  return {"My week on the air", "Моя неделя на волне"};
}

// Turns "2024-03-05" into "Mar 5" or "5 марта", with the year appended on request. Text of another
// shape, or with a month or day out of range, comes back unchanged. The digit checks must precede
// std::stoi, which throws on text that is not a number.
std::string gcDate(std::string_view day, bool ru, bool withYear) {
  if (day.size() != 10 || day[4] != '-' || day[7] != '-' || !digits(day.substr(0, 4)) ||
      !digits(day.substr(5, 2)) || !digits(day.substr(8, 2)))
    return std::string(day);
  const int y = std::stoi(std::string(day.substr(0, 4)));
  const int m = std::stoi(std::string(day.substr(5, 2)));
  const int d = std::stoi(std::string(day.substr(8, 2)));
  if (m < 1 || m > 12 || d < 1 || d > 31) return std::string(day);
  std::string out = ru ? std::to_string(d) + " " + std::string(kMonthsRu[m - 1])
                       : std::string(kMonthsEn[m - 1]) + " " + std::to_string(d);
  if (withYear) out += " " + std::to_string(y);
  return out;
}

// Takes the first and last entries as the ends of the period, so the days must be in order. Years
// appear only when the ends differ in them: 2024-12-29 to 2025-01-04 gives "Dec 29 2024 — Jan 4
// 2025". A single day gives one date, and no days give an empty label.
std::string usagePeriodLabel(bool ru, const std::vector<UsageDay>& days) {
  if (days.empty()) return {};
  const std::string& first = days.front().Day;
  const std::string& last = days.back().Day;
  const bool year = first.size() >= 4 && last.size() >= 4 && first.compare(0, 4, last, 0, 4) != 0;
  if (first == last) return gcDate(last, ru, false);
  return gcDate(first, ru, year) + " — " + gcDate(last, ru, year);
}

// Decodes strict UTF-8 by hand and counts code points, not bytes, so 80 Cyrillic letters (160
// bytes) fit a limit of 80. Control characters, line breaks included, are refused; empty text
// passes.
bool gcCleanText(std::string_view s, size_t maxRunes) {
  size_t n = 0;
  for (size_t i = 0; i < s.size();) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    // The lead byte's high bits give the sequence length. Zero marks a byte that cannot start a
    // character, such as a stray continuation byte, and the size check keeps the loop below from
    // reading past the end.
    int len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    if (len == 0 || i + size_t(len) > s.size()) return false;
    // The shift leaves just the lead byte's payload bits: 0x1F, 0x0F or 0x07 for lengths 2, 3 and
    // 4. For D0 96 that is 0x10, and the next byte's six bits make it 0x416, the letter Ж.
    char32_t cp = len == 1 ? c : c & (0x7F >> len);
    for (int k = 1; k < len; ++k) {
      const unsigned char cc = static_cast<unsigned char>(s[i + size_t(k)]);
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    // Overlong forms, surrogates and values past the range are not UTF-8.
    static constexpr char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    // kMin is indexed by length, with slot 0 unused. C0 80 decodes to 0, which is under the
    // two-byte minimum of 0x80, so it is refused.
    if (cp < kMin[len] || (cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) return false;
    if (cp <= 0x1F || (cp >= 0x7F && cp <= 0x9F)) return false;
    if (++n > maxRunes) return false;
    i += size_t(len);
  }
  return true;
}

// Validates the card and reduces it to at most five parts: the three longest genres, "other" and
// "unknown". The parts' times add up exactly to Total, which the bar and the percentages rely on.
// With a Total of zero the result is an empty list, not an error.
base::Result<std::vector<genreTime>> genreCardParts(const genreCard& c) {
  if (c.Total < 0 || c.TrackChanges < 0 || c.StationCount < 0 || c.GenreCount < 0)
    return base::Errorf("negative statistics");
  if (c.Genres.size() > 512) return base::Errorf("too many genres");
  if (!gcCleanText(c.Title, 160) || !gcCleanText(c.PeriodLabel, 160))
    return base::Errorf("invalid title or period label");
  std::vector<genreTime> kept;
  std::vector<std::string> seen;
  int64_t sum = 0;
  for (genreTime g : c.Genres) {
    // "other" and "unknown" are reserved for the parts added at the end; a genre using either ID
    // would be mistaken for them when colours, layers and labels are chosen.
    if (g.ID.empty() || g.ID == "other" || g.ID == "unknown" ||
        std::find(seen.begin(), seen.end(), g.ID) != seen.end() || g.Nanos < 0)
      return base::Errorf("invalid or duplicate genre {}", base::Q(g.ID));
    if (g.ID.size() > 100 || g.Scene.size() > 100 || !gcCleanText(g.Name, 80))
      return base::Errorf("invalid genre label");
    // sum never exceeds Total here, so the subtraction cannot go negative, whereas adding g.Nanos
    // to sum first could overflow.
    if (g.Nanos > c.Total - sum) return base::Errorf("genre time exceeds listening time");
    seen.push_back(g.ID);
    if (g.Name.empty()) g.Name = g.ID;
    sum += g.Nanos;
    // Genres without time are still checked and counted as seen, but get no part. The move comes
    // last because g is read up to this point.
    if (g.Nanos > 0) kept.push_back(std::move(g));
  }
  // Breaking ties by ID makes the ranking, and with it the colours and layers, independent of the
  // input order.
  std::stable_sort(kept.begin(), kept.end(), [](const genreTime& a, const genreTime& b) {
    return a.Nanos != b.Nanos ? a.Nanos > b.Nanos : a.ID < b.ID;
  });
  // The list is sorted, so everything from the fourth place on is the smallest. Times of 50, 30,
  // 10, 5 and 5 become 50, 30, 10 and an "other" of 10.
  if (kept.size() > 3) {
    int64_t rest = 0;
    for (size_t i = 3; i < kept.size(); ++i) rest += kept[i].Nanos;
    kept.resize(3);
    if (rest > 0) kept.push_back({"other", "", "", rest});
  }
  if (sum < c.Total) kept.push_back({"unknown", "", "", c.Total - sum});
  return kept;
}

// Rounds by largest remainder so that the legend adds up to 100. Three equal parts each give 33
// with the same remainder; the sum is 99, and the first part gets the missing point: 34, 33, 33.
// The parts should add up to total, as those of genreCardParts do: the shortfall is then smaller
// than their number, and one pass covers it.
std::vector<int> genreCardPercents(const std::vector<genreTime>& parts, int64_t total) {
  std::vector<int> pct(parts.size(), 0);
  if (total <= 0) return pct;
  std::vector<u128> rem(parts.size());
  int sum = 0;
  for (size_t i = 0; i < parts.size(); ++i) {
    const u128 v = static_cast<u128>(std::max<int64_t>(parts[i].Nanos, 0)) * 100;
    pct[i] = int(v / static_cast<u128>(total));
    rem[i] = v % static_cast<u128>(total);
    sum += pct[i];
  }
  std::vector<size_t> order(parts.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  // The stable sort hands the spare point to the earlier, larger part when remainders are equal.
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return rem[a] > rem[b]; });
  for (size_t k = 0; k < order.size() && sum < 100; ++k, ++sum) ++pct[order[k]];
  return pct;
}

// A 64-bit FNV-1a hash over the period and the first and last day, so the same period always gives
// the same tears and paper. The multiplication is meant to wrap. Changing the prefix or the
// feeding order changes the look of every card.
uint64_t genreCardSeed(std::string_view period, const std::vector<UsageDay>& days) {
  uint64_t h = 0xcbf29ce484222325ull;
  auto feed = [&](std::string_view s) {
    for (unsigned char c : s) {
      h ^= c;
      h *= 0x100000001b3ull;
    }
  };
  feed("genres/v1/");
  feed(period);
  if (!days.empty()) {
    feed(days.front().Day);
    feed(days.back().Day);
  }
  return h;
}

// In Russian the last two digits decide: 1 and 21 take one, 3 and 24 take few, while 5, 11 to 14
// and 20 take many. English never uses few, so callers pass it empty.
std::string_view gcPlural(int64_t n, bool ru, std::string_view one, std::string_view few,
                          std::string_view many) {
  if (!ru) return n == 1 ? one : many;
  const int64_t m10 = n % 10, m100 = n % 100;
  if (m10 == 1 && m100 != 11) return one;
  if (m10 >= 2 && m10 <= 4 && (m100 < 12 || m100 > 14)) return few;
  return many;
}

// Each unit is cut off, not rounded: 59.9 seconds shows as 59 seconds, and 3725 seconds as "1 hour
// 02 min". Hours are not folded into days.
std::string gcDuration(int64_t nanos, bool ru) {
  const int64_t s = nanos / 1'000'000'000;
  if (s < 60)
    return std::to_string(s) + " " +
           std::string(ru ? gcPlural(s, true, "секунда", "секунды", "секунд")
                          : gcPlural(s, false, "second", "", "seconds"));
  if (s < 3600) {
    const int64_t m = s / 60;
    return std::to_string(m) + " " +
           std::string(ru ? gcPlural(m, true, "минута", "минуты", "минут")
                          : gcPlural(m, false, "minute", "", "minutes"));
  }
  const int64_t h = s / 3600, m = (s % 3600) / 60;
  char mm[8];
  std::snprintf(mm, sizeof mm, "%02d", int(m));
  return std::to_string(h) + " " +
         std::string(ru ? gcPlural(h, true, "час", "часа", "часов")
                        : gcPlural(h, false, "hour", "", "hours")) +
         " " + mm + " " + (ru ? "мин" : "min");
}

namespace {

// A picture of the collage's own set, else the UI's scene of that key.
std::optional<Bitmap> shareScene(std::string_view set, std::string_view id) {
  if (badSceneKey(id)) return std::nullopt;
  // A picture that is found but fails to decode also falls through to the UI's scene.
  if (auto bytes = assets::sharescenes::Find(std::string(set) + "/" + std::string(id) + ".webp")) {
    auto img = image::Decode({reinterpret_cast<const uint8_t*>(bytes->data()), bytes->size()});
    if (img) return *img;
  }
  return sceneImage(id);
}

}  // namespace

std::optional<Bitmap> sceneSmall(std::string_view id) { return shareScene("small", id); }
std::optional<Bitmap> sceneLarge(std::string_view id) { return shareScene("large", id); }

base::Result<std::string> renderUsageGenres(const base::Context& ctx, const UsageReport& r,
                                            const UsageShareOptions& o) {
  const bool ru = genreCardRussian(o.Locale);
  genreCard card;
  // Zero nanoseconds counts as not reported, and the coarser seconds figure is used instead.
  card.Total = r.PlayTimeNanos != 0 ? r.PlayTimeNanos : r.Values.PlayTimeSeconds * 1'000'000'000;
  auto [en, rus] = genreCardTitle(o.Period);
  card.Title = ru ? rus : en;
  card.PeriodLabel = usagePeriodLabel(ru, r.Days);
  card.TrackChanges = r.Values.TrackChanges;
  card.StationCount = r.Values.StationCount;
  card.GenreCount = r.Values.GenreCount;
  for (const UsageGenre& g : r.Genres)
    card.Genres.push_back({g.ID, ru && !g.Ru.empty() ? g.Ru : g.En, g.Scene, g.Nanos});
  // The parts are worked out here to learn which scenes to load, so at most three are fetched;
  // renderGenreCollage derives them again from the same card.
  auto parts = genreCardParts(card);
  if (!parts) return parts.error();
  std::map<std::string, Bitmap> scenes;
  const bool small = o.PreviewWidth >= 1 && o.PreviewWidth <= 300;
  for (const genreTime& p : *parts) {
    if (p.ID == "other" || p.ID == "unknown") continue;
    // This key must be formed just as in the picture lookup of renderGenreCollage, or the loaded
    // scene will not be found there. A scene that cannot be loaded is left out of the map and does
    // not stop the card, unlike the logo below.
    const std::string key = p.Scene.empty() ? p.ID : p.Scene;
    if (auto pic = small ? sceneSmall(key) : sceneLarge(key)) scenes.emplace(key, *pic);
  }
  std::string_view iconBytes = assets::appicon::Find("app-icon.png").value_or("");
  auto logo = image::Decode(
      std::span(reinterpret_cast<const uint8_t*>(iconBytes.data()), iconBytes.size()));
  if (!logo) return base::Errorf("share logo: {}", logo.error());
  auto img = renderGenreCollage(ctx, ru, genreCardSeed(o.Period, r.Days), scenes, *logo, card);
  if (!img) return img.error();
  return genreCardPNG(ctx, *img, o.PreviewWidth);
}

namespace {

// The cosine of the curve's slope at p. Multiplying a vertical or horizontal offset by it
// approximates the perpendicular distance, so a torn edge keeps its width where the curve is
// steep. At slope 1 the factor is about 0.71.
double slopeFactor(const std::function<double(double)>& f, double p) {
  const double d = (f(p + 1) - f(p - 1)) / 2;
  return 1 / std::sqrt(d * d + 1);
}

}  // namespace

base::Result<rgbaImage> renderGenreCollage(const base::Context& ctx, bool ru, uint64_t seed,
                                           const std::map<std::string, Bitmap>& scenes,
                                           const Bitmap& logo, const genreCard& card) {
  if (ctx.Done()) return ctx.Err();
  if (logo.Empty()) return base::Errorf("application logo is required");
  auto partsR = genreCardParts(card);
  if (!partsR) return partsR.error();
  if (auto f = gcLoadFonts(); !f) return f.error();
  const std::vector<genreTime>& parts = *partsR;

  // G holds the named genres in rank order as pointers into parts, which must stay alive and
  // unchanged while they are used.
  std::vector<const genreTime*> G;
  for (const genreTime& p : parts)
    if (p.ID != "other" && p.ID != "unknown") G.push_back(&p);
  const size_t k = G.size();
  double S = 0;
  for (const genreTime* g : G) S += double(g->Nanos);
  // The leader's share among the named genres sets how far right the first tear lies. The clamp
  // leaves room for both sides: a share of 0.5 gives X = (0.25 + 0.15) × 1080 = 432. With fewer
  // than two genres nothing is divided, so S may be zero.
  const double c1 = k >= 2 ? gcClamp(double(G[0]->Nanos) / S, 0.34, 0.86) : 1;
  const double c2 =
      k == 3 ? gcClamp(double(G[1]->Nanos) / double(G[1]->Nanos + G[2]->Nanos), 0.2, 0.8) : 1;
  // The seed's last three digits become a phase between 0 and 2π that shifts the waves of all four
  // edges.
  const double h = double(seed % 1000) / 1000 * 2 * std::numbers::pi;
  const double X = (0.25 + 0.3 * c1) * kW;
  const double o = X - 100;
  const double Y3 = gcClamp(kH * c2 * 0.8 * 0.85, 170, 837);

  // The x position of the tear between the first and second genre at row y. It leans right by 190
  // pixels from top to bottom, with three waves on top.
  auto A = [&](double y) {
    return X - 20 + 190 * y / kH + 40 * std::sin(9.4 * y / kH + h) +
           14 * std::sin(2 * h + 0.021 * y) + 4 * std::sin(0.09 * y);
  };
  // The top of the lower background panel at column x, sinking from about 938 on the left to 1053
  // on the right before the waves.
  auto C = [&](double x) {
    return (0.695 + 0.085 * (x / kW) * (x / kW)) * kH + 16 * std::sin(1.3 * h + 0.012 * x) +
           7 * std::sin(h + 0.047 * x);
  };
  // Chosen so that B, without its waves, meets the right side of the canvas at Y3 and lies 10
  // pixels below C at x = o. The third sheet's edge thus runs down into the lower panel. X is at
  // most 594, so the divisor stays positive.
  const double t = (10 + C(o) - Y3) / (kW - o);
  auto B = [&](double x) {
    return (kW - x) * t + Y3 + 28 * std::sin(0.011 * x + h) + 10 * std::sin(0.037 * x + 0.5 * h);
  };
  auto D = [&](double x) {
    return 16 + 9 * std::sin(0.011 * x + h) + 5 * std::sin(0.053 * x + 2 * h);
  };
  // Each curve and its slope factor depend on one coordinate only, so they are tabulated once
  // rather than computed for every pixel.
  std::vector<double> bT(kW), bF(kW), cT(kW), cF(kW), dT(kW), dF(kW), aT(kH), aF(kH);
  for (int x = 0; x < kW; ++x) {
    bT[size_t(x)] = B(x), bF[size_t(x)] = slopeFactor(B, x);
    cT[size_t(x)] = C(x), cF[size_t(x)] = slopeFactor(C, x);
    dT[size_t(x)] = D(x), dF[size_t(x)] = slopeFactor(D, x);
  }
  for (int y = 0; y < kH; ++y) aT[size_t(y)] = A(y), aF[size_t(y)] = slopeFactor(A, y);

  // The paper's height field hangs on the seed alone: it is worked out on a
  // second thread while the layers and sheets are drawn, and the sheets are
  // lit with it at the end (the relief is each pixel's last step).
  std::future<std::vector<float>> paper;
  // std::async throws when no thread can be started; the deferred form then does the work inside
  // paper.get(). Returning early on cancellation still waits for a started thread, as the future's
  // destructor blocks.
  try {
    paper = std::async(std::launch::async, [seed] { return gcPaperHeight(kW, kH, seed); });
  } catch (const std::system_error&) {
    paper = std::async(std::launch::deferred, [seed] { return gcPaperHeight(kW, kH, seed); });
  }

  auto picture = [&](const genreTime* g) -> const Bitmap* {
    auto it = scenes.find(g->Scene.empty() ? g->ID : g->Scene);
    return it == scenes.end() ? nullptr : &it->second;
  };
  std::optional<gcLayer> L0, L1, L2;
  const int iX = int(std::trunc(X));
  if (k >= 1)
    L0 = newGCLayer(0, 0, k >= 2 ? std::min(iX + 130, kW) : kW, kH, picture(G[0]), kPalette[0]);
  // The second layer starts 200 pixels left of X while the first runs 130 past it, so the two
  // overlap around their tear.
  if (k >= 2)
    L1 = newGCLayer(std::min(std::max(iX - 200, 0), kW), 0, kW, k == 2 ? kH : 1107, picture(G[1]),
                    kPalette[1]);
  if (k == 3)
    L2 = newGCLayer(std::min(std::max(int(std::trunc(o)), 0), kW),
                    std::min(std::max(int(std::trunc(Y3)) - 140, 0), 1134), kW, 1134, picture(G[2]),
                    kPalette[2]);

  rgbaImage canvas{kW, kH, std::vector<uint8_t>(size_t(kW) * kH * 4)};
  const rgba8 base0 = gcMix(kGCInk, kPalette[0], 0.3), base1 = gcMix(kGCInk, kPalette[1], 0.35);
  // The noise of the four edges and of the background, tabulated per row.
  gcTornNoise nA(seed ^ 0xA1, kW), nB(seed ^ 0xB2, kW), nC(seed ^ 0xC3, kW), nD(seed ^ 0xD4, kW);
  gcNoise bg9(seed + 9, {70}, {70}, kW), bg10(seed + 10, {2.5}, {2.5}, kW);
  for (int y = 0; y < kH; ++y) {
    if (y % 32 == 0 && ctx.Done()) return ctx.Err();
    // The noise tables hold one row at a time, so they must be moved to row y before any pixel of
    // it is blended.
    for (gcTornNoise* n : {&nA, &nB, &nC, &nD}) n->row(y);
    bg9.row(y);
    bg10.row(y);
    auto background = [&](int x) { return gcBackgroundOf(bg9.at(x), bg10.at(x), y); };
    for (int x = 0; x < kW; ++x) {
      const size_t xi = size_t(x);
      // Without a named genre the base is a diagonal blend of two dark tints, from 0 at the top
      // left to nearly 1 at the bottom right.
      rgba8 c = L0 ? L0->at(x, y) : gcMix(base0, base1, 0.6 * x / kW + 0.4 * y / kH);
      if (L1)
        c = gcTornBlendOf(
            nA, c, x, y, [&] { return L1->at(x, y); }, 1, (x - aT[size_t(y)]) * aF[size_t(y)]);
      if (L2)
        c = gcTornBlendOf(
            nB, c, x, y, [&] { return L2->at(x, y); }, 1, (y - bT[xi]) * bF[xi]);
      // The background goes on after the genre sheets so that the lower panel and the top strip
      // cover them. The last argument is a signed distance, positive on the side of the sheet
      // being added: below C here, and above D in the next call, hence the swapped subtraction.
      c = gcTornBlendOf(
          nC, c, x, y, [&] { return background(x); }, 0.6, (y - cT[xi]) * cF[xi]);
      c = gcTornBlendOf(
          nD, c, x, y, [&] { return background(x); }, 0.5, (dT[xi] - y) * dF[xi]);
      // Darkens the top behind the title, fading as a square: strength 0.34 at y = 0, 0.085 at 210
      // and none from 420 on.
      if (y < 420) {
        const double q = 1 - y / 420.0;
        c = gcMix(c, kGCInk, 0.34 * q * q);
      }
      uint8_t* p = &canvas.px[(size_t(y) * kW + xi) * 4];
      p[0] = c.r, p[1] = c.g, p[2] = c.b, p[3] = 255;
    }
  }
  const std::vector<float> H = paper.get();
  for (int y = 0; y < kH; ++y) {
    if (y % 32 == 0 && ctx.Done()) return ctx.Err();
    for (int x = 0; x < kW; ++x) {
      uint8_t* p = &canvas.px[(size_t(y) * kW + size_t(x)) * 4];
      const rgba8 c = gcRelief(H, {p[0], p[1], p[2], 255}, x, y);
      p[0] = c.r, p[1] = c.g, p[2] = c.b;
    }
  }

  // Painting starts after the relief pass, so the texts are not lit as paper; the bar and the
  // legend swatches apply gcRelief themselves. The painter's error is looked at once, after the
  // last text.
  genrePainter paint(canvas);
  auto tr = [ru](std::string_view en, std::string_view r) { return std::string(ru ? r : en); };
  auto fx = [](const std::string& s, double x, double y, const char* style, double size,
               double maxW, int align, bool effects, rgba8 color = kGCCream) {
    return gcText{s, x, y, size, maxW, color, style, align, effects, effects};
  };
  paint.text(fx(card.Title.empty() ? tr("My time on the air", "На своей волне") : card.Title, 60,
                114, "bold", 96, 960, 0, true));
  paint.text(fx(card.PeriodLabel, 64, 166, "italic", 29, 950, 0, true));
  const double W = k == 1 ? 700 : std::max(280.0, X - 120);
  if (k >= 1) {
    paint.text(fx(G[0]->Name, 50, 352, "bold", 176, W, 0, true));
    paint.text(fx(tr("Top genre", "Главный жанр"), 78, 424, "italic", 36, W, 0, true));
  } else {
    paint.text(fx(tr("Your radio world", "Ваш мир радио"), 50, 352, "bold", 120, 960, 0, true));
    paint.text(fx(tr("Genre time is not available", "Время по жанрам пока недоступно"), 78, 424,
                  "italic", 34, 900, 0, true));
  }
  if (k >= 2) {
    // The second name is centred between the tear at its own row and the right side, with 45
    // pixels spare on each side. With three genres it moves up to 0.7 of Y3 to stay above the
    // third sheet.
    const double v = k == 2 ? 567 : 0.7 * Y3;
    const double av = A(v);
    paint.text(fx(G[1]->Name, (av + kW) / 2, v, "italic", 54, kW - av - 90, 1, true));
  }
  if (k == 3) {
    // The third name sits halfway between the edges B and C at column u, which comes to (560 +
    // 1080) / 2 = 820.
    const double u = (std::max(X, 560.0) + kW) / 2;
    paint.text(fx(G[2]->Name, u, (B(u) + C(u)) / 2 + 16, "italic", 54, kW - u - 60, 1, true));
  }
  paint.text(fx(gcDuration(card.Total, ru), 56, 1032, "bolditalic", 118, 960, 0, false));
  auto count = [&](int64_t n, std::string_view en1, std::string_view enN, std::string_view r1,
                   std::string_view r2, std::string_view r5) {
    return std::to_string(n) + " " +
           std::string(ru ? gcPlural(n, true, r1, r2, r5) : gcPlural(n, false, en1, "", enN));
  };
  paint.text(
      fx(count(card.TrackChanges, "track", "tracks", "трек", "трека", "треков") + "  •  " +
             count(card.StationCount, "station", "stations", "станция", "станции", "станций") +
             "  •  " + count(card.GenreCount, "genre", "genres", "жанр", "жанра", "жанров"),
         62, 1084, "italic", 38, 960, 0, false));
  // parts is empty exactly when Total is zero, so the divisions by Total in the other branch are
  // never by zero.
  if (parts.empty()) {
    paint.text(fx(tr("No listening yet", "Пока нет прослушиваний"), 62, 1190, "italic", 30, 0, 0,
                  false, {0xD6, 0xCE, 0xC4}));
  } else {
    std::vector<int> ends;
    int64_t cum = 0;
    for (const genreTime& p : parts) {
      // Rounding the running total rather than each width keeps errors from adding up: the last
      // end is always 972 + 54 = 1026, the bar's right side. A part too short for a pixel shares
      // its neighbour's end and is passed over.
      cum += p.Nanos;
      ends.push_back(int(std::lround(double(cum) / double(card.Total) * 972)) + 54);
    }
    paint.fillRound(54, 1116, 1026, 1146, 15, [&](int x, int y) {
      size_t j = parts.size() - 1;
      for (size_t i = 0; i < parts.size(); ++i)
        if (x < ends[i]) {
          j = i;
          break;
        }
      return gcRelief(H, gcColor(parts[j], j), x, y);
    });
    const std::vector<int> pct = genreCardPercents(parts, card.Total);
    for (size_t j = 0; j < parts.size(); ++j) {
      // Three entries fit in a row, so the fourth and fifth go to a second one: j = 4 gives column
      // 1, row 1, with its swatch at x 396, y 1208.
      const int col = int(j % 3), row = int(j / 3);
      const rgba8 sw = gcColor(parts[j], j);
      paint.fillRound(74 + 322 * col, 1168 + 40 * row, 100 + 322 * col, 1194 + 40 * row, 7,
                      [&](int x, int y) { return gcRelief(H, sw, x, y); });
      std::string label = parts[j].Name;
      // These two parts carry no name from genreCardParts; they get it here, in the card's
      // language.
      if (parts[j].ID == "other") label = tr("Other", "Другие");
      if (parts[j].ID == "unknown") label = tr("Unattributed", "Нет данных");
      paint.text(fx(label + " · " + std::to_string(pct[j]) + "%", 114 + 322 * col, 1190 + 40 * row,
                    "regular", 29, 262, 0, false));
    }
  }
  // The hairline: cream at alpha 70 over the picture.
  for (int x = 54; x < 1026; ++x) {
    uint8_t* p = &canvas.px[(size_t(1260) * kW + size_t(x)) * 4];
    for (int i = 0; i < 3; ++i) {
      const uint8_t c = i == 0 ? kGCCream.r : i == 1 ? kGCCream.g : kGCCream.b;
      p[i] = uint8_t(std::lround((c * 70 + p[i] * (255 - 70)) / 255.0));
    }
  }
  // The logo inside a rounded square, premultiplied over the canvas.
  const Bitmap small = image::Resize(logo, 56, 56);
  const std::span<const uint32_t> words = small.Words();
  for (int y = 0; y < 56; ++y)
    for (int x = 0; x < 56; ++x) {
      if (!gcRoundMask(50, 1270, 106, 1326, 13, 50 + x, 1270 + y)) continue;
      // Alpha is in the top byte, then red, green and blue. The colours already include alpha, so
      // only the canvas is scaled before adding, and the sum is capped at 255.
      const uint32_t w = words[size_t(y) * 56 + size_t(x)];
      const uint32_t a = w >> 24;
      const uint32_t pc[3] = {(w >> 16) & 0xFF, (w >> 8) & 0xFF, w & 0xFF};
      uint8_t* p = &canvas.px[(size_t(1270 + y) * kW + size_t(50 + x)) * 4];
      for (int i = 0; i < 3; ++i)
        p[i] = uint8_t(std::min(255.0, std::trunc(p[i] * (1 - a / 255.0) + pc[i])));
    }
  paint.text(fx("Sonavel", 122, 1312, "bold", 54, 380, 0, false));
  paint.text(fx(siteHost(), 1026, 1312, "regular", 38, 300, 2, false));
  if (paint.err()) return *paint.err();
  if (ctx.Done()) return ctx.Err();
  return canvas;
}

}  // namespace sonavel::ui
