// Plugin views and the UI text rule.
//
// A sandboxed plugin shows its interface by publishing views ("list.rows/1",
// "widgets/1", "video.player/1") that the plugin windows draw. `CheckView`
// vets a view document before anything is built from it; `UIText` is the rule
// for every text a view or a package shows: valid UTF-8 without control,
// zero-width or bidirectional formatting characters.
//
//   if (auto r = pluginruntime::CheckView("widgets/1", doc); !r) refuse(r.error());
//   if (!pluginruntime::UIText(windowTitle)) ...
//
// Refusals (protocol Error): the parser's {"parse"|"duplicate-key"|
// "invalid-string", "J1"} unchanged; {"schema", "F4"} for a member, type,
// pattern, length, count or range fault and an unknown view type;
// {"schema", "E10"} for a view id that is "host" or begins with "host-", a
// repeated row, widget or option id or option label, or a choice value that
// names no option; {"schema", "H8"} for a video address with a bad percent
// escape.
//
// Thread safety: pure functions; call from any thread.
#pragma once

#include <string_view>

#include "base/error.h"

namespace sonavel::pluginruntime {

// Checks a view document of the given type (see the header comment).
base::Result<void> CheckView(std::string_view type, std::string_view document);

// True when `text` is valid UTF-8 free of the refused characters. No length rule.
bool UIText(std::string_view text);

}  // namespace sonavel::pluginruntime
