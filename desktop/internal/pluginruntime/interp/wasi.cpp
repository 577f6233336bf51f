#include "pluginruntime/interp/wasi.h"

#include <sys/random.h>
#include <time.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <limits>
#include <utility>

#include "pluginruntime/interp/interp.h"

namespace sonavel::pluginruntime::interp::internal {

namespace {

using wabt::Type;
using wabt::interp::FuncType;
using wabt::interp::HostFunc;
using wabt::interp::Memory;
using wabt::interp::Thread;
using wabt::interp::Trap;
using wabt::interp::u32;
using wabt::interp::u64;
using wabt::interp::Value;
using wabt::interp::Values;
using wabt::interp::ValueTypes;

// WASI errno values.
constexpr u32 kSuccess = 0;
constexpr u32 kBadf = 8;
constexpr u32 kFault = 21;
constexpr u32 kInval = 28;
constexpr u32 kIO = 29;

constexpr u32 kClockRealtime = 0;
constexpr u32 kClockMonotonic = 1;

constexpr u64 kSubscriptionSize = 48;
constexpr u64 kEventSize = 32;
constexpr uint8_t kEventClock = 0;

// Guest memory as the host functions use it: every range is checked before
// it is touched, and a bad one is the guest's fault (EFAULT), never the host's.
class GuestMemory {
 public:
  explicit GuestMemory(Memory* m) : m_(m) {}

  bool Fits(u64 offset, u64 size) const { return m_ && m_->IsValidAccess(offset, 0, size); }
  uint8_t* At(u64 offset) const { return m_->UnsafeData() + offset; }
  u32 U32(u64 offset) const {
    u32 v;
    std::memcpy(&v, At(offset), sizeof v);  // the guest's memory is little-endian, as the host
    return v;
  }
  u64 U64(u64 offset) const {
    u64 v;
    std::memcpy(&v, At(offset), sizeof v);
    return v;
  }
  void PutU32(u64 offset, u32 v) const { std::memcpy(At(offset), &v, sizeof v); }
  void PutU64(u64 offset, u64 v) const { std::memcpy(At(offset), &v, sizeof v); }

 private:
  Memory* m_;
};

// One call of a host function: its parameters and the guest it serves.
struct Call {
  GuestEnv* env;
  GuestMemory mem;
  const Values& params;

