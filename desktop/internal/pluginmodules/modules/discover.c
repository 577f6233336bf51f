// The discover role module: answers each configuration event with the
// popular-stations block. It asks for the locale facts, resolves the country
// in the order of the program's geo resolver (a manual choice, the system's
// region when the time zone agrees, a time zone of one country, the server's
// lookup, the system's region), asks the catalog for the popular rows of that
// country and language, picks the stations with the popular-stations rule
// and publishes "popular" as "discovery.state/1" for the event's revision,
// first as pending while it computes.
#include "../guest/guest.h"

enum { kMaxShown = 10, kMaxRows = 20 };

// What survives between turns (the arena does not).
static struct {
  char revision[24];  // the configuration revision being computed, as text
  u64 publishes;      // UI data revisions used
  u64 localeReq, geoReq, popularReq;
  char country[3], systemCountry[3], language[4];
  char countrySource[8], languageSource[8];
  char zone[3];  // the only zone country, when there is exactly one
  int zones;     // how many zone countries
  int systemInZones;
  char source[10];
} s;

void module_init(void) { memset(&s, 0, sizeof s); }

static void copy(char* dst, size_t cap, str v) {
  size_t n = v.n < cap - 1 ? v.n : cap - 1;
  memcpy(dst, v.p, n);
  dst[n] = 0;
}

static str text(const char* c) { return g_cstr(c); }

// The "st" Flake identifier rule of catalog station references.
static int catalog_id(str id) {
  if (id.n < 4 || id.n > 16 || id.p[0] != 's' || id.p[1] != 't' || id.p[2] != '_') return 0;
  str d = {id.p + 3, id.n - 3};
  if (d.n > 13 || d.p[0] == '0') return 0;
  u64 v = 0;
  const u64 max = 9223372036854775807ull;
  for (size_t i = 0; i < d.n; ++i) {
    char c = d.p[i];
    int x = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'z' ? c - 'a' + 10 : -1;
    if (x < 0) return 0;
    if (v > (max - (u64)x) / 36) return 0;
    v = v * 36 + (u64)x;
  }
  return 1;
}

static const char* const kHeaders[] = {"none", "countryLanguage", "country", "language", "global"};

// Publishes the block: the chosen references and their tier, or nothing.
static void publish(turn* t, const str* ids, int n, int tier, int pending) {
  if (tier < 0 || tier > 4 || n == 0) tier = 0;
  // A tier the block could not name (a country or language it does not
  // have) shows nothing rather than a block the schema refuses.
  if (((tier == 1 || tier == 2) && (pending || !s.country[0])) ||
      ((tier == 1 || tier == 3) && !s.language[0])) {
    tier = 0;
  }
  if (tier == 0) n = 0;
  buf b = g_buf(4096);
  b_raw(&b, "{\"id\":\"popular\",\"revision\":\"");
  b_u64(&b, ++s.publishes);
  b_raw(&b, "\",\"type\":\"discovery.state/1\",\"value\":{\"stations\":[");
  for (int i = 0; i < n; ++i) {
    if (i) b_raw(&b, ",");
    b_raw(&b, "{\"origin\":\"sonavel.catalog\",\"id\":");
    b_str(&b, ids[i]);
    b_raw(&b, "}");
  }
  b_raw(&b, "],\"tier\":");
  b_u64(&b, (u64)tier);
  b_raw(&b, ",\"header\":\"");
  b_raw(&b, kHeaders[tier]);
  b_raw(&b, "\",\"country\":");
  int hasCountry = !pending && s.country[0];
  if (hasCountry) {
    b_cstr(&b, s.country);
  } else {
    b_raw(&b, "null");
  }
  b_raw(&b, ",\"language\":");
  if (s.language[0]) {
    b_cstr(&b, s.language);
  } else {
    b_raw(&b, "null");
  }
  b_raw(&b, ",\"source\":\"");
  b_raw(&b, hasCountry ? s.source : "none");
  b_raw(&b, "\",\"manualCountry\":");
  b_cstr(&b, g_eqc(text(s.countrySource), "manual") ? s.country : "auto");
  b_raw(&b, ",\"manualLanguage\":");
  b_cstr(&b, g_eqc(text(s.languageSource), "manual") ? s.language : "auto");
  b_raw(&b, pending ? ",\"pending\":true" : ",\"pending\":false");
  b_raw(&b, hasCountry && g_eqc(text(s.source), "server") ? ",\"attribution\":true"
                                                          : ",\"attribution\":false");
  b_raw(&b, ",\"revision\":");
  b_cstr(&b, s.revision);
  b_raw(&b, "}}");
  g_effect(t, "sonavel.ui", "ui.publish", b_text(&b));
}

static void ask_popular(turn* t) {
  buf b = g_buf(128);
  b_raw(&b, "{\"limit\":20");
  if (s.country[0]) {
    b_raw(&b, ",\"country\":");
    b_cstr(&b, s.country);
  }
  if (s.language[0]) {
    b_raw(&b, ",\"language\":");
    b_cstr(&b, s.language);
  }
  b_raw(&b, "}");
  s.popularReq = g_effect(t, "sonavel.catalog", "catalog.popular", b_text(&b));
}

