// The shell options that hand the runtime hosts of sandboxed plugins to the
// Shell.
#include "shell/exthost/host.h"
#include "shell/rolehost/rolehost.h"
#include "shell/core/shell.h"

namespace sonavel::shell {

Option WithExternalHost(std::shared_ptr<ExternalHost> host) {
  return [host = std::move(host)](Shell& s) { s.extHost = host; };
}

Option WithExternalPorts(ExternalPortSources sources) {
  return [src = std::make_shared<ExternalPortSources>(std::move(sources))](Shell& s) {
    s.extPorts = src;
  };
}

Option WithRoleHost(std::shared_ptr<RoleHost> host) {
  return [host = std::move(host)](Shell& s) { s.roleHost = host; };
}

Option WithPluginManager(PluginManager* manager) {
  return [manager](Shell& s) { s.pluginMgr = manager; };
}

}  // namespace sonavel::shell
