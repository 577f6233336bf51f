// The test guest of the plugin host, a freestanding reactor built with
// clang --target=wasm32. Each turn answers with a "turn.result" whose one
// effect publishes the turn's event ("ui.publish", id "echo", the turn number
// as revision). A "timer.fired" event whose timerID names a mode does
// something else instead:
//   spin    never returns             empty   answers 0 bytes
//   fatal   answers a "fatal" frame   ready   answers a "ready" frame
//   failed  answers "turn.failed"     exit    calls proc_exit
//   huge    claims 262145 bytes       print   writes 1 MiB to standard output, then echoes
#define EXPORT(name) __attribute__((export_name(name)))
#define WASI(name) __attribute__((import_module("wasi_snapshot_preview1"), import_name(name)))

typedef unsigned long size_t;
enum { kBuffer = 262144 };

struct iovec {
  const unsigned char* buf;
  size_t len;
};
WASI("fd_write") int fd_write(int fd, const struct iovec* iovs, size_t n, size_t* written);
WASI("proc_exit") void proc_exit(int code);

static unsigned char inbox[kBuffer];
static unsigned char outbox[kBuffer];
static unsigned long long requests;  // effects sent so far; request IDs follow on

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

EXPORT("_initialize") void initialize(void) { requests = 0; }
EXPORT("sonavel_abi_version") int abi_version(void) { return 1; }
EXPORT("sonavel_inbox_ptr") unsigned char* inbox_ptr(void) { return inbox; }
EXPORT("sonavel_outbox_ptr") unsigned char* outbox_ptr(void) { return outbox; }

static size_t length(const char* s) {
  size_t n = 0;
  while (s[n]) ++n;
  return n;
}

// The position just after `needle` in the input, or -1.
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

static int mode(const unsigned char* in, size_t n, const char* name) {
  char needle[48] = "\"timerID\":\"";
  size_t k = length(needle);
  for (size_t i = 0; name[i]; ++i) needle[k++] = name[i];
  needle[k++] = '"';
  needle[k] = 0;
  return after(in, n, needle) >= 0;
}

static void print_mebibyte(void) {
  static unsigned char block[65536];
  memset(block, 'p', sizeof block);
  struct iovec iov = {block, sizeof block};
  size_t written;
  for (int i = 0; i < 16; ++i) fd_write(1, &iov, 1, &written);
}

EXPORT("sonavel_step") int step(unsigned n) {
  const unsigned char* in = inbox;
  if (mode(in, n, "spin")) {
    for (volatile int forever = 1; forever;) {
    }
  }
  if (mode(in, n, "empty")) return 0;
  if (mode(in, n, "huge")) return kBuffer + 1;
  if (mode(in, n, "exit")) proc_exit(1);
  if (mode(in, n, "fatal")) return (int)puts_(0, "{\"protocol\":1,\"kind\":\"fatal\",\"error\":{\"code\":\"busy\"}}");
  if (mode(in, n, "ready")) {
    return (int)puts_(0,
                      "{\"protocol\":1,\"kind\":\"ready\",\"nonce\":\"AAAAAAAAAAAAAAAAAAAAAA==\","
                      "\"abi\":\"sonavel.actor/1\",\"wasiProfile\":\"sonavel.guest-wasip1/1\"}");
  }
  if (mode(in, n, "print")) print_mebibyte();

  long id = after(in, n, "\"turnID\":\"");
  long event = after(in, n, "\"event\":");
  if (id < 0 || event < 0 || in[n - 1] != '}') return 0;
  size_t idLen = 0;
  while (in[id + idLen] != '"') ++idLen;
  size_t at = puts_(0, "{\"protocol\":1,\"kind\":\"");
  if (mode(in, n, "failed")) {
    at = puts_(at, "turn.failed\",\"turnID\":\"");
    at = put(at, in + id, idLen);
    return (int)puts_(at, "\",\"error\":{\"code\":\"busy\"}}");
  }
  at = puts_(at, "turn.result\",\"turnID\":\"");
  at = put(at, in + id, idLen);
  at = puts_(at, "\",\"effects\":[{\"kind\":\"request\",\"requestID\":\"");
  at = putnum(at, ++requests);
  at = puts_(at,
             "\",\"service\":\"sonavel.ui\",\"major\":1,\"op\":\"ui.publish\","
             "\"args\":{\"id\":\"echo\",\"revision\":\"");
  at = put(at, in + id, idLen);
  at = puts_(at, "\",\"value\":");
  at = put(at, in + event, n - 1 - (size_t)event);  // the event object
  return (int)puts_(at, "}}]}");
}
