// The LAN settings pages of the settings window: the client page (section
// "library") and the built-in server's page (section "server"), both drawn
// every frame from the LAN controller's `LANSettings` snapshot.
//
//   ui::Settings set(model, &cmds);
//   set.WithLAN([&] { return shell.Model().LANSettings; }, lanController);
//   // the window then shows "library" (and "server" while server mode exists)
//
// Every command goes to the controller on one background task
// ("ui.lanSettings") that exists only while work waits, one action after
// another in the order they were queued; the last failure of each control is
// kept under the control's key and shown under it. File dialogs run on
// their own "ui.lanPicker" tasks. Server edits become numbered saves over a
// draft, so the page shows an edit at once and the controller receives
// whole configurations one after another.
//
// Thread safety: drawing and handlers run on the UI thread; the worker and
// the picker tasks touch the shared parts (queue, errors, drafts, picked
// paths, copied marks, the export dialog's background results) only under
// `mu`, and never hold it across a call of the command object. The model
// function is called with `mu` held and must not call back into the view.
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/lan.h"
#include "base/error.h"
#include "framework/image/bitmap.h"
#include "framework/ui/ctx.h"
#include "ui/focus_handover.h"
#include "ui/palette.h"
#include "ui/texts.h"

namespace sonavel::ui {

namespace tk = framework::ui;

// What every LAN settings row draws with: the window's element context, the
// language, the palette and the text scale k (the preference, at most 3, 1
// when not positive).
struct lanPage {
  tk::Ctx& c;
  const strs& s;
  const Palette& pal;
  float k = 1;
};

// The editing state of one text field (see fieldCore).
struct lanFieldState {
  std::string val;
  bool focused = false;
  std::string sent;
  bool didSend = false;
  bool dirty = false;
  std::string prev;
  std::string snapSeen;
  bool inited = false;
  std::string lastSnap;
  std::atomic<bool> busy = false;  // cleared by the worker
};

struct lanFieldOpts {
  bool secret = false;  // masked; emptied after each commit
  bool locked = false;  // fixed by the administrator: read-only, never committed
  bool entry = false;   // holds a value to commit, not a live view of a setting
  std::function<void(const std::string&)> submit;  // none: nothing is committed
};

// One change of the server configuration, applied to a private copy.
using lanConfigEdit = std::function<void(app::LANServerConfig&)>;

struct lanSave {
  int64_t id = 0;
  lanConfigEdit mut;
};

// The channel editor (the zero record is the closed editor).
struct lanChannelEdit {
  bool open = false;
  int idx = 0;     // position edited; -1 for a new channel
  std::string id;  // the edited channel's identifier; empty for a new one
  int kind = 0;    // 0 folder, 1 playlist, 2 search
  int mode = 0;    // 0 schedule, 1 ICY relay
  bool shuffle = false;
  bool bad = false;  // the last save found the name or the source empty
};

// The server page's state. draft, pending, saves, ok, tried, nextSave,
// picked and copied are used under `mu`; the rest by the UI thread only.
struct lanServerState {
  std::shared_ptr<const app::LANServerConfig> draft;
  int pending = 0;
  std::vector<lanSave> saves;
  std::shared_ptr<const app::LANServerConfig> ok;
  std::map<std::string, std::string> tried;
  int64_t nextSave = 0;
  std::map<std::string, std::string> picked;
  std::map<std::string, bool> copied;
  bool confirmReset = false;
  bool confirmRemove = false;
  // The access token's questions.
  focusHandOver tokenFocus;
  int tab = 0;
  std::array<bool, 5> adv{};
  lanChannelEdit ch;
};

// The connection-file dialogs' state. open, server, withTok, host, hosts,
// gen, qrData and saved are written under `mu`; qr, qrN and cancelled by the
// UI thread only.
struct lanConnState {
  bool open = false;
  bool server = false;
  bool withTok = false;
  std::string host;
  std::vector<std::string> hosts;
  int64_t gen = 0;
  std::optional<app::LANQRCode> qrData;
  std::optional<Bitmap> qr;
  int64_t qrN = 0;
  bool saved = false;
  uint64_t cancelled = 0;
};

// One editable list of the server configuration.
struct lanListSpec {
  std::string key;
  std::string label, hint, newLabel, addLabel;
  bool path = false;
  std::string home;
  std::function<std::string(const std::string&)> warn;
  std::function<std::vector<std::string>(const app::LANServerConfig&)> get;
  std::function<void(app::LANServerConfig&, std::vector<std::string>)> set;
};

// The fixed list records (key, path, get, set); the tabs fill in the rest.
const lanListSpec& lanMusicList();
const lanListSpec& lanOutsideList();
const lanListSpec& lanHostsList();

// A removal from a list: takes the entry at `i` only while `i` still holds
// `item` (an earlier, refused edit can shift the list under it).
void lanRemoveAt(std::vector<std::string>& list, size_t i, const std::string& item);

// ---- plain functions ----

// Trimmed, "\" read as "/", trailing "/" removed.
std::string lanCleanPath(std::string_view path);
// Whether sharing the folder shares too much (a root, a drive, "~", the
// homes folder or the home folder itself).
bool lanBroadFolder(std::string_view path, std::string_view home);
// A decimal integer (optional sign, 64-bit) within [min, max] after trimming.
std::pair<int64_t, bool> lanParseInt(std::string_view text, int64_t min, int64_t max);
// Whether an address listens on every interface ("", ":8443", "[::]:8443"…).
bool lanListensOnAll(std::string_view address);
// Whether an address names plain HTTP ("http://", any case, blanks around).
bool lanServerIsHTTP(std::string_view address);
// Whether the client's connection can be exported.
bool lanClientExportable(const app::LANClientSettings& c);
// Plain HTTP is in use: the last test reached the server unencrypted, or
// plain HTTP is allowed and the address names it.
bool lanHTTPInUse(const app::LANClientSettings& c);
// The name of an address source; empty for a source it does not name.
std::string lanSourceText(const strs& s, std::string_view source);
// A new channel identifier from a name, unique among `channels`.
std::string lanChannelID(std::string_view name, const std::vector<app::LANServerChannel>& channels);
// "Folder: jazz · Schedule".
std::string channelSummary(const strs& s, const app::LANServerChannel& ch);
// The QR matrix as a grey bitmap with a 4-module quiet zone, one pixel per
// module (drawn nearest-neighbour).
Bitmap lanQRBitmap(int size, const std::vector<bool>& dark);
// The side a QR bitmap of n modules is shown at.
float lanQRSide(int64_t n);
// A private copy: its own lists, channels and limits record.
app::LANServerConfig lanDeepCopy(const app::LANServerConfig& c);

// ---- the view ----

class lanSettingsView {
 public:
  using action = std::function<base::Error()>;

