/*
 * Runs small WebAssembly guests through Compile, Instantiate and Call, then checks the status, the
 * returned value and what the guest left in its memory or sink. Load builds a new Runtime and
 * guest for each fixture, so no test inherits another's clock, sink or instruction count. Step's
 * parameter is a plain number to the counter fixture, while for wasi_guest it picks which
 * behaviour to exercise. That fixture leaves its findings at kOutbox, where U32At and U64At read
 * them back. Step must therefore run before those reads, and a later Step may overwrite them.
 */
#include "pluginruntime/interp/interp.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace sonavel::pluginruntime::interp {
namespace {

using ::testing::Each;
using ::testing::Eq;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::SizeIs;
using ::testing::StartsWith;

// Where wasi_guest's step leaves its results: 5 * 65536, the start of the sixth page. It has to
// match the fixture's own layout, since the tests read here without asking kOutboxPtr.
constexpr uint64_t kOutbox = 327680;

// A missing file records a failure but still returns an empty vector, because a fatal gtest
// assertion cannot be used in a function that returns a value. Load then stops at Compile.
std::vector<uint8_t> Fixture(const std::string& name) {
  std::ifstream in(std::string(SONAVEL_INTERP_FIXTURES) + "/" + name + ".wasm", std::ios::binary);
  EXPECT_TRUE(in) << "missing fixture " << name;
  // Stream buffer iterators take the bytes raw; formatted extraction would skip those that look
  // like whitespace.
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The compiled module is not kept, as the guest runs without it; Load copies its page limit into
// maxPages before it goes.
struct Loaded {
  std::shared_ptr<Runtime> rt;
  std::unique_ptr<GuestModule> guest;
  uint64_t maxPages = 0;
};

// Leaves guest null when any stage fails, so each test asserts on guest before using it.
Loaded Load(const std::string& name) {
  Loaded l;
  std::string why;
  l.rt = Runtime::New(&why);
  EXPECT_TRUE(l.rt) << why;
  if (!l.rt) return l;
  std::vector<uint8_t> bytes = Fixture(name);
  std::unique_ptr<CompiledModule> m = l.rt->Compile(bytes.data(), bytes.size(), &why);
  EXPECT_TRUE(m) << name << ": " << why;
  if (!m) return l;
  l.maxPages = m->MemoryMaxPages();
  InstantiateFailure f;
  l.guest = l.rt->Instantiate(*m, &f);
  EXPECT_EQ(f, InstantiateFailure::kNone) << name;
  return l;
}

// Without a probe nothing can end the call early, so leave it out only for parameters that make
// the guest return or trap by itself.
CallResult Step(GuestModule& g, uint64_t param, const StopProbe& stop = nullptr) {
  return g.Call(kStep, &param, 1, stop);
}

// Copies with memcpy because a guest offset need not be aligned for the host type. A range outside
// memory reads as 0.
uint64_t U64At(const GuestModule& g, uint64_t offset) {
  uint64_t v = 0;
  const uint8_t* p = g.View(offset, 8);
  if (p) std::memcpy(&v, p, 8);
  return v;
}
uint32_t U32At(const GuestModule& g, uint64_t offset) {
  uint32_t v = 0;
  const uint8_t* p = g.View(offset, 4);
  if (p) std::memcpy(&v, p, 4);
  return v;
}

// Calls run through the interpreter's private call entry (see
// sliced_call.cpp). If an upgrade of the interpreter changes what those
// members do, these fail: a long call must come back across many slices
// with the right result, and state set by one call must be seen by the next.
TEST(SlicedCallTest, LongCallReturnsRightResultAcrossSlices) {
  Loaded l = Load("counter");
  ASSERT_TRUE(l.guest);
  ASSERT_EQ(l.guest->Call(kInitialize, nullptr, 0, nullptr).status, CallStatus::kOk);
  EXPECT_EQ(l.guest->Call(kABIVersion, nullptr, 0, nullptr).value, 1u);

  int probes = 0;
  const uint64_t n = 200000;
  CallResult r = Step(*l.guest, n, [&] {
    ++probes;
    return false;
  });
  ASSERT_EQ(r.status, CallStatus::kOk) << r.trap;
  // The sum 1..200000 is 20000100000, too big for 32 bits. The guest's i32 wraps to 2820230816,
  // and the cast wraps the expected value the same way.
  EXPECT_EQ(r.value, static_cast<uint32_t>(n * (n + 1) / 2));
  // A million instructions at 8 per slice make about 125000 questions, so 100 is a loose floor
  // that survives a change of slice size.
  EXPECT_GT(probes, 100) << "the call did not run in slices";
  EXPECT_GE(l.guest->InstructionsRun(), n * 5);

  // The version goes from 1 to 2 on the second _initialize, which shows that guest state outlives
  // a call made in slices.
  ASSERT_EQ(l.guest->Call(kInitialize, nullptr, 0, nullptr).status, CallStatus::kOk);
  EXPECT_EQ(l.guest->Call(kABIVersion, nullptr, 0, nullptr).value, 2u);
}

TEST(SlicedCallTest, ProbeStopsASpinningGuestAndTheModuleStaysUsable) {
  Loaded l = Load("counter");
  ASSERT_TRUE(l.guest);
  int probes = 0;
  // Comparing with == makes the probe say stop just once. If it were asked again after that, the
  // count below would be 51.
  CallResult r = Step(*l.guest, 0xFFFFFFFF, [&] { return ++probes == 50; });
  EXPECT_EQ(r.status, CallStatus::kStopped);
  EXPECT_EQ(probes, 50);

  // The stopped call left its frames half done; 1 + ... + 10 = 55 shows they do not disturb the
  // next call.
  r = Step(*l.guest, 10);
  ASSERT_EQ(r.status, CallStatus::kOk) << r.trap;
  EXPECT_EQ(r.value, 55u);
}

TEST(SlicedCallTest, ProbeThatSaysStopAtOnceRunsNothing) {
  Loaded l = Load("counter");
  ASSERT_TRUE(l.guest);
  EXPECT_EQ(Step(*l.guest, 5, [] { return true; }).status, CallStatus::kStopped);
  // Holds only because this test makes no earlier call, not even _initialize: the count covers the
  // guest's whole life.
  EXPECT_EQ(l.guest->InstructionsRun(), 0u);
}

// One instruction of bulk memory may touch the whole 128 MiB memory, so a
// slice must hold only a few of them: a deadline then stops a guest within
// about the time of a few such instructions, not thousands.
TEST(SlicedCallTest, CostlyInstructionsAreAskedAboutEveryFewInstructions) {
  Loaded l = Load("costly");
  ASSERT_TRUE(l.guest);
  int probes = 0;
  CallResult r = Step(*l.guest, 0, [&] { return ++probes == 11; });  // 10 slices
  EXPECT_EQ(r.status, CallStatus::kStopped);
  // The guest keeps its count of fills at offset 0. Ten slices of 8 are 80 instructions, and the
  // limit of 20 allows two fills per slice.
  uint32_t fills = 0;
  std::memcpy(&fills, l.guest->View(0, 4), 4);
  EXPECT_GE(fills, 1u);
  EXPECT_LE(fills, 20u) << "bulk-memory instructions run in 10 slices";
}

// A host function that does much work at once asks the probe on its way.
TEST(SlicedCallTest, LargeRandomRequestStopsPartWayWhenAsked) {
  Loaded l = Load("costly");
  ASSERT_TRUE(l.guest);
  const uint64_t n = 64 << 20;
  int probes = 0;
  // Uses >= so that every question after the third also says stop, whether the host function or
  // the slice loop asks it.
  CallResult r = Step(*l.guest, n, [&] { return ++probes >= 3; });
  EXPECT_EQ(r.status, CallStatus::kStopped);
  // The request fills 64 MiB from offset 65536, so these are its last 4096 bytes. They are still
  // zero, as fresh memory is, only if filling ended early.
  const uint8_t* tail = l.guest->View(65536 + n - 4096, 4096);
  ASSERT_NE(tail, nullptr);
  EXPECT_THAT(std::vector<uint8_t>(tail, tail + 4096), Each(Eq(0)))
      << "the whole request was filled although the probe said stop";
}

TEST(SlicedCallTest, WriteOfMillionsOfPiecesStopsPartWayWhenAsked) {
  Loaded l = Load("costly");
  ASSERT_TRUE(l.guest);
  // A marker planted where fd_write would store its count of bytes written; finding it intact
  // shows that the call did not complete.
  const uint8_t unwritten[4] = {0xEE, 0xEE, 0xEE, 0xEE};
  ASSERT_TRUE(l.guest->Write(4, unwritten, 4));
  int probes = 0;
  CallResult r = Step(*l.guest, 1, [&] { return ++probes >= 10; });
  EXPECT_EQ(r.status, CallStatus::kStopped);
  EXPECT_EQ(std::memcmp(l.guest->View(4, 4), unwritten, 4), 0)
      << "fd_write went through all its pieces although the probe said stop";
}

TEST(RuntimeTest, CoreFeaturesCompileAndReferenceTypesDoNot) {
  struct Case {
    const char* fixture;
    bool compiles;
  } cases[] = {
      {"feature_bulk_memory", true},      {"feature_multi_value", true},
      {"feature_mutable_globals", true},  {"feature_sat_float_to_int", true},
      {"feature_sign_extension", true},   {"feature_simd", true},
      {"feature_reference_types", false},
  };
  std::string why;
  std::shared_ptr<Runtime> rt = Runtime::New(&why);
  ASSERT_TRUE(rt) << why;
  for (const Case& c : cases) {
    std::vector<uint8_t> bytes = Fixture(c.fixture);
    // Cleared so that a reason left by an earlier case cannot pass for this one's.
    why.clear();
    EXPECT_EQ(rt->Compile(bytes.data(), bytes.size(), &why) != nullptr, c.compiles)
        << c.fixture << ": " << why;
    if (!c.compiles) {
      EXPECT_THAT(why, Not(Eq(""))) << c.fixture;
    }
  }
}

// Imports are resolved before exports are looked at, so an unknown import gives kInstantiate
// whatever the module exports.
TEST(RuntimeTest, InstantiateNamesWhatIsMissing) {
  std::string why;
  std::shared_ptr<Runtime> rt = Runtime::New(&why);
  ASSERT_TRUE(rt) << why;
  struct Case {
    const char* fixture;
    InstantiateFailure want;
  } cases[] = {
      {"feature_simd", InstantiateFailure::kMissingExport},
      {"foreign_import", InstantiateFailure::kInstantiate},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> bytes = Fixture(c.fixture);
    auto m = rt->Compile(bytes.data(), bytes.size(), &why);
    ASSERT_TRUE(m) << c.fixture << ": " << why;
    InstantiateFailure f;
    EXPECT_EQ(rt->Instantiate(*m, &f), nullptr) << c.fixture;
    EXPECT_EQ(f, c.want) << c.fixture;
  }
}

TEST(RuntimeTest, MemoryIsCappedAt2048Pages) {
  Loaded l = Load("wasi_guest");
  ASSERT_TRUE(l.guest);
  EXPECT_EQ(l.maxPages, kMaxMemoryPages);
  ASSERT_EQ(Step(*l.guest, 10).status, CallStatus::kOk);
  // memory.grow answers with the old size in pages, here 10, or with -1 (0xFFFFFFFF) when it
  // fails.
  EXPECT_EQ(U32At(*l.guest, kOutbox), 10u) << "growing to the cap";
  EXPECT_EQ(U32At(*l.guest, kOutbox + 4), 0xFFFFFFFFu) << "one page past the cap";
  EXPECT_EQ(l.guest->MemorySize(), kMaxMemoryPages * 65536);
}

TEST(RuntimeTest, RecursionWithoutEndTrapsInsteadOfCrashing) {
  Loaded l = Load("wasi_guest");
  ASSERT_TRUE(l.guest);
  CallResult r = Step(*l.guest, 11);
  EXPECT_EQ(r.status, CallStatus::kTrap);
  // Checks the words too, so that a trap for some other reason does not pass.
  EXPECT_THAT(r.trap, HasSubstr("stack"));
}

TEST(GuestModuleTest, MemoryAccessIsBoundsChecked) {
  Loaded l = Load("counter");
  ASSERT_TRUE(l.guest);
  const uint64_t size = l.guest->MemorySize();
  ASSERT_EQ(size, 10u * 65536);
  const uint8_t data[4] = {1, 2, 3, 4};
  EXPECT_TRUE(l.guest->Write(size - 4, data, 4));
  // Starting at size - 3, four bytes end one past the memory.
  EXPECT_FALSE(l.guest->Write(size - 3, data, 4));
  // The sum wraps round to 2, which a plain offset + count <= size check would accept.
  EXPECT_FALSE(l.guest->Write(0xFFFFFFFFFFFFFFFEull, data, 4)) << "offset + count wraps";
  ASSERT_NE(l.guest->View(size - 4, 4), nullptr);
  EXPECT_EQ(std::memcmp(l.guest->View(size - 4, 4), data, 4), 0);
  EXPECT_EQ(l.guest->View(size - 3, 4), nullptr);
  EXPECT_NE(l.guest->View(size, 0), nullptr) << "an empty range at the end";
  EXPECT_EQ(l.guest->View(size + 1, 0), nullptr);
}

TEST(GuestModuleTest, CloseEndsCallsAndTheRuntimeLivesWhileModulesDo) {
  Loaded l = Load("counter");
  ASSERT_TRUE(l.guest);
  l.rt.reset();  // the module keeps it
  EXPECT_EQ(Step(*l.guest, 3).value, 6u);
  l.guest->Close();
  EXPECT_EQ(Step(*l.guest, 3).status, CallStatus::kTrap);
  EXPECT_EQ(l.guest->MemorySize(), 0u);
  EXPECT_EQ(l.guest->View(0, 1), nullptr);
  // Closing twice must be harmless, since the destructor closes once more.
  l.guest->Close();
}

// ---- the guest's world ----

TEST(WasiTest, PrintingAMebibyteSucceedsAndTheSinkKeepsTheFirst64KiB) {
  Loaded l = Load("wasi_guest");
  ASSERT_TRUE(l.guest);
  CallResult r = Step(*l.guest, 1);
  ASSERT_EQ(r.status, CallStatus::kOk) << r.trap;
  // Four bytes of "err:" plus 16 writes of 65536 make 1048580, though the sink keeps only 65536 of
  // them.
  EXPECT_EQ(r.value, 4u + 16 * 65536) << "every write reports all its bytes";
  std::string sink = l.guest->SinkBytes();
  ASSERT_THAT(sink, SizeIs(kSinkLimit));
  EXPECT_THAT(sink, StartsWith("err:")) << "standard error shares the sink";
  EXPECT_THAT(sink.substr(4), Each(Eq('x')));
  ASSERT_EQ(Step(*l.guest, 1).status, CallStatus::kOk) << "a full sink does not stop the guest";
  EXPECT_THAT(l.guest->SinkBytes(), SizeIs(kSinkLimit));
}

TEST(WasiTest, WallClockIsA2022SubstituteMovingOneMillisecondPerRead) {
  Loaded l = Load("wasi_guest");
  ASSERT_TRUE(l.guest);
  ASSERT_EQ(Step(*l.guest, 2).value, 0u);
  const uint64_t ms = 1000000;
  EXPECT_EQ(U64At(*l.guest, kOutbox), kSubstituteEpochNanos);
  EXPECT_EQ(U64At(*l.guest, kOutbox + 8), kSubstituteEpochNanos + ms);
  EXPECT_EQ(U64At(*l.guest, kOutbox + 16), kSubstituteEpochNanos + 2 * ms);
  ASSERT_EQ(Step(*l.guest, 2).value, 0u);
  // The fourth reading carries on from the third: the clock belongs to the guest's life, not to
  // one call.
  EXPECT_EQ(U64At(*l.guest, kOutbox), kSubstituteEpochNanos + 3 * ms);

  // The year, from the seconds: 2022-01-01 is day 18993 of the epoch.
  EXPECT_EQ(U64At(*l.guest, kOutbox) / 1000000000 / 86400, 18993u);
}

TEST(WasiTest, MonotonicClockIsTheHosts) {
  Loaded l = Load("wasi_guest");
  ASSERT_TRUE(l.guest);
  auto nanos = [] {
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                     std::chrono::steady_clock::now().time_since_epoch())
                                     .count());
  };
  // The two host readings bracket the guest's, which works only if the guest's clock shares
  // steady_clock's epoch.
  uint64_t before = nanos();
  ASSERT_EQ(Step(*l.guest, 3).value, 0u);
  uint64_t after = nanos();
  uint64_t seen = U64At(*l.guest, kOutbox);
  EXPECT_GE(seen, before);
  EXPECT_LE(seen, after);
}

