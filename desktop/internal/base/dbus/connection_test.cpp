/*
 * Runs the D-Bus connection against a dbus-daemon started for the test, with two connections in
 * one process. In most tests a_ is the caller and b_ serves an object at /test, so a call travels
 * from the test thread over a_'s bus thread and the daemon to a handler on b_'s bus thread, and
 * back. Checks that nothing more has arrived rest on message order: once a reply from b_ is in,
 * what b_ sent earlier is in too. Tests that need a call to stay unanswered block b_'s bus thread
 * first. The tests at the end open connections without the fixture and pick the bus by address or
 * environment.
 */
#include "base/dbus/connection.h"

#include <fcntl.h>
#include <unistd.h>

#include <future>
#include <latch>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/dbus/properties.h"
#include "base/dbus/signal_queue.h"
#include "testing/matchers.h"
#include "testing/peers.h"

namespace sonavel::base::dbus {
namespace {

using ::sonavel::testing::DbusSession;
using ::sonavel::testing::ErrorHasText;
using ::sonavel::testing::ErrorIs;
using ::sonavel::testing::IsOk;
using ::sonavel::testing::IsOkAndHolds;
using ::sonavel::testing::RunProgram;
using ::testing::HasSubstr;
using namespace std::chrono_literals;

constexpr char kIface[] = "org.example.T";

// Holds a connection's bus thread from construction until released or
// destroyed. The constructor waits until the bus thread has entered the
// hold: a post alone is not enough, because until the bus thread runs it, it
// may still be dispatching what arrived and would answer a call that comes
// in meanwhile. The latches are shared with the bus thread, which may still
// be leaving its wait when the holder is gone.
class BusThreadHold {
 public:
  explicit BusThreadHold(const Connection& c)
      : entered_(std::make_shared<std::latch>(1)), gate_(std::make_shared<std::latch>(1)) {
    // The closure holds its own references to both latches, so they stay valid on the bus thread
    // even after this object is destroyed.
    posted_ = c.Post([entered = entered_, gate = gate_] {
                 // The count comes before the wait: it tells the constructor that the bus thread
                 // is now inside the hold and dispatches nothing more.
                 entered->count_down();
                 gate->wait();
               }).has_value();
    // A refused post means the closure will not run and nobody would count entered_ down, so
    // waiting then would block forever.
    if (posted_) entered_->wait();
  }
  // An ASSERT that returns early still frees the bus thread here, before the fixture's connections
  // are torn down.
  ~BusThreadHold() { Release(); }
  bool Posted() const { return posted_; }
  // Tests may release by hand and the destructor releases again. Counting a latch below zero is
  // undefined, so released_ lets one count through. The flag is not synchronized: call this from
  // the thread that owns the holder.
  void Release() {
    if (!released_) gate_->count_down();
    released_ = true;
  }

