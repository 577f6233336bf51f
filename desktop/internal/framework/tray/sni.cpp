// StatusNotifierItem (org.kde.StatusNotifierItem) and its dbusmenu, served
// by raw object handlers on the program's D-Bus layer.
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/dbus/introspect.h"
#include "base/dbus/properties.h"
#include "base/task.h"
#include "framework/image/decode.h"
#include "framework/tray/tray.h"

namespace sonavel::framework::tray {

namespace dbus = base::dbus;
using dbus::Value;

namespace {

// The item and its menu are two objects under one bus name. The item's "Menu" property carries
// kMenuPath, which is how a host gets from one to the other.
constexpr char kItemPath[] = "/StatusNotifierItem";
constexpr char kMenuPath[] = "/MenuBar";
constexpr char kItemIface[] = "org.kde.StatusNotifierItem";
constexpr char kMenuIface[] = "com.canonical.dbusmenu";
constexpr char kWatcher[] = "org.kde.StatusNotifierWatcher";

// Numbers the trays of this process, so that each gets a bus name of its own. Atomic, so two
// threads creating trays cannot draw the same number.
std::atomic<int> itemCounter{0};

// The a(iiay) value of the icon properties: one (width, height, ARGB bytes) entry, or an empty
// array for a null or zero-width pixmap. The array is typed explicitly because an empty list has
// no element to take the type from.
Value PixmapsValue(const Pixmap* p) {
  std::vector<Value> list;
  if (p && p->width > 0) {
    list.push_back(
        Value::Struct({Value::Int32(p->width), Value::Int32(p->height), Value::Bytes(p->argb)}));
  }
  return Value::Array("(iiay)", std::move(list));
}

// The (sa(iiay)ss) struct with an empty icon name and no pixmaps, so only the title and the text
// carry content.
Value ToolTipValue(const std::string& title, const std::string& text) {
  return Value::Struct(
      {Value::String(""), PixmapsValue(nullptr), Value::String(title), Value::String(text)});
}

// Describes the item to introspecting callers. The names and types listed here have to agree with
// the values that NewStatusNotifierTray puts into itemProps and with the members that State::Item
// answers.
std::string ItemXml() {
  dbus::IntrospectInterface sni{
      .name = kItemIface,
      .methods = {{"ContextMenu", {{"x", "i", "in"}, {"y", "i", "in"}}},
                  {"Activate", {{"x", "i", "in"}, {"y", "i", "in"}}},
                  {"SecondaryActivate", {{"x", "i", "in"}, {"y", "i", "in"}}},
                  {"Scroll", {{"delta", "i", "in"}, {"orientation", "s", "in"}}}},
      .signals = {{"NewTitle", {}},
                  {"NewIcon", {}},
                  {"NewAttentionIcon", {}},
                  {"NewOverlayIcon", {}},
                  {"NewToolTip", {}},
                  {"NewStatus", {{"status", "s", ""}}}},
  };
  for (auto [name, type] : std::initializer_list<std::pair<const char*, const char*>>{
           {"Category", "s"},
           {"Id", "s"},
           {"Title", "s"},
           {"Status", "s"},
           {"WindowId", "i"},
           {"IconThemePath", "s"},
           {"IconName", "s"},
           {"IconPixmap", "a(iiay)"},
           {"OverlayIconName", "s"},
           {"OverlayIconPixmap", "a(iiay)"},
           {"AttentionIconName", "s"},
           {"AttentionIconPixmap", "a(iiay)"},
           {"AttentionMovieName", "s"},
           {"ToolTip", "(sa(iiay)ss)"},
           {"ItemIsMenu", "b"},
           {"Menu", "o"}}) {
    sni.properties.push_back({.name = name, .type = type, .access = "read"});
  }
  return dbus::IntrospectXML({dbus::IntrospectableInterface(), dbus::PropertiesInterface(), sni});
}

// The same for the menu object: the argument types repeat the signatures that State::Menu compares
// before it reads arguments, so a change to one needs the other changed too.
std::string MenuXml() {
  dbus::IntrospectInterface m{
      .name = kMenuIface,
      .methods =
          {{"GetLayout",
            {{"parentId", "i", "in"},
             {"recursionDepth", "i", "in"},
             {"propertyNames", "as", "in"},
             {"revision", "u", "out"},
             {"layout", "(ia{sv}av)", "out"}}},
           {"GetGroupProperties",
            {{"ids", "ai", "in"},
             {"propertyNames", "as", "in"},
             {"properties", "a(ia{sv})", "out"}}},
           {"GetProperty", {{"id", "i", "in"}, {"name", "s", "in"}, {"value", "v", "out"}}},
           {"Event",
            {{"id", "i", "in"},
             {"eventId", "s", "in"},
             {"data", "v", "in"},
             {"timestamp", "u", "in"}}},
           {"EventGroup", {{"events", "a(isvu)", "in"}, {"idErrors", "ai", "out"}}},
           {"AboutToShow", {{"id", "i", "in"}, {"needUpdate", "b", "out"}}},
           {"AboutToShowGroup",
            {{"ids", "ai", "in"}, {"updatesNeeded", "ai", "out"}, {"idErrors", "ai", "out"}}}},
      .signals = {{"ItemsPropertiesUpdated",
                   {{"updatedProps", "a(ia{sv})", ""}, {"removedProps", "a(ias)", ""}}},
                  {"LayoutUpdated", {{"revision", "u", ""}, {"parent", "i", ""}}},
                  {"ItemActivationRequested", {{"id", "i", ""}, {"timestamp", "u", ""}}}},
      .properties = {{.name = "Version", .type = "u", .access = "read"},
                     {.name = "TextDirection", .type = "s", .access = "read"},
                     {.name = "Status", .type = "s", .access = "read"},
                     {.name = "IconThemePath", .type = "as", .access = "read"}},
  };
  return dbus::IntrospectXML({dbus::IntrospectableInterface(), dbus::PropertiesInterface(), m});
}

// Tells "nobody runs a watcher" from other failures: the name is unknown, has no owner, or the bus
// could not start a service for it (the Spawn family of errors). An error that did not come from
// the bus gives false.
bool IsNoService(const base::Error& e) {
  const dbus::BusError* b = dbus::AsBusError(e);
  return b && (b->Name == "org.freedesktop.DBus.Error.ServiceUnknown" ||
               b->Name == "org.freedesktop.DBus.Error.NameHasNoOwner" ||
               b->Name.starts_with("org.freedesktop.DBus.Error.Spawn"));
}

// What the bus handlers and the SniTray share. The callbacks and the menu are reached from
// handlers as well as from the tray's own methods, so they are copied or read under mu and run
// after it is released. The options, the bus name and the first property values are filled in
// before Start exports anything.
struct State {
  Options o;
  std::string busName;
  dbus::PropertyTable itemProps, menuProps;

