/*
 * Runs a plugin module's turns inside WebAssembly. The host puts a JSON frame in the inbox and
 * calls step, which resets the arena, parses the frame, hands the event to module_event and writes
 * the answer frame to the outbox. What g_alloc hands out is never freed singly; the next step
 * reuses the whole arena, so no pointer into it may be kept across turns. initialize has to run
 * first, since it fills the Base64 tables and calls module_init. Running out of arena or buffer
 * space traps instead of returning an error.
 */
#include "guest.h"

// Exports the function from the WebAssembly module under exactly this name, whatever its C name
// is.
#define EXPORT(name) __attribute__((export_name(name)))

enum { kBuffer = 262144, kArena = 8 << 20, kMaxElems = 64 };

static unsigned char inbox[kBuffer];
static unsigned char outbox[kBuffer];
static unsigned char arena[kArena];
static size_t used;
// The last request identifier given out. step leaves it alone, so the numbering runs on from turn
// to turn.
static u64 requests;

// With no C library, this and memset must exist under their standard names, because the compiler
// may turn struct copies and clears into calls to them. It copies forward, so the regions must not
// overlap.
void* memcpy(void* dst, const void* src, size_t n) {
  unsigned char* d = dst;
  const unsigned char* s = src;
  while (n--) *d++ = *s++;
  return dst;
}

void* memset(void* dst, int c, size_t n) {
  unsigned char* d = dst;
  while (n--) *d++ = (unsigned char)c;
  return dst;
}

// Not zeroed: large buffers (an answer's body, the outbox's effects) would
// cost more to clear than to use. Callers set every field they read.
void* g_alloc(size_t n) {
  // Rounds up to a multiple of 8, so 13 becomes 16 and `used` stays a multiple of 8. The next test
  // compares with the space left, which cannot go below zero because `used` never exceeds kArena.
  n = (n + 7) & ~(size_t)7;
  if (n > kArena - used) __builtin_trap();
  void* p = arena + used;
  used += n;
  return p;
}

static void* g_zalloc(size_t n) {
  void* p = g_alloc(n);
  memset(p, 0, n);
  return p;
}

// ---- text ----

str g_cstr(const char* c) {
  str s = {c, 0};
  while (c[s.n]) ++s.n;
  return s;
}

int g_eq(str a, str b) {
  if (a.n != b.n) return 0;
  for (size_t i = 0; i < a.n; ++i) {
    if (a.p[i] != b.p[i]) return 0;
  }
  return 1;
}

int g_eqc(str a, const char* c) { return g_eq(a, g_cstr(c)); }

// Parsed text may point straight into the inbox; this gives it its own bytes in the arena. No
// terminator is written, so only the returned length bounds the copy.
str g_dup(str s) {
  char* p = g_alloc(s.n + 1);
  memcpy(p, s.p, s.n);
  str out = {p, s.n};
  return out;
}

// ---- JSON reading ----

typedef struct {
  const char* p;
  size_t n, i;
  int depth;
} reader;

static void ws(reader* r) {
  while (r->i < r->n &&
         (r->p[r->i] == ' ' || r->p[r->i] == '\t' || r->p[r->i] == '\n' || r->p[r->i] == '\r')) {
    ++r->i;
  }
}

// The first quotation mark or backslash at or after `i`: four bytes at a
// time, since answer bodies make strings of 174764 characters and every
// instruction counts under the interpreter.
static size_t scan_plain(const char* p, size_t i, size_t n) {
  while (i + 4 <= n) {
    unsigned v;
    __builtin_memcpy(&v, p + i, 4);
    // XOR turns a wanted byte into zero, and the subtraction then sets the top bit of such a byte:
    // 0x22 ^ 0x22 is 0, and 0 - 1 borrows to 0xFF. The mask keeps only those top bits. The loop
    // stops at the group of four, and the byte loop below finds the exact position.
    unsigned q = v ^ 0x22222222u, b = v ^ 0x5C5C5C5Cu;
    if ((((q - 0x01010101u) & ~q) | ((b - 0x01010101u) & ~b)) & 0x80808080u) break;
    i += 4;
  }
  while (i < n && p[i] != '"' && p[i] != '\\') ++i;
  return i;
}

