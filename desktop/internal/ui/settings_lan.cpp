/*
 * Draws the client page of the LAN settings and supplies what its rows share: the work queue, the
 * error lines, checkboxes and text fields. On each frame client() takes one snapshot from the
 * model and hands it to the row functions, which draw it and turn clicks and committed text into
 * actions for run(). An action calls the command object away from the UI thread, its error is
 * stored under the control's key, and a redraw then shows the new snapshot or the problem. What
 * must outlast a frame, such as half-typed text or a dismissed certificate question, lives in
 * `fields` and `dismissedFP`, not in the snapshot. Take `mu` only for short accesses: run(),
 * errOf() and pending() lock it themselves, so calling them with it held would deadlock.
 */
#include "ui/settings_lan.h"

#include <algorithm>

#include "base/task.h"
#include "ui/flat_text.h"
#include "ui/icons.h"
#include "ui/lan_fingerprint.h"
#include "ui/lan_strings.h"
#include "ui/lan_trust_view.h"
#include "ui/settings_lan_strings.h"
#include "ui/syscard.h"

namespace sonavel::ui {

namespace {

// A success becomes the empty Error, which tests false; run() reads that as the signal to erase
// the control's old problem.
base::Error errorOf(const base::Result<void>& r) { return r ? base::Error{} : r.error(); }

}  // namespace

// ---- the view and its work queue ----

lanSettingsView::lanSettingsView(std::function<app::LANSettings()> m, app::LANSettingsCommands* c)
    : model(std::move(m)), cmd(c) {}

// Queued actions are finished here, not dropped: they capture `this`, so no member may go away
// before the last one has run.
lanSettingsView::~lanSettingsView() { waitIdle(); }

// All three conditions are needed: `working` covers an action already taken off the queue, `queue`
// covers waiting ones, and `pickers_` covers tasks that never pass through the queue. Calling this
// from an action or a picker task would wait for itself.
void lanSettingsView::waitIdle() {
  std::unique_lock lk(mu);
  idle_.wait(lk, [&] { return !working && queue.empty() && pickers_ == 0; });
}

// `refreshed` makes this once per visit: redraws of "server" return early, and showing another
// section rearms it, so server, server, library, server queues two refreshes. The empty key means
// no error is recorded.
void lanSettingsView::enter(std::string_view section) {
  if (section != "server") {
    refreshed = false;
    return;
  }
  if (refreshed) return;
  refreshed = true;
  run("", [this] {
    cmd->RefreshLANServerSecrets();
    return base::Error{};
  });
}

// Wraps the action so that its outcome is stored before the redraw is requested; the frame that
// follows then finds the error, or finds it gone. A success under the same key erases an earlier
// failure. An empty key leaves `errs` untouched.
void lanSettingsView::run(std::string key, action a) {
  auto wrapped = [this, key = std::move(key), a = std::move(a)] {
    // Runs without `mu`, so a slow command does not block a frame that needs the lock for errOf()
    // or pending().
    base::Error err = a();
    std::function<void()> inv;
    {
      std::lock_guard lk(mu);
      if (!key.empty()) {
        if (err)
          errs[key] = err;
        else
          errs.erase(key);
      }
      // Copied under the lock because client() assigns `invalidate` on the UI thread, and called
      // after the lock is released so that the callback may itself lock `mu`.
      inv = invalidate;
    }
    if (inv) inv();
  };
  if (sync) {
    wrapped();
    return;
  }
  bool was = false;
  {
    std::lock_guard lk(mu);
    queue.push_back(std::move(wrapped));
    // Only the call that finds `working` false starts a task. With three quick calls the first
    // starts the worker and the other two just append, which keeps the actions in order and on one
    // thread.
    was = std::exchange(working, true);
  }
  if (!was) base::StartTask("ui.lanSettings", [this] { worker(); });
}

void lanSettingsView::worker() {
  for (;;) {
    std::function<void()> next;
    {
      std::lock_guard lk(mu);
      // The empty check and the clearing of `working` share one lock. A run() that comes before it
      // leaves an item to be found here, and one that comes after it sees false and starts a new
      // worker, so no action is stranded.
      if (queue.empty()) {
        working = false;
        // Notified with the lock still held: waitIdle() needs `mu` to recheck its condition, so
        // the destructor cannot get ahead and destroy `idle_` during this call.
        idle_.notify_all();
        return;
      }
      next = std::move(queue.front());
      queue.pop_front();
    }
    next();
  }
}

void lanSettingsView::async(std::function<void()> a) {
  if (sync) {
    a();
    return;
  }
  {
    std::lock_guard lk(mu);
    // Counted before the task starts, so that a waitIdle() called straight after async() already
    // waits for it.
    ++pickers_;
  }
  base::StartTask("ui.lanPicker", [this, a = std::move(a)] {
    a();
    std::lock_guard lk(mu);
    --pickers_;
    idle_.notify_all();
  });
}

bool lanSettingsView::pending() {
  std::lock_guard lk(mu);
  // While the last action runs the queue is already empty, so `working` has to be tested too.
  // Picker tasks do not count as pending.
  return working || !queue.empty();
}

// Returns a copy, since the worker may change or erase the entry as soon as the lock is released.
base::Error lanSettingsView::errOf(const std::string& key) {
  std::lock_guard lk(mu);
  auto it = errs.find(key);
  return it == errs.end() ? base::Error{} : it->second;
}

// ---- shared rows ----

void lanProblem(const lanPage& f, std::string_view key, std::string_view text) {
  f.c.Row(key).Gap(6).Align(tk::Align::Center).Label(text).Children([&] {
    f.c.Icon(icon("warn", 1.8f), 14 * f.k).Tint(f.pal.Danger).Shrink(0);
    f.c.Text(text)
        .FontSize(12.5f * f.k)
        .TextColor(f.pal.Danger)
        .Lines(0)
        .Grow(1)
        .Basis(0)
        .MinWidth(0);
  });
}

void lanHint(const lanPage& f, std::string_view text) {
  f.c.Text(text).FontSize(12 * f.k).TextColor(f.pal.Muted).Lines(0);
}

void lanLockedNote(const lanPage& f) {
  const std::string note(i18n{"Set by your administrator", "Задано администратором"}.in(f.s));
  f.c.Row().Gap(6).Align(tk::Align::Center).Label(note).Children([&] {
    f.c.Icon(icon("lock", 1.8f), 13 * f.k).Tint(f.pal.Muted).Shrink(0);
    f.c.Text(note).FontSize(12 * f.k).TextColor(f.pal.Muted);
  });
}

// Keeps no state: the caller passes `selected` on every frame and changes it in onChoose. A click
// on the tab already chosen calls onChoose as well, so the callback must tolerate the same index.
void lanSeg(const lanPage& f, std::string_view suffix, std::string_view name,
            const std::vector<std::string>& labels, int selected,
            const std::function<void(int)>& onChoose) {
  const std::string base = "lan-seg-" + std::string(suffix);
  // One choice among a few: tabs to a screen reader, the chosen one selected.
  f.c.Row(base).Gap(6).Wrap().Role(tk::Role::TabList).Label(name).Children([&] {
    for (size_t i = 0; i < labels.size(); ++i) {
      const bool on = int(i) == selected;
      tk::El b =
          textButton(f.c, labels[i], on, f.pal, base + std::to_string(i)).Role(tk::Role::Tab);
      // The chosen one is described as chosen, in place of the text button's
      // own description (its label), which would be read before it again.
      if (on) {
        b.Selected();
        b.GetNode().access.description =
            labels[i] + ", " + std::string(i18n{"selected", "выбрано"}.in(f.s));
      }
      if (b.Clicked()) onChoose(int(i));
    }
  });
}

// Draws nothing while the key has no error, so callers can place it unconditionally below a
// control.
void lanSettingsView::errLine(const lanPage& f, const std::string& key) {
  base::Error err = errOf(key);
  if (err) lanProblem(f, key + "-err", lanErrorText(f.s, err));
}

void lanSettingsView::checkFn(const lanPage& f, const std::string& key, std::string_view label,
                              std::string_view hint, bool value, bool locked,
                              const std::function<void(bool)>& onChange) {
  f.c.Column("lan-row-" + key).Gap(2).Children([&] {
    // The checkbox works on a copy, because the snapshot stays the source of truth: until the
    // command has changed the setting, the next frame starts again from the old `value`.
    bool v = value;
    tk::El box = f.c.Checkbox("lan-" + key, v, label).FontSize(13 * f.k);
    if (locked) {
      box.Disabled().Description(
          i18n{"Set by your administrator", "Задано администратором"}.in(f.s));
    } else if (box.Changed() && v != value) {
      onChange(v);
    }
    if (!hint.empty())
      f.c.Text(hint).FontSize(12 * f.k).TextColor(f.pal.Muted).Lines(0).Padding(0, 24);
    if (locked) lanLockedNote(f);
    errLine(f, key);
  });
}

void lanSettingsView::check(const lanPage& f, const std::string& key, std::string_view label,
                            std::string_view hint, bool value, bool locked,
                            base::Result<void> (app::LANSettingsCommands::*setter)(bool)) {
  // Everything the queued action needs is captured by value; the page's references are valid only
  // during the frame.
  checkFn(f, key, label, hint, value, locked, [this, key, setter](bool on) {
    run(key, [this, setter, on] { return errorOf((cmd->*setter)(on)); });
  });
}

// Creates an empty state on first use. References stay valid when other fields are added, as
// std::map does not move its entries; textField() relies on this when its queued action keeps one.
lanFieldState& lanSettingsView::field(const std::string& key) { return fields[key]; }

// Live view of one setting: wraps `submit` into a queued action and leaves the editing to
// fieldCore(). It overrides `entry` and `submit` in the options it is given.
void lanSettingsView::textField(const lanPage& f, const std::string& key, std::string_view label,
                                std::string_view hint, const std::string& value, lanFieldOpts o,
                                std::function<base::Error(const std::string&)> submit) {
  lanFieldState& st = field(key);
  o.entry = false;
  o.submit = [this, key, &st, submit = std::move(submit)](const std::string& text) {
    // Set before queueing and cleared by the worker. In between the snapshot may still hold the
    // old value, and `busy` stops fieldCore() from putting that back over the text just committed.
    st.busy = true;
    run(key, [&st, submit, text] {
      base::Error err = submit(text);
      st.busy = false;
      return err;
    });
  };
  fieldCore(f, key, label, hint, value, o);
}

// Reconciles the kept text with the model, draws the input, then decides whether to commit. The
// order matters: the model step uses the focus of the previous frame, and the commit step needs
// the text and focus that this frame's input has just produced.
void lanSettingsView::fieldCore(const lanPage& f, const std::string& key, std::string_view label,
                                std::string_view hint, const std::string& value,
                                const lanFieldOpts& o) {
  lanFieldState& st = field(key);
  // Follow the model.
  if (o.entry) {
    if (!st.inited) {
      st.val = st.lastSnap = value;
      st.prev = st.val;
      st.inited = true;
    } else if (value != st.lastSnap) {
      // An entry field follows the model only while untouched. With lastSnap "a" and a new value
      // "b", the text "a" becomes "b", but a typed "x" stays; either way lastSnap becomes "b".
      if (st.val == st.lastSnap) st.val = value;
      st.lastSnap = value;
    }
  } else {
    // A refused text stays visible above its error. If "b" was sent, the model still says "a" and
    // the key has an error, this is true and the "b" is not overwritten.
    const bool rejected = st.didSend && st.sent != value && bool(errOf(key));
    // With no focus, no save under way and no refused text, the model wins outright, and the
    // memory of the last sent text is reset with it.
    if (!st.focused && !st.busy && !rejected) {
      st.val = st.prev = st.snapSeen = value;
      st.sent.clear();
      st.didSend = st.dirty = false;
    } else if (value != st.snapSeen) {
      st.snapSeen = value;
      if (!st.dirty) {
        st.val = st.prev = value;
        st.sent.clear();
        st.didSend = false;
      }
    }
  }
  // Comes after the model step, so that a picked path wins over the value just copied from the
  // snapshot.
  if (auto [picked, found] = takePicked(key); found) {
    st.val = picked;
    st.inited = st.dirty = true;
  }
  bool left = false, entered = false;
  f.c.Column("lan-field-" + key).Gap(4).Children([&] {
    f.c.Text(label).FontSize(12 * f.k).FontWeight(500).TextColor(f.pal.Muted);
    tk::El row = f.c.Row()
                     .Height(34 * f.k)
                     .Padding(0, 10)
                     .Radius(8)
                     .Background(f.pal.Field)
                     .Align(tk::Align::Center);
    row.Children([&] {
      tk::El in = f.c.TextInput("lan-in-" + key, st.val, {.masked = o.secret, .readOnly = o.locked})
                      .FontSize(14 * f.k)
                      .TextColor(f.pal.Text)
                      .Label(label)
                      .Grow(1)
                      .MinWidth(0);
      if (o.locked)
        in.Description(i18n{"Set by your administrator", "Задано администратором"}.in(f.s));
      const bool now = in.Focused();
      if (now) row.Border(2, f.pal.Accent);
      entered = in.Submitted();
      // True for the single frame in which the focus goes away: `st.focused` still holds the
      // previous frame's state until the next line.
      left = st.focused && !now;
      st.focused = now;
    });
    // `prev` is the text as last seen here, so a difference means an edit in this frame. Text
    // copied from the model updates `prev` too in a live field and does not count as one.
    if (st.val != st.prev) {
      st.dirty = true;
      st.prev = st.val;
    }
    bool commit = false;
    // Enter commits a live field only if its text differs from the setting. Losing the focus
    // commits it only after an edit, and never commits an entry field, whose half-typed value must
    // not be sent by clicking elsewhere.
    if (!o.locked && o.submit) {
      if (entered)
        commit = o.entry || st.val != value;
      else if (left)
        commit = !o.entry && st.dirty && st.val != value;
    }
    // Stops an empty entry and a repeat. If the setting is "a" and Enter sent "b", a second Enter
    // before the snapshot catches up still differs from "a" but equals `sent`, so nothing is
    // queued twice.
    if (commit && !(o.entry && st.val.empty()) && !(st.didSend && st.val == st.sent)) {
      std::string text = st.val;
      st.sent = st.val;
      st.didSend = true;
      st.dirty = false;
      if (o.secret || o.entry) {
        // The typed text leaves the field at once; a secret is not kept.
        std::fill(st.val.begin(), st.val.end(), '\0');
        st.val.clear();
        std::fill(st.sent.begin(), st.sent.end(), '\0');
        st.sent.clear();
        st.prev.clear();
        // With the field emptied, forgetting the send lets the same text be entered and committed
        // again later.
        st.didSend = false;
      }
      // `submit` gets a reference to a local that is overwritten right after the call, so it must
      // copy whatever its queued work needs, as textField() and tokenRow() do.
      o.submit(text);
      std::fill(text.begin(), text.end(), '\0');
    }
    if (!hint.empty()) lanHint(f, hint);
    if (o.locked) lanLockedNote(f);
    errLine(f, key);
  });
}

// ---- plain functions ----

namespace {

std::string_view trimView(std::string_view s) {
  const auto sp = [](char ch) {
    return ch == ' ' || ch == '\t' || ch == '\n' || ch == '\r' || ch == '\v' || ch == '\f';
  };
  while (!s.empty() && sp(s.front())) s.remove_prefix(1);
  while (!s.empty() && sp(s.back())) s.remove_suffix(1);
  return s;
}

// Changes ASCII letters only, independent of the locale; the bytes of other UTF-8 characters pass
// through untouched.
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& ch : out)
    if (ch >= 'A' && ch <= 'Z') ch = char(ch - 'A' + 'a');
  return out;
}

}  // namespace