  std::mutex mu;
  MenuTree menu;                       // guarded by mu
  uint32_t revision = 1;               // guarded by mu
  std::function<void()> onClick;       // guarded by mu
  std::function<void()> onAppearance;  // guarded by mu
  std::string title, tooltip;          // guarded by mu
  bool destroyed = false;              // guarded by mu

  // Hands `fn` to the program's `post`, or runs it right here if none was given. Call it without
  // holding mu: a callback may well call SetMenu or OnClick, which lock mu again, and a std::mutex
  // taken twice by one thread deadlocks. An empty `fn` is dropped.
  void Post(std::function<void()> fn) {
    if (!fn) return;
    if (o.post) {
      o.post(std::move(fn));
    } else {
      fn();
    }
  }

  dbus::Reply Item(const dbus::Message& m);
  dbus::Reply Menu(const dbus::Message& m);
  dbus::Reply Event(int32_t id, const std::string& event);
  base::Result<void> Register() const;
};

// Announces busName to the watcher and waits up to five seconds for the answer. When there is no
// watcher the error starts with ErrNoTray; other bus errors are passed on unchanged.
base::Result<void> State::Register() const {
  auto r = o.bus->Call({.destination = kWatcher,
                        .path = "/StatusNotifierWatcher",
                        .interface = kWatcher,
                        .member = "RegisterStatusNotifierItem",
                        .args = {Value::String(busName)},
                        .timeout = std::chrono::seconds(5)});
  if (!r) {
    if (IsNoService(r.error())) return base::Errorf("{}: {}", ErrNoTray, r.error());
    return r.error();
  }
  return base::Ok();
}

// Answers calls on the item's object. Property reads go to the table and do not take mu here; the
// x and y that Activate carries are not used.
dbus::Reply State::Item(const dbus::Message& m) {
  if (m.interface == dbus::kPropertiesInterface) return itemProps.Handle(m);
  if (m.interface == dbus::kIntrospectableInterface && m.member == "Introspect") {
    return dbus::Reply::Return({Value::String(ItemXml())});
  }
  if (m.interface != kItemIface) return dbus::Reply::Unhandled();
  if (m.member == "Activate") {
    std::function<void()> click;
    {
      std::scoped_lock lock(mu);
      // Once destroyed, an activation is still answered but runs nothing.
      if (!destroyed) click = onClick;
    }
    Post(std::move(click));
    return dbus::Reply::Return();
  }
  // Acknowledged without effect, so a host that sends them gets a plain reply instead of an
  // unknown-method error.
  if (m.member == "SecondaryActivate" || m.member == "ContextMenu" || m.member == "Scroll") {
    return dbus::Reply::Return();
  }
  return dbus::Reply::Unhandled();
}

// Serves both a single Event and each entry of an EventGroup. An unknown id, such as one from a
// replaced menu, is an error. A known id succeeds whatever the event, but only "clicked" runs
// something, and Click itself gives nothing for the root, separators and disabled items.
dbus::Reply State::Event(int32_t id, const std::string& event) {
  std::function<void()> click;
  {
    std::scoped_lock lock(mu);
    if (!menu.Has(id)) {
      return dbus::Reply::Fail(dbus::kErrorInvalidArgs, "unknown menu item");
    }
    if (event == "clicked" && !destroyed) click = menu.Click(id);
  }
  Post(std::move(click));
  return dbus::Reply::Return();
}

// Answers calls on the menu's object. Each branch compares the signature along with the member
// name, because the arguments are then read by position; a call with other argument types ends up
// as unhandled.
dbus::Reply State::Menu(const dbus::Message& m) {
  if (m.interface == dbus::kPropertiesInterface) return menuProps.Handle(m);
  if (m.interface == dbus::kIntrospectableInterface && m.member == "Introspect") {
    return dbus::Reply::Return({Value::String(MenuXml())});
  }
  if (m.interface != kMenuIface) return dbus::Reply::Unhandled();
  const std::string& sig = m.signature;
  if (m.member == "GetLayout" && sig == "iias") {
    // Held until the reply is built, so the revision sent is the one that belongs to this layout
    // and not that of a menu set in between.
    std::scoped_lock lock(mu);
    Value layout =
        menu.Layout(int32_t(m.args[0].AsInt()), int(m.args[1].AsInt()), m.args[2].AsStrings());
    if (layout.Empty()) return dbus::Reply::Fail(dbus::kErrorInvalidArgs, "unknown menu item");
    return dbus::Reply::Return({Value::Uint32(revision), std::move(layout)});
  }
  if (m.member == "GetGroupProperties" && sig == "aias") {
    std::vector<Value> out;
    std::scoped_lock lock(mu);
    for (const Value& id : m.args[0].Items()) {
      int32_t i = int32_t(id.AsInt());
      // Unknown ids are left out of the answer instead of failing the whole group.
      if (menu.Has(i)) {
        out.push_back(Value::Struct({Value::Int32(i), menu.Properties(i, m.args[1].AsStrings())}));
      }
    }
    return dbus::Reply::Return({Value::Array("(ia{sv})", std::move(out))});
  }
  if (m.member == "GetProperty" && sig == "is") {
    std::scoped_lock lock(mu);
    int32_t id = int32_t(m.args[0].AsInt());
    // Asking for one name leaves at most one entry in the map. An empty map therefore means that
    // the item lacks this property, for example "toggle-state" on a plain item.
    Value props = menu.Properties(id, {m.args[1].AsString()});
    if (!menu.Has(id) || props.Items().empty()) {
      return dbus::Reply::Fail(dbus::kErrorInvalidArgs, "unknown menu item or property");
    }
    // The first entry is a key and value pair; index 1 is the value.
    return dbus::Reply::Return({props.Items()[0].Items()[1]});
  }
  if (m.member == "Event" && sig == "isvu") {
    return Event(int32_t(m.args[0].AsInt()), m.args[1].AsString());
  }
  if (m.member == "EventGroup" && sig == "a(isvu)") {
    std::vector<Value> errors;
    // Event takes mu itself for each entry, so this branch must not hold it. A failing entry is
    // noted by its id and the rest still run.
    for (const Value& e : m.args[0].Items()) {
      int32_t id = int32_t(e.Items()[0].AsInt());
      if (Event(id, e.Items()[1].AsString()).IsError()) errors.push_back(Value::Int32(id));
    }
    return dbus::Reply::Return({Value::Array("i", std::move(errors))});
  }
  // No update is ever needed before showing: the menu is complete when set, and SetMenu announces
  // each change with LayoutUpdated.
  if (m.member == "AboutToShow" && sig == "i") return dbus::Reply::Return({Value::Bool(false)});
  if (m.member == "AboutToShowGroup" && sig == "ai") {
    return dbus::Reply::Return({Value::Array("i", {}), Value::Array("i", {})});
  }
  return dbus::Reply::Unhandled();
}

// The program's side of the tray. A setter changes the shared state or a property first and emits
// the matching signal afterwards, so a host that reads back on the signal finds the new value.
class SniTray final : public Tray {
 public:
  explicit SniTray(std::shared_ptr<State> s) : s_(std::move(s)) {}
  ~SniTray() override { Destroy(); }