  u32 P32(size_t i) const { return params[i].Get<u32>(); }
  u64 P64(size_t i) const { return params[i].Get<u64>(); }
};

using Body = std::function<u32(Call&)>;

GuestEnv* EnvOf(Thread& thread) {
  wabt::interp::Instance* caller = thread.GetCallerInstance();
  return caller ? static_cast<GuestEnv*>(caller->host_info()) : nullptr;
}

// Wraps a body that answers a WASI errno into a host function. A call that
// does not come from a guest module (an export that re-exports an import)
// has no environment to act on and traps.
HostFunc::Callback Errno(Body body) {
  return [body = std::move(body)](Thread& thread, const Values& params, Values& results,
                                  Trap::Ptr* trap) {
    GuestEnv* env = EnvOf(thread);
    if (!env) {
      *trap = Trap::New(thread.store(), "host function called without a guest");
      return wabt::Result::Error;
    }
    Call c{env, GuestMemory(env->memory), params};
    results[0] = Value::Make(body(c));
    return wabt::Result::Ok;
  };
}

// Writes zero, as a u32, to each of two result pointers (args_sizes_get and
// environ_sizes_get: no arguments, no environment).
u32 TwoZeros(Call& c) {
  if (!c.mem.Fits(c.P32(0), 4) || !c.mem.Fits(c.P32(1), 4)) return kFault;
  c.mem.PutU32(c.P32(0), 0);
  c.mem.PutU32(c.P32(1), 0);
  return kSuccess;
}

// The list of pieces may have millions of entries: a stop asked for on the
// way through them ends the write with an error (the call then stops at
// once), and the sink stops being fed once it is full.
u32 FdWrite(Call& c) {
  constexpr u32 kAskEvery = 65536;
  u32 fd = c.P32(0), iovs = c.P32(1), count = c.P32(2), nwritten = c.P32(3);
  if (fd != 1 && fd != 2) return kBadf;
  if (!c.mem.Fits(iovs, u64{count} * 8) || !c.mem.Fits(nwritten, 4)) return kFault;
  u64 total = 0;
  for (u32 i = 0; i < count; ++i) {
    if (i > 0 && i % kAskEvery == 0 && c.env->Stopping()) return kIO;
    u32 buf = c.mem.U32(iovs + u64{i} * 8), len = c.mem.U32(iovs + u64{i} * 8 + 4);
    if (!c.mem.Fits(buf, len)) return kFault;
    total += len;
  }
  if (total > std::numeric_limits<u32>::max()) return kInval;
  for (u32 i = 0; i < count; ++i) {
    if (i > 0 && i % kAskEvery == 0 && c.env->Stopping()) return kIO;
    u32 buf = c.mem.U32(iovs + u64{i} * 8), len = c.mem.U32(iovs + u64{i} * 8 + 4);
    if (len > 0 && !c.env->AppendToSink(c.mem.At(buf), len)) break;
  }
  c.mem.PutU32(nwritten, static_cast<u32>(total));
  return kSuccess;
}

// Standard input is empty: every read is the end of the stream.
u32 FdRead(Call& c) {
  if (c.P32(0) != 0) return kBadf;
  if (!c.mem.Fits(c.P32(1), u64{c.P32(2)} * 8) || !c.mem.Fits(c.P32(3), 4)) return kFault;
  c.mem.PutU32(c.P32(3), 0);
  return kSuccess;
}

u64 Monotonic() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return u64(ts.tv_sec) * 1000000000u + u64(ts.tv_nsec);
}

u32 ClockTimeGet(Call& c) {
  u32 id = c.P32(0), out = c.P32(2);
  if (id != kClockRealtime && id != kClockMonotonic) return kInval;
  if (!c.mem.Fits(out, 8)) return kFault;
  if (id == kClockRealtime) {
    // Never the host's date: a guest must not learn when it runs.
    c.mem.PutU64(out, kSubstituteEpochNanos + c.env->wallReads++ * 1000000u);
  } else {
    c.mem.PutU64(out, Monotonic());
  }
  return kSuccess;
}

// A request may cover the whole memory: it is filled in pieces, and a stop
// asked for in between ends it with an error (the call then stops at once).
u32 RandomGet(Call& c) {
  constexpr u32 kPiece = 1 << 20;
  u32 buf = c.P32(0), len = c.P32(1);
  if (!c.mem.Fits(buf, len)) return kFault;
  for (u32 done = 0; done < len;) {
    if (done > 0 && done % kPiece == 0 && c.env->Stopping()) return kIO;
    u32 want = std::min(len - done, kPiece - done % kPiece);
    ssize_t n = getrandom(c.mem.At(buf + done), want, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return kIO;
    done += static_cast<u32>(n);
  }
  return kSuccess;
}

// Nothing waits: a clock subscription fires at once, and there is no
// descriptor to wait on.
u32 PollOneoff(Call& c) {
  u32 in = c.P32(0), out = c.P32(1), n = c.P32(2), nevents = c.P32(3);
  if (n == 0) return kInval;
  if (!c.mem.Fits(in, u64{n} * kSubscriptionSize) || !c.mem.Fits(out, u64{n} * kEventSize) ||
      !c.mem.Fits(nevents, 4)) {
    return kFault;
  }
  for (u32 i = 0; i < n; ++i) {
    u64 sub = in + u64{i} * kSubscriptionSize, ev = out + u64{i} * kEventSize;
    u64 userdata = c.mem.U64(sub);
    uint8_t tag = *c.mem.At(sub + 8);
    std::memset(c.mem.At(ev), 0, kEventSize);
    c.mem.PutU64(ev, userdata);
    uint16_t error = tag == kEventClock ? 0 : (tag <= 2 ? kBadf : kInval);
    std::memcpy(c.mem.At(ev + 8), &error, sizeof error);
    *c.mem.At(ev + 10) = tag;
  }
  c.mem.PutU32(nevents, n);
  return kSuccess;
}

struct Entry {
  const char* name;
  ValueTypes params;
  Body body;
};

}  // namespace

bool GuestEnv::AppendToSink(const uint8_t* data, size_t n) {
  std::scoped_lock lock(sinkMu);
  size_t room = kSinkLimit - sink.size();
  sink.append(reinterpret_cast<const char*>(data), std::min(n, room));
  return n < room;
}

HostFunc::Ptr WasiHost::Find(const std::string& name) const {
  auto it = funcs.find(name);
  return it == funcs.end() ? HostFunc::Ptr() : it->second;
}

bool MakeWasiHost(wabt::interp::Store& store, WasiHost* out, std::string* why) {
  const Type i32 = Type::I32, i64 = Type::I64;
  auto badf = [](Call&) { return kBadf; };
  auto success = [](Call&) { return kSuccess; };
  const Entry entries[] = {
      {"args_get", {i32, i32}, success},
      {"args_sizes_get", {i32, i32}, TwoZeros},
      {"environ_get", {i32, i32}, success},
      {"environ_sizes_get", {i32, i32}, TwoZeros},
      {"clock_time_get", {i32, i64, i32}, ClockTimeGet},
      {"fd_close", {i32}, badf},
      {"fd_fdstat_get", {i32, i32}, badf},
      {"fd_fdstat_set_flags", {i32, i32}, badf},
      {"fd_prestat_dir_name", {i32, i32, i32}, badf},
      {"fd_prestat_get", {i32, i32}, badf},
      {"fd_read", {i32, i32, i32, i32}, FdRead},
      {"fd_write", {i32, i32, i32, i32}, FdWrite},
      {"poll_oneoff", {i32, i32, i32, i32}, PollOneoff},
      {"random_get", {i32, i32}, RandomGet},
      {"sched_yield", {}, success},
  };
  for (const Entry& e : entries) {
    HostFunc::Ptr f = HostFunc::New(store, FuncType(e.params, {i32}), Errno(e.body));
    if (!f) {
      if (why) *why = std::string("cannot make ") + e.name;
      return false;
    }
    out->funcs[e.name] = std::move(f);
  }
  // Exiting ends the guest's call as a trap: the session then ends.
  out->funcs["proc_exit"] = HostFunc::New(
      store, FuncType({i32}, {}), [](Thread& thread, const Values&, Values&, Trap::Ptr* trap) {
        *trap = Trap::New(thread.store(), "guest called proc_exit");
        return wabt::Result::Error;
      });
  return true;
}

}  // namespace sonavel::pluginruntime::interp::internal
