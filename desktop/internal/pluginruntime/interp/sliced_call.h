// Calling a guest function in slices of instructions, so that a caller can
// stop a guest that does not return.
#pragma once

#include <cstdint>

#include "pluginruntime/interp/interp.h"
#include "wabt/interp/interp.h"

namespace sonavel::pluginruntime::interp::internal {

// Calls `func` with `params` on a fresh interpreter thread of `store`,
// asking `stop` before the first slice and between slices of
// kSliceInstructions. Adds the instructions run to `*instructions`.
// A host function is called directly, without slices.
CallResult SlicedCall(wabt::interp::Store& store, const wabt::interp::Func::Ptr& func,
                      const wabt::interp::Values& params, const StopProbe& stop,
                      uint64_t* instructions);

}  // namespace sonavel::pluginruntime::interp::internal
