/*
 * Draws the plugins page and answers its buttons in the same pass: a control is created, and its
 * click is handled right there. Body takes one copy of the model and hands it down to the rows,
 * the plugin panels and the trusted publishers. Between passes the page remembers which question
 * is open, in confirmRemove for a plugin and in confirmKey for a publisher, and questionsFocus
 * moves the keyboard focus to match. Optional abilities of the command object are found by
 * dynamic_cast, and the parts that depend on them are left out or drawn without commands.
 */
#include "ui/plugin_manage.h"

#include <algorithm>

#include "ui/plugin_strings.h"
#include "ui/syscard.h"

namespace sonavel::ui {

namespace {

// A text button whose accessible label names its subject.
tk::El rowButton(tk::Ctx& c, std::string_view key, const std::string& label,
                 const std::string& subject, bool accent, const Palette& pal) {
  tk::El b = textButton(c, label, accent, pal, key);
  // The visible text repeats from row to row, so the label adds the subject: "Turn Off:
  // org.example.tv" tells a screen reader which plugin the button acts on.
  b.Label(label + ": " + subject);
  return b;
}

}  // namespace

void Plugins::Body(tk::Ctx& c, const strs& s, float k, const Palette& pal) {
  // The copy lasts for the whole pass, so the row references below stay valid even if a command
  // changes the source model while a click is handled. Without a model callback the page is drawn
  // as an empty list.
  PluginsModel m = model ? model() : PluginsModel{};
  c.Row("plugins:top").Gap(8).Align(tk::Align::Center).Children([&] {
    // The button comes first in the condition because creating it is what draws it. With a null
    // cmd it is still shown, but a click does nothing.
    if (textButton(c, Translate(s.lang, "Add Plugin…", "Добавить плагин…"), true, pal, "add")
            .Clicked() &&
        cmd != nullptr) {
      cmd->Import();
    }
  });
  // The cast gives null both for a null cmd and for one that does not implement SkinCommands, and
  // the whole skin section is then left out.
  if (auto* skin = dynamic_cast<SkinCommands*>(cmd)) {
    c.Column("skin").Gap(6).Align(tk::Align::Stretch).Children([&] {
      c.Text(Translate(s.lang, "UI skin", "UI-скин")).FontWeight(650);
      c.Text(Translate(
                 s.lang,
                 "A UI skin changes the look of the panel. It runs no code. Install only skins "
                 "you trust.",
                 "UI-скин меняет вид панели. Он не выполняет код. Ставьте только скины, которым "
                 "доверяете."))
          .FontSize(12 * k)
          .TextColor(pal.Muted)
          .Lines(0);
      c.Row().Gap(8).Align(tk::Align::Center).Children([&] {
        if (textButton(c, Translate(s.lang, "Install UI Package…", "Установить UI-пакет…"), true,
                       pal, "skin-install")
                .Clicked()) {
          skin->InstallSkin();
        }
        if (textButton(c, Translate(s.lang, "Default UI Skin", "Стандартный UI-скин"), false, pal,
                       "skin-default")
                .Clicked()) {
          skin->DefaultSkin();
        }
      });
    });
  }
  questionsFocus(c, m);
  c.Column("plugins:list").Gap(10).Align(tk::Align::Stretch).Children([&] {
    // Only the rows are replaced by this message; panels and publishers below are still drawn if
    // the model has them.
    if (m.Rows.empty()) {
      c.Text(Translate(s.lang, "No plugins added. Sonavel works without them.",
                       "Плагины не добавлены. Sonavel работает и без них."))
          .Key("empty")
          .TextColor(pal.Muted)
          .Lines(0);
    }
    for (const PluginRow& r : m.Rows) row(c, s, k, r, pal);
    views(c, s, k, m, pal);
    publishers(c, s, k, m, pal);
  });
}

// Each question takes the place of the button that asked it: its Cancel
// takes the focus as it opens, and the button the focus as it closes (the
// page's first button once that button is gone with its plugin or key).
void Plugins::questionsFocus(tk::Ctx& c, const PluginsModel& m) {
  std::vector<PluginRef> rows;
  for (const PluginRow& r : m.Rows) rows.push_back(r.Ref);
  // The callback owns its copy of the refs, because the model belongs to the caller, and reads
  // confirmRemove through this when it runs. If the asked plugin has left the model, nothing
  // matches, asked stays empty and the question counts as closed.
  removeFocus_.Frame(c, "plugins:list", [this, rows] {
    std::string asked;
    for (const PluginRef& r : rows) {
      if (confirmRemove && *confirmRemove == r) asked = r.KeyID + "/" + r.PackageID;
    }
    return focusHandOver::View{
        .shown = asked, .first = asked.empty() ? "" : "removeno", .fallback = "add"};
  });
  std::vector<std::string> keys;
  for (const PluginPublisher& p : m.Publishers) keys.push_back(p.KeyID);
  // The same for trust, with the key itself as the name of the open question. A confirmKey that is
  // no longer among the publishers counts as closed, so the focus is not sent to a Cancel button
  // that is not drawn.
  trustFocus_.Frame(c, "plugins:list", [this, keys] {
    const bool asked =
        !confirmKey.empty() && std::find(keys.begin(), keys.end(), confirmKey) != keys.end();
    return focusHandOver::View{
        .shown = asked ? confirmKey : "", .first = asked ? "stoptrustno" : "", .fallback = "add"};
  });
}

// Draws one plugin as a card: title and badge, version, a note for a stopped or revoked plugin,
// then access and buttons. The key joins the publisher key and the package ID, so the same package
// ID under two publishers gives two separate cards.
void Plugins::row(tk::Ctx& c, const strs& s, float k, const PluginRow& r, const Palette& pal) {
  c.Column("row:" + r.Ref.KeyID + "/" + r.Ref.PackageID)
      .Background(pal.Surface)
      .Radius(10)
      .Padding(framework::Insets{12, 14, 12, 14})
      .Gap(6)
      .Align(tk::Align::Stretch)
      .Children([&] {
        c.Row().Gap(8).Align(tk::Align::Center).Children([&] {
          c.SelectableText("name:" + r.Ref.PackageID, r.Name.empty() ? r.Ref.PackageID : r.Name)
              .FontWeight(650)
              .MinWidth(0);
          c.Spacer();
          std::string badge;
          Color col = pal.Accent;
          switch (r.State) {
            case shell::kPluginOff:
              badge = Translate(s.lang, "Off", "Выключен");
              col = pal.Muted;
              break;
            case shell::kPluginStopped:
              badge = Translate(s.lang, "Stopped", "Остановлен");
              col = pal.Danger;
              break;
            case shell::kPluginNeedsAccess:
              badge = Translate(s.lang, "Needs access", "Нужен доступ");
              col = pal.Danger;
              break;
            // Covers kPluginOn and any value not listed above; the colour stays the accent set
            // before the switch.
            default:
              badge = Translate(s.lang, "On", "Включён");
              break;
          }
          c.Text(badge)
              .Key("badge:" + r.Ref.PackageID)
              .FontSize(12 * k)
              .FontWeight(650)
              .TextColor(col);
        });
        // Without a name the title already shows the package ID, so this line would repeat it.
        if (!r.Name.empty()) {
          c.SelectableText("id:" + r.Ref.PackageID, r.Ref.PackageID)
              .FontFamily("monospace")
              .Ltr()
              .FontSize(11 * k)
              .TextColor(pal.Muted)
              .Opacity(0.7f);
        }
        std::string version = put(Translate(s.lang, "Version {v}", "Версия {v}"), "v", r.Version);
        // A default time point stands for an unknown day and is skipped; otherwise the clock's
        // epoch would be printed as the date.
        if (r.AddedAt != std::chrono::system_clock::time_point{}) {
          version += " · " + pluginDate(r.AddedAt, s);
        }
        c.Text(version).Key("version:" + r.Ref.PackageID).FontSize(12 * k).TextColor(pal.Muted);
        if (r.State == shell::kPluginStopped) {
          c.Text(Translate(
                     s.lang,
                     "Sonavel stopped this plugin after repeated errors. Its access stays "
                     "visible here.",
                     "Sonavel остановил этот плагин после повторных ошибок. Его доступ остаётся "
                     "виден здесь."))
              .Key("note:" + r.Ref.PackageID)
              .FontSize(12 * k)
              .TextColor(pal.Danger)
              .Lines(0);
        } else if (r.State == shell::kPluginNeedsAccess) {
          c.Text(Translate(s.lang, "Its access was revoked. The plugin cannot run.",
                           "Доступ отозван. Плагин не может работать."))
              .Key("note:" + r.Ref.PackageID)
              .FontSize(12 * k)
              .TextColor(pal.Danger)
              .Lines(0);
        }
        // Drawn in each state, which is what the note on a stopped plugin promises.
        access(c, s, k, r, pal);
        actions(c, s, r, pal);
      });
}

// Lists what the plugin may do: each permission by its raw name with an explanation under it, then
// the addresses it may reach and the media origins with their kinds.
void Plugins::access(tk::Ctx& c, const strs& s, float k, const PluginRow& r, const Palette& pal) {
  c.Text(Translate(s.lang, "Access", "Доступ"))
      .FontSize(12 * k)
      .FontWeight(650)
      .TextColor(pal.Muted);
  // A row without permissions ends here, so destinations, media and the combined warning appear
  // only together with at least one permission.
  if (r.Permissions.empty()) {
    c.Text(Translate(s.lang, "No access granted.", "Доступ не предоставлен."))
        .Key("noaccess:" + r.Ref.PackageID)
        .FontSize(12 * k)
        .TextColor(pal.Muted);
    return;
  }
  for (const std::string& p : r.Permissions) {
    c.Column("scope:" + p).Gap(1).Align(tk::Align::Stretch).Children([&] {
      c.Text(p).FontFamily("monospace").Ltr().FontSize(12 * k).FontWeight(600);
      c.Text(std::string(permissionText(p).in(s))).FontSize(12 * k).TextColor(pal.Muted).Lines(0);
    });
  }
  auto code = [&](const std::string& key, const std::string& t) {
    c.SelectableText(key, t).FontFamily("monospace").Ltr().FontSize(12 * k);
  };
  // The index in the key keeps two lines apart even when their text is equal.
  for (size_t i = 0; i < r.Destinations.size(); ++i) {
    code("dest:" + r.Ref.PackageID + ":" + std::to_string(i), r.Destinations[i]);
  }
  for (size_t i = 0; i < r.Media.size(); ++i) {
    std::string kinds;
    for (const std::string& kd : r.Media[i].Kinds) kinds += (kinds.empty() ? "" : ", ") + kd;
    code("media:" + r.Ref.PackageID + ":" + std::to_string(i),
         r.Media[i].Origin + " (" + kinds + ")");
  }
  // The text speaks of "the addresses above", so it has to stay below the destination and media
  // lines.
  if (r.Combined) {
    c.Text(Translate(s.lang,
                     "This plugin can see the track that plays. It can send track names to the "
                     "addresses above.",
                     "Этот плагин видит, какой трек играет. Он может отправлять названия треков на "
                     "адреса выше."))
        .Key("combined:" + r.Ref.PackageID)
        .FontSize(12 * k)
        .FontWeight(650)
        .TextColor(pal.Danger)
        .Lines(0);
  }
}

// Shows either the removal question or the buttons that fit the state, never both. confirmRemove
// holds a single ref, so asking about another plugin moves the question there.
void Plugins::actions(tk::Ctx& c, const strs& s, const PluginRow& r, const Palette& pal) {
  const std::string& id = r.Ref.PackageID;
  if (confirmRemove && *confirmRemove == r.Ref) {
    c.Row("removeconfirm").Gap(8).Align(tk::Align::Center).Children([&] {
      const std::string question = Translate(s.lang, "Remove this plugin and its saved data?",
                                             "Удалить этот плагин и его данные?");
      c.Text(question)
          .FontSize(12)
          .TextColor(pal.Danger)
          .FontWeight(650)
          .Grow(1)
          .MinWidth(0)
          .Lines(0);
      if (textButton(c, Translate(s.lang, "Remove", "Удалить"), false, pal, "removeyes")
              .Clicked()) {
        // The ref is copied out because reset destroys the stored one. The question is closed
        // before the command runs, and closes even when cmd is null.
        PluginRef ref = *confirmRemove;
        confirmRemove.reset();
        if (cmd != nullptr) cmd->Remove(ref);
      }
      // The focus lands on Cancel: a screen reader says what it answers.
      tk::El no = textButton(c, Translate(s.lang, "Cancel", "Отмена"), false, pal, "removeno");
      no.GetNode().access.description = question;
      if (no.Clicked()) confirmRemove.reset();
    });
    return;
  }
  c.Row("actions:" + id).Gap(8).Align(tk::Align::Center).Wrap().Children([&] {
    // A stopped plugin can be turned off like a running one, and gets Try Again as well. One that
    // needs access has no toggle; Review Access takes the place of Revoke Access further down.
    if (r.State == shell::kPluginOn || r.State == shell::kPluginStopped) {
      if (rowButton(c, "toggle:" + id, Translate(s.lang, "Turn Off", "Выключить"), id, false, pal)
              .Clicked() &&
          cmd) {
        cmd->SetEnabled(r.Ref, false);
      }
    } else if (r.State == shell::kPluginOff) {
      if (rowButton(c, "toggle:" + id, Translate(s.lang, "Turn On", "Включить"), id, false, pal)
              .Clicked() &&
          cmd) {
        cmd->SetEnabled(r.Ref, true);
      }
    }
    // The state is tested before the button is created, so the button is drawn for a stopped
    // plugin only.
    if (r.State == shell::kPluginStopped &&
        rowButton(c, "retry:" + id, Translate(s.lang, "Try Again", "Повторить"), id, false, pal)
            .Clicked() &&
        cmd) {
      cmd->Retry(r.Ref);
    }
    if (r.State == shell::kPluginNeedsAccess) {
      if (rowButton(c, "review:" + id, Translate(s.lang, "Review Access…", "Проверить доступ…"), id,
                    true, pal)
              .Clicked() &&
          cmd) {
        cmd->ReviewAccess(r.Ref);
      }
    } else if (!r.Permissions.empty()) {
      if (rowButton(c, "revoke:" + id, Translate(s.lang, "Revoke Access", "Отозвать доступ"), id,
                    false, pal)
              .Clicked() &&
          cmd) {
        cmd->Revoke(r.Ref);
      }
    }
    c.Spacer();
    // Both the command object and the plugin must offer documentation; if either does not, the
    // button is not created.
    auto* docs = dynamic_cast<PluginDocsOpener*>(cmd);
    if (docs != nullptr && r.HasDocs &&
        rowButton(c, "docs:" + id, Translate(s.lang, "Documentation", "Документация"), id, false,
                  pal)
            .Clicked()) {
      docs->OpenDocumentation(r.Ref);
    }
    if (rowButton(c, "remove:" + id, Translate(s.lang, "Remove…", "Удалить…"), id, false, pal)
            .Clicked()) {
      // The click only records the ref and needs no cmd. The check at the top of this method has
      // already run, so the question replaces the buttons on the next pass.
      confirmRemove = r.Ref;
    }
  });
}

void Plugins::publishers(tk::Ctx& c, const strs& s, float k, const PluginsModel& m,
                         const Palette& pal) {
  if (m.Publishers.empty()) return;
  c.Box().Height(1).Background(pal.Sep).Shrink(0);
  c.Text(Translate(s.lang, "Trusted publishers", "Доверенные издатели")).FontWeight(650);
  for (const PluginPublisher& p : m.Publishers) {
    // The short form serves as the visible name and as the subject in the button's label; the full
    // fingerprint follows in its own lines.
    const std::string short8 = shortKey(p.KeyID);
    c.Column("pub:" + p.KeyID).Gap(4).Align(tk::Align::Stretch).Children([&] {
      c.Row().Gap(8).Align(tk::Align::Center).Children([&] {
        c.SelectableText("short:" + p.KeyID, short8).FontFamily("monospace").Ltr();
        c.Text(put(Translate(s.lang, "Plugins: {n}", "Плагинов: {n}"), "n",
                   std::to_string(p.Plugins)))
            .Key("count:" + p.KeyID)
            .FontSize(12 * k)
            .TextColor(pal.Muted);
        c.Spacer();
        if (confirmKey != p.KeyID &&
            rowButton(c, "stoptrust:" + p.KeyID,
                      Translate(s.lang, "Stop Trusting…", "Прекратить доверие…"), short8, false,
                      pal)
                .Clicked()) {
          // The check for the question comes later in this same pass, so it appears at once,
          // whereas the button is left out from the next pass on.
          confirmKey = p.KeyID;
        }
      });
      std::vector<std::string> fp = fingerprintLines(p.KeyID);
      for (size_t i = 0; i < fp.size(); ++i) {
        c.SelectableText("fp:" + p.KeyID + ":" + std::to_string(i), fp[i])
            .FontFamily("monospace")
            .Ltr()
            .FontSize(11.5f * k)
            .TextColor(pal.Muted);
      }
      if (confirmKey == p.KeyID) {
        c.Row("stoptrustconfirm").Gap(8).Align(tk::Align::Center).Children([&] {
          const std::string question = Translate(
              s.lang, "Stop trusting this publisher? Its plugins turn off and lose access.",
              "Прекратить доверие к этому издателю? Его плагины выключатся и потеряют "
              "доступ.");
          c.Text(question)
              .FontSize(12 * k)
              .TextColor(pal.Danger)
              .FontWeight(650)
              .Grow(1)
              .MinWidth(0)
              .Lines(0);
          if (textButton(c, Translate(s.lang, "Stop Trusting", "Прекратить доверие"), false, pal,
                         "stoptrustyes")
                  .Clicked()) {
            // The key is copied before the clear: StopTrusting takes a reference, and passing
            // confirmKey itself would hand over an empty string.
            std::string key = confirmKey;
            confirmKey.clear();
            if (cmd != nullptr) cmd->StopTrusting(key);
          }
          tk::El no =
              textButton(c, Translate(s.lang, "Cancel", "Отмена"), false, pal, "stoptrustno");
          no.GetNode().access.description = question;
          if (no.Clicked()) confirmKey.clear();
        });
      }
    });
  }
}

// Draws the panels that are not video players. The pointers refer into the caller's model, which
// outlives this call.
void Plugins::views(tk::Ctx& c, const strs& s, float k, const PluginsModel& m, const Palette& pal) {
  std::vector<const PluginView*> panels;
  for (const PluginView& v : m.Views) {
    // Either sign is enough to leave a view out, so a player that has no Video set yet does not
    // show up as an empty panel.
    if (!v.Video && v.Type != "video.player/1") panels.push_back(&v);
  }
  // Returning before the separator and the heading keeps an empty section off the page.
  if (panels.empty()) return;
  // May be null when the command object does not take panel actions; the panels are still drawn
  // and the null is passed on to viewBody.
  auto* vc = dynamic_cast<PluginViewCommands*>(cmd);
  c.Box().Height(1).Background(pal.Sep).Shrink(0);
  c.Text(Translate(s.lang, "Plugin panels", "Панели плагинов")).FontWeight(650);
  for (const PluginView* v : panels) {
    c.Column("pvblock:" + v->Package + ":" + v->ID)
        .Background(pal.Surface)
        .Radius(10)
        .Padding(framework::Insets{10, 14, 10, 14})
        .Gap(6)
        .Align(tk::Align::Stretch)
        .Children([&] {
          std::string from = Translate(s.lang, "From {id}", "От {id}");
          // The 4 is the length of "{id}" and must change with it: "From {id}" becomes "From
          // org.example.weather".
          if (auto at = from.find("{id}"); at != std::string::npos) from.replace(at, 4, v->Package);
          c.SelectableText("from:" + v->Package + ":" + v->ID, from)
              .FontFamily("monospace")
              .Ltr()
              .FontSize(12 * k)
              .TextColor(pal.Muted);
          // One editor draws all the panels, so the state it keeps is shared between them.
          editor.viewBody(c, s, vc, k, *v, pal);
        });
  }
}

}  // namespace sonavel::ui
