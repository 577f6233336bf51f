/*
 * Drives a CommandRouter over a real Registry and pins down which refusal wins when several apply,
 * how large an argument envelope may be, how a command's error is classified, and what limits,
 * cancellation and destruction do to calls in flight. The tests except the last share a Fixture,
 * whose player plugin owns the commands and whose skin plugins act as callers. Handlers that
 * record append their Invocation to `seen`, which shows what reached a command and under which
 * call number. Blocking handlers wait on `gate`, so a test decides when a slot comes free.
 */
#include "pluginhost/router.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "testing/held.h"
#include "testing/matchers.h"

namespace sonavel::pluginhost {
namespace {

using namespace std::chrono_literals;
using ::sonavel::testing::ErrorHasText;
using ::sonavel::testing::ErrorIs;
using ::sonavel::testing::IsOk;

base::Context Bg() { return base::Context::Background(); }

// Waits (yielding) until `pred` holds; a broken test fails after 20 s instead of hanging.
template <class Pred>
bool Eventually(Pred pred) {
  auto until = std::chrono::steady_clock::now() + 20s;
  // The condition is tested before the clock, so one that already holds succeeds without yielding.
  // `pred` runs many times on the test's thread and must have no side effects.
  while (!pred()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::yield();
  }
  return true;
}

// A latch the blocking test commands wait on.
struct Latch {
  // A cancellable context serves as the latch: opening it cancels the context, and that cannot be
  // undone, so late waiters pass straight through. Open runs twice in tests that open the gate
  // themselves, once there and once in ~Fixture.
  std::pair<base::Context, base::CancelFunc> ctl = base::WithCancel(Bg());
  void Open() { ctl.second(); }
  void Wait() const { ctl.first.Wait(); }
};

struct Fixture {
  Registry registry;
  std::vector<Invocation> seen;  // synchronous commands only
  Latch gate;
  // Atomic because each blocked call runs its handler on a thread of its own while the test thread
  // reads the count.
  std::atomic<int> blockedRunning{0};
  // Stays in force until a test replaces it: while it is set, every recording command returns it,
  // after the call has been added to `seen`.
  base::Error nextErr;
  // Last: its end waits for the blocked commands, which reach the members above.
  CommandRouter router{registry};

