// Inside the ui component: the builders of the four languages' text records
// (one file per language) and the shared parts of the message tables.
#pragma once

#include "ui/texts.h"

namespace sonavel::ui::internal {

strs makeStrsEn();
strs makeStrsRu();
strs makeStrsKo();
strs makeStrsZh();
xstrs makeXstrsEn();
xstrs makeXstrsRu();
xstrs makeXstrsKo();
xstrs makeXstrsZh();

// The welcome tagline of a language tag, or null.
const char* welcomeTagline(std::string_view lang);

}  // namespace sonavel::ui::internal
