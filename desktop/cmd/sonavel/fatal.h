// The two abnormal ends of the program's entry point. A fatal exit prints
// one line and ends with status 1, skipping every close; the top-level
// crash handler records an exception escaping start-up or the event loop in
// the diagnostic log, shows an error dialog that offers to send the log by
// mail, and ends with status 1.
//
//   try { return run(); }
//   catch (...) { startup::recoverTopLevel(log, std::current_exception()); }
//
// Threads: the starting thread.
#pragma once

#include <exception>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "diag/log.h"

namespace sonavel::startup {

// "<what>: <error scrubbed to 300>", or `what` alone without an error.
std::string fatalMessage(std::string_view what, const base::Error& err);
// Writes "sonavel: " and fatalMessage on standard error and ends the
// process with status 1 at once.
[[noreturn]] void fatalExit(std::string_view what, const base::Error& err = {});

// The text of an exception: what() of a standard exception, the text of a
// base::Error thrown as a value, the value of a thrown string or number,
// else "unknown exception".
std::string panicText(std::exception_ptr e);

// Emits the "panic" event (task "main") on the log itself and flushes it;
// the path to show: the log's current file, else its folder.
std::string recordTopLevelPanic(diag::Log& log, std::string_view text, std::string_view stack);

// The dialog programs' argument vectors, from the search path (empty when
// neither program is there): zenity first, else xmessage.
std::vector<std::string> fatalAlertArgs(std::string_view title, std::string_view text);
// Shows the alert and waits; true when the user chose "Send Log" (zenity:
// status 0; xmessage: status 100).
bool showFatalAlertLinux(std::string_view title, std::string_view text);

// "mailto:<support>?subject=…&body=…" with the version, "linux", the log
// path and the panic text.
std::string crashMailLink(std::string_view version, std::string_view logPath,
                          std::string_view panic);
// Opens the link with xdg-open without waiting; failures are ignored.
void sendLogMail(std::string_view logPath, std::string_view panic);

// Records, shows, mails when asked, and ends the process with status 1.
[[noreturn]] void recoverTopLevel(const std::shared_ptr<diag::Log>& log, std::exception_ptr e);

}  // namespace sonavel::startup
