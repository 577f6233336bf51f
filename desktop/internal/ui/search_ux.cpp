#include "ui/discover_shelves.h"
#include "ui/searchrank.h"

namespace sonavel::ui {

}  // namespace sonavel::ui
