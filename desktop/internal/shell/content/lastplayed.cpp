/*
 * Keeps the list of stations, episodes and files played, with the latest play put in front, in
 * memory and in one JSON file. The constructor loads the file once; from then on the queries
 * answer from memory, and the methods that change the list write it back whole through saveLocked
 * while they hold mu_. For the account, continueList turns the list into sync entries, and
 * adoptTimes later takes over the times the account confirmed. The time of the last clearing is
 * kept beside the records, so that an emptied list still says when it was emptied.
 */
#include "shell/content/lastplayed.h"

#include <nlohmann/json.hpp>

#include <unistd.h>

#include <algorithm>
#include <map>

#include "base/timeutil/timeutil.h"
#include "base/unicode/props.h"

namespace sonavel::shell {

namespace files = base::files;
namespace acs = contracts::accountsync;
using nlohmann::json;

namespace {

bool knownKind(std::string_view k) { return k == "station" || k == "episode" || k == "file"; }

// A missing member and one of the wrong type both read as empty, so one bad member does not cost
// the whole record.
std::string str(const json& o, const char* key) {
  auto it = o.find(key);
  return it != o.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// As with text, what is missing or no number reads as the default, here 0. A fraction loses its
// decimals: 12.9 gives 12.
int64_t num(const json& o, const char* key) {
  auto it = o.find(key);
  if (it == o.end() || !it->is_number()) return 0;
  if (it->is_number_integer()) return it->get<int64_t>();
  if (it->is_number_unsigned()) return int64_t(std::min<uint64_t>(it->get<uint64_t>(), INT64_MAX));
  return int64_t(it->get<double>());
}

lastPlayedRecord recordOf(const json& o) {
  lastPlayedRecord r;
  r.Kind = str(o, "kind");
  r.Key = str(o, "key");
  r.Title = str(o, "title");
  r.Sub = str(o, "sub");
  r.ShowKey = str(o, "showKey");
  r.Art = str(o, "art");
  r.LenMS = num(o, "lenMs");
  r.Dir = str(o, "dir");
  r.Name = str(o, "name");
  r.PlayedAt = num(o, "playedAt");
  r.FeedURL = str(o, "feedURL");
  r.PosMS = num(o, "posMs");
  r.PosAt = num(o, "posAt");
  return r;
}

// Kind and key are always written; empty texts and zeros are left out. Reading gives the same
// defaults back, so a record survives the round trip unchanged.
json jsonOf(const lastPlayedRecord& r) {
  json o = json::object();
  o["kind"] = r.Kind;
  o["key"] = r.Key;
  auto text = [&](const char* k, const std::string& v) {
    if (!v.empty()) o[k] = v;
  };
  auto number = [&](const char* k, int64_t v) {
    if (v != 0) o[k] = v;
  };
  text("title", r.Title);
  text("sub", r.Sub);
  text("showKey", r.ShowKey);
  text("art", r.Art);
  number("lenMs", r.LenMS);
  text("dir", r.Dir);
  text("name", r.Name);
  number("playedAt", r.PlayedAt);
  text("feedURL", r.FeedURL);
  number("posMs", r.PosMS);
  number("posAt", r.PosAt);
  return o;
}

}  // namespace

// A time that cannot be converted gives an empty text, and secOf reports text it cannot parse as
// none.
std::string stampOf(int64_t sec) {
  auto t = base::timeutil::FromUnixSeconds(sec);
  if (!t) return "";
  return base::timeutil::FormatRFC3339(*t);
}

std::optional<int64_t> secOf(std::string_view text) {
  auto t = base::timeutil::ParseRFC3339(text);
  if (!t) return std::nullopt;
  return base::timeutil::UnixSeconds(*t);
}

std::string encodeLastPlayed(int64_t clearedAt, const std::vector<lastPlayedRecord>& recs) {
  json doc = json::object();
  if (clearedAt != 0) doc["clearedAt"] = clearedAt;
  json items = json::array();
  for (const lastPlayedRecord& r : recs) items.push_back(jsonOf(r));
  doc["items"] = std::move(items);
  // A file name need not be UTF-8: replace what is not, never throw.
  return doc.dump(-1, ' ', false, json::error_handler_t::replace);
}

lastPlayed::lastPlayed(std::filesystem::path folder, std::function<int64_t()> nowSec,
                       const files::Ops* ops)
    : path_(folder.empty() ? std::filesystem::path() : folder / kLastPlayedFile),
      now_(std::move(nowSec)),
      ops_(ops) {
  // Without a folder the list lives in memory only; saveLocked makes the same check.
  if (path_.empty()) return;
  auto text = files::ReadFile(path_, 1 << 20);
  if (!text) return;
  std::string_view t = base::unicode::TrimWhiteSpace(*text);
  json doc = json::parse(t, nullptr, false);
  if (doc.is_discarded()) return;
  const json* items = nullptr;
  // The file may be a bare array of records or an object with "items" and "clearedAt". The bare
  // array has no clearing time, so clearedAt_ keeps its initial value.
  if (!t.empty() && t.front() == '[') {
    if (!doc.is_array()) return;
    items = &doc;
  } else {
    if (!doc.is_object()) return;
    clearedAt_ = std::max<int64_t>(0, num(doc, "clearedAt"));
    auto it = doc.find("items");
    if (it != doc.end() && it->is_array()) items = &*it;
  }
  if (items == nullptr) return;
  bool timed = false;
  int64_t now = now_();
  for (const json& o : *items) {
    if (!o.is_object()) continue;
    lastPlayedRecord r = recordOf(o);
    if (!knownKind(r.Kind) || r.Key.empty()) continue;
    // A record without a time gets one that keeps its place in the list: with now = 1000, the
    // first record gets 1000 and the third 998.
    if (r.PlayedAt <= 0) {
      r.PlayedAt = now - int64_t(recs_.size());
      timed = true;
    }
    recs_.push_back(std::move(r));
  }
  if (recs_.size() > kLastPlayedMax) recs_.resize(kLastPlayedMax);
  // Saved at once, so that the next start reads these times and does not make up new ones.
  if (timed) saveLocked();
}

std::unique_ptr<lastPlayed> newLastPlayedAt(std::filesystem::path folder,
                                            std::function<int64_t()> nowSec,
                                            const files::Ops* ops) {
  return std::make_unique<lastPlayed>(std::move(folder), std::move(nowSec), ops);
}

// The caller holds mu_; the constructor needs no lock because nobody else has the object yet. A
// failed write is not reported: memory keeps the change, and the next save writes the whole list
// again.
void lastPlayed::saveLocked() {
  if (path_.empty()) return;
  // With no records and no clearing time there is nothing to remember, so the file goes. After a
  // clearing the empty list is still written, or the time would be lost at the next start.
  if (recs_.empty() && clearedAt_ == 0) {
    ::unlink(path_.c_str());
    return;
  }
  if (!files::MkdirAll(path_.parent_path(), 0700)) return;
  // Replaced, never rewritten in place: a write cut short keeps the old list.
  (void)files::WriteAtomic(path_, encodeLastPlayed(clearedAt_, recs_),
                           {.mode = 0600, .tempPrefix = ".lastplayed.json.tmp-", .ops = ops_});
}

// Returns whether the list changed. It may be called again and again for the same content: while
// that is in front, its play time and position stay, and only new details such as a title cause a
// write.
bool lastPlayed::note(lastPlayedRecord r) {
  if (r.Key.empty()) return false;
  std::scoped_lock lock(mu_);
  if (!recs_.empty() && recs_.front().Kind == r.Kind && recs_.front().Key == r.Key) {
    r.PlayedAt = recs_.front().PlayedAt;
    r.PosMS = recs_.front().PosMS;
    r.PosAt = recs_.front().PosAt;
    if (r == recs_.front()) return false;
    recs_.front() = std::move(r);
    saveLocked();
    return true;
  }
  // A play must be later than the last clearing, even within the same second or with the clock set
  // back: cleared at 100 and now 100 gives 101.
  r.PlayedAt = std::max(now_(), clearedAt_ + 1);
  // A caller that brings no position gets the one stored for this content. This has to come before
  // the erase below, which removes the old record.
  if (r.PosAt == 0) {
    for (const lastPlayedRecord& o : recs_) {
      if (o.Kind == r.Kind && o.Key == r.Key) {
        r.PosMS = o.PosMS;
        r.PosAt = o.PosAt;
        break;
      }
    }
  }
  std::erase_if(recs_,
                [&](const lastPlayedRecord& o) { return o.Kind == r.Kind && o.Key == r.Key; });
  recs_.insert(recs_.begin(), std::move(r));
  // The new record is in front, so the ones cut off are at the tail.
  if (recs_.size() > kLastPlayedMax) recs_.resize(kLastPlayedMax);
  saveLocked();
  return true;
}

std::vector<lastPlayedRecord> lastPlayed::list() const {
  std::scoped_lock lock(mu_);
  return recs_;
}

void lastPlayed::clearAt(int64_t t) {
  std::scoped_lock lock(mu_);
  recs_.clear();
  // Only ever moves forward: a clearing with an older time empties the list but keeps the later
  // time.
  clearedAt_ = std::max(clearedAt_, t);
  saveLocked();
}

int64_t lastPlayed::clearedAtSec() const {
  std::scoped_lock lock(mu_);
  return clearedAt_;
}

int64_t lastPlayed::newestSec() const {
  std::scoped_lock lock(mu_);
  int64_t n = 0;
  // Looks at each record, since times read from the file or adopted from the account need not
  // follow the order of the list.
  for (const lastPlayedRecord& r : recs_) n = std::max(n, r.PlayedAt);
  return n;
}

std::pair<int64_t, int64_t> lastPlayed::positionOf(std::string_view key) const {
  std::scoped_lock lock(mu_);
  for (const lastPlayedRecord& r : recs_) {
    if (r.Kind == "episode" && r.Key == key) return {r.PosMS, r.PosAt};
  }
  return {0, 0};
}

bool lastPlayed::setPosition(std::string_view key, int64_t posMS, int64_t at) {
  // A position of 0 is valid, the start of the episode. A time of 0 is not, because PosAt 0 stands
  // for no position.
  if (posMS < 0 || at <= 0) return false;
  std::scoped_lock lock(mu_);
  for (lastPlayedRecord& r : recs_) {
    if (r.Kind == "episode" && r.Key == key) {
      r.PosMS = posMS;
      r.PosAt = at;
      saveLocked();
      return true;
    }
  }
  return false;
}

// Replaces the times that were sent with those the account confirmed, so both sides hold the same
// values. Entries are matched by kind and identifier.
void lastPlayed::adoptTimes(const std::vector<acs::ContinueEntry>& sent,
                            const acs::ContinueList& confirmed) {
  using key = std::pair<std::string, std::string>;
  std::map<key, int64_t> played, posAt;
  for (const acs::ContinueEntry& e : confirmed.Entries) {
    if (auto p = secOf(e.PlayedAt)) played[{e.Kind, e.ID}] = *p;
    if (auto p = secOf(e.PositionAt)) posAt[{e.Kind, e.ID}] = *p;
  }
  std::scoped_lock lock(mu_);
  bool changed = false;
  auto align = [&](const std::string& kind, const std::string& id, const std::string& sentText,
                   const std::map<key, int64_t>& table, int64_t lastPlayedRecord::*field) {
    auto s = secOf(sentText);
    auto it = table.find({kind, id});
    if (!s || it == table.end() || *s == it->second) return;
    for (lastPlayedRecord& r : recs_) {
      // Only a record that still has the time sent is changed. Sent 100 and confirmed 95: a record
      // at 100 becomes 95, but one played again at 120 since then keeps 120.
      if (r.Kind == kind && r.Key == id && r.*field == *s) {
        r.*field = it->second;
        changed = true;
      }
    }
  };
  for (const acs::ContinueEntry& e : sent) {
    align(e.Kind, e.ID, e.PlayedAt, played, &lastPlayedRecord::PlayedAt);
    align(e.Kind, e.ID, e.PositionAt, posAt, &lastPlayedRecord::PosAt);
  }
  if (changed) saveLocked();
}

acs::ContinueList lastPlayed::continueList() const {
  std::scoped_lock lock(mu_);
  acs::ContinueList l;
  if (clearedAt_ > 0) l.ClearedAt = stampOf(clearedAt_);
  for (const lastPlayedRecord& r : recs_) {
    // Files stay on this device, and a record without a play time has nothing to be ordered by.
    if (r.PlayedAt <= 0 || r.Kind == "file") continue;
    acs::ContinueEntry e;
    e.Kind = r.Kind;
    e.ID = r.Key;
    e.PlayedAt = stampOf(r.PlayedAt);
    if (r.Kind == "episode") {
      e.ShowKey = r.ShowKey;
      e.FeedURL = r.FeedURL;
      e.Title = r.Title;
      e.ShowTitle = r.Sub;
      e.ArtworkURL = r.Art;
      if (r.LenMS > 0) e.DurationMs = std::to_string(r.LenMS);
      // Position and its time go together or not at all; a position of 0 with a time is sent as
      // "0".
      if (r.PosAt > 0 && r.PosMS >= 0) {
        e.PositionMs = std::to_string(r.PosMS);
        e.PositionAt = stampOf(r.PosAt);
      }
    } else if (r.Kind != "station") {
      continue;
    }
    l.Entries.push_back(std::move(e));
  }
  return l;
}

}  // namespace sonavel::shell
