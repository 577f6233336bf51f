#include <string>

#include "ui/flat_text.h"
#include "ui/settings_lan_strings.h"

namespace sonavel::ui {
namespace {

// Russian forms: one (1, 21, 101), few (2–4, 22–24), many (the rest, and
// every negative count: remainders keep the count's sign).
std::string_view ruForm(int64_t n, std::string_view one, std::string_view few,
                        std::string_view many) {
  const int64_t r10 = n % 10, r100 = n % 100;
  if (r10 == 1 && r100 != 11) return one;
  if (r10 >= 2 && r10 <= 4 && (r100 < 12 || r100 > 14)) return few;
  return many;
}

}  // namespace

std::string lanClientsText(const strs& s, int64_t clients, int64_t streams) {
  const std::string c = std::to_string(clients), st = std::to_string(streams);
  if (s.lang == "en")
    return c + (clients == 1 ? " client, " : " clients, ") + st +
           (streams == 1 ? " stream" : " streams");
  if (s.lang == "ru")
    return c + " " + std::string(ruForm(clients, "клиент", "клиента", "клиентов")) + ", " + st +
           " " + std::string(ruForm(streams, "поток", "потока", "потоков"));
  const std::string tmpl(i18n{"{c} clients, {s} streams", "{c} clients, {s} streams"}.in(s));
  return fill(tmpl, {"c", c, "s", st});
}

}  // namespace sonavel::ui
