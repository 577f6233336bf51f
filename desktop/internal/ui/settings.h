// The settings window: a sidebar of sections and the page of the chosen
// one, drawn every frame from one `SettingsModel` snapshot. Most pages come
// from the static row table (`settingSections`); shortcuts, backup, about,
// reset, podcasts, system check, diagnostics and listening statistics have
// pages of their own. Every change goes out through the command object; the
// optional capabilities below are asked of it at run time, and a missing
// one hides the controls it would serve.
//
//   ui::Settings set([&] { return shell.settingsModel(); }, &cmds);
//   set.WithEqualizer(&eqView).WithPluginSnapshot([&] { return adapter.Snapshot(); });
//   set.Open("statistics");
//   window.SetView([&](tk::Ctx& c) { set.View(c); });
//
// The view keeps only its local state (section, confirmations, statistics
// choices, share picker, picker states); it lives as long as the object and
// survives closing the window.
//
// Thread safety: the view, its setters and every command run on the UI
// thread only; the formatting functions are pure and run anywhere.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/model.h"
#include "catalog/station.h"
#include "framework/image/bitmap.h"
#include "framework/links/links.h"
#include "framework/ui/ctx.h"
#include "pluginhost/plugin.h"
#include "ui/about.h"
#include "ui/account_settings.h"
#include "ui/account_state.h"
#include "ui/commands.h"
#include "ui/equalizer.h"
#include "ui/palette.h"
#include "ui/picker.h"
#include "ui/players.h"
#include "ui/popular.h"
#include "ui/settings_lan.h"
#include "ui/texts.h"
#include "ui/usage.h"

