#include "platform/linux/secret_service.h"

#include <atomic>
#include <memory>
#include <utility>
#include <vector>

#include "base/crypto/aes.h"
#include "base/crypto/dh.h"
#include "base/crypto/hash.h"
#include "base/crypto/random.h"
#include "base/dbus/connection.h"
#include "base/dbus/signal_queue.h"
#include "diag/builders.h"
#include "diag/log.h"
#include "platform/platform.h"

namespace sonavel::platform::linux {
namespace {

namespace dbus = base::dbus;
using base::Error;
using base::Result;
using dbus::Value;
using Attributes = std::vector<std::pair<std::string, std::string>>;

constexpr char kBusName[] = "org.freedesktop.secrets";
constexpr char kServicePath[] = "/org/freedesktop/secrets";
constexpr char kServiceIface[] = "org.freedesktop.Secret.Service";
constexpr char kCollectionIface[] = "org.freedesktop.Secret.Collection";
constexpr char kItemIface[] = "org.freedesktop.Secret.Item";
constexpr char kSessionIface[] = "org.freedesktop.Secret.Session";
constexpr char kPromptIface[] = "org.freedesktop.Secret.Prompt";
constexpr char kAlgorithm[] = "dh-ietf1024-sha256-aes128-cbc-pkcs7";
constexpr char kSchema[] = "app.sonavel.Sonavel.Secret";
constexpr char kContentType[] = "application/octet-stream";
constexpr std::chrono::seconds kDefaultPromptTimeout{120};
constexpr size_t kPromptSignals = 8;

bool Real(std::string_view path) { return !path.empty() && path != "/"; }

Error Fail(std::string text) { return Error::New(std::move(text)); }
Error Unavailable(std::string text) { return secrets::Unavailable(Fail(std::move(text))); }

// A failed bus call, as the store reports it: a bus error by its name only
// (its free text may hold anything), mapped to the store's errors where one
// fits.
Error DbusError(std::string_view op, const Error& err) {
  const dbus::BusError* b = dbus::AsBusError(err);
  if (!b) return base::Errorf("linux: {}: {}", op, err);
  Error text = Error::Wrapping(fmt::format("linux: {}: {}", op, b->Name), {err});
  const std::string& n = b->Name;
  if (n == "org.freedesktop.DBus.Error.ServiceUnknown" ||
      n == "org.freedesktop.DBus.Error.NameHasNoOwner" ||
      n.starts_with("org.freedesktop.DBus.Error.Spawn")) {
    return SecretServiceMissing(text, ReadOSRelease());
  }
  if (n == "org.freedesktop.Secret.Error.IsLocked") return secrets::Unavailable(text);
  if (n == "org.freedesktop.Secret.Error.NoSuchObject") return secrets::ErrNotFound;
  return text;
}

void ReportPlainSessionOnce() {
  static std::atomic<bool> reported{false};
  if (reported.exchange(true)) return;
  diag::Emit(diag::Fault(
      {.Code = "internal",
       .Kind = "plainSession",
       .Component = "secrets",
       .Err = Fail("linux: Secret Service: encrypted session refused; secrets cross the bus "
                   "unencrypted")}));
}

Attributes AttributesOf(std::string_view service, std::string_view account) {
  return {{"xdg:schema", kSchema},
          {"service", std::string(service)},
          {"account", std::string(account)}};
}

// One open connection with one session; lives for one operation and closes
// everything when it goes.
class Conn {
 public:
  static Result<std::unique_ptr<Conn>> Open(const SecretService& s) {
    auto conn = s.BusAddress.empty() ? dbus::Connection::Open(dbus::Bus::kSession)
                                     : dbus::Connection::OpenAddress(s.BusAddress);
    if (!conn) {
      return SecretServiceMissing(base::Errorf("linux: session bus: {}", conn.error()),
                                  ReadOSRelease());
    }
    std::unique_ptr<Conn> c(new Conn(std::move(*conn)));
    c->timeout_ = s.PromptTimeout.count() > 0 ? s.PromptTimeout : kDefaultPromptTimeout;
    SONAVEL_RETURN_IF_ERROR(c->OpenSession());
    return c;
  }

  ~Conn() {
    if (Real(session_)) base::Ignore(Call(session_, kSessionIface, "Close", {}));
    key_.Wipe();
    conn_.Close();
  }

  Result<dbus::Message> Call(const std::string& path, const char* iface, const char* member,
                             std::vector<Value> args, bool sensitive = false) {
    return conn_.Call({.destination = kBusName,
                       .path = path,
                       .interface = iface,
                       .member = member,
                       .args = std::move(args),
                       .sensitive = sensitive});
  }

