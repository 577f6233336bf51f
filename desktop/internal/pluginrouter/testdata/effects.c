// A test guest that asks for one effect of each kind the router serves to
// it and tells, by a UI publication, every answer it receives. A freestanding
// reactor built with clang --target=wasm32.
//
//   "started"                 -> state.get, timer.set (100 ms), ui.publish,
//                                network.request (requests 1 to 4)
//   request.completed 1 to 4  -> ui.publish of the whole event, id "seen"
//   anything else             -> no effect
#define EXPORT(name) __attribute__((export_name(name)))

// No header is included here, so the type is declared by hand. On wasm32 unsigned long is 32 bits
// wide, which is the width the compiler expects for memcpy's length.
typedef unsigned long size_t;
enum { kBuffer = 262144 };

static unsigned char inbox[kBuffer];
static unsigned char outbox[kBuffer];
static unsigned long long requests;

// A compiler may emit calls to memcpy on its own, and a freestanding build links no C library that
// would supply it, so the name and signature must stay as they are.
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

// Returns the index just past the first match of needle within the first n bytes, or -1. It
// compares raw bytes and knows nothing of JSON nesting, so the first match wins wherever it
// stands.
static long after(const unsigned char* in, size_t n, const char* needle) {
  size_t k = length(needle);
  for (size_t i = 0; i + k <= n; ++i) {
    size_t j = 0;
    while (j < k && in[i + j] == (unsigned char)needle[j]) ++j;
    if (j == k) return (long)(i + k);
  }
  return -1;
}

// The writers take an offset into outbox and return the one after their last byte, so the calls
// chain through `at` and its final value is the length of the answer.
static size_t put(size_t at, const void* s, size_t n) {
  memcpy(outbox + at, s, n);
  return at + n;
}
static size_t puts_(size_t at, const char* s) { return put(at, s, length(s)); }
// Digits come out lowest first and are written back in reverse: 407 is stored as 7, 0, 4. The
// do-while makes 0 print as "0".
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

// `args` is pasted in as it is and must already be JSON. Commas between effects are left to the
// caller.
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

EXPORT("sonavel_step") int step(unsigned n) {
  const unsigned char* in = inbox;
  long id = after(in, n, "\"turnID\":\"");
  long event = after(in, n, "\"event\":");
  if (id < 0 || event < 0) return 0;
  size_t idLen = 0;
  while (in[id + idLen] != '"') ++idLen;
  size_t at = puts_(0, "{\"protocol\":1,\"kind\":\"turn.result\",\"turnID\":\"");
  at = put(at, in + id, idLen);
  at = puts_(at, "\",\"effects\":[");
  if (after(in, n, "\"kind\":\"started\"") >= 0) {
    at = effect(at, "sonavel.state", "state.get", "{\"key\":\"k\"}");
    at = puts_(at, ",");
    at = effect(at, "sonavel.timer", "timer.set", "{\"timerID\":\"t\",\"delayMs\":100}");
    at = puts_(at, ",");
    at = effect(at, "sonavel.ui", "ui.publish", "{\"id\":\"hello\",\"revision\":\"1\",\"value\":1}");
    at = puts_(at, ",");
    at = effect(at, "sonavel.network", "network.request",
                "{\"endpoint\":\"search\",\"query\":{\"term\":\"x\"}}");
  } else {
    long rid = after(in, n, "\"kind\":\"request.completed\",\"requestID\":\"");
    // The quote after one digit keeps 12 from passing as 1. The publications below are numbered
    // from 5, so their own completions match nothing here and the exchange ends.
    if (rid >= 0 && in[rid + 1] == '"' && in[rid] >= '1' && in[rid] <= '4') {
      at = puts_(at, "{\"kind\":\"request\",\"requestID\":\"");
      at = putnum(at, ++requests);
      at = puts_(at,
                 "\",\"service\":\"sonavel.ui\",\"major\":1,\"op\":\"ui.publish\","
                 "\"args\":{\"id\":\"seen\",\"revision\":\"1\",\"value\":");
      // Copies from just after "event": up to, but not including, the last byte, which is the
      // outer closing brace. With n = 50 and event = 20 that is 29 bytes, 20 to 48. The event must
      // therefore be the last member.
      at = put(at, in + event, n - 1 - (size_t)event);
      at = puts_(at, "}}");
    }
  }
  return (int)puts_(at, "]}");
}
