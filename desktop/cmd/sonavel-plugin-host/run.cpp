#include "host.h"

#include "pluginruntime/error.h"
#include "sandbox.h"

namespace sonavel::hostprogram {

namespace {

int Serve(Helper& h, pluginruntime::FrameReader& reader) {
  for (;;) {
    auto idle = h.TransferOpen() ? std::chrono::nanoseconds(kTransferIdle)
                                 : std::chrono::nanoseconds::zero();
    base::Result<std::string> body = reader.Next(idle);
    if (!body) {
      if (base::Is(body.error(), pluginruntime::ErrEndOfStream)) return kExitOK;
      return h.Fatal(body.error());
    }
    Helper::Outcome o = h.Handle(*body);
    if (o.done) return o.status;
  }
}

}  // namespace

bool IsMuxMode(std::span<const std::string_view> args) {
  return args.size() == 1 && args[0] == "-protocol=2";
}

int Run(const base::Context& ctx, pluginruntime::ByteReader& in, pluginruntime::ByteWriter& out,
        std::chrono::nanoseconds partial, std::function<void()> onStall, const Options& opts) {
  Helper h(
      ctx, [&out](std::string_view body) { return pluginruntime::WriteFrame(out, body); }, opts);
  pluginruntime::FrameReader reader{
      .R = &in, .Partial = partial, .OnStall = std::move(onStall), .Clock = opts.clock};
  int status;
  try {
    status = Serve(h, reader);
  } catch (...) {
    // Only an exception can be caught here (std::bad_alloc when a guest's
    // memory cannot grow, for one): a fault that raises a signal inside the
    // interpreter or the host cannot be contained in this process and ends it
    // by that signal.
    status = h.Unexpected();
  }
  h.Close();
  ReleaseFreedMemory();
  return status;
}

}  // namespace sonavel::hostprogram
