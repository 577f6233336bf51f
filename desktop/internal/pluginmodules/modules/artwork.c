// The artwork role module: the cover lookups of the artwork finder, made
// through the network broker with the same endpoints and query values as
// the finder's own HTTP clients, answered with the fields the finder reads.
//
// Request:  {"op":"itunes.search"|"itunes.lookup"|"mb.query"|"proxy.match",
//            "artist":"…","title":"…","id":"…"}
// Answers:  {"status":"found",…} | {"status":"not_found"} |
//           {"status":"http","code":N} | {"status":"error","errorCode":"…"} |
//           {"status":"bad_response"}
#include "../guest/guest.h"

// Turns each cover lookup into a network request, and its reply into an answer in a later turn. An
// invocation goes to lookup(), which takes a free slot, keeps the texts there and sends the
// request. The completion goes to completed(), which finds the slot by request number, frees it
// and hands the parsed body to on_itunes(), on_mb() or on_proxy(). The slots are the only state
// shared between turns.
enum { kSlots = 16, kText = 1024, kLookAt = 25 };

// Lookups waiting for their network answer (the arena does not survive a
// turn, so their texts are kept here).
static struct slot {
  // Zero marks the slot as free; otherwise this is the number g_effect() gave the request, which
  // completed() searches for.
  u64 request;
  char invocation[24];
  char op[16];
  char artist[kText];
  char title[kText];
  u64 id;
} slots[kSlots];

void module_init(void) { memset(slots, 0, sizeof slots); }

static void keep(char* dst, str v) {
  size_t n = v.n < kText - 1 ? v.n : kText - 1;
  memcpy(dst, v.p, n);
  dst[n] = 0;
}

static str S(const char* c) { return g_cstr(c); }

// ---- loose text comparison, as a first filter: the finder judges again ----

static char fold(char c) { return c >= 'A' && c <= 'Z' ? (char)(c - 'A' + 'a') : c; }
// Bytes from 0x80 up count as letters, so non-ASCII characters stay in the key. fold() does not
// touch them, so "É" and "é" remain different.
static int alnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || (unsigned char)c >= 0x80;
}

// Lower case, letters and digits kept, everything else one blank.
static str key(str s) {
  char* o = g_alloc(s.n + 1);
  size_t n = 0;
  int blank = 0;
  for (size_t i = 0; i < s.n; ++i) {
    char c = fold(s.p[i]);
    if (!alnum(c)) {
      blank = 1;
      continue;
    }
    // A blank is written only between two kept characters, so the key has none at its ends: "AC/DC
    // (Live)" gives "ac dc live".
    if (blank && n) o[n++] = ' ';
    blank = 0;
    o[n++] = c;
  }
  str out = {o, n};
  return out;
}

// Finds `small` in `big` as whole words: "cure" is in "the cure" but not in "secure". Both must
// come from key(), because a blank is the only word border known here.
static int holds_words(str big, str small) {
  if (!small.n || small.n > big.n) return 0;
  for (size_t i = 0; i + small.n <= big.n; ++i) {
    if ((i == 0 || big.p[i - 1] == ' ') && (i + small.n == big.n || big.p[i + small.n] == ' ')) {
      size_t j = 0;
      while (j < small.n && big.p[i + j] == small.p[j]) ++j;
      if (j == small.n) return 1;
    }
  }
  return 0;
}

// Either text may hold the other, so "Song" passes for "Song (Remastered)". A text without letters
// or digits, such as "?!", has an empty key and passes for nothing, not even itself.
static int similar(str a, str b) {
  str ka = key(a), kb = key(b);
  if (!ka.n || !kb.n) return 0;
  return g_eq(ka, kb) || holds_words(ka, kb) || holds_words(kb, ka);
}

// ---- addresses ----

static int starts(str s, const char* p) {
  str q = S(p);
  return s.n >= q.n && g_eq((str){s.p, q.n}, q);
}