  base::Result<void> SetIcon(std::string_view png) override {
    // Decoding comes first, so a bad PNG returns its error with the old icon still in place.
    SONAVEL_ASSIGN_OR_RETURN(Value pixmaps, IconPixmaps(png));
    SONAVEL_RETURN_IF_ERROR(Alive());
    s_->itemProps.Set(kItemIface, "IconPixmap", std::move(pixmaps));
    return Emit(kItemPath, kItemIface, "NewIcon", {});
  }

  base::Result<void> SetToolTip(std::string_view text) override {
    std::string title;
    {
      std::scoped_lock lock(s_->mu);
      if (s_->destroyed) return ErrDestroyed;
      s_->tooltip = std::string(text);
      // The property holds title and text together, so the title is sent again with each new text.
      title = s_->title;
    }
    s_->itemProps.Set(kItemIface, "ToolTip", ToolTipValue(title, std::string(text)));
    return Emit(kItemPath, kItemIface, "NewToolTip", {});
  }

  base::Result<void> SetMenu(std::vector<MenuItem> items) override {
    uint32_t rev = 0;
    {
      std::scoped_lock lock(s_->mu);
      if (s_->destroyed) return ErrDestroyed;
      // NextId is read from the old tree before the assignment replaces it. If the old menu used 1
      // to 4, the new one starts at 5, and a late click on 3 finds no item.
      s_->menu = MenuTree(std::move(items), s_->menu.NextId());
      rev = ++s_->revision;
    }
    // Parent 0 is the root: the host is to fetch the whole menu again. The revision starts at 1,
    // so the first SetMenu announces 2.
    return Emit(kMenuPath, kMenuIface, "LayoutUpdated", {Value::Uint32(rev), Value::Int32(0)});
  }

