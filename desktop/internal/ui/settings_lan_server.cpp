// The server page: drafts and saves, the editing widgets, the tabs, the
// status card, certificate and token, limits and channels.
#include <algorithm>
#include <charconv>

#include "base/unicode/case.h"
#include "base/utf8.h"
#include "ui/flat_text.h"
#include "ui/icons.h"
#include "ui/lan_fingerprint.h"
#include "ui/lan_strings.h"
#include "ui/lan_trust_view.h"
#include "ui/panel.h"
#include "ui/settings_lan.h"
#include "ui/settings_lan_strings.h"
#include "ui/syscard.h"

namespace sonavel::ui {

namespace {

base::Error errorOf(const base::Result<void>& r) { return r ? base::Error{} : r.error(); }

std::string_view trimView(std::string_view s) {
  const auto sp = [](char ch) {
    return ch == ' ' || ch == '\t' || ch == '\n' || ch == '\r' || ch == '\v' || ch == '\f';
  };
  while (!s.empty() && sp(s.front())) s.remove_prefix(1);
  while (!s.empty() && sp(s.back())) s.remove_suffix(1);
  return s;
}

std::string trimmed(std::string_view s) { return std::string(trimView(s)); }

bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = char(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = char(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

std::vector<std::string> split(std::string_view s, char sep) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    size_t at = s.find(sep, start);
    out.emplace_back(s.substr(start, at == std::string_view::npos ? s.npos : at - start));
    if (at == std::string_view::npos) return out;
    start = at + 1;
  }
}

std::string tr(const strs& s, std::string_view en, std::string_view ru) {
  return std::string(i18n{en, ru}.in(s));
}

}  // namespace

// ---- plain functions ----

std::string lanCleanPath(std::string_view path) {
  std::string p = trimmed(path);
  std::replace(p.begin(), p.end(), '\\', '/');
  while (!p.empty() && p.back() == '/') p.pop_back();
  return p;
}

bool lanBroadFolder(std::string_view path, std::string_view home) {
  const std::string p = lanCleanPath(path);
  if (p.empty() || p == "~" || (p.size() == 2 && p[1] == ':')) return true;
  std::vector<std::string> parts;
  if (p.size() > 2 && p[1] == ':') {
    parts = split(std::string_view(p).substr(std::min<size_t>(3, p.size())), '/');
  } else {
    std::string_view rest = p;
    if (rest.starts_with('/')) rest.remove_prefix(1);
    parts = split(rest, '/');
  }
  const bool homes = equalFold(parts[0], "users") || equalFold(parts[0], "home");
  const std::string h = lanCleanPath(home);
  if (h.empty()) return parts.size() < 3 && homes;
  return equalFold(p, h) || (parts.size() == 1 && homes);
}

std::pair<int64_t, bool> lanParseInt(std::string_view text, int64_t min, int64_t max) {
  std::string_view t = trimView(text);
  if (t.starts_with('+')) {
    t.remove_prefix(1);
    if (t.empty() || t[0] == '-' || t[0] == '+') return {0, false};
  }
  int64_t v = 0;
  auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
  if (t.empty() || ec != std::errc{} || p != t.data() + t.size()) return {0, false};
  return {v, v >= min && v <= max};
}

bool lanListensOnAll(std::string_view address) {
  std::string_view a = trimView(address);
  if (a.empty()) return true;
  if (a.find(':') != a.npos && !a.ends_with(']')) a = a.substr(0, a.rfind(':'));
  while (!a.empty() && (a.front() == '[' || a.front() == ']')) a.remove_prefix(1);
  while (!a.empty() && (a.back() == '[' || a.back() == ']')) a.remove_suffix(1);
  return a.empty() || a == "::" || a == "0.0.0.0" || a == "0:0:0:0:0:0:0:0";
}

std::string lanChannelID(std::string_view name, const std::vector<app::LANServerChannel>& chs) {
  const std::string low = base::unicode::ToLower(name);
  std::string base;
  bool sep = false;
  for (char ch : low) {
    if ((ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9')) {
      if (sep && !base.empty()) base += '-';
      sep = false;
      base += ch;
    } else {
      sep = true;
    }
  }
  while (!base.empty() && base.back() == '-') base.pop_back();
  if (base.empty()) base = "channel";
  auto cut = [&](size_t n) {
    std::string b = base.substr(0, std::min(n, base.size()));
    while (!b.empty() && b.back() == '-') b.pop_back();
    return b;
  };
  auto taken = [&](const std::string& id) {
    return std::any_of(chs.begin(), chs.end(), [&](const auto& c) { return c.ID == id; });
  };
  // Appends rather than joins: GCC 12 misreads the joins at -O3.
  std::string id = "ch_";
  id.append(cut(29));
  for (int n = 2; taken(id); ++n) {
    std::string suffix = "-";
    suffix.append(std::to_string(n));
    id = "ch_";
    id.append(cut(29 - suffix.size()));
    id.append(suffix);
  }
  return id;
}

app::LANServerConfig lanDeepCopy(const app::LANServerConfig& c) {
  app::LANServerConfig out = c;  // lists and channels are values already
  if (c.Limits) out.Limits = std::make_shared<const app::LANServerLimits>(*c.Limits);
  return out;
}

void lanRemoveAt(std::vector<std::string>& list, size_t i, const std::string& item) {
  if (i < list.size() && list[i] == item) list.erase(list.begin() + ptrdiff_t(i));
}

const lanListSpec& lanMusicList() {
  static const lanListSpec s{
      .key = "srv-music",
      .path = true,
      .get = [](const app::LANServerConfig& c) { return c.MusicRoots; },
      .set = [](app::LANServerConfig& c,
                std::vector<std::string> v) { c.MusicRoots = std::move(v); }};
  return s;
}
const lanListSpec& lanOutsideList() {
  static const lanListSpec s{
      .key = "srv-outside",
      .path = true,
      .get = [](const app::LANServerConfig& c) { return c.AllowOutsideSymlinks; },
      .set = [](app::LANServerConfig& c,
                std::vector<std::string> v) { c.AllowOutsideSymlinks = std::move(v); }};
  return s;
}
const lanListSpec& lanHostsList() {
  static const lanListSpec s{
      .key = "srv-hosts",
      .path = false,
      .get = [](const app::LANServerConfig& c) { return c.AllowedHosts; },
      .set = [](app::LANServerConfig& c,
                std::vector<std::string> v) { c.AllowedHosts = std::move(v); }};
  return s;
}

// ---- drafts and saves ----

void lanSettingsView::save(const std::string& key, lanConfigEdit mut) {
  int64_t id = 0;
  {
    std::lock_guard lk(mu);
    id = ++server.nextSave;
    server.saves.push_back({id, mut});
    ++server.pending;
    redraftLocked();
  }
  run(key, [this, id, mut] {
    app::LANServerConfig copy;
    {
      std::lock_guard lk(mu);
      copy = server.ok ? lanDeepCopy(*server.ok) : lanDeepCopy(model().Server.Config);
    }
    mut(copy);
    base::Error err = errorOf(cmd->SetLANServerConfig(copy));
    std::lock_guard lk(mu);
    std::erase_if(server.saves, [&](const lanSave& s) { return s.id == id; });
    if (!err) server.ok = std::make_shared<const app::LANServerConfig>(lanDeepCopy(copy));
    if (--server.pending == 0) {
      server.draft.reset();
      server.ok.reset();
    } else {
      redraftLocked();
    }
    return err;
  });
}

void lanSettingsView::redraftLocked() {
  if (server.saves.empty()) {
    server.draft.reset();
    return;
  }
  app::LANServerConfig d = server.ok ? lanDeepCopy(*server.ok) : lanDeepCopy(model().Server.Config);
  for (const lanSave& s : server.saves) s.mut(d);
  server.draft = std::make_shared<const app::LANServerConfig>(std::move(d));
}

void lanSettingsView::setErr(const std::string& key, base::Error err) {
  if (err)
    errs[key] = std::move(err);
  else
    errs.erase(key);
}

void lanSettingsView::setPicked(const std::string& key, const std::string& value) {
  std::lock_guard lk(mu);
  server.picked[key] = value;
}

std::pair<std::string, bool> lanSettingsView::takePicked(const std::string& key) {
  std::lock_guard lk(mu);
  auto it = server.picked.find(key);
  if (it == server.picked.end()) return {"", false};
  std::string v = std::move(it->second);
  server.picked.erase(it);
  return {std::move(v), true};
}

void lanSettingsView::setCopied(const std::string& key, bool on) {
  std::lock_guard lk(mu);
  server.copied[key] = on;
}

bool lanSettingsView::wasCopied(const std::string& key) {
  std::lock_guard lk(mu);
  auto it = server.copied.find(key);
  return it != server.copied.end() && it->second;
}

app::LANServerConfig lanSettingsView::shownConfig() {
  std::lock_guard lk(mu);
  if (server.draft) return lanDeepCopy(*server.draft);
  return lanDeepCopy(model().Server.Config);
}

// ---- widgets ----

void lanSettingsView::pickBtn(const lanPage& f, const std::string& key, std::string_view label,
                              std::string_view title, app::LANPathKind kind,
                              std::function<void(const std::string&)> onPicked) {
  auto* picker = dynamic_cast<app::LANPathPicker*>(cmd);
  if (picker == nullptr) return;
  f.c.Row("lan-pickrow-" + key).Children([&] {
    tk::El b = textButton(f.c, label, false, f.pal, "lan-pick-" + key)
                   .Label(std::string(label) + ": " + std::string(title));
    if (b.Clicked())
      async([picker, kind, t = std::string(title), onPicked] {
        auto [path, ok] = picker->PickLANPath(kind, t);
        if (ok && !path.empty()) onPicked(path);
      });
  });
}

void lanSettingsView::stringList(const lanPage& f, const lanListSpec& spec,
                                 const std::vector<std::string>& entries) {
  f.c.Column("lan-list-" + spec.key).Gap(4).Children([&] {
    f.c.Text(spec.label).FontSize(12 * f.k).FontWeight(500).TextColor(f.pal.Muted);
    if (entries.empty())
      f.c.Text(tr(f.s, "None", "Нет")).FontSize(12.5f * f.k).TextColor(f.pal.Muted);
    for (size_t i = 0; i < entries.size(); ++i) {
      const std::string& item = entries[i];
      const std::string pos = spec.key + "-" + std::to_string(i);
      f.c.Row("lan-item-" + pos).Gap(6).Align(tk::Align::Center).Children([&] {
        f.c.Text(item).FontSize(13 * f.k).Grow(1).Basis(0).MinWidth(0).Label(item);
        const std::string rmLabel =
            fill(tr(f.s, "Remove {item}", "Удалить {item}"), {"item", item});
        if (iconButton(f.c, "x", rmLabel, f.pal.Muted, f.pal, "lan-rm-" + pos)
                .Label(rmLabel)
                .Clicked()) {
          auto get = spec.get;
          auto set = spec.set;
          save(spec.key, [get, set, i, item](app::LANServerConfig& c) {
            std::vector<std::string> l = get(c);
            lanRemoveAt(l, i, item);
            set(c, std::move(l));
          });
        }
      });
      if (spec.warn) {
        const std::string w = spec.warn(item);
        if (!w.empty()) lanProblem(f, "lan-warn-" + pos, w);
      }
    }
    auto add = [this, key = spec.key, get = spec.get, set = spec.set](const std::string& text) {
      {
        std::lock_guard lk(mu);
        server.tried[key] = text;
      }
      save(key, [get, set, text](app::LANServerConfig& c) {
        std::vector<std::string> l = get(c);
        l.push_back(text);
        set(c, std::move(l));
      });
    };
    if (spec.path && dynamic_cast<app::LANPathPicker*>(cmd) != nullptr) {
      pickBtn(f, spec.key, spec.addLabel, spec.label, 0, add);
      if (!spec.hint.empty()) lanHint(f, spec.hint);
    } else {
      fieldCore(f, spec.key + "-new", spec.newLabel, spec.hint, "",
                {.entry = true, .submit = [add](const std::string& t) {
                   std::string v = trimmed(t);
                   if (!v.empty()) add(v);
                 }});
    }
    listErrLine(f, spec);
  });
}

void lanSettingsView::listErrLine(const lanPage& f, const lanListSpec& spec) {
  base::Error err;
  std::string tried;
  {
    std::lock_guard lk(mu);
    if (auto it = errs.find(spec.key); it != errs.end()) err = it->second;
    if (auto it = server.tried.find(spec.key); it != server.tried.end()) tried = it->second;
  }
  if (spec.path && err && base::Is(err, app::ErrLANValueNotValid) &&
      lanBroadFolder(tried, spec.home)) {
    lanProblem(f, spec.key + "-err",
               tr(f.s, "This folder is very wide. The server shares everything inside it.",
                  "Эта папка слишком широкая. Сервер откроет всё, что в ней лежит."));
    return;
  }
  errLine(f, spec.key);
}

void lanSettingsView::pathField(
    const lanPage& f, const std::string& key, std::string_view label, std::string_view hint,
    const std::string& value, app::LANPathKind kind,
    std::function<void(app::LANServerConfig&, const std::string&)> set) {
  fieldCore(f, key, label, hint, value, {.submit = [this, key, set](const std::string& t) {
              const std::string v = trimmed(t);
              save(key, [set, v](app::LANServerConfig& c) { set(c, v); });
            }});
  pickBtn(f, key, tr(f.s, "Choose…", "Выбрать…"), label, kind,
          [this, key, set](const std::string& p) {
            save(key, [set, p](app::LANServerConfig& c) { set(c, p); });
          });
}

void lanSettingsView::textCfg(const lanPage& f, const std::string& key, std::string_view label,
                              std::string_view hint, const std::string& value,
                              std::function<void(app::LANServerConfig&, const std::string&)> set) {
  fieldCore(f, key, label, hint, value, {.submit = [this, key, set](const std::string& t) {
              const std::string v = trimmed(t);
              {
                std::lock_guard lk(mu);
                setErr(key, v.empty() ? base::Error(app::ErrLANValueNotValid) : base::Error{});
              }
              if (v.empty()) return;
              save(key, [set, v](app::LANServerConfig& c) { set(c, v); });
            }});
}

void lanSettingsView::numField(const lanPage& f, const std::string& key, std::string_view label,
                               std::string_view hint, int64_t value, int64_t min, int64_t max,
                               std::function<void(app::LANServerConfig&, int64_t)> set) {
  fieldCore(f, key, label, hint, std::to_string(value),
            {.submit = [this, key, min, max, set](const std::string& t) {
              auto [n, ok] = lanParseInt(t, min, max);
              {
                std::lock_guard lk(mu);
                setErr(key, ok ? base::Error{} : base::Error(app::ErrLANValueNotValid));
              }
              if (!ok) return;
              save(key, [set, n](app::LANServerConfig& c) { set(c, n); });
            }});
}

// ---- the page ----

void lanSettingsView::serverBody(const lanPage& f) {
  const app::LANServerSettings ss = model().Server;
  app::LANServerConfig cfg;
  {
    std::lock_guard lk(mu);
    invalidate = redraw;
  }
  cfg = shownConfig();
  checkFn(f, "srv-enabled", tr(f.s, "Server mode", "Режим сервера"),
          tr(f.s, "Share the music folders of this computer on the local network. Off by default.",
             "Открыть музыкальные папки этого компьютера в локальной сети. По умолчанию "
             "выключено."),
          ss.Enabled, false, [this](bool on) {
            run("srv-enabled", [this, on] { return errorOf(cmd->SetLANServerEnabled(on)); });
          });
  statusCard(f, ss);
  if (!ss.SaveError.empty()) lanProblem(f, "lan-save-err", lanSaveErrorText(f.s, ss.SaveError));
  exposureWarnings(f, ss, cfg);
  if (ss.Status.State == "starting" || pending())
    f.c.RequestFrameAfter(std::chrono::milliseconds(250));
  else if (ss.Status.State == "running")
    f.c.RequestFrameAfter(std::chrono::seconds(1));
  f.c.Box().Height(1).Background(f.pal.Sep).Role(tk::Role::Separator);
  const bool tools = dynamic_cast<app::LANPathPicker*>(cmd) != nullptr;
  if (server.tab > 4 || server.tab < 0 || (server.tab == 4 && !tools)) server.tab = 0;
  std::vector<std::string> labels = {tr(f.s, "Library", "Фонотека"), tr(f.s, "Network", "Сеть"),
                                     tr(f.s, "Security", "Безопасность"),
                                     tr(f.s, "Channels", "Каналы")};
  if (tools) labels.push_back(tr(f.s, "Tools", "Инструменты"));
  lanSeg(f, "srv-tab", tr(f.s, "Server pages", "Страницы сервера"), labels, server.tab,
         [this](int i) { server.tab = i; });
  switch (server.tab) {
    case 0:
      return libraryTab(f, ss, cfg);
    case 1:
      return networkTab(f, cfg);
    case 2:
      return securityTab(f, ss, cfg);
    case 3:
      return channels(f, cfg);
    default:
      return toolsTab(f, ss);
  }
}

void lanSettingsView::advanced(const lanPage& f, int n, const std::function<void()>& body) {
  f.c.Box().Height(1).Background(f.pal.Sep).Role(tk::Role::Separator);
  const bool open = server.adv[size_t(n)];
  tk::El h = f.c.Button("lan-adv-" + std::to_string(n))
                 .Label(tr(f.s, "Advanced server settings", "Дополнительные настройки сервера"))
                 .Expanded(open)
                 .AsRow()
                 .Gap(6)
                 .Radius(6)
                 .Padding(4, 6)
                 .Align(tk::Align::Center)
                 .Justify(tk::Justify::Start);
  if (h.Hovered() || h.Focused()) h.Background(f.pal.Hover);
  if (h.Clicked()) {
    server.adv[size_t(n)] = !open;
    f.c.RequestFrame();
  }
  h.Children([&] {
    f.c.Icon(icon(open ? "down" : "right", 1.8f), 14 * f.k).Tint(f.pal.Muted).Shrink(0);
    f.c.Text(tr(f.s, "Advanced", "Дополнительно")).FontSize(14 * f.k).FontWeight(650);
  });
  if (open) f.c.Column("lan-adv-body-" + std::to_string(n)).Gap(10).Children(body);
}

void lanSettingsView::libraryTab(const lanPage& f, const app::LANServerSettings& ss,
                                 const app::LANServerConfig& cfg) {
  fieldCore(f, "srv-name", tr(f.s, "Server name", "Имя сервера"),
            tr(f.s, "Clients show this name.", "Клиенты показывают это имя."), cfg.ServerName,
            {.submit = [this](const std::string& t) {
              const std::string v = trimmed(t);
              const size_t n = base::utf8::RuneCount(v);
              const bool bad = n < 1 || n > 80;
              {
                std::lock_guard lk(mu);
                setErr("srv-name", bad ? base::Error(app::ErrLANValueNotValid) : base::Error{});
              }
              if (!bad) save("srv-name", [v](app::LANServerConfig& c) { c.ServerName = v; });
            }});
  const std::string wide =
      tr(f.s, "This folder is very wide. The server shares everything inside it.",
         "Эта папка слишком широкая. Сервер откроет всё, что в ней лежит.");
  lanListSpec music = lanMusicList();
  music.label = tr(f.s, "Music folders", "Папки с музыкой");
  music.newLabel = tr(f.s, "New music folder", "Новая папка с музыкой");
  music.addLabel = tr(f.s, "Add music folder…", "Добавить папку с музыкой…");
  music.home = ss.HomeDir;
  music.warn = [home = ss.HomeDir, wide](const std::string& e) {
    return lanBroadFolder(e, home) ? wide : std::string();
  };
  stringList(f, music, cfg.MusicRoots);
  pathField(f, "srv-db", tr(f.s, "MPD database", "База данных MPD"), "", cfg.MPDDatabase, 1,
            [](app::LANServerConfig& c, const std::string& p) { c.MPDDatabase = p; });
  f.c.Text(tracksCount(f.s, ss.Status.TrackCount) + " · " + lanIndexText(f.s, ss.Status.IndexState))
      .FontSize(12.5f * f.k)
      .TextColor(f.pal.Muted);
  pathField(f, "srv-playlists", tr(f.s, "Playlists folder", "Папка плейлистов"), "",
            cfg.MPDPlaylists, 0,
            [](app::LANServerConfig& c, const std::string& p) { c.MPDPlaylists = p; });
  rebuildRow(f, ss);
  advanced(f, 0, [&] {
    mpdConf(f, ss, cfg);
    checkFn(f, "srv-legacytag",
            tr(f.s, "Repair old Windows-1251 tags", "Исправлять старые теги Windows-1251"),
            tr(f.s,
               "Old Russian MP3 tags show as «Àãàòà». The server shows them as Cyrillic. Turn it "
               "off if Latin names change by mistake.",
               "Старые русские теги MP3 выглядят как «Àãàòà». Сервер показывает их кириллицей. "
               "Выключите, если латинские названия меняются по ошибке."),
            !cfg.LegacyTagRepairOff, false, [this](bool on) {
              save("srv-legacytag", [on](app::LANServerConfig& c) { c.LegacyTagRepairOff = !on; });
            });
    lanListSpec outside = lanOutsideList();
    outside.label = tr(f.s, "Extra allowed folders", "Дополнительные разрешённые папки");
    outside.hint = tr(f.s, "Symbolic links may lead to these folders. Empty by default.",
                      "Символические ссылки могут вести в эти папки. По умолчанию пусто.");
    outside.newLabel = tr(f.s, "New allowed folder", "Новая разрешённая папка");
    outside.addLabel = tr(f.s, "Add allowed folder…", "Добавить разрешённую папку…");
    outside.home = ss.HomeDir;
    stringList(f, outside, cfg.AllowOutsideSymlinks);
  });
}

void lanSettingsView::networkTab(const lanPage& f, const app::LANServerConfig& cfg) {
  textCfg(f, "srv-listen", tr(f.s, "Address and port", "Адрес и порт"),
          tr(f.s, "Host and port of the HTTPS listener. Default 0.0.0.0:8443.",
             "Адрес и порт HTTPS. По умолчанию 0.0.0.0:8443."),
          cfg.Listen, [](app::LANServerConfig& c, const std::string& v) { c.Listen = v; });
  checkFn(f, "srv-http", tr(f.s, "Allow plain HTTP", "Разрешить обычный HTTP"), "",
          !cfg.ListenHTTP.empty(), false, [this](bool on) {
            save("srv-http",
                 [on](app::LANServerConfig& c) { c.ListenHTTP = on ? "0.0.0.0:8080" : ""; });
          });
  if (!cfg.ListenHTTP.empty()) {
    lanProblem(f, "lan-http-warn",
               tr(f.s, "Connection not encrypted. Use it only on a network that you trust.",
                  "Соединение не зашифровано. Включайте только в доверенной сети."));
    textCfg(f, "srv-httpaddr", tr(f.s, "Plain HTTP address and port", "Адрес и порт обычного HTTP"),
            "", cfg.ListenHTTP,
            [](app::LANServerConfig& c, const std::string& v) { c.ListenHTTP = v; });
  }
  checkFn(f, "srv-mdns", tr(f.s, "Announce on mDNS", "Объявлять через mDNS"),
          tr(f.s, "Clients on the local network find the server by name.",
             "Клиенты в локальной сети находят сервер по имени."),
          cfg.MDNSAnnounce, false, [this](bool on) {
            save("srv-mdns", [on](app::LANServerConfig& c) { c.MDNSAnnounce = on; });
          });
  advanced(f, 1, [&] {
    numField(f, "srv-maxconn", tr(f.s, "Maximum connections", "Максимум соединений"),
             tr(f.s, "A whole number from 1 to 100000.", "Целое число от 1 до 100000."),
             cfg.MaxConnections == 0 ? 20000 : cfg.MaxConnections, 1, 100000,
             [](app::LANServerConfig& c, int64_t n) { c.MaxConnections = int(n); });
    lanListSpec hosts = lanHostsList();
    hosts.label = tr(f.s, "Allowed host names", "Разрешённые имена хостов");
    hosts.hint = tr(f.s,
                    "Used only for plain HTTP with no access token. Empty: clients must use the IP "
                    "address. Add the DNS names that clients use.",
                    "Действует только для обычного HTTP без токена доступа. Пусто: клиенты должны "
                    "использовать IP-адрес. Добавьте DNS-имена, которые используют клиенты.");
    hosts.newLabel = tr(f.s, "New allowed host", "Новый разрешённый хост");
    stringList(f, hosts, cfg.AllowedHosts);
  });
}

void lanSettingsView::securityTab(const lanPage& f, const app::LANServerSettings& ss,
                                  const app::LANServerConfig& cfg) {
  certificate(f, ss, cfg);
  serverToken(f, ss);
  advanced(f, 2, [&] { limits(f, cfg); });
}

void lanSettingsView::toolsTab(const lanPage& f, const app::LANServerSettings& ss) {
  auto* picker = dynamic_cast<app::LANPathPicker*>(cmd);
  if (picker == nullptr) return;
  f.c.Column("lan-export").Gap(4).Children([&] {
    lanHint(f,
            tr(f.s, "Writes sonavel-server.toml for a headless install. The file holds no secret.",
               "Записывает sonavel-server.toml для установки без окна. В файле нет секретов."));
    f.c.Row().Gap(10).Align(tk::Align::Center).Children([&] {
      if (textButton(f.c, tr(f.s, "Export config…", "Экспортировать настройки…"), false, f.pal,
                     "lan-export-btn")
              .Clicked()) {
        setCopied("export", false);
        async([this, picker] {
          auto [path, ok] = picker->PickLANPath(2, "sonavel-server.toml");
          if (!ok || path.empty()) return;
          run("srv-export", [this, path] {
            base::Error err = errorOf(cmd->ExportLANServerConfig(path));
            setCopied("export", !err);
            return err;
          });
        });
      }
      if (wasCopied("export"))
        f.c.Text(tr(f.s, "The config file was written.", "Файл настроек записан."))
            .FontSize(12.5f * f.k)
            .TextColor(f.pal.Muted);
    });
    errLine(f, "srv-export");
  });
  serverConnRow(f, ss);
}

void lanSettingsView::exposureWarnings(const lanPage& f, const app::LANServerSettings& ss,
                                       const app::LANServerConfig& cfg) {
  if (!ss.Enabled) return;
  if (!ss.TokenOn)
    lanProblem(f, "lan-warn-notoken",
               tr(f.s, "Anyone on the network can read this library.",
                  "Любой в сети может прочитать эту фонотеку."));
  if (lanListensOnAll(cfg.Listen) || (!cfg.ListenHTTP.empty() && lanListensOnAll(cfg.ListenHTTP)))
    lanProblem(f, "lan-warn-allif",
               tr(f.s, "The server listens on all network interfaces.",
                  "Сервер слушает все сетевые интерфейсы."));
}

void lanSettingsView::mpdConf(const lanPage& f, const app::LANServerSettings& ss,
                              const app::LANServerConfig& cfg) {
  const std::string label = tr(f.s, "MPD config file", "Файл настроек MPD");
  fieldCore(
      f, "srv-mpdconf", label,
      tr(f.s, "Optional. Sonavel reads the music folder, the database, and the playlists from it.",
         "Необязательно. Sonavel берёт из него папку с музыкой, базу данных и плейлисты."),
      cfg.MPDConf, {.entry = true});
  const std::string text = trimmed(field("srv-mpdconf").val);
  f.c.Row("lan-mpdconf-row").Gap(8).Wrap().Children([&] {
    pickBtn(f, "srv-mpdconf", tr(f.s, "Choose…", "Выбрать…"), label, 1,
            [this](const std::string& p) { setPicked("srv-mpdconf", p); });
    if (textButton(f.c, tr(f.s, "Read", "Прочитать"), false, f.pal, "lan-mpdconf-read")
            .Disabled(text.empty())
            .Clicked())
      run("srv-mpdconf-read", [this, text] { return errorOf(cmd->ReadLANMPDConf(text)); });
  });
  errLine(f, "srv-mpdconf-read");
  const app::LANMPDPaths& found = ss.MPDConfFound;
  if (!found.Error.empty()) lanProblem(f, "lan-mpd-err", lanMPDErrorText(f.s, found.Error));
  if (!found.Read) return;
  f.c.Column("lan-mpd-found").Gap(2).Children([&] {
    auto line = [&](std::string_view en, std::string_view ru, const std::string& p) {
      if (!p.empty()) f.c.Text(fill(tr(f.s, en, ru), {"p", p})).FontSize(12.5f * f.k).Lines(0);
    };
    line("Music folder: {p}", "Папка с музыкой: {p}", found.MusicDirectory);
    line("Database: {p}", "База данных: {p}", found.Database);
    line("Playlists: {p}", "Плейлисты: {p}", found.Playlists);
    f.c.Row().Children([&] {
      if (textButton(f.c, tr(f.s, "Use these paths", "Использовать эти пути"), false, f.pal,
                     "lan-mpd-use")
              .Clicked()) {
        const std::string conf = trimmed(field("srv-mpdconf").val);
        save("srv-mpdconf", [conf, found](app::LANServerConfig& c) {
          c.MPDConf = conf;
          if (!found.MusicDirectory.empty()) c.MusicRoots = {found.MusicDirectory};
          if (!found.Database.empty()) c.MPDDatabase = found.Database;
          if (!found.Playlists.empty()) c.MPDPlaylists = found.Playlists;
        });
      }
    });
  });
}

// ---- status card and rebuild ----

void lanSettingsView::statusCard(const lanPage& f, const app::LANServerSettings& ss) {
  const app::LANServerStatus& st = ss.Status;
  f.c.Column("lan-status")
      .Gap(3)
      .Padding(12)
      .Radius(10)
      .Background(f.pal.Surface)
      .Border(1, f.pal.Hairline)
      .Children([&] {
        std::string title, ic;
        if (st.State == "running") {
          title = tr(f.s, "Running", "Работает");
          ic = "check";
        } else if (st.State == "starting") {
          title = tr(f.s, "Starting…", "Запуск…");
          ic = "clock";
        } else if (st.State == "error") {
          title = tr(f.s, "Not running", "Не работает");
          ic = "warn";
        } else {
          title = tr(f.s, "Stopped", "Остановлен");
          ic = "stop";
        }
        const Color col = st.State == "error" ? f.pal.Danger : f.pal.Text;
        f.c.Row().Gap(6).Align(tk::Align::Center).Children([&] {
          f.c.Icon(icon(ic, 1.8f), 15 * f.k).Tint(col).Shrink(0);
          f.c.Text(title).FontWeight(650).TextColor(col).Label(title);
        });
        if (!st.ListenAddr.empty())
          f.c.Text(fill(tr(f.s, "Listening on {addr}", "Слушает {addr}"), {"addr", st.ListenAddr}))
              .FontSize(13 * f.k);
        if (st.State == "running") {
          f.c.Text(lanIndexText(f.s, st.IndexState)).FontSize(13 * f.k);
          f.c.Text(tracksCount(f.s, st.TrackCount)).FontSize(13 * f.k);
          f.c.Text(lanClientsText(f.s, st.Clients, st.Streams)).FontSize(13 * f.k);
          f.c.Text(st.Limits ? tr(f.s, "Client limits on", "Лимиты клиентов включены")
                             : tr(f.s, "Client limits off", "Лимиты клиентов выключены"))
              .FontSize(13 * f.k);
        }
        if (st.State == "error" || (st.State == "running" && !st.Error.empty()))
          lanProblem(f, "lan-status-err",
                     st.Error == "index" ? lanIndexCodeText(f.s, st.IndexError)
                                         : lanServerStatusError(f.s, st.Error));
      });
}

void lanSettingsView::rebuildRow(const lanPage& f, const app::LANServerSettings& ss) {
  const app::LANServerStatus& st = ss.Status;
  const bool rebuilding = st.IndexState == "rebuilding";
  f.c.Column("lan-rebuild").Gap(3).Children([&] {
    f.c.Row().Gap(10).Align(tk::Align::Center).Children([&] {
      if (textButton(f.c, tr(f.s, "Rebuild index", "Перестроить индекс"), false, f.pal,
                     "lan-rebuild-btn")
              .Disabled(rebuilding)
              .Clicked() &&
          !rebuilding)
        run("srv-rebuild", [this] { return errorOf(cmd->RebuildLANIndex()); });
      if (rebuilding)
        f.c.Text(lanIndexText(f.s, "rebuilding")).FontSize(12.5f * f.k).TextColor(f.pal.Muted);
    });
    if (st.RebuildSeq != 0 && !rebuilding) {
      if (st.LastRebuildOK) {
        f.c.Text(tr(f.s, "The last rebuild finished.", "Последнее перестроение завершено."))
            .FontSize(12 * f.k)
            .TextColor(f.pal.Muted);
      } else {
        lanProblem(f, "lan-rebuild-bad",
                   tr(f.s, "The last rebuild failed.", "Последнее перестроение не удалось."));
        if (!st.IndexError.empty())
          lanProblem(f, "lan-rebuild-why", lanIndexCodeText(f.s, st.IndexError));
      }
    }
    errLine(f, "srv-rebuild");
  });
}

// ---- certificate and token ----

void lanSettingsView::certificate(const lanPage& f, const app::LANServerSettings& ss,
                                  const app::LANServerConfig& cfg) {
  const std::string title = ss.SelfSigned
                                ? tr(f.s, "Self-signed certificate", "Самоподписанный сертификат")
                                : tr(f.s, "Certificate files", "Файлы сертификата");
  f.c.Column("lan-cert").Gap(4).Children([&] {
    f.c.Text(tr(f.s, "Certificate", "Сертификат"))
        .FontSize(12 * f.k)
        .FontWeight(500)
        .TextColor(f.pal.Muted);
    f.c.Row().Gap(6).Align(tk::Align::Center).Children([&] {
      f.c.Icon(icon("lock", 1.8f), 14 * f.k).Tint(f.pal.Text).Shrink(0);
      f.c.Text(title).FontWeight(600).Label(title);
    });
    if (!ss.Fingerprint.empty()) {
      const std::string cap = tr(f.s, "SHA-256 fingerprint", "Отпечаток SHA-256");
      f.c.Text(cap).FontSize(11.5f * f.k).FontWeight(600).TextColor(f.pal.Muted);
      lanFingerprintView(f.c, "lan-srv-fp", ss.Fingerprint, cap, 12 * f.k, f.pal.Text);
    }
    f.c.Row("lan-cert-btns").Gap(8).Wrap().Children([&] {
      if (!ss.Fingerprint.empty() &&
          textButton(f.c, tr(f.s, "Copy fingerprint", "Копировать отпечаток"), false, f.pal,
                     "lan-fp-copy")
              .Clicked()) {
        setCopied("fp", false);
        run("srv-cert", [this] {
          base::Error err = errorOf(cmd->CopyLANServerFingerprint());
          if (!err) setCopied("fp", true);
          return err;
        });
      }
      if (textButton(f.c, tr(f.s, "Make self-signed", "Создать самоподписанный"), false, f.pal,
                     "lan-self")
              .Clicked())
        run("srv-cert", [this] { return errorOf(cmd->MakeLANSelfSigned()); });
      if (wasCopied("fp"))
        f.c.Text(tr(f.s, "Copied", "Скопировано")).FontSize(12.5f * f.k).TextColor(f.pal.Muted);
    });
    errLine(f, "srv-cert");
  });
  const std::string certLabel = tr(f.s, "Certificate file", "Файл сертификата");
  const std::string keyLabel = tr(f.s, "Key file", "Файл ключа");
  fieldCore(f, "srv-cert-file", certLabel, "", cfg.TLSCert, {.entry = true});
  pickBtn(f, "srv-cert-file", tr(f.s, "Choose…", "Выбрать…"), certLabel, 1,
          [this](const std::string& p) { setPicked("srv-cert-file", p); });
  fieldCore(f, "srv-key-file", keyLabel,
            tr(f.s, "Sonavel keeps only the path of a key file that you choose.",
               "Sonavel хранит только путь к выбранному файлу ключа."),
            cfg.TLSKey, {.entry = true});
  pickBtn(f, "srv-key-file", tr(f.s, "Choose…", "Выбрать…"), keyLabel, 1,
          [this](const std::string& p) { setPicked("srv-key-file", p); });
  f.c.Row("lan-files-row").Children([&] {
    if (textButton(f.c, tr(f.s, "Use these files", "Использовать эти файлы"), false, f.pal,
                   "lan-files-use")
            .Clicked()) {
      const std::string cert = trimmed(field("srv-cert-file").val);
      const std::string key = trimmed(field("srv-key-file").val);
      const bool bad = cert.empty() || key.empty();
      {
        std::lock_guard lk(mu);
        setErr("srv-files", bad ? base::Error(app::ErrLANValueNotValid) : base::Error{});
      }
      if (!bad)
        save("srv-files", [cert, key](app::LANServerConfig& c) {
          c.TLSCert = cert;
          c.TLSKey = key;
        });
    }
  });
  errLine(f, "srv-files");
}

void lanSettingsView::serverToken(const lanPage& f, const app::LANServerSettings& ss) {
  const std::string title = ss.TokenOn ? tr(f.s, "Access token is on", "Токен доступа включён")
                                       : tr(f.s, "Access token is off", "Токен доступа выключен");
  auto tokenCmd = [this](base::Result<void> (app::LANSettingsCommands::*m)()) {
    run("srv-token", [this, m] { return errorOf((cmd->*m)()); });
  };
  // A question opens under the button that asked: its Cancel takes the
  // focus as it opens (once, so that Tab goes on to the answer that
  // confirms), and the button the focus back as it closes; "Generate token"
  // takes it when a removed token took that button away.
  server.tokenFocus.Frame(f.c, "lan-stoken", [this, on = ss.TokenOn] {
    const char* asked = !on                    ? ""
                        : server.confirmReset  ? "lan-tok-cancel"
                        : server.confirmRemove ? "lan-tok-rmcancel"
                                               : "";
    return focusHandOver::View{.shown = asked, .first = asked, .fallback = "lan-tok-gen"};
  });
  f.c.Column("lan-stoken").Gap(4).Children([&] {
    f.c.Text(tr(f.s, "Access token", "Токен доступа"))
        .FontSize(12 * f.k)
        .FontWeight(500)
        .TextColor(f.pal.Muted);
    f.c.Text(title).FontWeight(600).Label(title);
    lanHint(f, tr(f.s,
                  "Clients must send the token. Sonavel keeps it in the system secret store and "
                  "never shows it.",
                  "Клиенты должны передавать токен. Sonavel хранит его в системном хранилище "
                  "секретов и не показывает."));
    f.c.Row("lan-stoken-btns").Gap(8).Wrap().Children([&] {
      if (!ss.TokenOn) {
        if (textButton(f.c, tr(f.s, "Generate token", "Создать токен"), true, f.pal, "lan-tok-gen")
                .Clicked())
          tokenCmd(&app::LANSettingsCommands::GenerateLANServerToken);
        return;
      }
      if (textButton(f.c, tr(f.s, "Copy token", "Копировать токен"), false, f.pal, "lan-tok-copy")
              .Clicked()) {
        setCopied("token", false);
        run("srv-token", [this] {
          base::Error err = errorOf(cmd->CopyLANServerToken());
          if (!err) setCopied("token", true);
          return err;
        });
      }
      if (textButton(f.c, tr(f.s, "Reset token", "Сбросить токен"), false, f.pal, "lan-tok-reset")
              .Clicked()) {
        server.confirmReset = true;
        server.confirmRemove = false;
      }
      if (textButton(f.c, tr(f.s, "Remove token", "Удалить токен"), false, f.pal, "lan-tok-remove")
              .Clicked()) {
        server.confirmRemove = true;
        server.confirmReset = false;
      }
      if (wasCopied("token"))
        f.c.Text(tr(f.s, "Copied", "Скопировано")).FontSize(12.5f * f.k).TextColor(f.pal.Muted);
    });
    auto confirm = [&](bool& flag, std::string_view warnKey, std::string_view warn,
                       std::string_view rowKey, std::string_view cancelKey, std::string_view yesKey,
                       const std::string& yes,
                       base::Result<void> (app::LANSettingsCommands::*m)()) {
      lanProblem(f, warnKey, warn);
      f.c.Row(rowKey).Gap(8).Wrap().Children([&] {
        tk::El cancel = textButton(f.c, tr(f.s, "Cancel", "Отмена"), false, f.pal, cancelKey);
        // The focus lands on Cancel: a screen reader says what it answers.
        cancel.GetNode().access.description = std::string(warn);
        if (cancel.Clicked()) flag = false;
        if (textButton(f.c, yes, true, f.pal, yesKey).Clicked()) {
          flag = false;
          tokenCmd(m);
        }
      });
    };
    if (server.confirmReset && ss.TokenOn)
      confirm(server.confirmReset, "lan-tok-warn",
              tr(f.s, "Clients need the new token after a reset.",
                 "После сброса клиентам нужен новый токен."),
              "lan-tok-confirm", "lan-tok-cancel", "lan-tok-resetnow",
              tr(f.s, "Reset now", "Сбросить сейчас"),
              &app::LANSettingsCommands::ResetLANServerToken);
    if (server.confirmRemove && ss.TokenOn)
      confirm(server.confirmRemove, "lan-tok-rmwarn",
              tr(f.s, "Clients can read the library with no token after this.",
                 "После этого клиенты смогут читать фонотеку без токена."),
              "lan-tok-rmconfirm", "lan-tok-rmcancel", "lan-tok-rmnow",
              tr(f.s, "Remove now", "Удалить сейчас"),
              &app::LANSettingsCommands::RemoveLANServerToken);
    errLine(f, "srv-token");
  });
}

// ---- limits ----

void lanSettingsView::limits(const lanPage& f, const app::LANServerConfig& cfg) {
  checkFn(f, "srv-limits", tr(f.s, "Per-client limits", "Лимиты на клиента"),
          tr(f.s,
             "Off by default. The example values are 20 requests per second and 4 parallel audio "
             "streams.",
             "По умолчанию выключено. Пример: 20 запросов в секунду и 4 параллельных "
             "аудиопотока."),
          cfg.Limits != nullptr, false, [this](bool on) {
            save("srv-limits", [on](app::LANServerConfig& c) {
              if (on)
                c.Limits = std::make_shared<const app::LANServerLimits>(
                    app::LANServerLimits{.RequestsPerSecond = 20, .ParallelAudio = 4});
              else
                c.Limits.reset();
            });
          });
  if (!cfg.Limits) return;
  numField(f, "srv-rps", tr(f.s, "Requests per second", "Запросов в секунду"),
           tr(f.s, "1 to 1000", "От 1 до 1000"), cfg.Limits->RequestsPerSecond, 1, 1000,
           [](app::LANServerConfig& c, int64_t n) {
             app::LANServerLimits l = c.Limits ? *c.Limits : app::LANServerLimits{20, 4};
             l.RequestsPerSecond = int(n);
             c.Limits = std::make_shared<const app::LANServerLimits>(l);
           });
  numField(f, "srv-parallel", tr(f.s, "Parallel audio streams", "Параллельных аудиопотоков"),
           tr(f.s, "1 to 64", "От 1 до 64"), cfg.Limits->ParallelAudio, 1, 64,
           [](app::LANServerConfig& c, int64_t n) {
             app::LANServerLimits l = c.Limits ? *c.Limits : app::LANServerLimits{20, 4};
             l.ParallelAudio = int(n);
             c.Limits = std::make_shared<const app::LANServerLimits>(l);
           });
}

// ---- channels ----

void lanSettingsView::closeChannelEditor() {
  server.ch = {};
  for (const char* k : {"ch-name", "ch-desc", "ch-value"}) {
    lanFieldState& st = field(k);
    st.val.clear();
    st.prev.clear();
    st.lastSnap.clear();
    st.inited = false;
  }
}

void lanSettingsView::channels(const lanPage& f, const app::LANServerConfig& cfg) {
  f.c.Column("lan-channels").Gap(6).Children([&] {
    lanHint(f,
            tr(f.s, "A channel plays a folder, a playlist, or a search as a shared radio program.",
               "Канал воспроизводит папку, плейлист или поиск как общую радиопрограмму."));
    for (size_t i = 0; i < cfg.Channels.size(); ++i) {
      const app::LANServerChannel& ch = cfg.Channels[i];
      const std::string n = std::to_string(i);
      f.c.Row("lan-ch-" + n)
          .Gap(6)
          .Align(tk::Align::Center)
          .Padding(8, 10)
          .Radius(8)
          .Background(f.pal.Field)
          .Children([&] {
            f.c.Column().Gap(1).Grow(1).Shrink(1).MinWidth(0).Children([&] {
              f.c.Text(ch.Name).FontWeight(600).Label(ch.Name);
              f.c.Text(channelSummary(f.s, ch)).FontSize(12 * f.k).TextColor(f.pal.Muted);
            });
            if (textButton(f.c, tr(f.s, "Edit", "Изменить"), false, f.pal, "lan-ch-edit-" + n)
                    .Label(fill(tr(f.s, "Edit channel {n}", "Изменить канал {n}"), {"n", ch.Name}))
                    .Clicked())
              openChannel(int(i), cfg);
            const std::string rm =
                fill(tr(f.s, "Remove channel {n}", "Удалить канал {n}"), {"n", ch.Name});
            if (iconButton(f.c, "x", rm, f.pal.Muted, f.pal, "lan-ch-rm-" + n)
                    .Label(rm)
                    .Clicked()) {
              // By identifier: an earlier refused edit may have moved it.
              save("srv-channels", [id = ch.ID](app::LANServerConfig& c) {
                std::erase_if(c.Channels, [&](const auto& x) { return x.ID == id; });
              });
              closeChannelEditor();
            }
          });
    }
    if (server.ch.open) {
      channelEditor(f, cfg);
    } else if (textButton(f.c, tr(f.s, "Add channel", "Добавить канал"), false, f.pal, "lan-ch-add")
                   .Clicked()) {
      openChannel(-1, cfg);
    }
    errLine(f, "srv-channels");
  });
}

void lanSettingsView::openChannel(int idx, const app::LANServerConfig& cfg) {
  lanChannelEdit e{.open = true, .idx = idx};
  std::string name, desc, value;
  if (idx >= 0 && size_t(idx) < cfg.Channels.size()) {
    const app::LANServerChannel& ch = cfg.Channels[size_t(idx)];
    e.id = ch.ID;
    e.shuffle = ch.Shuffle;
    name = ch.Name;
    desc = ch.Description;
    if (!ch.Playlist.empty()) {
      e.kind = 1;
      value = ch.Playlist;
    } else if (!ch.Search.empty()) {
      e.kind = 2;
      value = ch.Search;
    } else {
      value = ch.Folder;
    }
    e.mode = ch.Mode == "icy" ? 1 : 0;
  }
  server.ch = e;
  auto setField = [&](const char* k, const std::string& v) {
    lanFieldState& st = field(k);
    st.val = st.prev = st.lastSnap = v;
    st.inited = true;
    st.dirty = false;
  };
  setField("ch-name", name);
  setField("ch-desc", desc);
  setField("ch-value", value);
}

void lanSettingsView::channelEditor(const lanPage& f, const app::LANServerConfig& cfg) {
  (void)cfg;
  lanChannelEdit& e = server.ch;
  f.c.Column("lan-ch-editor")
      .Gap(8)
      .Padding(12)
      .Radius(10)
      .Background(f.pal.Surface)
      .Border(1, f.pal.Hairline)
      .Children([&] {
        fieldCore(f, "ch-name", tr(f.s, "Channel name", "Название канала"), "",
                  field("ch-name").lastSnap, {.entry = true});
        fieldCore(f, "ch-desc", tr(f.s, "Description", "Описание"), "", field("ch-desc").lastSnap,
                  {.entry = true});
        f.c.Text(tr(f.s, "Source", "Источник"))
            .FontSize(12 * f.k)
            .FontWeight(500)
            .TextColor(f.pal.Muted);
        lanSeg(f, "kind", tr(f.s, "Source", "Источник"),
               {tr(f.s, "Folder", "Папка"), tr(f.s, "Playlist", "Плейлист"),
                tr(f.s, "Search", "Поиск")},
               e.kind, [&](int i) { e.kind = i; });
        fieldCore(
            f, "ch-value", tr(f.s, "Source value", "Значение источника"),
            tr(f.s, "A folder inside the music folders, an .m3u file name, or a search query.",
               "Папка внутри папок с музыкой, имя файла .m3u или поисковый запрос."),
            field("ch-value").lastSnap, {.entry = true});
        f.c.Text(tr(f.s, "Mode", "Режим"))
            .FontSize(12 * f.k)
            .FontWeight(500)
            .TextColor(f.pal.Muted);
        lanSeg(f, "mode", tr(f.s, "Mode", "Режим"),
               {tr(f.s, "Schedule", "Расписание"), tr(f.s, "ICY relay", "ICY-ретрансляция")},
               e.mode, [&](int i) { e.mode = i; });
        if (e.mode == 1)
          lanHint(
              f, tr(f.s,
                    "The relay streams MP3 frames. Every file of the channel must be MP3 with the "
                    "same sample rate and channel count. The server refuses the channel otherwise.",
                    "Ретрансляция передаёт кадры MP3. Все файлы канала должны быть MP3 с одной "
                    "частотой дискретизации и одним числом каналов. Иначе сервер отклонит канал."));
        bool sh = e.shuffle;
        if (f.c.Checkbox("lan-ch-shuffle", sh, tr(f.s, "Shuffle", "Перемешивать"))
                .FontSize(13 * f.k)
                .Changed())
          e.shuffle = sh;
        if (e.bad)
          lanProblem(f, "lan-ch-bad",
                     tr(f.s, "Enter a name and a source value.",
                        "Введите название и значение источника."));
        f.c.Row().Gap(8).Children([&] {
          if (textButton(f.c, tr(f.s, "Cancel", "Отмена"), false, f.pal, "lan-ch-cancel")
                  .Clicked()) {
            closeChannelEditor();
            return;
          }
          if (textButton(f.c, tr(f.s, "Save channel", "Сохранить канал"), true, f.pal,
                         "lan-ch-save")
                  .Clicked())
            commitChannel();
        });
      });
}

void lanSettingsView::commitChannel() {
  lanChannelEdit e = server.ch;
  const std::string name = trimmed(field("ch-name").val);
  const std::string value = trimmed(field("ch-value").val);
  if (name.empty() || value.empty()) {
    server.ch.bad = true;
    return;
  }
  app::LANServerChannel ch{.ID = e.id,
                           .Name = name,
                           .Description = trimmed(field("ch-desc").val),
                           .Mode = e.mode == 1 ? "icy" : "schedule",
                           .Shuffle = e.shuffle};
  if (e.kind == 1)
    ch.Playlist = value;
  else if (e.kind == 2)
    ch.Search = value;
  else
    ch.Folder = value;
  // An edit finds its channel by identifier; one that is gone by then (an
  // earlier refused or concurrent edit) is added as new.
  save("srv-channels", [ch](app::LANServerConfig& c) mutable {
    if (!ch.ID.empty()) {
      for (app::LANServerChannel& x : c.Channels) {
        if (x.ID == ch.ID) {
          x = ch;
          return;
        }
      }
    }
    ch.ID = lanChannelID(ch.Name, c.Channels);
    c.Channels.push_back(ch);
  });
  closeChannelEditor();
}

}  // namespace sonavel::ui