namespace sonavel::ui {

// ---- the snapshot ----

// One global shortcut.
struct ShortcutRow {
  std::string Action;
  std::string Keys;  // the combination as shown; empty without one
  bool On = false;
  bool Conflict = false;  // another program holds the combination
  bool operator==(const ShortcutRow&) const = default;
};

// A crash of an earlier run that can still be reported, and a sent report.
struct CrashRow {
  std::string SID;
  std::chrono::system_clock::time_point At{};
};
struct SentRow {
  std::string ID;
  std::chrono::system_clock::time_point At{};
};

// The "podcasts" section.
struct PodcastSettings {
  bool On = false;  // the program has a podcast service
  std::string Folder;
  int64_t UsedBytes = 0;
  bool Sync = false;  // podcast state follows the signed-in account
};

struct SettingsModel {
  std::string Platform;
  std::string Version;
  UpdateStatus Update;
  std::map<std::string, bool> Bools;
  bool PanelPinned = false;
  std::map<std::string, std::string> Choices;
  std::vector<ShortcutRow> Shortcuts;
  std::vector<app::SystemFinding> System;
  std::vector<CrashRow> Crashes;
  std::vector<SentRow> Sent;
  ui::Usage Usage;
  AccountState Account;
  PodcastSettings Podcasts;
};

// ---- the command object and its capabilities ----

class SettingsCommands {
 public:
  virtual ~SettingsCommands() = default;
  virtual void SetBool(const std::string& key, bool on) = 0;
  virtual void SetChoice(const std::string& key, const std::string& value) = 0;
};
class pluginsAvailability {
 public:
  virtual ~pluginsAvailability() = default;
  virtual bool PluginsAvailable() = 0;
};
class panelPinner {
 public:
  virtual ~panelPinner() = default;
  virtual void SetPanelPinned(bool on) = 0;
};
class popularLocaleSetter {
 public:
  virtual ~popularLocaleSetter() = default;
  virtual base::Result<void> SetPopularLocale(const std::string& country,
                                              const std::string& language) = 0;
};
class shortcutSetter {
 public:
  virtual ~shortcutSetter() = default;
  virtual void SetShortcutEnabled(const std::string& action, bool on) = 0;
};
class settingsExporter {
 public:
  virtual ~settingsExporter() = default;
  virtual void ExportSettings() = 0;
};
class settingsImporter {
 public:
  virtual ~settingsImporter() = default;
  virtual void ImportSettings() = 0;
};
class historyClearer {
 public:
  virtual ~historyClearer() = default;
  virtual void ClearHistoryAndCache() = 0;
};
class downloadsManager {
 public:
  virtual ~downloadsManager() = default;
  virtual void ManageDownloads() = 0;
};
// diagnosticsCommands and systemChecker: ui/commands.h.
class statsCommands {
 public:
  virtual ~statsCommands() = default;
  virtual void ResetStatistics() = 0;
};
class statsShareCommands {
 public:
  virtual ~statsShareCommands() = default;
  virtual void ShareStatistics(const std::string& period, const std::string& metric,
                               const std::string& tmpl) = 0;
};
// The previews are shared buffers: the same buffer comes back until the
// preview is rendered again, so it is decoded once per rendering.
class statsSharePreviews {
 public:
  virtual ~statsSharePreviews() = default;
  virtual std::shared_ptr<const std::string> SharePreview(const std::string& period,
                                                          const std::string& metric,
                                                          const std::string& tmpl) = 0;
};

// ---- the row table ----

// 0 checkbox, 1 drop-down, 2 speed, 3 language picker, 4 panel pin, 5 fixed text.
using rowKind = int;

struct choice {
  std::string_view value;
  i18n label;
};

struct settingRow {
  std::string_view key;
  rowKind kind = 0;
  i18n label;
  i18n hint;
  std::vector<choice> choices;
  std::string_view only;  // platform filter
  bool defaultOn = false;
  bool needsUpdater = false;
  i18n managedHint;
};

struct settingSection {
  std::string_view id;
  std::string_view icon;
  std::function<std::string(const xstrs&)> title;  // empty for four ids
  std::vector<settingRow> rows;
};

// The thirteen sections, built afresh on every call.
std::vector<settingSection> settingSections();
// Whether `id` names a section of the table.
bool isSettingSection(std::string_view id);

// ---- formatting and chart helpers of the statistics ----

struct usageChartPoint {
  std::string Day;
  int64_t BytesReceived = 0;
  int64_t PlayTimeSeconds = 0;
  int64_t TrackChanges = 0;
  std::string EndDay;
  bool operator==(const usageChartPoint&) const = default;
};

// At most 30 points; grouped when days were merged.
std::pair<std::vector<usageChartPoint>, bool> usageChartPoints(const std::vector<UsageDay>& days);
std::string usagePointTooltip(std::string_view day, int64_t bytes, int64_t seconds,
                              std::string_view endDay, bool timeMetric);
// "2025-03-05" → "05.03.25"; any other text unchanged.
std::string usageDayLabel(std::string_view day);
// The word under a count of the statistics ("tracks", "stations" or
// "genres") in the form the count takes: "1 Station", "22 Станции".
std::string usageCountLabel(const strs& s, std::string_view which, int64_t n);
std::string formatTraffic(int64_t bytes);
std::string formatDuration(int64_t seconds);
std::string formatDurationExact(int64_t seconds);
bool usageReportHasData(const UsageReport& r);
int64_t usageDayValue(const usageChartPoint& p, std::string_view metric);
float usageBarHeight(int64_t value, int64_t max, float full);
int usageDateLabelEvery(int n);
// The report of a period key; anything unknown gives Today.
const UsageReport& usageReportFor(const Usage& u, std::string_view period);

// The share designs offered by the picker.
struct shareTemplate {
  std::string_view id;
  i18n title, subtitle;
  float aspect = 1;  // preview width / height
};
std::vector<shareTemplate> ShareTemplates();
bool ValidShareTemplate(std::string_view id);

// A decoded preview and the buffer it came from.
struct sharePreviewBitmap {
  std::shared_ptr<const std::string> raw;
  std::optional<Bitmap> bm;
};

// ---- the window ----

class Settings {
 public:
  Settings(std::function<SettingsModel()> model, SettingsCommands* cmd)
      : model(std::move(model)), cmd(cmd) {}

  Settings& WithEqualizer(Equalizer* e) {
    eq = e;
    return *this;
  }
  Settings& WithPluginSnapshot(std::function<pluginhost::Snapshot()> f) {
    pluginSnap = std::move(f);
    return *this;
  }
  Settings& WithOptionMatcher(OptionMatcher m) {
    picks.match = std::move(m);
    return *this;
  }
  // The installed-plugins page body (context, strings, text scale, palette).
  Settings& WithPluginsBody(
      std::function<void(framework::ui::Ctx&, const strs&, float, const Palette&)> body) {
    pluginsBody = std::move(body);
    return *this;
  }
  // The account section's page, until the account screens draw it.
  Settings& WithAccountPage(
      std::function<void(framework::ui::Ctx&, const strs&, const SettingsModel&, const Palette&)>
          page) {
    accountPage = std::move(page);
    return *this;
  }

  // Attaches the LAN settings pages ("library", and "server" while the
  // controller offers server mode); without a model or a command object
  // nothing is attached.
  Settings& WithLAN(std::function<app::LANSettings()> model, app::LANSettingsCommands* cmd);
  // Queues the server section's entry refresh (see lanSettingsView::enter).
  void lanEnter();