static int hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Writes one to four bytes without a bounds check, so the caller must have the room. read_string
// has it: a six-character escape gives at most three bytes, and a twelve-character surrogate pair
// gives four.
static size_t put_rune(char* out, unsigned r) {
  if (r < 0x80) {
    out[0] = (char)r;
    return 1;
  }
  if (r < 0x800) {
    out[0] = (char)(0xC0 | (r >> 6));
    out[1] = (char)(0x80 | (r & 0x3F));
    return 2;
  }
  if (r < 0x10000) {
    out[0] = (char)(0xE0 | (r >> 12));
    out[1] = (char)(0x80 | ((r >> 6) & 0x3F));
    out[2] = (char)(0x80 | (r & 0x3F));
    return 3;
  }
  out[0] = (char)(0xF0 | (r >> 18));
  out[1] = (char)(0x80 | ((r >> 12) & 0x3F));
  out[2] = (char)(0x80 | ((r >> 6) & 0x3F));
  out[3] = (char)(0x80 | (r & 0x3F));
  return 4;
}

static int read_u4(reader* r, unsigned* v) {
  if (r->i + 4 > r->n) return 0;
  *v = 0;
  for (int k = 0; k < 4; ++k) {
    int h = hex(r->p[r->i++]);
    if (h < 0) return 0;
    *v = *v * 16 + (unsigned)h;
  }
  return 1;
}

static int read_string(reader* r, str* out) {
  if (r->i >= r->n || r->p[r->i] != '"') return 0;
  ++r->i;
  size_t start = r->i;
  r->i = scan_plain(r->p, r->i, r->n);
  // The result shares memory with the input here, so the input must stay unchanged for as long as
  // the text is used.
  if (r->i < r->n && r->p[r->i] == '"') {  // no escapes: point into the input
    out->p = r->p + start;
    out->n = r->i - start;
    ++r->i;
    return 1;
  }
  // With escapes: the decoded text is never longer than the literal.
  size_t end = r->i;
  while (end < r->n && r->p[end] != '"') end += r->p[end] == '\\' ? 2 : 1;
  // The count above steps over an escape as a pair, so an escaped quotation mark does not end it.
  // Text that ends in a backslash takes `end` one past the input, which only enlarges the buffer;
  // the loop below then fails.
  char* o = g_alloc(end - start + 1);
  size_t n = 0;
  r->i = start;
  while (r->i < r->n) {
    char c = r->p[r->i++];
    if (c == '"') {
      out->p = o;
      out->n = n;
      return 1;
    }
    if ((unsigned char)c < 0x20) return 0;
    if (c != '\\') {
      o[n++] = c;
      continue;
    }
    if (r->i >= r->n) return 0;
    c = r->p[r->i++];
    switch (c) {
      case '"':
        o[n++] = '"';
        break;
      case '\\':
        o[n++] = '\\';
        break;
      case '/':
        o[n++] = '/';
        break;
      case 'b':
        o[n++] = '\b';
        break;
      case 'f':
        o[n++] = '\f';
        break;
      case 'n':
        o[n++] = '\n';
        break;
      case 'r':
        o[n++] = '\r';
        break;
      case 't':
        o[n++] = '\t';
        break;
      case 'u': {
        unsigned v;
        if (!read_u4(r, &v)) return 0;
        // A high surrogate must be followed at once by an escaped low one. For D83D and DE00 the
        // sum is 0x10000 + (0x3D << 10) + 0x200 = 0x1F600. A low surrogate on its own is refused.
        if (v >= 0xD800 && v < 0xDC00) {
          unsigned lo;
          if (r->i + 2 > r->n || r->p[r->i] != '\\' || r->p[r->i + 1] != 'u') return 0;
          r->i += 2;
          if (!read_u4(r, &lo) || lo < 0xDC00 || lo > 0xDFFF) return 0;
          v = 0x10000 + ((v - 0xD800) << 10) + (lo - 0xDC00);
        } else if (v >= 0xDC00 && v < 0xE000) {
          return 0;
        }
        n += put_rune(o + n, v);
        break;
      }
      default:
        return 0;
    }
  }
  return 0;
}

static int read_value(reader* r, jv* v);

