// Connection files and QR codes: the import offer, the client's and the
// server's export dialog.
#include <algorithm>

#include "ui/flat_text.h"
#include "ui/icons.h"
#include "ui/lan_fingerprint.h"
#include "ui/lan_strings.h"
#include "ui/lan_trust_view.h"
#include "ui/settings_lan.h"
#include "ui/settings_lan_strings.h"
#include "ui/syscard.h"

namespace sonavel::ui {

namespace {

// Draws the rows that import or export a connection, and the two dialogs they open. The export
// dialog's state lives in conn, which drawing code and background jobs share under mu. Opening,
// closing or changing the content raises conn.gen; a job remembers the value it started with and
// stores its result only if that value still holds. Jobs deliver raw QR data, and the drawing code
// turns it into a bitmap. An import offer comes with the published settings and is answered by its
// sequence number.
base::Error errorOf(const base::Result<void>& r) { return r ? base::Error{} : r.error(); }

// Returns an owned string, so a job may capture it and use it after the frame has ended.
std::string tr(const strs& s, std::string_view en, std::string_view ru) {
  return std::string(i18n{en, ru}.in(s));
}

void labelText(const lanPage& f, std::string_view text) {
  flatText(f.c, text, {.size = 11.5f, .lh = 15, .weight = 600, .color = f.pal.Muted});
}

}  // namespace

// Draws one gray pixel per QR module, 0 for dark and 255 for light, inside the light border of
// four modules that scanners expect. A size of 21 gives a bitmap of 29 × 29.
Bitmap lanQRBitmap(int size, const std::vector<bool>& dark) {
  // A negative size counts as zero and leaves an 8 × 8 light square.
  const int n = std::max(size, 0) + 8;
  std::vector<uint8_t> px(size_t(n) * size_t(n), 255);
  for (int i = 0; i < size; ++i)
    for (int j = 0; j < size; ++j) {
      // The modules are stored row by row. With size 21, row 1 and column 2 read index 23 and
      // write pixel 5 · 29 + 6 = 151. Modules beyond the end of a short vector stay light.
      const size_t at = size_t(i) * size_t(size) + size_t(j);
      if (at < dark.size() && dark[at]) px[size_t(i + 4) * size_t(n) + size_t(j + 4)] = 0;
    }
  return Bitmap::FromGray(n, n, px);
}

// Gives the side at which the code is shown, border included. The integer division makes each
// module a whole number of units, so all modules come out equally wide. It aims at 240 but never
// goes below 3 units per module: 21 modules give 29 · 8 = 232, while 177 give 185 · 3 = 555.
float lanQRSide(int64_t n) {
  const int64_t total = n + 8;
  return float(total * std::max<int64_t>(240 / total, 3));
}

// Resets the dialog to a fresh state, then loads the host list in the background if the server's
// connection is exported. A client export needs no hosts and ends after the reset.
void lanSettingsView::openExport(bool srv) {
  int64_t g = 0;
  {
    std::lock_guard lk(mu);
    conn.open = true;
    conn.server = srv;
    conn.withTok = false;
    // Makes jobs of an earlier opening outdated; their late results no longer match and are
    // dropped.
    g = ++conn.gen;
    conn.qrData.reset();
    conn.qr.reset();
    conn.saved = false;
    conn.hosts.clear();
    conn.host.clear();
  }
  auto* cc = dynamic_cast<app::LANConnectionCommands*>(cmd);
  if (!srv || cc == nullptr) return;
  run("connexport", [this, cc, g] {
    // The command runs before mu is taken, so a slow answer does not block a frame that needs the
    // lock.
    auto hosts = cc->LANServerConnectionHosts();
    if (!hosts) return hosts.error();
    std::lock_guard lk(mu);
    // A list that arrives after the dialog was closed or opened again is thrown away.
    if (conn.gen == g) {
      conn.hosts = *hosts;
      // The first host is the preselected one. With an empty list the host stays empty and is
      // passed on like that.
      if (!conn.hosts.empty()) conn.host = conn.hosts.front();
    }
    return base::Error{};
  });
}

// Raising the generation keeps a running QR or save job from writing into the closed dialog. Hosts
// and the token choice may stay, because openExport resets them.
void lanSettingsView::closeExport() {
  std::lock_guard lk(mu);
  conn.open = false;
  ++conn.gen;
  conn.qrData.reset();
  conn.qr.reset();
}

// Called when the host or the token choice changes: the shown code and the "File saved." note
// describe the old content and must go, while the dialog stays open. It takes mu itself, so the
// caller has to end its own locked block first.
void lanSettingsView::dropQR() {
  std::lock_guard lk(mu);
  ++conn.gen;
  conn.qrData.reset();
  conn.qr.reset();
  conn.saved = false;
}

// The common frame of both dialogs. The caller draws it in each frame in which the dialog should
// be visible, so open starts as true; if Dialog clears it, dismiss runs once the content has been
// built and must change the state that made the caller draw it.
void lanSettingsView::lanDialog(const lanPage& f, const std::string& key, const std::string& title,
                                const std::function<void()>& dismiss,
                                const std::function<void()>& body) {
  bool open = true;
  f.c.Dialog(key, open, [&] {
    f.c.Column(key + "-box")
        .Width(420 * f.k)
        .MaxHeight(0.9f * f.c.Height())
        .Background(f.pal.PanelSolid)
        .Radius(12)
        .Border(1, f.pal.Hairline)
        .Clip()
        .Shadow({.x = 0, .y = 8, .blur = 28, .color = Color::Rgba(0, 0, 0, 71)})
        .Label(title)
        .Children([&] {
          // The body may shrink below the height of its content, so a long dialog scrolls inside
          // the 90 % height limit instead of growing past it.
          f.c.Scroll(key + "-body", f.c.State<tk::ScrollState>(key + "-body"))
              .Shrink(1)
              .MinHeight(0)
              .Children([&] {
                f.c.Column().Padding(framework::Insets{14, 12, 14, 12}).Gap(10).Children(body);
              });
        });
  });
  if (!open) dismiss();
}

// Needs the connection capability of the command object and draws nothing without it. The path
// picker is a separate capability; when it is missing, the import button is disabled.
void lanSettingsView::connRow(const lanPage& f, const app::LANClientSettings& cs) {
  auto* cc = dynamic_cast<app::LANConnectionCommands*>(cmd);
  if (cc == nullptr) return;
  auto* picker = dynamic_cast<app::LANPathPicker*>(cmd);
  f.c.Column("lan-conn").Gap(4).Children([&] {
    lanHint(f,
            tr(f.s,
               "A connection file connects another device to this server. Sonavel asks before it "
               "changes a setting.",
               "Файл подключения подключает другое устройство к этому серверу. Sonavel "
               "спрашивает перед изменением настроек."));
    f.c.Row().Gap(10).Wrap().Align(tk::Align::Center).Children([&] {
      const std::string importTitle = tr(f.s, "Import connection…", "Импорт подключения…");
      // The condition is tested again at the click because the job below uses picker without a
      // null check.
      if (textButton(f.c, importTitle, false, f.pal, "lan-conn-import")
              .Disabled(cs.Locked.Server || picker == nullptr)
              .Clicked() &&
          !cs.Locked.Server && picker != nullptr)
        async([this, cc, picker, importTitle] {
          auto [path, ok] = picker->PickLANPath(1, importTitle);
          // A cancelled choice ends here without an error message.
          if (!ok || path.empty()) return;
          // A failed read is reported under "connfile", the key that errLine draws in this row.
          run("connfile", [cc, path] { return errorOf(cc->ReadLANConnectionFile(path)); });
        });
      const bool exportable = lanClientExportable(cs);
      if (textButton(f.c, tr(f.s, "Export connection…", "Экспорт подключения…"), false, f.pal,
                     "lan-conn-export")
              .Disabled(!exportable)
              .Clicked() &&
          exportable)
        openExport(false);
    });
    if (cs.Locked.Server) lanLockedNote(f);
    errLine(f, "connfile");
    if (cs.ImportMismatch)
      lanProblem(f, "lan-conn-mismatch",
                 tr(f.s,
                    "The server that answered is not the server of the connection file. Check the "
                    "address, or change the settings back.",
                    "Ответивший сервер не совпадает с сервером из файла подключения. Проверьте "
                    "адрес или верните прежние настройки."));
  });
  // Hides an offer as soon as it has been answered, even while the published settings still
  // contain it. If conn.cancelled is 7, offer 7 stays hidden and offer 8 opens the dialog.
  if (cs.Import && cs.Import->Seq != conn.cancelled) importDialog(cc, f, *cs.Import);
  bool open = false, srv = false;
  {
    // Both flags are copied and the lock is released, since exportDialog and closeExport take mu
    // themselves.
    std::lock_guard lk(mu);
    open = conn.open;
    srv = conn.server;
  }
  // The client's and the server's row share one conn, and its server flag decides which of them
  // draws the dialog. If the client settings stop being exportable while the dialog is open, it
  // closes.
  if (open && !srv) {
    if (lanClientExportable(cs))
      exportDialog(cc, cs.TokenSet && !cs.Locked.Token, cs.Locked.Token, f);
    else
      closeExport();
  }
}

void lanSettingsView::serverConnRow(const lanPage& f, const app::LANServerSettings& ss) {
  auto* cc = dynamic_cast<app::LANConnectionCommands*>(cmd);
  if (cc == nullptr) return;
  f.c.Column("lan-srv-conn").Gap(4).Children([&] {
    lanHint(f, tr(f.s, "Make a connection file or a QR code for the devices that use this server.",
                  "Создайте файл подключения или QR-код для устройств, которые подключаются к "
                  "этому серверу."));
    f.c.Row().Children([&] {
      if (textButton(f.c,
                     tr(f.s, "Export connection for clients…", "Экспорт подключения для клиентов…"),
                     false, f.pal, "lan-srv-conn-btn")
              .Clicked())
        openExport(true);
    });
  });
  bool open = false, srv = false;
  {
    std::lock_guard lk(mu);
    open = conn.open;
    srv = conn.server;
  }
  // The server's token is never passed as locked; without a token the dialog shows the "No access
  // token" hint instead.
  if (open && srv) exportDialog(cc, ss.TokenOn, false, f);
}

// Shows what the offer contains and sends the answer with its number. Both answers store that
// number in conn.cancelled, which stops connRow from drawing the dialog in the next frame.
void lanSettingsView::importDialog(app::LANConnectionCommands* cc, const lanPage& f,
                                   const app::LANImportOffer& offer) {
  const std::string title =
      tr(f.s, "Connect to this library server?", "Подключиться к этому серверу фонотеки?");
  // Copied because the jobs may run after the frame, when the offer reference may no longer be
  // valid.
  const uint64_t seq = offer.Seq;
  // Serves both the Cancel button and a dismissal of the dialog, so closing the dialog in another
  // way also counts as a refusal.
  auto cancel = [this, cc, seq] {
    conn.cancelled = seq;
    run("", [cc, seq] {
      cc->CancelLANImport(seq);
      return base::Error{};
    });
  };
  lanDialog(f, "lan-import-dlg", title, cancel, [&] {
    f.c.Row().Gap(8).Align(tk::Align::Center).Children([&] {
      f.c.Icon(icon("lock", 1.8f), 18).Tint(f.pal.Text).Shrink(0);
      flatText(f.c, title, {.size = 15, .lh = 20, .weight = 650, .color = f.pal.Text})
          .Grow(1)
          .MinWidth(0);
    });
    if (!offer.ServerName.empty())
      f.c.Column().Gap(2).Children([&] {
        labelText(f, tr(f.s, "Name from the file", "Имя из файла"));
        flatText(f.c, "\u201C" + offer.ServerName + "\u201D",
                 {.size = 14, .lh = 19, .weight = 600, .color = f.pal.Text});
        f.c.Text(tr(f.s, "The file gives this name. Sonavel does not check it.",
                    "Это имя указано в файле. Sonavel его не проверяет."))
            .FontSize(12 * f.k)
            .TextColor(f.pal.Muted)
            .Lines(0);
      });
    f.c.Column().Gap(2).Children([&] {
      labelText(f, tr(f.s, "Address", "Адрес"));
      f.c.Text(offer.Server).FontSize(13 * f.k).TextColor(f.pal.Text);
    });
    // An offer without a fingerprint is presented as an unencrypted connection. The warning about
    // a different certificate therefore appears only together with the fingerprint it refers to.
    if (!offer.Fingerprint.empty()) {
      const std::string cap =
          tr(f.s, "Certificate fingerprint (SHA-256)", "Отпечаток сертификата (SHA-256)");
      f.c.Column().Gap(2).Children([&] {
        labelText(f, cap);
        lanFingerprintView(f.c, "lan-import-fp", offer.Fingerprint, cap, 12.5f * f.k, f.pal.Text);
      });
      if (offer.PinDiffers) {
        const std::string w = tr(f.s, "The certificate differs from the saved one",
                                 "Сертификат отличается от сохранённого");
        f.c.Row("lan-import-pin-differs").Gap(6).Align(tk::Align::Center).Label(w).Children([&] {
          f.c.Icon(icon("warn", 1.8f), 14 * f.k).Tint(f.pal.Warning).Shrink(0);
          f.c.Text(w)
              .FontSize(12.5f * f.k)
              .FontWeight(650)
              .TextColor(f.pal.Warning)
              .Grow(1)
              .Basis(0)
              .Lines(0);
        });
      }
    } else {
      const std::string w = tr(f.s, "Connection not encrypted", "Соединение не зашифровано");
      f.c.Row().Gap(6).Align(tk::Align::Center).Label(w).Children([&] {
        f.c.Icon(icon("unlock", 1.8f), 14 * f.k).Tint(f.pal.Warning).Shrink(0);
        f.c.Text(w).FontWeight(650).TextColor(f.pal.Warning);
      });
    }
    if (offer.HasToken) {
      const std::string t = tr(f.s, "Includes the access token", "Содержит токен доступа");
      f.c.Row().Gap(6).Align(tk::Align::Center).Label(t).Children([&] {
        f.c.Icon(icon("lock", 1.8f), 14 * f.k).Tint(f.pal.Text).Shrink(0);
        f.c.Text(t).FontSize(13 * f.k);
      });
    }
    if (offer.DropsToken)
      f.c.Text(tr(f.s, "Connect removes the saved access token of the other server.",
                  "При подключении сохранённый токен доступа другого сервера будет удалён."))
          .FontSize(12.5f * f.k)
          .TextColor(f.pal.Muted)
          .Lines(0);
    f.c.Row().Gap(8).Justify(tk::Justify::End).Padding(framework::Insets{4, 0, 0, 0}).Children([&] {
      tk::El no = textButton(f.c, f.s.t("cancel"), false, f.pal, "lan-import-cancel");
      if (!no.Focused()) no.Focus();
      if (no.Clicked()) cancel();
      if (textButton(f.c, tr(f.s, "Connect", "Подключить"), true, f.pal, "lan-import-yes")
              .Clicked()) {
        // Closes the dialog without waiting for the controller. If the confirmation fails, the
        // error appears in the row under "connfile", and the same offer does not open again.
        conn.cancelled = seq;
        run("connfile", [cc, seq] { return errorOf(cc->ConfirmLANImport(seq)); });
      }
    });
  });
}

// Copies the shared state at the start, draws from the copies and writes each change by the user
// back under mu. tokenAllowed decides whether the token can be included; tokenLocked only selects
// the explanation when it cannot.
void lanSettingsView::exportDialog(app::LANConnectionCommands* cc, bool tokenAllowed,
                                   bool tokenLocked, const lanPage& f) {
  bool srv = false, saved = false, withTok = false;
  std::vector<std::string> hosts;
  std::string host;
  std::optional<app::LANQRCode> qrData;
  {
    std::lock_guard lk(mu);
    srv = conn.server;
    hosts = conn.hosts;
    host = conn.host;
    saved = conn.saved;
    qrData = conn.qrData;
    // The stored choice counts only while a token is available. If the token goes away while the
    // dialog is open, withTok becomes false and the warning disappears, although conn.withTok is
    // still true.
    withTok = conn.withTok && tokenAllowed;
  }
  // Builds the bitmap once and keeps it for later frames. The size alone would not reveal a new
  // code of equal size, which is why the functions that clear qrData clear qr as well.
  if (qrData && (!conn.qr || conn.qrN != qrData->Size)) {
    conn.qr = lanQRBitmap(qrData->Size, qrData->Dark);
    conn.qrN = qrData->Size;
  }
  auto* picker = dynamic_cast<app::LANPathPicker*>(cmd);
  const std::string title = srv ? tr(f.s, "Connection for clients", "Подключение для клиентов")
                                : tr(f.s, "Export connection", "Экспорт подключения");
  lanDialog(
      f, "lan-export-dlg", title, [this] { closeExport(); },
      [&] {
        f.c.Row().Gap(8).Align(tk::Align::Center).Children([&] {
          f.c.Icon(icon("share", 1.8f), 18).Tint(f.pal.Text).Shrink(0);
          flatText(f.c, title, {.size = 15, .lh = 20, .weight = 650, .color = f.pal.Text})
              .Grow(1)
              .MinWidth(0);
        });
        // With a single host there is nothing to choose; openExport has already selected it.
        if (srv && hosts.size() > 1)
          f.c.Column("lan-export-hosts").Gap(4).Children([&] {
            labelText(f, tr(f.s, "Address for clients", "Адрес для клиентов"));
            f.c.Row().Gap(6).Wrap().Children([&] {
              for (const std::string& h : hosts) {
                const bool on = h == host;
                tk::El chip = f.c.Button("lan-export-host-" + h)
                                  .Height(26 * f.k)
                                  .Padding(0, 10)
                                  .Radius(7)
                                  .Center()
                                  .Label(h)
                                  .Selected(on)
                                  .Background(on ? f.pal.Accent : f.pal.Field);
                chip.Children([&] {
                  flatText(f.c, h,
                           {.size = 12.5f,
                            .lh = 16.9f,
                            .weight = 600,
                            .color = on ? f.pal.AccentText : f.pal.Text,
                            .natural = true});
                });
                // A click on the selected host changes nothing and keeps the visible code.
                if (chip.Clicked() && !on) {
                  {
                    std::lock_guard lk(mu);
                    conn.host = h;
                  }
                  dropQR();
                  // The buttons further down capture this local copy, so a click in the same frame
                  // already uses the new host.
                  host = h;
                }
              }
            });
          });
        bool tok = withTok;
        tk::El box = f.c.Checkbox("lan-export-token", tok,
                                  tr(f.s, "Include the access token", "Включить токен доступа"))
                         .FontSize(13 * f.k);
        // Tested first, so that a locked token is explained by the administrator's hint and not by
        // the one that says no token is saved.
        if (tokenLocked) {
          box.Disabled();
          lanHint(
              f,
              tr(f.s, "Your administrator set the access token. Sonavel does not put it in a file.",
                 "Токен доступа задал администратор. Sonavel не добавляет его в файл."));
        } else if (!tokenAllowed) {
          box.Disabled();
          lanHint(f, tr(f.s, "No access token is saved. The file connects without a token.",
                        "Токен доступа не сохранён. Файл подключает без токена."));
        } else if (box.Changed() && tok != withTok) {
          {
            std::lock_guard lk(mu);
            conn.withTok = tok;
          }
          // Runs after the locked block above has ended, because dropQR takes the same mutex.
          dropQR();
          withTok = tok;
        }
        if (withTok) {
          const std::string w =
              tr(f.s,
                 "This file gives access to your music library to anyone who has it. "
                 "Send it only to people you trust.",
                 "Этот файл даёт доступ к вашей музыкальной библиотеке любому, у кого "
                 "он есть. Отправляйте его только тем, кому доверяете.");
          f.c.Row("lan-export-warn")
              .Gap(8)
              .Align(tk::Align::Start)
              .Padding(10, 12)
              .Radius(8)
              .Background(f.pal.Field)
              .Label(w)
              .Children([&] {
                f.c.Icon(icon("warn", 1.8f), 16 * f.k).Tint(f.pal.Warning).Shrink(0);
                f.c.Text(w).FontSize(12.5f * f.k).TextColor(f.pal.Text).Grow(1).Basis(0).Lines(0);
              });
        }
        // A drop in this frame (token or host) leaves no code to show.
        bool qrShown = false;
        {
          std::lock_guard lk(mu);
          qrShown = conn.qrData.has_value();
        }
        // A job may deliver its data after the bitmap step above. Then qrData is present but
        // conn.qr is still empty, and the code appears one frame later.
        if (qrShown && conn.qr) {
          // The side is not multiplied by f.k as the font sizes are. Together with Nearest, whole
          // units per module keep the edges sharp.
          const float side = lanQRSide(conn.qrN);
          f.c.Column("lan-export-qr").Gap(6).Align(tk::Align::Center).Children([&] {
            f.c.Image(*conn.qr)
                .Size(side, side)
                .Shrink(0)
                .Nearest()
                .Label(tr(f.s, "QR code of the connection", "QR-код подключения"));
            f.c.Text(tr(f.s, "Scan the code with Sonavel on the other device.",
                        "Отсканируйте код в Sonavel на другом устройстве."))
                .FontSize(12 * f.k)
                .TextColor(f.pal.Muted)
                .Lines(0);
          });
        }
        errLine(f, "connexport");
        f.c.Row()
            .Gap(8)
            .Wrap()
            .Justify(tk::Justify::End)
            .Padding(framework::Insets{4, 0, 0, 0})
            .Children([&] {
              bool savedNow = false;
              {
                std::lock_guard lk(mu);
                // Both values are needed: conn.saved hides the note if the content changed in this
                // frame, and the copy from the start delays a save that finished during the frame
                // until the next one.
                savedNow = conn.saved && saved;
              }
              if (savedNow)
                f.c.Text(tr(f.s, "File saved.", "Файл сохранён."))
                    .FontSize(12.5f * f.k)
                    .TextColor(f.pal.Muted)
                    .AlignSelf(tk::Align::Center);
              tk::El close = textButton(f.c, f.s.x().close, false, f.pal, "lan-export-close");
              if (!close.Focused()) close.Focus();
              if (close.Clicked()) closeExport();
              int64_t g = 0;
              {
                std::lock_guard lk(mu);
                // Read after the host, token and close controls, so the jobs below belong to the
                // generation that includes this frame's changes.
                g = conn.gen;
              }
              if (!qrShown && textButton(f.c, tr(f.s, "Show QR code", "Показать QR-код"), false,
                                         f.pal, "lan-export-qrbtn")
                                  .Clicked())
                run("connexport", [this, cc, srv, host, withTok, g] {
                  auto qr =
                      srv ? cc->LANServerConnectionQR(host, withTok) : cc->LANConnectionQR(withTok);
                  if (!qr) return qr.error();
                  std::lock_guard lk(mu);
                  // The code is kept only if the dialog is still open with the same content;
                  // otherwise it would show a connection the user has since changed.
                  if (conn.gen == g && conn.open) conn.qrData = std::move(*qr);
                  return base::Error{};
                });
              if (picker != nullptr && textButton(f.c, tr(f.s, "Save file…", "Сохранить файл…"),
                                                  true, f.pal, "lan-export-save")
                                           .Clicked())
                async([this, cc, picker, srv, host, withTok, g] {
                  const std::string name = cc->LANConnectionFileName(srv);
                  auto [path, ok] = picker->PickLANPath(2, name);
                  if (!ok || path.empty()) return;
                  run("connexport", [this, cc, srv, host, withTok, g, path] {
                    base::Error err =
                        errorOf(srv ? cc->ExportLANServerConnection(path, host, withTok)
                                    : cc->ExportLANConnection(path, withTok));
                    // "File saved." describes only the content chosen at the click.
                    std::lock_guard lk(mu);
                    // A failed export also removes the note of an earlier success. If the content
                    // changed meanwhile, the file is still written but the note is left alone.
                    if (conn.gen == g && conn.open) conn.saved = !err;
                    return err;
                  });
                });
            });
      });
}

}  // namespace sonavel::ui