bool lanServerIsHTTP(std::string_view address) {
  const std::string t = lower(trimView(address));
  return t.size() >= 7 && t.starts_with("http://");
}

// A plain HTTP address needs the user's permission, any other address needs a pinned certificate.
// "music.local:8443" with an empty Pin is therefore not exportable.
bool lanClientExportable(const app::LANClientSettings& c) {
  if (trimView(c.Server).empty()) return false;
  if (lanServerIsHTTP(c.Server)) return c.AllowHTTP;
  return !c.Pin.empty();
}

bool lanHTTPInUse(const app::LANClientSettings& c) {
  if (c.Test.Reachable && !c.Test.Encrypted) return true;
  return c.AllowHTTP && lanServerIsHTTP(c.Server);
}

std::string lanSourceText(const strs& s, std::string_view source) {
  if (source == "settings") return std::string(i18n{"Your address", "Ваш адрес"}.in(s));
  if (source == "policy") return std::string(i18n{"Policy file", "Файл политики"}.in(s));
  if (source == "dns") return "DNS SRV";
  if (source == "mdns") return "mDNS";
  return {};
}

// ---- the client page ----

void lanSettingsView::client(const lanPage& f) {
  // One copy serves the whole frame, so all rows agree with each other even if the controller
  // changes the settings meanwhile.
  const app::LANClientSettings cs = model().Client;
  {
    std::lock_guard lk(mu);
    // Refreshed on every frame so that actions finishing later wake the window; the lock is needed
    // because the worker reads it.
    invalidate = redraw;
  }
  // Polls four times a second while a test, a search or a queued action is under way, so progress
  // and its end appear without user input.
  if (cs.Test.Running || cs.Discovering || pending())
    f.c.RequestFrameAfter(std::chrono::milliseconds(250));
  auto tr = [&](std::string_view en, std::string_view ru) {
    return std::string(i18n{en, ru}.in(f.s));
  };
  auto divider = [&] { f.c.Box().Height(1).Background(f.pal.Sep).Role(tk::Role::Separator); };
  if (cs.Policy == "invalid")
    f.c.Column("lan-policy-bad")
        .Gap(2)
        .Padding(10, 12)
        .Radius(8)
        .Background(f.pal.Field)
        .Children([&] {
          const std::string t = tr("Policy file not valid", "Файл политики недействителен");
          f.c.Row().Gap(6).Align(tk::Align::Center).Children([&] {
            f.c.Icon(icon("warn", 1.8f), 15 * f.k).Tint(f.pal.Warning).Shrink(0);
            f.c.Text(t).FontWeight(650).Label(t);
          });
          lanHint(f, tr("Sonavel ignores the file. Ask your administrator to fix it.",
                        "Sonavel не использует файл. Попросите администратора исправить его."));
        });
  textField(f, "server", tr("Server address", "Адрес сервера"),
            tr("Host and port, or a URL. Example: ", "Хост и порт или URL. Пример: ") +
                "music.local:8443",
            cs.Server, {.locked = cs.Locked.Server},
            [this](const std::string& t) { return errorOf(cmd->SetLANServer(t)); });
  f.c.Row("lan-test-row").Gap(10).Wrap().Align(tk::Align::Center).Children([&] {
    tk::El b = textButton(f.c,
                          cs.Test.Running ? tr("Testing…", "Проверка…")
                                          : tr("Test connection", "Проверить соединение"),
                          false, f.pal, "lan-test")
                   .Disabled(cs.Test.Running);
    if (b.Clicked() && !cs.Test.Running) {
      // A new test may ask about a certificate again, even one whose question was dismissed
      // before.
      dismissedFP.clear();
      run("", [this] {
        cmd->TestLANConnection();
        return base::Error{};
      });
    }
    const std::string src = lanSourceText(f.s, cs.Source);
    if (!src.empty())
      f.c.Text(tr("Found by", "Источник") + ": " + src).FontSize(12 * f.k).TextColor(f.pal.Muted);
  });
  testResult(f, cs);
  pinRow(f, cs);
  connRow(f, cs);
  divider();
  check(f, "allowHTTP", tr("Allow plain HTTP", "Разрешить обычный HTTP"),
        tr("Use it only on a network that you trust.", "Включайте только в доверенной сети."),
        cs.AllowHTTP, cs.Locked.AllowHTTP, &app::LANSettingsCommands::SetLANAllowHTTP);
  if (lanHTTPInUse(cs))
    f.c.Column("lan-notenc").Gap(2).Children([&] {
      const std::string t = tr("Connection not encrypted", "Соединение не зашифровано");
      f.c.Row().Gap(6).Align(tk::Align::Center).Children([&] {
        f.c.Icon(icon("unlock", 1.8f), 14 * f.k).Tint(f.pal.Warning).Shrink(0);
        f.c.Text(t).FontWeight(650).TextColor(f.pal.Warning).Label(t);
      });
      lanHint(f, tr("Anyone on the network can read the music and the token.",
                    "Любой в сети может прочитать музыку и токен."));
    });
  divider();
  tokenRow(f, cs);
  divider();
  textField(f, "srvName", tr("DNS SRV name", "Имя DNS SRV"),
            tr("When the address is empty, Sonavel asks DNS for the server.",
               "Если адрес пуст, Sonavel ищет сервер в DNS."),
            cs.SRVName, {.locked = cs.Locked.SRVName},
            [this](const std::string& t) { return errorOf(cmd->SetLANSRVName(t)); });
  discoverRow(f, cs);
  check(f, "mdns", tr("Find servers with mDNS", "Искать серверы через mDNS"),
        tr("Sonavel sends a multicast query on the local network.",
           "Sonavel отправляет multicast-запрос в локальной сети."),
        cs.MDNS, cs.Locked.MDNS, &app::LANSettingsCommands::SetLANMDNS);
  divider();
  check(f, "offline", tr("Offline mode", "Автономный режим"),
        tr("No internet request. Only the library server and local files work.",
           "Нет запросов в интернет. Работают только сервер фонотеки и локальные файлы."),
        cs.Offline, cs.Locked.Offline, &app::LANSettingsCommands::SetLANOffline);
}

