// Step 6 of the strict reader: the parsed value into the records, member by
// member in document order, with the matching rules of general record
// decoders (exact key, else a key equal under case folding; a later member
// overwrites an earlier one for the same field), and the readers of the two
// polymorphic records Value and Text.
#include "skin/json.h"

#include <limits>

#include "base/format.h"
#include "base/json/number.h"
#include "base/json/scan.h"
#include "base/unicode/case.h"
#include "skin/overrides.h"

namespace sonavel::skin {

namespace {

namespace json = base::json;
using JV = json::Value;

std::string kindName(JV v) {
  switch (v.Kind()) {
    case json::ValueKind::kNull:
      return "null";
    case json::ValueKind::kBool:
      return "bool";
    case json::ValueKind::kNumber:
      return "number";
    case json::ValueKind::kString:
      return "string";
    case json::ValueKind::kArray:
      return "array";
    case json::ValueKind::kObject:
      return "object";
  }
  return "value";
}

// Quotes a number's raw text but only the kind of other values: 300 reads "number 300", any string
// just "string". An empty where means the value is the root, which has no field to name.
base::Error typeError(JV v, const std::string& where, std::string_view type) {
  std::string what = kindName(v);
  if (v.IsNumber()) {
    what += ' ';
    what += v.Raw();
  }
  if (where.empty()) {
    return base::Error::New(
        fmt::format("json: cannot unmarshal {} into value of type {}", what, type));
  }
  return base::Error::New(fmt::format("json: cannot unmarshal {} into field {} of type {}", what,
                                      base::Quote(where), type));
}

// Builds the member path of an error: "theme" and "tokens" give "theme.tokens", and the empty path
// of the root gives the bare name.
std::string join(const std::string& where, std::string_view name) {
  return where.empty() ? std::string(name) : where + "." + std::string(name);
}

// Copies a JSON value of any kind without judging it. Arrays are kept twice, as raw text and as
// converted items; an object keeps only its raw text, so its members have to be parsed again by
// whoever needs them.
Any anyOf(JV v) {
  Any a;
  switch (v.Kind()) {
    case json::ValueKind::kNull:
      a.kind = Any::Kind::kNull;
      break;
    case json::ValueKind::kBool:
      a.kind = Any::Kind::kBool;
      a.Bool = v.Bool();
      break;
    case json::ValueKind::kNumber:
      a.kind = Any::Kind::kNumber;
      // The digits stay as text, so no precision is lost and no range error can arise here.
      a.Text = std::string(v.Raw());
      break;
    case json::ValueKind::kString:
      a.kind = Any::Kind::kString;
      a.Text = std::string(v.String());
      break;
    case json::ValueKind::kArray:
      a.kind = Any::Kind::kArray;
      a.Text = std::string(v.Raw());
      for (JV e : v.Elements()) a.Items.push_back(anyOf(e));
      break;
    case json::ValueKind::kObject:
      a.kind = Any::Kind::kObject;
      a.Text = std::string(v.Raw());
      break;
  }
  return a;
}

base::Result<Value> valueOf(JV v) {
  // Every object is taken for a binding, so a Value literal can be a scalar, null or an array but
  // not itself an object: {"bind":"x"} sets Bind and {"a":1} fails.
  if (!v.IsObject()) return Value{.Literal = anyOf(v)};
  if (v.Size() != 1) return base::Error::New("binding object must have exactly one member");
  json::Member m = v.MemberAt(0);
  if (!m.Val.IsString() && !m.Val.IsNull()) {
    return base::Error::New(fmt::format("{} must be a string", m.Name()));
  }
  Value out;
  const std::string s(m.Val.String());  // null reads as the empty text
  // Binding names match exactly, without the case folding that record keys get: "Bind" is unknown.
  if (m.Name() == "bind") {
    out.Bind = s;
  } else if (m.Name() == "event") {
    out.Event = s;
  } else if (m.Name() == "token") {
    out.Token = s;
  } else {
    return base::Error::New(fmt::format("unknown binding {}", base::Quote(m.Name())));
  }
  return out;
}

// A plain string becomes Literal and may be empty; {"string":"k"} becomes Key and may not. null
// and {} both end at the empty-key error.
base::Result<Text> textOf(JV v, const std::string& where) {
  if (v.IsString()) return Text{.Literal = std::string(v.String())};
  Text out;
  if (v.IsObject()) {
    for (json::Member m : v.Members()) {
      if (m.Name() != "string" && !base::unicode::EqualFold(m.Name(), "string")) {
        return base::Error::New(fmt::format("json: unknown field {}", base::Quote(m.Name())));
      }
      // The name is checked first, so an unknown member fails even when its value is null. A null
      // "string" is skipped and leaves the key of an earlier one in place.
      if (m.Val.IsNull()) continue;
      if (!m.Val.IsString()) return typeError(m.Val, join(where, "string"), "string");
      out.Key = std::string(m.Val.String());
    }
  } else if (!v.IsNull()) {
    return typeError(v, where, "text");
  }
  if (out.Key.empty()) return base::Error::New("text key is empty");
  return out;
}

// ---- the field tables ----
//
// fields(record, f) calls f(name, member) for every JSON key of the record.

template <class F>
void fields(Dependency& r, F&& f) {
  // The names listed in these tables are all the reader accepts: a member without its line is
  // reported as an unknown field. f receives each member by reference with its own type, so it has
  // to be a generic callable.
  f("id", r.id);
  f("range", r.range);
}
template <class F>
void fields(Uses& r, F&& f) {
  f("data", r.data);
  f("commands", r.commands);
  f("widgets", r.widgets);
  f("pages", r.pages);
  f("windows", r.windows);
  f("themes", r.themes);
  f("icons", r.icons);
}
template <class F>
void fields(Contributions& r, F&& f) {
  f("skins", r.skins);
  f("widgets", r.widgets);
  f("pages", r.pages);
  f("windows", r.windows);
}
template <class F>
void fields(Property& r, F&& f) {
  f("name", r.name);
  f("type", r.type);
  // default, enum and, in Effect, while are C++ keywords, hence the underscore on the members; the
  // JSON key stays bare.
  f("default", r.default_);
  f("min", r.min);
  f("max", r.max);
  f("enum", r.enum_);
}
template <class F>
void fields(Manifest& r, F&& f) {
  // No key is mandatory at this stage: a manifest without an id decodes, and the member keeps its
  // default. Presence can only be checked on the decoded record.
  f("schemaVersion", r.schemaVersion);
  f("id", r.id);
  f("version", r.version);
  f("revision", r.revision);
  f("pluginAPI", r.pluginAPI);
  f("minAppVersion", r.minAppVersion);
  f("name", r.name);
  f("description", r.description);
  f("publisher", r.publisher);
  f("license", r.license);
  f("capabilities", r.capabilities);
  f("dependencies", r.dependencies);
  f("uses", r.uses);
  f("contributions", r.contributions);
  f("defaultPreset", r.defaultPreset);
  f("settings", r.settings);
  f("aliases", r.aliases);
}
template <class F>
void fields(Size& r, F&& f) {
  f("width", r.width);
  f("height", r.height);
}
template <class F>
void fields(Theme& r, F&& f) {
  f("extends", r.extends);
  f("tokens", r.tokens);
}
template <class F>
void fields(Preset& r, F&& f) {
  f("id", r.id);
  f("pages", r.pages);
}
template <class F>
void fields(Surface& r, F&& f) {
  f("schemaVersion", r.schemaVersion);
  f("pluginAPI", r.pluginAPI);
  f("id", r.id);
  f("kind", r.kind);
  f("singleton", r.singleton);
  f("homePage", r.homePage);
  f("allowedPages", r.allowedPages);
  f("title", r.title);
  f("initialSize", r.initialSize);
  f("minSize", r.minSize);
  f("resizable", r.resizable);
  f("stateKey", r.stateKey);
  f("background", r.background);
  f("closePolicy", r.closePolicy);
}
template <class F>
void fields(SkinDocument& r, F&& f) {
  f("schemaVersion", r.schemaVersion);
  f("id", r.id);
  f("pluginAPI", r.pluginAPI);
  f("theme", r.theme);
  f("surfaces", r.surfaces);
  f("presets", r.presets);
}
template <class F>
void fields(Dimension& r, F&& f) {
  f("kind", r.kind);
  f("value", r.value);
  f("weight", r.weight);
  // min and max tell absent from 0, because the layout clamps only by those that are set: a max of
  // 0 forces size 0, while null or no key sets no limit.
  f("min", r.min);
  f("max", r.max);
}
template <class F>
void fields(Anchor& r, F&& f) {
  // An edge left out differs from an edge of 0: with left absent, right places the box from the
  // far side; with left 0 it starts at the inner box's edge.
  f("left", r.left);
  f("top", r.top);
  f("right", r.right);
  f("bottom", r.bottom);
  f("width", r.width);
  f("height", r.height);
}
template <class F>
void fields(GradientStop& r, F&& f) {
  f("at", r.at);
  f("color", r.color);
}
template <class F>
void fields(Gradient& r, F&& f) {
  f("kind", r.kind);
  f("angle", r.angle);
  f("stops", r.stops);
}
template <class F>
void fields(Fill& r, F&& f) {
  f("color", r.color);
  f("gradient", r.gradient);
}
template <class F>
void fields(Border& r, F&& f) {
  f("width", r.width);
  f("color", r.color);
}
template <class F>
void fields(Shadow& r, F&& f) {
  f("x", r.x);
  f("y", r.y);
  f("blur", r.blur);
  f("spread", r.spread);
  f("color", r.color);
  f("inset", r.inset);
}
template <class F>
void fields(TextStyle& r, F&& f) {
  f("font", r.font);
  f("size", r.size);
  f("weight", r.weight);
  f("color", r.color);
  f("letterSpacing", r.letterSpacing);
  f("lineHeight", r.lineHeight);
  f("align", r.align);
}
template <class F>
void fields(SurfaceStyle& r, F&& f) {
  f("fill", r.fill);
  f("border", r.border);
  f("shadow", r.shadow);
  f("opacity", r.opacity);
}
template <class F>
void fields(StateStyles& r, F&& f) {
  f("hover", r.hover);
  f("pressed", r.pressed);
  f("focus", r.focus);
  f("disabled", r.disabled);
}
template <class F>
void fields(Effect& r, F&& f) {
  f("kind", r.kind);
  f("trigger", r.trigger);
  f("opacity", r.opacity);
  f("x", r.x);
  f("y", r.y);
  f("scale", r.scale);
  f("degrees", r.degrees);
  f("radius", r.radius);
  f("duration", r.duration);
  f("easing", r.easing);
  f("direction", r.direction);
  f("color", r.color);
  f("stops", r.stops);
  f("period", r.period);
  f("while", r.while_);
}
template <class F>
void fields(Action& r, F&& f) {
  f("action", r.action);
  f("id", r.id);
  f("args", r.args);
  f("page", r.page);
  f("window", r.window);
  f("key", r.key);
  f("value", r.value);
}
template <class F>
void fields(Tab& r, F&& f) {
  f("id", r.id);
  f("label", r.label);
  f("root", r.root);
}
template <class F>
void fields(Node& r, F&& f) {
  // One table serves every node type, so a key that means nothing for the given type still
  // decodes, such as columns on a spacer.
  f("type", r.type);
  f("id", r.id);
  f("widget", r.widget);
  f("children", r.children);
  f("width", r.width);
  f("height", r.height);
  f("gap", r.gap);
  // Any number of entries decodes; nodePadding applies them only when there are exactly four.
  f("padding", r.padding);
  f("mainAlign", r.mainAlign);
  f("crossAlign", r.crossAlign);
  f("rows", r.rows);
  f("columns", r.columns);
  f("layout", r.layout);
  f("anchor", r.anchor);
  f("clip", r.clip);
  f("radius", r.radius);
  f("when", r.when);
  f("enabledWhen", r.enabledWhen);
  // Read by textOf, so an explicit null is an error here, while null for width just means no
  // width.
  f("text", r.text);
  f("label", r.label);
  f("description", r.description);
  f("asset", r.asset);
  f("icon", r.icon);
  f("fit", r.fit);
  f("style", r.style);
  f("role", r.role);
  f("min", r.min);
  f("max", r.max);
  f("value", r.value);
  f("source", r.source);
  f("onPress", r.onPress);
  f("onChange", r.onChange);
  f("allowed", r.allowed);
  f("minChildren", r.minChildren);
  f("maxChildren", r.maxChildren);
  f("allowAdd", r.allowAdd);
  f("allowRemove", r.allowRemove);
  f("allowReorder", r.allowReorder);
  f("allowReplace", r.allowReplace);
  f("empty", r.empty);
  f("focusOrder", r.focusOrder);
  f("properties", r.properties);
  f("effects", r.effects);
  f("tabs", r.tabs);
  f("fill", r.fill);
  f("border", r.border);
  f("shadow", r.shadow);
  f("textStyle", r.textStyle);
  f("states", r.states);
}
template <class F>
void fields(PageVariant& r, F&& f) {
  f("name", r.name);
  f("when", r.when);
  f("root", r.root);
}
template <class F>
void fields(PageDocument& r, F&& f) {
  f("schemaVersion", r.schemaVersion);
  f("id", r.id);
  f("pluginAPI", r.pluginAPI);
  f("title", r.title);
  f("variants", r.variants);
}
template <class F>
void fields(WidgetDocument& r, F&& f) {
  f("schemaVersion", r.schemaVersion);
  f("id", r.id);
  f("pluginAPI", r.pluginAPI);
  f("properties", r.properties);
  f("root", r.root);
}
template <class F>
void fields(MenuItem& r, F&& f) {
  f("id", r.id);
  f("parent", r.parent);
  f("label", r.label);
  f("action", r.action);
  f("availableWhen", r.availableWhen);
  f("checkedWhen", r.checkedWhen);
  f("order", r.order);
}
template <class F>
void fields(MenusDocument& r, F&& f) {
  f("schemaVersion", r.schemaVersion);
  f("items", r.items);
}
template <class F>
void fields(AssetEntry& r, F&& f) {
  f("id", r.id);
  f("path", r.path);
  f("sha256", r.sha256);
}
template <class F>
void fields(AssetIndex& r, F&& f) {
  f("schemaVersion", r.schemaVersion);
  f("assets", r.assets);
}
template <class F>
void fields(FontEntry& r, F&& f) {
  f("id", r.id);
  f("path", r.path);
  f("sha256", r.sha256);
  f("family", r.family);
  f("weight", r.weight);
  f("italic", r.italic);
  f("license", r.license);
}
template <class F>
void fields(FontIndex& r, F&& f) {
  f("schemaVersion", r.schemaVersion);
  f("fonts", r.fonts);
}
template <class F>
void fields(Override& r, F&& f) {
  // The members of this record are capitalised but the JSON keys are not; matching and error paths
  // go by the names given here.
  f("schemaVersion", r.SchemaVersion);
  f("id", r.ID);
  f("targetKind", r.TargetKind);
  f("surface", r.Surface);
  f("page", r.Page);
  f("target", r.Target);
  f("destination", r.Destination);
  f("baseSkin", r.BaseSkin);
  f("baseRevision", r.BaseRevision);
  f("alias", r.Alias);
  f("operation", r.Operation);
  f("payload", r.Payload);
}

// Holds for a type that has a fields overload. It keeps the record decoder apart from the
// overloads for strings, numbers and containers, which would otherwise compete with an
// unconstrained template.
template <class T>
concept Record = requires(T& t) {
  fields(t, [](std::string_view, auto&) {});
};

// ---- decoding one value ----

base::Error decode(JV v, std::string& out, const std::string& where) {
  // null resets the member instead of leaving it, so {"id":"a","ID":null} ends with an empty id; a
  // record differs and ignores null.
  if (v.IsNull()) {
    out.clear();
    return {};
  }
  if (!v.IsString()) return typeError(v, where, "string");
  out = std::string(v.String());
  return {};
}

base::Error decode(JV v, bool& out, const std::string& where) {
  if (v.IsNull()) {
    out = false;
    return {};
  }
  if (!v.IsBool()) return typeError(v, where, "bool");
  out = v.Bool();
  return {};
}

// Absent numbers read as zero; a number the target type cannot hold is a
// type error, like a value of another kind.
template <class T, class Parse>
base::Error decodeNumber(JV v, T& out, const std::string& where, const char* kind, Parse parse) {
  if (v.IsNull()) {
    out = 0;
    return {};
  }
  if (!v.IsNumber()) return typeError(v, where, kind);
  // Parsing starts from the raw text and not from a double, so a 64-bit integer keeps all its
  // digits. On failure that same text goes into the error through typeError.
  auto n = parse(v.Raw());
  if (!n) return typeError(v, where, kind);
  out = *n;
  return {};
}

base::Error decode(JV v, int64_t& out, const std::string& where) {
  return decodeNumber(v, out, where, "integer", [](auto raw) { return json::ParseInt64(raw); });
}

base::Error decode(JV v, uint64_t& out, const std::string& where) {
  return decodeNumber(v, out, where, "unsigned integer",
                      [](auto raw) { return json::ParseUint64(raw); });
}

base::Error decode(JV v, double& out, const std::string& where) {
  return decodeNumber(v, out, where, "number", [](auto raw) { return json::ParseDouble(raw); });
}

base::Error decode(JV v, Any& out, const std::string&) {
  out = anyOf(v);
  return {};
}

base::Error decode(JV v, Value& out, const std::string&) {
  auto r = valueOf(v);
  if (!r) return r.error();
  out = std::move(*r);
  return {};
}

base::Error decode(JV v, Text& out, const std::string& where) {
  auto r = textOf(v, where);
  if (!r) return r.error();
  out = std::move(*r);
  return {};
}

// Declared ahead of its body because the container templates below call it for their elements,
// while it calls them for its fields.
template <Record T>
base::Error decode(JV v, T& out, const std::string& where);

template <class T>
base::Error decode(JV v, std::optional<T>& out, const std::string& where) {
  if (v.IsNull()) {
    out.reset();
    return {};
  }
  // emplace starts from a fresh value, so a repeated member replaces the earlier one whole:
  // {"width":{"value":5},"Width":{"kind":"fill"}} ends with the default value and not 5.
  return decode(v, out.emplace(), where);
}

template <class T>
base::Error decode(JV v, Indirect<T>& out, const std::string& where) {
  if (v.IsNull()) {
    out.reset();
    return {};
  }
  return decode(v, out.emplace(), where);
}

template <class T>
base::Error decode(JV v, std::vector<T>& out, const std::string& where) {
  // Clearing before the resize makes every element new. Otherwise a repeated array would decode
  // its records over the old ones, and members absent from the new text would survive.
  out.clear();
  if (v.IsNull()) return {};
  if (!v.IsArray()) return typeError(v, where, "array");
  out.resize(v.Size());
  for (size_t i = 0; i < out.size(); ++i) {
    if (base::Error e = decode(v.At(i), out[i], where + "[" + std::to_string(i) + "]")) return e;
  }
  return {};
}

template <class T>
base::Error decode(JV v, std::map<std::string, T>& out, const std::string& where) {
  out.clear();
  if (v.IsNull()) return {};
  if (!v.IsObject()) return typeError(v, where, "object");
  for (json::Member m : v.Members()) {
    // A fresh item per member keeps entries independent. Keys are taken exactly, without case
    // folding, so "A" and "a" are two entries.
    T item{};
    if (base::Error e = decode(m.Val, item, join(where, m.Name()))) return e;
    out.insert_or_assign(std::string(m.Name()), std::move(item));
  }
  return {};
}

template <Record T>
base::Error decode(JV v, T& out, const std::string& where) {
  // null leaves a record as it is. Keys the object does not mention stay untouched too, so the
  // caller has to pass a fresh record to get defaults, as decodeAt and the containers do.
  if (v.IsNull()) return {};
  if (!v.IsObject()) return typeError(v, where, "object");
  for (json::Member m : v.Members()) {
    const std::string_view key = m.Name();
    bool found = false;
    base::Error err;
    // fields cannot be left early, so found makes the remaining calls do nothing and err carries
    // the result out of the callback. Only the first match in table order is decoded.
    auto tryField = [&](bool folded) {
      fields(out, [&](std::string_view name, auto& field) {
        if (found) return;
        if (folded ? !base::unicode::EqualFold(name, key) : name != key) return;
        found = true;
        // The path uses the table's spelling, so an error on "ID" is reported for "id".
        err = decode(m.Val, field, join(where, name));
      });
    };
    // The exact pass over the whole table comes first, so a folded match cannot take a key that
    // another field spells exactly. "ID" finds nothing in it and then matches "id".
    tryField(false);
    if (!found) tryField(true);
    if (!found) return base::Error::New(fmt::format("json: unknown field {}", base::Quote(key)));
    if (err) return err;
  }
  return {};
}

base::Result<json::Document> parse(std::string_view data) {
  // The walk has bounded depth and count already; duplicates that differ
  // in letter case reach the record decoder, which lets the later win.
  return json::Parse(data, {.maxBytes = data.size() + 1,
                            .maxDepth = 64,
                            .maxValues = std::numeric_limits<size_t>::max(),
                            .duplicates = json::Duplicates::kAllow});
}

template <class T>
base::Result<void> decodeAt(std::string_view data, T& out, std::string_view path) {
  // Has to run before parse, which sets hardly any limits of its own and relies on this walk. Its
  // error is passed on unchanged, while those of parse and decode are wrapped as an invalid
  // package at path.
  SONAVEL_RETURN_IF_ERROR(CheckJSONDocument(data, path));
  auto doc = parse(data);
  if (!doc) return Invalid(kInvalidPackage, path, doc.error());
  // The record decoder writes only the members it meets, so leftovers of an earlier use are wiped
  // first. After a failure out may hold the members decoded before the bad one.
  out = T{};
  if (base::Error e = decode(doc->Root(), out, "")) return Invalid(kInvalidPackage, path, e);
  return base::Ok();
}

}  // namespace

base::Result<Value> ReadValue(std::string_view raw) {
  // Strips the four JSON whitespace characters, so that blank input gives "empty value" instead of
  // a parser error.
  while (!raw.empty() && (raw.front() == ' ' || raw.front() == '\t' || raw.front() == '\n' ||
                          raw.front() == '\r')) {
    raw.remove_prefix(1);
  }
  if (raw.empty()) return base::Error::New("empty value");
  // Parses with the other defaults of json::Parse and without CheckJSONDocument, unlike decodeAt.
  // The result owns copies of its strings, so it can outlive doc.
  SONAVEL_ASSIGN_OR_RETURN(json::Document doc,
                           json::Parse(raw, {.duplicates = json::Duplicates::kAllow}));
  return valueOf(doc.Root());
}

base::Result<Text> ReadText(std::string_view raw) {
  while (!raw.empty() && (raw.front() == ' ' || raw.front() == '\t' || raw.front() == '\n' ||
                          raw.front() == '\r')) {
    raw.remove_prefix(1);
  }
  if (raw.empty()) return base::Error::New("empty text");
  SONAVEL_ASSIGN_OR_RETURN(json::Document doc,
                           json::Parse(raw, {.duplicates = json::Duplicates::kAllow}));
  return textOf(doc.Root(), "");
}

// decodeAt is a template private to this file, so each document type that callers may read needs
// its own overload; all of them behave alike.
base::Result<void> DecodeJSONAt(std::string_view d, Manifest& o, std::string_view p) {
  return decodeAt(d, o, p);
}
base::Result<void> DecodeJSONAt(std::string_view d, SkinDocument& o, std::string_view p) {
  return decodeAt(d, o, p);
}
base::Result<void> DecodeJSONAt(std::string_view d, PageDocument& o, std::string_view p) {
  return decodeAt(d, o, p);
}
base::Result<void> DecodeJSONAt(std::string_view d, WidgetDocument& o, std::string_view p) {
  return decodeAt(d, o, p);
}
base::Result<void> DecodeJSONAt(std::string_view d, Surface& o, std::string_view p) {
  return decodeAt(d, o, p);
}
base::Result<void> DecodeJSONAt(std::string_view d, AssetIndex& o, std::string_view p) {
  return decodeAt(d, o, p);
}
base::Result<void> DecodeJSONAt(std::string_view d, FontIndex& o, std::string_view p) {
  return decodeAt(d, o, p);
}
base::Result<void> DecodeJSONAt(std::string_view d, MenusDocument& o, std::string_view p) {
  return decodeAt(d, o, p);
}
// StringTable has no field table above, so it bypasses the record decoder and its unknown-field
// check.
base::Result<void> DecodeJSONAt(std::string_view d, StringTable& o, std::string_view p) {
  return decodeAt(d, o, p);
}
base::Result<void> DecodeJSONAt(std::string_view d, Override& o, std::string_view p) {
  return decodeAt(d, o, p);
}

}  // namespace sonavel::skin
