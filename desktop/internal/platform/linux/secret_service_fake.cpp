/*
 * Answers Secret Service calls on a bus from maps of items, sessions and prompts keyed by object
 * path. Start exports the root and login objects and then takes the bus name; handlers export
 * further objects as sessions, prompts, items and collections come into being, and each call
 * reaches the State handler bound to its path. Unlocking a locked item takes two steps: Unlock
 * hands out a prompt path, and PromptCall later runs the stored effect and emits Completed. The
 * bus thread and the test thread share the maps, counters and call list under one mutex, while the
 * export handles stay with the bus thread until the connection is closed.
 */
#include "platform/linux/secret_service_fake.h"

#include <optional>

#include "base/crypto/aes.h"
#include "base/crypto/dh.h"
#include "base/crypto/hash.h"
#include "base/crypto/random.h"
#include "base/dbus/message.h"

namespace sonavel::platform::linux::testing {
namespace {

namespace dbus = base::dbus;
using dbus::Message;
using dbus::Reply;
using dbus::Value;

constexpr char kRoot[] = "/org/freedesktop/secrets";
constexpr char kLogin[] = "/org/freedesktop/secrets/collection/login";
// Answers for erased items and for unknown session paths alike.
constexpr char kNoSuchObject[] = "org.freedesktop.Secret.Error.NoSuchObject";

// The view borrows s, so the string must outlive it; a temporary lasts until the end of the full
// expression, which is enough for a call that takes the span as an argument.
std::span<const uint8_t> Bytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

std::string Str(std::span<const uint8_t> b) { return {b.begin(), b.end()}; }

}  // namespace

// The mutex is not recursive, and NewPath, Log and Open take it themselves. A handler therefore
// has to let go of its own lock before it calls one of them, which is why many locks below sit in
// small blocks.
struct FakeSecretService::State {
  struct Prompt {
    // What Completed will carry; effect is the change that takes place only if the prompt
    // completes.
    Value result;
    std::function<void()> effect;
  };

  Options opts;
  std::optional<dbus::Connection> conn;
  std::vector<dbus::ObjectExport> exports;  // bus thread, then destruction

  std::mutex mu;  // guards everything below
  std::vector<std::string> calls;
  int opened = 0, closed = 0;
  std::string createdCollection;
  std::string defaultCollection;
  std::map<std::string, Item> items;
  std::map<std::string, std::optional<base::Secret>> sessions;  // nullopt: plain
  std::map<std::string, Prompt> prompts;
  // One counter serves every prefix, so a session ending in /1 may be followed by an item ending
  // in /2, and no number comes twice.
  int next = 1;

  std::string NewPath(const std::string& prefix) {
    std::scoped_lock lock(mu);
    return prefix + "/" + std::to_string(next++);
  }

  void Log(const std::string& call) {
    std::scoped_lock lock(mu);
    calls.push_back(call);
  }

  // An object stays exported after its item or session is erased, since the handles are dropped
  // only at destruction. Handlers must look their path up in the maps rather than take its
  // existence for granted. Run this on the bus thread: exports has no lock.
  void Export(const std::string& path, Reply (State::*handler)(const Message&)) {
    auto e =
        conn->AddObject(path, [this, handler](const Message& m) { return (this->*handler)(m); });
    if (e) exports.push_back(std::move(*e));
  }

  // ---- Service ----

