// The favourites of the My tab: one order of station and local-file
// favourites, shown in it or sorted by name, by recent listening or grouped
// by genre; the header above them (sort menu and edit switch), the move
// entries of a favourite's menu, the rule that sends a move to the shell,
// and the rows of favourites the catalog no longer offers.
#include <algorithm>
#include <unordered_map>
#include <unordered_set>

#include "base/unicode/props.h"
#include "catalog/genres.h"
#include "ui/flat_text.h"
#include "ui/fold.h"
#include "ui/icons.h"
#include "ui/messages.h"
#include "ui/panel.h"
#include "ui/screens.h"

namespace sonavel::ui {

// Saved order first, then the stations it doesn't mention, then the local files it doesn't
// mention, each ID once. With stations A and B, local file L and the order L, X, A, A the result
// is L, A, B: the unknown X and the second A are skipped. Rows for local files are built in made
// and returned as pointers into it, so the caller must keep made alive as long as the rows.
rowList mergedFavorites(const rowList& stations, std::span<const app::LocalFavorite> locals,
                        std::span<const std::string> order, std::deque<catalog::Station>& made) {
  // Walked once per change of the favourites (the panel keeps its rows).
  // Without local files there is no common order: the stations, each once.
  if (locals.empty() && order.empty()) {
    rowList out;
    out.reserve(stations.size());
    // The views point into the stations' own IDs, which outlive this set, so no string is copied.
    std::unordered_set<std::string_view> taken;
    taken.reserve(stations.size());
    for (const catalog::Station* s : stations) {
      if (taken.insert(s->ID).second) out.push_back(s);
    }
    return out;
  }
  std::unordered_map<std::string_view, const catalog::Station*> byID;
  // emplace keeps the first entry, so of two stations with one ID the earlier is used.
  for (const catalog::Station* s : stations) byID.emplace(s->ID, s);
  std::unordered_map<std::string_view, const app::LocalFavorite*> localByID;
  for (const app::LocalFavorite& l : locals) localByID.emplace(l.ID, &l);
  auto localStation = [&made](const app::LocalFavorite& l) {
    // Growing a deque at its end leaves its elements where they are, so pointers handed out
    // earlier stay valid; a vector could move them.
    catalog::Station& s = made.emplace_back();
    s.ID = l.ID;
    s.Name = l.Title;
    return &s;
  };
  rowList out;
  std::unordered_set<std::string_view> taken;
  for (const std::string& id : order) {
    if (taken.contains(id)) continue;
    // The catalog is asked first: if a station and a local file share an ID, the station takes the
    // place.
    if (auto it = byID.find(id); it != byID.end()) {
      out.push_back(it->second);
    } else if (auto lt = localByID.find(id); lt != localByID.end()) {
      out.push_back(localStation(*lt->second));
    } else {
      continue;
    }
    taken.insert(id);
  }
  for (const catalog::Station* s : stations) {
    if (taken.insert(s->ID).second) out.push_back(s);
  }
  for (const app::LocalFavorite& l : locals) {
    if (taken.insert(l.ID).second) out.push_back(localStation(l));
  }
  return out;
}

// Returns a sorted copy; a mode other than name or recent keeps the incoming order. Both sorts are
// stable, so equal entries stay in that order too.
rowList sortFavorites(const rowList& in, int mode, const std::vector<std::string>& recent,
                      const std::function<std::string(const catalog::Station&)>& displayName) {
  rowList out = in;
  if (mode == sortName) {
    // Each name is folded once here instead of at every comparison.
    std::unordered_map<const catalog::Station*, std::string> keys;
    for (const catalog::Station* s : out) keys.emplace(s, fold(displayName(*s)));
    std::stable_sort(out.begin(), out.end(),
                     [&](const catalog::Station* a, const catalog::Station* b) {
                       return keys.at(a) < keys.at(b);
                     });
  } else if (mode == sortRecent) {
    // A station missing from recent ranks as recent.size(), behind the listed ones. With recent c,
    // a the row a, b, c becomes c, a, b.
    auto rank = [&](const catalog::Station* s) {
      auto it = std::find(recent.begin(), recent.end(), s->ID);
      return it - recent.begin();
    };
    std::stable_sort(
        out.begin(), out.end(),
        [&](const catalog::Station* a, const catalog::Station* b) { return rank(a) < rank(b); });
  }
  return out;
}

// Returns the rows with a heading before each genre's stations. Headings are Station objects as
// well, held in made and marked by an ID starting with genre:, so made has to outlive the result.
// Within a group the incoming order is kept.
rowList groupByGenre(const rowList& in, std::string_view lang, std::string_view otherLabel,
                     const std::function<bool(const catalog::Station&)>& isLocal,
                     std::deque<catalog::Station>& made) {
  std::vector<std::pair<std::string, rowList>> groups;
  std::unordered_map<std::string, size_t> at;
  for (const catalog::Station* s : in) {
    std::string label(otherLabel);
    std::string_view g = base::unicode::TrimWhiteSpace(s->Genre);
    // Local files and stations with a blank genre keep the other label. Grouping goes by the
    // displayed name, so two genres shown under one name share a group.
    if (!g.empty() && !isLocal(*s)) label = catalog::GenreName(g, lang);
    // The index offered is the slot the new group would get; if the label is already known,
    // emplace returns the old slot instead.
    auto [it, fresh] = at.emplace(label, groups.size());
    if (fresh) groups.push_back({label, {}});
    groups[it->second].second.push_back(s);
  }
  std::vector<std::string> folded;
  // Indexes are sorted rather than the groups, so groups and folded stay aligned while the
  // comparison reads both.
  std::vector<size_t> order(groups.size());
  for (size_t i = 0; i < groups.size(); ++i) {
    order[i] = i;
    folded.push_back(fold(groups[i].first));
  }
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
    bool ao = groups[a].first == otherLabel, bo = groups[b].first == otherLabel;
    // The other group goes last whatever its name: Rock, Other, Jazz become Jazz, Rock, Other.
    // Comparing it with itself must give false, as the sort requires a strict order.
    if (ao != bo) return bo;
    if (ao) return false;
    return folded[a] < folded[b];
  });
  rowList out;
  for (size_t i : order) {
    catalog::Station& head = made.emplace_back();
    head.ID = "genre:" + groups[i].first;
    head.Name = groups[i].first;
    out.push_back(&head);
    for (const catalog::Station* s : groups[i].second) out.push_back(s);
  }
  return out;
}

