// A visualizer test plugin: each analysis frame is answered with a draw
// list of one circle; any other event (its "started", "stop") with an empty
// result. A freestanding reactor built with clang --target=wasm32.
#define EXPORT(name) __attribute__((export_name(name)))

enum { kBuffer = 262144 };  // the guest ABI's inbox and outbox size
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

// The position of `key` in the input, or -1.
static long find(unsigned n, const char* key) {
  unsigned k = 0;
  while (key[k]) ++k;
  for (unsigned i = 0; i + k <= n; ++i) {
    unsigned j = 0;
    while (j < k && inbox[i + j] == (unsigned char)key[j]) ++j;
    if (j == k) return (long)(i + k);
  }
  return -1;
}

// The quoted value after `key`, copied to the outbox at `o`.
static int copy_after(unsigned n, const char* key, int o) {
  long at = find(n, key);
  if (at < 0) return o;
  for (unsigned i = (unsigned)at; i < n && inbox[i] != '"'; ++i) outbox[o++] = inbox[i];
  return o;
}

EXPORT("sonavel_step") int step(unsigned n) {
  int o = put(0, "{\"protocol\":1,\"kind\":\"turn.result\",\"turnID\":\"");
  o = copy_after(n, "\"turnID\":\"", o);
  if (find(n, "\"invocationID\":\"") < 0) return put(o, "\",\"effects\":[]}");
  o = put(o, "\",\"effects\":[],\"provider\":{\"invocationID\":\"");
  o = copy_after(n, "\"invocationID\":\"", o);
  o = put(o, "\",\"result\":{\"seq\":\"");
  o = copy_after(n, "\"seq\":\"", o);
  o = put(o, "\",\"background\":{\"hue\":200,\"sat\":40,\"light\":10},\"shapes\":[");
  o = put(o, "{\"kind\":\"circle\",\"x\":5000,\"y\":5000,\"r\":100,\"hue\":20,");
  return put(o, "\"sat\":80,\"light\":50,\"alpha\":90,\"soft\":0}]}}}");
}