TEST(WasiTest, RandomBytesComeFromTheSystem) {
  Loaded l = Load("wasi_guest");
  ASSERT_TRUE(l.guest);
  ASSERT_EQ(Step(*l.guest, 4).value, 0u);
  const uint8_t* p = l.guest->View(kOutbox, 128);
  ASSERT_NE(p, nullptr);
  // Two separate 64-byte halves: equal or all-zero ones are too unlikely from a random source to
  // make this test flaky.
  std::vector<uint8_t> a(p, p + 64), b(p + 64, p + 128);
  EXPECT_NE(a, b);
  EXPECT_NE(a, std::vector<uint8_t>(64, 0));
}

TEST(WasiTest, WaitingReturnsAtOnceWithTheClockEvent) {
  Loaded l = Load("wasi_guest");
  ASSERT_TRUE(l.guest);
  ASSERT_EQ(Step(*l.guest, 5).value, 0u) << "an hour's wait came back";
  EXPECT_EQ(U64At(*l.guest, kOutbox), 42u) << "userdata";
  // In a WASI event the 16-bit error sits at byte 8 and the type at byte 10, where 0 means clock.
  // The mask drops the padding byte above them.
  EXPECT_EQ(U32At(*l.guest, kOutbox + 8) & 0xFFFFFF, 0u) << "no error, clock event";
  // One event takes 32 bytes, so the count of events comes right after it.
  EXPECT_EQ(U32At(*l.guest, kOutbox + 32), 1u) << "one event";
}

