/*
 * Keeps a bounded, comma-separated log in static memory and publishes the whole of it under a
 * revision that rises with each publish.
 */
#include "ext_log.h"

enum { kLog = 4096 };

static char entries[kLog];
static size_t used;
static u64 revision;

void log_add(str entry) {
  /* The extra 1 covers the comma, and an entry that does not fit is dropped whole. */
  if (used + entry.n + 1 >= kLog) return;
  if (used) entries[used++] = ',';
  memcpy(entries + used, entry.p, entry.n);
  used += entry.n;
}

void log_publish(turn* t) {
  buf b = g_buf(kLog + 128);
  b_raw(&b, "{\"id\":\"events\",\"revision\":\"");
  b_u64(&b, ++revision);
  b_raw(&b, "\",\"value\":");
  str text = {entries, used};
  b_str(&b, text);
  b_raw(&b, "}");
  g_effect(t, "sonavel.ui", "ui.publish", b_text(&b));
}

int log_window(const jv* event) {
  if (!g_is(g_get(event, "kind"), "window")) return 0;
  log_add(g_cstr(g_is(g_get(event, "state"), "open") ? "open" : "closed"));
  return 1;
}
