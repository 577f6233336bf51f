// The two modes of the plugin host program over its standard input and
// output: one actor session (no argument), or up to 16 actor sessions on
// multiplexed channels ("-protocol=2").
//
//   pluginruntime::FdReader in(0);
//   pluginruntime::FdWriter out(1);
//   int status = IsMuxMode(args)
//                    ? RunMux(base::Context::Background(), in, out, 0ns, [] { _exit(2); })
//                    : Run(base::Context::Background(), in, out, 0ns, [] { _exit(2); });
//
// Exit statuses: 0 when the input ends between frames (or, single mode, the
// session ends with "stop"); 2 for every failure. What each failure writes is
// said at each function.
//
// `onStall` is called from a timer task when a frame's rest does not arrive
// within `partial` of its first byte (0 or less: 5 s), or, in the single
// mode, when no frame starts within 5 s while a module transfer is open. It
// must unblock the blocked read; the program ends the process with status 2.
#pragma once

#include <chrono>
#include <functional>
#include <span>
#include <string_view>

#include "base/context.h"
#include "helper.h"
#include "pluginruntime/frame_io.h"

namespace sonavel::hostprogram {

inline constexpr size_t kMaxChannels = 16;
inline constexpr size_t kChannelQueue = 128;

// True when the arguments after the program name are exactly "-protocol=2".
bool IsMuxMode(std::span<const std::string_view> args);

// One session: frames from `in` go to a Helper until it reports done, the
// input ends, or a read fails (a "fatal" frame by CodeOf once "ready" has
// gone out, then status 2). An exception escaping the session writes "fatal"
// with "dependency_unavailable" (once ready) and gives status 2. The session
// is closed on every way out.
int Run(const base::Context& ctx, pluginruntime::ByteReader& in, pluginruntime::ByteWriter& out,
        std::chrono::nanoseconds partial, std::function<void()> onStall, const Options& opts = {});

// Up to 16 sessions, each on its own channel and task. The first frame of a
// new channel must be a valid "hello"; frames for a channel that has ended
// are dropped. A channel counts as open until it has been sent "stop" (its
// task may still be finishing), so a new channel may follow a stop at once.
// A read failure, a bad envelope (under 5 bytes, over 262148, channel 0), a
// 17th open channel, a first frame other than "hello", or a 129th frame
// waiting for one channel ends every channel and gives status 2; the input's
// end ends every channel and gives 0. A session failure ends only its
// channel, with a "fatal" frame on it; no frame within 5 s while its module
// transfer is open is such a failure ("invalid_output"). Returns once every
// channel task has finished.
int RunMux(const base::Context& ctx, pluginruntime::ByteReader& in, pluginruntime::ByteWriter& out,
           std::chrono::nanoseconds partial, std::function<void()> onStall,
           const Options& opts = {});

}  // namespace sonavel::hostprogram
