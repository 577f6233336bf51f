// Handing this program's own server to another device: one of the
// machine's addresses with the server's port, its certificate fingerprint
// and identity, and the server's token when asked for.
#include <filesystem>

#include "shell/lan/lanserver.h"
#include "shell/lan/lansettings.h"

namespace sonavel::shell {

// Offers the addresses a device can reach this server on, and builds the connection record for one
// of them, to be written to a file or shown as a QR code. Both outputs go through
// serverConnection, which accepts only a host from the same ServerHosts result that fills the list
// here. The settings come from valid, not from the page's cfg, so an unfinished draft has no
// effect. They are copied under mu, and the lock is released before the interface addresses are
// read.
base::Result<std::vector<std::string>> LANController::LANServerConnectionHosts() {
  SONAVEL_ASSIGN_OR_RETURN(auto m, serverMode());
  std::string listen;
  {
    std::scoped_lock lock(m->mu);
    listen = m->valid.Listen;
  }
  return lanclient::ServerHosts(listen, m->interfaceAddrs()).hosts;
}

base::Result<lanclient::Connection> LANController::serverConnection(const std::string& host,
                                                                    bool withToken) {
  SONAVEL_ASSIGN_OR_RETURN(auto m, serverMode());
  // Must run before fp is copied below, so that the record carries the current certificate's
  // fingerprint.
  m->refreshFingerprint();
  std::string listen, name, fp;
  {
    std::scoped_lock lock(m->mu);
    listen = m->valid.Listen;
    name = m->valid.ServerName;
    fp = m->fp;
  }
  lanclient::ServerHostList hl = lanclient::ServerHosts(listen, m->interfaceAddrs());
  if (std::find(hl.hosts.begin(), hl.hosts.end(), host) == hl.hosts.end()) {
    return app::ErrLANValueNotValid;
  }
  if (fp.empty()) return app::ErrNoFingerprintForFile;
  std::string h = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  lanclient::Connection c{.ServerName = lanclient::ConnectionName(name),
                          .ServerID = readServerID(m->o.Dir),
                          .Server = "https://" + h + ":" + hl.port,
                          .AllowHTTP = false,
                          .TLSFingerprint = fp};
  // Returning here lets an export without the token work even when there is no secret store.
  if (!withToken) return c;
  if (!m->o.Secrets) return app::ErrSecretStoreUnavailable;
  auto v = m->o.Secrets->Get(kLANServerService, "access-token");
  if (!v) {
    if (base::Is(v.error(), platform::secrets::ErrNotFound)) return app::ErrNoAccessTokenToExport;
    return app::ErrSecretStoreUnavailable;
  }
  if (v->Empty()) return app::ErrNoAccessTokenToExport;
  c.AccessToken = lanclient::Token(v->Reveal());
  v->Wipe();
  return c;
}

base::Result<void> LANController::ExportLANServerConnection(const std::string& path,
                                                            const std::string& host,
                                                            bool withToken) {
  SONAVEL_ASSIGN_OR_RETURN(lanclient::Connection c, serverConnection(host, withToken));
  return writeConnectionFile(path, c);
}

base::Result<app::LANQRCode> LANController::LANServerConnectionQR(const std::string& host,
                                                                  bool withToken) {
  SONAVEL_ASSIGN_OR_RETURN(lanclient::Connection c, serverConnection(host, withToken));
  SONAVEL_ASSIGN_OR_RETURN(app::LANQRCode q, connectionQR(c));
  logLine("lan connection: QR code shown", "token", c.HasToken() ? "true" : "false");
  return q;
}

}  // namespace sonavel::shell
