#include "pluginruntime/interp/sliced_call.h"

#include <string>

namespace sonavel::pluginruntime::interp::internal {

namespace {

using wabt::interp::DefinedFunc;
using wabt::interp::Func;
using wabt::interp::RunResult;
using wabt::interp::Thread;
using wabt::interp::Trap;
using wabt::interp::Values;
using wabt::interp::ValueTypes;

// Why this file reaches into the interpreter's privates.
//
// The interpreter's public way to call a function, Func::Call, runs it to the
// end: a guest that spins would hold its task forever, and a deadline could
// not stop it. Thread::Run(n, trap) runs n instructions and returns, which is
// what a deadline needs, but the three steps that start a call without
// running it and collect its results afterwards (Thread::PushValues,
// Thread::PushCall for a defined function, Thread::PopValues) are private.
//
// An explicit template instantiation is the one place where C++ does not
// check access, so naming &Thread::PushCall as a template argument there is
// allowed; the friend function each instantiation defines hands the member
// pointer out. The pointer types below are the members' exact signatures: if
// an upgrade of the interpreter changes one, this file stops compiling, and if
// it changes what they do, the slicing tests of this component fail. Keep this
// the only file that does it.
template <typename Tag, typename Tag::Type Member>
struct Expose {
  friend typename Tag::Type Get(Tag) { return Member; }
};

struct PushValuesTag {
  using Type = void (Thread::*)(const ValueTypes&, const Values&);
  friend Type Get(PushValuesTag);
};
struct PushCallTag {
  using Type = RunResult (Thread::*)(const DefinedFunc&, Trap::Ptr*);
  friend Type Get(PushCallTag);
};
struct PopValuesTag {
  using Type = void (Thread::*)(const ValueTypes&, Values*);
  friend Type Get(PopValuesTag);
};

template struct Expose<PushValuesTag, &Thread::PushValues>;
template struct Expose<PushCallTag, &Thread::PushCall>;
template struct Expose<PopValuesTag, &Thread::PopValues>;

uint64_t FirstResult(const wabt::interp::FuncType& type, const Values& results) {
  if (type.results.empty() || results.empty()) return 0;
  if (type.results[0] == wabt::Type::I32) return results[0].Get<uint32_t>();
  if (type.results[0] == wabt::Type::I64) return results[0].Get<uint64_t>();
  return 0;
}

CallResult Trapped(const Trap::Ptr& trap) {
  CallResult r;
  r.status = CallStatus::kTrap;
  r.trap = trap ? trap->message() : std::string("uncaught exception");
  return r;
}

}  // namespace

CallResult SlicedCall(wabt::interp::Store& store, const Func::Ptr& func, const Values& params,
                      const StopProbe& stop, uint64_t* instructions) {
  CallResult out;
  if (stop && stop()) {
    out.status = CallStatus::kStopped;
    return out;
  }
  Thread thread(store);
  Trap::Ptr trap;
  Values results;
  if (!store.Is<DefinedFunc>(func.ref())) {
    // A re-exported host function: it returns at once.
    if (wabt::Failed(func->Call(thread, params, results, &trap))) return Trapped(trap);
    out.value = FirstResult(func->type(), results);
    return out;
  }
  DefinedFunc::Ptr defined = store.UnsafeGet<DefinedFunc>(func.ref());
  (thread.*Get(PushValuesTag{}))(defined->type().params, params);
  RunResult run = (thread.*Get(PushCallTag{}))(*defined, &trap);
  while (run == RunResult::Ok) {
    if (stop && stop()) {
      out.status = CallStatus::kStopped;
      return out;  // the thread and its frames go with it
    }
    run = thread.Run(kSliceInstructions, &trap);
    *instructions += kSliceInstructions;
  }
  if (run != RunResult::Return) return Trapped(trap);
  (thread.*Get(PopValuesTag{}))(defined->type().results, &results);
  out.value = FirstResult(defined->type(), results);
  return out;
}

}  // namespace sonavel::pluginruntime::interp::internal