// Shows the last test's result, its error and the pending certificate question independently of
// each other; a failed test can still leave a fingerprint to decide on.
void lanSettingsView::testResult(const lanPage& f, const app::LANClientSettings& cs) {
  const app::LANConnectionTest& t = cs.Test;
  auto tr = [&](std::string_view en, std::string_view ru) {
    return std::string(i18n{en, ru}.in(f.s));
  };
  if (t.Reachable)
    f.c.Column("lan-result")
        .Gap(4)
        .Padding(12)
        .Radius(10)
        .Background(f.pal.Surface)
        .Border(1, f.pal.Hairline)
        .Children([&] {
          if (!t.ServerName.empty()) f.c.Text(t.ServerName).FontWeight(650).Label(t.ServerName);
          f.c.Text(tracksCount(f.s, t.TrackCount)).FontSize(13 * f.k);
          f.c.Text(lanIndexText(f.s, t.IndexState)).FontSize(13 * f.k);
          const std::string enc =
              t.Encrypted ? tr("Encrypted connection (HTTPS)", "Шифрованное соединение (HTTPS)")
                          : tr("Not encrypted (plain HTTP)", "Без шифрования (обычный HTTP)");
          f.c.Row().Gap(6).Align(tk::Align::Center).Children([&] {
            f.c.Icon(icon(t.Encrypted ? "lock" : "unlock", 1.8f), 14 * f.k)
                .Tint(f.pal.Text)
                .Shrink(0);
            f.c.Text(enc).FontSize(13 * f.k).Label(enc);
          });
          f.c.Text(t.AuthRequired ? tr("Access token required", "Нужен токен доступа")
                                  : tr("No access token needed", "Токен доступа не нужен"))
              .FontSize(13 * f.k);
          // Shown only for an encrypted result, so a fingerprint never appears beside the "Not
          // encrypted" line.
          if (!t.Fingerprint.empty() && t.Encrypted) {
            const std::string cap = tr("TLS fingerprint (SHA-256)", "Отпечаток TLS (SHA-256)");
            f.c.Text(cap)
                .FontSize(11.5f * f.k)
                .FontWeight(600)
                .TextColor(f.pal.Muted)
                .Margin(framework::Insets{4, 0, 0, 0});
            lanFingerprintView(f.c, "lan-result-fp", t.Fingerprint, cap, 12 * f.k, f.pal.Text);
          }
        });
  if (!t.Error.empty()) lanProblem(f, "lan-test-err", lanConnectErrorText(f.s, t.Error));
  // Three cases. Nothing pending: forget any dismissal. Pending "AA" with dismissedFP empty or
  // "BB": ask. Pending "AA" with dismissedFP "AA": show only the button, which clears the
  // dismissal so that the next frame opens the dialog again.
  if (cs.PendingFingerprint.empty()) {
    dismissedFP.clear();
  } else if (cs.PendingFingerprint != dismissedFP) {
    trustDialog(f, cs, cs.PendingFingerprint);
  } else if (textButton(f.c, tr("Review certificate", "Проверить сертификат"), false, f.pal,
                        "lan-review")
                 .Clicked()) {
    dismissedFP.clear();
  }
}