  Fixture() {
    Plugin player{.ID = "sonavel.player", .Version = "1.0.0", .BuiltIn = true, .Active = true};
    auto record = [this](const base::Context&, const Invocation& inv) -> base::Result<void> {
      seen.push_back(inv);
      if (nextErr) return nextErr;
      return base::Ok();
    };
    // Builds a descriptor whose handler is `record`. An empty capability means the caller needs
    // none, which lets the x. commands test one later check at a time.
    auto cmd = [&](std::string id, std::string capability = "") {
      CommandDescriptor c;
      c.ID = std::move(id);
      c.Capability = std::move(capability);
      c.Invoke = record;
      return c;
    };
    auto arg = [](ValueType type, bool required) {
      Property p;
      p.Type = type;
      p.Required = required;
      return p;
    };
    CommandDescriptor select = cmd("playback.select", "playback.control");
    select.Arguments["station"] = arg(ValueStationRef, true);
    CommandDescriptor toggle = cmd("playback.toggle", "playback.control");
    // Generation 0 counts as "none given" here, so a call to this command must pass 1 or more to
    // get past the check.
    toggle.GenerationRequired = true;
    CommandDescriptor args = cmd("x.args");
    args.Arguments["s"] = arg(ValueString, true);
    args.Arguments["n"] = arg(ValueNumber, false);
    // Both bounds belong to the range: 1 is accepted in StationClickByTheOwner, while 1.0000001
    // and -0.1 are refused in ChecksInOrder.
    args.Arguments["n"].Min = 0;
    args.Arguments["n"].Max = 1;
    args.Arguments["e"] = arg(ValueString, false);
    args.Arguments["e"].Enum = {"red", "green"};
    args.Arguments["o"] = arg(ValueBool, false);
    args.Arguments["o"].Default = BoolValue(true);
    CommandDescriptor envelope = cmd("x.envelope");
    envelope.Arguments["s"] = arg(ValueString, false);
    CommandDescriptor avail = cmd("x.avail");
    // The snapshot alone steers this command. Without "x.reason" it is available, which is why the
    // router's default empty snapshot lets it run; with the entry it is refused, and the entry's
    // text, even an empty one, becomes the reason.
    avail.Available = [](const Snapshot& s) -> std::pair<bool, std::string> {
      auto v = s.Value("x.reason");
      if (!v) return {true, ""};
      return {false, v->String};
    };
    CommandDescriptor block = cmd("x.block");
    block.Asynchronous = true;
    block.Invoke = [this](const base::Context&, const Invocation&) -> base::Result<void> {
      ++blockedRunning;
      // The handler never looks at its context, so only the gate ends it. That keeps a cancelled
      // call's slot taken for as long as a test needs.
      gate.Wait();  // ignores its own cancellation on purpose
      --blockedRunning;
      return base::Ok();
    };
    // Keeps the recording handler, so it appends to `seen` from a router thread. A test must take
    // the call's Result before it touches `seen` again.
    CommandDescriptor quick = cmd("x.quick");
    quick.Asynchronous = true;
    player.Commands = {select, toggle, args, envelope, avail, block, quick};
    player.Aliases = {{"x.alias", "x.args"}};
    Plugin off{.ID = "sonavel.off", .Version = "1.0.0", .BuiltIn = true, .Active = false};
    // Registered but inactive, so a call gets past the lookup and fails on the owner's state, with
    // a different reason from an unknown ID.
    off.Commands = {{.ID = "off.run", .Invoke = record}};
    std::vector<Plugin> plugins{player, off};
    // Five active callers are needed for the limits: four packages with 8 calls each fill the
    // router's 32 slots, and the fifth still has room of its own when it is refused.
    for (char c = 'a'; c <= 'e'; ++c) {
      plugins.push_back({.ID = std::string("skin.") + c, .Version = "1.0.0", .Active = true});
    }
    plugins.push_back({.ID = "skin.sleeping", .Version = "1.0.0", .Active = false});
    // EXPECT rather than ASSERT, because a fatal googletest assertion returns from the function
    // and cannot be used in a constructor.
    EXPECT_THAT(registry.Register(plugins), IsOk());
  }
  // The body runs before any member is destroyed, so the gate is open by the time the router's
  // destructor waits for its calls. Without this, a test that leaves early through a failed ASSERT
  // would hang on its blocked commands.
  ~Fixture() { gate.Open(); }

