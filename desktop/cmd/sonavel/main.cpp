// The desktop program. Start-up runs the steps that exist so far and says
// plainly which are not built yet.
#include <cstdio>
#include <iterator>

namespace {

struct Step {
  const char* name;
  bool built;
};

// In start-up order.
constexpr Step kSteps[] = {
    {"network gate and LAN policy", false},
    {"diagnostic log and crash handling", false},
    {"version gate", false},
    {"station catalog", false},
    {"playback pipeline", false},
    {"application model", false},
    {"library store", false},
    {"plugin host pool", false},
    {"shell (windows, tray, shortcuts)", false},
    {"LAN controller", false},
    {"control socket", false},
    {"account sync", false},
    {"discover feed", false},
    {"usage analytics", false},
    {"catalog updates", false},
};

}  // namespace

int main() {
  int missing = 0;
  for (const Step& s : kSteps) {
    if (!s.built) {
      std::fprintf(stderr, "sonavel: start-up step not built yet: %s\n", s.name);
      ++missing;
    }
  }
  if (missing > 0) {
    std::fprintf(stderr, "sonavel: %d of %zu start-up steps are not built yet; exiting\n",
                 missing, std::size(kSteps));
    return 1;
  }
  return 0;
}