static void begin(turn* t, const jv* ev) {
  const jv* rev = g_get(ev, "configRevision");
  copy(s.revision, sizeof s.revision, rev ? g_text(rev) : text("0"));
  s.geoReq = s.popularReq = 0;
  s.localeReq = g_effect(t, "sonavel.locale", "locale.get", text("{}"));
}

// The locale facts: the pending block, then the country.
static void on_locale(turn* t, const jv* r) {
  copy(s.country, sizeof s.country, g_text(g_get(r, "country")));
  copy(s.systemCountry, sizeof s.systemCountry, text(s.country));
  copy(s.language, sizeof s.language, g_text(g_get(r, "language")));
  copy(s.countrySource, sizeof s.countrySource, g_text(g_get(r, "source")));
  copy(s.languageSource, sizeof s.languageSource, g_text(g_get(r, "languageSource")));
  const jv* zones = g_get(r, "zoneCountries");
  s.zones = zones && zones->t == J_ARR ? (int)zones->n : 0;
  s.zone[0] = 0;
  s.systemInZones = 0;
  for (int i = 0; i < s.zones; ++i) {
    if (g_eq(g_text(&zones->a[i]), text(s.country))) s.systemInZones = 1;
  }
  if (s.zones == 1) copy(s.zone, sizeof s.zone, g_text(&zones->a[0]));
  publish(t, 0, 0, 0, 1);
  if (g_eqc(text(s.countrySource), "manual") && s.country[0]) {
    copy(s.source, sizeof s.source, text("manual"));
  } else if (g_eqc(text(s.countrySource), "system") && s.country[0] &&
             (s.systemInZones || s.zones == 0)) {
    copy(s.source, sizeof s.source, text("os"));
  } else if (!s.country[0] && s.zones == 1) {
    copy(s.country, sizeof s.country, text(s.zone));
    copy(s.source, sizeof s.source, text("timezone"));
  } else {
    s.geoReq = g_effect(t, "sonavel.geo", "geo.resolve", text("{}"));
    return;
  }
  ask_popular(t);
}

static void on_geo(turn* t, const jv* r) {
  str c = g_text(g_get(r, "country"));
  if (r && c.n == 2) {
    copy(s.country, sizeof s.country, c);
    copy(s.source, sizeof s.source, text("server"));
  } else if (s.systemCountry[0] && g_eqc(text(s.countrySource), "system")) {
    copy(s.country, sizeof s.country, text(s.systemCountry));
    copy(s.source, sizeof s.source, text("os"));
  } else {
    s.country[0] = 0;
    copy(s.source, sizeof s.source, text("none"));
  }
  ask_popular(t);
}

// The popular-stations rule: rows in order until ten references; repeats,
// identifiers over 128 bytes and anything but a catalog identifier skipped;
// the smallest tier of the chosen rows.
static void on_popular(turn* t, const jv* r) {
  const jv* rows = g_get(r, "rows");
  const jv* tiers = g_get(r, "tiers");
  str ids[kMaxShown];
  int n = 0, tier = 0;
  size_t count = rows && rows->t == J_ARR ? rows->n : 0;
  for (size_t i = 0; i < count && i < kMaxRows && n < kMaxShown; ++i) {
    str id = g_text(g_get(&rows->a[i], "id"));
    int rowTier = tiers && tiers->t == J_ARR && i < tiers->n ? (int)g_u64(&tiers->a[i]) : 0;
    int seen = 0;
    for (int j = 0; j < n; ++j) seen |= g_eq(ids[j], id);
    if (seen || id.n > 128 || !catalog_id(id)) continue;
    ids[n++] = id;
    if (tier == 0 || rowTier < tier) tier = rowTier;
  }
  publish(t, ids, n, tier, 0);
}

void module_event(turn* t, const jv* ev) {
  const jv* kind = g_get(ev, "kind");
  if (g_is(kind, "started") || g_is(kind, "panel.opened") || g_is(kind, "locale.changed") ||
      g_is(kind, "settings.changed")) {
    begin(t, ev);
    return;
  }
  if (!g_is(kind, "request.completed")) return;
  u64 id = g_u64(g_get(ev, "requestID"));
  const jv* result = g_get(ev, "result");
  if (id == s.localeReq && s.localeReq) {
    s.localeReq = 0;
    if (result) {
      on_locale(t, result);
    } else {
      s.country[0] = s.language[0] = 0;
      copy(s.countrySource, sizeof s.countrySource, text("none"));
      copy(s.languageSource, sizeof s.languageSource, text("none"));
      copy(s.source, sizeof s.source, text("none"));
      publish(t, 0, 0, 0, 0);
    }
  } else if (id == s.geoReq && s.geoReq) {
    s.geoReq = 0;
    on_geo(t, result);
  } else if (id == s.popularReq && s.popularReq) {
    s.popularReq = 0;
    if (result) {
      on_popular(t, result);
    } else {
      publish(t, 0, 0, 0, 0);
    }
  }
}