  // The uses list names no playback command on purpose of the check: an owner may call its own
  // commands without declaring them, but still has to hold their capability.
  static Caller Owner() {
    return {.PackageID = "sonavel.player",
            .Capabilities = {"playback.control", "library.control"},
            .Use = {.Commands = {"library.toggleFavorite"}}};
  }
  // Declares every command the tests call through a skin, so a refusal of this caller comes from a
  // check other than the uses check, unless a test empties the list.
  static Caller Skin(char c = 'a') {
    return {.PackageID = std::string("skin.") + c,
            .Capabilities = {"playback.control"},
            .Use = {.Commands = {"playback.select", "playback.toggle", "x.args", "x.alias",
                                 "x.envelope", "x.avail", "x.block", "x.quick", "off.run"}}};
  }
};

// Null both for success and for an error that holds no CommandError. The pointer leads into the
// Result's error, so the Result has to outlive it.
const CommandError* Refusal(const Result& r) { return AsCommandError(r.Err); }

// Each case breaks the check it names and, where order matters, a later one too, so the reason
// shows which ran first. "Capability before generation" passes generation 0 to a command that
// needs one, yet must report the capability. A new check needs a case that also violates its
// successor.
TEST(RouterTest, ChecksInOrder) {
  Fixture f;
  Caller noUses = Fixture::Skin();
  noUses.Use = {};
  Caller noCaps = Fixture::Skin();
  noCaps.Capabilities = {};
  Caller stranger{.PackageID = "ext.unregistered", .Capabilities = {"playback.control"}};
  Caller sleeping = Fixture::Skin();
  sleeping.PackageID = "skin.sleeping";
  // 5000 characters exceed the 4096-byte envelope by themselves, whatever the encoding adds around
  // them.
  const std::string big(5000, 'x');
  // The same reference text is refused as a plain string where a station is declared, yet accepted
  // as a station where a string is declared. The conversion works in one direction only.
  const std::string ref = R"({"origin":"sonavel.catalog","id":"st_1a"})";

  struct Case {
    const char* name;
    Caller caller;
    std::string command;
    ValueMap args;
    uint64_t gen;
    std::string cls, reason;
  };
  const std::vector<Case> cases = {
      {"unknown first",
       stranger,
       "no.such",
       {},
       0,
       "unknown-contribution",
       "command is not registered"},
      {"alias not followed",
       Fixture::Skin(),
       "x.alias",
       {{"s", StringValue("")}},
       0,
       "unknown-contribution",
       "command is not registered"},
      {"inactive owner", stranger, "off.run", {}, 0, "unknown-contribution", "owner is inactive"},
      {"unregistered caller",
       stranger,
       "playback.toggle",
       {},
       0,
       "permission-denied",
       "caller is inactive"},
      {"inactive caller",
       sleeping,
       "playback.toggle",
       {},
       0,
       "permission-denied",
       "caller is inactive"},
      {"uses before capability",
       noUses,
       "playback.toggle",
       {},
       0,
       "permission-denied",
       "missing uses declaration"},
      {"capability before generation",
       noCaps,
       "playback.toggle",
       {},
       0,
       "permission-denied",
       "missing capability playback.control"},
      {"owner still needs the capability",
       Caller{.PackageID = "sonavel.player"},
       "playback.select",
       {},
       0,
       "permission-denied",
       "missing capability playback.control"},
      {"generation before arguments",
       Fixture::Skin(),
       "playback.toggle",
       {{"bogus", BoolValue(true)}},
       0,
       "invalid-arguments",
       "playback generation is required"},
      {"envelope before names",
       Fixture::Skin(),
       "x.args",
       {{"zz", StringValue(big)}},
       0,
       "invalid-arguments",
       "argument envelope exceeds 4 KiB"},
      {"unknown argument",
       Fixture::Skin(),
       "x.args",
       {{"zz", BoolValue(true)}},
       0,
       "invalid-arguments",
       "unknown argument zz"},
      {"missing argument",
       Fixture::Skin(),
       "x.args",
       {{"n", NumberValue(0.5)}},
       0,
       "invalid-arguments",
       "missing argument s"},
      {"string is no station",
       Fixture::Skin(),
       "playback.select",
       {{"station", StringValue(ref)}},
       0,
       "invalid-arguments",
       "wrong value for station"},
      {"number is no string",
       Fixture::Skin(),
       "x.args",
       {{"s", NumberValue(1)}},
       0,
       "invalid-arguments",
       "wrong value for s"},
      {"above max",
       Fixture::Skin(),
       "x.args",
       {{"s", StringValue("")}, {"n", NumberValue(1.0000001)}},
       0,
       "invalid-arguments",
       "out-of-range argument n"},
      {"below min",
       Fixture::Skin(),
       "x.args",
       {{"s", StringValue("")}, {"n", NumberValue(-0.1)}},
       0,
       "invalid-arguments",
       "out-of-range argument n"},
      {"enum",
       Fixture::Skin(),
       "x.args",
       {{"s", StringValue("")}, {"e", StringValue("blue")}},
       0,
       "invalid-arguments",
       "unknown enum value for e"},
      {"unavailable with reason", Fixture::Skin(), "x.avail", {}, 0, "unavailable", "offline"},
  };
  // Only x.avail reads this entry, so the one snapshot can stay installed for the whole table. Its
  // case comes last in the order of checks and needs every earlier one to pass.
  f.router.SetSnapshot([] { return NewSnapshot(1, 1, {{"x.reason", StringValue("offline")}}); });
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result r = f.router.Invoke(Bg(), c.caller, c.command, c.args, c.gen);
    const CommandError* e = Refusal(r);
    // Stops the whole test at the first call that is not refused, since the lines below read
    // through the pointer.
    ASSERT_NE(e, nullptr) << r.Err.Text();
    EXPECT_EQ(e->Class, c.cls);
    // The error names the command as the caller wrote it, including an ID that is not registered
    // or is merely an alias.
    EXPECT_EQ(e->Command, c.command);
    EXPECT_EQ(e->Reason, c.reason);
    EXPECT_EQ(r.ID, 0u);
    EXPECT_EQ(r.Err.Text(), c.cls + ": " + c.command + ": " + c.reason);
  }
  // No refusal may reach a handler. This would also catch a router that runs the command first and
  // reports the refusal afterwards.
  EXPECT_TRUE(f.seen.empty());

