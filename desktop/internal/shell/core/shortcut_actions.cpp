// The Shell's station and title actions behind the global shortcuts.
#include <random>

#include "base/unicode/props.h"
#include "framework/clipboard/clipboard.h"
#include "shell/core/fault.h"
#include "shell/core/shell.h"
#include "shell/core/shortcuts.h"

namespace sonavel::shell {

void Shell::step(int delta) {
  app::Model m = app_.Model();
  if (m.Catalog && m.Favorites.empty()) {
    // The catalog is too large for the model: ask the App for the
    // neighbour off this thread, and let a station the user chose
    // meanwhile (a new playback generation) win over the late answer.
    tasks_.Start("catalog.step", [this, current = m.Playback.StationID, gen = m.Playback.Gen,
                                  delta](const base::Context& ctx) {
      base::Result<std::string> next = app_.NeighborStation(ctx, current, delta);
      if (!next || next->empty()) return;
      if (app_.Model().Playback.Gen != gen) return;
      facade().Select(*next);
    });
    return;
  }
  std::vector<std::string> list(m.Favorites.begin(), m.Favorites.end());
  if (list.empty()) {
    for (const catalog::Station& st : m.Stations) list.push_back(st.ID);
  }
  if (std::string id = stepChoice(list, m.Playback.StationID, delta); !id.empty()) {
    facade().Select(id);
  }
}

void Shell::randomStation() {
  app::Model m = app_.Model();
  const std::string current = m.Playback.StationID;
  if (m.Catalog) {
    tasks_.Start("catalog.random", [this, current, gen = m.Playback.Gen](const base::Context& ctx) {
      base::Result<std::vector<catalog::Station>> rows =
          app_.BrowseCatalog(ctx, {.Limit = 1, .Random = true, .ExcludeID = current});
      if (!rows || rows->empty()) return;
      if (app_.Model().Playback.Gen != gen) return;
      facade().Select(rows->front().ID);
    });
    return;
  }
  std::vector<std::string> others;
  for (const catalog::Station& st : m.Stations) {
    if (st.ID != current) others.push_back(st.ID);
  }
  if (others.empty()) return;
  static thread_local std::mt19937_64 gen{std::random_device{}()};
  facade().Select(others[std::uniform_int_distribution<size_t>(0, others.size() - 1)(gen)]);
}

void Shell::copyTrack() {
  std::string title(base::unicode::TrimWhiteSpace(app_.Model().Playback.Title));
  if (title.empty()) return;
  if (base::Error err = putText(title)) fault("shortcuts", "internal", err);
}

base::Error Shell::putText(const std::string& text) {
  if (copyText) return copyText(text);
  std::shared_ptr<framework::clipboard::Clipboard> clip;
  base::Error err;
  {
    std::scoped_lock lock(clipMu_);
    if (!clip_) {
      // Kept for the rest of the run: other programs read the text from it.
      if (auto made = framework::clipboard::NewX11Clipboard({})) {
        clip_ = std::move(*made);
      } else {
        err = made.error();
      }
    }
    clip = clip_;
  }
  if (clip) {
    if (auto r = clip->WriteText(text); !r) err = r.error();
  }
  return err;
}

}  // namespace sonavel::shell
