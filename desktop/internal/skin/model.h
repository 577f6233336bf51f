// The records of a skin package as its documents give them: the manifest,
// the skin document with its theme, surfaces and presets, pages and their
// node trees, composed widgets, windows, menus, the asset and font indexes,
// and the loaded `Package` that holds them all. A skin is one ZIP archive of
// these JSON documents plus images, fonts and two plain texts; reader.h
// turns the archive into a `Package`, validate.h checks what the documents
// refer to, compiler.h makes a render-ready `Plan` of it.
//
//   SONAVEL_ASSIGN_OR_RETURN(skin::Package pkg, skin::LoadPackage(archive, opts));
//   pkg.Qualified("volumeKnob")                    // "sonavel.analog.volumeKnob"
//   for (const auto& [id, page] : pkg.Pages) ... page.Variants[0].Root.Children ...
//
// Field names are those of the documents' members; a member a document
// leaves out keeps the zero value (empty text, 0, false, empty list, absent
// optional). Two records are polymorphic in JSON: a `Value` is a literal or
// a binding ({"bind": path}, {"token": name}, {"event": field}) and a `Text`
// is a literal or a catalogue key ({"string": key}); their readers and
// writers are here, every other document is read by json.h.
//
// Everything here is a plain value: copying a `Node` copies its subtree.
// A `Package` is never changed after loading.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace sonavel::skin {

// A heap-held value with value semantics (copies are deep), for records that
// hold an optional record of their own type.
template <class T>
class Indirect {
 public:
  Indirect() = default;
  Indirect(T v) : p_(std::make_unique<T>(std::move(v))) {}  // NOLINT
  Indirect(const Indirect& o) : p_(o.p_ ? std::make_unique<T>(*o.p_) : nullptr) {}
  Indirect(Indirect&&) noexcept = default;
  Indirect& operator=(const Indirect& o) {
    if (this != &o) p_ = o.p_ ? std::make_unique<T>(*o.p_) : nullptr;
    return *this;
  }
  Indirect& operator=(Indirect&&) noexcept = default;
  explicit operator bool() const noexcept { return p_ != nullptr; }
  bool has_value() const noexcept { return p_ != nullptr; }
  T& operator*() const { return *p_; }
  T* operator->() const { return p_.get(); }
  T* get() const { return p_.get(); }
  void reset() { p_.reset(); }
  T& emplace() {
    p_ = std::make_unique<T>();
    return *p_;
  }

 private:
  std::unique_ptr<T> p_;
};

// A JSON value kept as the document wrote it: numbers keep their decimal
// text ("1.50" stays "1.50"). kReal is a number made in code rather than
// read (a native widget's slider value), which command arguments treat
// differently from a number read from a document.
struct Any {
  enum class Kind : uint8_t { kAbsent, kNull, kBool, kNumber, kReal, kString, kArray, kObject };
  Kind kind = Kind::kAbsent;
  bool Bool = false;
  double Real = 0;
  // kNumber: the decimal text; kString: the decoded text; kArray, kObject:
  // the raw JSON text as written.
  std::string Text;
  std::vector<Any> Items;  // kArray: the elements

  static Any OfString(std::string s) { return {.kind = Kind::kString, .Text = std::move(s)}; }
  static Any OfReal(double d) { return {.kind = Kind::kReal, .Real = d}; }
  static Any OfBool(bool b) { return {.kind = Kind::kBool, .Bool = b}; }
  bool Absent() const { return kind == Kind::kAbsent; }
  // The JSON text of the value ("null" when absent).
  std::string JSON() const;
  bool operator==(const Any&) const = default;
};

// A literal or a binding; at most one of Bind, Token and Event is set.
struct Value {
  Any Literal;
  std::string Bind;   // a data path of the snapshot
  std::string Token;  // a theme token name
  std::string Event;  // a field of the event running the action ("value")

  bool operator==(const Value&) const = default;
};

// UnmarshalJSON of Value: errors "empty value", "binding object must have
// exactly one member", "%s must be a string", "unknown binding %q", or the
// JSON reader's own.
base::Result<Value> ReadValue(std::string_view raw);
// MarshalJSON of Value: the binding object, or the literal ("null" when absent).
std::string WriteValue(const Value& v);