// "https://" and a host that is `domain` or below it, no user part.
static int https_in(str url, const char* domain) {
  if (!starts(url, "https://")) return 0;
  str rest = {url.p + 8, url.n - 8};
  size_t end = 0;
  while (end < rest.n && rest.p[end] != '/' && rest.p[end] != '?' && rest.p[end] != '#') ++end;
  str host = {rest.p, end};
  for (size_t i = 0; i < host.n; ++i) {
    // A colon is refused as well, so an address with a port does not pass.
    if (host.p[i] == '@' || host.p[i] == ':') return 0;
  }
  str d = S(domain);
  if (g_eq(host, d)) return 1;
  // The dot before the domain keeps "notmzstatic.com" out while "is1.mzstatic.com" passes. The
  // length test must come first, or the index of the dot could fall below zero.
  return host.n > d.n && g_eq((str){host.p + host.n - d.n, d.n}, d) &&
         host.p[host.n - d.n - 1] == '.';
}

// Every "<n>x<n>bb" in the path becomes "600x600bb".
static str big_cover(str url) {
  // The shortest size, "1x1bb", grows from 5 to 9 bytes, so twice the length holds however many
  // are replaced.
  char* o = g_alloc(url.n * 2 + 16);
  size_t n = 0, i = 0;
  size_t path = 8;
  while (path < url.n && url.p[path] != '/') ++path;
  while (i < url.n) {
    if (i >= path && url.p[i] >= '0' && url.p[i] <= '9' &&
        (i == 0 || !(url.p[i - 1] >= '0' && url.p[i - 1] <= '9'))) {
      size_t j = i;
      while (j < url.n && url.p[j] >= '0' && url.p[j] <= '9') ++j;
      if (j < url.n && url.p[j] == 'x') {
        size_t k = j + 1;
        while (k < url.n && url.p[k] >= '0' && url.p[k] <= '9') ++k;
        // At least one digit must follow the x, and "bb" must follow the digits: "/100x100bb.jpg"
        // becomes "/600x600bb.jpg", while "/100x100.jpg" is copied unchanged.
        if (k > j + 1 && k + 1 < url.n + 0 + 1 && k + 2 <= url.n && url.p[k] == 'b' &&
            url.p[k + 1] == 'b') {
          const char* r = "600x600bb";
          for (const char* c = r; *c; ++c) o[n++] = *c;
          i = k + 2;
          continue;
        }
      }
    }
    o[n++] = url.p[i++];
  }
  str out = {o, n};
  return out;
}

// ---- answers ----

static void answer(turn* t, const struct slot* sl, str result) {
  g_provide(t, S(sl->invocation), result);
}

// The status is written without escaping, so pass only fixed plain words.
static str simple(const char* status) {
  buf b = g_buf(64);
  b_raw(&b, "{\"status\":\"");
  b_raw(&b, status);
  b_raw(&b, "\"}");
  return b_text(&b);
}

static str itunes_found(const jv* r, str artworkURL) {
  buf b = g_buf(8192);
  str cover = big_cover(artworkURL);
  b_raw(&b, "{\"status\":\"found\",\"trackId\":\"");
  b_u64(&b, g_u64(g_get(r, "trackId")));
  b_raw(&b, "\",\"artist\":");
  b_str(&b, g_text(g_get(r, "artistName")));
  b_raw(&b, ",\"title\":");
  b_str(&b, g_text(g_get(r, "trackName")));
  b_raw(&b, ",\"album\":");
  b_str(&b, g_text(g_get(r, "collectionName")));
  b_raw(&b, ",\"artworkURL\":");
  b_str(&b, cover);
  // The row's own address goes along only when big_cover() changed it; otherwise both would be the
  // same.
  if (!g_eq(cover, artworkURL)) {
    b_raw(&b, ",\"fallbackURL\":");
    b_str(&b, artworkURL);
  }
  b_raw(&b, ",\"storeURL\":");
  b_str(&b, g_text(g_get(r, "trackViewUrl")));
  b_raw(&b, "}");
  return b_text(&b);
}

// A row needs a track number, both names, a cover under mzstatic.com and a store page under
// apple.com. The album is not checked, so it may be empty in the answer.
static int usable_itunes(const jv* r) {
  return g_u64(g_get(r, "trackId")) > 0 && g_text(g_get(r, "artistName")).n &&
         g_text(g_get(r, "trackName")).n &&
         https_in(g_text(g_get(r, "artworkUrl100")), "mzstatic.com") &&
         https_in(g_text(g_get(r, "trackViewUrl")), "apple.com");
}