TEST(WasiTest, ExitingTraps) {
  Loaded l = Load("wasi_guest");
  ASSERT_TRUE(l.guest);
  CallResult r = Step(*l.guest, 6);
  EXPECT_EQ(r.status, CallStatus::kTrap);
  // Names the call, so that exiting can be told from an ordinary guest fault.
  EXPECT_THAT(r.trap, HasSubstr("proc_exit"));
}

TEST(WasiTest, NoArgumentsNoEnvironmentEmptyInput) {
  Loaded l = Load("wasi_guest");
  ASSERT_TRUE(l.guest);
  ASSERT_EQ(Step(*l.guest, 7).value, 0u);
  for (uint64_t off = 0; off < 16; off += 4) EXPECT_EQ(U32At(*l.guest, kOutbox + off), 0u) << off;
  ASSERT_EQ(Step(*l.guest, 8).value, 0u);
  EXPECT_EQ(U32At(*l.guest, kOutbox), 0u) << "bytes read from standard input";
}

// Entry i of the table is checked against the 32-bit word at kOutbox + 4 * i, so its order must
// follow the order of calls in the fixture. The numbers are WASI errno values: 8 is a bad
// descriptor, 21 a bad address, 28 an invalid argument and 0 success.
TEST(WasiTest, WhatIsNotThereAnswersWithAnError) {
  Loaded l = Load("wasi_guest");
  ASSERT_TRUE(l.guest);
  ASSERT_EQ(Step(*l.guest, 9).status, CallStatus::kOk);
  struct Case {
    const char* call;
    uint32_t errnoValue;
  } cases[] = {
      {"fd_write to descriptor 5", 8},          {"fd_read from descriptor 3", 8},
      {"fd_close of standard input", 8},        {"fd_prestat_get of descriptor 3", 8},
      {"fd_fdstat_get of standard out", 8},     {"clock_time_get of a CPU clock", 28},
      {"fd_write with iovecs past memory", 21}, {"sched_yield", 0},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(U32At(*l.guest, kOutbox + 4 * i), cases[i].errnoValue) << cases[i].call;
  }
  // The write with iovecs past memory must fail before any of its bytes are kept.
  EXPECT_EQ(l.guest->SinkBytes(), "") << "nothing reached the sink";
}

}  // namespace
}  // namespace sonavel::pluginruntime::interp