  lanSettingsView(std::function<app::LANSettings()> model, app::LANSettingsCommands* cmd);
  // Waits for the worker and the picker tasks, which hold the view.
  ~lanSettingsView();
  lanSettingsView(const lanSettingsView&) = delete;
  lanSettingsView& operator=(const lanSettingsView&) = delete;

  // The window's section changed or was redrawn (the entry refresh).
  void enter(std::string_view section);

  // ---- work ----
  void run(std::string key, action a);
  void async(std::function<void()> a);
  bool pending();
  base::Error errOf(const std::string& key);
  // Blocks until no worker and no picker task is left (tests, teardown).
  void waitIdle();

  // ---- shared rows ----
  void errLine(const lanPage& f, const std::string& key);
  void check(const lanPage& f, const std::string& key, std::string_view label,
             std::string_view hint, bool value, bool locked,
             base::Result<void> (app::LANSettingsCommands::*setter)(bool));
  void checkFn(const lanPage& f, const std::string& key, std::string_view label,
               std::string_view hint, bool value, bool locked,
               const std::function<void(bool)>& onChange);
  void textField(const lanPage& f, const std::string& key, std::string_view label,
                 std::string_view hint, const std::string& value, lanFieldOpts o,
                 std::function<base::Error(const std::string&)> submit);
  void fieldCore(const lanPage& f, const std::string& key, std::string_view label,
                 std::string_view hint, const std::string& value, const lanFieldOpts& o);
  lanFieldState& field(const std::string& key);

  // ---- the client page ----
  void client(const lanPage& f);
  void testResult(const lanPage& f, const app::LANClientSettings& cs);
  void trustDialog(const lanPage& f, const app::LANClientSettings& cs, const std::string& fp);
  void pinRow(const lanPage& f, const app::LANClientSettings& cs);
  void tokenRow(const lanPage& f, const app::LANClientSettings& cs);
  void discoverRow(const lanPage& f, const app::LANClientSettings& cs);

  // ---- connection files ----
  void openExport(bool server);
  void closeExport();
  void dropQR();
  void connRow(const lanPage& f, const app::LANClientSettings& cs);
  void serverConnRow(const lanPage& f, const app::LANServerSettings& ss);
  void importDialog(app::LANConnectionCommands* cc, const lanPage& f,
                    const app::LANImportOffer& offer);
  void exportDialog(app::LANConnectionCommands* cc, bool tokenAllowed, bool tokenLocked,
                    const lanPage& f);
  void lanDialog(const lanPage& f, const std::string& key, const std::string& title,
                 const std::function<void()>& dismiss, const std::function<void()>& body);

