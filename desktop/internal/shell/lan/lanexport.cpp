// Handing the client's connection to another device: a connection file
// (mode 0600, it may hold the token) or a QR code with the same content.
// The encoded bytes carry the token in the clear and are wiped on every
// path.
#include <filesystem>
#include <utility>

#include "base/files/files.h"
#include "base/secret.h"
#include "base/url/url.h"
#include "lanclient/connection.h"
#include "qrcode/qrcode.h"
#include "shell/lan/lansettings.h"

namespace sonavel::shell {

namespace {

// Wipes the text when it goes out of scope.
struct wiped {
  // A reference, not a copy: the guard must be declared after the string it wipes, so that it is
  // destroyed first and still finds the string alive. Early returns are covered too.
  std::string& s;
  ~wiped() { base::SecureWipe(s); }
};

}  // namespace

// Builds the connection from the values in effect. The checks run in a fixed order, address, then
// HTTP permission or pin, then token, and the first that fails decides the error the user sees.
base::Result<lanclient::Connection> LANController::clientConnection(bool withToken) {
  std::string server, pin, name, id;
  bool allowHTTP = false, tokenLocked = false;
  {
    // Copies everything under one lock, so address, pin and HTTP permission belong to the same
    // moment and the parsing below runs without mu_.
    std::scoped_lock lock(mu_);
    server = effServerLocked();
    pin = effPinLocked();
    allowHTTP =
        lockedKey("allow_http") ? cfg_.Policy.Policy.AllowHTTP : storedBool("lan.allowHTTP");
    name = lanclient::ConnectionName(client_.test.ServerName);
    // The ID belongs to the server at infoAddr. Without this comparison, a changed address would
    // be exported together with the ID of the previous server.
    if (!client_.infoAddr.empty() && sameLANServer(client_.infoAddr, server)) id = client_.infoID;
    tokenLocked = lockedKey("access_token");
  }
  if (server.empty()) return app::ErrLANValueNotValid;
  auto norm = lanclient::ParseAddress(server);
  if (!norm) return app::ErrLANValueNotValid;
  lanclient::Connection c{.ServerName = name, .ServerID = id, .Server = *norm};
  if (norm->starts_with("http:")) {
    if (!allowHTTP) return app::ErrLANValueNotValid;
    c.AllowHTTP = true;
  } else {
    if (pin.empty()) return app::ErrNoFingerprintForFile;
    c.TLSFingerprint = pin;
  }
  if (!withToken) return c;
  // Comes after the return for withToken == false, so a connection whose token is locked can still
  // be exported without it.
  if (tokenLocked) return app::ErrLANSettingLocked;
  ensureSecrets();
  {
    // tok_ is read only now, after ensureSecrets(), and under the lock again because mu_ was
    // released in between.
    std::scoped_lock lock(mu_);
    if (tok_.IsZero()) return app::ErrNoAccessTokenToExport;
    c.AccessToken = tok_;
  }
  return c;
}

base::Result<void> LANController::writeConnectionFile(const std::string& path,
                                                      const lanclient::Connection& c) {
  if (path.empty()) return app::ErrLANValueNotValid;
  auto bytes = lanclient::EncodeConnection(c, true);
  if (!bytes) return app::ErrLANValueNotValid;
  wiped w{*bytes};
  std::filesystem::path p(path);
  base::Result<void> r = base::Ok();
  // A bare file name has no parent, so no folder is made. Otherwise missing folders are created
  // with mode 0700, and the write runs only if that worked; both failures end in
  // ErrFileNotWritten.
  if (p.has_parent_path()) r = base::files::MkdirAll(p.parent_path(), 0700);
  if (r) r = base::files::WriteAtomic(p, *bytes, {.mode = 0600});
  if (!r) {
    logLine("lan connection: export failed", "reason", "file");
    return app::ErrFileNotWritten;
  }
  // Logs whether a token went along, never the token or the path.
  logLine("lan connection: exported", "token", c.HasToken() ? "true" : "false");
  return base::Ok();
}

base::Result<app::LANQRCode> LANController::connectionQR(const lanclient::Connection& c) {
  auto bytes = lanclient::EncodeConnection(c, false);
  if (!bytes) return app::ErrLANValueNotValid;
  wiped w{*bytes};
  auto sym = qrcode::Encode(*bytes);
  if (!sym) return app::ErrLANValueNotValid;
  // Scanning the bitmap gives the token back, so it is wiped like the text it was made from.
  wiped wb{sym->bitmap};
  app::LANQRCode out{.Size = sym->size};
  out.Dark.resize(static_cast<size_t>(sym->size) * static_cast<size_t>(sym->size));
  for (int y = 0; y < sym->size; ++y) {
    for (int x = 0; x < sym->size; ++x) {
      // Rows are packed eight modules to a byte, leftmost in the highest bit, and start every
      // stride bytes. With size 25 and stride 4, x=10, y=2 reads byte 2*4+1=9, shifted right by
      // 7-2=5, into Dark[2*25+10=60].
      auto byte =
          static_cast<unsigned char>(sym->bitmap[static_cast<size_t>(y * sym->stride + x / 8)]);
      out.Dark[static_cast<size_t>(y * sym->size + x)] = ((byte >> (7 - x % 8)) & 1) != 0;
    }
  }
  return out;
}

// A refused connection returns before the path is touched, so no file or folder is created for it.
base::Result<void> LANController::ExportLANConnection(const std::string& path, bool withToken) {
  SONAVEL_ASSIGN_OR_RETURN(lanclient::Connection c, clientConnection(withToken));
  return writeConnectionFile(path, c);
}

base::Result<app::LANQRCode> LANController::LANConnectionQR(bool withToken) {
  SONAVEL_ASSIGN_OR_RETURN(lanclient::Connection c, clientConnection(withToken));
  SONAVEL_ASSIGN_OR_RETURN(app::LANQRCode q, connectionQR(c));
  logLine("lan connection: QR code shown", "token", c.HasToken() ? "true" : "false");
  return q;
}

std::string LANController::LANConnectionFileName(bool ownServer) {
  if (ownServer) {
    std::string own;
    if (auto m = serverMode()) {
      // The own server's name is guarded by that mode's mutex, not by mu_.
      std::scoped_lock lock((*m)->mu);
      own = (*m)->cfg.ServerName;
    }
    return lanclient::ConnectionFileName(lanclient::ConnectionName(own));
  }
  std::string name, server;
  {
    std::scoped_lock lock(mu_);
    name = lanclient::ConnectionName(client_.test.ServerName);
    server = effServerLocked();
  }
  if (name.empty()) {
    if (auto norm = lanclient::ParseAddress(server)) {
      if (auto u = base::url::Parse(*norm)) name = u->Hostname();
    }
  }
  return lanclient::ConnectionFileName(name);
}

}  // namespace sonavel::shell