// Translates a target position into the ID that the moved row should stand before. The position
// counts without the moved row: taking a to 2 in a, b, c, d leaves b, c, d and returns d, which
// gives b, c, a, d. An empty result means the end of the list.
std::string beforeAt(std::span<const std::string_view> ids, std::string_view id, int index) {
  std::vector<std::string_view> rest;
  for (std::string_view x : ids) {
    if (x != id) rest.push_back(x);
  }
  index = std::max(index, 0);
  if (size_t(index) >= rest.size()) return {};
  return std::string(rest[size_t(index)]);
}

void Panel::moveFavorite(frame& f, const std::string& id, int index) {
  // A drop onto a row above the favourites (the current station shown
  // first) means the top of the favourites.
  index = std::max(index, 0);
  auto* before = ask<favoriteBeforeMover>(cmd);
  // With local files in the list, a position among the rows differs from one among the stations,
  // so the move is expressed by a neighbour's ID when the shell supports that.
  if (before && !f.m.LocalFavorites.empty()) {
    before->MoveFavoriteBefore(id, beforeAt(f.favRows, id, index));
    return;
  }
  bool local = std::any_of(f.m.LocalFavorites.begin(), f.m.LocalFavorites.end(),
                           [&](const app::LocalFavorite& l) { return l.ID == id; });
  // A local file is never sent through the index command, which is left to station favourites.
  if (!local && cmd) cmd->MoveFavorite(id, index);
}

void Panel::moveMenu(frame& f, tk::Menu& menu, const std::string& id) {
  // Its place among the favourites, looked up in the lists themselves: the
  // menu is made on every frame while it is open, and the lists may hold a
  // hundred thousand identifiers, which a copy would allocate each time.
  auto placeIn = [&id](const auto& ids) {
    auto it = std::find(ids.begin(), ids.end(), id);
    return it == ids.end() ? -1 : int(it - ids.begin());
  };
  // The list searched here has to agree with the one moveFavorite works on: the merged rows when
  // there are local files, the model's favourites otherwise.
  const bool local = !f.m.LocalFavorites.empty();
  const int p = local ? placeIn(f.favRows) : placeIn(f.m.Favorites);
  if (p < 0) return;
  const int n = local ? int(f.favRows.size()) : int(f.m.Favorites.size());
  if (p > 0) {
    // The targets are final positions, as beforeAt expects. In a, b, c moving b down asks for 2;
    // without b two rows remain, so it goes to the end. The first row gets no upward entries and
    // the last no downward one.
    if (menu.Item(f.s.t("moveTop"), {.key = "smenu:top"})) moveFavorite(f, id, 0);
    if (menu.Item(f.s.t("moveUp"), {.key = "smenu:up"})) moveFavorite(f, id, p - 1);
  }
  if (p < n - 1) {
    if (menu.Item(f.s.t("moveDown"), {.key = "smenu:down"})) moveFavorite(f, id, p + 1);
  }
}

