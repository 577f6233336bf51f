// The typed events and the one path by which an event enters the queue.
#include <algorithm>
#include <chrono>

#include "analytics/client.h"
#include "analytics/validate.h"
#include "base/json/write.h"
#include "base/unicode/props.h"
#include "base/utf8.h"
#include "ids/ids.h"

namespace sonavel::analytics {
namespace {

namespace json = base::json;

std::string osName(std::string_view hostOS) {
  return hostOS == "darwin" ? "macos" : std::string(hostOS);
}

// Keeps the text before the first dot: "6.8.0-45-generic" gives "6". Without a dot the whole text
// is kept, and empty text or a leading dot gives "0".
std::string osMajor(std::string_view version) {
  std::string_view major = version.substr(0, version.find('.'));
  return major.empty() ? "0" : std::string(major);
}

// Both length bounds are inclusive. The ranges are compared by hand so that the process locale
// cannot admit other letters.
bool AllAsciiLetters(std::string_view s, size_t lo, size_t hi) {
  if (s.size() < lo || s.size() > hi) return false;
  for (char c : s) {
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))) return false;
  }
  return true;
}

std::string AsciiLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string AsciiUpper(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

}  // namespace

// The name is stored as given; it is cleaned and cut only when an event is built from it.
StationRef CatalogStation(std::string id, std::string name) {
  StationRef s;
  s.catalog_ = true;
  s.id_ = std::move(id);
  s.name_ = std::move(name);
  return s;
}

// Control characters become spaces, so words around a tab or line break stay apart; runs of spaces
// inside the text are kept. Length is counted in runes, not bytes.
std::string cleanText(std::string_view text, size_t maxRunes) {
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    base::utf8::Decoded d = base::utf8::DecodeRune(text);
    if (d.rune < 0x20 || d.rune == 0x7F) {
      out += ' ';
    } else {
      // An invalid byte decodes as U+FFFD with a width of one.
      base::utf8::AppendRune(out, d.rune);
    }
    text.remove_prefix(d.width);
  }
  std::string_view trimmed = base::unicode::TrimWhiteSpace(out);
  if (base::utf8::RuneCount(trimmed) <= maxRunes) return std::string(trimmed);
  // Trimmed again because the cut can end on a space: "ab cd" cut to 3 runes is "ab ", which
  // becomes "ab".
  return std::string(base::unicode::TrimWhiteSpace(base::utf8::CutRunes(trimmed, maxRunes)));
}

// Reduces a system locale to a language with an optional two-letter region: "en_US.UTF-8" gives
// "en-US". "C" and empty text give "en". Only the second part is tried as a region, so
// "zh_Hant_TW" gives "zh".
std::string normalizeLanguage(std::string_view locale) {
  locale = locale.substr(0, locale.find_first_of(".@"));
  std::string tag(locale);
  std::replace(tag.begin(), tag.end(), '_', '-');
  std::string_view rest = tag;
  std::string_view first = rest.substr(0, rest.find('-'));
  std::string lang = AsciiLower(first);
  if (!AllAsciiLetters(first, 2, 3)) return "en";
  if (first.size() < rest.size()) {
    // The size check above means a hyphen follows the first part, so skipping one more character
    // stays in range.
    rest.remove_prefix(first.size() + 1);
    std::string_view second = rest.substr(0, rest.find('-'));
    if (AllAsciiLetters(second, 2, 2)) return lang + "-" + AsciiUpper(second);
  }
  return lang;
}