  // Shows the section when the table has it; any other id changes nothing.
  void Open(std::string_view id);
  // The window is being shown: when nothing in it has the keyboard focus,
  // the current section's item in the list takes it, so the keyboard and
  // a screen reader start there rather than nowhere.
  void Shown() { focusSection_ = true; }
  void View(framework::ui::Ctx& c);

  bool sectionShown(std::string_view id, const SettingsModel& m) const;
  std::string secTitle(const settingSection& sec, const strs& s) const;
  bool diagShows(std::string_view key) const;
  // Whether the statistics title row carries the share button.
  bool shareButtonShown(const SettingsModel& m) const;
  // The decoded preview of a design, decoding only a buffer not seen before.
  const Bitmap* previewBitmap(const std::string& id, const std::shared_ptr<const std::string>& raw);
  // Decodes so far (tests).
  long previewDecodes() const { return decodes_; }

  std::function<SettingsModel()> model;
  SettingsCommands* cmd;
  std::string section = "general";
  Equalizer* eq = nullptr;
  bool confirmDelete = false;
  speedCtl speed;
  bool confirmClear = false;
  bool confirmReset = false;
  bool confirmAcctReset = false;
  bool sharePicker = false;
  std::string shareTemplate;
  std::map<std::string, sharePreviewBitmap> sharePreviews;
  std::string usagePeriod;
  std::string usageMetric;
  // The pickers' options, matcher and states: the interface language row's
  // and the popular row's.
  pickCache picks;
  // The popular row's sources: the popular block, the station list and the
  // catalog's facets; the row is drawn only with the first two set.
  std::function<app::PopularBlock()> popular;
  std::function<app::SharedList<catalog::Station>()> stations;
  std::function<std::shared_ptr<const catalog::Facets>()> facets;
  Settings& WithPopular(std::function<app::PopularBlock()> block,
                        std::function<app::SharedList<catalog::Station>()> list) {
    popular = std::move(block);
    stations = std::move(list);
    return *this;
  }
  Settings& WithCatalogFacets(std::function<std::shared_ptr<const catalog::Facets>()> f) {
    facets = std::move(f);
    return *this;
  }
  std::function<pluginhost::Snapshot()> pluginSnap;
  // Opens web addresses (the podcast sources card); none: links do nothing.
  framework::links::Opener* Links = nullptr;
  std::function<void(framework::ui::Ctx&, const strs&, float, const Palette&)> pluginsBody;
  std::function<void(framework::ui::Ctx&, const strs&, const SettingsModel&, const Palette&)>
      accountPage;
  // The account section's local state and the pages it hands to others.
  accountView acct;
  // The LAN settings pages; null unless WithLAN attached them.
  std::unique_ptr<lanSettingsView> lan;
  // Asks the window for a new frame from any thread (the LAN pages' work
  // and picker tasks redraw through it).
  std::function<void()> redraw;
  // The wall clock of the resend wait (tests set it).
  std::function<std::chrono::system_clock::time_point()> accountNow = [] {
    return std::chrono::system_clock::now();
  };
  // The card that resets the account's statistics on every device (the
  // statistics page draws it last).
  void accountStatsReset(framework::ui::Ctx& c, const AccountSync& y, const strs& s, float k,
                         const Palette& pal);
  // Announces the current link step once per change of its text.
  void announceStep(framework::ui::Ctx& c, const strs& s, const std::vector<i18n>& steps,
                    int current, bool stopped);
  // The account section of one frame.
  void account(framework::ui::Ctx& c, const strs& s, const SettingsModel& m, const Palette& pal);
  framework::ui::El accountField(framework::ui::Ctx& c, std::string_view key,
                                 std::string_view label, std::string_view placeholder,
                                 std::string& text, float k, const Palette& pal, bool masked);

 private:
  void content(framework::ui::Ctx& c, const strs& s, const SettingsModel& m, const Palette& pal,
               const std::vector<settingSection>& secs);
  void rows(framework::ui::Ctx& c, const strs& s, const settingSection& sec, const SettingsModel& m,
            const Palette& pal);
  void row(framework::ui::Ctx& c, const strs& s, const settingRow& r, const SettingsModel& m,
           const Palette& pal);
  void shortcuts(framework::ui::Ctx& c, const strs& s, const SettingsModel& m, const Palette& pal);
  void backup(framework::ui::Ctx& c, const strs& s, const Palette& pal);
  void about(framework::ui::Ctx& c, const strs& s, const SettingsModel& m, const Palette& pal);
  void reset(framework::ui::Ctx& c, const strs& s, const Palette& pal);
  void podcastsCards(framework::ui::Ctx& c, const strs& s, const SettingsModel& m,
                     const Palette& pal);
  void systemCheck(framework::ui::Ctx& c, const strs& s, const SettingsModel& m,
                   const Palette& pal);
  void diagnostics(framework::ui::Ctx& c, const strs& s, bool shown, const SettingsModel& m,
                   const Palette& pal);
  void statistics(framework::ui::Ctx& c, const strs& s, const SettingsModel& m, const Palette& pal);
  // The country and language of the recommendations, closing "general".
  void popularRow(framework::ui::Ctx& c, const strs& s, const Palette& pal);
  void usageSummary(framework::ui::Ctx& c, const strs& s, const UsageReport& r, const Palette& pal);
  void usageChart(framework::ui::Ctx& c, const strs& s, const UsageReport& r, const Palette& pal);
  void shareButton(framework::ui::Ctx& c, const strs& s, const Palette& pal);
  void sharePickerView(framework::ui::Ctx& c, statsShareCommands* share, const strs& s,
                       const Palette& pal);