  Reply Service(const Message& m) {
    // Tested before Log, so calls on other interfaces leave no trace in Calls().
    if (m.interface != "org.freedesktop.Secret.Service") return Reply::Unhandled();
    Log(m.member);
    // Matching the signature first lets the handlers index args without checking how many there
    // are.
    if (m.member == "OpenSession" && m.signature == "sv") return OpenSession(m);
    if (m.member == "SearchItems" && m.signature == "a{ss}") return SearchItems(m);
    if (m.member == "Unlock" && m.signature == "ao") return Unlock(m.args[0].AsStrings());
    if (m.member == "ReadAlias" && m.signature == "s") {
      std::scoped_lock lock(mu);
      // The path "/" stands for no collection under the alias.
      return Reply::Return(
          {Value::ObjectPath(defaultCollection.empty() ? "/" : defaultCollection)});
    }
    if (m.member == "CreateCollection" && m.signature == "a{sv}s") {
      std::string path = NewPath("/org/freedesktop/secrets/collection/c");
      {
        std::scoped_lock lock(mu);
        const Value* label = m.args[0].Find("org.freedesktop.Secret.Collection.Label");
        // Label and alias joined by a space: "Login" and "default" give "Login default".
        createdCollection = (label ? label->Inner().AsString() : "") + " " + m.args[1].AsString();
        if (m.args[1].AsString() == "default") defaultCollection = path;
      }
      Export(path, &State::Collection);
      // The second path is the prompt; "/" says that none is needed and the collection exists
      // already.
      return Reply::Return({Value::ObjectPath(path), Value::ObjectPath("/")});
    }
    return Reply::Fail(dbus::kErrorUnknownMethod, m.member);
  }

  // An empty key marks a plain session. Otherwise both sides derive the same 16-byte AES-128 key
  // from the Diffie-Hellman shared secret by HKDF, and only public values cross the bus.
  Reply OpenSession(const Message& m) {
    std::optional<base::Secret> key;
    Value output = Value::String("");
    if (m.args[0].AsString() != "plain") {
      if (opts.refuseDH) return Reply::Fail(dbus::kErrorNotSupported, "no DH here");
      auto dh = base::crypto::DhGroup2Key::Generate();
      auto shared = dh->SharedSecret(Bytes(m.args[1].Inner().AsBytes()));
      if (!shared) return Reply::Fail(dbus::kErrorInvalidArgs, "bad public value");
      key = *base::crypto::HkdfSha256(shared->RevealBytes(), {}, {}, 16);
      std::vector<uint8_t> pub = dh->PublicValue();
      // With a public value of 1 the shared secret is 1 whatever the private exponent, and with
      // p-1 it is 1 or p-1, so a client has to refuse both. The session is still registered below,
      // which leaves the client one to close.
      if (opts.badPublic == BadPublic::kOne) pub = {1};
      if (opts.badPublic == BadPublic::kPrimeMinusOne) {
        auto p = base::crypto::DhGroup2Prime();
        pub.assign(p.begin(), p.end());
        // The prime ends in an 0xFF byte, so taking 1 off the last byte needs no borrow.
        pub.back() -= 1;
      }
      output = Value::Bytes(pub);
    }
    std::string path = NewPath("/org/freedesktop/secrets/session");
    {
      std::scoped_lock lock(mu);
      sessions[path] = std::move(key);
      ++opened;
    }
    Export(path, &State::Session);
    return Reply::Return({Value::Variant(output), Value::ObjectPath(path)});
  }

  // An item matches when it has every attribute asked for with the same value; further attributes
  // do not matter. A search for the service alone finds items of all its accounts, and an empty
  // search finds everything. Locked matches go in the second list, with no prompt.
  Reply SearchItems(const Message& m) {
    std::vector<std::string> unlocked, locked;
    std::scoped_lock lock(mu);
    for (const auto& [path, item] : items) {
      bool match = true;
      for (const Value& e : m.args[0].Items()) {
        auto it = item.attributes.find(e.Items()[0].AsString());
        if (it == item.attributes.end() || it->second != e.Items()[1].AsString()) match = false;
      }
      if (match) (item.locked ? locked : unlocked).push_back(path);
    }
    return Reply::Return({Value::ObjectPaths(unlocked), Value::ObjectPaths(locked)});
  }