// Drawn anew on each frame while the question is open; testResult() decides whether it appears by
// comparing `fp` with dismissedFP.
void lanSettingsView::trustDialog(const lanPage& f, const app::LANClientSettings& cs,
                                  const std::string& fp) {
  const std::string name = cs.Test.ServerName.empty() ? cs.Server : cs.Test.ServerName;
  const std::string label(i18n{"Trust this server?", "Доверять этому серверу?"}.in(f.s));
  bool open = true;
  f.c.Dialog(
      "lan-trust-dlg", open,
      [&] {
        f.c.Column("lan-trust-box")
            .Width(380 * f.k)
            .MaxHeight(0.8f * f.c.Height())
            .Background(f.pal.PanelSolid)
            .Radius(12)
            .Border(1, f.pal.Hairline)
            .Clip()
            .Shadow({.x = 0, .y = 8, .blur = 28, .color = Color::Rgba(0, 0, 0, 71)})
            .Label(label)
            .Children([&] {
              lanTrustContent(
                  f.c, f.s, "lantrust", name, fp, [this, fp] { dismissedFP = fp; }, f.k, f.pal,
                  [this, fp] {
                    // `fp` is captured by value, so the fingerprint accepted is the one that was
                    // on screen, even if the snapshot changes before the worker gets here. A
                    // failure is stored under "trust", which pinRow() shows.
                    run("trust", [this, fp] { return errorOf(cmd->AcceptLANFingerprint(fp)); });
                  });
            });
      },
      {.initialFocus = "lantrustcancel"});
  // Closing the dialog in any way that clears `open` counts as a dismissal; without this the next
  // frame would open it again.
  if (!open) dismissedFP = fp;
}

