// The output device watcher on the desktop's sound server: the default sink
// and its change notices as platform/linux reads them through `pactl`, in the
// form audioout's DeviceWatcher takes. Sits above both, so neither knows the
// other.
//
//   auto src = audioout::pactl::Devices();
//   if (!src) src = audioout::PulseDevices(audioout::pactl::DefaultSink, nullptr);  // polls alone
//   auto w = audioout::DeviceWatcher::Watch(std::move(*src));
//
// Threads: DefaultSink may run on any thread. A listener made by Listener
// has one forwarding task of its own; its Changes is read by one thread at a
// time and Close may be called from any thread.
#pragma once

#include <memory>

#include "audioout/device.h"
#include "base/error.h"
#include "platform/linux/pactl.h"

namespace sonavel::audioout::pactl {

// The default sink as audioout describes it. Errors: those of
// platform::linux::DefaultSink, unchanged (ErrPactlMissing among them).
base::Result<SinkInfo> DefaultSink();

// The watcher's listener over a running `pactl subscribe` listener, which it
// owns: every platform notice becomes a ChangeNotice (room for one, so a burst
// leaves one pending). Close stops the forwarding, closes its queue and closes
// the platform listener; it never fails.
std::unique_ptr<SinkListener> Listener(std::unique_ptr<platform::linux::SinkListener> l);

// The Linux device source: the default sink through DefaultSink and change
// notices from a new `pactl subscribe`. Errors: those of
// platform::linux::NewSinkListener (ErrPactlMissing when pactl is not
// installed).
base::Result<std::unique_ptr<DeviceSource>> Devices();

}  // namespace sonavel::audioout::pactl
