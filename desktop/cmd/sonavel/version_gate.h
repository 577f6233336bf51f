// Start-up's version check: before anything else is built, the product's
// version API says whether this version may still run. Only an answer that
// says so, or one the client cannot use, keeps the program from starting;
// a network failure or a server failure (5xx) never blocks the start.
//
//   versioncheck::Client vc = startup::newVersionCheckClient();
//   startup::versionOutcome o = startup::checkVersion(vc, version);
//   if (o.showGate) return runTheGate(o.result);
//
// Threads: every function may run on any thread.
#pragma once

#include <string>
#include <string_view>

#include "versioncheck/versioncheck.h"

namespace sonavel::startup {

struct versionOutcome {
  bool showGate = false;
  versioncheck::Result result;  // the whole result, error included
};

// "Sonavel/1 (+<product web address>)".
std::string serviceUserAgent();

// The client of the service API's version resource for "linux", over the
// process's default transport (so the network gate stays in force). With
// `origin` empty: the service API origin of the build.
versioncheck::Client newVersionCheckClient(std::string origin = "");

// Asks once (the client's own 5 s limit). The gate shows for an answer that
// says unsupported and for every failure that is neither a network failure
// nor a server failure (HTTP 500 to 599): a status like 3xx or 4xx, an
// answer that does not parse, a missing platform.
versionOutcome checkVersion(const versioncheck::Client& client, std::string_view version);

// The download page for the UI language: "/ru/download" when the language
// part of `locale` is exactly "ru", else "/en/download".
std::string defaultDownloadURL(std::string_view locale);

}  // namespace sonavel::startup
