// A test plugin with a window and a video. At its start it publishes the
// video view "clip", the MP4 copy https://media.example.org/clip.mp4, and
// the video view "stream", the HLS copy at /hls/index.m3u8 of that host (a
// package declares one of the two; the other publish is refused). It logs
// under the string "events" "open" and "closed" for its window and the
// video reports it hears ("playing", "paused", "ended", "failed"; progress
// and rate are left out).
#include "ext_log.h"

void module_init(void) {}

static void video(turn* t, const char* id, const char* url) {
  buf b = g_buf(512);
  b_raw(&b, "{\"id\":\"");
  b_raw(&b, id);
  b_raw(&b, "\",\"type\":\"video.player/1\",\"revision\":\"1\",\"value\":{\"url\":\"");
  b_raw(&b, url);
  b_raw(&b, "\",\"title\":\"Clip\",\"paused\":false}}");
  g_effect(t, "sonavel.ui", "ui.publish", b_text(&b));
}

void module_event(turn* t, const jv* event) {
  const jv* kind = g_get(event, "kind");
  if (g_is(kind, "started")) {
    video(t, "clip", "https://media.example.org/clip.mp4");
    video(t, "stream", "https://media.example.org/hls/index.m3u8");
    log_publish(t);
  } else if (log_window(event)) {
    log_publish(t);
  } else if (g_is(kind, "ui.action")) {
    str action = g_text(g_get(event, "action"));
    if (g_eqc(action, "playing") || g_eqc(action, "paused") || g_eqc(action, "ended") ||
        g_eqc(action, "failed")) {
      log_add(action);
      log_publish(t);
    }
  }
}
