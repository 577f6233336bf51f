// The certificate fingerprint as people compare it: upper-case hex pairs
// joined by ":", sixteen digits to a line, so a SHA-256 fingerprint reads as
// four lines of eight pairs on both computers. Anything that is not a
// fingerprint is shown exactly as given, so the user can still compare it.
//
//   lanFingerprintLines("sha256:ab01…")   // {"AB:01:…", …}
//   lanFingerprintView(c, "lantrustfp", fp, "SHA-256", 12.5f * k, pal.Text);
//
// The formatting functions are pure (any thread); the view is UI thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "framework/ui/ctx.h"

namespace sonavel::ui {

// The formatted lines of a fingerprint (trimmed, lower-cased, one leading
// "sha256:" dropped; spaces, "-" and ":" skipped; an even, non-zero number
// of hex digits), or the input unchanged as the only line.
std::vector<std::string> lanFingerprintLines(std::string_view fingerprint);
// The lines joined by ":" (one line of pairs), or the input unchanged.
std::string lanFingerprintText(std::string_view fingerprint);
// The fingerprint block: a column keyed `key`, gap 1, labelled label + " " +
// the one-line text, one text element per line at `size` in `color`.
framework::ui::El lanFingerprintView(framework::ui::Ctx& c, std::string_view key,
                                     std::string_view fingerprint, std::string_view label,
                                     float size, framework::Color color);

}  // namespace sonavel::ui