// Skips one value without keeping it (what lies past an array's first
// kMaxElems elements): strings by the fast scan, the rest by its brackets.
static int skip_value(reader* r) {
  int depth = 0;
  for (;;) {
    ws(r);
    if (r->i >= r->n) return 0;
    char c = r->p[r->i];
    if (c == '"') {
      ++r->i;
      for (;;) {
        r->i = scan_plain(r->p, r->i, r->n);
        // Stepping over an escape can leave the position one past the end, hence >= and not ==.
        if (r->i >= r->n) return 0;
        if (r->p[r->i] == '"') {
          ++r->i;
          break;
        }
        r->i += 2;  // an escape and the byte it escapes
      }
    } else if (c == '{' || c == '[') {
      ++depth;
      ++r->i;
    } else if (c == '}' || c == ']') {
      // A closing bracket before anything was opened means the value is missing, as after a
      // trailing comma.
      if (depth == 0) return 0;
      --depth;
      ++r->i;
    } else {
      ++r->i;  // numbers, literals, commas and colons
    }
    if (depth == 0 && (c == '"' || c == '}' || c == ']')) {
      // A whole string, object or array has been passed.
      return 1;
    }
    if (depth == 0 && c != ',' && c != ':') {
      // A number or literal: up to the next delimiter.
      while (r->i < r->n && r->p[r->i] != ',' && r->p[r->i] != ']' && r->p[r->i] != '}' &&
             r->p[r->i] != ' ' && r->p[r->i] != '\n' && r->p[r->i] != '\r' && r->p[r->i] != '\t') {
        ++r->i;
      }
      return 1;
    }
  }
}

// Keeps the number as its source text and converts nothing. Only the set of characters is checked,
// with at least one needed after an optional minus sign; g_u64 does the conversion when asked.
static int read_number(reader* r, jv* v) {
  size_t start = r->i;
  if (r->i < r->n && r->p[r->i] == '-') ++r->i;
  size_t digits = r->i;
  while (r->i < r->n &&
         ((r->p[r->i] >= '0' && r->p[r->i] <= '9') || r->p[r->i] == '.' || r->p[r->i] == 'e' ||
          r->p[r->i] == 'E' || r->p[r->i] == '+' || r->p[r->i] == '-')) {
    ++r->i;
  }
  if (r->i == digits) return 0;
  v->t = J_NUM;
  v->s.p = r->p + start;
  v->s.n = r->i - start;
  return 1;
}

static int literal(reader* r, const char* word) {
  size_t k = g_cstr(word).n;
  if (r->i + k > r->n) return 0;
  for (size_t j = 0; j < k; ++j) {
    if (r->p[r->i + j] != word[j]) return 0;
  }
  r->i += k;
  return 1;
}

// Members or elements go into a list of chunks first: their count is not
// known in advance.
typedef struct chunk {
  jv v[16];
  str k[16];
  size_t n;
  struct chunk* next;
} chunk;

static int read_list(reader* r, jv* v, int object) {
  ++r->i;
  // Bounds the recursion between read_list and read_value, and with it the stack. Failing paths
  // leave the counter raised, which does no harm because one failure ends the whole parse.
  if (++r->depth > 64) return 0;
  chunk* head = g_alloc(sizeof(chunk));
  head->n = 0;
  head->next = 0;
  chunk* cur = head;
  size_t count = 0;
  ws(r);
  if (r->i < r->n && r->p[r->i] == (object ? '}' : ']')) {
    ++r->i;
  } else {
    for (;;) {
      if (cur->n == 16) {
        cur->next = g_alloc(sizeof(chunk));
        cur = cur->next;
        cur->n = 0;
        cur->next = 0;
      }
      ws(r);
      if (object) {
        if (!read_string(r, &cur->k[cur->n])) return 0;
        ws(r);
        if (r->i >= r->n || r->p[r->i] != ':') return 0;
        ++r->i;
      }
      // Elements past the limit are passed over but not counted: an array of 100 comes out with n
      // = 64. Object members have no such limit.
      if (!object && count >= kMaxElems) {
        if (!skip_value(r)) return 0;
      } else {
        if (!read_value(r, &cur->v[cur->n])) return 0;
        ++cur->n;
        ++count;
      }
      ws(r);
      if (r->i >= r->n) return 0;
      char c = r->p[r->i++];
      if (c == ',') continue;
      if (c == (object ? '}' : ']')) break;
      return 0;
    }
  }
  v->t = object ? J_OBJ : J_ARR;
  v->n = count;
  // Copies the chunks into flat arrays so that values and keys can be indexed together. The chunks
  // themselves stay in the arena until the next reset.
  v->a = g_alloc(sizeof(jv) * (count ? count : 1));
  v->k = object ? g_alloc(sizeof(str) * (count ? count : 1)) : 0;
  size_t at = 0;
  for (chunk* c = head; c; c = c->next) {
    for (size_t j = 0; j < c->n; ++j, ++at) {
      v->a[at] = c->v[j];
      if (object) v->k[at] = c->k[j];
    }
  }
  --r->depth;
  return 1;
}

