/*
 * Renders a failure as text and extracts its kind from an error, empty when there is none.
 */
#include "catalog/failure.h"

namespace sonavel::catalog {

std::string Failure::Text() const {
  if (Rule.empty()) return Kind + ": " + Msg;
  return Kind + " " + Rule + ": " + Msg;
}

std::string KindOf(const base::Error& err) {
  if (const Failure* f = base::As<Failure>(err)) return f->Kind;
  return "";
}

}  // namespace sonavel::catalog