  // An empty reason reads "command is disabled".
  f.router.SetSnapshot([] { return NewSnapshot(1, 1, {{"x.reason", StringValue("")}}); });
  Result r = f.router.Invoke(Bg(), Fixture::Skin(), "x.avail", {}, 0);
  ASSERT_TRUE(Refusal(r));
  EXPECT_EQ(Refusal(r)->Reason, "command is disabled");
  // The default snapshot source is empty: available.
  f.router.SetSnapshot(nullptr);
  EXPECT_THAT(f.router.Invoke(Bg(), Fixture::Skin(), "x.avail", {}, 0).Err, IsOk());
  // Every refused call left no number behind: the first call that ran is 1.
  ASSERT_EQ(f.seen.size(), 1u);
  // Nineteen calls were refused before this one, the 18 cases and the one with the empty reason,
  // and none of them used up a number.
  EXPECT_EQ(f.seen[0].ID, 1u);
}

// Follows a click from the owner to the handler: caller, generation and argument text must arrive
// unchanged. Generation 7 is passed on and returned in the Result although the command does not
// require one.
TEST(RouterTest, StationClickByTheOwner) {
  Fixture f;
  const std::string ref = R"({"origin":"sonavel.catalog","id":"st_1a"})";
  // A station reference is also accepted where text is declared.
  Result r = f.router.Invoke(Bg(), Fixture::Owner(), "playback.select",
                             {{"station", StationRefValue(ref)}}, 7);
  EXPECT_THAT(r.Err, IsOk());
  EXPECT_EQ(r.ID, 1u);
  EXPECT_EQ(r.CommandID, "playback.select");
  EXPECT_EQ(r.Generation, 7u);
  ASSERT_EQ(f.seen.size(), 1u);
  EXPECT_EQ(f.seen[0].PackageID, "sonavel.player");
  EXPECT_EQ(f.seen[0].Generation, 7u);
  EXPECT_EQ(f.seen[0].Args.at("station").String, ref);

  ASSERT_THAT(f.router
                  .Invoke(Bg(), Fixture::Skin(), "x.args",
                          {{"s", StationRefValue(ref)}, {"n", NumberValue(1)}}, 0)
                  .Err,
              IsOk());
  // An optional argument that is not supplied stays absent: no default is filled in.
  EXPECT_FALSE(f.seen[1].Args.contains("o"));
  // The handler sees exactly the two supplied arguments, "s" and "n", although "o" declares a
  // default. A command that wants the default has to apply it itself.
  EXPECT_EQ(f.seen[1].Args.size(), 2u);
  // A synchronous call is released before Invoke returns, so zero can be expected at once, without
  // polling.
  EXPECT_EQ(f.router.OpenCalls(), 0);
}

TEST(RouterTest, EnvelopeOf4096BytesPassesAndNaNFails) {
  Fixture f;
  base::Result<std::string> empty = CommandRouter::Envelope({{"s", StringValue("")}});
  ASSERT_THAT(empty, IsOk());
  // All four fields are written even when they hold nothing, so an empty string already costs 52
  // bytes. The limit applies to this whole text, not to the argument's own length.
  EXPECT_EQ(*empty, R"({"s":{"Type":3,"Bool":false,"Number":0,"String":""}})");
  // Deriving the room from the measured text keeps the test right if the encoding changes: 4096 -
  // 52 = 4044 characters fit, and "a" takes one byte each. 4044 gives exactly 4096 and passes,
  // 4045 gives 4097 and is refused.
  const size_t room = 4096 - empty->size();
  ValueMap exact{{"s", StringValue(std::string(room, 'a'))}};
  ValueMap over{{"s", StringValue(std::string(room + 1, 'a'))}};
  ASSERT_EQ(CommandRouter::Envelope(exact)->size(), 4096u);
  EXPECT_THAT(f.router.Invoke(Bg(), Fixture::Skin(), "x.envelope", exact, 0).Err, IsOk());
  Result r = f.router.Invoke(Bg(), Fixture::Skin(), "x.envelope", over, 0);
  ASSERT_TRUE(Refusal(r));
  EXPECT_EQ(Refusal(r)->Reason, "argument envelope exceeds 4 KiB");

  // "<" is written as \u003c: six bytes of envelope for one of text.
  ValueMap html{{"s", StringValue(std::string(room / 6 + 1, '<'))}};
  r = f.router.Invoke(Bg(), Fixture::Skin(), "x.envelope", html, 0);
  ASSERT_TRUE(Refusal(r));
  EXPECT_EQ(Refusal(r)->Reason, "argument envelope exceeds 4 KiB");

  // A NaN or infinity in any argument's Number, whatever its type.
  for (double bad : {std::nan(""), std::numeric_limits<double>::infinity()}) {
    // The value is a string, whose Number the command would never read, but the envelope encodes
    // that field as well and cannot write a non-finite number. The router reports this with the
    // same reason as an envelope that is too long.
    Value v = StringValue("x");
    v.Number = bad;
    r = f.router.Invoke(Bg(), Fixture::Skin(), "x.envelope", {{"s", v}}, 0);
    ASSERT_TRUE(Refusal(r));
    EXPECT_EQ(Refusal(r)->Reason, "argument envelope exceeds 4 KiB");
  }
  // Fixes the number format at both ends: a positive exponent carries its sign, and a small one
  // has no padding zero. Padding would change envelope sizes and so move the limit.
  EXPECT_EQ(*CommandRouter::Envelope({{"a", NumberValue(1e21)}, {"b", NumberValue(1e-7)}}),
            R"({"a":{"Type":2,"Bool":false,"Number":1e+21,"String":""},)"
            R"("b":{"Type":2,"Bool":false,"Number":1e-7,"String":""}})");
}

// Three outcomes are told apart: an error wrapping ErrStaleContext is replaced by a CommandError,
// one that already holds a CommandError keeps its text and wrapping, and any other error passes
// through without gaining a class.
TEST(RouterTest, CommandErrorsAreClassified) {
  Fixture f;
  f.nextErr = base::Errorf("{}: player: stale generation", ErrStaleContext);
  Result r = f.router.Invoke(Bg(), Fixture::Skin(), "playback.toggle", {}, 3);
  ASSERT_TRUE(Refusal(r));
  EXPECT_EQ(Refusal(r)->Class, "stale_context");
  EXPECT_EQ(r.Err.Text(),
            "stale_context: playback.toggle: the context of the command is not current");
  // The command ran and failed by itself, so the call keeps its number, unlike a call refused by
  // the checks.
  EXPECT_EQ(r.ID, 1u);

  f.nextErr = base::Errorf("outer: {}", base::Error(CommandError{"unavailable", "x", "mine"}));
  r = f.router.Invoke(Bg(), Fixture::Skin(), "playback.toggle", {}, 3);
  EXPECT_EQ(r.Err.Text(), "outer: unavailable: x: mine");  // unchanged

  f.nextErr = base::Error::New("plain failure");
  r = f.router.Invoke(Bg(), Fixture::Skin(), "playback.toggle", {}, 3);
  EXPECT_EQ(r.Err.Text(), "plain failure");
  // Callers that branch on the class must handle null here: a command's ordinary failure has none.
  EXPECT_FALSE(Refusal(r));
}

// Counts call numbers through the whole test, so adding or removing a call changes the expected
// IDs further down.
TEST(RouterTest, AsynchronousLimitsAndSharedCallNumbers) {
  Fixture f;
  // Numbers are shared by both kinds of call.
  ASSERT_THAT(f.router.Invoke(Bg(), Fixture::Skin(), "playback.toggle", {}, 1).Err, IsOk());
  auto quick = f.router.InvokeAsync(Bg(), Fixture::Skin(), "x.quick", {}, 0);
  ASSERT_THAT(quick, IsOk());
  base::Result<Result> done = (*quick)->Pop(Bg());
  ASSERT_THAT(done, IsOk());
  EXPECT_EQ(done->ID, 2u);
  EXPECT_THAT(done->Err, IsOk());
  EXPECT_THAT((*quick)->Pop(Bg()), ErrorIs(base::ErrQueueClosed));  // exactly one Result
  ASSERT_THAT(f.router.Invoke(Bg(), Fixture::Skin(), "playback.toggle", {}, 1).Err, IsOk());
  EXPECT_EQ(f.seen.back().ID, 3u);
  // The Result is delivered before the call is released. The quick call belongs to skin.a, so if
  // it were still open, the eighth blocking call below could be refused as the ninth of its
  // package.
  ASSERT_TRUE(Eventually([&] { return f.router.OpenCalls() == 0; }));

  // A refusal by the checks gives no queue and takes no number.
  auto refused = f.router.InvokeAsync(Bg(), Fixture::Skin(), "no.such", {}, 0);
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error(),
              ErrorHasText("unknown-contribution: no.such: command is not registered"));