  // Items matching the attributes; locked ones are unlocked when all are
  // wanted or when no unlocked one exists.
  Result<std::vector<std::string>> Find(const Attributes& attrs, bool unlockAll) {
    auto r = Call(kServicePath, kServiceIface, "SearchItems", {Value::StringMap(attrs)});
    if (!r) return DbusError("SearchItems", r.error());
    std::vector<std::string> unlocked =
        r->args.size() == 2 ? r->args[0].AsStrings() : std::vector<std::string>();
    std::vector<std::string> locked =
        r->args.size() == 2 ? r->args[1].AsStrings() : std::vector<std::string>();
    if (locked.empty() || (!unlockAll && !unlocked.empty())) return unlocked;
    SONAVEL_ASSIGN_OR_RETURN(std::vector<std::string> more, Unlock(locked));
    unlocked.insert(unlocked.end(), more.begin(), more.end());
    return unlocked;
  }

  Result<std::vector<std::string>> Unlock(const std::vector<std::string>& paths) {
    auto r = Call(kServicePath, kServiceIface, "Unlock", {Value::ObjectPaths(paths)});
    if (!r) return DbusError("Unlock", r.error());
    if (r->signature != "aoo") return Fail("linux: Unlock: bad output");
    std::vector<std::string> done = r->args[0].AsStrings();
    const std::string& prompt = r->args[1].AsString();
    if (!Real(prompt)) return done;
    SONAVEL_ASSIGN_OR_RETURN(Value result, RunPrompt(prompt));
    if (result.Type() == "ao") {
      for (auto& p : result.AsStrings()) done.push_back(std::move(p));
    }
    return done;
  }

  // Shows the service's prompt and waits for its end, at most the prompt
  // time-out; the prompt's result, or the empty value.
  Result<Value> RunPrompt(const std::string& prompt) {
    dbus::MatchRule rule{
        .sender = service_, .path = prompt, .interface = kPromptIface, .member = "Completed"};
    auto queue = dbus::SignalQueue::Start(conn_, rule, kPromptSignals);
    if (!queue) return DbusError("AddMatch", queue.error());
    if (auto r = Call(prompt, kPromptIface, "Prompt", {Value::String("")}); !r) {
      return DbusError("Prompt", r.error());
    }
    auto deadline = std::chrono::steady_clock::now() + timeout_;
    for (;;) {
      auto next = (*queue)->Next(deadline);
      if (!next) return Unavailable("linux: Secret Service: connection closed");
      if (!next->has_value()) {
        base::Ignore(Call(prompt, kPromptIface, "Dismiss", {}));
        return Unavailable("linux: Secret Service: prompt timed out");
      }
      const dbus::Message& s = **next;
      if (s.sender != service_ || s.path != prompt || s.member != "Completed" ||
          s.args.size() != 2) {
        continue;
      }
      if (s.args[0].Kind() == 'b' && s.args[0].AsBool()) {
        return Unavailable("linux: Secret Service: prompt dismissed");
      }
      return s.args[1].Kind() == 'v' ? s.args[1].Inner() : Value();
    }
  }

  Result<std::string> DefaultCollection() {
    auto alias = Call(kServicePath, kServiceIface, "ReadAlias", {Value::String("default")});
    if (!alias) return DbusError("ReadAlias", alias.error());
    if (alias->signature == "o" && Real(alias->args[0].AsString()))
      return alias->args[0].AsString();
    auto made = Call(
        kServicePath, kServiceIface, "CreateCollection",
        {Value::VariantMap({{"org.freedesktop.Secret.Collection.Label", Value::String("Login")}}),
         Value::String("default")});
    if (!made) return DbusError("CreateCollection", made.error());
    if (made->signature != "oo") return Fail("linux: CreateCollection: bad output");
    if (Real(made->args[0].AsString())) return made->args[0].AsString();
    if (Real(made->args[1].AsString())) {
      SONAVEL_ASSIGN_OR_RETURN(Value result, RunPrompt(made->args[1].AsString()));
      if (result.Kind() == 'o' && Real(result.AsString())) return result.AsString();
    }
    return Unavailable("linux: Secret Service: no default collection");
  }

