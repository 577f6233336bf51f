// The segment chips of the My tab.
#include <unordered_set>

#include "ui/lan_library.h"

namespace sonavel::ui {

void lanScreens::mySegment(Panel& p, frame& f) {
  tk::Ctx& c = f.c;
  struct seg {
    int number;
    std::string key, label, dot;
  };
  std::vector<seg> segs;
  segs.push_back({0, "myseg:all", std::string(i18n{"All", "Все"}.in(f.s)), ""});
  if (!p.lan.offline) {
    if (radio_.n < 0 || !radio_.favorites.SameAs(f.m.Favorites) ||
        !radio_.stations.SameAs(f.m.Stations)) {
      // The panel's own index of the stations, which the favourites' rows
      // use too: no second one over the whole list.
      radio_.n = 0;
      for (size_t i = 0; i < f.m.Favorites.size(); ++i) {
        const bool listed = f.m.HasStationIndex() ? f.m.FavoriteStation(i) != nullptr
                                                  : p.stationByID(f, f.m.Favorites[i]) != nullptr;
        radio_.n += listed ? 1 : 0;
      }
      radio_.favorites = f.m.Favorites;
      radio_.stations = f.m.Stations;
    }
    const int radio = radio_.n;
    segs.push_back({1, "myseg:st",
                    std::string(i18n{"Radio", "Радио"}.in(f.s)) + " · " + std::to_string(radio),
                    ""});
    if (f.podcasts) {
      bool fresh = !view(p, f).New.empty();
      segs.push_back({2, "myseg:pod", std::string(i18n{"Podcasts", "Подкасты"}.in(f.s)),
                      fresh ? std::string(i18n{"new episodes", "есть новые выпуски"}.in(f.s))
                            : std::string()});
    }
  }
  if (p.lan.on)
    segs.push_back({4, "myseg:lib", std::string(i18n{"Library", "Фонотека"}.in(f.s)), ""});
  if (f.hasLocal)
    segs.push_back({3, "myseg:files", std::string(i18n{"Files", "Файлы"}.in(f.s)), ""});
  // Chips that do not fit across (longer words, a larger text scale) scroll
  // sideways rather than run past the panel's edge.
  c.Scroll("mysegscroll", segScroll_, tk::Axis::X)
      .Height(40 * f.k)
      .Background(f.pal.PanelSolid)
      .Shrink(0)
      .Children([&] {
        c.Row("myseg")
            .Height(40 * f.k)
            .Padding(framework::Insets{8, 12, 4, 12})
            .Gap(6)
            .Role(tk::Role::TabList)
            .Label(i18n{"Saved items by kind", "Сохранённое по видам"}.in(f.s))
            .Shrink(0)
            .Children([&] {
              for (const seg& s : segs) {
                bool selected = s.number == f.seg;
                tk::El chip = pillChipSized(c, s.key, s.label, selected, s.dot, f.k, 28, 12, f.pal);
                chip.Role(tk::Role::Tab);
                if (chip.Clicked() && !selected) {
                  p.mySeg = s.number;
                  c.RequestFrame();
                }
              }
            });
      });
}

}  // namespace sonavel::ui
