// The font registry: which fonts text is shaped with.
//
// By default the system's fontconfig set is used. Fonts shipped as bytes (skin
// packages) are registered at run time under a family name of the caller's
// choosing and can then be asked for by that name in a text style; the bytes
// never touch the disk. Tests and tools that compare pixels pin the font set
// to a fixed list of files, so their images do not change with the machine's
// fonts.
//
//   SONAVEL_RETURN_IF_ERROR(text::RegisterFont("sonavel.skin.demo.title", ttfBytes));
//   SONAVEL_RETURN_IF_ERROR(text::UsePinnedFonts());   // tests: the Noto set only
//
// Fallback: characters the requested family lacks are drawn with the best
// covering font of the set (fontconfig's sort), so Latin, Cyrillic, Hangul,
// Han, Arabic and emoji all draw with real glyphs as long as the set holds a
// font for them (fonts-noto-core, fonts-noto-cjk, fonts-noto-color-emoji).
//
// Thread safety: every function may be called from any thread. Registration
// waits for shaping in progress on other threads to finish and is seen by
// every thread's next shaping call.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace sonavel::framework::text {

// The bytes are not a font fontconfig can read, or a pinned file is missing.
inline const base::ErrorId ErrBadFont{"text: bad font"};

// The family that text styles with an empty family use.
inline constexpr std::string_view kDefaultFamily = "Noto Sans";

// Registers every face in `bytes` (TrueType, OpenType or a collection) under
// `family`, replacing the family names inside the file. Registering the same
// family again adds the new faces beside the old ones (weights and styles pick
// among them). Errors: ErrBadFont (not a font, empty family).
base::Result<void> RegisterFont(std::string_view family, std::span<const uint8_t> bytes);

// The files of the standard pinned set (Noto Sans, Noto Sans Arabic, Noto
// Sans CJK, Noto Color Emoji, Noto Sans Mono as Debian installs them).
std::vector<std::string> PinnedFontFiles();

// Replaces the font set with exactly `files` plus the fonts registered with
// RegisterFont so far. Errors: ErrBadFont naming the first file that is
// missing or unreadable (the set is then left as it was).
base::Result<void> UsePinnedFonts(std::span<const std::string> files);
// UsePinnedFonts(PinnedFontFiles()).
base::Result<void> UsePinnedFonts();

// True when some font of the current set has a glyph for every code point of
// `text` (white space and controls excepted).
bool HasGlyphsFor(std::string_view text);

}  // namespace sonavel::framework::text
