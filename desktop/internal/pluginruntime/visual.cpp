/*
 * Writes visual frames as compact JSON and reads frames and draw lists from parsed trees. Reading
 * goes first through CheckVisualTree, which bounds the size and refuses certain names and number
 * spellings anywhere in the tree, and only then through a typed read with VReader. Frames are held
 * to ValidFrame in both directions, so the encoder and the reader follow the same ranges. Draw
 * lists must in addition carry the sequence number the caller expects.
 */
#include "pluginruntime/visual.h"

#include <algorithm>
#include <charconv>

#include "pluginruntime/decoder.h"
#include "pluginruntime/error.h"

namespace sonavel::pluginruntime {

namespace {

// Matched as whole, case-sensitive keys at any depth, so one of these names refuses the tree even
// inside an object that no typed read would look at.
constexpr std::string_view kRefusedNames[] = {
    "generation", "principal", "package",    "packageID", "station", "track",
    "title",      "artist",    "url",        "text",      "label",   "pcm",
    "waveform",   "samples",   "sampleRate", "wallClock", "locale"};

constexpr std::string_view kShapeKeys[] = {"kind", "x",     "y",     "r",   "hue",
                                           "sat",  "light", "alpha", "soft"};

bool Within(int64_t v, int64_t lo, int64_t hi) { return v >= lo && v <= hi; }

size_t StringSize(std::string_view s) {
  size_t n = 2;
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    if (c == '"' || c == '\\' || c == 8 || c == 9 || c == 10 || c == 12 || c == 13) {
      n += 2;
    } else if (c < 32) {
      n += 6;
    } else {
      n += 1;  // parsed strings are valid UTF-8: a sequence counts its own bytes
    }
  }
  return n;
}

// Adds the compact size of `v` to `total`; false as soon as it passes `limit`.
bool CompactSize(const Value& v, size_t limit, size_t& total) {
  if (v.IsNull()) {
    total += 4;
  } else if (const bool* b = v.Bool()) {
    total += *b ? 4 : 5;
  } else if (const Number* n = v.Num()) {
    total += n->Text.size();
  } else if (const std::string* s = v.String()) {
    total += StringSize(*s);
  } else if (const Array* a = v.List()) {
    // Two brackets plus the commas between elements: [1,2,3] adds 4 here and 3 in the loop, 7 in
    // all. The empty case is separate because size() - 1 would wrap around for an unsigned 0.
    total += 2 + (a->empty() ? 0 : a->size() - 1);
    for (const Value& e : *a) {
      // Testing the total before each descent ends the walk soon after the limit is passed, so a
      // huge tree is not measured to its end.
      if (total > limit || !CompactSize(e, limit, total)) return false;
    }
  } else if (const Object* o = v.Obj()) {
    total += 2 + (o->Members.empty() ? 0 : o->Members.size() - 1);
    for (const Member& m : o->Members) {
      total += StringSize(m.Key) + 1;
      if (total > limit || !CompactSize(m.Val, limit, total)) return false;
    }
  }
  return total <= limit;
}

// An empty Error means no finding, so the conditions below are true only for a refusal. The walk
// is depth first in document order, and a member's name is judged before its value. The rule
// passed in labels number faults; refused names always give V9.
base::Error VisualTokens(const Value& v, const char* rule) {
  if (const Object* o = v.Obj()) {
    for (const Member& m : o->Members) {
      if (std::find(std::begin(kRefusedNames), std::end(kRefusedNames), m.Key) !=
          std::end(kRefusedNames)) {
        return Refusal("schema", "V9");
      }
      if (base::Error e = VisualTokens(m.Val, rule)) return e;
    }
  } else if (const Array* a = v.List()) {
    for (const Value& e : *a) {
      if (base::Error err = VisualTokens(e, rule)) return err;
    }
  } else if (const Number* n = v.Num()) {
    const std::string& t = n->Text;
    // Judges the spelling, not the value: 1.0 and 1e3 are refused although both are whole numbers,
    // and so is -0.
    if (t == "-0" || t.find_first_of(".eE") != std::string::npos) {
      return Refusal("non-integer", rule);
    }
  }
  return {};
}

base::Error CheckVisualTree(const Value& v, size_t limit, const char* rule) {
  size_t total = 0;
  if (!CompactSize(v, limit, total)) return Refusal("too-large", rule);
  return VisualTokens(v, rule);
}

// Reads typed members of one object; a failed read clears `ok` and yields 0,
// so a record is read whole and judged once.
class VReader {
 public:
  // A null object, as Obj() gives for a value of another type, starts the reader as failed, and
  // the reads then return before they touch o_.
  explicit VReader(const Object* o) : o_(o), ok(o != nullptr) {}

