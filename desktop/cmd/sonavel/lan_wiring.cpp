#include "desktop/cmd/sonavel/lan_wiring.h"

#include <chrono>
#include <future>
#include <mutex>
#include <vector>

#include "app/offline_check.h"
#include "base/files/files.h"
#include "diag/task.h"
#include "lanserver/mpdconf/mpdconf.h"
#include "shell/settings/account_section.h"

namespace sonavel::startup {
namespace {

using namespace std::chrono_literals;

// Stop functions registered by the start task, run once by whoever comes
// last: the stop function, or the registration after it.
struct stopRegistry {
  std::mutex mu;
  bool stopped = false;                    // guarded by mu
  std::vector<std::function<void()>> fns;  // guarded by mu

  void add(std::function<void()> fn) {
    {
      std::scoped_lock lock(mu);
      if (!stopped) {
        fns.push_back(std::move(fn));
        return;
      }
    }
    fn();
  }
  void stopAll() {
    std::vector<std::function<void()>> taken;
    {
      std::scoped_lock lock(mu);
      stopped = true;
      taken.swap(fns);
    }
    for (auto& fn : taken) fn();
  }
};

}  // namespace

app::OfflineCheck offlineCheckFor(netgate::Gate& gate) { return app::GateOfflineCheck(gate); }

std::function<bool()> aacMissing(app::App& a) {
  return [&a] {
    app::Model m = a.Model();
    for (const app::SystemFinding& f : m.System) {
      if (f.Component == "AAC decoder" && f.Missing) return true;
    }
    return false;
  };
}

std::pair<std::shared_ptr<shell::LANController>, std::function<void()>> wireLAN(lanWiring w) {
  std::shared_ptr<shell::LANApp> port = w.AppPort;
  if (!port) port = std::make_shared<shell::AppLAN>(*w.App);
  auto browse = shell::NewLANBrowseState({.Changed = w.Changed,
                                          .Locale = w.Locale,
                                          .Stars = w.Stars,
                                          .AACMissing = aacMissing(*w.App)});
  shell::LANController::OpenDialog openDlg;
  shell::LANController::SaveDialog saveDlg;
  if (w.Dialogs) {
    // The native dialogs, with no parent window and no filters.
    openDlg = [src = w.Dialogs](const std::string& title,
                                bool folder) -> base::Result<std::vector<std::string>> {
      auto d = src();
      if (!d) return framework::dialogs::ErrUnavailable;
      return d->OpenFiles({.title = title, .directory = folder});
    };
    saveDlg = [src = w.Dialogs](const std::string& title,
                                const std::string& name) -> base::Result<std::string> {
      auto d = src();
      if (!d) return framework::dialogs::ErrUnavailable;
      return d->SaveFile({.title = title, .suggestedName = name});
    };
  }
  auto lan = shell::NewLANController({.Store = w.Store,
                                      .Secrets = w.Secrets,
                                      .Policy = w.Policy,
                                      .Gate = w.Gate,
                                      .App = port,
                                      .Changed = w.Changed,
                                      .Browse = browse,
                                      .OpenDialog = openDlg,
                                      .SaveDialog = saveDlg});
  w.App->SetLANChanged(w.Changed);
  w.App->SetOfflineCheck(offlineCheckFor(w.Gate ? *w.Gate : netgate::ProcessGate()));
  lan->Load();

  auto made = base::WithCancel(base::Context::Background());
  base::Context ctx = made.first;
  base::CancelFunc cancel = made.second;
  auto reg = std::make_shared<stopRegistry>();
  auto done = std::make_shared<std::promise<void>>();
  std::shared_future<void> finished = done->get_future().share();
  auto start = w.StartTask ? w.StartTask : [](std::string name, std::function<void()> fn) {
    diag::StartTask(name, std::move(fn));
  };
  shell::LANServerOptions so;
  if (!w.CfgDir.empty())
    so.Dir = (std::filesystem::path(w.CfgDir) / "Sonavel" / "lan-server").string();
  so.Secrets = w.Secrets;
  so.Available = w.Available && !w.CfgDir.empty();
  auto home = base::files::HomeDir();
  so.Env = {.Home = home ? home->string() : std::string(),
            .Lookup = lanserver::mpdconf::ProcessLookup()};
  so.Version = w.Version;
  if (w.Clipboard) {
    so.Clipboard = [clip = w.Clipboard](const std::string& text) {
      base::Ignore(clip->WriteText(text));
    };
    so.SecretClipboard = shell::newSecretClipboard(
        shell::newLinkClipboard(w.Clipboard, w.ClipboardClock), std::chrono::seconds(60));
  }
  if (w.ServerTune) w.ServerTune(so);
  start("lan-start", [lan, reg, done, ctx, ua = "Sonavel/" + w.Version, so = std::move(so)] {
    struct raise {
      std::shared_ptr<std::promise<void>> p;
      ~raise() { p->set_value(); }
    } onExit{done};
    if (ctx.Done()) return;
    reg->add(lan->StartConnection(ctx, {.UserAgent = ua}));
    reg->add(lan->StartServerMode(so));
  });
  auto stop = [cancel, finished, reg] {
    cancel();
    finished.wait_for(300ms);
    reg->stopAll();
  };
  return {lan, stop};
}

}  // namespace sonavel::startup
