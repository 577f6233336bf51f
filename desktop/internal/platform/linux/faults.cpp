/*
 * Keeps one process-wide fault sink behind a mutex and passes reported faults to it.
 */
#include "platform/linux/faults.h"

#include <memory>
#include <mutex>

namespace sonavel::platform::linux {
namespace {

std::mutex& SinkMu() {
  static std::mutex mu;
  return mu;
}

FaultSink& Sink() {
  static FaultSink sink;  // guarded by SinkMu()
  return sink;
}

}  // namespace

FaultSink SetFaultSink(FaultSink sink) {
  std::scoped_lock lock(SinkMu());
  return std::exchange(Sink(), std::move(sink));
}

void ReportFault(const Fault& f) {
  FaultSink sink;
  {
    std::scoped_lock lock(SinkMu());
    // Calling a copy after unlocking lets a sink call SetFaultSink or ReportFault without
    // deadlock.
    sink = Sink();
  }
  if (sink) sink(f);
}

}  // namespace sonavel::platform::linux
