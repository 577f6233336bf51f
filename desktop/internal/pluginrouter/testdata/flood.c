// A test guest that floods its router: every event it receives, whatever
// it is, is answered with 8 valid timer.set effects (timers "t0" to "t7",
// an hour away), and every answer to those is such an event again. A
// freestanding reactor built with clang --target=wasm32.
#define EXPORT(name) __attribute__((export_name(name)))

typedef unsigned long size_t;
enum { kBuffer = 262144 };

static unsigned char inbox[kBuffer];
static unsigned char outbox[kBuffer];
static unsigned long long requests;

void* memcpy(void* dst, const void* src, size_t n) {
  unsigned char* d = dst;
  const unsigned char* s = src;
  while (n--) *d++ = *s++;
  return dst;
}

// effect increments before it writes, so the first request after this reset is number 1.
EXPORT("_initialize") void initialize(void) { requests = 0; }
EXPORT("sonavel_abi_version") int abi_version(void) { return 1; }
EXPORT("sonavel_inbox_ptr") unsigned char* inbox_ptr(void) { return inbox; }
EXPORT("sonavel_outbox_ptr") unsigned char* outbox_ptr(void) { return outbox; }

static size_t length(const char* s) {
  size_t n = 0;
  while (s[n]) ++n;
  return n;
}

// The bound i + k <= n keeps the comparison inside the event, and a needle longer than the event
// gives -1 without a single read.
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
// The largest 64-bit value has 20 digits, so 24 places are enough. They fill from the lowest digit
// up and are emitted from the top down.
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

static size_t effect(size_t at, const char* service, const char* op, const char* args) {
  at = puts_(at, "{\"kind\":\"request\",\"requestID\":\"");
  at = putnum(at, ++requests);
  at = puts_(at, "\",\"service\":\"");
  at = puts_(at, service);
  at = puts_(at, "\",\"major\":1,\"op\":\"");
  at = puts_(at, op);
  at = puts_(at, "\",\"args\":");
  at = puts_(at, args);
  return puts_(at, "}");
}

// Needs nothing from the event but its turnID, which the answer must echo. The return value is the
// number of bytes in outbox, and 0 means there is no answer.
EXPORT("sonavel_step") int step(unsigned n) {
  const unsigned char* in = inbox;
  long id = after(in, n, "\"turnID\":\"");
  if (id < 0) return 0;
  size_t idLen = 0;
  while (in[id + idLen] != '"') ++idLen;
  size_t at = puts_(0, "{\"protocol\":1,\"kind\":\"turn.result\",\"turnID\":\"");
  at = put(at, in + id, idLen);
  at = puts_(at, "\",\"effects\":[");
  // The request counter runs on across turns: the first turn uses 1 to 8, the second 9 to 16. The
  // timer names repeat in every turn.
  for (int i = 0; i < 8; ++i) {
    // An array rather than a pointer to the literal, because the digit is overwritten below.
    char args[] = "{\"timerID\":\"t0\",\"delayMs\":3600000}";
    // Index 13 is the digit after the t in "t0". Any change to the text before it moves this
    // index.
    args[13] = (char)('0' + i);
    if (i > 0) at = puts_(at, ",");
    at = effect(at, "sonavel.timer", "timer.set", args);
  }
  return (int)puts_(at, "]}");
}
