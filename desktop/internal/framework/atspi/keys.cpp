// Keys: every key is told to the registry's device event controller before
// the program acts on it, as toolkits do; that is the only way a screen
// reader that does not grab the keyboard hears them (its own commands, key
// echo, the echo of typed text).
#include <chrono>
#include <memory>

#include "framework/atspi/impl.h"

namespace sonavel::framework::atspi {

namespace dbus = base::dbus;
using dbus::Message;
using dbus::Value;
using namespace std::chrono_literals;

namespace {

// The UI thread waits this long at most for a key's answer: a screen reader
// answers in a few milliseconds; a registry that takes longer must not make
// typing lag behind.
constexpr auto kKeyTimeout = 400ms;
// AtspiEventType.
constexpr uint32_t kKeyPressed = 0, kKeyReleased = 1;

}  // namespace

void Bridge::Impl::WatchKeyListeners(const std::string& registry) {
  std::shared_ptr<dbus::Connection> c;
  {
    std::scoped_lock lock(mu);
    c = conn;
  }
  if (!c) return;
  auto registered = c->AddMatch({.sender = registry,
                                 .path = kControllerPath,
                                 .interface = kControllerListener,
                                 .member = "KeystrokeListenerRegistered"},
                                {.onSignal = [this](const Message&) { keysHeard = true; }});
  if (registered) subscriptions.push_back(std::move(*registered));
  auto deregistered = c->AddMatch({.sender = registry,
                                   .path = kControllerPath,
                                   .interface = kControllerListener,
                                   .member = "KeystrokeListenerDeregistered"},
                                  {.onSignal = [this](const Message&) { RereadKeyListeners(); }});
  if (deregistered) subscriptions.push_back(std::move(*deregistered));
  RereadKeyListeners();
}

void Bridge::Impl::RereadKeyListeners() {
  std::shared_ptr<dbus::Connection> c;
  {
    std::scoped_lock lock(mu);
    c = conn;
  }
  if (!c) return;
  c->CallAsync({.destination = kRegistry,
                .path = kControllerPath,
                .interface = kController,
                .member = "GetKeystrokeListeners"},
               [this](base::Result<Message> r) {
                 // A registry that cannot say is told every key, as one that
                 // could would be while a reader listens.
                 if (!r || r->args.size() != 1 || !r->args[0].Type().starts_with("a(")) {
                   keysHeard = true;
                   return;
                 }
                 keysHeard = !r->args[0].Items().empty();
               });
}

bool Bridge::NotifyKey(const KeyEvent& k) {
  Impl& m = *impl_;
  if (!m.active || !m.keysHeard) return false;
  std::shared_ptr<dbus::Connection> c;
  {
    std::scoped_lock lock(m.mu);
    c = m.conn;
  }
  if (!c) return false;
  // The event as toolkits' bridges send it, "(uinnisb)": the registry of
  // at-spi2-core 2.46 refuses the "(uiuuisb)" its introspection states,
  // and later ones take both.
  dbus::MethodCall call{
      .destination = kRegistry,
      .path = kControllerPath,
      .interface = kController,
      .member = "NotifyListenersSync",
      .args = {Value::Struct({Value::Uint32(k.pressed ? kKeyPressed : kKeyReleased),
                              Value::Int32(int32_t(k.keysym)), Value::Int16(int16_t(k.keycode)),
                              Value::Int16(int16_t(k.modifiers)), Value::Int32(int32_t(k.time)),
                              Value::String(k.text), Value::Bool(k.isText)})},
      .timeout = kKeyTimeout};
  if (m.keysLate) {
    // Still told, so that the reader hears it; its answer comes too late to
    // keep the key from the program.
    std::shared_ptr<Impl> keep = impl_;
    c->CallAsync(std::move(call), [keep](base::Result<Message> r) {
      if (r || !base::Is(r.error(), dbus::ErrTimeout)) keep->keysLate = false;
    });
    return false;
  }
  auto r = c->Call(std::move(call));
  if (!r) {
    if (base::Is(r.error(), dbus::ErrTimeout)) m.keysLate = true;
    return false;
  }
  return r->args.size() == 1 && r->args[0].Type() == "b" && r->args[0].AsBool();
}

}  // namespace sonavel::framework::atspi
