// The system check (can this machine decode AAC?) run in a child of the
// program: the probe loads GStreamer and its decoders, about 30 MiB that
// would otherwise stay in the idle program's memory for one answer.
//
//   if (argv[1] == startup::kSystemCheckArg) return startup::printSystemCheck(stdout);
//   o.systemCheck = [exe](const base::Context& ctx) {
//     return startup::systemCheckInChild(exe, ctx);
//   };
//
// Threads: any.
#pragma once

#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "platform/host/host.h"

namespace sonavel::startup {

// The program's argument that runs the check and prints its findings
// instead of starting.
inline constexpr std::string_view kSystemCheckArg = "--system-check";

// The findings as one JSON array (component, importance, status, install
// hint and the error's text), and back. A text that is not such an array
// gives no findings.
std::string formatFindings(const std::vector<platform::host::Finding>& findings);
std::vector<platform::host::Finding> parseFindings(std::string_view text);

// Runs the host's check here and writes its findings to `out`; the exit
// status for the program.
int printSystemCheck(std::FILE* out);

// The host's check in the child `exe --system-check`, bounded to 5 s and
// by `ctx`. A child that fails, runs out of time or prints nothing usable
// gives the AAC decoder's finding with an unknown status and the reason.
std::vector<platform::host::Finding> systemCheckInChild(const std::filesystem::path& exe,
                                                        const base::Context& ctx);

}  // namespace sonavel::startup
