// A visualizer guest that answers each analysis frame with a draw list of 64
// circles for that frame. A freestanding reactor built with clang
// --target=wasm32.
#define EXPORT(name) __attribute__((export_name(name)))

enum { kBuffer = 262144 };
static unsigned char inbox[kBuffer];
static unsigned char outbox[kBuffer];

EXPORT("_initialize") void initialize(void) {}
EXPORT("sonavel_abi_version") int abi_version(void) { return 1; }
EXPORT("sonavel_inbox_ptr") unsigned char* inbox_ptr(void) { return inbox; }
EXPORT("sonavel_outbox_ptr") unsigned char* outbox_ptr(void) { return outbox; }

static int put(int at, const char* s) {
  while (*s) outbox[at++] = (unsigned char)*s++;
  return at;
}

// Digits come out lowest first, so they are collected in d and copied backwards: 9450 is stored as
// 0549. The do loop makes 0 print as "0", and 12 places hold the 10 digits of a 32-bit value.
static int num(int at, unsigned v) {
  char d[12];
  int k = 0;
  do {
    d[k++] = (char)('0' + v % 10);
    v /= 10;
  } while (v);
  while (k) outbox[at++] = (unsigned char)d[--k];
  return at;
}

// The quoted value after `key`, copied to the outbox at `o`.
static int copy_after(unsigned n, const char* key, int o) {
  unsigned k = 0;
  while (key[k]) ++k;
  // Written as a sum because n - k would wrap around for input shorter than the key.
  for (unsigned i = 0; i + k <= n; ++i) {
    unsigned j = 0;
    while (j < k && inbox[i + j] == (unsigned char)key[j]) ++j;
    if (j < k) continue;
    for (unsigned at = i + j; at < n && inbox[at] != '"'; ++at) outbox[o++] = inbox[at];
    return o;
  }
  // Without the key nothing is written, which leaves an empty string between the quotes the caller
  // puts around it.
  return o;
}

// Returns the number of bytes written to the outbox.
EXPORT("sonavel_step") int step(unsigned n) {
  int o = put(0, "{\"protocol\":1,\"kind\":\"turn.result\",\"turnID\":\"");
  o = copy_after(n, "\"turnID\":\"", o);
  o = put(o, "\",\"effects\":[],\"provider\":{\"invocationID\":\"");
  o = copy_after(n, "\"invocationID\":\"", o);
  o = put(o, "\",\"result\":{\"seq\":\"");
  o = copy_after(n, "\"seq\":\"", o);
  o = put(o, "\",\"background\":{\"hue\":200,\"sat\":40,\"light\":10},\"shapes\":[");
  for (unsigned i = 0; i < 64; ++i) {
    if (i) o = put(o, ",");
    o = put(o, "{\"kind\":\"circle\",\"x\":");
    // x runs from 0 to 9450 and r from 100 to 163. The hue ends at 315, so its modulo takes effect
    // only with more than 72 circles.
    o = num(o, 150 * i);
    o = put(o, ",\"y\":");
    o = num(o, 5000);
    o = put(o, ",\"r\":");
    o = num(o, 100 + i);
    o = put(o, ",\"hue\":");
    o = num(o, (i * 5) % 360);
    o = put(o, ",\"sat\":80,\"light\":50,\"alpha\":90,\"soft\":0}");
  }
  return put(o, "]}}}");
}
