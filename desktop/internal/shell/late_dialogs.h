// The desktop's dialogs for a program whose Application exists only once
// the Desktop runs: made at the first use, over the Desktop's Application
// (and the session bus for the portal's file dialogs).
//
//   shell::Desktop* desk = nullptr;
//   o.dialogs = std::make_shared<shell::lateDialogs>(desk, "zenity", &bus);
//   shell::Desktop d(...);  desk = &d;
//
// Threads: as framework::dialogs (never the UI thread). The Desktop must be
// set before the first call and outlive the object's use.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/dbus/connection.h"
#include "framework/app/application.h"
#include "framework/dialogs/dialogs.h"
#include "shell/desktop.h"

namespace sonavel::shell {

class lateDialogs final : public framework::dialogs::Dialogs {
 public:
  lateDialogs(Desktop*& desk, std::string zenity, const base::dbus::Connection* session = nullptr)
      : desk_(desk), zenity_(std::move(zenity)), session_(session) {}
  base::Result<int> Message(const framework::dialogs::MessageBox& m) override {
    return real().Message(m);
  }
  // The file dialogs are another program's windows: the panel makes room
  // for them as for a message box, and holds the keyboard again once they
  // are answered (the window manager never gives it to the popup).
  base::Result<std::vector<std::string>> OpenFiles(
      const framework::dialogs::OpenOptions& o) override {
    return aside<std::vector<std::string>>([&] { return real().OpenFiles(o); });
  }
  base::Result<std::string> SaveFile(const framework::dialogs::SaveOptions& o) override {
    return aside<std::string>([&] { return real().SaveFile(o); });
  }

 private:
  template <class T>
  base::Result<T> aside(const std::function<base::Result<T>()>& run) {
    Desktop* desk = desk_;
    framework::app::Application* a = desk->application();
    const bool told = a != nullptr && !a->OnUiThread() &&
                      a->PostAndWait([desk] { desk->MessageBoxShown(true); }).has_value();
    base::Result<T> r = run();
    if (told) a->Post([desk] { desk->MessageBoxShown(false); });
    return r;
  }
  framework::dialogs::Dialogs& real() {
    std::call_once(once_, [this] {
      Desktop* desk = desk_;
      d_ = framework::dialogs::NewDesktopDialogs(
          {.app = desk->application(),
           .session = session_,
           .zenity = zenity_,
           .onBox = [desk](bool shown) { desk->MessageBoxShown(shown); }});
    });
    return *d_;
  }
  Desktop*& desk_;
  const std::string zenity_;
  const base::dbus::Connection* const session_;
  std::once_flag once_;
  std::unique_ptr<framework::dialogs::Dialogs> d_;
};

}  // namespace sonavel::shell