  // Puts the Secret structure `value` into the first of `items`, or into a
  // new item of the default collection when there is none.
  Result<void> Store(const std::vector<std::string>& items, std::string_view service,
                     const Attributes& attrs, const Value& value) {
    if (!items.empty()) {
      auto r = Call(items[0], kItemIface, "SetSecret", {value}, true);
      if (!r) return DbusError("SetSecret", r.error());
      return base::Ok();
    }
    SONAVEL_ASSIGN_OR_RETURN(std::string collection, DefaultCollection());
    SONAVEL_RETURN_IF_ERROR(Unlock({collection}));
    auto props = Value::VariantMap(
        {{"org.freedesktop.Secret.Item.Label", Value::String("Sonavel: " + std::string(service))},
         {"org.freedesktop.Secret.Item.Attributes", Value::StringMap(attrs)}});
    auto r =
        Call(collection, kCollectionIface, "CreateItem", {props, value, Value::Bool(true)}, true);
    if (!r) return DbusError("CreateItem", r.error());
    if (r->signature == "oo" && Real(r->args[1].AsString())) {
      SONAVEL_RETURN_IF_ERROR(RunPrompt(r->args[1].AsString()));
    }
    return base::Ok();
  }

  // The secret of an item.
  Result<base::Secret> GetSecret(const std::string& item) {
    auto r = Call(item, kItemIface, "GetSecret", {Value::ObjectPath(session_)}, true);
    if (!r) return DbusError("GetSecret", r.error());
    if (r->args.size() != 1) return Fail("linux: Secret Service: bad encrypted secret");
    return Decrypt(r->args[0]);
  }

  // The Secret structure (oayays) carrying `secret`.
  Result<Value> Encrypt(std::span<const uint8_t> secret) {
    std::string params, value;
    if (key_.Empty()) {
      value.assign(reinterpret_cast<const char*>(secret.data()), secret.size());
    } else {
      auto iv = base::crypto::RandomBytes(base::crypto::kAesBlockSize);
      if (!iv) return base::Errorf("linux: Secret Service: encrypt: {}", iv.error());
      auto ct = base::crypto::Aes128CbcEncrypt(key_.RevealBytes(), *iv, secret);
      if (!ct) return base::Errorf("linux: Secret Service: encrypt: {}", ct.error());
      params.assign(iv->begin(), iv->end());
      value.assign(ct->begin(), ct->end());
    }
    Value out = Value::Struct({Value::ObjectPath(session_), Value::Bytes(params),
                               Value::Bytes(value), Value::String(kContentType)});
    base::SecureWipe(value);
    return out;
  }

  // The secret inside a received Secret structure, which is wiped.
  Result<base::Secret> Decrypt(Value& received) {
    Result<base::Secret> out = Fail("linux: Secret Service: bad encrypted secret");
    if (received.Type() == "(oayays)") {
      std::string_view params = received.Items()[1].AsBytes();
      std::string_view value = received.Items()[2].AsBytes();
      if (key_.Empty()) {
        out = base::Secret(value);
      } else if (params.size() == base::crypto::kAesBlockSize && !value.empty() &&
                 value.size() % base::crypto::kAesBlockSize == 0) {
        auto pt = base::crypto::Aes128CbcDecrypt(
            key_.RevealBytes(),
            std::span(reinterpret_cast<const uint8_t*>(params.data()), params.size()),
            std::span(reinterpret_cast<const uint8_t*>(value.data()), value.size()));
        if (pt) out = std::move(*pt);
      }
    }
    received.Wipe();
    return out;
  }

 private:
  explicit Conn(dbus::Connection conn) : conn_(std::move(conn)) {}

  Result<void> OpenSession() {
    auto dh = base::crypto::DhGroup2Key::Generate();
    if (!dh) return base::Errorf("linux: Secret Service: key exchange: {}", dh.error());
    auto r = Call(kServicePath, kServiceIface, "OpenSession",
                  {Value::String(kAlgorithm), Value::Variant(Value::Bytes(dh->PublicValue()))});
    bool plain = false;
    if (!r) {
      const dbus::BusError* b = dbus::AsBusError(r.error());
      if (!b || b->Name != dbus::kErrorNotSupported) return DbusError("OpenSession", r.error());
      r = Call(kServicePath, kServiceIface, "OpenSession",
               {Value::String("plain"), Value::Variant(Value::String(""))});
      if (!r) return DbusError("OpenSession", r.error());
      plain = true;
    }
    if (r->signature != "vo") return Fail("linux: Secret Service: OpenSession: bad output");
    service_ = r->sender;
    session_ = r->args[1].AsString();
    if (plain) {
      ReportPlainSessionOnce();
      return base::Ok();
    }
    const Value& output = r->args[0].Inner();
    if (output.Type() != "ay") return Fail("linux: Secret Service: OpenSession: bad output");
    std::string_view peer = output.AsBytes();
    auto shared =
        dh->SharedSecret(std::span(reinterpret_cast<const uint8_t*>(peer.data()), peer.size()));
    if (!shared) return Fail("linux: Secret Service: bad DH public key");
    auto key = base::crypto::HkdfSha256(shared->RevealBytes(), {}, {}, 16);
    if (!key) return base::Errorf("linux: Secret Service: key exchange: {}", key.error());
    key_ = std::move(*key);
    return base::Ok();
  }

