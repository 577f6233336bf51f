// The small runtime the three role modules share: the guest ABI exports, an
// arena reset at every turn, a JSON reader and writer, Base64 and UTF-8.
// Freestanding C for clang --target=wasm32: no C library, no allocator.
//
// A module defines module_init (once) and module_event (each turn). The
// runtime reads the turn frame, hands over its event, and writes the
// "turn.result" frame with the effects and the provider result the module
// added:
//
//   void module_event(turn* t, const jv* ev) {
//     if (g_is(g_get(ev, "kind"), "started")) g_effect(t, "sonavel.locale", "locale.get", "{}");
//   }
#ifndef SONAVEL_GUEST_H
#define SONAVEL_GUEST_H

typedef unsigned long size_t;
typedef unsigned long long u64;
typedef long long i64;

void* memcpy(void* dst, const void* src, size_t n);
void* memset(void* dst, int c, size_t n);

// ---- the arena: everything below lives until the turn ends ----
void* g_alloc(size_t n);  // zeroed; never fails within the arena's 8 MiB (traps past it)

// ---- text ----
typedef struct {
  const char* p;
  size_t n;
} str;
str g_cstr(const char* c);
int g_eq(str a, str b);
int g_eqc(str a, const char* c);
str g_dup(str s);  // into the arena

// ---- JSON values ----
enum { J_NULL, J_BOOL, J_NUM, J_STR, J_ARR, J_OBJ };
typedef struct jv {
  int t;
  str s;         // J_STR: decoded text; J_NUM: the literal
  int b;         // J_BOOL
  struct jv* a;  // J_ARR, J_OBJ: the values
  str* k;        // J_OBJ: the keys
  size_t n;      // J_ARR, J_OBJ: how many
} jv;
// One JSON text; null when it is not valid JSON.
jv* g_parse(const char* p, size_t n);
// The member `key` of an object (the first), or null.
const jv* g_get(const jv* o, const char* key);
// A string value's text, or an empty text.
str g_text(const jv* v);
// True when `v` is the string `c`.
int g_is(const jv* v, const char* c);
// A decimal string or number as a number; 0 when it is not one.
u64 g_u64(const jv* v);

// ---- writing JSON ----
typedef struct {
  char* p;
  size_t n, cap;
} buf;
buf g_buf(size_t cap);  // in the arena
void b_raw(buf* b, const char* c);
void b_bytes(buf* b, const char* p, size_t n);
void b_str(buf* b, str s);  // a JSON string, quotes included
void b_cstr(buf* b, const char* c);
void b_u64(buf* b, u64 v);
str b_text(const buf* b);

// ---- Base64 and UTF-8 ----
// Decodes standard padded Base64; -1 on a malformed text.
i64 g_b64decode(str in, char* out);
int g_utf8_valid(str s);
// The code point at s.p[*i], advancing *i; 0xFFFD for an invalid byte.
unsigned g_rune(str s, size_t* i);

// ---- a turn ----
typedef struct turn turn;
// Adds an effect; returns its request identifier (consecutive over the
// whole session, as the protocol requires).
u64 g_effect(turn* t, const char* service, const char* op, str args);
// Answers the turn's invocation with `result` (a JSON object text).
void g_provide(turn* t, str invocation, str result);

// ---- what a module defines ----
void module_init(void);
void module_event(turn* t, const jv* event);

#endif
