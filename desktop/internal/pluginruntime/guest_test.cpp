#include "pluginruntime/guest.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "pluginruntime/encode.h"
#include "pluginruntime/refusal_matcher.h"
#include "testing/matchers.h"

namespace sonavel::pluginruntime {
namespace {

using ::testing::Eq;
using testing::ErrorIs;
using testing::IsOkAndHolds;

constexpr uint64_t kBuf = kGuestBufferSize;

// A guest in plain memory whose exports answer what the test sets. The step
// copies its input to the outbox and answers its length, unless told otherwise.
class FakeGuest final : public Guest {
 public:
  struct Script {
    uint64_t memory = 4 * kBuf;
    uint64_t version = 1;
    std::vector<uint64_t> inboxes = {0};  // answers in turn; the last repeats
    std::vector<uint64_t> outboxes = {kBuf};
    std::function<int64_t(uint64_t len)> step;  // default: echo
    Export trapOn = Export(0);
    Export blockOn = Export(0);  // waits until its context ends
  };

  explicit FakeGuest(Script s, bool* closed = nullptr)
      : s_(std::move(s)), mem_(std::min<uint64_t>(s_.memory, 8 * kBuf)), closed_(closed) {}

  base::Result<uint64_t> Call(const base::Context& ctx, Export e,
                              std::span<const uint64_t> params) override {
    ++calls_[e];
    if (e == s_.blockOn) {
      ctx.Wait();
      return ctx.Err();
    }
    if (e == s_.trapOn) return base::Error::New("interp: guest trap");
    switch (e) {
      case Export::kABIVersion:
        return s_.version;
      case Export::kInboxPtr:
        return Next(s_.inboxes, calls_[e]);
      case Export::kOutboxPtr:
        return Next(s_.outboxes, calls_[e]);
      case Export::kStep: {
        if (s_.step) return static_cast<uint64_t>(s_.step(params[0]));
        uint64_t in = Next(s_.inboxes, calls_[Export::kInboxPtr]);
        uint64_t out = Next(s_.outboxes, calls_[Export::kOutboxPtr]);
        std::copy_n(mem_.begin() + in, params[0], mem_.begin() + out);
        return params[0];
      }
      default:
        return 0;
    }
  }
  void Close(const base::Context&) override {
    if (closed_) *closed_ = true;
  }
  uint64_t MemorySize() const override { return s_.memory; }
  std::optional<std::span<const uint8_t>> Read(uint64_t off, uint64_t n) const override {
    if (off > mem_.size() || n > mem_.size() - off) return std::nullopt;
    return std::span(mem_.data() + off, n);
  }
  bool Write(uint64_t off, std::span<const uint8_t> d) override {
    if (off > mem_.size() || d.size() > mem_.size() - off) return false;
    std::copy(d.begin(), d.end(), mem_.begin() + off);
    return true;
  }

