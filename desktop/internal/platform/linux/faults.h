// Faults of the desktop services that the program survives, on their way
// to the diagnostics log.
//
//   linux::ReportFault({.Component = "secrets", .Kind = "plainSession", .Err = err});
//
// Until this component reaches the diagnostics log, faults go to the sink
// installed here (none by default: they are dropped). Tests install a sink
// to see them.
//
// Threads: any; the sink runs on the reporting thread with no lock held.
#pragma once

#include <functional>
#include <string>

#include "base/error.h"

namespace sonavel::platform::linux {

struct Fault {
  std::string Component;  // "secrets", "mediasession"
  std::string Kind;       // a short word
  base::Error Err;        // never carries secret data
};

using FaultSink = std::function<void(const Fault&)>;

// Installs `sink` (empty: drop faults); returns the previous one.
FaultSink SetFaultSink(FaultSink sink);
void ReportFault(const Fault& f);

}  // namespace sonavel::platform::linux
