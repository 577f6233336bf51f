#include "shell/content/streamcheck.h"

#include <cctype>
#include <utility>

#include "base/unicode/props.h"
#include "shell/content/station_logins.h"
#include "streamio/stream.h"
#include "ui/texts.h"

namespace sonavel::shell {

namespace {

std::string upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

bool russian(std::string_view locale) {
  return locale.size() >= 2 && std::tolower(static_cast<unsigned char>(locale[0])) == 'r' &&
         std::tolower(static_cast<unsigned char>(locale[1])) == 'u';
}

// The format a failed open named after its last ": ", when it is one word
// worth showing.
std::string namedFormat(std::string_view text) {
  size_t at = text.rfind(": ");
  if (at == std::string_view::npos) return "";
  std::string_view part = base::unicode::TrimWhiteSpace(text.substr(at + 2));
  if (part.empty() || part == "unknown") return "";
  for (char c : part)
    if (std::isspace(static_cast<unsigned char>(c))) return "";
  return std::string(part);
}

}  // namespace

std::string probeInfo::detail() const {
  std::string out = upper(Format);
  if (Bitrate > 0) out += " · " + std::to_string(Bitrate) + " kbps";
  return out;
}

base::Result<probeInfo> probeStream(const base::Context& ctx, const std::string& address) {
  streamio::Options o;
  // What the playback pipeline decodes; every other default stays.
  o.Formats = {streamio::Format::kMP3, streamio::Format::kAAC, streamio::Format::kOgg,
               streamio::Format::kFLAC, streamio::Format::kOggFLAC};
  auto opened = streamio::Open(ctx, address, o);
  if (!opened) return opened.error();
  std::unique_ptr<streamio::Stream> s = std::move(*opened);
  probeInfo info{.Format = std::string(streamio::FormatName(s->Format)),
                 .Name = s->Name,
                 .Bitrate = s->Bitrate()};
  (void)s->Close();  // never fails
  return info;
}

std::string checkErrorText(std::string_view locale, const base::Error& err) {
  // Russian by the shell's own rule; the other languages through the
  // interface's translation tables (English when they lack the text).
  const bool ru = russian(locale);
  auto text = [&](std::string_view en, std::string_view r) {
    return ru ? std::string(r) : ui::Translate(locale, en, r);
  };
  if (base::Is(err, streamio::ErrUnsupportedFormat)) {
    const std::string& msg = err.Text();
    if (msg.find("HTML page") != std::string::npos)
      return text("This is not an audio stream (text/html)", "Это не аудиопоток (text/html)");
    if (std::string f = namedFormat(msg); !f.empty()) {
      std::string out =
          text("Format not supported ({format})", "Формат не поддерживается ({format})");
      out.replace(out.find("{format}"), 8, upper(f));
      return out;
    }
    return text("Format not supported", "Формат не поддерживается");
  }
  if (base::Is(err, streamio::ErrInvalidPlaylist))
    return text("This is not an audio stream", "Это не аудиопоток");
  if (base::Is(err, streamio::ErrInvalidURL) || base::Is(err, streamio::ErrRedirectRefused))
    return text("The address is not valid", "Адрес недопустим");
  return text("Server does not respond", "Сервер не отвечает");
}

struct streamCheck::state {
  probeFunc probe;
  timerStarter after;
  std::function<std::string()> locale;
  std::function<void()> changed;
  base::Clock* clock = nullptr;
  // The object's task scope: used only under `mu` while `gen` still counts
  // requests of a live object (the destructor moves `gen` on before it
  // closes the scope).
  base::TaskScope* tasks = nullptr;

  std::mutex mu;
  uint64_t gen = 0;              // guarded by mu
  std::function<void()> cancel;  // guarded by mu
  ui::AddCheck cur;              // guarded by mu

  void notify() const {
    if (changed) changed();
  }