  // Only known, locked items need a prompt; other paths come back as open at once. With a unlocked
  // and b locked, the reply holds a and a prompt path, and b follows in that prompt's Completed.
  Reply Unlock(const std::vector<std::string>& paths) {
    std::vector<std::string> open, closed;
    {
      std::scoped_lock lock(mu);
      for (const auto& p : paths) {
        auto it = items.find(p);
        (it != items.end() && it->second.locked ? closed : open).push_back(p);
      }
    }
    if (closed.empty()) return Reply::Return({Value::ObjectPaths(open), Value::ObjectPath("/")});
    // The effect runs after this handler has returned, so it holds its own copy of the paths.
    // MakePrompt takes the lock, hence the block above ends first.
    std::string prompt = MakePrompt(Value::ObjectPaths(closed), [this, closed] {
      std::scoped_lock lock(mu);
      for (const auto& p : closed) items[p].locked = false;
    });
    return Reply::Return({Value::ObjectPaths(open), Value::ObjectPath(prompt)});
  }

  // ---- Prompts ----

  std::string MakePrompt(Value result, std::function<void()> effect) {
    // Making a prompt changes no item; its effect waits until a client calls Prompt on this path.
    std::string path = NewPath("/org/freedesktop/secrets/prompt");
    {
      std::scoped_lock lock(mu);
      prompts[path] = {std::move(result), std::move(effect)};
    }
    Export(path, &State::PromptCall);
    return path;
  }

  Reply PromptCall(const Message& m) {
    if (m.interface != "org.freedesktop.Secret.Prompt") return Reply::Unhandled();
    Log(m.member);
    // Dismiss is only recorded: no Completed follows it.
    if (m.member == "Dismiss") return Reply::Return();
    if (m.member != "Prompt") return Reply::Fail(dbus::kErrorUnknownMethod, m.member);
    // Runs before the reply goes out, so a client can still be waiting for its Prompt call to
    // return.
    if (opts.onPrompt) opts.onPrompt(m.path);
    std::string path = m.path;
    // After the reply, as a real service answers Prompt at once.
    base::Ignore(conn->Post([this, path] {
      Prompt p;
      {
        std::scoped_lock lock(mu);
        // Copied out under the lock and used without it, because the effect locks the same mutex.
        p = prompts[path];
      }
      std::vector<Value> args;
      if (opts.promptEnd == PromptEnd::kComplete) {
        // The effect comes before the signal, so a client that reads the item on receiving
        // Completed finds it unlocked.
        p.effect();
        Value result = opts.promptResultAsTexts ? Value::Strings(p.result.AsStrings()) : p.result;
        args = {Value::Bool(false), Value::Variant(std::move(result))};
      } else if (opts.promptEnd == PromptEnd::kDismiss) {
        args = {Value::Bool(true), Value::Variant(Value::String(""))};
      } else {
        return;
      }
      base::Ignore(conn->Emit({.path = path,
                               .interface = "org.freedesktop.Secret.Prompt",
                               .member = "Completed",
                               .args = std::move(args)}));
    }));
    return Reply::Return();
  }

  // ---- Sessions, collections, items ----

  Reply Session(const Message& m) {
    if (m.member != "Close") return Reply::Unhandled();
    Log("Session.Close");
    std::scoped_lock lock(mu);
    sessions.erase(m.path);
    // Counts Close calls, even for a session already erased, so closing twice shows as more closed
    // than opened.
    ++closed;
    return Reply::Return();
  }

  // The secret in a received (oayays), or nullopt when it does not decrypt.
  std::optional<std::string> Open(const Value& s, std::string& received) {
    // The struct's fields are session path, IV, value and content type.
    std::scoped_lock lock(mu);
    auto it = sessions.find(s.Items()[0].AsString());
    if (it == sessions.end()) return std::nullopt;
    // Set before decryption, so it holds the bytes as they came over the bus; in a plain session
    // these are the secret itself.
    received = s.Items()[2].AsBytes();
    if (!it->second) return received;
    auto pt = base::crypto::Aes128CbcDecrypt(it->second->RevealBytes(),
                                             Bytes(s.Items()[1].AsBytes()), Bytes(received));
    if (!pt) return std::nullopt;
    return std::string(pt->Reveal());
  }

