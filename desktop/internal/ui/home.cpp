/*
 * Draws two parts of the Discover page: the chips that choose between everything, radio and
 * podcasts, and the block of categories. The chips write the choice to the panel's discType, and
 * the categories block reads it to pick which shelf to show. For the plain genre shelf, the tags
 * come from the panel's station index, and a click on one starts a genre search. The button below
 * that shelf flips allCats, which opens the full tag cloud.
 */
#include "catalog/genres.h"
#include "ui/discover_shelves.h"
#include "ui/flat_text.h"
#include "ui/genre_chips.h"

namespace sonavel::ui {

using Insets = framework::Insets;

// Where podcasts are off, the chips are not drawn and the choice goes back to 0. Otherwise a
// choice of 2 made earlier would stay in force with no chip left to change it.
void discoverScreens::discoverChips(Panel& p, frame& f) {
  if (!f.podcasts) {
    p.discType = 0;
    return;
  }
  tk::Ctx& c = f.c;
  c.Row("disctype")
      .Padding(Insets{8, 12, 4, 12})
      .Gap(6)
      .Role(framework::ui::Role::TabList)
      .Label(Translate(f.s.lang, "What Discover shows", "Что показывает обзор"))
      .Shrink(0)
      .Children([&] {
        struct chip {
          std::string_view key;
          int value;
          std::string label;
        } chips[] = {{"disc:all", 0, Translate(f.s.lang, "All", "Всё")},
                     {"disc:radio", 1, Translate(f.s.lang, "Radio", "Радио")},
                     {"disc:pods", 2, Translate(f.s.lang, "Podcasts", "Подкасты")}};
        for (const chip& ch : chips) {
          bool selected = p.discType == ch.value;
          tk::El b = pillChipSized(c, ch.key, ch.label, selected, "", f.k, 28, 12, f.pal);
          b.Role(framework::ui::Role::Tab);
          // The chip's look was fixed before the click was read, so the new mark shows in the next
          // frame, while the check for the directory note below already uses the new value.
          if (b.Clicked() && !selected) p.discType = ch.value;
        }
      });
  // Without the podcast directory (no service answers, or this build has
  // none) nothing below can list podcasts: say why, and what still works.
  if (p.discType == 2 && !podDiscover(p, f)) {
    c.Column("poddirnote").Padding(Insets{4, 12, 8, 12}).Shrink(0).Children([&] {
      c.Text(Translate(f.s.lang,
                       "The podcast directory cannot be reached, so there are no podcasts to "
                       "browse here. To follow a podcast, paste its feed address into the "
                       "search field.",
                       "Каталог подкастов недоступен, поэтому здесь нечего выбрать. Чтобы "
                       "подписаться на подкаст, вставьте адрес его ленты в поле поиска."))
          .FontSize(12.5f * f.k)
          .LineHeight(framework::text::LineHeight::Times(1.4f))
          .TextColor(f.pal.Muted)
          .Lines(0)
          .MinWidth(0);
    });
  }
}

void discoverScreens::categoriesBlock(Panel& p, frame& f) {
  // The source categories shelf and the podcast categories shelf take the
  // whole block when they apply.
  if (f.srcCats) {
    // The source categories win over the podcast ones: with both conditions true only this shelf
    // is drawn.
    unifiedCategoriesShelf(p, f);
    return;
  }
  if (p.discType == 2 && f.podcasts) {
    podCategoriesShelf(p, f);
    return;
  }
  // Reached for everything and for radio, and also for a choice of 2 while podcasts are off.
  genreShelf(p, f);
  tk::Ctx& c = f.c;
  std::string label = allCats ? Translate(f.s.lang, "Hide categories", "Скрыть категории")
                              : Translate(f.s.lang, "All categories", "Все категории");
  tk::El b = c.Button("allcats")
                 .Margin(Insets{0, 12, 6, 12})
                 .Padding(2, 6)
                 .Radius(6)
                 .Gap(4)
                 .Align(tk::Align::Center)
                 .Shrink(0);
  b.Label(label);
  if (b.Hovered()) b.Background(f.pal.Hover);
  b.Children([&] {
    flatText(c, label,
             {.size = 12.5f, .lh = 16, .weight = 600, .color = f.pal.Accent, .natural = true});
  });
  // The flip comes before the test below, so the cloud opens or closes in the frame of the click;
  // the button's label was made earlier and follows one frame later.
  if (b.Clicked()) allCats = !allCats;
  if (allCats) p.cloud(f, nullptr);
}

void discoverScreens::genreShelf(Panel& p, frame& f) {
  stationIndex& ix = p.frameIndex(f);
  std::vector<tag> tags = ix.tagList(itemsOf(ix.key.list));
  // No tags, no shelf: the title is not drawn over an empty row.
  if (tags.empty()) return;
  // Keeps the first eight in the order the index gives them; a shorter list stays as it is.
  if (tags.size() > 8) tags.resize(8);
  std::string lang = f.s.lang;
  p.shelfWith(
      f, {.Key = "genres",
          .Title = Translate(lang, "Categories", "Категории"),
          .Label = Translate(lang, "Categories shelf", "Полка «Категории»"),
          .Count = static_cast<int>(tags.size()),
          .Gap = 12,
          .Item = [&p, &f, tags, lang](int i) {
            // The translated name is both shown and searched for, while the key uses the
            // untranslated tag and so stays the same in every language.
            std::string name = catalog::GenreName(tags[i].Name, lang);
            if (genreChipSized(f.c, tags[i].Name, name, 34, 13.5f, f.pal, "wtag:" + tags[i].Name)
                    .Clicked()) {
              p.startGenreSearch(name);
            }
          }});
}

}  // namespace sonavel::ui
