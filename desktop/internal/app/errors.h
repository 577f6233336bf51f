// The error values of the application model, compared by identity
// (`base::Is`). The LAN command errors are in app/lan.h, the import-link
// fetcher's in app/fetcher.h. The player's generation and capability errors
// are playback's own values (`playback::ErrStaleGeneration`,
// `playback::ErrNotSeekable`), so callers compare them the same way whether
// the App or the player refused.
#pragma once

#include "base/error.h"

namespace sonavel::app {

// Browsing and search without a catalog database or search index.
inline const base::ErrorId ErrNoSearchIndex{"app: no search index"};
// A control-socket command found no station to act on.
inline const base::ErrorId ErrControlTargetNotFound{"app: control target not found"};
// Offline mode refuses the stream address a command would play.
inline const base::ErrorId ErrOfflineRefused{"app: offline mode refuses internet playback"};
// SetPopularLocale with a country or language that is neither "auto" nor valid.
inline const base::ErrorId ErrInvalidPopularLocale{"app: invalid popular country or language"};
// The library port when not even an in-memory library could be opened.
inline const base::ErrorId ErrNoLibrary{"app: library not available"};

// Import and export messages, shown to the user by the shell.
inline const base::ErrorId ErrNoFileDialog{"no file dialog"};
inline const base::ErrorId ErrImportAddress{
    "import address must be an https URL without user info"};
inline const base::ErrorId ErrImportLinksOff{"import links are off"};

}  // namespace sonavel::app
