// A guest that answers every turn with no effect: what a turn costs when the
// guest itself costs nothing. A freestanding reactor built with clang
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

EXPORT("sonavel_step") int step(unsigned n) {
  // The turn ID is the first quoted value after "turnID":".
  static const char key[] = "\"turnID\":\"";
  unsigned at = 0;
  for (unsigned i = 0; i + sizeof key - 1 <= n; ++i) {
    unsigned j = 0;
    while (j < sizeof key - 1 && inbox[i + j] == (unsigned char)key[j]) ++j;
    if (j == sizeof key - 1) {
      at = i + j;
      break;
    }
  }
  if (!at) return 0;
  int o = put(0, "{\"protocol\":1,\"kind\":\"turn.result\",\"turnID\":\"");
  while (at < n && inbox[at] != '"') outbox[o++] = inbox[at++];
  return put(o, "\",\"effects\":[]}");
}