  void OnClick(std::function<void()> fn) override {
    std::scoped_lock lock(s_->mu);
    s_->onClick = std::move(fn);
  }

  // False when the program gave no `dark` function.
  bool DarkAppearance() const override { return s_->o.dark && s_->o.dark(); }

  void OnAppearanceChanged(std::function<void()> fn) override {
    std::scoped_lock lock(s_->mu);
    s_->onAppearance = std::move(fn);
  }

  // An empty rectangle for every tray of this kind.
  Rect Bounds() const override { return {}; }

  // May be called more than once: the destructor calls it again, and the flag makes later calls
  // return at once. The flag is set and the callbacks are dropped under mu before the exports go,
  // so a handler that takes mu afterwards finds nothing to run.
  void Destroy() override {
    {
      std::scoped_lock lock(s_->mu);
      if (s_->destroyed) return;
      s_->destroyed = true;
      s_->onClick = nullptr;
      s_->onAppearance = nullptr;
    }
    ownerWatch_.Release();
    item_.Release();
    menu_.Release();
    // The name can only be given back while the connection is open.
    if (s_->o.bus->IsOpen()) base::Ignore(s_->o.bus->ReleaseName(s_->busName));
  }

  // Order matters: the name is owned and both objects are exported before the watcher hears of
  // them, since a host may call as soon as it does. The owner watch is in place before the first
  // Register, so a watcher that starts in between is noticed.
  base::Result<void> Start() {
    SONAVEL_ASSIGN_OR_RETURN(uint32_t got, s_->o.bus->RequestName(s_->busName, 4));
    if (got != 1) return base::Errorf("tray: bus name {} is taken", s_->busName);
    // The handlers hold a bare pointer, so the exports must be released before State goes. Destroy
    // does that, and s_, declared first, is the last member to be destroyed.
    State* raw = s_.get();
    SONAVEL_ASSIGN_OR_RETURN(item_, s_->o.bus->AddObject(kItemPath, [raw](const dbus::Message& m) {
      return raw->Item(m);
    }));
    SONAVEL_ASSIGN_OR_RETURN(menu_, s_->o.bus->AddObject(kMenuPath, [raw](const dbus::Message& m) {
      return raw->Menu(m);
    }));
    // A watcher that starts (or restarts) later learns of us again.
    std::weak_ptr<State> weak = s_;
    SONAVEL_ASSIGN_OR_RETURN(
        ownerWatch_, s_->o.bus->AddMatch(
                         {.sender = "org.freedesktop.DBus",
                          .path = "/org/freedesktop/DBus",
                          .interface = "org.freedesktop.DBus",
                          .member = "NameOwnerChanged"},
                         {.onSignal = [weak](const dbus::Message& m) {
                           auto s = weak.lock();
                           // The arguments are the name, its old owner and its new owner. An empty
                           // new owner means the watcher went away, and then there is nobody to
                           // register with.
                           if (!s || m.signature != "sss" || m.args[0].AsString() != kWatcher ||
                               m.args[2].AsString().empty()) {
                             return;
                           }
                           // Not from the bus thread: the call waits for a reply.
                           base::StartTask("tray.register", [s] { base::Ignore(s->Register()); });
                         }}));
    if (s_->o.watchDark) {
      s_->o.watchDark([weak] {
        auto s = weak.lock();
        if (!s) return;
        std::function<void()> fn;
        {
          std::scoped_lock lock(s->mu);
          // Looked up at each change, so a callback set or replaced after Start is the one that
          // runs.
          fn = s->onAppearance;
        }
        s->Post(std::move(fn));
      });
    }
    return s_->Register();
  }

