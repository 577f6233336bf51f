// The structural check of a plugin's WebAssembly module.
//
// Decides whether a module (binary format, version 1) has the shape the plugin
// host can run safely: at most 8 MiB, bounded counts everywhere, imports only
// from the 16 allowed WASI preview 1 functions with their exact signatures,
// exactly one memory of at most 2048 initial pages that the module defines and
// exports, no start function and no "_start" export, and the five guest ABI
// exports ("_initialize", "sonavel_abi_version", "sonavel_inbox_ptr",
// "sonavel_outbox_ptr", "sonavel_step") with exact signatures. It walks every
// section but validates no instructions: the runtime does that when it
// compiles the module.
//
//   if (auto r = pluginruntime::CheckModule(bytes); !r) return r.error();
//
// Thread safety: pure; call from any thread. One forward pass, nothing copied;
// every count is capped before its entries are read.
#pragma once

#include <cstdint>
#include <span>

#include "base/error.h"

namespace sonavel::pluginruntime {

// Errors (protocol Error), the first fault found:
//   {"too-large", "K15"}       longer than 8388608 bytes
//   {"module", "W1"}           malformed, truncated or over a cap
//   {"forbidden-import", "W2"} an import outside the allowed list or signature
//   {"module", "W3"}           a start section or a "_start" export
//   {"module", "W4"}           memory: shared, over 2048 pages, not exactly one,
//                              or not exported exactly once
//   {"module", "W5"}           a guest ABI export missing or wrong
base::Result<void> CheckModule(std::span<const uint8_t> module);

}  // namespace sonavel::pluginruntime
