// Two small services every part of the shell uses: the fault events that
// record a shell failure in the diagnostic log (the user sees nothing of
// them), and the anonymous hash of an audio output route; and the links to
// the product web site's pages in the site language nearest the user's.
//
//   shell::fault("deeplink", "invalidInput", {});
//   shell::fault("command.playback.select", "internal", err);
//   diag::Emit(diag::OutputChange(shell::routeHash(device.ID), 0, 0, "defaultChanged"));
//   if (auto url = shell::aboutLinkURL("privacy", "fr_CA")) open(*url);   // <site>/fr/privacy/
//
// Operation names are short words ("tray", "settings", "deeplink",
// "command." plus a command identifier); codes are "internal",
// "invalidInput", "canceled" and the other codes of the diagnostic catalog.
//
// Thread safety: every function may run on any thread, before the Shell
// exists too; `fault` never blocks.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace sonavel::shell {

// Records one diagnostic "error" event: the code (one the diagnostic
// catalog does not know is recorded as "internal"), the operation as its
// component and the error (may be empty); no kind, no HTTP status, not
// retryable, attempt 0. Nothing happens without a process log.
void fault(std::string_view operation, std::string_view code, const base::Error& err);

// 16 lower-case hexadecimal characters: the first 8 bytes of the SHA-256 of
// this process's session identifier (32 hexadecimal characters drawn once
// per process), a zero byte and the route name. Stable within a run,
// different across runs, and the name never reaches the log.
std::string routeHash(std::string_view route);

// The product web site's base address, ending in "/".
std::string siteBase();

// The site language for a language tag: one of "en", "de", "es", "fr",
// "pt-BR", "ru". "_" reads as "-" and case is ignored; an exact match wins,
// then the first language of the same base ("pt_PT" gives "pt-BR",
// "de_AT.UTF-8" gives "de"); anything else (the empty tag too) "en".
std::string siteLocale(std::string_view tag);

// The address of an about link: the site base, the site language, "/" and
// the link's path ("website" "", "licenses" "notices/", "privacy"
// "privacy/", "support" "help/"); nothing for another name.
std::optional<std::string> aboutLinkURL(std::string_view name, std::string_view tag);

}  // namespace sonavel::shell