  // Eight open calls of one package; the ninth is "busy" (and took number 12).
  std::vector<std::shared_ptr<base::Queue<Result>>> open;
  for (int i = 0; i < 8; ++i) {
    auto q = f.router.InvokeAsync(Bg(), Fixture::Skin('a'), "x.block", {}, 0);
    ASSERT_THAT(q, IsOk());
    open.push_back(*q);
  }
  // The package limit refuses this one while the router still has 24 slots free, hence "busy" and
  // not "unavailable".
  auto ninth = f.router.InvokeAsync(Bg(), Fixture::Skin('a'), "x.block", {}, 0);
  ASSERT_FALSE(ninth);
  ASSERT_TRUE(AsCommandError(ninth.error()));
  EXPECT_EQ(AsCommandError(ninth.error())->Class, "busy");
  EXPECT_EQ(AsCommandError(ninth.error())->Reason, "too many asynchronous commands of the plugin");

  // 32 open calls in the router; the 33rd, from a package with room, is refused.
  for (char c : {'b', 'c', 'd'}) {
    for (int i = 0; i < 8; ++i) {
      auto q = f.router.InvokeAsync(Bg(), Fixture::Skin(c), "x.block", {}, 0);
      ASSERT_THAT(q, IsOk());
      open.push_back(*q);
    }
  }
  // Needs no polling: a call counts from the moment InvokeAsync admits it, whether or not its
  // command has begun to run.
  EXPECT_EQ(f.router.OpenCalls(), 32);
  // skin.e has no open call, so only the router's own limit can refuse it, and the class differs
  // accordingly.
  auto overflow = f.router.InvokeAsync(Bg(), Fixture::Skin('e'), "x.block", {}, 0);
  ASSERT_FALSE(overflow);
  EXPECT_EQ(AsCommandError(overflow.error())->Class, "unavailable");
  EXPECT_EQ(AsCommandError(overflow.error())->Reason, "too many asynchronous commands");
  // Synchronous calls are not limited by the slots.
  ASSERT_THAT(f.router.Invoke(Bg(), Fixture::Skin('e'), "playback.toggle", {}, 1).Err, IsOk());
  EXPECT_EQ(f.seen.back().ID, 38u);  // 3 before, 8 + 1 busy, 24 + 1 unavailable, then this

