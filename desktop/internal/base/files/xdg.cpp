#include <cstdlib>
#include <string_view>

#include "base/files/files.h"

namespace sonavel::base::files {
namespace fs = std::filesystem;

namespace {

// The value of an environment variable when it is an absolute path. The XDG
// base-directory rules say a relative value is invalid and must be ignored.
const char* AbsoluteEnv(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || v[0] != '/') return nullptr;
  return v;
}

Result<fs::path> XdgOrHome(const char* name, std::string_view underHome) {
  if (const char* v = AbsoluteEnv(name)) return fs::path(v);
  SONAVEL_ASSIGN_OR_RETURN(fs::path home, HomeDir());
  return home / underHome;
}

}  // namespace

Result<fs::path> HomeDir() {
  // A relative HOME would put private files under the working folder.
  const char* home = AbsoluteEnv("HOME");
  if (home == nullptr) return ErrNoHome;
  return fs::path(home);
}

Result<fs::path> ConfigHome() { return XdgOrHome("XDG_CONFIG_HOME", ".config"); }
Result<fs::path> StateHome() { return XdgOrHome("XDG_STATE_HOME", ".local/state"); }
Result<fs::path> CacheHome() { return XdgOrHome("XDG_CACHE_HOME", ".cache"); }
Result<fs::path> DataHome() { return XdgOrHome("XDG_DATA_HOME", ".local/share"); }

Result<fs::path> RuntimeDir() {
  if (const char* v = AbsoluteEnv("XDG_RUNTIME_DIR")) return fs::path(v);
  return ErrNoRuntimeDir;
}

}  // namespace sonavel::base::files