  dbus::Connection conn_;
  std::string service_;  // the service's unique bus name
  std::string session_ = "/";
  base::Secret key_;  // empty for a plain session
  std::chrono::nanoseconds timeout_{0};
};

}  // namespace

Error SecretServiceMissing(Error cause, const OSRelease& rel) {
  return secrets::Unavailable(MissingComponent(
      {.Component = "Secret Service", .Hint = Hint("Secret Service", rel), .Cause = cause}));
}

Result<base::Secret> SecretService::Get(std::string_view service, std::string_view account) {
  SONAVEL_RETURN_IF_ERROR(secrets::CheckKey(service, account));
  SONAVEL_ASSIGN_OR_RETURN(auto c, Conn::Open(*this));
  SONAVEL_ASSIGN_OR_RETURN(auto items, c->Find(AttributesOf(service, account), false));
  if (items.empty()) return secrets::ErrNotFound;
  return c->GetSecret(items[0]);
}

Result<void> SecretService::Set(std::string_view service, std::string_view account,
                                const base::Secret& secret) {
  SONAVEL_RETURN_IF_ERROR(secrets::CheckSecret(secret.RevealBytes()));
  SONAVEL_RETURN_IF_ERROR(secrets::CheckKey(service, account));
  SONAVEL_ASSIGN_OR_RETURN(auto c, Conn::Open(*this));
  Attributes attrs = AttributesOf(service, account);
  SONAVEL_ASSIGN_OR_RETURN(auto items, c->Find(attrs, false));
  SONAVEL_ASSIGN_OR_RETURN(Value value, c->Encrypt(secret.RevealBytes()));
  // In a plain session the value is the secret itself: wiped on every way out.
  Result<void> out = c->Store(items, service, attrs, value);
  value.Wipe();
  return out;
}

Result<std::vector<std::string>> SecretService::Accounts(std::string_view service) {
  SONAVEL_RETURN_IF_ERROR(secrets::CheckKey(service, "-"));
  auto conn = BusAddress.empty() ? dbus::Connection::Open(dbus::Bus::kSession)
                                 : dbus::Connection::OpenAddress(BusAddress);
  if (!conn) {
    return SecretServiceMissing(base::Errorf("linux: session bus: {}", conn.error()),
                                ReadOSRelease());
  }
  auto call = [&](const std::string& path, const char* iface, const char* member,
                  std::vector<Value> args) {
    return conn->Call({.destination = kBusName,
                       .path = path,
                       .interface = iface,
                       .member = member,
                       .args = std::move(args)});
  };
  Attributes attrs = {{"xdg:schema", kSchema}, {"service", std::string(service)}};
  auto found = call(kServicePath, kServiceIface, "SearchItems", {Value::StringMap(attrs)});
  if (!found) return DbusError("SearchItems", found.error());
  std::vector<std::string> out;
  for (size_t list = 0; list < 2 && list < found->args.size(); ++list) {
    for (const std::string& item : found->args[list].AsStrings()) {
      auto got = call(item, "org.freedesktop.DBus.Properties", "Get",
                      {Value::String(kItemIface), Value::String("Attributes")});
      // An item deleted since the search holds nothing any more.
      if (!got || got->args.empty()) continue;
      for (const Value& e : got->args[0].Inner().Items()) {
        if (e.Items().size() == 2 && e.Items()[0].AsString() == "account") {
          out.push_back(e.Items()[1].AsString());
        }
      }
    }
  }
  conn->Close();
  return out;
}

Result<void> SecretService::Delete(std::string_view service, std::string_view account) {
  SONAVEL_RETURN_IF_ERROR(secrets::CheckKey(service, account));
  SONAVEL_ASSIGN_OR_RETURN(auto c, Conn::Open(*this));
  SONAVEL_ASSIGN_OR_RETURN(auto items, c->Find(AttributesOf(service, account), true));
  if (items.empty()) return secrets::ErrNotFound;
  for (const std::string& item : items) {
    auto r = c->Call(item, kItemIface, "Delete", {});
    if (!r) return DbusError("Delete", r.error());
    if (r->signature == "o" && Real(r->args[0].AsString())) {
      SONAVEL_RETURN_IF_ERROR(c->RunPrompt(r->args[0].AsString()));
    }
  }
  return base::Ok();
}

}  // namespace sonavel::platform::linux