// A literal text or a catalogue key.
struct Text {
  std::string Literal;
  std::string Key;
  bool Empty() const { return Literal.empty() && Key.empty(); }
  bool operator==(const Text&) const = default;
};

// UnmarshalJSON of Text: errors "empty text", "text key is empty", an
// unknown member, or the JSON reader's own.
base::Result<Text> ReadText(std::string_view raw);

struct Dependency {
  std::string id;
  std::string range;
};

struct Uses {
  std::vector<std::string> data, commands, widgets, pages, windows, themes, icons;
};

struct Contributions {
  std::vector<std::string> skins, widgets, pages, windows;
};

// A package setting or a composed widget's parameter.
struct Property {
  std::string name;
  std::string type;
  Any default_;  // JSON member "default"
  std::optional<double> min, max;
  std::vector<std::string> enum_;  // JSON member "enum"
};

struct Manifest {
  int64_t schemaVersion = 0;
  std::string id;
  std::string version;
  uint64_t revision = 0;
  int64_t pluginAPI = 0;
  std::string minAppVersion;
  std::string name;
  std::string description;
  std::string publisher;
  std::string license;
  std::vector<std::string> capabilities;
  std::vector<Dependency> dependencies;
  skin::Uses uses;
  skin::Contributions contributions;
  std::string defaultPreset;
  std::vector<Property> settings;
  std::map<std::string, std::string> aliases;  // earlier name → current name
};

struct Size {
  double width = 0, height = 0;
};

struct Theme {
  std::string extends;
  std::map<std::string, std::string> tokens;  // token name → colour
};

struct Preset {
  std::string id;
  std::map<std::string, std::string> pages;  // surface ID → page ID
};

// A surface of the skin document, or a whole window document.
struct Surface {
  int64_t schemaVersion = 0;
  int64_t pluginAPI = 0;
  std::string id;
  std::string kind;
  bool singleton = false;
  std::string homePage;
  std::vector<std::string> allowedPages;
  Text title;
  Size initialSize;
  Size minSize;
  bool resizable = false;
  std::string stateKey;
  std::string background;
  std::string closePolicy;
};

struct SkinDocument {
  int64_t schemaVersion = 0;
  std::string id;
  int64_t pluginAPI = 0;
  skin::Theme theme;
  std::vector<Surface> surfaces;
  std::vector<Preset> presets;
};

struct Dimension {
  std::string kind;  // "fixed", "fill", "percent", "hug"
  double value = 0;
  double weight = 0;
  std::optional<double> min, max;
};

struct Anchor {
  std::optional<double> left, top, right, bottom, width, height;
};

struct GradientStop {
  double at = 0;
  std::string color;
};

struct Gradient {
  std::string kind;  // "linear", "radial"
  double angle = 0;
  std::vector<GradientStop> stops;
};

struct Fill {
  std::string color;
  std::optional<skin::Gradient> gradient;
};

struct Border {
  double width = 0;
  std::string color;
};

struct Shadow {
  double x = 0, y = 0, blur = 0, spread = 0;
  std::string color;
  bool inset = false;
};

struct TextStyle {
  std::string font;
  double size = 0;
  int64_t weight = 0;
  std::string color;
  double letterSpacing = 0;
  double lineHeight = 0;
  std::string align;
};

struct SurfaceStyle {
  std::optional<skin::Fill> fill;
  std::optional<skin::Border> border;
  std::vector<Shadow> shadow;
  std::optional<double> opacity;
};

struct StateStyles {
  std::optional<SurfaceStyle> hover, pressed, focus, disabled;
};

struct Effect {
  std::string kind;
  std::string trigger;
  std::optional<double> opacity;
  std::optional<double> x, y;
  std::optional<double> scale;
  std::optional<double> degrees;
  std::optional<double> radius;
  int64_t duration = 0;
  std::string easing;
  std::string direction;
  std::string color;
  std::vector<GradientStop> stops;
  int64_t period = 0;
  std::string while_;  // JSON member "while"
};

struct Action {
  std::string action;
  std::string id;
  std::map<std::string, Value> args;
  std::string page;
  std::string window;
  std::string key;
  std::optional<Value> value;
};

struct Node;

struct Tab {
  std::string id;
  Text label;
  Indirect<Node> root;  // present after reading; the compiler may drop it
};

