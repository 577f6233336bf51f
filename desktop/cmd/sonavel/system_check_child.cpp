/*
 * Carries the host's findings from a child process to its parent as one JSON text. The child
 * checks and prints through formatFindings; the parent starts it, reads the pipe and rebuilds the
 * findings with parseFindings. The two functions share their key names and the numbers of Status,
 * so a change in one needs the same change in the other. Each way the parent can end without
 * findings gives one unknown AAC finding instead, so systemCheckInChild never returns an empty
 * list.
 */
#include "system_check_child.h"

#include <chrono>
#include <utility>

#include <nlohmann/json.hpp>

#include "base/process/process.h"

namespace sonavel::startup {

namespace {

using json = nlohmann::json;
using platform::probe::Status;

// Bounds one run of the child, so a second run starts with the full limit again. The timeout
// message in systemCheckInChild repeats the number by hand.
constexpr std::chrono::milliseconds kChildLimit{5000};

platform::host::Finding unknownAAC(base::Error why) {
  return {.Component = "AAC decoder",
          .Important = true,
          .Result = {.Status = Status::kUnknown, .Err = std::move(why)}};
}

}  // namespace

std::string formatFindings(const std::vector<platform::host::Finding>& findings) {
  json out = json::array();
  for (const platform::host::Finding& f : findings) {
    const platform::InstallHint& h = f.Result.Hint;
    out.push_back({{"component", f.Component},
                   {"important", f.Important},
                   {"status", int(f.Result.Status)},
                   {"error", f.Result.Err ? f.Result.Err.Text() : std::string()},
                   {"hint",
                    {{"system", h.System},
                     {"command", h.Command},
                     {"text", h.Text},
                     {"verifyInQA", h.VerifyInQA},
                     {"needsRestart", h.NeedsRestart}}}});
  }
  // Without an indent the dump is a single line, and line breaks inside strings are escaped.
  return out.dump();
}

std::vector<platform::host::Finding> parseFindings(std::string_view text) {
  // With exceptions off, malformed text gives a discarded value, which is no array and so ends in
  // the empty list.
  json in = json::parse(text, nullptr, false);
  std::vector<platform::host::Finding> out;
  if (!in.is_array()) return out;
  for (const json& f : in) {
    if (!f.is_object()) continue;
    int status = f.value("status", int(Status::kUnknown));
    // Checked before the cast, so a number such as 7 becomes kUnknown and not an enum value
    // without a name.
    if (status < int(Status::kOk) || status > int(Status::kUnknown)) status = int(Status::kUnknown);
    platform::host::Finding got{.Component = f.value("component", ""),
                                .Important = f.value("important", false),
                                .Result = {.Status = Status(status)}};
    // An empty text stands for no error, as formatFindings writes it, so Err stays unset.
    if (std::string err = f.value("error", ""); !err.empty()) {
      got.Result.Err = base::Errorf("{}", err);
    }
    if (const auto h = f.find("hint"); h != f.end() && h->is_object()) {
      got.Result.Hint = {.System = h->value("system", ""),
                         .Command = h->value("command", ""),
                         .Text = h->value("text", ""),
                         .VerifyInQA = h->value("verifyInQA", false),
                         .NeedsRestart = h->value("needsRestart", false)};
    }
    // An entry without a component names nothing to report: [{"status": 0}] gives no findings.
    if (!got.Component.empty()) out.push_back(std::move(got));
  }
  return out;
}

int printSystemCheck(std::FILE* out) {
  const std::string text = formatFindings(platform::host::CheckSystem(base::Context::Background()));
  const bool ok = std::fputs(text.c_str(), out) >= 0 && std::fputc('\n', out) != EOF;
  // A write error may surface only when the buffer is flushed, so the flush counts towards the
  // exit status too.
  return std::fflush(out) == 0 && ok ? 0 : 1;
}

std::vector<platform::host::Finding> systemCheckInChild(const std::filesystem::path& exe,
                                                        const base::Context& ctx) {
  auto once = [&] {
    return base::process::Run({.argv = {exe.string(), std::string(kSystemCheckArg)},
                               .in = base::process::Stdio::kNull,
                               .out = base::process::Stdio::kPipe,
                               .err = base::process::Stdio::kNull},
                              {.timeout = kChildLimit, .maxOutput = 64 << 10, .ctx = &ctx});
  };
  if (ctx.Done()) return {unknownAAC(ctx.Err())};
  auto run = once();
  // A child that only ran out of time (a loaded machine, GStreamer's first
  // registry scan) is asked once more: its answer is not yet a finding.
  if (run && run->timedOut && !ctx.Done()) run = once();
  if (!run) return {unknownAAC(run.error())};
  if (run->timedOut) return {unknownAAC(base::Errorf("system check: no answer within 5 s"))};
  std::vector<platform::host::Finding> found = parseFindings(run->out);
  if (found.empty()) return {unknownAAC(base::Errorf("system check: the check gave no findings"))};
  return found;
}

}  // namespace sonavel::startup