 private:
  static uint64_t Next(const std::vector<uint64_t>& v, int nth) {
    return v[std::min<size_t>(nth - 1, v.size() - 1)];
  }
  Script s_;
  std::vector<uint8_t> mem_;
  bool* closed_;
  std::map<Export, int> calls_;
};

base::Result<std::unique_ptr<Instance>> StartFake(FakeGuest::Script s, bool* closed = nullptr) {
  return Instance::Start(base::Context::Background(), std::make_unique<FakeGuest>(s, closed),
                         kHostLimits);
}

TEST(InstanceTest, StartChecksVersionAndBuffers) {
  const uint64_t k = kBuf;
  struct Case {
    const char* name;
    FakeGuest::Script script;
    const char* kind;  // empty: starts
    const char* rule;
  } cases[] = {
      {"back to back", {.inboxes = {0}, .outboxes = {k}}, "", ""},
      {"outbox first", {.inboxes = {k}, .outboxes = {0}}, "", ""},
      {"one byte closer overlaps", {.inboxes = {0}, .outboxes = {k - 1}}, "abi", "overlap"},
      {"same place", {.inboxes = {k}, .outboxes = {k}}, "abi", "overlap"},
      {"ending at the end of memory", {.memory = 2 * k, .inboxes = {0}, .outboxes = {k}}, "", ""},
      {"inbox past the end",
       {.memory = 2 * k, .inboxes = {k + 1}, .outboxes = {0}},
       "abi",
       "inbox-range"},
      {"outbox past the end",
       {.memory = 2 * k, .inboxes = {0}, .outboxes = {k + 1}},
       "abi",
       "outbox-range"},
      {"address that would wrap in 32 bits",
       {.inboxes = {0xFFFFFFF0}, .outboxes = {k}},
       "abi",
       "inbox-range"},
      {"high bits of the address ignored",
       {.inboxes = {0xABCD'0000'0000'0000}, .outboxes = {k}},
       "",
       ""},
      {"no memory", {.memory = 0}, "abi", "inbox-range"},
      {"version 2", {.version = 2}, "abi", "abi-version"},
      {"version 1 in the low bits", {.version = 0x7'0000'0001}, "", ""},
      {"initialize traps", {.trapOn = Export::kInitialize}, "guest-trap", ""},
      {"pointer export traps", {.trapOn = Export::kOutboxPtr}, "guest-trap", ""},
  };
  for (const Case& c : cases) {
    bool closed = false;
    auto inst = StartFake(c.script, &closed);
    if (*c.kind == '\0') {
      EXPECT_TRUE(inst.has_value()) << c.name << ": " << inst.error().Text();
      EXPECT_FALSE(closed) << c.name;
    } else {
      EXPECT_THAT(inst, IsRefusal(c.kind, c.rule)) << c.name;
      EXPECT_TRUE(closed) << c.name << ": a failed start leaves nothing open";
    }
  }
}

TEST(InstanceTest, TurnLengthLimits) {
  struct Case {
    const char* name;
    size_t input;
    std::function<int64_t(uint64_t)> step;
    const char* kind;  // empty: ok
    const char* rule;
    bool staysOpen;
  } cases[] = {
      {"input of exactly 256 KiB", kBuf, nullptr, "", "", true},
      {"input one byte longer", kBuf + 1, nullptr, "too-large", "inbox", true},
      {"answer of exactly 256 KiB", 1, [](uint64_t) { return int64_t(kBuf); }, "", "", true},
      {"answer one byte longer", 1, [](uint64_t) { return int64_t(kBuf + 1); }, "abi",
       "output-length", false},
      {"negative answer", 1, [](uint64_t) { return int64_t(0xFFFFFFFF); }, "abi", "step-result",
       false},
      {"empty answer", 1, [](uint64_t) { return int64_t(0); }, "", "", true},
  };
  for (const Case& c : cases) {
    auto inst = StartFake({.step = c.step});
    ASSERT_TRUE(inst.has_value()) << c.name;
    auto out = (*inst)->Turn(base::Context::Background(), std::string(c.input, 'a'));
    if (*c.kind == '\0') {
      EXPECT_TRUE(out.has_value()) << c.name << ": " << out.error().Text();
    } else {
      EXPECT_THAT(out, IsRefusal(c.kind, c.rule)) << c.name;
    }
    auto next = (*inst)->Turn(base::Context::Background(), "x");
    if (c.staysOpen) {
      EXPECT_TRUE(next.has_value()) << c.name << ": the instance should stay usable";
    } else {
      EXPECT_THAT(next, IsRefusal("closed", "")) << c.name << ": a failed turn closes";
    }
  }
}

TEST(InstanceTest, TurnEchoesThroughBuffersThatMoveBetweenTurns) {
  // Turn 1 uses inbox 0 / outbox k; turn 2 inbox 2k / outbox 0 (each turn asks
  // twice: before and after the step).
  auto inst = StartFake({.inboxes = {0, 0, 0, 2 * kBuf}, .outboxes = {kBuf, kBuf, kBuf, 0}});
  ASSERT_TRUE(inst.has_value());
  EXPECT_THAT((*inst)->Turn(base::Context::Background(), "first"), IsOkAndHolds(Eq("first")));
  EXPECT_THAT((*inst)->Turn(base::Context::Background(), "second"), IsOkAndHolds(Eq("second")));
}

TEST(InstanceTest, BuffersThatMoveOutOfMemoryDuringTheStepFailTheTurn) {
  // Start asks once, the turn's first check once more, then the step moves the outbox away.
  auto inst = StartFake({.memory = 2 * kBuf, .outboxes = {kBuf, kBuf, 3 * kBuf}});
  ASSERT_TRUE(inst.has_value());
  EXPECT_THAT((*inst)->Turn(base::Context::Background(), "x"), IsRefusal("abi", "outbox-range"));
}

TEST(InstanceTest, TrapInAStepIsAGuestTrap) {
  auto inst = StartFake({.trapOn = Export::kStep});
  ASSERT_TRUE(inst.has_value());
  auto out = (*inst)->Turn(base::Context::Background(), "x");
  EXPECT_THAT(out, IsRefusal("guest-trap", ""));
  EXPECT_EQ(CodeOf(out.error()), "invalid_output");
}

TEST(InstanceTest, InitThatDoesNotReturnEndsAtTheInitLimit) {
  base::FakeClock clock;
  bool closed = false;
  base::Result<std::unique_ptr<Instance>> inst;
  std::thread t([&] {
    inst = Instance::Start(
        base::Context::Background(),
        std::make_unique<FakeGuest>(FakeGuest::Script{.blockOn = Export::kInitialize}, &closed),
        kHostLimits, clock);
  });
  ASSERT_TRUE(clock.BlockUntilTimers(1));
  clock.Advance(kHostLimits.Init - std::chrono::nanoseconds(1));
  EXPECT_EQ(clock.PendingTimers(), 1u) << "ended before the init limit";
  clock.Advance(std::chrono::nanoseconds(1));
  t.join();
  EXPECT_THAT(inst, IsRefusal("init-deadline", ""));
  EXPECT_THAT(inst, ErrorIs(base::ErrDeadlineExceeded));
  EXPECT_EQ(CodeOf(inst.error()), "deadline_exceeded");
  EXPECT_TRUE(closed);
}

TEST(InstanceTest, StepThatDoesNotReturnEndsAtTheTurnLimit) {
  base::FakeClock clock;
  auto inst = Instance::Start(
      base::Context::Background(),
      std::make_unique<FakeGuest>(FakeGuest::Script{.blockOn = Export::kStep}), kHostLimits, clock);
  ASSERT_TRUE(inst.has_value());
  base::Result<std::string> out;
  std::thread t([&] { out = (*inst)->Turn(base::Context::Background(), "x"); });
  ASSERT_TRUE(clock.BlockUntilTimers(1));
  clock.Advance(kHostLimits.Turn);
  t.join();
  EXPECT_THAT(out, IsRefusal("turn-deadline", ""));
  EXPECT_EQ(CodeOf(out.error()), "deadline_exceeded");
  EXPECT_THAT((*inst)->Turn(base::Context::Background(), "x"), IsRefusal("closed", ""));
}

TEST(InstanceTest, CancellationEndsATurnAsADeadlineKind) {
  auto inst = StartFake({.blockOn = Export::kStep});
  ASSERT_TRUE(inst.has_value());
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  base::Result<std::string> out;
  std::thread t([&, ctx = ctx] { out = (*inst)->Turn(ctx, "x"); });
  cancel();
  t.join();
  EXPECT_THAT(out, IsRefusal("turn-deadline", ""));
  EXPECT_THAT(out, ErrorIs(base::ErrCanceled));
}

TEST(InstanceTest, CloseClosesTheGuestOnce) {
  bool closed = false;
  auto inst = StartFake({}, &closed);
  ASSERT_TRUE(inst.has_value());
  (*inst)->Close(base::Context::Background());
  EXPECT_TRUE(closed);
  EXPECT_THAT((*inst)->Turn(base::Context::Background(), "x"), IsRefusal("closed", ""));
  (*inst)->Close(base::Context::Background());
}

TEST(CodeOfTest, MapsKindsToWireCodes) {
  struct Case {
    base::Error err;
    std::string_view code;
  } cases[] = {
      {Refusal("too-large", "inbox"), "quota_exceeded"},
      {Refusal("too-large", "F1"), "quota_exceeded"},
      {Refusal("init-deadline", ""), "deadline_exceeded"},
      {Refusal("turn-deadline", ""), "deadline_exceeded"},
      {Refusal("closed", ""), "cancelled"},
      {Refusal("module", "W5"), "invalid_output"},
      {Refusal("frame", "F2"), "invalid_output"},
      {base::Errorf("host: {}", Refusal("too-large", "K15")), "quota_exceeded"},
      {base::Error::New("write: broken pipe"), "invalid_output"},
      {base::ErrDeadlineExceeded, "invalid_output"},
  };
  for (const Case& c : cases) EXPECT_EQ(CodeOf(c.err), c.code) << c.err.Text();
}

}  // namespace
}  // namespace sonavel::pluginruntime
