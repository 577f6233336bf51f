#include "ui/lan_strings.h"

#include "ui/flat_text.h"

namespace sonavel::ui {

std::string tracksCount(const strs& s, int n) {
  std::string num = std::to_string(n);
  if (s.lang == "en") return num + (n == 1 ? " track" : " tracks");
  if (s.lang == "ru") {
    // Negative counts never come from the server; the forms follow the
    // magnitude so a stray sign cannot pick a wrong ending.
    int a = n < 0 ? -(n % 100) : n % 100;
    int last = a % 10;
    if (last == 1 && a != 11) return num + " трек";
    if (last >= 2 && last <= 4 && (a < 12 || a > 14)) return num + " трека";
    return num + " треков";
  }
  return fill(i18n{"{n} tracks", "{n} треков"}.in(s), {"n", num});
}

}  // namespace sonavel::ui
