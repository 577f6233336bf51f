// The title-normalizer role module: splits a stream title into an artist and
// a title the way the program's own stream-title parser does for plain
// titles, on text it cleans itself, so that whatever it answers occurs
// verbatim in the cleaned title.
//
// Request:  {"op":"normalize","raw":"…","station":"…"}
// Answer:   {"status":"ok","kind":"track","artist":"…","title":"…","confidence":"0.85"}
//
// Structured titles (XML, JSON) are answered "junk"; key=value lists are
// taken as plain text.
#include "../guest/guest.h"

// Sorts a stream title into empty, junk, talk, track or text, and keeps no state between events.
// module_event() cleans the text, trims dashes from its ends and then runs the tests in a fixed
// order, where the first that fits gives the answer. Junk and talk are tested before the split, so
// a title with a separator can still end as either. Texts are passed on as pointer and length, and
// the trimming and splitting helpers only narrow them without copying.
enum { kMaxField = 200 };

void module_init(void) {}

static int is_space(unsigned r) {
  return r == ' ' || (r >= 0x09 && r <= 0x0D) || r == 0x85 || r == 0xA0 || r == 0x1680 ||
         (r >= 0x2000 && r <= 0x200A) || r == 0x2028 || r == 0x2029 || r == 0x202F || r == 0x205F ||
         r == 0x3000;
}

// Control and format characters, private use and U+FFFD are dropped.
static int is_dropped(unsigned r) {
  return r < 0x20 || (r >= 0x7F && r <= 0x9F) || r == 0xAD || (r >= 0x600 && r <= 0x605) ||
         r == 0x61C || r == 0x6DD || r == 0x70F || r == 0x180E || (r >= 0x200B && r <= 0x200F) ||
         (r >= 0x202A && r <= 0x202E) || (r >= 0x2060 && r <= 0x2064) ||
         (r >= 0x2066 && r <= 0x206F) || r == 0xFEFF || (r >= 0xFFF9 && r <= 0xFFFB) ||
         (r >= 0xE000 && r <= 0xF8FF) || r >= 0xF0000 || r == 0xFFFD;
}

// Writes the code point as UTF-8 and returns the bytes used, up to four, which the caller must
// have room for. U+2013 becomes E2 80 93.
static size_t put(char* o, unsigned r) {
  if (r < 0x80) {
    o[0] = (char)r;
    return 1;
  }
  if (r < 0x800) {
    o[0] = (char)(0xC0 | (r >> 6));
    o[1] = (char)(0x80 | (r & 0x3F));
    return 2;
  }
  if (r < 0x10000) {
    o[0] = (char)(0xE0 | (r >> 12));
    o[1] = (char)(0x80 | ((r >> 6) & 0x3F));
    o[2] = (char)(0x80 | (r & 0x3F));
    return 3;
  }
  o[0] = (char)(0xF0 | (r >> 18));
  o[1] = (char)(0x80 | ((r >> 12) & 0x3F));
  o[2] = (char)(0x80 | ((r >> 6) & 0x3F));
  o[3] = (char)(0x80 | (r & 0x3F));
  return 4;
}

// White space runs become one blank, none at the ends.
static str clean(str s) {
  char* o = g_alloc(s.n + 1);
  size_t n = 0, i = 0;
  int blank = 0;
  while (i < s.n) {
    unsigned r = g_rune(s, &i);
    // White space must be tested first: tab and line feed are also in is_dropped(), and would
    // vanish there and join "A\tB" into "AB".
    if (is_space(r)) {
      blank = 1;
      continue;
    }
    if (is_dropped(r)) continue;
    if (blank && n) o[n++] = ' ';
    blank = 0;
    n += put(o + n, r);
  }
  str out = {o, n};
  return out;
}

static int is_dash(unsigned r) {
  return r == '-' || r == 0x2013 || r == 0x2014 || r == 0x2012 || r == 0x2015 || r == 0x2212;
}

// `s` without dashes and blanks (and underscores when asked) at either end.
static str trim_dashes(str s, int underscore) {
  for (;;) {
    if (!s.n) return s;
    size_t i = 0;
    unsigned r = g_rune(s, &i);
    if (!(r == ' ' || is_dash(r) || (underscore && r == '_'))) break;
    s.p += i;
    s.n -= i;
  }
  for (;;) {
    if (!s.n) return s;
    // Steps back over continuation bytes (10xxxxxx) to the start of the last character, so a
    // three-byte dash is read and cut off as a whole.
    size_t back = s.n - 1;
    while (back > 0 && ((unsigned char)s.p[back] & 0xC0) == 0x80) --back;
    size_t i = back;
    unsigned r = g_rune(s, &i);
    if (!(r == ' ' || is_dash(r) || (underscore && r == '_'))) break;
    s.n = back;
  }
  return s;
}