// The calls run in the order the parts are stacked: the segment switch comes before the favourites
// or local header. The library has its own header and skips the rest.
void Panel::favHeadSticky(frame& f) {
  if (f.scene == sceneLibrary) {
    screens->libHeader(*this, f);
    return;
  }
  if (!f.welcomePhase() && (f.scene == sceneMy || f.scene == sceneLocal) && f.myChips) {
    screens->mySegment(*this, f);
  }
  if (f.scene == sceneMy && (f.seg == 0 || f.seg == 1) && f.favCount > 0) favHeader(f);
  if (f.scene == sceneLocal && !f.local.empty()) screens->localHeader(*this, f);
}

float Panel::favHeader(frame& f) {
  tk::Ctx& c = f.c;
  float k = f.k;
  const Palette& p = f.pal;
  c.Row("favhead")
      .Height(f.myChips ? 28 * k : 28 * k - 4)
      .Shrink(0)
      .Padding(framework::Insets{f.myChips ? 8.0f : 4.0f, 12, 0, 12})
      .Gap(8)
      .Align(tk::Align::Center)
      .Background(p.PanelSolid)
      .Children([&] {
        c.Spacer();
        std::string sortWord(f.s.t("sort"));
        tk::El sort = c.Button("favsort")
                          .AsRow()
                          .Radius(6)
                          .Padding(0, 8)
                          .Gap(2)
                          .MinHeight(24)
                          .Align(tk::Align::Center)
                          .Shrink(0)
                          .Label(sortWord)
                          .Description(f.s.t("sortTip"))
                          .Disabled(edit);
        if (sort.Hovered() && !edit) sort.Background(p.Hover);
        sort.Children([&] {
          flatText(c, sortWord,
                   {.size = 12, .lh = 16.2f, .weight = 500, .color = p.Muted, .natural = true});
          c.Icon(icon("down", 1.8f), 12).TextColor(p.Muted).Shrink(0);
        });
        menuOn(c, sort, [this, &f](tk::Menu& m) {
          // The position in this list is the number stored in favSort, so reordering the keys
          // would tie the labels to other sort modes.
          static constexpr std::string_view kModes[] = {"sortManual", "sortName", "sortRecent",
                                                        "sortGenre"};
          for (int i = 0; i < 4; ++i) {
            bool on = favSort == i;
            if (m.Check(f.s.t(kModes[i]), on, {.key = "sort:" + std::to_string(i)})) favSort = i;
          }
        });

        std::string word = edit ? f.s.done : f.s.edit;
        tk::El e = c.Button("edit")
                       .MinWidth(24)
                       .MinHeight(24)
                       .Radius(6)
                       .Center()
                       .Shrink(0)
                       .Label(word)
                       .Description(edit ? f.s.tipDone : f.s.tipEdit);
        if (e.Hovered()) e.Background(p.Hover);
        if (e.Clicked()) {
          edit = !edit;
          // The button's word and the sort button's state were taken from edit before the click,
          // so another frame is needed to show the change.
          c.RequestFrame();
        }
        e.Children([&] {
          flatText(c, word,
                   {.size = 12, .lh = 16.2f, .weight = 500, .color = p.Accent, .natural = true});
        });
      });
  return 28 * k;
}

// The row is drawn in half-strength text and attaches no action of its own. Its accessible label
// joins the name with u.Label, so the state isn't conveyed by the dimming alone.
void Panel::unavailableRow(frame& f, bool lined, const UnavailableRow& u) {
  tk::Ctx& c = f.c;
  const Palette& p = f.pal;
  Color dim = withAlpha(p.Text, 0.5f);
  tk::El r = c.Row("gone:" + u.ID)
                 .Height(f.rowH() * f.k)
                 .Shrink(0)
                 .Align(tk::Align::Center)
                 .Label(u.Name + ", " + u.Label)
                 .TextColor(dim);
  f.rowBox(r);
  // The separator sits on the row's top edge and is left out when f.list is set, even if lined
  // asks for it.
  if (lined && !f.list) r.Border(framework::Insets{1, 0, 0, 0}, p.Sep);
  r.Children([&] {
    c.Box().Size(28, 28).Center().Shrink(0).Children([&] {
      c.Icon(glyph(genreOf(u.Genre).glyph, 1.5f), 24).TextColor(withAlpha(p.Muted, 0.6f));
    });
    rowText(f, u.Name, joinParts({u.Label, u.City}), nullptr,
            {.size = 14.5f, .lh = 19.575f, .weight = 500, .color = dim},
            {.size = 12, .lh = 16.2f, .weight = 400, .color = p.Muted});
  });
}

}  // namespace sonavel::ui
