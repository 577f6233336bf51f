// A test plugin that asks the network through its run's broker. At its
// start and at each opening of its window it requests each granted
// endpoint, "hello" then "inside", once; it logs under the string "events"
// what came back: "<endpoint>:<status>" for an answer, "<endpoint>:<error
// code>" for a refusal, and "open" or "closed" for its window.
#include "ext_log.h"

static u64 hello, inside;  // the requests waiting for their answers

void module_init(void) { hello = inside = 0; }

static void ask(turn* t) {
  hello = g_effect(t, "sonavel.network", "network.request",
                   g_cstr("{\"endpoint\":\"hello\",\"query\":{}}"));
  inside = g_effect(t, "sonavel.network", "network.request",
                    g_cstr("{\"endpoint\":\"inside\",\"query\":{}}"));
}

// "<name>:<status>" or "<name>:<code>".
static void heard(const char* name, const jv* event) {
  buf b = g_buf(128);
  b_raw(&b, name);
  b_raw(&b, ":");
  const jv* result = g_get(event, "result");
  const jv* error = g_get(event, "error");
  if (result) {
    b_u64(&b, g_u64(g_get(result, "status")));
  } else if (error) {
    str code = g_text(g_get(error, "code"));
    b_bytes(&b, code.p, code.n);
  }
  log_add(b_text(&b));
}

void module_event(turn* t, const jv* event) {
  const jv* kind = g_get(event, "kind");
  if (g_is(kind, "started")) {
    ask(t);
    log_publish(t);
  } else if (log_window(event)) {
    if (g_is(g_get(event, "state"), "open")) ask(t);
    log_publish(t);
  } else if (g_is(kind, "request.completed")) {
    u64 id = g_u64(g_get(event, "requestID"));
    if (id == hello || id == inside) {
      heard(id == hello ? "hello" : "inside", event);
      log_publish(t);
    }
  }
}