  void accountCard(framework::ui::Ctx& c, const strs& s, const AccountState& a, accountCommands* ac,
                   float k, const Palette& pal);
  void accountEmail(framework::ui::Ctx& c, const strs& s, const AccountState& a,
                    accountCommands* ac, float k, const Palette& pal);
  void accountPIN(framework::ui::Ctx& c, const strs& s, const AccountState& a, accountCommands* ac,
                  float k, const Palette& pal);
  void accountSignedIn(framework::ui::Ctx& c, const strs& s, accountCommands* ac, float k,
                       const AccountState& a, const Palette& pal);
  void accountSyncStatus(framework::ui::Ctx& c, const AccountSync& y, const strs& s, float k,
                         const Palette& pal);
  void accountSignOutConfirm(framework::ui::Ctx& c, const strs& s, accountCommands* ac, float k,
                             const AccountState& a, const Palette& pal);
  void accountDevices(framework::ui::Ctx& c, const strs& s, float k, const AccountState& a,
                      const Palette& pal);
  void accountActions(framework::ui::Ctx& c, const strs& s, float k, const AccountState& a,
                      const Palette& pal);
  void accountDeleteSection(framework::ui::Ctx& c, const strs& s, float k, const AccountState& a,
                            const Palette& pal);
  void accountAction(framework::ui::Ctx& c, const strs& s, float k, const AccountState& a,
                     const Palette& pal);
  void accountLinkHost(framework::ui::Ctx& c, const strs& s, accountManageCommands* mc, float k,
                       const AccountState& a, const Palette& pal);
  void accountLinkHostBody(framework::ui::Ctx& c, const strs& s, accountManageCommands* mc, float k,
                           const AccountState& a, const Palette& pal);
  void accountLinkField(framework::ui::Ctx& c, const strs& s, accountManageCommands* mc, float k,
                        const AccountState& a, const Palette& pal);
  void accountLinkClaim(framework::ui::Ctx& c, const strs& s, accountCommands* ac, float k,
                        const AccountState& a, const Palette& pal);
  void accountEmailChange(framework::ui::Ctx& c, const strs& s, accountManageCommands* mc, float k,
                          const AccountState& a, const Palette& pal);
  void accountDelete(framework::ui::Ctx& c, const strs& s, accountManageCommands* mc, float k,
                     const AccountState& a, const Palette& pal);
  void syncNavRow(framework::ui::Ctx& c, int target, std::string_view iconName,
                  const std::string& label, float k, const Palette& pal);
  void accountSyncRowsView(framework::ui::Ctx& c, const AccountSync& y, const strs& s, float k,
                           const Palette& pal);
  void accountSyncPageView(framework::ui::Ctx& c, const AccountSync& y, const strs& s, float k,
                           const Palette& pal);

  framework::ui::ScrollState scroll_;
  // The section the content was last scrolled for: another page starts at
  // its top, not at the offset the previous one was left at.
  std::string scrolledFor_;
  bool focusSection_ = false;  // Shown() was called; the next frame settles it
  // The section whose item had the keyboard focus in the last frame: the
  // page follows the focus only when it comes to another item, so that a
  // choice made without moving the focus (a screen reader's press) stays.
  std::string focusedSec_;
  // The element of the clearing or the statistics question that takes the
  // focus when it is next drawn: its Cancel once asked, the button that
  // asked once answered (the other one is gone from the page then).
  std::string clearFocus_;
  // The account section's pages and its sign-out question.
  focusHandOver acctFocus_;
  // The "Delete Logs" question of the advanced page.
  focusHandOver deleteFocus_;
  // The account statistics reset question and its progress.
  focusHandOver statsResetFocus_;
  long decodes_ = 0;
};

// The section's own title pairs and the action labels of the shortcuts.
const std::map<std::string, i18n, std::less<>>& shortcutActionLabels();

}  // namespace sonavel::ui
