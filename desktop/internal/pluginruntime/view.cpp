/*
 * Vets plugin view documents and decodes UI actions, both as methods of one Decoder that records a
 * refusal instead of returning it. CheckView parses the document, CheckViewValue picks the view
 * method by type, and that method walks the tree through ViewList, ViewID and UIText. Values read
 * after a refusal are not usable, so the methods ask Failed() before relying on what they read.
 * CheckView turns the recorded refusal into its result at the end.
 */
#include "pluginruntime/view.h"

#include <algorithm>
#include <charconv>
#include <cmath>

#include "base/utf8.h"
#include "pluginruntime/decoder.h"
#include "pluginruntime/error.h"

namespace sonavel::pluginruntime {

namespace {

// Reads the number from its source text and accepts it only if the whole text converts to a finite
// double. A null or non-number value also gives nullopt, so callers can pass the result of Get()
// unchecked. For example, 1e999 overflows in from_chars and comes back as nullopt.
std::optional<double> NumberValue(const Value* v) {
  const Number* n = v ? v->Num() : nullptr;
  if (!n) return std::nullopt;
  double d = 0;
  const char* end = n->Text.data() + n->Text.size();
  auto [p, ec] = std::from_chars(n->Text.data(), end, d);
  if (ec != std::errc() || p != end || !std::isfinite(d)) return std::nullopt;
  return d;
}

int Hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Every "%" is followed by two hex digits encoding a byte of 0x20 or above
// other than 0x7F.
bool VideoEscapes(std::string_view url) {
  for (size_t i = 0; i < url.size(); ++i) {
    if (url[i] != '%') continue;
    // The remaining length counts the percent sign itself, so three bytes are needed: in "a%4" the
    // sign at index 1 leaves 2, and the text is refused before url[i + 2] is read.
    if (url.size() - i < 3) return false;
    int hi = Hex(url[i + 1]), lo = Hex(url[i + 2]);
    if (hi < 0 || lo < 0) return false;
    int b = hi * 16 + lo;
    if (b < 0x20 || b == 0x7F) return false;
    i += 2;
  }
  return true;
}

bool Contains(const std::vector<std::string>& v, std::string_view s) {
  return std::find(v.begin(), v.end(), s) != v.end();
}

}  // namespace

bool UIText(std::string_view text) {
  return base::utf8::Valid(text) && Matches(Pattern::kUIText, text);
}

// Limits count characters, not bytes: 120 three-byte characters take 360 bytes and still fit a max
// of 120. Both ends are inclusive.
std::string Decoder::UIText(const Object& o, std::string_view key, size_t min, size_t max) {
  std::string s = Str(o, key, Pattern::kUIText);
  if (Failed()) return {};
  size_t n = Runes(s);
  if (n < min || n > max) F4();
  return s;
}

std::string Decoder::ViewID(const Object& o, std::string_view key) {
  std::string id = LocalID(o, key);
  if (Failed()) return {};
  if (id == "host" || id.starts_with("host-")) Fail("schema", "E10");
  return id;
}

// Every element is known to be an object once this returns non-null, which is why callers
// dereference Obj() without a test. After a refusal the result is null, so callers check Failed()
// first.
const Array* Decoder::ViewList(const Object& o, std::string_view key, size_t min, size_t max) {
  const Array* a = List(o, key);
  if (Failed()) return nullptr;
  bool ok = a->size() >= min && a->size() <= max &&
            std::all_of(a->begin(), a->end(), [](const Value& v) { return v.Obj() != nullptr; });
  if (!ok) {
    F4();
    return nullptr;
  }
  return a;
}

void Decoder::RowsView(const Value& v) {
  const Object* o = v.Obj();
  if (!Closed(o, {"rows"})) return;
  const Array* rows = ViewList(*o, "rows", 0, 32);
  if (Failed()) return;
  std::vector<std::string> ids;
  for (const Value& rv : *rows) {
    const Object& r = *rv.Obj();
    if (!Closed(&r, {"id", "title"}, {"subtitle", "value", "info"})) return;
    std::string id = ViewID(r, "id");
    UIText(r, "title", 1, 120);
    if (r.Get("subtitle")) UIText(r, "subtitle", 0, 200);
    if (r.Get("value")) UIText(r, "value", 0, 64);
    if (r.Get("info")) Bool(r, "info");
    if (Failed()) return;
    if (Contains(ids, id)) {
      Fail("schema", "E10");
      return;
    }
    ids.push_back(std::move(id));
  }
}

// The chosen value is read with LocalID, not ViewID, yet "host" is still refused: option ids go
// through ViewID, and the value has to equal one of them. That comparison waits until the loop has
// gathered all ids, because the value may name the last option.
void Decoder::Choice(const Object& w) {
  std::string value = LocalID(w, "value");
  const Array* options = ViewList(w, "options", 1, 16);
  if (Failed()) return;
  std::vector<std::string> ids, labels;
  for (const Value& ov : *options) {
    const Object& opt = *ov.Obj();
    if (!Closed(&opt, {"id", "label"})) return;
    std::string id = ViewID(opt, "id");
    std::string label = UIText(opt, "label", 1, 80);
    if (Failed()) return;
    if (Contains(ids, id) || Contains(labels, label)) {
      Fail("schema", "E10");
      return;
    }
    ids.push_back(std::move(id));
    labels.push_back(std::move(label));
  }
  if (!Contains(ids, value)) Fail("schema", "E10");
}

// The kind is read first because it decides which members are allowed; a button with a value is
// refused by its member set. The caller's id list spans the whole view, so a button and a text
// sharing the id "b" collide.
void Decoder::Widget(const Object& w, std::vector<std::string>& ids) {
  std::string kind = Str(w, "kind");
  if (Failed()) return;
  if (kind == "text") {
    if (!Closed(&w, {"id", "kind", "label", "value"})) return;
  } else if (kind == "button") {
    if (!Closed(&w, {"id", "kind", "label"})) return;
  } else if (kind == "choice") {
    if (!Closed(&w, {"id", "kind", "label", "value", "options"})) return;
  } else if (kind == "toggle") {
    if (!Closed(&w, {"id", "kind", "label", "value"})) return;
  } else {
    F4();
    return;
  }
  std::string id = ViewID(w, "id");
  UIText(w, "label", 1, 80);
  if (kind == "text") UIText(w, "value", 0, 256);
  if (kind == "toggle") Bool(w, "value");
  if (kind == "choice") Choice(w);
  if (Failed()) return;
  if (Contains(ids, id)) {
    Fail("schema", "E10");
    return;
  }
  ids.push_back(std::move(id));
}

void Decoder::WidgetsView(const Value& v) {
  const Object* o = v.Obj();
  if (!Closed(o, {"widgets"})) return;
  const Array* widgets = ViewList(*o, "widgets", 0, 16);
  if (Failed()) return;
  std::vector<std::string> ids;
  for (const Value& w : *widgets) {
    Widget(*w.Obj(), ids);
    if (Failed()) return;
  }
}

void Decoder::VideoView(const Value& v) {
  const Object* o = v.Obj();
  if (!Closed(o, {"url", "title", "paused"}, {"startAt", "rate", "previous", "next"})) return;
  std::string url = Str(*o, "url", Pattern::kVideoURL);
  if (!Failed() && url.size() > 2048) F4();
  UIText(*o, "title", 0, 120);
  Bool(*o, "paused");
  if (o->Get("startAt")) Integer(*o, "startAt", 0, 86400);
  if (o->Get("rate") && !Failed()) {
    std::optional<double> r = NumberValue(o->Get("rate"));
    if (!r || *r < 0.25 || *r > 4) F4();
  }
  if (o->Get("previous")) Bool(*o, "previous");
  if (o->Get("next")) Bool(*o, "next");
  if (Failed()) return;
  // Runs only when nothing else was refused, so a bad escape is reported only for an otherwise
  // valid view.
  if (!VideoEscapes(url)) Fail("schema", "H8");
}

void Decoder::UIAction(const Object& o, Event& e) {
  if (!Closed(&o, {"kind", "id", "revision", "target", "action"}, {"value"})) return;
  e.ActionID = LocalID(o, "id");
  e.Revision = Counter(o, "revision");
  e.Target = LocalID(o, "target");
  e.Action = Str(o, "action");
  if (Failed()) return;
  const std::string& a = e.Action;
  const Value* value = o.Get("value");
  bool self = e.Target == e.ActionID;
  if (a == "press") {
    if (value) F4();
  } else if (a == "text") {
    if (value)
      e.ActionText = UIText(o, "value", 0, 256);
    else
      F4();
  } else if (a == "toggle") {
    e.ActionBool = Bool(o, "value");
  } else if (a == "choose") {
    e.ActionText = LocalID(o, "value");
  } else if (a == "previous" || a == "next" || a == "playing" || a == "paused" || a == "ended" ||
             a == "failed") {
    // The value is judged before the target here, so "ended" with a value on another target gives
    // F4, not H10. The rate and progress branches test the target first: rate 9 on "row1" gives
    // H10.
    if (value) {
      F4();
    } else if (!self) {
      Fail("schema", "H10");
    }
  } else if (a == "rate") {
    if (!self) {
      Fail("schema", "H10");
      return;
    }
    std::optional<double> r = NumberValue(value);
    if (!r || *r < 0.25 || *r > 4) {
      F4();
      return;
    }
    e.ActionRate = *r;
  } else if (a == "progress") {
    if (!self) {
      Fail("schema", "H10");
      return;
    }
    const Object* p = value ? value->Obj() : nullptr;
    if (!Closed(p, {"position", "duration"})) return;
    e.ProgressPosition = Integer(*p, "position", 0, 864000);
    e.ProgressDuration = Integer(*p, "duration", 0, 864000);
    if (Failed()) return;
    // A duration of 0 skips the comparison: position 100 passes with duration 0 but is refused
    // with duration 50. A position equal to the duration passes.
    if (e.ProgressDuration >= 1 && e.ProgressPosition > e.ProgressDuration) {
      Fail("schema", "H14");
    }
  } else {
    F4();
  }
}

void CheckViewValue(Decoder& d, std::string_view type, const Value& v) {
  if (type == "list.rows/1") {
    d.RowsView(v);
  } else if (type == "widgets/1") {
    d.WidgetsView(v);
  } else if (type == "video.player/1") {
    d.VideoView(v);
  } else {
    d.F4();
  }
}

base::Result<void> CheckView(std::string_view type, std::string_view document) {
  SONAVEL_ASSIGN_OR_RETURN(Value v, ParseBounded(document));
  Decoder d;
  CheckViewValue(d, type, v);
  if (d.Failed()) return d.Err();
  return base::Ok();
}

}  // namespace sonavel::pluginruntime
