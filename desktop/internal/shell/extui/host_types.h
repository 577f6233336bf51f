// Two types the window side shares with the external plugin host: a
// plugin's window declaration and the visual session of a package. When
// the host's own header is in the tree, they are the host's; otherwise
// they are declared here with the same members.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"
#include "pluginruntime/visual.h"

#if __has_include("shell/exthost/host.h")
#include "shell/exthost/host.h"
#else
namespace sonavel::shell {

// A plugin's window declaration.
struct ExtWindow {
  std::string Package;
  std::string Label;
  std::string Title;
  std::vector<std::string> Views;  // data ids of view types, manifest order
  bool operator==(const ExtWindow&) const = default;
};

// A package's visual session, implemented over the run's router.
class visualRouter {
 public:
  virtual ~visualRouter() = default;
  virtual base::Result<void> BeginVisual() = 0;
  virtual void EndVisual() = 0;
  virtual base::Result<uint64_t> InvokeVisual(pluginruntime::VisualFrame frame) = 0;
  virtual base::Result<void> RetryVisual() = 0;
  // Frames per second: 30, 20, 15 or 10.
  virtual int VisualRate() const = 0;
};

}  // namespace sonavel::shell
#endif
