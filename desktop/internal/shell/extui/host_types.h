// The two types the window side shares with the external plugin host: a
// plugin's window declaration, `ExtWindow`, and the visual session of a
// package, `visualRouter`. They live on the window side, which the host
// builds on.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"
#include "pluginruntime/visual.h"

namespace sonavel::shell {

// A plugin's window contribution.
struct ExtWindow {
  std::string Package;
  std::string Label;
  std::string Title;
  std::vector<std::string> Views;  // data ids of view types, manifest order
  bool operator==(const ExtWindow&) const = default;
};

// The controller's view of a package's visualizer session.
class visualRouter {
 public:
  virtual ~visualRouter() = default;
  virtual base::Result<void> BeginVisual() = 0;
  virtual void EndVisual() = 0;
  virtual base::Result<uint64_t> InvokeVisual(pluginruntime::VisualFrame frame) = 0;
  virtual base::Result<void> RetryVisual() = 0;
  virtual int VisualRate() const = 0;
};

}  // namespace sonavel::shell