void lanSettingsView::pinRow(const lanPage& f, const app::LANClientSettings& cs) {
  // The "trust" error is drawn in this branch too: when accepting a certificate fails there may be
  // no pin yet, and the problem would otherwise have no place to appear.
  if (cs.Pin.empty() || lanHTTPInUse(cs)) {
    errLine(f, "trust");
    return;
  }
  f.c.Column("lan-pin").Gap(4).Children([&] {
    const std::string cap(i18n{"Trusted certificate", "Доверенный сертификат"}.in(f.s));
    f.c.Text(cap).FontSize(12 * f.k).FontWeight(500).TextColor(f.pal.Muted);
    f.c.Text(cs.Pin).FontSize(12 * f.k).Label(cap + " " + cs.Pin);
    if (cs.Locked.Pin) {
      lanLockedNote(f);
    } else {
      f.c.Row().Children([&] {
        if (textButton(f.c, i18n{"Forget certificate", "Забыть сертификат"}.in(f.s), false, f.pal,
                       "lan-forget-pin")
                .Clicked())
          run("pin", [this] { return errorOf(cmd->ClearLANPin()); });
      });
    }
    errLine(f, "pin");
    errLine(f, "trust");
  });
}

void lanSettingsView::tokenRow(const lanPage& f, const app::LANClientSettings& cs) {
  auto tr = [&](std::string_view en, std::string_view ru) {
    return std::string(i18n{en, ru}.in(f.s));
  };
  // The token is handed over once and wiped from the action after use; it
  // never reaches a log or an error text.
  auto queueToken = [this](const std::string& text) {
    // Shared, not captured as a string: std::function copies its target when it is copied, and
    // wiping through the pointer reaches the one buffer that all copies of the action use.
    auto tok = std::make_shared<std::string>(text);
    run("token", [this, tok] {
      base::Error err = errorOf(cmd->SetLANToken(*tok));
      std::fill(tok->begin(), tok->end(), '\0');
      tok->clear();
      return err;
    });
  };
  // The model value is always "", so the field never shows a stored token; whether one exists
  // comes from TokenSet below.
  fieldCore(f, "token", tr("Access token", "Токен доступа"),
            tr("Sonavel keeps the token in the system secret store and never shows it again.",
               "Sonavel хранит токен в системном хранилище секретов и больше не показывает его."),
            "", {.secret = true, .locked = cs.Locked.Token, .entry = true, .submit = queueToken});
  f.c.Row("lan-token-row").Gap(10).Wrap().Align(tk::Align::Center).Children([&] {
    const std::string st = cs.TokenSet ? tr("Token saved", "Токен сохранён")
                                       : tr("No token saved", "Токен не сохранён");
    f.c.Text(st).FontSize(12.5f * f.k).TextColor(f.pal.Muted).Label(st);
    // Leaves only this row's lambda: a locked token shows its status without the save and forget
    // buttons.
    if (cs.Locked.Token) return;
    if (textButton(f.c, tr("Save token", "Сохранить токен"), true, f.pal, "lan-token-save")
            .Clicked()) {
      // Does by button what fieldCore() does on Enter. Clicking takes the focus from the input,
      // but an entry field does not commit on that, so the token is queued once.
      lanFieldState& fs = field("token");
      if (!fs.val.empty()) {
        std::string text = std::move(fs.val);
        std::fill(fs.sent.begin(), fs.sent.end(), '\0');
        // A moved-from string has an unspecified value, so it is cleared explicitly; `prev` is
        // cleared with it, or the empty field would look like a new edit.
        fs.val.clear();
        fs.sent.clear();
        fs.prev.clear();
        fs.didSend = false;
        queueToken(text);
        std::fill(text.begin(), text.end(), '\0');
      }
    }
    // Uses the same key as saving, so a successful removal also clears an earlier save error. The
    // queue runs it after any save still waiting.
    if (cs.TokenSet &&
        textButton(f.c, tr("Forget token", "Забыть токен"), false, f.pal, "lan-token-forget")
            .Clicked())
      run("token", [this] { return errorOf(cmd->ForgetLANToken()); });
  });
}