  Reply Collection(const Message& m) {
    if (m.member != "CreateItem" || m.signature != "a{sv}(oayays)b") return Reply::Unhandled();
    Log("CreateItem");
    Item item{.collection = m.path};
    auto secret = Open(m.args[1], item.received);
    if (!secret) return Reply::Fail(dbus::kErrorInvalidArgs, "bad secret");
    item.secret = *secret;
    if (const Value* l = m.args[0].Find("org.freedesktop.Secret.Item.Label")) {
      item.label = l->Inner().AsString();
    }
    if (const Value* a = m.args[0].Find("org.freedesktop.Secret.Item.Attributes")) {
      for (const Value& e : a->Inner().Items()) {
        item.attributes[e.Items()[0].AsString()] = e.Items()[1].AsString();
      }
    }
    {
      std::scoped_lock lock(mu);
      for (auto& [path, old] : items) {
        // Replacing asks for the same collection and an equal attribute map, not the subset match
        // of SearchItems. The old item keeps its path, label and lock state; an item with account
        // "b" is never replaced by one with "a".
        if (m.args[2].AsBool() && old.collection == m.path && old.attributes == item.attributes) {
          old.secret = item.secret;
          old.received = item.received;
          return Reply::Return({Value::ObjectPath(path), Value::ObjectPath("/")});
        }
      }
    }
    item.path = NewPath(m.path);
    {
      std::scoped_lock lock(mu);
      items[item.path] = item;
    }
    Export(item.path, &State::ItemCall);
    return Reply::Return({Value::ObjectPath(item.path), Value::ObjectPath("/")});
  }

  Reply ItemCall(const Message& m) {
    if (m.interface == "org.freedesktop.DBus.Properties" && m.member == "Get" &&
        m.signature == "ss" && m.args[1].AsString() == "Attributes") {
      // Logged under the property's name instead of "Get", and answered for locked items too.
      Log("Attributes");
      std::scoped_lock lock(mu);
      auto it = items.find(m.path);
      if (it == items.end()) return Reply::Fail(kNoSuchObject, m.path);
      std::vector<std::pair<std::string, std::string>> attrs(it->second.attributes.begin(),
                                                             it->second.attributes.end());
      return Reply::Return({Value::Variant(Value::StringMap(attrs))});
    }
    if (m.interface != "org.freedesktop.Secret.Item") return Reply::Unhandled();
    Log(m.member);
    {
      std::scoped_lock lock(mu);
      // The lock may be dropped between this check and the uses below: items are erased only here,
      // on the bus thread, so the item cannot vanish in between.
      if (!items.count(m.path)) return Reply::Fail(kNoSuchObject, m.path);
    }
    if (m.member == "Delete") {
      std::scoped_lock lock(mu);
      items.erase(m.path);
      // "/" means the deletion needed no prompt.
      return Reply::Return({Value::ObjectPath("/")});
    }
    if (m.member == "SetSecret" && m.signature == "(oayays)") {
      std::string received;
      auto secret = Open(m.args[0], received);
      if (!secret) return Reply::Fail(dbus::kErrorInvalidArgs, "bad secret");
      std::scoped_lock lock(mu);
      items[m.path].secret = *secret;
      items[m.path].received = received;
      return Reply::Return();
    }
    if (m.member == "GetSecret" && m.signature == "o") return GetSecret(m);
    return Reply::Fail(dbus::kErrorUnknownMethod, m.member);
  }

