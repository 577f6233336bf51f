// The WASI preview 1 host functions a guest may import (the module check's
// list of 16), over one guest environment per instantiated module.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>

#include "pluginruntime/interp/interp.h"
#include "wabt/interp/interp.h"

namespace sonavel::pluginruntime::interp::internal {

// What one instantiated module sees of the world. The instance's host_info
// points at it, so a host function finds it through its caller.
struct GuestEnv {
  // The module's memory, set once it is instantiated and cleared on close.
  // Guest task only.
  wabt::interp::Memory* memory = nullptr;
  // Reads of the substitute wall clock so far. Guest task only.
  uint64_t wallReads = 0;
  // The stop probe of the call in progress, or null. Host functions that do
  // much work at once ask it on their way. Guest task only.
  const StopProbe* stop = nullptr;
  bool Stopping() const { return stop && *stop && (*stop)(); }

  std::mutex sinkMu;
  std::string sink;  // guarded by sinkMu; at most kSinkLimit bytes

  // Keeps what still fits under the limit and drops the rest; false once the
  // sink is full.
  bool AppendToSink(const uint8_t* data, size_t n);
};

// The host functions, by import name, made in one store.
struct WasiHost {
  std::map<std::string, wabt::interp::HostFunc::Ptr> funcs;

  // The function for an import of "wasi_snapshot_preview1", or an empty
  // pointer for a name outside the list.
  wabt::interp::HostFunc::Ptr Find(const std::string& name) const;
};

// Makes the 16 functions in `store`. False, with a reason, when one cannot
// be made.
bool MakeWasiHost(wabt::interp::Store& store, WasiHost* out, std::string* why);

}  // namespace sonavel::pluginruntime::interp::internal