  // One opening frees all 32 commands. None was cancelled, so each queue must deliver success.
  f.gate.Open();
  for (auto& q : open) {
    base::Result<Result> r = q->Pop(Bg());
    ASSERT_THAT(r, IsOk());
    EXPECT_THAT(r->Err, IsOk());
  }
  ASSERT_TRUE(Eventually([&] { return f.router.OpenCalls() == 0; }));
}

// Separates the two ends of an asynchronous call: its Result, which cancellation brings at once,
// and its slot, which stays taken until the command returns.
TEST(RouterTest, CancelDeliversAtOnceWhileTheSlotStaysTaken) {
  Fixture f;
  auto q = f.router.InvokeAsync(Bg(), Fixture::Skin('a'), "x.block", {}, 0);
  ASSERT_THAT(q, IsOk());
  // Cancelling before the command has started would leave open whether it is running at all, and
  // the check of `blockedRunning` below depends on that.
  ASSERT_TRUE(Eventually([&] { return f.blockedRunning.load() == 1; }));
  f.router.Cancel("skin.a");
  base::Result<Result> r = (*q)->Pop(Bg());
  ASSERT_THAT(r, IsOk());
  EXPECT_THAT(r->Err, ErrorIs(base::ErrCanceled));
  EXPECT_EQ(r->ID, 1u);
  EXPECT_EQ(r->CommandID, "x.block");

  // The command still runs: its call is counted and its slot taken.
  EXPECT_EQ(f.blockedRunning.load(), 1);
  EXPECT_EQ(f.router.OpenCalls(), 1);
  std::vector<std::shared_ptr<base::Queue<Result>>> open;
  for (char c : {'b', 'c', 'd', 'e'}) {
    // 3 x 8 + 7 = 31 new calls and the cancelled one make 32. With 8 for skin.e as well, its last
    // call would already be refused.
    for (int i = 0; i < (c == 'e' ? 7 : 8); ++i) {
      auto more = f.router.InvokeAsync(Bg(), Fixture::Skin(c), "x.block", {}, 0);
      ASSERT_THAT(more, IsOk());
      open.push_back(*more);
    }
  }
  // skin.a has one call open out of 8, so this refusal can only come from the full router, which
  // proves that the cancelled call still holds its slot.
  auto refused = f.router.InvokeAsync(Bg(), Fixture::Skin('a'), "x.block", {}, 0);
  ASSERT_FALSE(refused);
  EXPECT_EQ(AsCommandError(refused.error())->Reason, "too many asynchronous commands");

  f.gate.Open();
  ASSERT_TRUE(Eventually([&] { return f.router.OpenCalls() == 0; }));
  EXPECT_EQ(f.blockedRunning.load(), 0);

  // A synchronous call's context is cancelled by Cancel as well.
  Plugin waiter{.ID = "x.waiter", .Version = "1.0.0", .Active = true};
  std::atomic<bool> entered{false};
  waiter.Commands = {{.ID = "x.wait", .Invoke = [&](const base::Context& ctx, const Invocation&) {
                        entered = true;
                        ctx.Wait();
                        return base::Result<void>(ctx.Err());
                      }}};
  ASSERT_THAT(f.registry.Register({waiter}), IsOk());
  std::thread caller([&] {
    Result res = f.router.Invoke(Bg(), {.PackageID = "x.waiter"}, "x.wait", {}, 0);
    EXPECT_THAT(res.Err, ErrorIs(base::ErrCanceled));
  });
  // Cancel reaches only calls already in flight. Sent too early it would find none, the command
  // would wait on its context for good, and join would never return.
  ASSERT_TRUE(Eventually([&] { return entered.load(); }));
  f.router.Cancel("x.waiter");
  caller.join();
  EXPECT_EQ(f.router.OpenCalls(), 0);
}

