/*
 * Runs the engine on fixture guests that echo, exit or spin, and on modules it must refuse. A
 * spinning guest blocks its caller, so those cases run on a second thread while the test's own
 * thread moves a fake clock or cancels, then joins before reading the result.
 */
#include "wasm_engine.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "pluginruntime/encode.h"
#include "pluginruntime/refusal_matcher.h"
#include "test_support.h"
#include "testing/matchers.h"

namespace sonavel::hostprogram {
namespace {

using pluginruntime::CodeOf;
using pluginruntime::IsRefusal;
using pluginruntime::kHostLimits;
using ::testing::Eq;
using testing::ErrorIs;
using testing::IsOkAndHolds;
using testsupport::Fixture;
using testsupport::TimerTurn;

// Has no deadline and is never cancelled, so a guest spinning under it is stopped only by the
// engine's limits.
const base::Context kBackground = base::Context::Background();

// Gives null after a recorded failure, since ASSERT cannot be used in a function that returns a
// value; callers assert the pointer. The engine keeps a reference to the clock, so a test declares
// its clock first and the engine is destroyed before it.
std::unique_ptr<Engine> NewEngine(base::Clock& clock = base::SystemClock()) {
  auto e = Engine::New(kBackground, kHostLimits, clock);
  EXPECT_TRUE(e.has_value());
  return e ? std::move(*e) : nullptr;
}

TEST(EngineTest, EchoGuestAnswersTurns) {
  auto engine = NewEngine();
  ASSERT_TRUE(engine);
  auto inst = engine->Load(kBackground, Fixture("echo"));
  ASSERT_TRUE(inst.has_value()) << inst.error().Text();
  std::string event = R"({"kind":"started","configRevision":"3"})";
  EXPECT_THAT((*inst)->Turn(kBackground, pluginruntime::EncodeTurn(1, event)),
              IsOkAndHolds(Eq(testsupport::EchoAnswer(1, 1, event))));
  EXPECT_THAT(
      (*inst)->Turn(kBackground, TimerTurn(2, "x")),
      IsOkAndHolds(Eq(testsupport::EchoAnswer(2, 2, R"({"kind":"timer.fired","timerID":"x"})"))));
}

// The rule tells which stage refused: "W1" comes from the module check, while "compile" means the
// check passed and the interpreter said no.
TEST(EngineTest, ModulesTheEngineRefuses) {
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    const char* kind;
    const char* rule;
  } cases[] = {
      {"missing sonavel_step", Fixture("missing_step"), "module", "W5"},
      {"reference-type instruction", Fixture("reference_types"), "module", "compile"},
      {"not WebAssembly", {'n', 'o', 't', ' ', 'w', 'a', 's', 'm'}, "module", "W1"},
  };
  for (const Case& c : cases) {
    auto engine = NewEngine();
    ASSERT_TRUE(engine);
    auto inst = engine->Load(kBackground, c.bytes);
    EXPECT_THAT(inst, IsRefusal(c.kind, c.rule)) << c.name;
    if (!inst) {
      EXPECT_EQ(CodeOf(inst.error()), "invalid_output") << c.name;
    }
  }
}

TEST(EngineTest, GuestThatExitsTraps) {
  auto engine = NewEngine();
  ASSERT_TRUE(engine);
  auto inst = engine->Load(kBackground, Fixture("echo"));
  ASSERT_TRUE(inst.has_value());
  auto out = (*inst)->Turn(kBackground, TimerTurn(1, "exit"));
  EXPECT_THAT(out, IsRefusal("guest-trap", ""));
  EXPECT_THAT(out, ErrorIs(ErrGuestTrap));
}

TEST(EngineTest, GuestSpinningInInitializeIsStoppedAtTheInitLimit) {
  base::FakeClock clock;
  auto engine = NewEngine(clock);
  ASSERT_TRUE(engine);
  base::Result<std::unique_ptr<pluginruntime::Instance>> inst;
  std::thread t([&] { inst = engine->Load(kBackground, Fixture("spin_init")); });
  // Time may move only once the init timer is set: an earlier Advance would be spent before the
  // deadline was taken, and join would wait on a guest that keeps spinning.
  ASSERT_TRUE(clock.BlockUntilTimers(1));
  clock.Advance(kHostLimits.Init);
  t.join();
  EXPECT_THAT(inst, IsRefusal("init-deadline", ""));
  EXPECT_THAT(inst, ErrorIs(base::ErrDeadlineExceeded));
}

TEST(EngineTest, GuestSpinningInATurnIsStoppedAtTheTurnLimit) {
  base::FakeClock clock;
  auto engine = NewEngine(clock);
  ASSERT_TRUE(engine);
  auto inst = engine->Load(kBackground, Fixture("echo"));
  ASSERT_TRUE(inst.has_value());
  base::Result<std::string> out;
  std::thread t([&] { out = (*inst)->Turn(kBackground, TimerTurn(1, "spin")); });
  ASSERT_TRUE(clock.BlockUntilTimers(1));
  clock.Advance(kHostLimits.Turn);
  t.join();
  EXPECT_THAT(out, IsRefusal("turn-deadline", ""));
  EXPECT_EQ(CodeOf(out.error()), "deadline_exceeded");
}

TEST(EngineTest, CancellationStopsASpinningGuest) {
  auto engine = NewEngine();
  ASSERT_TRUE(engine);
  auto inst = engine->Load(kBackground, Fixture("echo"));
  ASSERT_TRUE(inst.has_value());
  auto [ctx, cancel] = base::WithCancel(kBackground);
  base::Result<std::string> out;
  std::thread t([&, ctx = ctx] { out = (*inst)->Turn(ctx, TimerTurn(1, "spin")); });
  // Nothing orders this against the thread: the cancel may land before the turn starts or while it
  // spins, and both must end alike.
  cancel();
  t.join();
  EXPECT_THAT(out, IsRefusal("turn-deadline", ""));
  // The refusal is the same as for a turn that ran out of time; only the cause tells a
  // cancellation apart.
  EXPECT_THAT(out, ErrorIs(base::ErrCanceled));
}

}  // namespace
}  // namespace sonavel::hostprogram
