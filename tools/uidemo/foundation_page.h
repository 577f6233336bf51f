// The UI foundation's demo page: the building blocks of the screens on one
// window: rows of every state in both layouts and schemes, palettes, the icon
// sheet, chips, genre art and icons, the application image, scene
// thumbnails, a shelf, a searchable picker, the system-check card, the pull
// grip, and rows in Russian, Korean and Chinese. The program
// sonavel-uifound shows it in a window; its test renders the same page
// headless, compares the two, and drives the window with xdotool.
//
// The page reports what the user did through a log function (one line per
// event: "reveal row:x", "chosen NZ", "pickerText New Zealand", "pullH 40",
// "pullSave 120", "shelfX 756", "focus key 1", "checkSystem", "toast
// Copied"), which the program writes to a file.
//
// UI thread only.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <string>

#include "app/model.h"
#include "framework/ui/ctx.h"
#include "ui/panel.h"
#include "ui/picker.h"

namespace sonavel::tools::uidemo {

namespace ui = framework::ui;

inline constexpr framework::Size kFoundationSize{1240, 780};
// The frame time of the page with a fixed clock.
inline const ui::Time kFoundationEpoch = ui::Time{} + std::chrono::hours(1000);

class FoundationPage : public sonavel::ui::Commands, public sonavel::ui::systemChecker {
 public:
  explicit FoundationPage(std::function<void(const std::string&)> log = {});

  void View(ui::Ctx& c);

  // Commands (the page logs what a shell would do).
  void MoveFavorite(const std::string&, int) override {}
  void RecordSearch(const std::string&) override {}
  void Select(const std::string& id) override { Log("select " + id); }
  void SetVolume(double) override {}
  void Toggle() override { Log("toggle"); }
  void ToggleFavorite(const std::string& id) override { Log("favorite " + id); }
  void ToggleMute() override {}
  void CheckSystem() override { Log("checkSystem"); }

  sonavel::ui::Panel& Panel() { return panel_; }

 private:
  void Log(const std::string& line);
  void Column(ui::Ctx& c, std::string_view key, float width, const std::function<void()>& build);
  void Rows(ui::Ctx& c, const sonavel::ui::frame& f, std::string_view prefix);
  void LanguageRows(ui::Ctx& c, const sonavel::ui::frame& f);
  void Swatches(ui::Ctx& c, const sonavel::ui::frame& f);
  void IconSheet(ui::Ctx& c, const sonavel::ui::frame& f);
  void Genres(ui::Ctx& c, const sonavel::ui::frame& f);
  void Pictures(ui::Ctx& c, const sonavel::ui::frame& f);
  void Controls(ui::Ctx& c, const sonavel::ui::frame& f);

  std::function<void(const std::string&)> log_;
  sonavel::ui::Panel panel_;
  app::Model model_;
  sonavel::ui::searchSel picker_;
  std::string country_ = "DE";
  std::string lastFocus_;
  bool lastVisible_ = false;
  std::map<std::string, bool> revealed_;
  float lastPull_ = -1;
  int lastShelf_ = -1;
  std::string lastPickerText_ = "\x01";
};

}  // namespace sonavel::tools::uidemo
