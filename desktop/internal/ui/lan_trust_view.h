// The question whether to trust a LAN server's certificate: the body that
// the main panel's bottom sheet and the LAN settings pages' own dialog
// share, and the bottom-sheet frame that the LAN sheets of the panel use.
//
//   lanSheet(c, "lantrustdlg", open, title, pal, "lantrustcancel", [&] {
//     lanTrustContent(c, s, "lantrust", name, fp, onCancel, k, pal, onTrust);
//   });
//
// UI thread only.
#pragma once

#include <functional>
#include <string_view>

#include "framework/ui/ctx.h"
#include "ui/palette.h"
#include "ui/texts.h"

namespace sonavel::ui {

// The trust body keyed by `prefix`: "<prefix>body" (scroller), "<prefix>fp"
// (the fingerprint block), "<prefix>cancel" and "<prefix>yes" (buttons).
// The caller's dialog should give "<prefix>cancel" the first focus so that
// Enter never trusts by accident. Sizes marked × scale use `scale`.
void lanTrustContent(framework::ui::Ctx& c, const strs& s, std::string_view prefix,
                     std::string_view serverName, std::string_view fingerprint,
                     const std::function<void()>& cancel, float scale, const Palette& pal,
                     const std::function<void()>& trust);

// A modal bottom sheet keyed `key`: at most 85 % of the window high, the
// solid panel colour, a hairline on its top edge, a shadow above it,
// labelled `label`. `open` is cleared when the user dismisses it; returns
// whether it is still open.
bool lanSheet(framework::ui::Ctx& c, std::string_view key, bool& open, std::string_view label,
              const Palette& pal, std::string_view firstFocus, const std::function<void()>& body);

}  // namespace sonavel::ui
