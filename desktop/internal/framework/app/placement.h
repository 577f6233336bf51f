// Where windows were: placements saved under a window's state key.
//
// A window created with a state key takes its last saved position, size and
// maximised flag when they still fall on a display; the framework saves them
// when the window hides or closes and when the application quits. The file
// is JSON, written to a temporary file beside it and renamed into place.
//
// Thread safety: UI thread only (the application uses it from there).
#pragma once

#include <map>
#include <optional>
#include <string>

#include "base/error.h"
#include "framework/geom/geom.h"

namespace sonavel::framework::app {

// The placement file could not be written.
inline const base::ErrorId ErrPlacementWrite{"app: placement write failed"};

struct Placement {
  Rect bounds;  // logical pixels
  bool maximized = false;
  friend bool operator==(const Placement&, const Placement&) = default;
};

class PlacementStore {
 public:
  // An empty path keeps placements in memory only.
  explicit PlacementStore(std::string path);

  // The default file: $XDG_STATE_HOME/sonavel/windows.json, else
  // ~/.local/state/sonavel/windows.json.
  static std::string DefaultPath();

  std::optional<Placement> Get(const std::string& key) const;
  void Put(const std::string& key, const Placement& p);
  // Writes the file when something changed. Errors: ErrPlacementWrite.
  base::Result<void> Save();

 private:
  void Load();
  std::string path_;
  std::map<std::string, Placement> entries_;
  bool dirty_ = false;
};

}  // namespace sonavel::framework::app
