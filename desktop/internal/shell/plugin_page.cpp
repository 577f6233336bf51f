// The plugin manager's windows in the desktop: the consent and
// documentation windows and the settings window's plugins page, over the
// plugin manager start-up handed to the shell.
#include "shell/desktop.h"
#include "ui/texts.h"

namespace sonavel::shell {

void Desktop::initPluginWindows(SettingsWiring& w) {
  if (shell_.pluginMgr == nullptr || w.pluginsBody) return;
  PluginCommandPorts ports{
      .Manager = shell_.pluginMgr,
      .Dialogs = o_.dialogs.get(),
      // An import, the documentation and the switches post and redraw here
      // and reach the windows' commands: the Desktop's own tasks.
      .StartTask = [this](
                       std::string name,
                       std::function<void()> fn) { tasks_.Start(std::move(name), std::move(fn)); },
      .Post = [this](std::function<void()> fn) { post(std::move(fn)); },
      .Locale = [this] { return life_->ShownLocale(); },
      // Named as the button that opens it, so the person knows which of the
      // program's questions the desktop's chooser answers.
      .ImportTitle =
          [this] { return ui::Translate(life_->ShownLocale(), "Add Plugin", "Добавить плагин"); },
  };
  if (o_.plugins) {
    ports.ImportPackage = [pe = o_.plugins] { pe->ImportPackage(); };
    ports.ResetSkin = [pe = o_.plugins] { pe->ResetSkin(); };
  }
  PluginWindowsOptions po{.Quitting = [this] { return quitting_.load(); }};
  if (o_.extPlugins) {
    po.Views = o_.extPlugins->pageViews();
    // The action's task redraws through this Desktop: it is the Desktop's own.
    po.ViewAction = o_.extPlugins->pageAction([this] { post([this] { fw_->InvalidateAll(); }); },
                                              [this](std::string name, std::function<void()> fn) {
                                                tasks_.Start(std::move(name), std::move(fn));
                                              });
  }
  // Without an opener "Open in Browser" would confirm an address and open
  // nothing.
  if (!docsBrowser_) docsBrowser_ = framework::links::NewDesktopOpener();
  pluginWins_ =
      std::make_unique<PluginWindows>(*fw_, std::move(ports), docsBrowser_.get(), std::move(po));
  w.pluginsBody = [pw = pluginWins_.get()](framework::ui::Ctx& c, const ui::strs& s, float k,
                                           const ui::Palette& pal) {
    pw->Page().Body(c, s, k, pal);
  };
}

}  // namespace sonavel::shell
