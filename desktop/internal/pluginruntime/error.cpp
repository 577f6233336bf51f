/*
 * Wraps a protocol refusal, cause included, in the base error type, and prints it with the cause
 * left out.
 */
#include "pluginruntime/error.h"

namespace sonavel::pluginruntime {

std::string Error::Text() const {
  std::string t = "pluginruntime: " + Kind;
  if (!Rule.empty()) t += " (" + Rule + ")";
  return t;
}

base::Error Refusal(std::string_view kind, std::string_view rule, base::Error cause) {
  return base::Error::Of(Error(std::string(kind), std::string(rule), std::move(cause)));
}

}  // namespace sonavel::pluginruntime