// Ends the context the caller passed in, not the package's calls: the Result must carry the
// cancellation in this case too.
TEST(RouterTest, AnEndedCallerContextEndsTheAsynchronousCall) {
  Fixture f;
  auto [ctx, cancel] = base::WithCancel(Bg());
  auto q = f.router.InvokeAsync(ctx, Fixture::Skin('a'), "x.block", {}, 0);
  ASSERT_THAT(q, IsOk());
  cancel();
  base::Result<Result> r = (*q)->Pop(Bg());
  ASSERT_THAT(r, IsOk());
  EXPECT_THAT(r->Err, ErrorIs(base::ErrCanceled));
  // Opened only after the Result was taken. Earlier, the command could finish by itself, and
  // success would compete with the cancellation.
  f.gate.Open();
  ASSERT_TRUE(Eventually([&] { return f.router.OpenCalls() == 0; }));
}

// An asynchronous call's threads release it into the router after its
// command returned: a router that goes while a command is held (one that
// ignores its cancellation) returns only after the command returned.
TEST(RouterTest, GoingWaitsForTheCallsInFlight) {
  Registry registry;
  // Shared with the handler, so the step stays alive for whichever of the test and the command's
  // thread is last to use it.
  auto step = std::make_shared<::sonavel::testing::HeldStep>("command returned");
  Plugin p{.ID = "x.held", .Version = "1.0.0", .Active = true};
  p.Commands = {{.ID = "x.hold",
                 .Asynchronous = true,
                 .Invoke = [step](const base::Context&, const Invocation&) -> base::Result<void> {
                   step->Hold();
                   return base::Ok();
                 }}};
  ASSERT_THAT(registry.Register({p}), IsOk());
  // Held by pointer so that the test picks the moment of destruction. The registry is declared
  // first because the router keeps a reference to it.
  auto router = std::make_unique<CommandRouter>(registry);
  auto q = router->InvokeAsync(Bg(), {.PackageID = "x.held"}, "x.hold", {}, 0);
  ASSERT_THAT(q, IsOk());
  EXPECT_THAT(step->OrderWhenGoing([&] { router.reset(); }, "router gone"),
              ::testing::ElementsAre("command returned", "router gone"));
  // TryPop does not wait, so the Result must already be in the queue. The queue is shared and can
  // be read after the router is gone.
  base::Result<Result> r = (*q)->TryPop();
  ASSERT_THAT(r, IsOk()) << "the Result was delivered before the router went";
  EXPECT_THAT(r->Err, ErrorIs(base::ErrCanceled)) << "the router's end cancels its calls";
}

}  // namespace
}  // namespace sonavel::pluginhost