void Client::add(std::string_view type, const Props* props) {
  // Called before the mutex is taken, so the configured callback never runs under the lock.
  const std::string locale = cfg_.Language ? cfg_.Language() : "";
  std::unique_lock lock(mu_);
  // An event made while any of these holds is dropped silently, not saved for later. Checking
  // under the lock keeps consent, account and install ID consistent for the whole event.
  if (closed_ || !buildOpen_ || !consent_ || killed_ || id_.empty()) return;
  auto insert = ids::New("evt");
  if (!insert) {
    fault("insertID");
    emitPending(lock);
    return;
  }
  const int64_t ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(clock_.Now().time_since_epoch())
          .count();
  json::Writer w(json::Escaping::kStandard);
  w.BeginObject().Member("device_id", id_);
  // Left out when signed out, not sent as an empty string.
  if (!account_.empty()) w.Member("user_id", account_);
  w.Member("event_type", type)
      .Member("time", ms)
      .Member("insert_id", *insert)
      .Member("ip", "$remote")
      .Member("app_version", version_)
      .Member("platform", "desktop")
      .Member("os_name", osName(cfg_.HostOS))
      .Member("os_version", osMajor(cfg_.OSVersion))
      .Member("language", normalizeLanguage(locale));
  if (props && !props->empty()) {
    w.Key("event_properties").BeginObject();
    // Props is an ordered map, so properties are written in key order. Its values are either text
    // or int64_t, which is why the else branch needs no further check.
    for (const auto& [key, value] : *props) {
      w.Key(key);
      if (const std::string* s = std::get_if<std::string>(&value)) {
        w.Value(*s);
      } else {
        w.Value(std::get<int64_t>(value));
      }
    }
    w.EndObject();
  }
  w.EndObject();
  auto text = w.Finish();
  // Text that cannot be written or fails validation is logged and dropped. Only checked events are
  // queued, with the install ID and user of this moment, so later account changes do not alter
  // them.
  if (!text) {
    logCheck(text.error());
  } else if (auto checked = ValidateEvent(*text); !checked) {
    logCheck(checked.error());
  } else {
    enqueue({.text = std::move(*text), .device = id_, .user = account_});
  }
  emitPending(lock);
}

namespace {
// The station members of a property set.
void members(const StationRef& s, std::map<std::string, std::variant<std::string, int64_t>>& p) {
  p["station_kind"] = std::string(s.Kind());
  // Other kinds of station send the kind alone, without ID or name.
  if (s.Kind() == "catalog") {
    p["station_id"] = std::string(s.ID());
    p["station_name"] = cleanText(s.Name(), 120);
  }
}
}  // namespace

void Client::AppOpened() { add("app_opened", nullptr); }

void Client::FeatureUsed(std::string_view feature) {
  Props p{{"feature", std::string(feature)}};
  add("feature_used", &p);
}

void Client::SettingChanged(std::string_view setting) {
  Props p{{"setting", std::string(setting)}};
  add("settings_changed", &p);
}

void Client::PlaybackStarted(const StationRef& station, std::string_view genre) {
  Props p;
  members(station, p);
  // Like the ID and name, the genre is sent only for catalog stations, even if the caller passes
  // one for another kind.
  if (!genre.empty() && station.Kind() == "catalog") p["genre"] = std::string(genre);
  add("playback_started", &p);
}

void Client::PlaybackStopped(const StationRef& station, int64_t seconds, std::string_view reason) {
  Props p{{"duration_s", seconds}, {"reason", std::string(reason)}};
  members(station, p);
  add("playback_stopped", &p);
}

void Client::PlaybackFailed(std::string_view errorClass, const StationRef& station) {
  Props p{{"error_class", std::string(errorClass)}};
  members(station, p);
  add("playback_failed", &p);
}

void Client::TrackChanged(const StationRef& station, std::string_view title,
                          std::string_view artist) {
  // The title is included even when cleaning leaves it empty, while an empty artist is omitted.
  Props p{{"track_title", cleanText(title, 120)}};
  members(station, p);
  if (std::string a = cleanText(artist, 120); !a.empty()) p["track_artist"] = std::move(a);
  add("track_changed", &p);
}

void Client::SearchPerformed(std::string_view text, int64_t results) {
  std::string clean = cleanText(text, 64);
  // Tested after cleaning, so a search made only of spaces or control characters produces no
  // event.
  if (clean.empty()) return;
  Props p{{"search_text", std::move(clean)}, {"result_count", results}};
  add("search_performed", &p);
}

void Client::FavoriteChanged(bool added, const StationRef& station) {
  Props p{{"action", std::string(added ? "added" : "removed")}};
  members(station, p);
  add("favorite_changed", &p);
}

void Client::AccountSignedIn() { add("account_signed_in", nullptr); }

void Client::AccountSignedOut() { add("account_signed_out", nullptr); }

}  // namespace sonavel::analytics
