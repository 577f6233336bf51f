#include "ui/settings_lan_strings.h"

namespace sonavel::ui {
namespace {

struct indexCode {
  std::string_view code;
  i18n text;
};

const indexCode kCodes[] = {
    {"roots", {"A music folder is not available.", "Папка с музыкой недоступна."}},
    {"no-songs",
     {"No song of the database is in the music folders.",
      "Ни одна песня из базы данных не лежит в папках с музыкой."}},
    {"build-failed",
     {"The index build failed. The last good index stays in use.",
      "Не удалось построить индекс. Остаётся последний рабочий индекс."}},
    {"empty-database", {"The MPD database has no songs.", "В базе данных MPD нет песен."}},
    {"database-invalid",
     {"The MPD database file is not valid. The last good index stays in use.",
      "Файл базы данных MPD недействителен. Остаётся последний рабочий индекс."}},
    {"database-unreadable",
     {"The MPD database file cannot be read. The last good index stays in use.",
      "Файл базы данных MPD не читается. Остаётся последний рабочий индекс."}},
};

}  // namespace

std::string lanIndexCodeText(const strs& s, std::string_view code) {
  for (const indexCode& r : kCodes)
    if (r.code == code) return std::string(r.text.in(s));
  return lanServerStatusError(s, "index");
}

}  // namespace sonavel::ui
