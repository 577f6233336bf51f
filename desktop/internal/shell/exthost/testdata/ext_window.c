// A test plugin with a window, a freestanding reactor built with clang
// --target=wasm32. It publishes a "list.rows/1" view "rows" and a string
// "events" that lists, comma separated, what it heard: "open" and "closed"
// for window events, "press:<row>@<revision>" for a row press. Each
// "started" publishes both with fresh revisions; each press renames the
// first row "Pressed <n>".
#define EXPORT(name) __attribute__((export_name(name)))

typedef unsigned long size_t;
enum { kBuffer = 262144, kLog = 4096 };  // the guest ABI's inbox and outbox size

static unsigned char inbox[kBuffer];
static unsigned char outbox[kBuffer];
static char events[kLog];
static size_t eventsLen;
static unsigned long long requests;
static unsigned long long revision;
static unsigned long long presses;

void* memset(void* dst, int c, size_t n) {
  unsigned char* d = dst;
  while (n--) *d++ = (unsigned char)c;
  return dst;
}

void* memcpy(void* dst, const void* src, size_t n) {
  unsigned char* d = dst;
  const unsigned char* s = src;
  while (n--) *d++ = *s++;
  return dst;
}

EXPORT("_initialize") void initialize(void) {}
EXPORT("sonavel_abi_version") int abi_version(void) { return 1; }
EXPORT("sonavel_inbox_ptr") unsigned char* inbox_ptr(void) { return inbox; }
EXPORT("sonavel_outbox_ptr") unsigned char* outbox_ptr(void) { return outbox; }

static size_t length(const char* s) {
  size_t n = 0;
  while (s[n]) ++n;
  return n;
}

static long after(size_t n, const char* needle) {
  size_t k = length(needle);
  for (size_t i = 0; i + k <= n; ++i) {
    size_t j = 0;
    while (j < k && inbox[i + j] == (unsigned char)needle[j]) ++j;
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

static void logText(const char* s, size_t n) {
  if (eventsLen + n + 1 >= kLog) return;
  if (eventsLen) events[eventsLen++] = ',';
  memcpy(events + eventsLen, s, n);
  eventsLen += n;
}

// Copies the quoted value after `key` to `out` (at most `room` bytes).
static size_t copyAfter(size_t n, const char* key, char* out, size_t room) {
  long at = after(n, key);
  size_t k = 0;
  while (at >= 0 && (size_t)at < n && inbox[at] != '"' && k < room) out[k++] = (char)inbox[at++];
  return k;
}

static int effects;  // effects written in this turn (for the commas)

static size_t publishHead(size_t at, const char* id, const char* type) {
  if (effects++) at = puts_(at, ",");
  at = puts_(at, "{\"kind\":\"request\",\"requestID\":\"");
  at = putnum(at, ++requests);
  at = puts_(at,
             "\",\"service\":\"sonavel.ui\",\"major\":1,\"op\":\"ui.publish\",\"args\":{\"id\":\"");
  at = puts_(at, id);
  if (type) {
    at = puts_(at, "\",\"type\":\"");
    at = puts_(at, type);
  }
  at = puts_(at, "\",\"revision\":\"");
  at = putnum(at, ++revision);
  return puts_(at, "\",\"value\":");
}

static size_t publishRows(size_t at) {
  at = publishHead(at, "rows", "list.rows/1");
  at = puts_(at, "{\"rows\":[{\"id\":\"r1\",\"title\":\"");
  if (presses) {
    at = puts_(at, "Pressed ");
    at = putnum(at, presses);
  } else {
    at = puts_(at, "Radio One");
  }
  at = puts_(at, "\",\"subtitle\":\"Jazz\"},{\"id\":\"r2\",\"title\":\"Radio Two\",");
  return puts_(at, "\"subtitle\":\"News\"}]}}}");
}

// A video view under `id` playing `url` (refused unless the package's media
// policy allows the address; undeclared ids are refused too).
static size_t publishVideo(size_t at, const char* id, const char* url) {
  at = publishHead(at, id, "video.player/1");
  at = puts_(at, "{\"url\":\"");
  at = puts_(at, url);
  return puts_(at, "\",\"title\":\"Clip\",\"paused\":false}}}");
}

static size_t publishEvents(size_t at) {
  at = publishHead(at, "events", 0);
  at = puts_(at, "\"");
  at = put(at, events, eventsLen);
  return puts_(at, "\"}}");
}

EXPORT("sonavel_step") int step(unsigned n) {
  long id = after(n, "\"turnID\":\"");
  if (id < 0) return 0;
  size_t idLen = 0;
  while (inbox[id + idLen] != '"') ++idLen;
  effects = 0;
  size_t at = puts_(0, "{\"protocol\":1,\"kind\":\"turn.result\",\"turnID\":\"");
  at = put(at, inbox + id, idLen);
  at = puts_(at, "\",\"effects\":[");
  if (after(n, "\"kind\":\"started\"") >= 0) {
    at = publishRows(at);
    at = publishVideo(at, "clip", "https://media.example.org/clip.mp4");
    at = publishVideo(at, "clip", "https://elsewhere.example.org/clip.mp4");
    at = publishEvents(at);
  } else if (after(n, "\"kind\":\"window\"") >= 0) {
    if (after(n, "\"state\":\"open\"") >= 0) {
      logText("open", 4);
    } else {
      logText("closed", 6);
    }
    at = publishEvents(at);
  } else if (after(n, "\"kind\":\"ui.action\"") >= 0 && after(n, "\"action\":\"press\"") >= 0) {
    char entry[96] = "press:";
    size_t k = 6;
    k += copyAfter(n, "\"target\":\"", entry + k, 40);
    entry[k++] = '@';
    k += copyAfter(n, "\"revision\":\"", entry + k, 24);
    logText(entry, k);
    ++presses;
    at = publishRows(at);
    at = publishEvents(at);
  }
  return (int)puts_(at, "]}");
}
