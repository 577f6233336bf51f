/*
 * Packs a kind and a rule into a base::Error and finds them again by type, so a chain without a
 * package error gives null and both readers answer with an empty string.
 */
#include "pluginpkg/error.h"

namespace sonavel::pluginpkg {

std::string Error::Text() const {
  if (Rule.empty()) return "pluginpkg: " + Kind;
  return "pluginpkg: " + Kind + " (" + Rule + ")";
}

base::Error fail(std::string_view kind, std::string_view rule) {
  return base::Error::Of(Error{std::string(kind), std::string(rule)});
}

std::string KindOf(const base::Error& err) {
  const Error* e = base::As<Error>(err);
  return e ? e->Kind : std::string();
}

std::string RuleOf(const base::Error& err) {
  const Error* e = base::As<Error>(err);
  return e ? e->Rule : std::string();
}

}  // namespace sonavel::pluginpkg
