// The server page's composed texts.
#include "ui/settings_lan.h"

namespace sonavel::ui {

namespace {

std::string tr(const strs& s, std::string_view en, std::string_view ru) {
  return std::string(i18n{en, ru}.in(s));
}

}  // namespace

// Folder goes before Playlist and Playlist before Search, so a channel with no source set still
// gives "Search:  · Schedule" in English.
std::string channelSummary(const strs& s, const app::LANServerChannel& ch) {
  std::string src;
  if (!ch.Folder.empty())
    src = tr(s, "Folder", "Папка") + ": " + ch.Folder;
  else if (!ch.Playlist.empty())
    src = tr(s, "Playlist", "Плейлист") + ": " + ch.Playlist;
  else
    src = tr(s, "Search", "Поиск") + ": " + ch.Search;
  // A Mode other than "icy", an empty one included, reads as Schedule.
  const std::string mode =
      ch.Mode == "icy" ? tr(s, "ICY relay", "ICY-ретрансляция") : tr(s, "Schedule", "Расписание");
  return src + " · " + mode;
}

}  // namespace sonavel::ui
