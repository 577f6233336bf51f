/*
 * Gives a supervisor one handle for its host, whether that is a channel of the shared process or a
 * process of its own. Frames pass the session's check before they are written, and a single timer
 * kills the host when a deadline passes. abandon and stop let the host go, and whichever comes
 * first wins. For a dedicated process, a reader loop delivers frames until the output ends, then
 * one last event with the reason.
 */
#include "pluginsupervisor/proc.h"

#include "pluginruntime/encode.h"
#include "pluginruntime/error.h"
#include "pluginruntime/frame_io.h"
#include "pluginsupervisor/pool.h"

namespace sonavel::pluginsupervisor {

proc::proc(base::Clock& clock, base::Duration killGrace) : clock_(clock), killGrace_(killGrace) {
  auto [gone, close] = base::WithCancel(base::Context::Background());
  gone_ = gone;
  closeGone_ = close;
}

proc::~proc() {
  std::scoped_lock lock(mu_);
  timer_.Stop();
}

void proc::write(std::string_view body) {
  if (sh) {
    sh->write(channel, body);
  } else if (os && os->In() >= 0) {
    pluginruntime::FdWriter w(os->In());
    base::Ignore(pluginruntime::WriteFrame(w, body));
  }
}

base::Result<void> proc::send(std::string_view frame) {
  // Checked before the write, so a frame the session refuses never reaches the pipe.
  SONAVEL_RETURN_IF_ERROR(session.Accept(pluginruntime::Direction::kMain, frame));
  write(frame);
  return base::Ok();
}

void proc::arm(base::Duration d, std::string reason) {
  std::scoped_lock lock(mu_);
  timer_.Stop();
  // Weak, so that a pending timer does not keep the proc alive. Arming again replaces the earlier
  // deadline.
  std::weak_ptr<proc> self = weak_from_this();
  timer_ = clock_.AfterFunc(d, [self, reason = std::move(reason)] {
    if (auto p = self.lock()) p->killFor(reason);
  });
}

void proc::disarm() {
  std::scoped_lock lock(mu_);
  timer_.Stop();
  timer_ = {};
}

std::string proc::killReason() {
  std::scoped_lock lock(mu_);
  return reason_;
}

void proc::killFor(const std::string& reason) {
  {
    std::scoped_lock lock(mu_);
    // Recorded before the kill, so that endReason finds it once the output ends. A later reason
    // does not replace the first.
    if (reason_.empty()) reason_ = reason;
  }
  if (sh) {
    sh->killFor(channel, reason);
  } else if (os) {
    os->Kill();
  }
}

bool proc::once() { return !done_.exchange(true); }

// Does not wait for the exit, unlike stop on a dedicated process.
void proc::abandon() {
  if (!once()) return;
  closeGone_();
  disarm();
  if (sh) {
    if (auto pool = sh->pool.lock()) pool->closeChannel(*this);
  } else if (os) {
    os->Kill();
    os->CloseIn();
  }
}

void proc::stop(base::Duration grace) {
  if (!once()) return;
  closeGone_();
  disarm();
  if (sh) {
    if (auto pool = sh->pool.lock()) pool->closeChannel(*this);
    return;
  }
  if (!os) return;
  std::shared_ptr<OSProc> host = os;
  // The grace runs from before the stop frame, so a host that ignores both the frame and the
  // closed input is killed and the wait below ends. A pool channel has returned above without
  // using the grace.
  base::Timer t = clock_.AfterFunc(grace, [host] { host->Kill(); });
  base::Ignore(send(pluginruntime::EncodeStop()));
  os->CloseIn();
  os->Exited().Wait();
  t.Stop();
}

std::string endReason(proc& p, const base::Error& err) {
  if (std::string r = p.killReason(); !r.empty()) return r;
  if (base::Is(err, pluginruntime::ErrEndOfStream)) return "exit";
  if (p.os) {
    // A read error may come just before the process is seen to exit, so the exit gets up to the
    // kill grace to show. The reason is read again afterwards because a kill may have been
    // recorded meanwhile.
    auto [waited, cancel] = base::WithTimeout(p.os->Exited(), base::SystemClock(), p.killGrace());
    waited.Wait();
    cancel();
    if (p.os->Exited().Done()) return "exit";
  }
  if (std::string r = p.killReason(); !r.empty()) return r;
  return "protocol";
}

void readDedicated(std::shared_ptr<proc> p, base::files::Fd out, Deliver deliver) {
  pluginruntime::FdReader in(out.Get());
  std::weak_ptr<proc> self = p;
  // Stalls are measured on the real clock: they guard a real pipe.
  pluginruntime::FrameReader reader{.R = &in,
                                    .OnStall =
                                        [self] {
                                          if (auto q = self.lock()) q->killFor("frame-stall");
                                        },
                                    .Clock = &base::SystemClock()};
  for (;;) {
    base::Result<std::string> body = reader.Next(std::chrono::nanoseconds::zero());
    procEvent ev{.p = p};
    bool end = !body;
    if (end) {
      ev.err = body.error();
      ev.reason = endReason(*p, body.error());
    } else {
      ev.body = std::move(*body);
    }
    // Checked after the read, which may have blocked for long: once the proc is let go, neither a
    // frame nor the end is delivered.
    if (p->gone().Done()) break;
    deliver(std::move(ev));
    if (end) break;
  }
}

}  // namespace sonavel::pluginsupervisor