  static void runProbe(const std::shared_ptr<state>& s, const base::Context& ctx,
                       const base::CancelFunc& cancel, uint64_t n, const std::string& typed,
                       const std::string& cleaned) {
    std::unique_lock lock(s->mu);
    if (s->gen != n) {
      lock.unlock();
      cancel();
      return;
    }
    probeFunc probe = s->probe;
    // Started under the lock: either before the destructor moved `gen` on,
    // so its close waits for this task, or not at all.
    s->tasks->Start("shell.checkStream", [s, ctx, cancel, n, typed, cleaned, probe] {
      auto [limited, stop] = base::WithTimeout(ctx, *s->clock, kLimit);
      auto got = probe ? probe(limited, cleaned) : probeStream(limited, cleaned);
      ui::AddCheck result{.URL = typed};
      if (got) {
        result.State = ui::addPassed;
        result.Detail = got->detail();
        result.Name = got->Name;
      } else {
        result.State = ui::addFailed;
        result.Detail = checkErrorText(s->locale ? s->locale() : "", got.error());
      }
      bool stored = false;
      {
        std::lock_guard lock(s->mu);
        if (s->gen == n) {
          s->cur = std::move(result);
          stored = true;
        }
      }
      if (stored) s->notify();
      stop();
      cancel();
    });
  }
};

streamCheck::streamCheck(streamCheckConfig cfg) : s_(std::make_shared<state>()) {
  s_->tasks = &tasks_;
  s_->probe = std::move(cfg.probe);
  s_->after = std::move(cfg.after);
  s_->locale = std::move(cfg.locale);
  s_->changed = std::move(cfg.changed);
  s_->clock = cfg.clock ? cfg.clock : &base::SystemClock();
  if (!s_->after) {
    base::Clock* clock = s_->clock;
    s_->after = [clock](base::Duration d, std::function<void()> step) -> std::function<void()> {
      base::Timer t = clock->AfterFunc(d, std::move(step));
      return [t]() mutable { t.Stop(); };
    };
  }
}

streamCheck::~streamCheck() {
  std::function<void()> cancel;
  {
    std::lock_guard lock(s_->mu);
    ++s_->gen;
    cancel = std::exchange(s_->cancel, nullptr);
  }
  if (cancel) cancel();
  // A probe under way ends (canceled) before what it reaches goes.
  tasks_.Close();
}

void streamCheck::CheckStreamURL(const std::string& text) {
  const std::string typed(base::unicode::TrimWhiteSpace(text));
  std::unique_lock lock(s_->mu);
  const uint64_t n = ++s_->gen;
  if (auto old = std::exchange(s_->cancel, nullptr)) {
    // The old cancel only stops a timer and ends a context: no lock of ours.
    old();
  }
  std::optional<cleanedURL> clean = checkableURL(typed) ? cleanStationURL(typed) : std::nullopt;
  if (!clean) {
    s_->cur = ui::AddCheck{};
    lock.unlock();
    s_->notify();
    return;
  }
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  s_->cur = ui::AddCheck{.URL = typed, .State = ui::addChecking};
  s_->cancel = [cancel] { cancel(); };
  lock.unlock();

  std::weak_ptr<state> weak = s_;
  std::function<void()> stopTimer =
      s_->after(kWait, [weak, ctx, cancel, n, typed, url = clean->url] {
        if (auto s = weak.lock())
          state::runProbe(s, ctx, cancel, n, typed, url);
        else
          cancel();
      });

  lock.lock();
  if (s_->gen == n) {
    s_->cancel = [stopTimer, cancel] {
      if (stopTimer) stopTimer();
      cancel();
    };
    lock.unlock();
  } else {
    lock.unlock();
    if (stopTimer) stopTimer();
  }
  s_->notify();
}

ui::AddCheck streamCheck::AddCheck() {
  std::lock_guard lock(s_->mu);
  return s_->cur;
}

}  // namespace sonavel::shell