  // Builds the (oayays) reply for the caller's session: plain bytes with an empty IV, or
  // ciphertext under a fresh random IV.
  Reply GetSecret(const Message& m) {
    std::scoped_lock lock(mu);
    std::string session = m.args[0].AsString();
    auto s = sessions.find(session);
    if (s == sessions.end()) return Reply::Fail(kNoSuchObject, session);
    const std::string& plain = items[m.path].secret;
    std::string iv, value = plain;
    if (s->second) {
      iv = Str(*base::crypto::RandomBytes(16));
      std::string padded;
      auto padding = base::crypto::CbcPadding::kPkcs7;
      if (opts.badSecret == BadSecret::kPadZero || opts.badSecret == BadSecret::kPadSeventeen) {
        // Fifteen filler bytes and the pad byte make one full block, encrypted without further
        // padding. It decrypts, but ends in 0 or 17, outside the 1 to 16 that PKCS#7 allows for a
        // 16-byte block.
        padded = std::string(15, 'x') + char(opts.badSecret == BadSecret::kPadZero ? 0 : 17);
        padding = base::crypto::CbcPadding::kNone;
      }
      value = Str(*base::crypto::Aes128CbcEncrypt(s->second->RevealBytes(), Bytes(iv),
                                                  Bytes(padded.empty() ? plain : padded), padding));
      // Cut after encryption: 15 bytes are no whole AES block, and 8 bytes are half an IV.
      if (opts.badSecret == BadSecret::kShortValue) value.resize(15);
      if (opts.badSecret == BadSecret::kShortIV) iv.resize(8);
    }
    return Reply::Return({Value::Struct({Value::ObjectPath(session), Value::Bytes(iv),
                                         Value::Bytes(value), Value::String("text/plain")})});
  }
};

base::Result<std::unique_ptr<FakeSecretService>> FakeSecretService::Start(
    const std::string& address, Options opts) {
  auto state = std::make_shared<State>();
  state->opts = std::move(opts);
  if (state->opts.hasDefault) state->defaultCollection = kLogin;
  SONAVEL_ASSIGN_OR_RETURN(dbus::Connection conn, dbus::Connection::OpenAddress(address));
  state->conn.emplace(std::move(conn));
  // The handlers get a plain pointer, since State owns the connection that holds them and a
  // shared_ptr there would keep State alive through itself.
  State* s = state.get();
  // Objects are exported before the name is requested, so a client that sees the name finds them
  // in place.
  SONAVEL_RETURN_IF_ERROR(state->conn->Run([s] {
    s->Export(kRoot, &State::Service);
    s->Export(kLogin, &State::Collection);
  }));
  // Flag 4 asks not to be queued for the name, and reply 1 means this connection now owns it.
  SONAVEL_ASSIGN_OR_RETURN(uint32_t reply, state->conn->RequestName("org.freedesktop.secrets", 4));
  if (reply != 1) return base::Error::New("fake secret service: name taken");
  return std::unique_ptr<FakeSecretService>(new FakeSecretService(std::move(state)));
}

FakeSecretService::~FakeSecretService() {
  state_->conn->Close();  // the handlers stop; releasing the exports then does nothing
  state_->exports.clear();
}

// Attributes are stored as given, so a test that wants the store to find the item must include
// "xdg:schema" itself. The label stays empty.
void FakeSecretService::AddItem(std::map<std::string, std::string> attributes, std::string secret,
                                bool locked) {
  std::string path = state_->NewPath(kLogin);
  {
    std::scoped_lock lock(state_->mu);
    state_->items[path] = {.path = path,
                           .collection = kLogin,
                           .attributes = std::move(attributes),
                           .secret = std::move(secret),
                           .locked = locked};
  }
  State* s = state_.get();
  // Called from the test thread, so the export is handed to the bus thread, which owns the list of
  // handles.
  base::Ignore(state_->conn->Run([s, path] { s->Export(path, &State::ItemCall); }));
}

// Returns copies, ordered by path as text, so later calls do not change what a test already holds.
std::vector<FakeSecretService::Item> FakeSecretService::Items() {
  std::scoped_lock lock(state_->mu);
  std::vector<Item> out;
  for (const auto& [p, item] : state_->items) out.push_back(item);
  return out;
}

std::vector<std::string> FakeSecretService::Calls() {
  std::scoped_lock lock(state_->mu);
  return state_->calls;
}

int FakeSecretService::SessionsOpened() {
  std::scoped_lock lock(state_->mu);
  return state_->opened;
}

int FakeSecretService::SessionsClosed() {
  std::scoped_lock lock(state_->mu);
  return state_->closed;
}

std::string FakeSecretService::CreatedCollection() {
  std::scoped_lock lock(state_->mu);
  return state_->createdCollection;
}

}  // namespace sonavel::platform::linux::testing