  // ---- server drafts ----
  void save(const std::string& key, lanConfigEdit mut);
  void redraftLocked();
  void setErr(const std::string& key, base::Error err);  // mu held
  void setPicked(const std::string& key, const std::string& value);
  std::pair<std::string, bool> takePicked(const std::string& key);
  void setCopied(const std::string& key, bool on);
  bool wasCopied(const std::string& key);
  // The configuration the page shows: the draft, else the model's.
  app::LANServerConfig shownConfig();

  // ---- server widgets ----
  void pickBtn(const lanPage& f, const std::string& key, std::string_view label,
               std::string_view title, app::LANPathKind kind,
               std::function<void(const std::string&)> onPicked);
  void stringList(const lanPage& f, const lanListSpec& spec,
                  const std::vector<std::string>& entries);
  void listErrLine(const lanPage& f, const lanListSpec& spec);
  void pathField(const lanPage& f, const std::string& key, std::string_view label,
                 std::string_view hint, const std::string& value, app::LANPathKind kind,
                 std::function<void(app::LANServerConfig&, const std::string&)> set);
  void textCfg(const lanPage& f, const std::string& key, std::string_view label,
               std::string_view hint, const std::string& value,
               std::function<void(app::LANServerConfig&, const std::string&)> set);
  void numField(const lanPage& f, const std::string& key, std::string_view label,
                std::string_view hint, int64_t value, int64_t min, int64_t max,
                std::function<void(app::LANServerConfig&, int64_t)> set);

  // ---- the server page ----
  void serverBody(const lanPage& f);
  void advanced(const lanPage& f, int n, const std::function<void()>& body);
  void libraryTab(const lanPage& f, const app::LANServerSettings& ss,
                  const app::LANServerConfig& cfg);
  void networkTab(const lanPage& f, const app::LANServerConfig& cfg);
  void securityTab(const lanPage& f, const app::LANServerSettings& ss,
                   const app::LANServerConfig& cfg);
  void toolsTab(const lanPage& f, const app::LANServerSettings& ss);
  void exposureWarnings(const lanPage& f, const app::LANServerSettings& ss,
                        const app::LANServerConfig& cfg);
  void mpdConf(const lanPage& f, const app::LANServerSettings& ss, const app::LANServerConfig& cfg);
  void statusCard(const lanPage& f, const app::LANServerSettings& ss);
  void rebuildRow(const lanPage& f, const app::LANServerSettings& ss);
  void certificate(const lanPage& f, const app::LANServerSettings& ss,
                   const app::LANServerConfig& cfg);
  void serverToken(const lanPage& f, const app::LANServerSettings& ss);
  void limits(const lanPage& f, const app::LANServerConfig& cfg);
  void channels(const lanPage& f, const app::LANServerConfig& cfg);
  void openChannel(int idx, const app::LANServerConfig& cfg);
  void channelEditor(const lanPage& f, const app::LANServerConfig& cfg);
  void commitChannel();

  std::function<app::LANSettings()> model;
  app::LANSettingsCommands* cmd;
  bool sync = false;  // actions run inline (never in views the program builds)
  std::mutex mu;
  std::deque<std::function<void()>> queue;
  bool working = false;
  std::map<std::string, base::Error> errs;
  std::function<void()> invalidate;
  std::map<std::string, lanFieldState> fields;
  std::string dismissedFP;
  bool refreshed = false;
  lanServerState server;
  lanConnState conn;
  // The window's request for a frame (Application::Invalidate of its id);
  // each page frame copies it into `invalidate` under `mu`.
  std::function<void()> redraw;

 private:
  void worker();
  void closeChannelEditor();
  std::condition_variable idle_;
  int pickers_ = 0;  // picker tasks running (under mu)
};

// Draws a problem line, a hint line and the administrator-lock note.
void lanProblem(const lanPage& f, std::string_view key, std::string_view text);
void lanHint(const lanPage& f, std::string_view text);
void lanLockedNote(const lanPage& f);
// The segmented control of the server page's tabs and the channel editor;
// `name` is what a screen reader calls the whole choice.
void lanSeg(const lanPage& f, std::string_view suffix, std::string_view name,
            const std::vector<std::string>& labels, int selected,
            const std::function<void(int)>& onChoose);

}  // namespace sonavel::ui