namespace sonavel::shell {

void LANController::SetDialogs(OpenDialog open, SaveDialog save) {
  std::scoped_lock lock(mu_);
  openDlg_ = std::move(open);
  saveDlg_ = std::move(save);
}

// Kind 0 picks a folder, 1 a file to open, 2 a file to save. The text is the title for the first
// two but the suggested file name for the third. No dialog, a failure and a cancel all return
// false alike.
std::pair<std::string, bool> LANController::PickLANPath(app::LANPathKind kind,
                                                        const std::string& text) {
  OpenDialog open;
  SaveDialog save;
  {
    // The dialogs are copied and the lock dropped before one is called: a dialog waits for the
    // user, and holding mu_ that long would block everything else that needs it. An empty
    // replacement falls back to the configured dialog.
    std::scoped_lock lock(mu_);
    open = openDlg_ ? openDlg_ : cfg_.OpenDialog;
    save = saveDlg_ ? saveDlg_ : cfg_.SaveDialog;
  }
  std::string path;
  if (kind == 0 || kind == 1) {
    if (!open) return {"", false};
    auto r = open(text, kind == 0);
    if (!r || r->empty()) return {"", false};
    path = r->front();
  } else if (kind == 2) {
    if (!save) return {"", false};
    auto r = save("Save file", text);
    if (!r) return {"", false};
    path = *r;
  } else {
    return {"", false};
  }
  if (path.empty()) return {"", false};
  return {path, true};
}

}  // namespace sonavel::shell