 private:
  // For a setter that has no other work to do under mu.
  base::Result<void> Alive() const {
    std::scoped_lock lock(s_->mu);
    if (s_->destroyed) return ErrDestroyed;
    return base::Ok();
  }

  base::Result<void> Emit(const char* path, const char* iface, const char* member,
                          std::vector<Value> args) {
    return s_->o.bus->Emit(
        {.path = path, .interface = iface, .member = member, .args = std::move(args)});
  }

  // The icon's pixmaps for the PNG, decoded once: an animated icon comes
  // back to the same few frames several times a second.
  base::Result<Value> IconPixmaps(std::string_view png) {
    // A lock apart from mu, so that decoding a PNG does not hold up clicks and menu requests.
    std::scoped_lock lock(iconsMu_);
    for (const auto& [bytes, pixmaps] : icons_) {
      // Compares the full PNG bytes, so equal images match wherever their buffers are.
      if (bytes == png) return pixmaps;
    }
    SONAVEL_ASSIGN_OR_RETURN(Pixmap p, PixmapFromPng(png));
    // Drops the entry that was added first, however recently it was used: with 24 kept, the next
    // new PNG pushes out the first. A PNG that fails to decode has already returned and takes no
    // place.
    if (icons_.size() == kKeptIcons) icons_.erase(icons_.begin());
    icons_.emplace_back(std::string(png), PixmapsValue(&p));
    return icons_.back().second;
  }

  // The animation's frames and the static icons, with room to spare.
  static constexpr size_t kKeptIcons = 24;