static str on_itunes(const struct slot* sl, const jv* doc) {
  const jv* results = g_get(doc, "results");
  if (!results || results->t != J_ARR) return simple("not_found");
  for (size_t i = 0; i < results->n && i < kLookAt; ++i) {
    const jv* r = &results->a[i];
    if (!usable_itunes(r)) continue;
    // A lookup by id must return that same track, and its names are not compared. A search must
    // fit on both artist and title. The first row that passes is answered, so the order of the
    // results decides between several.
    int ok = g_eqc(S(sl->op), "itunes.lookup")
                 ? g_u64(g_get(r, "trackId")) == sl->id
                 : similar(S(sl->artist), g_text(g_get(r, "artistName"))) &&
                       similar(S(sl->title), g_text(g_get(r, "trackName")));
    if (ok) return itunes_found(r, g_text(g_get(r, "artworkUrl100")));
  }
  return simple("not_found");
}

// Takes only the 36-character form in lower case with dashes at 8, 13, 18 and 23; upper-case hex
// digits are refused.
static int mbid(str id) {
  if (id.n != 36) return 0;
  for (size_t i = 0; i < 36; ++i) {
    char c = id.p[i];
    int dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? c != '-' : !((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return 0;
  }
  return 1;
}

// Answers with the first recording whose title fits, whose credits fit and which has at least one
// usable release. Failing any of these moves on to the next, within the first 25.
static str on_mb(const struct slot* sl, const jv* doc) {
  const jv* recs = g_get(doc, "recordings");
  if (!recs || recs->t != J_ARR) return simple("not_found");
  for (size_t i = 0; i < recs->n && i < kLookAt; ++i) {
    const jv* rec = &recs->a[i];
    if (!similar(S(sl->title), g_text(g_get(rec, "title")))) continue;
    const jv* credits = g_get(rec, "artist-credit");
    if (!credits || credits->t != J_ARR || !credits->n) continue;
    buf credited = g_buf(4096);
    int match = 0;
    for (size_t c = 0; c < credits->n; ++c) {
      const jv* cr = &credits->a[c];
      str name = g_text(g_get(cr, "name"));
      b_bytes(&credited, name.p, name.n);
      str join = g_text(g_get(cr, "joinphrase"));
      b_bytes(&credited, join.p, join.n);
      // The name as credited or the artist's own name may fit. The loop runs on after a match
      // because `credited` must hold the whole credit, such as "A feat. B", for the answer.
      match |= similar(S(sl->artist), name) ||
               similar(S(sl->artist), g_text(g_get(g_get(cr, "artist"), "name")));
    }
    match |= similar(S(sl->artist), b_text(&credited));
    if (!match) continue;
    // Official albums first, then official others, then the rest; at most three.
    const jv* rels = g_get(rec, "releases");
    str chosen[3];
    int n = 0;
    // Each pass takes the releases of one rank, which keeps the list order within a rank. An
    // unofficial X, an official compilation Y and an official album Z come out as Z, Y, X.
    for (int pass = 0; pass < 3 && n < 3; ++pass) {
      for (size_t r = 0; rels && rels->t == J_ARR && r < rels->n && n < 3; ++r) {
        const jv* rel = &rels->a[r];
        str id = g_text(g_get(rel, "id"));
        if (!mbid(id)) continue;
        int official = g_eqc(g_text(g_get(rel, "status")), "Official");
        int compilation = 0;
        const jv* types = g_get(g_get(rel, "release-group"), "secondary-types");
        for (size_t k = 0; types && types->t == J_ARR && k < types->n; ++k) {
          compilation |= g_eqc(g_text(&types->a[k]), "Compilation");
        }
        int rank = official ? (compilation ? 1 : 0) : 2;
        if (rank != pass) continue;
        int seen = 0;
        for (int k = 0; k < n; ++k) seen |= g_eq(chosen[k], id);
        if (!seen) chosen[n++] = id;
      }
    }
    if (!n) continue;
    buf b = g_buf(16384);
    b_raw(&b, "{\"status\":\"found\",\"artist\":");
    str who = b_text(&credited);
    while (who.n && who.p[who.n - 1] == ' ') --who.n;
    b_str(&b, who);
    b_raw(&b, ",\"title\":");
    b_str(&b, g_text(g_get(rec, "title")));
    b_raw(&b, ",\"confidence\":\"1\",\"releases\":[");
    for (int k = 0; k < n; ++k) {
      if (k) b_raw(&b, ",");
      b_str(&b, chosen[k]);
    }
    b_raw(&b, "],\"credits\":[");
    // Counts names, not credits: each credit gives two, even when they are equal, so the limit of
    // 16 is reached after eight credits.
    size_t written = 0;
    for (size_t c = 0; c < credits->n && written < 16; ++c) {
      const jv* cr = &credits->a[c];
      str names[2] = {g_text(g_get(cr, "name")), g_text(g_get(g_get(cr, "artist"), "name"))};
      for (int k = 0; k < 2 && written < 16; ++k) {
        if (written++) b_raw(&b, ",");
        b_str(&b, names[k]);
      }
    }
    b_raw(&b, "]}");
    return b_text(&b);
  }
  return simple("not_found");
}

static str on_proxy(const jv* doc) {
  if (g_u64(g_get(doc, "schemaVersion")) != 1) return simple("bad_response");
  const jv* norm = g_get(doc, "normalized");
  const jv* match = g_get(doc, "match");
  buf b = g_buf(8192);
  u64 track = g_u64(g_get(match, "itunesTrackID"));
  str cover = g_text(g_get(match, "artworkURL"));
  const jv* conf = g_get(match, "confidence");
  // A match lacking a track number, an https cover under mzstatic.com or a numeric confidence is
  // answered as not_found, not as an error. The normalized names are sent either way.
  int found = match && track > 0 && https_in(cover, "mzstatic.com") && conf && conf->t == J_NUM;
  b_raw(&b, found ? "{\"status\":\"found\"" : "{\"status\":\"not_found\"");
  b_raw(&b, ",\"normArtist\":");
  b_str(&b, g_text(g_get(norm, "artist")));
  b_raw(&b, ",\"normTitle\":");
  b_str(&b, g_text(g_get(norm, "title")));
  if (found) {
    b_raw(&b, ",\"trackId\":\"");
    b_u64(&b, track);
    b_raw(&b, "\",\"artworkURL\":");
    b_str(&b, cover);
    b_raw(&b, ",\"confidence\":");
    b_str(&b, conf->s);
  }
  b_raw(&b, "}");
  return b_text(&b);
}

// ---- requests ----

static void query_value(buf* b, const char* k, str v, int first) {
  if (!first) b_raw(b, ",");
  b_cstr(b, k);
  b_raw(b, ":");
  b_str(b, v);
}

// The MusicBrainz search text, with its special characters escaped.
static str mb_query(str artist, str title) {
  static const char kSpecial[] = "\\+-&|!(){}[]^\"~*?:/";
  // Escaping at most doubles a text; the 64 leaves room for the fixed words around the two.
  buf b = g_buf(artist.n * 2 + title.n * 2 + 64);
  str parts[2] = {artist, title};
  for (int k = 0; k < 2; ++k) {
    b_raw(&b, k == 0 ? "artist:\"" : "\" AND recording:\"");
    for (size_t i = 0; i < parts[k].n; ++i) {
      char c = parts[k].p[i];
      // The backslash is in the list too, so one in the text is itself escaped. "AC/DC" and "Who?"
      // give artist:"AC\/DC" AND recording:"Who\?".
      for (const char* s = kSpecial; *s; ++s) {
        if (*s == c) {
          b_raw(&b, "\\");
          break;
        }
      }
      b_bytes(&b, &c, 1);
    }
  }
  b_raw(&b, "\"");
  return b_text(&b);
}

static void lookup(turn* t, const jv* ev) {
  const jv* req = g_get(ev, "request");
  str op = g_text(g_get(req, "op"));
  str artist = g_text(g_get(req, "artist")), title = g_text(g_get(req, "title"));
  struct slot* sl = 0;
  for (int i = 0; i < kSlots && !sl; ++i) {
    if (!slots[i].request) sl = &slots[i];
  }
  struct slot busy;
  // With all sixteen slots waiting, the caller hears "busy" at once and nothing is sent. The local
  // slot gets only its invocation, the one field answer() reads.
  if (!sl) {
    keep(busy.invocation, g_text(g_get(ev, "invocationID")));
    buf b = g_buf(64);
    b_raw(&b, "{\"status\":\"error\",\"errorCode\":\"busy\"}");
    answer(t, &busy, b_text(&b));
    return;
  }
  // Filling the texts does not take the slot; only the request number set at the end does. An
  // unsupported op therefore leaves it free.
  keep(sl->invocation, g_text(g_get(ev, "invocationID")));
  keep(sl->op, op);
  keep(sl->artist, artist);
  keep(sl->title, title);
  sl->id = g_u64(g_get(req, "id"));
  buf a = g_buf(4096);
  if (g_eqc(op, "itunes.search")) {
    buf term = g_buf(artist.n + title.n + 2);
    b_bytes(&term, artist.p, artist.n);
    b_raw(&term, " ");
    b_bytes(&term, title.p, title.n);
    b_raw(&a, "{\"endpoint\":\"itunes-search\",\"query\":{");
    query_value(&a, "entity", S("song"), 1);
    query_value(&a, "limit", S("5"), 0);
    query_value(&a, "media", S("music"), 0);
    query_value(&a, "term", b_text(&term), 0);
  } else if (g_eqc(op, "itunes.lookup")) {
    b_raw(&a, "{\"endpoint\":\"itunes-lookup\",\"query\":{");
    query_value(&a, "entity", S("song"), 1);
    query_value(&a, "id", g_text(g_get(req, "id")), 0);
  } else if (g_eqc(op, "mb.query")) {
    b_raw(&a, "{\"endpoint\":\"mb-recording\",\"query\":{");
    query_value(&a, "fmt", S("json"), 1);
    query_value(&a, "limit", S("5"), 0);
    query_value(&a, "query", mb_query(artist, title), 0);
  } else if (g_eqc(op, "proxy.match")) {
    b_raw(&a, "{\"endpoint\":\"proxy-match\",\"query\":{");
    query_value(&a, "artist", artist, 1);
    query_value(&a, "title", title, 0);
  } else {
    buf b = g_buf(64);
    b_raw(&b, "{\"status\":\"error\",\"errorCode\":\"unsupported_service\"}");
    answer(t, sl, b_text(&b));
    sl->request = 0;
    return;
  }
  b_raw(&a, "}}");
  sl->request = g_effect(t, "sonavel.network", "network.request", b_text(&a));
}

static void completed(turn* t, const jv* ev) {
  u64 id = g_u64(g_get(ev, "requestID"));
  struct slot* sl = 0;
  for (int i = 0; i < kSlots && !sl; ++i) {
    // Free slots hold 0, so without the test of `id` an event numbered 0 would match one of them.
    if (slots[i].request == id && id) sl = &slots[i];
  }
  if (!sl) return;
  // Freed before the answers, so no return below can leave the slot taken. Its texts stay
  // readable, as nothing refills it during this call.
  sl->request = 0;
  const jv* err = g_get(ev, "error");
  const jv* r = g_get(ev, "result");
  if (err || !r) {
    buf b = g_buf(128);
    b_raw(&b, "{\"status\":\"error\",\"errorCode\":");
    b_str(&b, g_text(g_get(err, "code")));
    b_raw(&b, "}");
    answer(t, sl, b_text(&b));
    return;
  }
  u64 status = g_u64(g_get(r, "status"));
  // Any status outside 200 to 299 is answered with its code, and the body is not read.
  if (status < 200 || status > 299) {
    buf b = g_buf(64);
    b_raw(&b, "{\"status\":\"http\",\"code\":");
    b_u64(&b, status);
    b_raw(&b, "}");
    answer(t, sl, b_text(&b));
    return;
  }
  str body64 = g_text(g_get(r, "body"));
  // Base64 text is longer than the data it encodes, so its length is room enough for the body.
  char* body = g_alloc(body64.n);
  i64 n = g_b64decode(body64, body);
  // A negative count means the decoding failed; that and a body that does not parse both end as
  // bad_response.
  const jv* doc = n < 0 ? 0 : g_parse(body, (size_t)n);
  if (!doc) {
    answer(t, sl, simple("bad_response"));
  } else if (starts(S(sl->op), "itunes.")) {
    answer(t, sl, on_itunes(sl, doc));
  } else if (g_eqc(S(sl->op), "mb.query")) {
    answer(t, sl, on_mb(sl, doc));
  } else {
    // Only proxy.match is left here, since lookup() sends no request for an op it does not know.
    answer(t, sl, on_proxy(doc));
  }
}

void module_event(turn* t, const jv* ev) {
  const jv* kind = g_get(ev, "kind");
  if (g_is(kind, "provider.invoke")) {
    lookup(t, ev);
  } else if (g_is(kind, "request.completed")) {
    completed(t, ev);
  }
}
