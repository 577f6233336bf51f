// A test plugin for the external plugin host, a freestanding reactor built
// with clang --target=wasm32. Every "started" event publishes the string
// "hello" under the data id "greeting" with a new revision; any other event
// gets an empty result.
#define EXPORT(name) __attribute__((export_name(name)))

typedef unsigned long size_t;
enum { kBuffer = 262144 };  // the guest ABI's inbox and outbox size

static unsigned char inbox[kBuffer];
static unsigned char outbox[kBuffer];
static unsigned long long requests;  // request IDs follow on over the session
static unsigned long long revision;

void* memcpy(void* dst, const void* src, size_t n) {
  unsigned char* d = dst;
  const unsigned char* s = src;
  while (n--) *d++ = *s++;
  return dst;
}

EXPORT("_initialize") void initialize(void) { requests = 0; }
EXPORT("sonavel_abi_version") int abi_version(void) { return 1; }
EXPORT("sonavel_inbox_ptr") unsigned char* inbox_ptr(void) { return inbox; }
EXPORT("sonavel_outbox_ptr") unsigned char* outbox_ptr(void) { return outbox; }

static size_t length(const char* s) {
  size_t n = 0;
  while (s[n]) ++n;
  return n;
}

static long after(const unsigned char* in, size_t n, const char* needle) {
  size_t k = length(needle);
  for (size_t i = 0; i + k <= n; ++i) {
    size_t j = 0;
    while (j < k && in[i + j] == (unsigned char)needle[j]) ++j;
    if (j == k) return (long)(i + k);
  }
  return -1;
}

static size_t put(size_t at, const void* s, size_t n) {
  memcpy(outbox + at, s, n);
  return at + n;
}
static size_t puts_(size_t at, const char* s) { return put(at, s, length(s)); }
static size_t putnum(size_t at, unsigned long long v) {
  char digits[24];
  int k = 0;
  do {
    digits[k++] = (char)('0' + v % 10);
    v /= 10;
  } while (v);
  while (k) outbox[at++] = (unsigned char)digits[--k];
  return at;
}

EXPORT("sonavel_step") int step(unsigned n) {
  const unsigned char* in = inbox;
  long id = after(in, n, "\"turnID\":\"");
  if (id < 0) return 0;
  size_t idLen = 0;
  while (in[id + idLen] != '"') ++idLen;
  size_t at = puts_(0, "{\"protocol\":1,\"kind\":\"turn.result\",\"turnID\":\"");
  at = put(at, in + id, idLen);
  at = puts_(at, "\",\"effects\":[");
  if (after(in, n, "\"kind\":\"started\"") >= 0) {
    at = puts_(at, "{\"kind\":\"request\",\"requestID\":\"");
    at = putnum(at, ++requests);
    at = puts_(at,
               "\",\"service\":\"sonavel.ui\",\"major\":1,\"op\":\"ui.publish\","
               "\"args\":{\"id\":\"greeting\",\"revision\":\"");
    at = putnum(at, ++revision);
    at = puts_(at, "\",\"value\":\"hello\"}}");
  }
  return (int)puts_(at, "]}");
}
