// A visualizer test plugin that starts well and traps on every analysis
// frame. A freestanding reactor built with clang --target=wasm32.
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

// The position after `key` in the input, or -1.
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

EXPORT("sonavel_step") int step(unsigned n) {
  if (find(n, "\"invocationID\":\"") >= 0) __builtin_trap();
  int o = put(0, "{\"protocol\":1,\"kind\":\"turn.result\",\"turnID\":\"");
  long at = find(n, "\"turnID\":\"");
  for (unsigned i = (unsigned)(at < 0 ? n : at); i < n && inbox[i] != '"'; ++i) {
    outbox[o++] = inbox[i];
  }
  return put(o, "\",\"effects\":[]}");
}
