// The sentences of the LAN settings pages: every LAN result code and every
// LAN command error becomes one sentence in the page's language here, and
// nowhere else. Codes are compared byte for byte; an unknown code, an empty
// one or an error of another kind gives the function's fallback sentence,
// never the raw code.
//
//   errLine: flatText(c, ui::lanErrorText(s, err), st);
//   card:    ui::lanServerStatusError(s, status.Error);
//
// Thread safety: pure functions, any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "ui/texts.h"

namespace sonavel::ui {

// Why the client's connection test failed.
std::string lanConnectErrorText(const strs& s, std::string_view code);
// Why a LAN command failed (the error or any error it wraps).
std::string lanErrorText(const strs& s, const base::Error& err);
// The state of a server's index ("empty", "error", "ready", "rebuilding").
std::string lanIndexText(const strs& s, std::string_view state);
// Why the built-in server did not start, or what fails while it runs.
std::string lanServerStatusError(const strs& s, std::string_view code);
// Why a change of the server settings was not saved.
std::string lanSaveErrorText(const strs& s, std::string_view code);
// Why a music daemon configuration file could not be used.
std::string lanMPDErrorText(const strs& s, std::string_view code);

// The index-build failure the server reports; unknown codes fall back to the
// "index" status sentence.
std::string lanIndexCodeText(const strs& s, std::string_view code);
// "1 client, 0 streams" with the plural forms of English and Russian; other
// languages fill their translation of "{c} clients, {s} streams".
std::string lanClientsText(const strs& s, int64_t clients, int64_t streams);

}  // namespace sonavel::ui