static int read_value(reader* r, jv* v) {
  // Every field is set because the slot lies in a chunk from g_alloc and may still hold bytes from
  // an earlier turn.
  v->t = J_NULL;
  v->b = 0;
  v->a = 0;
  v->k = 0;
  v->n = 0;
  v->s.p = "";
  v->s.n = 0;
  ws(r);
  if (r->i >= r->n) return 0;
  char c = r->p[r->i];
  if (c == '{') return read_list(r, v, 1);
  if (c == '[') return read_list(r, v, 0);
  if (c == '"') {
    v->t = J_STR;
    return read_string(r, &v->s);
  }
  if (c == 't' && literal(r, "true")) {
    v->t = J_BOOL;
    v->b = 1;
    return 1;
  }
  if (c == 'f' && literal(r, "false")) {
    v->t = J_BOOL;
    return 1;
  }
  if (c == 'n' && literal(r, "null")) {
    v->t = J_NULL;
    return 1;
  }
  return read_number(r, v);
}

jv* g_parse(const char* p, size_t n) {
  reader r = {p, n, 0, 0};
  jv* v = g_zalloc(sizeof(jv));
  if (!read_value(&r, v)) return 0;
  ws(&r);
  // Anything but white space after the value makes the whole text fail.
  return r.i == n ? v : 0;
}

// Takes null or a value that is no object and returns null, so lookups can be chained without a
// test at each step.
const jv* g_get(const jv* o, const char* key) {
  if (!o || o->t != J_OBJ) return 0;
  str k = g_cstr(key);
  for (size_t i = 0; i < o->n; ++i) {
    if (g_eq(o->k[i], k)) return &o->a[i];
  }
  return 0;
}

str g_text(const jv* v) {
  str empty = {"", 0};
  return v && v->t == J_STR ? v->s : empty;
}

int g_is(const jv* v, const char* c) { return v && v->t == J_STR && g_eqc(v->s, c); }

// Accepts digits only, so "-5", "1.5" and "1e3" all give 0, which a caller cannot tell from a real
// zero.
u64 g_u64(const jv* v) {
  if (!v || (v->t != J_STR && v->t != J_NUM)) return 0;
  u64 x = 0;
  for (size_t i = 0; i < v->s.n; ++i) {
    char c = v->s.p[i];
    if (c < '0' || c > '9') return 0;
    x = x * 10 + (u64)(c - '0');
  }
  return x;
}

// ---- JSON writing ----

buf g_buf(size_t cap) {
  buf b = {g_alloc(cap), 0, cap};
  return b;
}

// Traps instead of cutting the output short, so a truncated frame is never handed to the host. `n`
// never exceeds `cap`, so the subtraction cannot wrap.
void b_bytes(buf* b, const char* p, size_t n) {
  if (n > b->cap - b->n) __builtin_trap();
  memcpy(b->p + b->n, p, n);
  b->n += n;
}

void b_raw(buf* b, const char* c) { b_bytes(b, c, g_cstr(c).n); }

