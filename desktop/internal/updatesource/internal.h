// What the update source's files share and nobody else needs.
#pragma once

#include <string>

#include "base/error.h"

namespace sonavel::updatesource {

// A fetch failure marked with its step of the update pipeline ("x1" the
// manifest, "x3" the checksum list and its signature). Reads as the error
// it marks, which stays reachable.
struct stepErr {
  std::string step;
  base::Error err;
  std::string Text() const { return err.Text(); }
  base::Error Unwrap() const { return err; }
};

inline base::Error stepError(std::string step, base::Error err) {
  return base::Error::Of(stepErr{std::move(step), std::move(err)});
}

}  // namespace sonavel::updatesource