  // Exactly these keys, each once (the parser already refuses repeats).
  template <size_t N>
  void Exactly(const std::string_view (&keys)[N], size_t optionalTail = 0) {
    if (!ok) return;
    size_t present = 0;
    for (size_t i = 0; i < N; ++i) {
      // The last optionalTail keys may be absent. With kDrawKeys and a tail of 1, "seq" and
      // "shapes" are required and "background" is not.
      if (o_->Get(keys[i])) {
        ++present;
      } else if (i < N - optionalTail) {
        ok = false;
      }
    }
    // Catches unknown keys by count: the members seq, shapes and foo give present 2 against 3
    // members.
    if (present != o_->Members.size()) ok = false;
  }
  int64_t Integer(std::string_view key, int64_t lo, int64_t hi) {
    if (!ok) return 0;
    const Value* v = o_->Get(key);
    std::optional<int64_t> x = v ? IsInteger(*v) : std::nullopt;
    if (!x || !Within(*x, lo, hi)) return Fault();
    return *x;
  }
  uint64_t Counter(std::string_view key) {
    if (!ok) return 0;
    const Value* v = o_->Get(key);
    const std::string* s = v ? v->String() : nullptr;
    std::optional<CounterValue> c = s ? ParseCounter(*s) : std::nullopt;
    if (!c || c->overflow) return Fault();
    return c->value;
  }
  bool Bool(std::string_view key) {
    if (!ok) return false;
    const Value* v = o_->Get(key);
    const bool* b = v ? v->Bool() : nullptr;
    if (!b) return Fault();
    return *b;
  }
  const Value* Get(std::string_view key) const { return ok ? o_->Get(key) : nullptr; }
  // The 0 converts to the return type of the read that failed, which gives false in Bool.
  int Fault() {
    ok = false;
    return 0;
  }

 private:
  const Object* o_;