  std::shared_ptr<State> s_;
  dbus::ObjectExport item_, menu_;
  dbus::Subscription ownerWatch_;
  std::mutex iconsMu_;
  std::vector<std::pair<std::string, Value>> icons_;  // guarded by iconsMu_, oldest first
};

}  // namespace

// Checks the format before decoding, so another image type is refused with ErrBadIcon even if the
// decoder could read it.
base::Result<Pixmap> PixmapFromPng(std::string_view png) {
  if (image::Sniff({reinterpret_cast<const uint8_t*>(png.data()), png.size()}) !=
      image::Format::Png) {
    return base::Errorf("{}: not a PNG", ErrBadIcon);
  }
  auto bmp = image::Decode({reinterpret_cast<const uint8_t*>(png.data()), png.size()},
                           {.maxWidth = 256, .maxHeight = 256});
  if (!bmp) return base::Errorf("{}: {}", ErrBadIcon, bmp.error());
  Pixmap p{.width = bmp->Width(), .height = bmp->Height()};
  std::vector<uint8_t> rgba = bmp->ToRgba();
  p.argb.resize(rgba.size());
  // Moves alpha from last to first, the byte order StatusNotifierItem expects: R, G, B, A of 10,
  // 20, 30, 255 become 255, 10, 20, 30.
  for (size_t i = 0; i + 3 < rgba.size(); i += 4) {
    p.argb[i] = char(rgba[i + 3]);
    p.argb[i + 1] = char(rgba[i]);
    p.argb[i + 2] = char(rgba[i + 1]);
    p.argb[i + 3] = char(rgba[i + 2]);
  }
  return p;
}

// Builds the state, fills both property tables and only then starts the tray, because the
// properties can be read once the objects are exported. A PNG that cannot be decoded fails here,
// before a name is requested; an empty one leaves the icon without pixmaps.
base::Result<std::unique_ptr<Tray>> NewStatusNotifierTray(Options o) {
  if (!o.bus) return base::Errorf("{}: no session bus", ErrNoTray);
  auto s = std::make_shared<State>();
  std::optional<Pixmap> icon;
  if (!o.png.empty()) {
    SONAVEL_ASSIGN_OR_RETURN(Pixmap p, PixmapFromPng(o.png));
    icon = std::move(p);
  }
  // The second tray of process 4242 is "org.kde.StatusNotifierItem-4242-2".
  s->busName = "org.kde.StatusNotifierItem-" + std::to_string(getpid()) + "-" +
               std::to_string(++itemCounter);
  s->title = o.title;
  s->tooltip = o.tooltip;
  s->itemProps.SetAll(kItemIface, {{"Category", Value::String("ApplicationStatus")},
                                   {"Id", Value::String(o.id)},
                                   {"Title", Value::String(o.title)},
                                   {"Status", Value::String("Active")},
                                   {"WindowId", Value::Int32(0)},
                                   {"IconThemePath", Value::String("")},
                                   {"IconName", Value::String("")},
                                   {"IconPixmap", PixmapsValue(icon ? &*icon : nullptr)},
                                   {"OverlayIconName", Value::String("")},
                                   {"OverlayIconPixmap", PixmapsValue(nullptr)},
                                   {"AttentionIconName", Value::String("")},
                                   {"AttentionIconPixmap", PixmapsValue(nullptr)},
                                   {"AttentionMovieName", Value::String("")},
                                   {"ToolTip", ToolTipValue(o.title, o.tooltip)},
                                   {"ItemIsMenu", Value::Bool(false)},
                                   {"Menu", Value::ObjectPath(kMenuPath)}});
  s->menuProps.SetAll(kMenuIface, {{"Version", Value::Uint32(3)},
                                   {"TextDirection", Value::String("ltr")},
                                   {"Status", Value::String("normal")},
                                   {"IconThemePath", Value::Strings({})}});
  // Moved only now, since the lines above still read from `o`; Start needs it in place for the
  // bus.
  s->o = std::move(o);
  auto tray = std::make_unique<SniTray>(s);
  // If Start fails, a missing watcher included, the tray is destroyed on return and its destructor
  // releases what was already set up.
  SONAVEL_RETURN_IF_ERROR(tray->Start());
  return std::unique_ptr<Tray>(std::move(tray));
}

}  // namespace sonavel::framework::tray
