/*
 * Turns a fatal error or an escaped exception into text for a person, then ends the process.
 * recoverTopLevel takes the long path: panicText reads the exception, recordTopLevelPanic logs it,
 * the alert asks the user, and sendLogMail runs only on a yes. fatalExit takes the short one, a
 * single line on standard error with no log or dialog. Both finish in diag::ExitNow(1), so
 * whatever must outlive the process is done before that call.
 */
#include "fatal.h"

#include <fmt/format.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>

#include "base/process/process.h"
#include "base/url/url.h"
#include "buildinfo/buildinfo.h"
#include "diag/builders.h"
#include "diag/fatal.h"
#include "diag/redact.h"
#include "diag/stack.h"

namespace sonavel::startup {

namespace {

// The program's path on $PATH, or empty.
std::string findProgram(std::string_view name) {
  const char* path = std::getenv("PATH");
  if (!path) return "";
  std::string_view rest(path);
  while (!rest.empty()) {
    size_t colon = rest.find(':');
    std::string_view dir = rest.substr(0, colon);
    rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
    // An empty entry, which POSIX reads as the current directory, is skipped: "/usr/bin::/bin"
    // tries just /usr/bin and /bin.
    if (dir.empty()) continue;
    std::filesystem::path p = std::filesystem::path(dir) / name;
    // Folders usually carry the execute bit too, so access() alone would accept a directory named
    // like the program.
    if (::access(p.c_str(), X_OK) == 0 && !std::filesystem::is_directory(p)) return p.string();
  }
  return "";
}

}  // namespace

std::string fatalMessage(std::string_view what, const base::Error& err) {
  if (!err) return std::string(what);
  return std::string(what) + ": " + diag::Scrub(err.Text(), 300);
}

void fatalExit(std::string_view what, const base::Error& err) {
  std::string line = "sonavel: " + fatalMessage(what, err) + "\n";
  std::fputs(line.c_str(), stderr);
  diag::ExitNow(1);
}

// Rethrows to let the catch clauses pick the type. Numeric handlers match exactly, without
// conversion, so a thrown 42 gives "42" but a thrown 42u falls through to "unknown exception".
std::string panicText(std::exception_ptr e) {
  if (!e) return "unknown exception";
  try {
    std::rethrow_exception(e);
  } catch (const base::Error& err) {
    return err.Text();
  } catch (const std::exception& ex) {
    return ex.what();
  } catch (const std::string& s) {
    return s;
  } catch (const char* s) {
    return s ? s : "";
  } catch (int n) {
    return std::to_string(n);
  } catch (long n) {
    return std::to_string(n);
  } catch (double n) {
    // fmt gives the shortest form, "1.5", where std::to_string would give "1.500000".
    return fmt::format("{}", n);
  } catch (...) {
    return "unknown exception";
  }
}

std::string recordTopLevelPanic(diag::Log& log, std::string_view text, std::string_view stack) {
  log.Emit(diag::Panic("main", text, stack, diag::Signature(stack)));
  // Flushed here because recoverTopLevel next waits on a dialog and then exits.
  log.Flush();
  std::string file = log.CurrentFile();
  return file.empty() ? log.Dir().string() : file;
}

std::vector<std::string> fatalAlertArgs(std::string_view title, std::string_view text) {
  // --no-markup keeps "<" and "&" in an error text literal instead of being parsed as Pango
  // markup.
  if (std::string z = findProgram("zenity"); !z.empty()) {
    return {z,
            "--error",
            "--no-markup",
            "--title=" + std::string(title),
            "--text=" + std::string(text),
            "--ok-label=Send Log",
            "--extra-button=Close"};
  }
  if (std::string x = findProgram("xmessage"); !x.empty()) {
    // Each button carries its own exit status; 100 is the one showFatalAlertLinux takes as
    // consent.
    return {x, "-buttons", "Send Log:100,Close:101", "-center", std::string(text)};
  }
  return {};
}

bool showFatalAlertLinux(std::string_view title, std::string_view text) {
  std::vector<std::string> argv = fatalAlertArgs(title, text);
  if (argv.empty()) return false;
  const bool zenity = std::filesystem::path(argv[0]).filename() == "zenity";
  auto out = base::process::Run({.argv = argv});
  if (!out) return false;
  // A dialog ended by a signal has no exit code to read, so it counts as no consent.
  if (!out->status.exited) return false;
  return zenity ? out->status.code == 0 : out->status.code == 100;
}

std::string crashMailLink(std::string_view version, std::string_view logPath,
                          std::string_view panic) {
  std::string body = fmt::format("Version: {}\nPlatform: linux\nLog: {}\n\nPanic: {}",
                                 version.empty() ? "unknown" : version, logPath, panic);
  return "mailto:" + std::string(buildinfo::kSupportAddress) +
         "?subject=" + base::url::QueryEscape("Sonavel crash report") +
         "&body=" + base::url::QueryEscape(body);
}

void sendLogMail(std::string_view logPath, std::string_view panic) {
  auto child = base::process::Child::Start(
      {.argv = {"xdg-open", crashMailLink(buildinfo::kVersion, logPath, panic)}});
  // Left running on purpose: the process ends right after, and a Child's
  // destructor would end the opener with it.
  if (child) (void)new base::process::Child(*std::move(child));
}

void recoverTopLevel(const std::shared_ptr<diag::Log>& log, std::exception_ptr e) {
  std::string text = panicText(e);
  // Without a log the path stays empty, and the dialog and mail show a blank after "Log:".
  std::string path = log ? recordTopLevelPanic(*log, text, diag::CaptureStack()) : "";
  std::string message =
      fmt::format("Sonavel crashed unexpectedly.\n\nLog: {}\n\nError: {}", path, text);
  if (showFatalAlertLinux("Sonavel crashed", message)) sendLogMail(path, text);
  diag::ExitNow(1);
}

}  // namespace sonavel::startup