 public:
  bool ok;
};

constexpr std::string_view kFrameKeys[] = {
    "seq",  "t",   "rate",   "aspect",   "live",  "reducedMotion", "loudness", "peak",
    "bass", "mid", "treble", "centroid", "onset", "onsetStrength", "spectrum"};

bool FrameFromTree(const Value& tree, VisualFrame& f) {
  VReader r(tree.Obj());
  r.Exactly(kFrameKeys);
  f.Seq = r.Counter("seq");
  f.T = r.Integer("t", 0, 2147483647);
  // A first, wider bound: a rate of 12 passes here and is refused by ValidFrame, which accepts
  // only 10, 15, 20 and 30.
  f.Rate = static_cast<int>(r.Integer("rate", 10, 30));
  f.Aspect = static_cast<int>(r.Integer("aspect", 250, 4000));
  f.Live = r.Bool("live");
  f.ReducedMotion = r.Bool("reducedMotion");
  f.Loudness = static_cast<int>(r.Integer("loudness", 0, 1000));
  f.Peak = static_cast<int>(r.Integer("peak", 0, 1000));
  f.Bass = static_cast<int>(r.Integer("bass", 0, 1000));
  f.Mid = static_cast<int>(r.Integer("mid", 0, 1000));
  f.Treble = static_cast<int>(r.Integer("treble", 0, 1000));
  f.Centroid = static_cast<int>(r.Integer("centroid", 0, 1000));
  f.Onset = r.Bool("onset");
  f.OnsetStrength = static_cast<int>(r.Integer("onsetStrength", 0, 1000));
  const Value* sv = r.Get("spectrum");
  const Array* bins = sv ? sv->List() : nullptr;
  // Also the exit for earlier failures: once a read has failed, Get() returns null and bins is
  // null too.
  if (!bins || bins->size() != 64) return false;
  for (size_t i = 0; i < 64; ++i) {
    std::optional<int64_t> x = IsInteger((*bins)[i]);
    if (!x || !Within(*x, 0, 1000)) return false;
    f.Spectrum[i] = static_cast<int>(*x);
  }
  return r.ok && ValidFrame(f);
}

bool ValidShape(const Shape& s) {
  // Only a blob may be soft: a circle with soft 20 is refused even though 20 lies in the range.
  return (s.Kind == ShapeKind::kBlob || s.Soft == 0) && Within(s.X, 0, 10000) &&
         Within(s.Y, 0, 10000) && Within(s.R, 0, 5000) && Within(s.Hue, 0, 359) &&
         Within(s.Sat, 0, 100) && Within(s.Light, 0, 100) && Within(s.Alpha, 0, 100) &&
         Within(s.Soft, 0, 100);
}

bool ShapeFromTree(const Value& v, Shape& s) {
  VReader r(v.Obj());
  r.Exactly(kShapeKeys);
  const Value* kv = r.Get("kind");
  const std::string* kind = kv ? kv->String() : nullptr;
  if (!kind) return false;
  if (*kind == "blob") {
    s.Kind = ShapeKind::kBlob;
  } else if (*kind == "circle") {
    s.Kind = ShapeKind::kCircle;
  } else {
    return false;
  }
  s.X = static_cast<int>(r.Integer("x", 0, 10000));
  s.Y = static_cast<int>(r.Integer("y", 0, 10000));
  s.R = static_cast<int>(r.Integer("r", 0, 5000));
  s.Hue = static_cast<int>(r.Integer("hue", 0, 359));
  s.Sat = static_cast<int>(r.Integer("sat", 0, 100));
  s.Light = static_cast<int>(r.Integer("light", 0, 100));
  s.Alpha = static_cast<int>(r.Integer("alpha", 0, 100));
  s.Soft = static_cast<int>(r.Integer("soft", 0, 100));
  return r.ok && ValidShape(s);
}

constexpr std::string_view kDrawKeys[] = {"seq", "shapes", "background"};
constexpr std::string_view kHSLKeys[] = {"hue", "sat", "light"};

bool DrawFromTree(const Value& tree, DrawList& d) {
  VReader r(tree.Obj());
  r.Exactly(kDrawKeys, 1);
  d.Seq = r.Counter("seq");
  // Must stay before the unchecked dereference of Get("shapes") below: with ok still true, Exactly
  // has shown that the member exists, whereas a failed reader would return null.
  if (!r.ok) return false;
  if (const Value* bg = r.Get("background")) {
    VReader h(bg->Obj());
    h.Exactly(kHSLKeys);
    HSL c;
    c.Hue = static_cast<int>(h.Integer("hue", 0, 359));
    c.Sat = static_cast<int>(h.Integer("sat", 0, 100));
    c.Light = static_cast<int>(h.Integer("light", 0, 100));
    if (!h.ok) return false;
    d.Background = c;
  }
  const Array* shapes = r.Get("shapes")->List();
  if (!shapes || shapes->size() > kMaxShapes) return false;
  d.Shapes.resize(shapes->size());
  for (size_t i = 0; i < shapes->size(); ++i) {
    if (!ShapeFromTree((*shapes)[i], d.Shapes[i])) return false;
  }
  return true;
}

void AppendInt(std::string& out, int64_t v) {
  // An int64_t needs at most 20 characters, a sign and 19 digits, so the conversion cannot run out
  // of room and ec needs no test.
  char buf[24];
  auto [p, ec] = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, p);
}

