/*
 * Adapts the platform layer's default sink and change listener to the types audioout's device
 * watcher takes. The query copies fields one to one, while the listener runs a task that pops
 * platform notices and pushes empty ones into its own queue. Devices joins the two into one
 * source.
 */
#include "audioout/pactl/pactl.h"

#include <mutex>
#include <utility>

#include "base/context.h"
#include "base/queue.h"
#include "base/sync.h"

namespace sonavel::audioout::pactl {
namespace {

namespace plinux = platform::linux;

class Forwarder final : public SinkListener {
 public:
  explicit Forwarder(std::unique_ptr<plinux::SinkListener> l) : l_(std::move(l)) {
    tasks_.Start("audioout.pactl.changes", [this](const base::Context& ctx) {
      // The platform queue is never closed: the group's context ends the wait.
      while (l_->Changes().Pop(ctx)) base::Ignore(changes_.TryPush(ChangeNotice{}));
    });
  }
  ~Forwarder() override { base::Ignore(Close()); }

  base::Queue<ChangeNotice>& Changes() override { return changes_; }

  base::Error Close() override {
    // The destructor calls Close too, so the teardown must run once; a concurrent second caller
    // waits here until it is done.
    std::call_once(once_, [this] {
      // The task pops from l_ and pushes to changes_, so it must have stopped before either is
      // closed.
      tasks_.Cancel();
      base::Ignore(tasks_.Wait());
      changes_.Close();
      base::Ignore(l_->Close());
    });
    return base::Error();
  }

 private:
  std::unique_ptr<plinux::SinkListener> l_;  // immutable pointer
  base::Queue<ChangeNotice> changes_{1};
  // Declared after l_ and changes_, which its task uses, so it is destroyed before them.
  base::TaskGroup tasks_;  // the forwarding task
  std::once_flag once_;
};

}  // namespace

base::Result<SinkInfo> DefaultSink() {
  SONAVEL_ASSIGN_OR_RETURN(plinux::SinkInfo s, plinux::DefaultSink());
  return SinkInfo{.Name = std::move(s.Name),
                  .Description = std::move(s.Description),
                  .Port = std::move(s.Port),
                  .PortType = std::move(s.PortType),
                  .Bus = std::move(s.Bus),
                  .API = std::move(s.API),
                  .FormFactor = std::move(s.FormFactor)};
}

std::unique_ptr<SinkListener> Listener(std::unique_ptr<plinux::SinkListener> l) {
  return std::make_unique<Forwarder>(std::move(l));
}

base::Result<std::unique_ptr<DeviceSource>> Devices() {
  SONAVEL_ASSIGN_OR_RETURN(auto l, plinux::NewSinkListener());
  return PulseDevices(DefaultSink, Listener(std::move(l)));
}

}  // namespace sonavel::audioout::pactl
