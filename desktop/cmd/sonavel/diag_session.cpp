#include "diag_session.h"

#include <unistd.h>

#include <utility>

#include "base/clock.h"
#include "buildinfo/revision.h"
#include "decode/formats.h"
#include "diag/crashes.h"
#include "diag/fatal.h"
#include "diag/task.h"
#include "system_facts.h"

namespace sonavel::startup {

namespace {

constexpr size_t kEarlyEvents = 64;

}  // namespace

DiagSession::~DiagSession() {
  // A session that was never ended (the program is going down another way)
  // keeps its marker: the next start judges this run by it.
}

void DiagSession::Start() {
  std::scoped_lock lock(mu_);
  if (log_ || ended_) return;
  log_ = diag::Log::Open(opts_.Dir, opts_.SID);
  diag::SetDefault(log_);
  // A decoder's escaped exception is a logged, contained failure; playback
  // goes on.
  decode::SetPanicHook(
      [](std::string_view component, const std::exception_ptr& value, std::string_view stack) {
        diag::Contained(component, "internalDecoderFailure", value, stack);
      });
  log_->Emit(diag::SessionStart(opts_.App, opts_.System));

  diag::Crashes crashes = log_->Crashes();
  auto [exit, err] = crashes.Classify();
  if (!err || !exit.Kind.empty()) log_->Emit(diag::PreviousExit(exit.Kind, exit.PrevSID));
  base::Ignore(
      crashes.WriteMarker(log_->SID(), opts_.App.Version, ::getpid(), base::SystemClock().Now()));
  if (auto f = crashes.OpenFatal(log_->SID()); f.has_value()) {
    diag::SetFatalFile(std::move(*f));
    fatal_ = true;
  }
  for (diag::Event& e : early_) log_->Emit(std::move(e));
  early_.clear();
  early_.shrink_to_fit();
}

void DiagSession::Emit(diag::Event e) {
  std::shared_ptr<diag::Log> log;
  {
    std::scoped_lock lock(mu_);
    if (!log_) {
      if (!ended_ && early_.size() < kEarlyEvents) early_.push_back(std::move(e));
      return;
    }
    log = log_;
  }
  log->Emit(std::move(e));
}

void DiagSession::End(std::string_view reason) {
  std::scoped_lock lock(mu_);
  if (!log_ || ended_) return;
  ended_ = true;
  log_->Emit(diag::SessionEnd(reason));
  log_->Flush();
  if (fatal_) {
    // The quit goes on after this: a failure there still leaves its report
    // in the crash folder, where the next start finds it without a marker.
    diag::DeferFatalFile(log_->Crashes().FatalPath(log_->SID()));
    fatal_ = false;
  }
  decode::SetPanicHook({});
  base::Ignore(log_->Close());
  base::Ignore(log_->Crashes().Finish(log_->SID()));
  if (diag::Default() == log_) diag::SetDefault(nullptr);
}

std::shared_ptr<diag::Log> DiagSession::Log() const {
  std::scoped_lock lock(mu_);
  return log_;
}

std::filesystem::path DiagSession::Dir() const {
  if (auto log = Log()) return log->Dir();
  if (!opts_.Dir.empty()) return opts_.Dir;
  auto d = diag::DefaultDir();
  return d ? *d : std::filesystem::path();
}

base::Result<void> DiagSession::Delete() {
  auto log = Log();
  if (!log) return base::Ok();
  return log->Delete();
}

std::shared_ptr<DiagSession> newDiagSession(std::filesystem::path dir, std::string_view version,
                                            std::string_view locale) {
  return std::make_shared<DiagSession>(DiagOptions{.Dir = std::move(dir),
                                                   .App = appFacts(version, buildinfo::Revision()),
                                                   .System = systemFacts(locale)});
}

}  // namespace sonavel::startup