// Starts with a comma, so it fits only after a first member, and writes the key unescaped, so the
// key must be plain text.
void AppendMember(std::string& out, std::string_view key, int64_t v) {
  out += ",\"";
  out += key;
  out += "\":";
  AppendInt(out, v);
}

void AppendMember(std::string& out, std::string_view key, bool v) {
  out += ",\"";
  out += key;
  out += v ? "\":true" : "\":false";
}

}  // namespace

bool ValidFrame(const VisualFrame& f) noexcept {
  if (f.Seq == 0 || f.Seq > kMaxCounter || !Within(f.T, 0, 2147483647)) return false;
  if (f.Rate != 10 && f.Rate != 15 && f.Rate != 20 && f.Rate != 30) return false;
  if (!Within(f.Aspect, 250, 4000)) return false;
  for (int level : {f.Loudness, f.Peak, f.Bass, f.Mid, f.Treble, f.Centroid, f.OnsetStrength}) {
    if (!Within(level, 0, 1000)) return false;
  }
  if (!f.Onset && f.OnsetStrength != 0) return false;
  return std::all_of(f.Spectrum.begin(), f.Spectrum.end(),
                     [](int v) { return Within(v, 0, 1000); });
}

base::Result<std::string> EncodeVisualFrame(const VisualFrame& f) {
  if (!ValidFrame(f)) return Refusal("schema", "V3");
  std::string out;
  out.reserve(512);
  out += "{\"seq\":\"";
  AppendInt(out, static_cast<int64_t>(f.Seq));
  out += '"';
  AppendMember(out, "t", f.T);
  // The int64_t{} is needed because an int converts equally well to int64_t and to bool, which
  // would make the AppendMember call ambiguous.
  AppendMember(out, "rate", int64_t{f.Rate});
  AppendMember(out, "aspect", int64_t{f.Aspect});
  AppendMember(out, "live", f.Live);
  AppendMember(out, "reducedMotion", f.ReducedMotion);
  AppendMember(out, "loudness", int64_t{f.Loudness});
  AppendMember(out, "peak", int64_t{f.Peak});
  AppendMember(out, "bass", int64_t{f.Bass});
  AppendMember(out, "mid", int64_t{f.Mid});
  AppendMember(out, "treble", int64_t{f.Treble});
  AppendMember(out, "centroid", int64_t{f.Centroid});
  AppendMember(out, "onset", f.Onset);
  AppendMember(out, "onsetStrength", int64_t{f.OnsetStrength});
  out += ",\"spectrum\":[";
  for (size_t i = 0; i < f.Spectrum.size(); ++i) {
    if (i) out += ',';
    AppendInt(out, f.Spectrum[i]);
  }
  out += "]}";
  if (out.size() > kVisualFrameMaxBytes) return Refusal("too-large", "V3");
  return out;
}

base::Result<VisualFrame> visualFrameFromTree(const Value& tree) {
  if (base::Error e = CheckVisualTree(tree, kVisualFrameMaxBytes, "V3")) return e;
  VisualFrame f;
  if (!FrameFromTree(tree, f)) return Refusal("schema", "V3");
  return f;
}

base::Result<DrawList> DrawListFromTree(const Value& tree, uint64_t expected) {
  if (base::Error e = CheckVisualTree(tree, kDrawListMaxBytes, "V4")) return e;
  DrawList d;
  if (!DrawFromTree(tree, d)) return Refusal("schema", "V4");
  // Compared last, so V5 means a well-formed list with the wrong number; malformed input gets one
  // of the earlier refusals.
  if (d.Seq != expected) return Refusal("sequence", "V5");
  return d;
}

}  // namespace sonavel::pluginruntime
