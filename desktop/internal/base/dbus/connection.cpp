/*
 * Runs a D-Bus connection on a thread of its own and lets other threads use it through a queue of
 * commands. Start opens the bus on the new thread, which then stays in Impl::Loop, taking turns
 * between queued commands, sd-bus dispatch and sleeping in poll. The bus pointer and the tables of
 * pending calls, matches and objects are used on that thread without a lock; the mutex guards the
 * queue and the state flags. When the loop ends, Shutdown reports ErrClosed to waiting calls,
 * clears the tables, and only then runs the commands still queued, which find a null bus.
 */
#include "base/dbus/connection.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <future>

#include "base/dbus/internal.h"
#include "base/format.h"
#include "base/task.h"

namespace sonavel::base::dbus {
namespace internal {
namespace {

// Converts to the microseconds sd-bus counts in: 25'000 ms becomes 25'000'000. Zero and negative
// times are replaced first, so a negative count never reaches the unsigned cast, where it would
// turn into an enormous wait.
uint64_t TimeoutMicros(std::chrono::milliseconds t) {
  if (t.count() <= 0) t = kDefaultTimeout;
  return static_cast<uint64_t>(t.count()) * 1000;
}

// sd-bus takes null for a header field that is absent, whereas an empty string is not a valid bus
// or interface name.
const char* OrNull(const std::string& s) { return s.empty() ? nullptr : s.c_str(); }

void Wake(const files::Fd& fd) {
  uint64_t one = 1;
  // A full counter still wakes the reader; nothing else can fail here.
  ssize_t n = write(fd.Get(), &one, sizeof one);
  (void)n;
}

// The outcome of a method call as its reply message says it.
Result<Message> ReplyResult(sd_bus* bus, sd_bus_message* reply) {
  // A null name matches an error reply of any name.
  if (sd_bus_message_is_method_error(reply, nullptr) > 0) {
    // While the connection closes, the bus library answers every call that
    // still waits with a made-up error.
    if (sd_bus_is_open(bus) <= 0) return ErrClosed;
    const sd_bus_error* e = sd_bus_message_get_error(reply);
    return Error::Of(BusError{e && e->name ? e->name : "", e && e->message ? e->message : ""});
  }
  return ReadMessage(reply);
}

// Runs from sd_bus_process when a reply, an error or a time-out arrives for a call made by
// StartCall. The entry leaves `pending` first and stays alive through `node`, so neither Shutdown
// nor a new call made by `done` can meet it again.
int OnReply(sd_bus_message* m, void* userdata, sd_bus_error*) {
  auto* pc = static_cast<PendingCall*>(userdata);
  Impl* impl = pc->impl;
  auto node = impl->pending.extract(pc->id);
  Result<Message> res = ReplyResult(impl->bus, m);
  if (pc->sensitive) sd_bus_message_sensitive(m);
  // The bus holds its own reference to the slot while this runs.
  sd_bus_slot_unref(pc->slot);
  pc->slot = nullptr;
  // `done` is moved out before the entry is destroyed, because it must outlive pc. From the next
  // line on, pc is dangling.
  auto done = std::move(pc->done);
  node = {};
  if (done) done(std::move(res));
  return 1;
}

int OnSignal(sd_bus_message* m, void* userdata, sd_bus_error*) {
  auto* e = static_cast<MatchEntry*>(userdata);
  Result<Message> msg = ReadMessage(m);
  // A signal that cannot be read is dropped without telling the handler. The result is 0 in both
  // cases, so that sd-bus goes on to offer the message to other matches.
  if (!msg) return 0;
  // A copy: the handler may release its own subscription.
  auto fn = e->handler.onSignal;
  if (fn) fn(*msg);
  return 0;
}

void SendReply(sd_bus* bus, sd_bus_message* call, const Reply& rep) {
  if (rep.IsError()) {
    // The error only borrows the strings of `rep`, so it needs no sd_bus_error_free and must not
    // outlive `rep`.
    sd_bus_error e = SD_BUS_ERROR_MAKE_CONST(rep.ErrorName().c_str(), rep.ErrorMessage().c_str());
    // If the error cannot be sent as given, the caller still gets the message text under the
    // general Failed name.
    if (sd_bus_reply_method_error(call, &e) < 0) {
      sd_bus_reply_method_errorf(call, SD_BUS_ERROR_FAILED, "%s", rep.ErrorMessage().c_str());
    }
    return;
  }
  // Callers may flag a call as wanting no reply; then no message is built at all.
  if (sd_bus_message_get_expect_reply(call) <= 0) return;
  sd_bus_message* reply = nullptr;
  if (sd_bus_message_new_method_return(call, &reply) < 0) return;
  // Arguments that cannot be encoded become an error reply, so the caller gets an answer at once
  // and need not wait for its time-out.
  if (Result<void> r = AppendValues(reply, rep.Args()); !r) {
    sd_bus_message_unref(reply);
    sd_bus_reply_method_errorf(call, SD_BUS_ERROR_FAILED, "%s", r.error().Text().c_str());
    return;
  }
  sd_bus_send(bus, reply, nullptr);
  sd_bus_message_unref(reply);
}

int OnObjectCall(sd_bus_message* m, void* userdata, sd_bus_error*) {
  auto* e = static_cast<ObjectEntry*>(userdata);
  Result<Message> msg = ReadMessage(m);
  if (!msg) {
    sd_bus_reply_method_errorf(m, SD_BUS_ERROR_INVALID_ARGS, "%s", msg.error().Text().c_str());
    return 1;
  }
  // Copied because the handler may release its own export, which frees `e`. For the same reason
  // the bus is taken from the message below, and not through `e`.
  auto fn = e->handler;
  Reply rep = fn(*msg);
  // Returning 0 tells sd-bus that the call was not handled, so it looks further and in the end
  // answers by itself. Returning 1 claims the call.
  if (rep.IsUnhandled()) return 0;
  SendReply(sd_bus_message_get_bus(m), m, rep);
  return 1;
}

// Builds a method call message. The caller owns the result.
Result<sd_bus_message*> NewCall(sd_bus* bus, const MethodCall& call) {
  sd_bus_message* m = nullptr;
  int r = sd_bus_message_new_method_call(bus, &m, OrNull(call.destination), call.path.c_str(),
                                         OrNull(call.interface), call.member.c_str());
  if (r < 0) return LibError("call " + call.member, r);
  // Marked before the arguments go in, so the buffer is also overwritten when appending fails and
  // the message is freed early.
  if (call.sensitive) sd_bus_message_sensitive(m);
  if (Result<void> a = AppendValues(m, call.args); !a) {
    sd_bus_message_unref(m);
    return a.error();
  }
  return m;
}

// A blocking call made on the bus thread itself.
Result<Message> CallHere(sd_bus* bus, const MethodCall& call) {
  SONAVEL_ASSIGN_OR_RETURN(sd_bus_message * m, NewCall(bus, call));
  sd_bus_error error = SD_BUS_ERROR_NULL;
  sd_bus_message* reply = nullptr;
  // Blocks this thread until the reply or the time-out. Other messages that arrive meanwhile are
  // queued by sd-bus and dispatched later from Loop, so no handlers run inside this call.
  int r = sd_bus_call(bus, m, TimeoutMicros(call.timeout), &error, &reply);
  sd_bus_message_unref(m);
  Result<Message> out = ErrClosed;
  if (r >= 0) {
    out = ReplyResult(bus, reply);
    if (call.sensitive) sd_bus_message_sensitive(reply);
    sd_bus_message_unref(reply);
  } else if (sd_bus_is_open(bus) <= 0) {
    out = ErrClosed;
  } else if (sd_bus_error_is_set(&error)) {
    out = Error::Of(BusError{error.name, error.message ? error.message : ""});
  } else {
    out = LibError("call " + call.member, r);
  }
  sd_bus_error_free(&error);
  return out;
}

// Our own copies of a secret's arguments, once the message holds them.
void WipeIfSensitive(MethodCall& call) {
  if (!call.sensitive) return;
  for (Value& v : call.args) v.Wipe();
}

// In a match rule a backslash has no meaning inside quotes, so an apostrophe has to stand outside
// them: close the quote, write \', open it again. The value a'b becomes 'a'\''b'.
std::string EscapeRuleValue(std::string_view v) {
  std::string out = "'";
  for (char c : v) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  out += '\'';
  return out;
}

}  // namespace

void Impl::MarkExited() {
  std::scoped_lock lock(mu);
  exited = true;
  exitedCv.notify_all();
}

// Returns at once if the thread has already finished, because the flag is kept and not just the
// notification.
void Impl::WaitExited() {
  std::unique_lock lock(mu);
  exitedCv.wait(lock, [this] { return exited; });
}

// An accepted command is sure to run, and callers block on that. The flags are tested and the
// command queued under one lock, so it gets in before Shutdown stops accepting, and is then run
// either by Loop or by Shutdown's last pass.
Result<void> Impl::Post(std::function<void()> fn) {
  {
    std::scoped_lock lock(mu);
    if (!accepting || stopRequested) return ErrClosed;
    commands.push_back(std::move(fn));
  }
  Wake(wake);
  return Ok();
}

// Each round runs the queued commands, lets sd-bus work until it has nothing left, then sleeps
// until the socket, the eventfd or an sd-bus deadline needs attention.
void Impl::Loop() {
  for (;;) {
    std::deque<std::function<void()>> cmds;
    {
      std::scoped_lock lock(mu);
      if (stopRequested) break;
      // Taking the whole queue lets the commands run without the lock, so they may call Post
      // themselves; what they add waits for the next round.
      cmds.swap(commands);
    }
    for (auto& c : cmds) c();
    int r;
    // One call handles at most one piece of work, and a positive result means there may be more.
    // Sleeping earlier could leave messages that are already read into memory waiting, since poll
    // only watches the socket.
    while ((r = sd_bus_process(bus, nullptr)) > 0) {
    }
    if (r < 0 || sd_bus_is_open(bus) <= 0) break;
    {
      std::scoped_lock lock(mu);
      if (stopRequested) break;
      // Handlers run just above may have posted new commands; these are served before sleeping.
      if (!commands.empty()) continue;
    }
    int events = sd_bus_get_events(bus);
    if (events < 0) break;
    uint64_t until = UINT64_MAX;
    // The deadline is an absolute CLOCK_MONOTONIC time in microseconds, and UINT64_MAX means there
    // is none. In that case waitMs stays -1 and poll waits without limit.
    sd_bus_get_timeout(bus, &until);
    int waitMs = -1;
    if (until != UINT64_MAX) {
      timespec ts{};
      clock_gettime(CLOCK_MONOTONIC, &ts);
      uint64_t now = uint64_t(ts.tv_sec) * 1'000'000 + uint64_t(ts.tv_nsec) / 1000;
      // Rounds up to whole milliseconds: with 400 µs left, (400 + 999) / 1000 gives 1. Rounding
      // down would give 0, and the loop would spin until the deadline had passed.
      waitMs = until <= now ? 0 : static_cast<int>((until - now + 999) / 1000);
    }
    pollfd fds[2] = {{sd_bus_get_fd(bus), static_cast<short>(events), 0}, {wake.Get(), POLLIN, 0}};
    // An interrupted poll leaves revents at 0, so the loop simply starts another round.
    if (poll(fds, 2, waitMs) < 0 && errno != EINTR) break;
    if (fds[1].revents & POLLIN) {
      uint64_t n;
      // Reading sets the eventfd's counter back to 0, so several wake-ups merge into one round.
      // Left unread, it would make each later poll return immediately.
      ssize_t got = read(wake.Get(), &n, sizeof n);
      (void)got;
    }
  }
  Shutdown();
}

// Runs once, on the bus thread, after Loop ends for whatever reason. The order matters: refuse new
// commands, close the bus, end calls and matches, clear `bus`, then run what is left in the queue.
void Impl::Shutdown() {
  {
    std::scoped_lock lock(mu);
    accepting = false;
  }
  // Writes out messages that sd_bus_send has only queued; closing first would lose them.
  sd_bus_flush(bus);
  sd_bus_close(bus);
  // The table is moved aside so that callbacks which start calls or release subscriptions don't
  // change the map being walked. The matches below get the same treatment: an onEnd that releases
  // its own Subscription finds no entry, and the slot is not released twice.
  auto calls = std::move(pending);
  pending.clear();
  for (auto& [id, pc] : calls) {
    sd_bus_slot_unref(pc->slot);
    if (pc->done) pc->done(ErrClosed);
  }
  auto ms = std::move(matches);
  matches.clear();
  for (auto& [id, e] : ms) {
    sd_bus_slot_unref(e->slot);
    if (e->handler.onEnd) e->handler.onEnd();
  }
  auto objs = std::move(objects);
  objects.clear();
  for (auto& [id, e] : objs) sd_bus_slot_unref(e->slot);
  sd_bus_unref(bus);
  bus = nullptr;
  // Commands queued before Post started refusing see no bus and report
  // the connection closed.
  std::deque<std::function<void()>> rest;
  {
    std::scoped_lock lock(mu);
    rest.swap(commands);
  }
  for (auto& c : rest) c();
}

// Bus thread only. `done` runs exactly once on each path: here on a failure, otherwise from
// OnReply or Shutdown.
void Impl::StartCall(MethodCall call, std::function<void(Result<Message>)> done) {
  if (bus == nullptr) {
    WipeIfSensitive(call);
    return done(ErrClosed);
  }
  Result<sd_bus_message*> m = NewCall(bus, call);
  // Comes before the error test so that the arguments are wiped when building the message failed,
  // too.
  WipeIfSensitive(call);
  if (!m) return done(m.error());
  auto pc = std::make_unique<PendingCall>();
  pc->impl = this;
  pc->id = nextId++;
  pc->sensitive = call.sensitive;
  pc->done = std::move(done);
  // sd-bus keeps the raw pointer as userdata. It stays valid when the unique_ptr moves into
  // `pending`, since the object itself doesn't move. Storing it after the call is soon enough,
  // because OnReply only runs from sd_bus_process on this same thread.
  int r = sd_bus_call_async(bus, &pc->slot, *m, &OnReply, pc.get(), TimeoutMicros(call.timeout));
  sd_bus_message_unref(*m);
  if (r < 0) return pc->done(LibError("call " + call.member, r));
  uint64_t id = pc->id;
  pending.emplace(id, std::move(pc));
}

// Matches and objects draw their ids from one counter, so an id is in at most one of the two
// tables. An unknown id does nothing, which is the case once Shutdown has emptied them. The slot
// goes before its entry because its userdata points there.
void Impl::RemoveSlot(uint64_t id) {
  if (auto it = matches.find(id); it != matches.end()) {
    sd_bus_slot_unref(it->second->slot);
    matches.erase(it);
  } else if (auto ot = objects.find(id); ot != objects.end()) {
    sd_bus_slot_unref(ot->second->slot);
    objects.erase(ot);
  }
}

}  // namespace internal

using internal::Impl;

// ---- BusError, MatchRule, Reply ----

std::string BusError::Text() const {
  std::string t = "dbus: " + Name;
  if (!Message.empty()) t += ": " + Message;
  return t;
}

// Lets callers test for ErrTimeout without knowing the two D-Bus names for it. Other bus errors
// wrap nothing.
Error BusError::Unwrap() const {
  if (Name == "org.freedesktop.DBus.Error.NoReply" ||
      Name == "org.freedesktop.DBus.Error.Timeout") {
    return ErrTimeout;
  }
  return {};
}

const BusError* AsBusError(const Error& err) noexcept { return As<BusError>(err); }

// Joins the non-empty fields with commas: type "signal" and member "Ping" give
// type='signal',member='Ping'. An empty field is left out and so places no limit on the match.
std::string MatchRule::Text() const {
  std::string out;
  auto add = [&](std::string_view key, const std::string& v) {
    if (v.empty()) return;
    if (!out.empty()) out += ',';
    out += key;
    out += '=';
    out += internal::EscapeRuleValue(v);
  };
  add("type", type);
  add("sender", sender);
  add("path", path);
  add("interface", interface);
  add("member", member);
  return out;
}

Reply Reply::Return(std::vector<Value> args) {
  Reply r;
  r.args_ = std::move(args);
  return r;
}

Reply Reply::Fail(std::string name, std::string message) {
  Reply r;
  r.kind_ = Kind::kError;
  r.name_ = std::move(name);
  r.message_ = std::move(message);
  return r;
}

Reply Reply::Unhandled() {
  Reply r;
  r.kind_ = Kind::kUnhandled;
  return r;
}

// ---- Subscription ----

Subscription::Subscription(Subscription&& o) noexcept
    : impl_(std::move(o.impl_)), id_(std::exchange(o.id_, 0)) {}

Subscription& Subscription::operator=(Subscription&& o) noexcept {
  if (this != &o) {
    // Without this, overwriting the id would leave the old match or object in place with no handle
    // to remove it.
    Release();
    impl_ = std::move(o.impl_);
    id_ = std::exchange(o.id_, 0);
  }
  return *this;
}

Subscription::~Subscription() { Release(); }

// The id is set to 0 first, so a second call, or one on a moved-from handle, does nothing. If the
// connection's Impl is gone, there is nothing left to remove.
void Subscription::Release() {
  uint64_t id = std::exchange(id_, 0);
  std::shared_ptr<Impl> impl = impl_.lock();
  impl_.reset();
  if (!impl || id == 0) return;
  // Posting and waiting here would block the very thread that has to run the command.
  if (impl->OnBusThread()) {
    impl->RemoveSlot(id);
    return;
  }
  // Shared because std::function needs a copyable callable and a promise can only be moved. The
  // raw Impl pointer is enough for the command, as `impl` keeps the object alive until the wait
  // ends.
  auto done = std::make_shared<std::promise<void>>();
  auto f = done->get_future();
  Impl* raw = impl.get();
  // A refused command means the connection is ending, and Shutdown releases the slots itself, so
  // there is nothing to wait for.
  if (impl->Post([raw, id, done] {
        raw->RemoveSlot(id);
        done->set_value();
      })) {
    f.wait();
  }
}

// ---- Connection ----

namespace {

using Opener = std::function<int(sd_bus**)>;

// Starts the bus thread and waits until the connection is up or has failed. The bus is opened on
// the thread that will use it, and `open` returns a negative errno value on failure.
Result<std::shared_ptr<Impl>> Start(Opener open, std::shared_ptr<Impl> impl) {
  int efd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (efd < 0) return internal::LibError("eventfd", -errno);
  impl->wake = files::Fd(efd);
  auto ready = std::make_shared<std::promise<Result<void>>>();
  auto started = ready->get_future();
  // The task holds its own reference to impl, so the state outlives the Connection when that is
  // closed or destroyed from a handler on the bus thread.
  base::StartTask("dbus", [impl, open = std::move(open), ready] {
    impl->threadId = std::this_thread::get_id();
    sd_bus* bus = nullptr;
    int r = open(&bus);
    const char* unique = nullptr;
    // Waits for the bus to answer the opening Hello, so a connection that fails during the
    // handshake is reported here and not by the first call.
    if (r >= 0) r = sd_bus_get_unique_name(bus, &unique);
    if (r < 0) {
      // `open` may fail after it has created the bus object, so that is cleaned up here for all
      // openers. A null bus is accepted.
      sd_bus_flush_close_unref(bus);
      {
        std::scoped_lock lock(impl->mu);
        impl->accepting = false;
      }
      impl->MarkExited();
      ready->set_value(Errorf("{}: {}", ErrConnect, std::strerror(-r)));
      return;
    }
    impl->uniqueName = unique;
    impl->bus = bus;
    // threadId, uniqueName and bus are set before this. The promise makes them visible to the
    // waiting thread, so threadId and uniqueName can later be read without the lock.
    ready->set_value(Ok());
    impl->Loop();
    impl->MarkExited();
  });
  SONAVEL_RETURN_IF_ERROR(started.get());
  return impl;
}

}  // namespace

Result<Connection> Connection::Open(Bus bus) {
  Opener open = bus == Bus::kSystem ? Opener(&sd_bus_open_system) : Opener(&sd_bus_open_user);
  SONAVEL_ASSIGN_OR_RETURN(auto impl, Start(std::move(open), std::make_shared<Impl>()));
  return Connection(std::move(impl));
}

Result<Connection> Connection::OpenAddress(std::string_view address) {
  std::string addr(address);
  Opener open = [addr](sd_bus** out) {
    int r = sd_bus_new(out);
    if (r < 0) return r;
    if ((r = sd_bus_set_address(*out, addr.c_str())) < 0) return r;
    // Makes sd-bus send Hello on start, which a message bus requires and which gives the
    // connection its unique name.
    if ((r = sd_bus_set_bus_client(*out, 1)) < 0) return r;
    return sd_bus_start(*out);
  };
  SONAVEL_ASSIGN_OR_RETURN(auto impl, Start(std::move(open), std::make_shared<Impl>()));
  return Connection(std::move(impl));
}

Connection::Connection(Connection&&) noexcept = default;

Connection& Connection::operator=(Connection&& o) noexcept {
  if (this != &o) {
    // The bus thread holds its own reference, so just replacing impl_ would leave the old
    // connection running.
    Close();
    impl_ = std::move(o.impl_);
  }
  return *this;
}

Connection::~Connection() { Close(); }

void Connection::Close() {
  if (!impl_) return;
  {
    std::scoped_lock lock(impl_->mu);
    impl_->stopRequested = true;
  }
  internal::Wake(impl_->wake);
  // The thread can't wait for its own end. Loop sees stopRequested once the running handler or
  // command has returned.
  if (impl_->OnBusThread()) return;
  impl_->WaitExited();
}

bool Connection::IsOpen() const {
  if (!impl_) return false;
  std::scoped_lock lock(impl_->mu);
  return impl_->accepting && !impl_->stopRequested;
}

const std::string& Connection::UniqueName() const { return impl_->uniqueName; }

bool Connection::OnBusThread() const { return impl_ && impl_->OnBusThread(); }

Result<void> Connection::Post(std::function<void()> fn) const {
  if (!impl_) return ErrClosed;
  return impl_->Post(std::move(fn));
}

// Returns Ok only if `fn` has run. A null bus means Shutdown has already passed, and that gives
// ErrClosed without running it.
Result<void> Connection::RunWait(const std::function<void()>& fn) const {
  if (!impl_) return ErrClosed;
  Impl* impl = impl_.get();
  if (impl->OnBusThread()) {
    if (impl->bus == nullptr) return ErrClosed;
    fn();
    return Ok();
  }
  auto done = std::make_shared<std::promise<bool>>();
  auto ran = done->get_future();
  // `fn` is captured by reference, which is sound because this function doesn't return before the
  // command has finished. An accepted command is sure to run, so the wait below ends.
  SONAVEL_RETURN_IF_ERROR(impl->Post([impl, &fn, done] {
    if (impl->bus == nullptr) {
      done->set_value(false);
      return;
    }
    fn();
    done->set_value(true);
  }));
  if (!ran.get()) return ErrClosed;
  return Ok();
}

Result<Message> Connection::Call(MethodCall call) const {
  if (!impl_) return ErrClosed;
  // On the bus thread a wait for CallAsync would never end, since its reply is dispatched by this
  // same thread.
  if (impl_->OnBusThread()) {
    Result<Message> out =
        impl_->bus == nullptr ? Result<Message>(ErrClosed) : internal::CallHere(impl_->bus, call);
    internal::WipeIfSensitive(call);
    return out;
  }
  auto reply = std::make_shared<std::promise<Result<Message>>>();
  auto got = reply->get_future();
  CallAsync(std::move(call), [reply](Result<Message> r) { reply->set_value(std::move(r)); });
  return got.get();
}

void Connection::CallAsync(MethodCall call, std::function<void(Result<Message>)> done) const {
  // Shared between the command and this function: when Post refuses, the command is destroyed with
  // its captures, and `done` must still be there to get ErrClosed.
  auto shared = std::make_shared<std::function<void(Result<Message>)>>(std::move(done));
  if (!impl_) return (*shared)(ErrClosed);
  Impl* impl = impl_.get();
  auto posted = impl->Post([impl, call = std::move(call), shared]() mutable {
    impl->StartCall(std::move(call), std::move(*shared));
  });
  if (!posted) (*shared)(ErrClosed);
}

Result<void> Connection::Emit(Signal s) const {
  // Stands until the lambda sets a result. RunWait's own error says that the lambda never ran,
  // `out` says how the signal fared.
  Result<void> out = ErrClosed;
  SONAVEL_RETURN_IF_ERROR(RunWait([&] {
    sd_bus* bus = impl_->bus;
    sd_bus_message* m = nullptr;
    int r =
        sd_bus_message_new_signal(bus, &m, s.path.c_str(), s.interface.c_str(), s.member.c_str());
    if (r < 0) {
      out = internal::LibError("signal " + s.member, r);
      return;
    }
    if (!s.destination.empty()) r = sd_bus_message_set_destination(m, s.destination.c_str());
    // Covers the destination set just above; when there is none, r still holds the success of
    // creating the message.
    if (r < 0) {
      out = internal::LibError("signal " + s.member, r);
    } else if (Result<void> a = internal::AppendValues(m, s.args); !a) {
      out = a.error();
    } else if ((r = sd_bus_send(bus, m, nullptr)) < 0) {
      out = internal::LibError("signal " + s.member, r);
    } else {
      out = Ok();
    }
    sd_bus_message_unref(m);
  }));
  return out;
}

Result<Subscription> Connection::AddMatch(const MatchRule& rule, MatchHandler handler) const {
  Result<uint64_t> out = ErrClosed;
  std::string text = rule.Text();
  SONAVEL_RETURN_IF_ERROR(RunWait([&] {
    auto e = std::make_unique<internal::MatchEntry>();
    // The handler is in place before the match is added, because `e` is the userdata that OnSignal
    // reads.
    e->handler = std::move(handler);
    // Waits for the bus to confirm the rule, so a refused rule shows up as a negative result here.
    // The entry is then freed with the lambda and no id is used up.
    int r = sd_bus_add_match(impl_->bus, &e->slot, text.c_str(), &internal::OnSignal, e.get());
    if (r < 0) {
      out = internal::LibError("add match " + text, r);
      return;
    }
    uint64_t id = impl_->nextId++;
    impl_->matches.emplace(id, std::move(e));
    out = id;
  }));
  if (!out) return out.error();
  return Subscription(impl_, *out);
}

Result<ObjectExport> Connection::AddObject(std::string path, ObjectHandler handler) const {
  return Export(std::move(path), std::move(handler), false);
}

Result<ObjectExport> Connection::AddFallback(std::string prefix, ObjectHandler handler) const {
  return Export(std::move(prefix), std::move(handler), true);
}

// Shared by exact objects and subtrees, which differ only in the sd-bus function that registers
// them. Both end up in `objects` with the same callback, so RemoveSlot treats them alike.
Result<ObjectExport> Connection::Export(std::string path, ObjectHandler handler,
                                        bool subtree) const {
  Result<uint64_t> out = ErrClosed;
  SONAVEL_RETURN_IF_ERROR(RunWait([&] {
    auto e = std::make_unique<internal::ObjectEntry>();
    e->handler = std::move(handler);
    int r = subtree ? sd_bus_add_fallback(impl_->bus, &e->slot, path.c_str(),
                                          &internal::OnObjectCall, e.get())
                    : sd_bus_add_object(impl_->bus, &e->slot, path.c_str(), &internal::OnObjectCall,
                                        e.get());
    if (r < 0) {
      out = internal::LibError("add object " + path, r);
      return;
    }
    uint64_t id = impl_->nextId++;
    impl_->objects.emplace(id, std::move(e));
    out = id;
  }));
  if (!out) return out.error();
  return ObjectExport(impl_, *out);
}

namespace {

Result<uint32_t> NameCall(const Connection& c, std::string member, std::vector<Value> args) {
  SONAVEL_ASSIGN_OR_RETURN(Message reply, c.Call({.destination = "org.freedesktop.DBus",
                                                  .path = "/org/freedesktop/DBus",
                                                  .interface = "org.freedesktop.DBus",
                                                  .member = member,
                                                  .args = std::move(args)}));
  // The types are checked before AsUint: only a reply of exactly one "u" carries a result code.
  // Anything else becomes an error that names the signature received.
  if (reply.args.size() != 1 || reply.args[0].Type() != "u") {
    return Errorf("dbus: {}: unexpected reply {}", member, Q(reply.signature));
  }
  return static_cast<uint32_t>(reply.args[0].AsUint());
}

}  // namespace

Result<uint32_t> Connection::RequestName(std::string_view name, uint32_t flags) const {
  return NameCall(*this, "RequestName", {Value::String(std::string(name)), Value::Uint32(flags)});
}

Result<uint32_t> Connection::ReleaseName(std::string_view name) const {
  return NameCall(*this, "ReleaseName", {Value::String(std::string(name))});
}

}  // namespace sonavel::base::dbus
