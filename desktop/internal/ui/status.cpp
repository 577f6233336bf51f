// The player status of a frame from the playback snapshot, the failure
// texts, what plays as a file, and the time and speed texts of the players.
#include "ui/status.h"

#include <time.h>

#include <cmath>

#include <fmt/format.h>

#include "plugins/player/player.h"
#include "ui/messages.h"
#include "ui/panel.h"
#include "ui/screens.h"

namespace sonavel::ui {
namespace {

using playback::Action;
using playback::ContentKind;
using playback::ErrorKind;
using playback::Stage;
using playback::State;

// Picks the button text for an action. No action gives an empty label.
std::string actionLabel(const xstrs& x, Action a) {
  switch (a) {
    case Action::kRetry:
      return x.retry;
    case Action::kReportProblem:
      return x.reportProblem;
    case Action::kFindSimilar:
      return x.findSimilar;
    case Action::kOtherStream:
      return x.otherStream;
    case Action::kChangeAddress:
      return x.changeAddress;
    case Action::kCheckSystem:
      return x.checkAgain;
    case Action::kGoLive:
      return x.goLiveFull;
    case Action::kNone:
      break;
  }
  return {};
}

// The local clock's offset from UTC at a time (the TZ of the process).
std::chrono::seconds localOffset(std::chrono::system_clock::time_point t) {
  time_t tt = std::chrono::system_clock::to_time_t(t);
  struct tm tm {};
  if (!localtime_r(&tt, &tm)) return std::chrono::seconds(0);
  return std::chrono::seconds(tm.tm_gmtoff);
}

// Hours and minutes of a time shifted into a zone, "%02d:%02d".
std::string hoursMinutes(std::chrono::system_clock::time_point t, std::chrono::seconds offset) {
  using namespace std::chrono;
  // Flooring, unlike a plain cast, also rounds times before 1970 downwards. With 22:30 UTC and an
  // offset of 10800 seconds the local time is 01:30 of the next day, and taking off the whole days
  // leaves "01:30".
  auto local = floor<seconds>(t.time_since_epoch()) + offset;
  auto day = floor<days>(local);
  hh_mm_ss hms(local - day);
  return fmt::format("{:02}:{:02}", hms.hours().count(), hms.minutes().count());
}

constexpr std::string_view kMonthsEn[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
// These are the forms used after a day number, as in "5 мая". Both tables are indexed by month
// minus one.
constexpr std::string_view kMonthsRu[] = {"янв.", "февр.", "мар.",  "апр.", "мая",   "июн.",
                                          "июл.", "авг.",  "сент.", "окт.", "нояб.", "дек."};

}  // namespace

std::string hourMinute(const zonedTime& t) { return hoursMinutes(t.At, t.Offset); }

// A file that is still connecting or filling its buffer counts as active. A paused, stopped or
// failed one does not.
bool FileNow::Active() const {
  return State == State::kConnecting || State == State::kPlaying || State == State::kReconnecting ||
         State == State::kBuffering;
}

// A language without an entry, or with an entry that lacks these texts, gets the English ones.
const xstrs& xstrsOf(std::string_view lang) {
  const langEntry* e = entryByLang(lang);
  return e && e->xs ? *e->xs : xstrsEn();
}

// Turns a playback code into the key under which the failure texts are stored. The error kind is
// used only when the code is empty: a code that is set but not in the table gives "unknown",
// whatever the kind says. Several codes may share a key, as "accessDenied" and "stationRemoved"
// both give "http_4xx".
std::string failureCode(std::string_view code, ErrorKind err) {
  if (code.empty()) {
    std::string_view key = errorKey(err);
    return std::string(key.empty() ? "unknown" : key);
  }
  static const std::pair<std::string_view, std::string_view> table[] = {
      {"offlineMode", "offline_mode"},
      {"accessDenied", "http_4xx"},
      {"stationRemoved", "http_4xx"},
      {"authenticationRequired", "http_4xx"},
      {"codecMissing", "codec_missing"},
      {"invalidInput", "playlist_invalid"},
      {"playlistInvalid", "playlist_invalid"},
      {"regionUnavailable", "geo"},
      {"unsupportedFormat", "unsupported_format"},
      {"connectionTimeout", "timeout"},
      {"outputUnavailable", "output"},
      {"networkUnavailable", "offline"},
      {"bufferStorageUnavailable", "buffer_unavailable"},
  };
  for (const auto& [from, to] : table) {
    if (code == from) return std::string(to);
  }
  return "unknown";
}

status failed(const xstrs& x, const playback::Snapshot& snap, const Info& info) {
  status st;
  std::string code = failureCode(snap.Code, snap.Err);
  // A server that answers with a web page has sent no audio at all, which needs another text than
  // an unknown codec. With no codec and the type "text/html" the code becomes "not_audio", while
  // "audio/x-foo" keeps "unsupported_format".
  if (code == "unsupported_format" && info.Codec.empty() && !info.ContentType.empty() &&
      !info.ContentType.starts_with("audio/")) {
    code = "not_audio";
  }
  st.Code = code;
  uxMsg m;
  // A code without an entry leaves the message at its defaults, so the lookup never adds to the
  // table.
  if (auto it = x.ux.find(code); it != x.ux.end()) m = it->second;
  st.Short = m.Short;
  st.Badge = "⚠ " + st.Short;
  // The detail text has placeholders for the HTTP status, the codec and the content type. When the
  // value is missing, the sentence would show a 0 or a gap, so the plain wording is taken if the
  // code has one.
  bool placeholderEmpty = (code == "http_4xx" && snap.Status == 0) ||
                          (code == "unsupported_format" && info.Codec.empty()) ||
                          (code == "not_audio" && info.ContentType.empty());
  auto plain = x.plain.find(code);
  if (placeholderEmpty && plain != x.plain.end()) {
    st.Detail = plain->second;
  } else {
    st.Detail = fill(m.Detail, {"code", std::to_string(snap.Status), "codec", info.Codec,
                                "content-type", info.ContentType});
  }
  // The action in the snapshot wins. The message's own action is used only when the snapshot names
  // none.
  st.Action = snap.Action != Action::kNone ? snap.Action : m.Action;
  st.ActionLabel = actionLabel(x, st.Action);
  return st;
}

// The state decides first, and the stage is asked only when the state is neither loading nor
// paused. A playing state with a buffering stage therefore still reads as loading.
std::string episodePill(const strs& s, const playback::Snapshot& snap) {
  const std::string loading = Translate(s.lang, "Podcast · loading", "Подкаст · загрузка");
  const std::string paused = Translate(s.lang, "Podcast · paused", "Подкаст · пауза");
  switch (snap.State) {
    case State::kConnecting:
    case State::kReconnecting:
    case State::kBuffering:
      return loading;
    case State::kPaused:
      return paused;
    default:
      break;
  }
  switch (snap.Stage) {
    case Stage::kPausedConnected:
    case Stage::kPausedDisconnected:
      return paused;
    case Stage::kConnecting:
    case Stage::kBuffering:
    case Stage::kReconnecting:
      return loading;
    default:
      return Translate(s.lang, "Podcast", "Подкаст");
  }
}

std::string lanTrackPill(const strs& s, const playback::Snapshot& snap) {
  if (!snap.Track.Album.empty()) return snap.Track.Album;
  return Translate(s.lang, "Library", "Фонотека");
}

// Gives the index of the first playing row, or -1 when none plays, which callers must check before
// indexing.
int localPlaying(std::span<const localRow> rows) {
  for (size_t i = 0; i < rows.size(); ++i) {
    if (rows[i].Playing) return int(i);
  }
  return -1;
}

// Builds the status in order of precedence: the sleep countdown, the short pills for episodes and
// LAN tracks, then the stage. The state is consulted in full only when the stage is idle. The zone
// offset is passed in, so the result depends on the arguments alone and not on the process clock.
status statusOfInfo(const playback::Snapshot& snap, const Info& info, const strs& s,
                    std::chrono::seconds zoneOffset) {
  const xstrs& x = xstrsOf(s.lang);
  status st;
  if (snap.SleepIn > base::Duration::zero()) {
    st.Sleep = fill(x.sleepIn, {"t", plugins::player::SleepCountdown(snap.SleepIn)});
  }
  // Either field can report the failure. A failing episode or LAN track skips its pill, so that
  // the stage switch below can show the error.
  bool failing = snap.State == State::kFailed || snap.Stage == Stage::kFailed;
  if (snap.Kind == ContentKind::kEpisode && !failing) {
    st.Badge = episodePill(s, snap);
    return st;
  }
  if (snap.Kind == ContentKind::kLanTrack && !failing) {
    st.Badge = lanTrackPill(s, snap);
    return st;
  }
  // failed() starts from an empty status, so the sleep text set above has to be carried over or
  // the countdown would vanish on an error.
  auto takeFailure = [&] {
    status f = failed(x, snap, info);
    f.Sleep = st.Sleep;
    st = std::move(f);
  };
  // A local file is never live. For a stream, a delay of 3 seconds or more shows how far behind it
  // is and offers the way back, while 2.9 seconds still counts as live. The idle stage passes
  // false, which leaves the delay out.
  auto playingLine = [&](bool delayRule) {
    if (snap.Local) {
      st.Badge = Translate(s.lang, "Playing", "Воспроизведение");
    } else if (delayRule && snap.Delay >= std::chrono::seconds(3)) {
      st.Badge = "−" + plugins::player::SleepCountdown(snap.Delay);
      st.Action = Action::kGoLive;
      st.ActionLabel = x.goLive;
    } else {
      st.Badge = s.live;
      st.Live = true;
    }
  };
  switch (snap.Stage) {
    case Stage::kConnecting:
      st.Badge = snap.State == State::kReconnecting ? x.reconnectingNow : s.connecting;
      break;
    case Stage::kBuffering:
      // Filling the buffer after a lost connection is still part of reconnecting, so the
      // percentage is not shown then.
      if (snap.State == State::kReconnecting) {
        st.Badge = x.reconnectingNow;
      } else if (info.BufferPercent > 0) {
        // The figure is capped, so 130 shows as 100. Zero or less means there is no figure to show
        // and gives the text without a number.
        st.Badge = fill(x.bufferingPct, {"n", std::to_string(std::min(info.BufferPercent, 100))});
      } else {
        st.Badge = x.buffering;
      }
      break;
    case Stage::kPlaying:
      playingLine(true);
      break;
    case Stage::kPausedConnected:
      st.Badge = s.paused;
      // A default time point means that no end is known. Formatting it would show a time of day in
      // 1970 as if it were the deadline.
      if (info.ConnectionUntil != std::chrono::system_clock::time_point{}) {
        st.Badge = fill(x.pausedConn, {"t", hoursMinutes(info.ConnectionUntil, zoneOffset)});
      }
      break;
    case Stage::kPausedDisconnected:
      st.Badge = x.stoppedAt;
      break;
    case Stage::kReconnecting:
      // This comes before the retry time, so no countdown runs while the network itself is
      // missing.
      if (snap.WaitingForNetwork) {
        st.Badge = x.noInternet;
        st.Code = "offline";
        if (auto it = x.ux.find("offline"); it != x.ux.end()) st.Detail = it->second.Detail;
        st.Action = Action::kRetry;
        st.ActionLabel = x.retry;
      } else if (snap.RetryIn <= base::Duration::zero()) {
        st.Badge = x.reconnectingNow;
      } else {
        auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(snap.RetryIn).count();
        // Rounds up to whole seconds, so the countdown doesn't reach 0 early: 1 ms and 1000 ms
        // both show 1, and 1001 ms shows 2.
        int64_t n = (ms + 999) / 1000;
        st.Badge = x.noConnection + " · " + fill(x.retryIn, {"n", std::to_string(n)});
        st.Action = Action::kRetry;
        st.ActionLabel = x.retry;
      }
      break;
    case Stage::kFailed:
      takeFailure();
      break;
    // Without a stage the state alone chooses the text, and a state not listed here reads as
    // stopped.
    case Stage::kIdle:
      switch (snap.State) {
        case State::kConnecting:
          st.Badge = s.connecting;
          break;
        case State::kPlaying:
          playingLine(false);
          break;
        case State::kPaused:
          st.Badge = s.paused;
          break;
        case State::kReconnecting:
          st.Badge = s.reconnecting;
          break;
        case State::kFailed:
          takeFailure();
          break;
        default:
          st.Badge = s.stopped;
          break;
      }
      break;
  }
  return st;
}

// ---- texts ----

std::string clock(base::Duration d) {
  // Rounding comes before the split so that it carries over: 59.6 seconds show as "1:00" and
  // 3599.6 as "1:00:00". Negative durations show as "0:00".
  double secs = std::chrono::duration<double>(d).count();
  long long t = secs <= 0 ? 0 : std::llround(secs);
  if (t < 3600) return fmt::format("{}:{:02}", t / 60, t % 60);
  return fmt::format("{}:{:02}:{:02}", t / 3600, (t / 60) % 60, t % 60);
}

std::string fileDate(const strs& s, const zonedTime& now, const zonedTime& published) {
  using namespace std::chrono;
  if (published.zero()) return {};
  // Counts days since 1970 on the calendar of the time's own zone, so 23:30 UTC with an offset of
  // three hours already belongs to the next day.
  auto civil = [](const zonedTime& z) {
    return floor<days>(floor<seconds>(z.At.time_since_epoch()) + z.Offset);
  };
  // Both calendar dates as midnights of the publication's zone: a fixed
  // offset, so the hours between them are whole days.
  days pubDay = civil(published);
  days nowDay = civil(now);
  auto hoursBetween = duration_cast<hours>(nowDay - pubDay).count();
  // These are calendar days, not spans of 24 hours: a file from 23:50 is "Yesterday" at 00:10. A
  // date in the future gives a negative number and is shown as day and month.
  long long n = hoursBetween / 24;
  if (n == 0) return Translate(s.lang, "Today", "Сегодня");
  if (n == 1) return Translate(s.lang, "Yesterday", "Вчера");
  year_month_day ymd{sys_days(pubDay)};
  unsigned day = unsigned(ymd.day());
  unsigned month = unsigned(ymd.month());
  if (month < 1 || month > 12) return {};
  if (s.lang == "ru") return fmt::format("{} {}", day, kMonthsRu[month - 1]);
  return fmt::format("{} {}", day, kMonthsEn[month - 1]);
}

std::string speedText(double speed) {
  // Rounds to one decimal, so 1.25 shows as 1.3. A value such as -0.04 becomes negative zero,
  // which compares equal to 0 and is replaced on the next line.
  double r = std::round(speed * 10) / 10;
  if (r == 0) r = 0;  // no "-0"
  return fmt::format("{}×", r);
}

// ---- the panel's view of what plays ----

std::optional<FileNow> Panel::fileNow(const frame& f) { return screens->fileNow(*this, f); }

// The hook replaces both the time and the zone, so everything that takes its offset from here
// follows it.
zonedTime Panel::wallNow() const {
  if (Wall) return Wall();
  auto now = std::chrono::system_clock::now();
  return {now, localOffset(now)};
}

PodView Panel::podView() const {
  if (!Pod) return {};
  std::optional<PodView> v = Pod();
  return v ? std::move(*v) : PodView{};
}

// Prefers the shared view, which saves a copy, then wraps the one from Pod, then falls back to a
// single empty view kept for all calls. The result is never null, so callers can read it without a
// check.
std::shared_ptr<const PodView> Panel::podShared() const {
  if (PodShared) {
    if (std::shared_ptr<const PodView> v = PodShared()) return v;
  }
  if (Pod) {
    if (std::optional<PodView> v = Pod()) return std::make_shared<const PodView>(std::move(*v));
  }
  static const std::shared_ptr<const PodView> none = std::make_shared<const PodView>();
  return none;
}

status screens::statusOf(Panel& p, const frame& f) {
  return statusOfInfo(f.m.Playback, f.info, f.s, p.wallNow().Offset);
}

std::optional<FileNow> screens::fileNow(Panel& p, const frame& f) {
  // A file from the hook wins over whatever the snapshot says is playing. If the hook has none,
  // the snapshot is used.
  if (p.File) {
    if (std::optional<FileNow> file = p.File()) return file;
  }
  const playback::Snapshot& pb = f.m.Playback;
  if (pb.Kind == ContentKind::kLanTrack) {
    FileNow file;
    file.Kind = fileLAN;
    file.ID = pb.Track.ID;
    file.Title = pb.Track.Title;
    file.Show = pb.Track.Artist;
    file.Position = pb.Position;
    file.State = pb.State;
    // The player's own duration is preferred. While it is still zero, the length from the track's
    // data fills in.
    file.Duration = pb.Duration != base::Duration::zero() ? pb.Duration : pb.Track.Duration;
    return file;
  }
  if (!f.m.Current || !pb.Local) return std::nullopt;
  FileNow file;
  file.Kind = fileLocal;
  file.Title = pb.Title;
  file.Position = pb.Position;
  file.Duration = pb.Duration;
  file.State = pb.State;
  // After the folder's last track the queue keeps it current, stopped: the
  // player still names it, as the track ▶ plays again.
  int i = localPlaying(f.local.Items());
  // The condition on i skips this loop when a playing row was found, and ends it at the first
  // current row.
  for (size_t j = 0; i < 0 && j < f.local.size(); ++j) {
    if (f.local[j].Current) i = int(j);
  }
  if (i >= 0) {
    const localRow& r = f.local[size_t(i)];
    // A row's title replaces the one from the snapshot, and its display name is used when the
    // title is empty.
    file.Title = r.Title.empty() ? r.Display : r.Title;
    file.Show = r.Artist;
  }
  return file;
}

}  // namespace sonavel::ui