 private:
  std::shared_ptr<std::latch> entered_;
  std::shared_ptr<std::latch> gate_;
  bool posted_ = false;
  bool released_ = false;
};

// Turns a duration into the absolute deadline that SignalQueue::Next takes. In(10s) is an upper
// limit for a slow machine, not a delay.
std::chrono::steady_clock::time_point In(std::chrono::seconds s) {
  return std::chrono::steady_clock::now() + s;
}

class ConnectionTest : public ::testing::Test {
 protected:
  // The daemon has to run before either connection can open. A failed step returns from SetUp with
  // the later members still empty, and GoogleTest then skips the test body.
  void SetUp() override {
    SONAVEL_SKIP_UNLESS_PROGRAM("dbus-daemon");
    auto bus = DbusSession::Start();
    ASSERT_THAT(bus, IsOk());
    bus_.emplace(std::move(*bus));
    SONAVEL_ASSERT_OK_AND_ASSIGN(Connection a, Connection::OpenAddress(bus_->Address()));
    SONAVEL_ASSERT_OK_AND_ASSIGN(Connection b, Connection::OpenAddress(bus_->Address()));
    a_.emplace(std::move(a));
    b_.emplace(std::move(b));
    // The server side: echoes, fails, and relays a call back to a.
    SONAVEL_ASSERT_OK_AND_ASSIGN(echo_, b_->AddObject("/test", [this](const Message& call) {
      // Calls for other interfaces on this path, such as the standard ones, are not ours to
      // answer.
      if (call.interface != kIface) return Reply::Unhandled();
      if (call.member == "Echo") return Reply::Return(call.args);
      if (call.member == "Fail") return Reply::Fail("org.example.Error.Nope", "nope");
      if (call.member == "Relay") {
        // This blocks inside a handler on b_'s own bus thread, so Call has to work there too. a_
        // can answer because its caller waits on the test thread, which leaves a_'s bus thread
        // free.
        auto r = b_->Call({.destination = a_->UniqueName(),
                           .path = "/a",
                           .interface = kIface,
                           .member = "Echo",
                           .args = call.args});
        // Passes the inner failure on as an error reply, so the outer caller sees the reason.
        if (!r) return Reply::Fail(kErrorFailed, r.error().Text());
        return Reply::Return(r->args);
      }
      // An unknown member of our interface ends here and reaches the caller as UnknownMethod.
      return Reply::Unhandled();
    }));
  }

  // Needs both connections open, since it reads b_'s unique name. The result is a plain struct, so
  // a test can still change a field such as the timeout.
  MethodCall ToB(std::string member, std::vector<Value> args = {}) {
    return {.destination = b_->UniqueName(),
            .path = "/test",
            .interface = kIface,
            .member = std::move(member),
            .args = std::move(args)};
  }

