// The server's half of the LAN commands (server mode, its secrets and
// files, its own connection file) is not in this build yet: each command
// answers that server mode is not available, and nothing is written.
#include "shell/lan/lansettings.h"

namespace sonavel::shell {

base::Result<void> LANController::CopyLANServerFingerprint() {
  return app::ErrLANServerUnavailable;
}
base::Result<void> LANController::CopyLANServerToken() { return app::ErrLANServerUnavailable; }
base::Result<void> LANController::ExportLANServerConfig(const std::string&) {
  return app::ErrLANServerUnavailable;
}
base::Result<void> LANController::GenerateLANServerToken() { return app::ErrLANServerUnavailable; }
base::Result<void> LANController::MakeLANSelfSigned() { return app::ErrLANServerUnavailable; }
base::Result<void> LANController::ReadLANMPDConf(const std::string&) {
  return app::ErrLANServerUnavailable;
}
base::Result<void> LANController::RebuildLANIndex() { return app::ErrLANServerUnavailable; }
void LANController::RefreshLANServerSecrets() {}
base::Result<void> LANController::RemoveLANServerToken() { return app::ErrLANServerUnavailable; }
base::Result<void> LANController::ResetLANServerToken() { return app::ErrLANServerUnavailable; }
base::Result<void> LANController::SetLANServerConfig(const app::LANServerConfig&) {
  return app::ErrLANServerUnavailable;
}
base::Result<void> LANController::SetLANServerEnabled(bool) { return app::ErrLANServerUnavailable; }
base::Result<void> LANController::ExportLANServerConnection(const std::string&, const std::string&,
                                                            bool) {
  return app::ErrLANServerUnavailable;
}
base::Result<std::vector<std::string>> LANController::LANServerConnectionHosts() {
  return app::ErrLANServerUnavailable;
}
base::Result<app::LANQRCode> LANController::LANServerConnectionQR(const std::string&, bool) {
  return app::ErrLANServerUnavailable;
}

}  // namespace sonavel::shell
