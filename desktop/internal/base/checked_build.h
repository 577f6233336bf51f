// How much slower this build's programs run than the product: 1 in every
// build a person runs, more under the run-time checkers (AddressSanitizer
// runs the code some three times slower, ThreadSanitizer five to fifteen).
//
//   base::Duration guard = std::chrono::seconds(1) * base::kCheckerSlowdown;
//
// Only the few bounds the program holds its own orderly work to (the quit
// guard that forces an end when the quit steps overrun) stretch by it, so
// that a checked run judges the quit the product makes, not a forced end the
// checker's slowness caused. Bounds on peers and people never stretch.
#pragma once

namespace sonavel::base {

#if defined(__SANITIZE_THREAD__)
inline constexpr int kCheckerSlowdown = 8;
#elif defined(__SANITIZE_ADDRESS__)
inline constexpr int kCheckerSlowdown = 4;
#else
inline constexpr int kCheckerSlowdown = 1;
#endif

}  // namespace sonavel::base