static str trim_blanks(str s) {
  while (s.n && s.p[0] == ' ') {
    ++s.p;
    --s.n;
  }
  while (s.n && s.p[s.n - 1] == ' ') --s.n;
  return s;
}

static size_t runes(str s) {
  size_t n = 0, i = 0;
  while (i < s.n) {
    g_rune(s, &i);
    ++n;
  }
  return n;
}

// Counts characters, not bytes, so the cut does not fall inside a multi-byte character.
static str cut(str s, size_t max) {
  size_t n = 0, i = 0;
  while (i < s.n && n < max) {
    g_rune(s, &i);
    ++n;
  }
  s.n = i;
  return s;
}

static char lower(char c) { return c >= 'A' && c <= 'Z' ? (char)(c - 'A' + 'a') : c; }

// ASCII case-insensitive comparison of whole texts.
static int same_fold(str a, str b) {
  if (a.n != b.n) return 0;
  for (size_t i = 0; i < a.n; ++i) {
    if (lower(a.p[i]) != lower(b.p[i])) return 0;
  }
  return 1;
}

// Only `s` is lowered, so the prefix must be given in lower case.
static int starts_fold(str s, const char* c) {
  str p = g_cstr(c);
  if (s.n < p.n) return 0;
  for (size_t i = 0; i < p.n; ++i) {
    if (lower(s.p[i]) != p.p[i]) return 0;
  }
  return 1;
}

static int is_letter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (unsigned char)c >= 0x80;
}

// A whole word of `s` (ASCII case-insensitive), bounded by non-letters.
static int has_word(str s, const char* w) {
  str p = g_cstr(w);
  for (size_t i = 0; i + p.n <= s.n; ++i) {
    // Digits are not letters here, so "news" is found in "News24" but not in "newsroom".
    if (i > 0 && is_letter(s.p[i - 1])) continue;
    if (i + p.n < s.n && is_letter(s.p[i + p.n])) continue;
    size_t j = 0;
    while (j < p.n && lower(s.p[i + j]) == p.p[j]) ++j;
    if (j == p.n) return 1;
  }
  return 0;
}

static const char* const kJunk[] = {
    "advert",   "advertisement", "advertising", "adverts",    "ad",          "ads",
    "adbreak",  "ad break",      "ad_break",    "commercial", "commercials", "jingle",
    "jingles",  "promo",         "promos",      "promotion",  "promotions",  "sweeper",
    "sweepers", "stationid",     "station id",  "station_id", "stream",      "streaming",
    "unknown",  "n/a",           "na",          "null",       "none",        "untitled",
    "no title", "no_title",      "title",       "artist",     "radio",       "live",
    0};

static const char* const kTalk[] = {"news",        "newscast", "bulletin", "headlines", "talk",
                                    "show",        "podcast",  "weather",  "traffic",   "report",
                                    "interview",   "sport",    "sports",   "programme", "program",
                                    "broadcast",   "studio",   "hour",     "morning",   "evening",
                                    "nachrichten", "sendung",  "noticias", "notizie",   0};

static int junk_word(str s) {
  for (const char* const* w = kJunk; *w; ++w) {
    if (same_fold(s, g_cstr(*w))) return 1;
  }
  // A text of dashes alone is junk too, while an empty one is not.
  for (size_t i = 0; i < s.n; ++i) {
    if (s.p[i] != '-') return 0;
  }
  return s.n > 0;
}

// `count` is the number of separators found. When it is 0, `left` is empty and `right` holds the
// whole text.
typedef struct {
  str left, right;
  int count;
} split;

// Blanks on both sides are required, so "Jay-Z" is not split. split_title() goes through these
// with a fixed count of 6, which must follow any change here.
static const char* const kSeparators[] = {
    " - ",           " \xe2\x80\x93 ", " \xe2\x80\x94 ", " \xe2\x80\x92 ", " \xe2\x80\x95 ",
    " \xe2\x88\x92 "};

static split split_title(str s) {
  split out = {{0, 0}, s, 0};
  size_t best = (size_t)-1, best_len = 0;
  for (int k = 0; k < 6; ++k) {
    str sep = g_cstr(kSeparators[k]);
    for (size_t i = 0; i + sep.n <= s.n; ++i) {
      size_t j = 0;
      while (j < sep.n && s.p[i + j] == sep.p[j]) ++j;
      if (j < sep.n) continue;
      ++out.count;
      // The leftmost separator of any kind wins, though each kind is searched in turn: "A – B - C"
      // gives "A" and "B - C" with a count of 2.
      if (i < best) {
        best = i;
        best_len = sep.n;
      }
      i += sep.n - 1;
    }
  }
  if (!out.count) return out;
  str l = {s.p, best};
  str r = {s.p + best + best_len, s.n - best - best_len};
  out.left = trim_blanks(l);
  out.right = trim_blanks(r);
  return out;
}