void b_str(buf* b, str s) {
  static const char kHex[] = "0123456789abcdef";
  b_raw(b, "\"");
  for (size_t i = 0; i < s.n; ++i) {
    unsigned char c = (unsigned char)s.p[i];
    if (c == '"' || c == '\\') {
      char e[2] = {'\\', (char)c};
      b_bytes(b, e, 2);
    } else if (c < 0x20 || c == '<' || c == '>' || c == '&') {
      char e[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 15]};
      b_bytes(b, e, 6);
    } else {
      b_bytes(b, (const char*)&s.p[i], 1);
    }
  }
  b_raw(b, "\"");
}

void b_cstr(buf* b, const char* c) { b_str(b, g_cstr(c)); }

void b_u64(buf* b, u64 v) {
  // The largest 64-bit value has 20 digits, so 24 bytes are enough. Digits come out lowest first
  // and are written in reverse; the do loop makes zero print as "0".
  char d[24];
  int k = 0;
  do {
    d[k++] = (char)('0' + v % 10);
    v /= 10;
  } while (v);
  while (k) b_bytes(b, &d[--k], 1);
}

str b_text(const buf* b) {
  str s = {b->p, b->n};
  return s;
}

// ---- Base64 and UTF-8 ----

// Each byte's Base64 value, or 64 for a byte outside the alphabet; and each
// pair of bytes' 12 bits, or 0xFFFF: two lookups per four characters.
static unsigned char b64[256];
static unsigned short b64pair[65536];
static void b64_table(void) {
  for (int i = 0; i < 256; ++i) b64[i] = 64;
  const char* a = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (int i = 0; i < 64; ++i) b64[(unsigned char)a[i]] = (unsigned char)i;
  for (unsigned k = 0; k < 65536; ++k) {
    unsigned lo = b64[k & 0xFF], hi = b64[k >> 8];  // little-endian: the first byte is low
    // Valid values stay below 64, so bit 64 in the OR marks a byte outside the alphabet. "TW"
    // gives (19 << 6) | 22 = 1238.
    b64pair[k] = (lo | hi) & 64 ? 0xFFFF : (unsigned short)((lo << 6) | hi);
  }
}

// Returns the number of bytes written; `out` needs room for three bytes per four characters. On -1
// it may already hold the groups decoded before the bad one.
i64 g_b64decode(str in, char* out) {
  if (in.n % 4) return -1;
  const unsigned char* p = (const unsigned char*)in.p;
  size_t full = in.n;
  int pad = 0;
  if (full && p[full - 1] == '=') ++pad;
  if (full > 1 && p[full - 2] == '=') ++pad;
  // The padded group is kept out of the fast loop, where '=' would count as a bad byte.
  if (pad) full -= 4;
  char* o = out;
  for (size_t i = 0; i < full; i += 4) {
    unsigned v;
    __builtin_memcpy(&v, p + i, 4);
    // For "TWFu" the pairs are 1238 and 366, which join to 0x4D616E, the bytes of "Man".
    unsigned x = b64pair[v & 0xFFFF], y = b64pair[v >> 16];
    if ((x | y) == 0xFFFF || x == 0xFFFF || y == 0xFFFF) return -1;
    unsigned w = (x << 12) | y;
    o[0] = (char)(w >> 16);
    o[1] = (char)(w >> 8);
    o[2] = (char)w;
    o += 3;
  }
  if (pad) {
    const unsigned char* q = p + full;
    // Two padding marks leave one byte and one mark leaves two: "TQ==" gives 0x4D0000, of which
    // only "M" is written.
    unsigned a = b64[q[0]], b = b64[q[1]], c = pad == 2 ? 0 : b64[q[2]];
    if ((a | b | c) & 64) return -1;
    unsigned w = (a << 18) | (b << 12) | (c << 6);
    *o++ = (char)(w >> 16);
    if (pad == 1) *o++ = (char)(w >> 8);
  }
  return o - out;
}