void lanSettingsView::discoverRow(const lanPage& f, const app::LANClientSettings& cs) {
  auto tr = [&](std::string_view en, std::string_view ru) {
    return std::string(i18n{en, ru}.in(f.s));
  };
  f.c.Row("lan-discover-row").Gap(10).Wrap().Align(tk::Align::Center).Children([&] {
    if (textButton(f.c,
                   cs.Discovering ? tr("Searching…", "Поиск…") : tr("Discover now", "Найти сейчас"),
                   false, f.pal, "lan-discover")
            .Disabled(cs.Discovering)
            .Clicked() &&
        !cs.Discovering)
      run("", [this] {
        cmd->DiscoverLAN();
        return base::Error{};
      });
  });
  // Nothing below the button is drawn until a search has produced candidates.
  if (cs.Candidates.empty()) return;
  f.c.Column("lan-candidates").Gap(4).Children([&] {
    f.c.Text(tr("Servers found", "Найденные серверы"))
        .FontSize(12 * f.k)
        .FontWeight(500)
        .TextColor(f.pal.Muted);
    for (size_t i = 0; i < cs.Candidates.size(); ++i) {
      const app::LANCandidate& cand = cs.Candidates[i];
      tk::El b = f.c.Button("lan-cand-" + std::to_string(i))
                     .Padding(6, 10)
                     .Radius(8)
                     .Background(f.pal.Field)
                     .AlignSelf(tk::Align::Start)
                     .Label(cand.Name.empty() ? cand.Address : cand.Name)
                     .Description(cand.Address);
      // The address is copied into the action because `cand` belongs to this frame's snapshot,
      // which is gone by the time the worker runs. The button ids are mere positions, so the
      // address, not the index, names the choice.
      if (b.Clicked())
        run("candidate", [this, a = cand.Address] { return errorOf(cmd->PickLANCandidate(a)); });
      b.Children([&] {
        f.c.Column().Gap(0).Align(tk::Align::Start).Children([&] {
          f.c.Text(cand.Name.empty() ? cand.Address : cand.Name).FontSize(13 * f.k).FontWeight(600);
          // Without a name the address is already the main line, so it is not repeated below.
          if (!cand.Name.empty())
            f.c.Text(cand.Address).FontSize(11.5f * f.k).TextColor(f.pal.Muted);
        });
      });
    }
    errLine(f, "candidate");
  });
}

}  // namespace sonavel::ui