  // Members are destroyed in reverse order: the export first, then the connections, and the daemon
  // last.
  std::optional<DbusSession> bus_;
  std::optional<Connection> a_, b_;
  ObjectExport echo_;
};

TEST_F(ConnectionTest, EveryKindOfValueMakesTheRoundTrip) {
  // The numbers need their full type: 60000 does not fit an int16, -70000 needs more than 16 bits,
  // 4000000000 exceeds the int32 maximum and 2^40 needs more than 32 bits. -0.25 is exact in
  // binary, so comparing with == is sound. The bytes contain a NUL, so the length must be carried
  // along, and the empty containers must keep their element type without any element to show it.
  std::vector<Value> args = {
      Value::Byte(200),
      Value::Bool(true),
      Value::Int16(-300),
      Value::Uint16(60000),
      Value::Int32(-70000),
      Value::Uint32(4000000000u),
      Value::Int64(-(int64_t{1} << 40)),
      Value::Uint64(UINT64_MAX),
      Value::Double(-0.25),
      Value::String("żółw"),
      Value::ObjectPath("/app/sonavel/Sonavel/track/1"),
      Value::Signature("a{sv}"),
      Value::Bytes(std::string("\0\1\377", 3)),
      Value::Bytes(""),
      Value::Strings({}),
      Value::VariantMap(
          {{"xesam:artist", Value::Strings({"A"})}, {"mpris:length", Value::Int64(600000000)}}),
      Value::Struct({Value::ObjectPath("/s"), Value::Bytes("iv"), Value::Bytes("ct"),
                     Value::String("application/octet-stream")}),
      Value::Array("(iiay)",
                   {Value::Struct({Value::Int32(1), Value::Int32(2), Value::Bytes("p")})}),
      Value::Variant(Value::Variant(Value::Double(2))),
  };
  SONAVEL_ASSERT_OK_AND_ASSIGN(Message reply, a_->Call(ToB("Echo", args)));
  EXPECT_EQ(reply.type, MessageType::kMethodReturn);
  EXPECT_EQ(reply.sender, b_->UniqueName());
  // The arguments were encoded and decoded twice, once on the way to b_ and once on the way back.
  EXPECT_EQ(reply.args, args);
}

TEST_F(ConnectionTest, FileDescriptorsArriveAsOwnCopies) {
  int p[2];
  ASSERT_EQ(pipe2(p, O_CLOEXEC), 0);
  // Both ends get an owner at once, so an assertion that returns early below still closes them.
  files::Fd readEnd(p[0]), writeEnd(p[1]);
  SONAVEL_ASSERT_OK_AND_ASSIGN(Message reply,
                               a_->Call(ToB("Echo", {Value::UnixFd(std::move(writeEnd))})));
  // Also ensures that there is an argument before args[0] is read.
  ASSERT_EQ(reply.signature, "h");
  int fd = reply.args[0].AsFd();
  ASSERT_GE(fd, 0);
  // A byte written to the received descriptor comes out of the original read end, so both belong
  // to the same pipe although the descriptor passed through b_.
  ASSERT_EQ(write(fd, "x", 1), 1);
  char c = 0;
  ASSERT_EQ(read(readEnd.Get(), &c, 1), 1);
  EXPECT_EQ(c, 'x');
}

TEST_F(ConnectionTest, ErrorRepliesAreBusErrors) {
  struct Case {
    MethodCall call;
    const char* name;
  };
  // The errors arise in different places: the handler's own Fail, a member the handler left
  // unhandled, a path without an object, and a name nobody owns, which the daemon answers itself.
  const Case cases[] = {
      {ToB("Fail"), "org.example.Error.Nope"},
      {ToB("NoSuchMethod"), "org.freedesktop.DBus.Error.UnknownMethod"},
      {{.destination = b_->UniqueName(),
        .path = "/elsewhere",
        .interface = kIface,
        .member = "Echo"},
       "org.freedesktop.DBus.Error.UnknownObject"},
      {{.destination = "org.example.Nobody", .path = "/", .interface = kIface, .member = "Echo"},
       "org.freedesktop.DBus.Error.ServiceUnknown"},
  };
  for (const auto& c : cases) {
    Result<Message> r = a_->Call(c.call);
    ASSERT_FALSE(r.has_value()) << c.name;
    // Null for errors that are not bus replies, such as a time-out made locally, so it is checked
    // before use.
    const BusError* b = AsBusError(r.error());
    ASSERT_NE(b, nullptr) << r.error().Text();
    EXPECT_EQ(b->Name, c.name);
  }
  EXPECT_THAT(a_->Call(ToB("Fail")), ErrorHasText("dbus: org.example.Error.Nope: nope"));
}

TEST_F(ConnectionTest, MismatchedValuesAreRefusedBeforeSending) {
  // The array is declared to hold strings but contains an int32.
  EXPECT_THAT(a_->Call(ToB("Echo", {Value::Array("s", {Value::Int32(1)})})), ErrorIs(ErrBadValue));
  // The explicit length 3 keeps the NUL inside the string; built from the bare literal it would
  // end after "a". D-Bus strings cannot contain NUL.
  EXPECT_THAT(a_->Call(ToB("Echo", {Value::String(std::string("a\0b", 3))})), ErrorIs(ErrBadValue));
}

TEST_F(ConnectionTest, CallTimesOutWhenThePeerDoesNotAnswer) {
  // Hold b's bus thread until a's call has timed out.
  BusThreadHold hold(*b_);
  ASSERT_TRUE(hold.Posted());
  MethodCall call = ToB("Echo");
  // Sets how long the test takes, as the call can end in no other way while b_ is held.
  call.timeout = 1s;
  Result<Message> r = a_->Call(call);
  hold.Release();
  // r->signature is read only if the assertion fails, which is exactly when r holds a message.
  ASSERT_FALSE(r.has_value()) << "b answered while held, with (" << r->signature << ")";
  EXPECT_THAT(r, ErrorIs(ErrTimeout));
}

TEST_F(ConnectionTest, HandlersMayCallOutFromTheBusThread) {
  // The text shows the whole path: "x" goes from the test to b_'s Relay, from there to this
  // handler on a_, and "a saw x" returns through b_. obj must stay in scope until the call is
  // over, or /a would be gone.
  SONAVEL_ASSERT_OK_AND_ASSIGN(auto obj, a_->AddObject("/a", [](const Message& call) {
    return Reply::Return({Value::String("a saw " + call.args[0].AsString())});
  }));
  EXPECT_THAT(a_->Call(ToB("Relay", {Value::String("x")})),
              IsOkAndHolds(::testing::Field(&Message::args,
                                            ::testing::ElementsAre(Value::String("a saw x")))));
}

// A subtree's handler answers every path below its prefix; an exact object
// inside it keeps its own calls.
TEST_F(ConnectionTest, FallbacksAnswerTheirWholeSubtree) {
  SONAVEL_ASSERT_OK_AND_ASSIGN(auto tree, b_->AddFallback("/tree", [](const Message& call) {
    if (call.interface != kIface) return Reply::Unhandled();
    return Reply::Return({Value::String("tree " + call.path)});
  }));
  SONAVEL_ASSERT_OK_AND_ASSIGN(auto leaf, b_->AddObject("/tree/a/leaf", [](const Message& call) {
    if (call.interface != kIface) return Reply::Unhandled();
    return Reply::Return({Value::String("leaf")});
  }));
  // Folds success and failure into one string, so that each path needs a single comparison.
  auto ask = [&](std::string path) {
    auto r = a_->Call(
        {.destination = b_->UniqueName(), .path = path, .interface = kIface, .member = "Who"});
    return r ? r->args.at(0).AsString() : r.error().Text();
  };
  // The prefix itself belongs to the subtree as well.
  EXPECT_EQ(ask("/tree"), "tree /tree");
  EXPECT_EQ(ask("/tree/7"), "tree /tree/7");
  EXPECT_EQ(ask("/tree/a/b/c"), "tree /tree/a/b/c");
  EXPECT_EQ(ask("/tree/a/leaf"), "leaf");
  // /treehouse begins with the same letters but is not below /tree: the match goes by whole path
  // elements.
  EXPECT_THAT(ask("/treehouse"), HasSubstr("UnknownObject"));
  tree.Release();
  EXPECT_THAT(ask("/tree/7"), HasSubstr("UnknownObject"));
}

TEST_F(ConnectionTest, SignalsReachTheirMatchOnly) {
  MatchRule rule{.sender = b_->UniqueName(), .path = "/sig", .interface = kIface, .member = "Ping"};
  SONAVEL_ASSERT_OK_AND_ASSIGN(auto q, SignalQueue::Start(*a_, rule, 8));
  // This signal and the next differ from the rule in one field each, first the member, then the
  // path. Either one slipping through would be first in the queue and fail the checks below.
  ASSERT_THAT(b_->Emit({.path = "/sig", .interface = kIface, .member = "Other"}), IsOk());
  ASSERT_THAT(b_->Emit({.path = "/other", .interface = kIface, .member = "Ping"}), IsOk());
  ASSERT_THAT(b_->Emit({.path = "/sig",
                        .interface = kIface,
                        .member = "Ping",
                        .args = {Value::Bool(true), Value::Variant(Value::ObjectPaths({"/x"}))}}),
              IsOk());
  SONAVEL_ASSERT_OK_AND_ASSIGN(std::optional<Message> s, q->Next(In(10s)));
  // A deadline that passes is no error: Next then returns success with an empty optional.
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(s->type, MessageType::kSignal);
  EXPECT_EQ(s->member, "Ping");
  EXPECT_EQ(s->path, "/sig");
  EXPECT_EQ(s->sender, b_->UniqueName());
  // The variant's inner type travels in the body and does not show in the signature.
  EXPECT_EQ(s->signature, "bv");
  // A signal from another sender with the same path and member is not ours.
  ASSERT_THAT(a_->Emit({.path = "/sig", .interface = kIface, .member = "Ping"}), IsOk());
  // A round trip through b orders what b sent before; then nothing is left.
  ASSERT_THAT(a_->Call(ToB("Echo")), IsOk());
  // With a deadline of now, Next takes what is already queued and does not wait.
  SONAVEL_ASSERT_OK_AND_ASSIGN(s, q->Next(std::chrono::steady_clock::now()));
  EXPECT_FALSE(s.has_value());
}

TEST_F(ConnectionTest, FullSignalQueueDropsTheRest) {
  MatchRule rule{.path = "/sig", .interface = kIface, .member = "Ping"};
  // Room for two signals. Nothing is read until all five are sent, so 0 and 1 stay and 2, 3 and 4
  // are dropped.
  SONAVEL_ASSERT_OK_AND_ASSIGN(auto q, SignalQueue::Start(*a_, rule, 2));
  for (int i = 0; i < 5; ++i) {
    ASSERT_THAT(
        b_->Emit(
            {.path = "/sig", .interface = kIface, .member = "Ping", .args = {Value::Int32(i)}}),
        IsOk());
  }
  // b_ sends this reply after its signals, so they have reached a_ when the call returns.
  ASSERT_THAT(a_->Call(ToB("Echo")), IsOk());
  ASSERT_THAT(a_->Run([] {}), IsOk());  // a has dispatched what arrived before the reply
  std::vector<int64_t> got;
  for (;;) {
    auto s = q->Next(std::chrono::steady_clock::now());
    if (!s || !s->has_value()) break;
    got.push_back((*s)->args[0].AsInt());
  }
  EXPECT_EQ(got, (std::vector<int64_t>{0, 1}));
}

TEST_F(ConnectionTest, ClosingEndsQueuesCallsAndHandles) {
  MatchRule rule{.path = "/sig", .interface = kIface, .member = "Ping"};
  SONAVEL_ASSERT_OK_AND_ASSIGN(auto q, SignalQueue::Start(*a_, rule, 8));
  a_->Close();
  // Closing a second time must do no harm.
  a_->Close();
  EXPECT_FALSE(a_->IsOpen());
  // ErrClosed tells a closed connection from a passed deadline, which would give an empty value.
  EXPECT_THAT(q->Next(In(10s)), ErrorIs(ErrClosed));
  EXPECT_THAT(a_->Call(ToB("Echo")), ErrorIs(ErrClosed));
  EXPECT_THAT(a_->Emit({.path = "/sig", .interface = kIface, .member = "Ping"}),
              ErrorIs(ErrClosed));
  EXPECT_THAT(a_->Run([] { return 1; }), ErrorIs(ErrClosed));
  q.reset();  // releasing after the end does nothing
}

TEST_F(ConnectionTest, LosingTheBusFailsWaitingCallsAndQueues) {
  MatchRule rule{.path = "/sig", .interface = kIface, .member = "Ping"};
  SONAVEL_ASSERT_OK_AND_ASSIGN(auto q, SignalQueue::Start(*a_, rule, 8));
  // Without the hold b_ could answer before the daemon stops, and the call would succeed.
  BusThreadHold hold(*b_);
  ASSERT_TRUE(hold.Posted());
  std::promise<Result<Message>> reply;
  // The callback refers to a local promise; the get() below keeps this scope alive until the
  // result is set.
  a_->CallAsync(ToB("Echo"), [&reply](Result<Message> r) { reply.set_value(std::move(r)); });
  ASSERT_THAT(a_->Run([] {}), IsOk());  // the call is on its way
  bus_->Daemon().Stop();
  EXPECT_THAT(reply.get_future().get(), ErrorIs(ErrClosed));
  EXPECT_THAT(q->Next(In(10s)), ErrorIs(ErrClosed));
}

TEST_F(ConnectionTest, NamesAreRequestedAndReleased) {
  constexpr uint32_t kDoNotQueue = 4;
  // The codes follow who owns the name: a_ gets it (1), asks again as owner (4), and b_ is turned
  // away (3). After a_ releases it (1), b_ gets it (1), and a_ can no longer release what b_ holds
  // (3). Without the flag b_ would be queued for the name instead of refused.
  EXPECT_THAT(a_->RequestName("org.example.Name", kDoNotQueue), IsOkAndHolds(1u));
  EXPECT_THAT(a_->RequestName("org.example.Name", kDoNotQueue), IsOkAndHolds(4u));
  EXPECT_THAT(b_->RequestName("org.example.Name", kDoNotQueue), IsOkAndHolds(3u));
  EXPECT_THAT(a_->ReleaseName("org.example.Name"), IsOkAndHolds(1u));
  EXPECT_THAT(b_->RequestName("org.example.Name", kDoNotQueue), IsOkAndHolds(1u));
  EXPECT_THAT(a_->ReleaseName("org.example.Name"), IsOkAndHolds(3u));
}

TEST_F(ConnectionTest, RunExecutesOnTheBusThread) {
  EXPECT_FALSE(a_->OnBusThread());
  // Run hands the closure's return value back to the test thread, here true because the closure
  // ran on a_'s bus thread.
  EXPECT_THAT(a_->Run([this] { return a_->OnBusThread(); }), IsOkAndHolds(true));
}

TEST_F(ConnectionTest, ReleasedObjectNoLongerAnswers) {
  // With its sole handler gone the path itself is unknown, hence UnknownObject and not the
  // UnknownMethod that an unhandled member gives.
  echo_.Release();
  Result<Message> r = a_->Call(ToB("Echo"));
  ASSERT_FALSE(r.has_value());
  ASSERT_NE(AsBusError(r.error()), nullptr);
  EXPECT_EQ(AsBusError(r.error())->Name, "org.freedesktop.DBus.Error.UnknownObject");
}

TEST_F(ConnectionTest, PropertyTableAnswersWithTheStandardErrors) {
  PropertyTable props;
  props.Set("org.example.P", "Rate", Value::Double(1.5));
  props.Set("org.example.P", "Identity", Value::String("Sonavel"));
  // The handler refers to props from b_'s bus thread. props is declared before obj, so the export
  // ends before the table does.
  SONAVEL_ASSERT_OK_AND_ASSIGN(
      auto obj, b_->AddObject("/p", [&props](const Message& call) { return props.Handle(call); }));
  auto call = [&](std::string member, std::vector<Value> args) {
    return a_->Call({.destination = b_->UniqueName(),
                     .path = "/p",
                     .interface = kPropertiesInterface,
                     .member = std::move(member),
                     .args = std::move(args)});
  };
  // Joins name and message, because the message has to say which interface or property was meant.
  auto errorOf = [](const Result<Message>& r) {
    const BusError* b = r ? nullptr : AsBusError(r.error());
    return b ? b->Name + " " + b->Message : std::string("no bus error");
  };
  // Get returns the value wrapped in a variant, so the double arrives one level deeper than it was
  // set.
  EXPECT_THAT(call("Get", {Value::String("org.example.P"), Value::String("Rate")}),
              IsOkAndHolds(::testing::Field(
                  &Message::args, ::testing::ElementsAre(Value::Variant(Value::Double(1.5))))));
  EXPECT_EQ(errorOf(call("Get", {Value::String("org.example.Q"), Value::String("Rate")})),
            "org.freedesktop.DBus.Error.UnknownInterface org.example.Q");
  EXPECT_EQ(errorOf(call("Get", {Value::String("org.example.P"), Value::String("Volume")})),
            "org.freedesktop.DBus.Error.UnknownProperty Volume");
  EXPECT_EQ(errorOf(call("Set", {Value::String("org.example.P"), Value::String("Rate"),
                                 Value::Variant(Value::Double(2))})),
            "org.freedesktop.DBus.Error.PropertyReadOnly Rate");
  SONAVEL_ASSERT_OK_AND_ASSIGN(Message all, call("GetAll", {Value::String("org.example.P")}));
  ASSERT_EQ(all.signature, "a{sv}");
  EXPECT_EQ(all.args[0].Find("Identity")->Inner(), Value::String("Sonavel"));

  // The same answers as another D-Bus client reads them.
  SONAVEL_SKIP_UNLESS_PROGRAM("busctl");
  // busctl prints the type and then the value, without the variant around it: "d 1.5".
  SONAVEL_ASSERT_OK_AND_ASSIGN(
      auto out, RunProgram({.argv = {"busctl", "--address=" + bus_->Address(), "get-property",
                                     b_->UniqueName(), "/p", "org.example.P", "Rate"}}));
  EXPECT_EQ(out.exitCode, 0) << out.err;
  EXPECT_EQ(out.out, "d 1.5\n");
}

TEST_F(ConnectionTest, AnotherClientCallsOurObject) {
  SONAVEL_SKIP_UNLESS_PROGRAM("busctl");
  // After the signature "sas" come the string "hi", then the array as its count 2 and the elements
  // "a" and "b". busctl prints the reply in the same form with the strings quoted.
  SONAVEL_ASSERT_OK_AND_ASSIGN(
      auto out,
      RunProgram({.argv = {"busctl", "--address=" + bus_->Address(), "call", b_->UniqueName(),
                           "/test", kIface, "Echo", "sas", "hi", "2", "a", "b"}}));
  EXPECT_EQ(out.exitCode, 0) << out.err;
  EXPECT_EQ(out.out, "sas \"hi\" 2 \"a\" \"b\"\n");
}

TEST(ConnectionOpenTest, UnreachableBusIsAConnectError) {
  EXPECT_THAT(Connection::OpenAddress("unix:path=/nonexistent/bus"), ErrorIs(ErrConnect));
}

TEST(ConnectionOpenTest, SystemBusAddressFromTheEnvironment) {
  SONAVEL_SKIP_UNLESS_PROGRAM("dbus-daemon");
  SONAVEL_ASSERT_OK_AND_ASSIGN(DbusSession bus, DbusSession::Start());
  const char* old = std::getenv("DBUS_SYSTEM_BUS_ADDRESS");
  // Copied before setenv, which may invalidate the pointer from getenv. The optional keeps a
  // variable that was unset apart from one that was empty.
  std::optional<std::string> saved = old ? std::optional<std::string>(old) : std::nullopt;
  setenv("DBUS_SYSTEM_BUS_ADDRESS", bus.Address().c_str(), 1);
  // The result is not checked until the environment is restored, since a failing assertion would
  // return and leave the changed address to later tests.
  auto c = Connection::Open(Bus::kSystem);
  if (saved) {
    setenv("DBUS_SYSTEM_BUS_ADDRESS", saved->c_str(), 1);
  } else {
    unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
  }
  ASSERT_THAT(c, IsOk());
  EXPECT_THAT(c->RequestName("org.example.System", 4), IsOkAndHolds(1u));
}

TEST(ConnectionOpenTest, SessionBusFromTheEnvironment) {
  SONAVEL_SKIP_UNLESS_PROGRAM("dbus-daemon");
  SONAVEL_ASSERT_OK_AND_ASSIGN(DbusSession bus, DbusSession::Start());
  bus.SetEnv();
  // Open is given no address, so it has to find the daemon through the environment that SetEnv
  // prepared.
  SONAVEL_ASSERT_OK_AND_ASSIGN(Connection c, Connection::Open(Bus::kSession));
  EXPECT_THAT(c.UniqueName(), HasSubstr(":1."));
}

}  // namespace
}  // namespace sonavel::base::dbus