static int is_junk(str s, str station) {
  if (starts_fold(s, "http://") || starts_fold(s, "https://") || starts_fold(s, "www.")) return 1;
  if (junk_word(s)) return 1;
  // The station is cleaned like the title, so that differences in spacing do not hide a match.
  str st = clean(station);
  split sp = split_title(s);
  if (st.n) {
    if (same_fold(s, st)) return 1;
    if (sp.count > 0 && same_fold(sp.left, st) && same_fold(sp.right, st)) return 1;
  }
  // A junk word on the left is not enough by itself: "Unknown - Song" is kept. "Radio - Live" is
  // junk on both sides, and "Ad Break - Song" is junk because its left side starts with "ad".
  if (sp.count != 1 || !junk_word(sp.left)) return 0;
  return same_fold(sp.right, sp.left) || junk_word(sp.right) || starts_fold(sp.left, "ad") ||
         starts_fold(sp.left, "commercial") || starts_fold(sp.left, "jingle");
}

// A talk word anywhere is enough, so one in either half of "A - B" makes the whole title talk.
static int is_talk(str s) {
  for (const char* const* w = kTalk; *w; ++w) {
    if (has_word(s, *w)) return 1;
  }
  // A time at the start: "7:30", "07.30".
  size_t i = 0;
  while (i < s.n && i < 2 && s.p[i] >= '0' && s.p[i] <= '9') ++i;
  if (i == 0 || i + 3 > s.n || (s.p[i] != ':' && s.p[i] != '.')) return 0;
  if (!(s.p[i + 1] >= '0' && s.p[i + 1] <= '9' && s.p[i + 2] >= '0' && s.p[i + 2] <= '9')) return 0;
  if (i + 3 == s.n) return 1;
  // A digit, ASCII letter or underscore right after the minutes means it is no time: "7:30 Show"
  // passes, "7:300" and "7:30pm" do not.
  char next = s.p[i + 3];
  return !((next >= '0' && next <= '9') || (next >= 'a' && next <= 'z') ||
           (next >= 'A' && next <= 'Z') || next == '_');
}

static void answer(turn* t, str invocation, const char* kind, str artist, str title,
                   const char* confidence) {
  buf b = g_buf(artist.n * 6 + title.n * 6 + 128);
  b_raw(&b, "{\"status\":\"ok\",\"kind\":\"");
  b_raw(&b, kind);
  b_raw(&b, "\",\"artist\":");
  b_str(&b, cut(artist, kMaxField));
  b_raw(&b, ",\"title\":");
  b_str(&b, cut(title, kMaxField));
  b_raw(&b, ",\"confidence\":\"");
  b_raw(&b, confidence);
  b_raw(&b, "\"}");
  g_provide(t, invocation, b_text(&b));
}

void module_event(turn* t, const jv* ev) {
  if (!g_is(g_get(ev, "kind"), "provider.invoke")) return;
  str inv = g_text(g_get(ev, "invocationID"));
  const jv* req = g_get(ev, "request");
  str none = {"", 0};
  // Any other op gets no answer at all.
  if (!g_is(g_get(req, "op"), "normalize")) return;
  str s = clean(g_text(g_get(req, "raw")));
  str station = g_text(g_get(req, "station"));
  // Underscores are trimmed only for this test, so "_ - _" is empty while "_Intro" keeps its
  // underscore below.
  if (!trim_dashes(s, 1).n) {
    answer(t, inv, "empty", none, none, "0");
    return;
  }
  s = trim_dashes(s, 0);
  if (s.n && (s.p[0] == '<' || s.p[0] == '{' || s.p[0] == '[')) {
    {
      answer(t, inv, "junk", none, none, "0");
      return;
    }
  }
  if (is_junk(s, station)) {
    answer(t, inv, "junk", none, none, "0");
    return;
  }
  if (is_talk(s)) {
    answer(t, inv, "talk", none, s, "0.5");
    return;
  }
  split sp = split_title(s);
  if (sp.count > 0 && sp.left.n && sp.right.n) {
    size_t n = runes(s);
    // Long texts are not trusted as artist and title: over 400 characters, or over 120 with two or
    // more separators.
    if (n > 400 || (sp.count >= 2 && n > 120)) {
      answer(t, inv, "text", none, s, "0.3");
      return;
    }
    {
      // With several separators the first cut may be the wrong one, hence the lower value: "A - B
      // - C" gives artist "A" and title "B - C" at 0.6.
      answer(t, inv, "track", sp.left, sp.right, sp.count == 1 ? "0.85" : "0.6");
      return;
    }
  }
  // Without a separator, split_title() leaves the whole text in `right`, and that becomes the
  // title.
  str title = sp.right.n ? sp.right : sp.left.n ? sp.left : s;
  answer(t, inv, "text", none, title, "0.4");
}