// `*i` must be below s.n, since the byte there is read before any test. A malformed sequence
// advances by one byte only, so decoding resumes at the very next byte.
unsigned g_rune(str s, size_t* i) {
  const unsigned char* p = (const unsigned char*)s.p;
  size_t k = *i;
  unsigned c = p[k];
  if (c < 0x80) {
    *i = k + 1;
    return c;
  }
  int len = c >= 0xF0 && c < 0xF5 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 && c < 0xE0 ? 2 : 0;
  if (len == 0 || k + (size_t)len > s.n) {
    *i = k + 1;
    return 0xFFFD;
  }
  unsigned r = c & (len == 2 ? 0x1F : len == 3 ? 0x0F : 0x07);
  for (int j = 1; j < len; ++j) {
    if ((p[k + j] & 0xC0) != 0x80) {
      *i = k + 1;
      return 0xFFFD;
    }
    r = (r << 6) | (p[k + j] & 0x3F);
  }
  // Refuses sequences longer than the code point needs, surrogates, and values above 0x10FFFF.
  if ((len == 3 && (r < 0x800 || (r >= 0xD800 && r < 0xE000))) ||
      (len == 4 && (r < 0x10000 || r > 0x10FFFF))) {
    *i = k + 1;
    return 0xFFFD;
  }
  *i = k + (size_t)len;
  return r;
}

int g_utf8_valid(str s) {
  size_t i = 0;
  while (i < s.n) {
    size_t at = i;
    unsigned r = g_rune(s, &i);
    // A correctly encoded U+FFFD is the bytes EF BF BD and advances by three, while an error
    // advances by one; that tells the two apart.
    if (r == 0xFFFD && !(i - at == 3 && (unsigned char)s.p[at] == 0xEF)) return 0;
  }
  return 1;
}

// ---- turns ----

struct turn {
  buf effects;
  int count;
  str invocation;
  str result;
  int provided;
};

// Only the identifier is formatted here. `service` and `op` go in unescaped and `args` must be one
// complete JSON value, or the frame breaks.
u64 g_effect(turn* t, const char* service, const char* op, str args) {
  buf* b = &t->effects;
  if (t->count++) b_raw(b, ",");
  b_raw(b, "{\"kind\":\"request\",\"requestID\":\"");
  b_u64(b, ++requests);
  b_raw(b, "\",\"service\":\"");
  b_raw(b, service);
  b_raw(b, "\",\"major\":1,\"op\":\"");
  b_raw(b, op);
  b_raw(b, "\",\"args\":");
  b_bytes(b, args.p, args.n);
  b_raw(b, "}");
  return requests;
}

// A second call in the same turn replaces the first answer.
void g_provide(turn* t, str invocation, str result) {
  t->invocation = invocation;
  t->result = result;
  t->provided = 1;
}

EXPORT("_initialize") void initialize(void) {
  requests = 0;
  used = 0;
  // The tables come before module_init so that it can already decode Base64. Arena memory taken in
  // module_init is reused by the first step, so lasting state belongs in static variables.
  b64_table();
  module_init();
}
EXPORT("sonavel_abi_version") int abi_version(void) { return 1; }
EXPORT("sonavel_inbox_ptr") unsigned char* inbox_ptr(void) { return inbox; }
EXPORT("sonavel_outbox_ptr") unsigned char* outbox_ptr(void) { return outbox; }

EXPORT("sonavel_step") int step(unsigned n) {
  used = 0;
  const jv* frame = g_parse((const char*)inbox, n);
  const jv* id = g_get(frame, "turnID");
  const jv* event = g_get(frame, "event");
  // A frame that does not parse also ends here, because g_get passes the null along. The length 0
  // tells the host that there is no answer, and the module is not called.
  if (!id || id->t != J_STR || !event) return 0;
  turn t;
  memset(&t, 0, sizeof t);
  t.effects = g_buf(kBuffer);
  module_event(&t, event);
  // Wraps the outbox itself, so the frame is built in place. The effects and the text around them
  // must fit in kBuffer together.
  buf out = {(char*)outbox, 0, kBuffer};
  b_raw(&out, "{\"protocol\":1,\"kind\":\"turn.result\",\"turnID\":");
  b_str(&out, id->s);
  b_raw(&out, ",\"effects\":[");
  b_bytes(&out, t.effects.p, t.effects.n);
  b_raw(&out, "]");
  if (t.provided) {
    b_raw(&out, ",\"provider\":{\"invocationID\":");
    b_str(&out, t.invocation);
    b_raw(&out, ",\"result\":");
    b_bytes(&out, t.result.p, t.result.n);
    b_raw(&out, "}");
  }
  b_raw(&out, "}");
  return (int)out.n;
}