struct Node {
  std::string type;
  bool Hidden = false;  // no JSON form: set only by a "hide" override
  std::string id;
  std::string widget;
  std::vector<Node> children;
  std::optional<Dimension> width, height;
  double gap = 0;
  std::vector<double> padding;  // top, right, bottom, left when four
  std::string mainAlign, crossAlign;
  int64_t rows = 0, columns = 0;
  std::string layout;
  std::optional<skin::Anchor> anchor;
  bool clip = false;
  double radius = 0;
  std::string when;
  std::string enabledWhen;
  Text text;
  Text label;
  Text description;
  std::string asset;
  std::string icon;
  std::string fit;
  std::string style;
  std::string role;
  std::optional<double> min, max;
  std::optional<Value> value;
  std::string source;
  std::vector<Action> onPress;
  std::vector<Action> onChange;
  std::vector<std::string> allowed;
  int64_t minChildren = 0, maxChildren = 0;
  bool allowAdd = false, allowRemove = false, allowReorder = false, allowReplace = false;
  Indirect<Node> empty;
  std::vector<std::string> focusOrder;
  std::map<std::string, Value> properties;
  std::vector<Effect> effects;
  std::vector<Tab> tabs;
  std::optional<skin::Fill> fill;
  std::optional<skin::Border> border;
  std::vector<Shadow> shadow;
  std::optional<skin::TextStyle> textStyle;
  std::optional<StateStyles> states;
};

struct PageVariant {
  std::string name;
  std::string when;
  Node root;
};

struct PageDocument {
  int64_t schemaVersion = 0;
  std::string id;
  int64_t pluginAPI = 0;
  Text title;
  std::vector<PageVariant> variants;
};

struct WidgetDocument {
  int64_t schemaVersion = 0;
  std::string id;
  int64_t pluginAPI = 0;
  std::vector<Property> properties;
  Node root;
};

struct MenuItem {
  std::string id;
  std::string parent;
  Text label;
  skin::Action action;
  std::string availableWhen;
  std::string checkedWhen;
  int64_t order = 0;
};

struct MenusDocument {
  int64_t schemaVersion = 0;
  std::vector<MenuItem> items;
};

struct AssetEntry {
  std::string id;
  std::string path;
  std::string sha256;
};

struct AssetIndex {
  int64_t schemaVersion = 0;
  std::vector<AssetEntry> assets;
};

// A loaded image: its bytes as stored and what its header says.
struct Asset {
  AssetEntry Entry;
  std::shared_ptr<const std::string> Data;  // shared with the package's archive members
  int Width = 0, Height = 0;
  std::string Format;  // "png" or "jpeg", from the content
};

struct FontEntry {
  std::string id;
  std::string path;
  std::string sha256;
  std::string family;
  int64_t weight = 0;
  bool italic = false;
  std::string license;
};

struct FontIndex {
  int64_t schemaVersion = 0;
  std::vector<FontEntry> fonts;
};

struct Font {
  FontEntry Entry;
  std::shared_ptr<const std::string> Data;
  std::string Family;
};

// A string catalogue: key → text.
using StringTable = std::map<std::string, std::string>;

// The user's display preferences that theme resolution and drawing follow.
struct RenderPreferences {
  bool ReduceMotion = false;
  bool ReduceTransparency = false;
  bool HighContrast = false;
  double TextScale = 1;
  bool RTL = false;
};

// One loaded skin package; never changed after LoadPackage returns it.
struct Package {
  skin::Manifest Manifest;
  SkinDocument Skin;  // all zero when the package has none
  std::map<std::string, PageDocument> Pages;
  std::map<std::string, WidgetDocument> Widgets;
  std::map<std::string, Surface> Windows;
  std::map<std::string, Asset> Assets;
  std::map<std::string, Font> Fonts;
  std::map<std::string, StringTable> Strings;  // locale ("en", "ru") → catalogue
  MenusDocument Menus;
  std::string Preview;  // "preview.png"
  std::string License;
  std::string Notice;
  std::string ContentHash;  // SHA-256 of the archive, lowercase hex

  // The manifest ID, a dot and the name, nothing trimmed or lowered.
  std::string Qualified(std::string_view local) const {
    return Manifest.id + "." + std::string(local);
  }
};

}  // namespace sonavel::skin
