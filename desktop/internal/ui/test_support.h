// Shared pieces of the ui component's tests: recording command objects with
// a chosen set of capabilities, station and model builders, the seed station
// list, a frame made inside a harness view, and a panel driven headless.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "app/model.h"
#include "catalog/station.h"
#include "catalog/stationlist.h"
#include "framework/testkit/harness.h"
#include "ui/commands.h"
#include "ui/panel.h"
#include "ui/syscard.h"

namespace sonavel::ui::testsupport {

namespace testkit = framework::testkit;

// What the views asked of the shell, in order.
struct CallLog {
  // The recorders and FakeCommands inherit this struct virtually, so a combined command object has
  // one log, and calls made through different capabilities keep their order. With plain
  // inheritance each base would bring its own `calls` and the name would be ambiguous.
  std::vector<std::string> calls;
  // Compares whole entries, arguments included: Called("Select") is false when the log holds
  // "Select abc".
  bool Called(std::string_view call) const {
    for (const std::string& c : calls) {
      if (c == call) return true;
    }
    return false;
  }
};

// Records what the views ask of the shell.
class FakeCommands : public virtual CallLog, public Commands {
 public:
  void MoveFavorite(const std::string& id, int i) override {
    calls.push_back("MoveFavorite " + id + " " + std::to_string(i));
  }
  void RecordSearch(const std::string& q) override { calls.push_back("RecordSearch " + q); }
  void Select(const std::string& id) override { calls.push_back("Select " + id); }
  void SetVolume(double v) override {
    char buf[32];
    // Two fixed decimals make the entry predictable: 0.5 is logged as "SetVolume 0.50". snprintf
    // cuts off whatever would not fit in the buffer.
    std::snprintf(buf, sizeof buf, "SetVolume %.2f", v);
    calls.push_back(buf);
  }
  void Toggle() override { calls.push_back("Toggle"); }
  void ToggleFavorite(const std::string& id) override { calls.push_back("ToggleFavorite " + id); }
  void ToggleMute() override { calls.push_back("ToggleMute"); }
};

// ---- recording capabilities, to mix in ----

struct RecSystemChecker : virtual CallLog, systemChecker {
  // Each recorder implements one capability interface, so a test's command object offers exactly
  // the capabilities it is composed of. The entry is the method's name, followed by any arguments.
  void CheckSystem() override { calls.push_back("CheckSystem"); }
};
struct RecGenRetrier : virtual CallLog, genRetrier {
  // The generation is written in decimal, so 7 gives "RetryAt 7". The different name tells this
  // call apart from the plain "Retry" of the next recorder.
  void RetryAt(uint64_t gen) override { calls.push_back("RetryAt " + std::to_string(gen)); }
};
struct RecRetrier : virtual CallLog, retrier {
  void Retry() override { calls.push_back("Retry"); }
};
struct RecGenToggler : virtual CallLog, genToggler {
  void ToggleAt(uint64_t gen) override { calls.push_back("ToggleAt " + std::to_string(gen)); }
};
struct RecHintDismisser : virtual CallLog, hintDismisser {
  void DismissShortcutHint() override { calls.push_back("DismissShortcutHint"); }
};
struct RecHistoryEditor : virtual CallLog, historyEditor {
  void ClearSearches() override { calls.push_back("ClearSearches"); }
  void RemoveSearch(const std::string& q) override { calls.push_back("RemoveSearch " + q); }
};
struct RecHistoryRestorer : virtual CallLog, historyRestorer {
  // The whole list becomes one entry: {"a", "b c"} is logged as "RestoreSearches a b c", so the
  // borders between searches that contain spaces do not show. An empty list logs the bare name.
  void RestoreSearches(const std::vector<std::string>& qs) override {
    std::string line = "RestoreSearches";
    for (const std::string& q : qs) line += " " + q;
    calls.push_back(line);
  }
};
struct RecToastCloser : virtual CallLog, toastCloser {
  void ToastClosed(const std::string& id) override { calls.push_back("ToastClosed " + id); }
};
struct RecSettingsOpener : virtual CallLog, settingsOpener {
  void OpenSettings(const std::string& s) override { calls.push_back("OpenSettings " + s); }
};
struct RecPanelCloser : virtual CallLog, panelCloser {
  void ClosePanel() override { calls.push_back("ClosePanel"); }
};
struct RecFileSkipper : virtual CallLog, fileSkipper {
  void SkipBy(base::Duration d) override {
    // Whole seconds only, cut toward zero: 1500 ms is logged as "SkipBy 1" and minus 15 s as
    // "SkipBy -15".
    calls.push_back("SkipBy " +
                    std::to_string(std::chrono::duration_cast<std::chrono::seconds>(d).count()));
  }
};
struct RecFavoriteBeforeMover : virtual CallLog, favoriteBeforeMover {
  void MoveFavoriteBefore(const std::string& id, const std::string& before) override {
    // The separator is written even when `before` is empty, so the entry then ends in a space and
    // an expected string must have it too.
    calls.push_back("MoveFavoriteBefore " + id + " " + before);
  }
};
struct RecFavoriteRenamer : virtual CallLog, favoriteRenamer {
  void RenameFavorite(const std::string& id, const std::string& name) override {
    calls.push_back("RenameFavorite " + id + " " + name);
  }
};
struct RecFavoriteRemover : virtual CallLog, favoriteRemover {
  void RemoveFavorite(const std::string& id) override { calls.push_back("RemoveFavorite " + id); }
};
struct RecFavoriteRestorer : virtual CallLog, favoriteRestorer {
  void UndoRemoveFavorite(const std::string& id) override {
    calls.push_back("UndoRemoveFavorite " + id);
  }
};
struct RecLocalFavActions : virtual CallLog, localFavActions {
  void PlayLocalFavorite(const std::string& id) override {
    calls.push_back("PlayLocalFavorite " + id);
  }
  void RemoveLocalFavorite(const std::string& id) override {
    calls.push_back("RemoveLocalFavorite " + id);
  }
};
struct RecStreamChecker : virtual CallLog, streamChecker {
  void CheckStreamURL(const std::string& url) override { calls.push_back("CheckStreamURL " + url); }
};
// Adds and edits, refusing with `refuse` while it is set.
struct RecStationAdder : virtual CallLog, stationAdder {
  base::Error refuse;
  base::Error AddStation(const std::string& url, const std::string& name, const std::string& desc,
                         bool unchecked) override {
    // The call is logged before `refuse` is returned, so a refused attempt is in the log as well.
    // The bars keep names with spaces apart and empty fields visible: an empty description gives
    // "AddStation u|n||checked".
    calls.push_back("AddStation " + url + "|" + name + "|" + desc + "|" +
                    (unchecked ? "unchecked" : "checked"));
    return refuse;
  }
};
struct RecStationAdderNoError : virtual CallLog, stationAdderNoError {
  void AddStation(const std::string& url, const std::string& name, const std::string& desc,
                  bool unchecked) override {
    // The entry's name differs from the method's, so a test can tell which of the two AddStation
    // interfaces the view used.
    calls.push_back("AddStationNoError " + url + "|" + name + "|" + desc + "|" +
                    (unchecked ? "unchecked" : "checked"));
  }
};
struct RecStationEditor : virtual CallLog, stationEditor {
  base::Error EditStation(const std::string& id, const std::string& url, const std::string& name,
                          const std::string& desc) override {
    calls.push_back("EditStation " + id + "|" + url + "|" + name + "|" + desc);
    // Editing is accepted here with an empty error; unlike RecStationAdder, this recorder has no
    // switch to refuse.
    return {};
  }
};
struct RecStationEditorOpts : virtual CallLog, stationEditorOpts {
  base::Error EditStationWith(const std::string& id, const std::string& url,
                              const std::string& name, const std::string& desc,
                              const EditStationOpts& o) override {
    // The options are reduced to the login choice, written as the last field, so a test can check
    // it together with the edited values.
    calls.push_back("EditStationWith " + id + "|" + url + "|" + name + "|" + desc + "|" +
                    (o.RemoveLogin ? "removeLogin" : "keepLogin"));
    return {};
  }
};
struct RecRequester : virtual CallLog, requester {
  void RequestStation(const std::string& t) override { calls.push_back("RequestStation " + t); }
};
struct RecEqualizerOpener : virtual CallLog, equalizerOpener {
  void OpenEqualizer() override { calls.push_back("OpenEqualizer"); }
};
struct RecVisualizerOpener : virtual CallLog, visualizerOpener {
  // A test may set this to false to play a system without the visualizer. Asking for it is not
  // logged, so an exact comparison of `calls` sees only the request to open it.
  bool available = true;
  void OpenVisualizer() override { calls.push_back("OpenVisualizer"); }
  bool VisualizerAvailable() override { return available; }
};
struct RecAboutOpener : virtual CallLog, aboutOpener {
  void OpenAbout() override { calls.push_back("OpenAbout"); }
};
struct RecAppProblemReporter : virtual CallLog, appProblemReporter {
  void ReportAppProblem() override { calls.push_back("ReportAppProblem"); }
};
struct RecDiagnostics : virtual CallLog, diagnosticsCommands {
  void DeleteLogs() override { calls.push_back("DeleteLogs"); }
  void OpenLogFolder() override { calls.push_back("OpenLogFolder"); }
  void PrepareReport(const std::string& note) override { calls.push_back("PrepareReport " + note); }
};
struct RecLiveSkipper : virtual CallLog, liveSkipper {
  void SkipToLive() override { calls.push_back("SkipToLive"); }
};

// A command object with the chosen capabilities.
template <class... Caps>
struct Commanded : FakeCommands, Caps... {};

using CheckingCommands = Commanded<RecSystemChecker, RecGenRetrier>;

// Fills only the identifier, name and genre; the other fields keep their defaults, and a test that
// depends on one must set it.
inline catalog::Station Station(std::string id, std::string name, std::string genre = "jazz") {
  catalog::Station s;
  s.ID = std::move(id);
  s.Name = std::move(name);
  s.Genre = std::move(genre);
  return s;
}

// The built-in station list (1,000 stations), parsed once.
inline const std::vector<catalog::Station>& SeedStations() {
  // A function-local static: the first caller parses the list, and the returned reference stays
  // valid for the rest of the run.
  static const std::vector<catalog::Station> all = [] {
    auto parsed = catalog::Parse(catalog::BuiltinStationList());
    // A list that fails to parse becomes an empty vector instead of ending the test program, so a
    // test that indexes into the result should assert its size first.
    return parsed ? *parsed : std::vector<catalog::Station>{};
  }();
  return all;
}

// The frame of a test: the palette given, the text scale from the harness.
inline frame MakeFrame(tk::Ctx& c, const app::Model& m, const Palette& pal, bool list = false,
                       bool compact = false) {
  // Width, language, time and text scale come from the harness's context, so a test changes those
  // through the harness and not here. Designated initialisers must follow the order in which
  // `frame` declares its fields.
  return frame{.c = c,
               .w = c.Width(),
               .m = m,
               .s = stringsFor(c.Language()),
               .pal = pal,
               .now = c.Now(),
               .k = textScale(c),
               .list = list,
               .compact = compact};
}

// A model of these stations with these favourites (identifiers).
inline app::Model ModelOf(std::vector<catalog::Station> stations,
                          std::vector<std::string> favorites = {}) {
  // No station is current until Play is called. The favourites are taken as given and not compared
  // with the stations, so a test can include an identifier that has no station.
  app::Model m;
  m.Stations = app::SharedList<catalog::Station>(std::move(stations));
  m.Favorites = app::SharedList<std::string>(std::move(favorites));
  m.Volume = 0.5;
  return m;
}

// Makes `id` the current station of the model in the given state.
inline void Play(app::Model& m, const std::string& id,
                 playback::State st = playback::State::kPlaying, uint64_t gen = 7) {
  // Current changes only if the identifier is in the list, so call this after the stations are
  // set. With an unknown identifier the previous Current stays, while the playback fields below
  // still take the new values. If two stations share the identifier, the last one wins.
  for (const catalog::Station& s : m.Stations) {
    if (s.ID == id) m.Current = s;
  }
  m.Playback.State = st;
  m.Playback.StationID = id;
  m.Playback.Gen = gen;
}

// A panel in a headless 360 × 620 window, with the model the test sets.
struct PanelRig {
  // The callback returns a copy of `model` on each call, so the panel sees edits the next time it
  // asks. It captures `this`, which means the rig must stay at the address where it was
  // constructed.
  explicit PanelRig(Commands* cmd, testkit::Options o = {.size = {360, 620}})
      : h(o), panel([this] { return model; }, cmd) {
    // Podcasts and source categories are switched off by default; a test that needs them replaces
    // these callbacks after construction.
    panel.Podcasts = [] { return false; };
    panel.SourceCategories = [] { return false; };
  }
  // Builds a frame of the panel (the view is kept for the driving calls).
  void Build() {
    h.Build([this](tk::Ctx& c) { panel.View(c); });
  }
  testkit::Element Find(std::string_view key) const { return h.Find(key); }
  // Find can be called for a key that is not on screen, which is what makes this usable for
  // checking that something is gone.
  bool Has(std::string_view key) const { return h.Find(key).Exists(); }

  // Members are constructed in this order and destroyed in reverse: `panel` comes last, so the
  // model its callback reads exists for the panel's whole life.
  testkit::Harness h;
  app::Model model;
  Panel panel;
};

}  // namespace sonavel::ui::testsupport
