// Podcast records: follows, episode states and show speeds. Local changes
// become intents, a one-time backfill queues the podcast library's state,
// runs of state and speed intents fold into one operation, and confirmed
// records are projected into the podcast library through the shell's port.

#include <algorithm>
#include <charconv>

#include "base/json/decode.h"
#include "base/unicode/props.h"
#include "base/utf8.h"
#include "contracts/account-sync/checks.h"
#include "contracts/account-sync/records.h"
#include "library/ledger_internal.h"
#include "library/records_json.h"
#include "library/store.h"

namespace sonavel::library {

namespace json = base::json;
namespace as = contracts::accountsync;

namespace {

// An empty value means the backfill has not finished for this session's state. Until it is set,
// queuePodcastIntent inserts nothing.
constexpr std::string_view kBackfillDone = "podcast_backfill_done";
// Counted in runes by cleanTitle, unlike the artwork limit below, which is in bytes.
constexpr size_t kMaxTitle = 300;
constexpr size_t kMaxArtworkURL = 2048;
// These cap the intents queued for each kind, not the entries looked at: entries the wire check
// refuses use up none of the allowance.
constexpr size_t kBackfillFollows = 2000, kBackfillStates = 20000, kBackfillSpeeds = 2000;

constexpr std::string_view kSubscription = "podcastSubscription";
constexpr std::string_view kEpisodeState = "podcastEpisodeState";
constexpr std::string_view kShowSpeed = "podcastShowSpeed";

// The port's answer, with the skip error counted as done.
base::Result<void> unlessSkipped(base::Result<void> r) {
  // Lets a projection go on past a record the port chose to skip. Other errors are passed through.
  if (!r && base::Is(r.error(), ErrPodcastRecordSkipped)) return base::Ok();
  return r;
}

// The incoming speed wins over the current one.
bool newerSpeed(const as::ShowSpeed& in, const std::optional<as::ShowSpeed>& current) {
  // A current speed without a time loses to whatever comes in. Otherwise the later time wins,
  // compared as text, and a tie goes to the greater speed text. So "1.5" and "2" with equal times
  // end at "2" in either order of arrival. Identical values return false.
  if (!current || current->SpeedAt.empty()) return true;
  if (in.SpeedAt != current->SpeedAt) return in.SpeedAt > current->SpeedAt;
  return in.Speed > current->Speed;
}

// The whole text must be a number: "12x" and "" give nullopt, and so does a value that does not
// fit in 64 bits. A minus sign is accepted.
std::optional<int64_t> decimal(std::string_view text) {
  int64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return v;
}

struct FollowData {
  std::string FeedURL, Title, ArtworkURL, SubscribedAt;
};

// Members that are absent stay empty, but one that cannot be read fails the whole record.
// SubscribedAt is still raw text here; projectFollow parses it.
std::optional<FollowData> decodeFollow(std::string_view data) {
  auto doc = parseLenient(data);
  if (!doc || !doc->Root().IsObject()) return std::nullopt;
  FollowData d;
  json::ObjectReader r(doc->Root(), kLenient);
  r.Optional("feedURL", d.FeedURL)
      .Optional("title", d.Title)
      .Optional("artworkURL", d.ArtworkURL)
      .Optional("subscribedAt", d.SubscribedAt);
  if (!r.Ok()) return std::nullopt;
  return d;
}

base::Result<void> projectFollow(PodcastPort& port, RemoteChanges& changes, const SyncRecord& r) {
  if (r.Deleted) {
    // Set before the port is asked, so the flag is raised even when the port skips the record.
    changes.Podcasts = true;
    return unlessSkipped(port.Unfollow(r.Key));
  }
  auto d = decodeFollow(r.Data);
  if (!d) return ErrInvalidRecord;
  PodcastFollow f{r.Key, d->FeedURL, d->Title, d->ArtworkURL, {}};
  // A time that does not parse leaves the default value and the show is still followed.
  if (auto t = parseStamp(d->SubscribedAt)) f.SubscribedAt = *t;
  changes.Podcasts = true;
  return unlessSkipped(port.Follow(f));
}

base::Result<void> projectSpeed(PodcastPort& port, RemoteChanges& changes, const SyncRecord& r) {
  // A deleted speed record leaves the library's speed alone, unlike a deleted follow, which
  // unfollows the show.
  if (r.Deleted) return base::Ok();
  auto in = podcastSpeed(r.Data);
  if (!in) return ErrInvalidRecord;
  SONAVEL_ASSIGN_OR_RETURN(std::optional<as::ShowSpeed> local, port.Speed(r.Key));
  if (!newerSpeed(*in, local)) return base::Ok();
  // Needed because newerSpeed returns true whenever the local time is empty: two equal speeds
  // without times would otherwise be written again and reported as a change.
  if (local && *local == *in) return base::Ok();
  changes.Podcasts = true;
  return unlessSkipped(port.WriteSpeed(r.Key, *in));
}

base::Result<void> projectState(PodcastPort& port, RemoteChanges& changes, const SyncRecord& r) {
  if (r.Deleted) return base::Ok();
  auto in = podcastState(r.Data);
  if (!in) return ErrInvalidRecord;
  SONAVEL_ASSIGN_OR_RETURN(std::optional<as::EpisodeState> local, port.State(r.Key));
  // Everything below compares the merged state with the local one, so parts the merge leaves at
  // their local values are not written back.
  const as::EpisodeState merged = as::MergeEpisodeState(local, *in);

  PodcastWrite w;
  // Taken from the incoming record, not from the merge.
  w.ShowKey = in->ShowKey;
  bool any = false;
  // A position taken before the episode was marked played is not written.
  const bool beforeMark = merged.Played.value_or(false) && merged.PositionAt < merged.PlayedAt;
  // With a played mark at 10:05 and a position from 10:00, only the mark is written. Equal times
  // do not count as before, and a position is never held back while the episode is unplayed.
  if (!merged.PositionAt.empty() && !beforeMark &&
      (!local || local->PositionAt != merged.PositionAt ||
       local->PositionMs != merged.PositionMs)) {
    // Number and time go together: if either fails to parse, the position is left out, though the
    // played mark below can still be written.
    auto ms = decimal(merged.PositionMs);
    auto at = parseStamp(merged.PositionAt);
    if (ms && at) {
      w.PositionMs = *ms;
      w.PositionAt = *at;
      any = true;
    }
  }
  // A newer time with the same played value is a change too, so the stored time keeps up with the
  // merge.
  if (merged.Played && (!local || !local->Played || *local->Played != *merged.Played ||
                        local->PlayedAt != merged.PlayedAt)) {
    if (auto at = parseStamp(merged.PlayedAt)) {
      w.Played = *merged.Played;
      w.PlayedAt = *at;
      any = true;
    }
  }
  // Leaves changes.Podcasts unset and does not call the port when the library already holds the
  // merged state.
  if (!any) return base::Ok();
  changes.Podcasts = true;
  return unlessSkipped(port.WriteState(r.Key, w));
}

// {"fieldMask": [...], "values": {...}}, values as given (raw JSON).
std::string patchOf(const std::vector<std::pair<std::string, std::string>>& fields) {
  // The mask and the values follow the order of the given pairs, so a caller that needs sorted
  // members must sort them. A pair of speed and the quoted text "1.5" gives
  // {"fieldMask":["speed"],"values":{"speed":"1.5"}}.
  json::Writer w = newWriter();
  w.BeginObject().Key("fieldMask").BeginArray();
  for (const auto& f : fields) w.Value(f.first);
  w.EndArray().Key("values").BeginObject();
  // Copied unescaped: each value must already be valid JSON, which is why callers pass text
  // through quoteJSON.
  for (const auto& [name, raw] : fields) w.Key(name).Raw(raw);
  w.EndObject().EndObject();
  return finished(w);
}

}  // namespace

// ---- Wire forms ----

std::string wireStamp(Time t) { return tstr(t); }

// Collapses each run of white space to one space, drops it at both ends and cuts the result to
// limit runes. "  A \n B " becomes "A B".
std::string cleanTitle(std::string_view text, size_t limit) {
  std::string out;
  bool gap = false;
  for (size_t i = 0; i < text.size();) {
    base::utf8::Decoded d = base::utf8::DecodeRune(text.substr(i));
    // Guarantees progress: a width of 0 would keep the loop on the same byte forever.
    const size_t width = d.width == 0 ? 1 : d.width;
    if (base::unicode::IsWhiteSpace(d.rune)) {
      // The space is only noted here and written when another character follows, so leading and
      // trailing runs never reach the output.
      gap = !out.empty();
    } else {
      if (gap) out += ' ';
      gap = false;
      // Copies the source bytes instead of encoding the rune again, so a malformed sequence stays
      // as it was given.
      out.append(text.substr(i, width));
    }
    i += width;
  }
  if (base::utf8::RuneCount(out) <= limit) return out;
  // The cut can end just after a space: "A B" cut to 2 runes is "A ", trimmed to "A".
  return std::string(base::unicode::TrimWhiteSpace(base::utf8::CutRunes(out, limit)));
}

// Builds the data of a follow record, or nullopt if the record rules refuse it. Both
// QueuePodcastFollow and the backfill skip such a show rather than fail.
std::optional<std::string> followWire(std::string_view showKey, std::string_view feedURL,
                                      std::string_view title, std::string_view artworkURL,
                                      Time subscribedAt) {
  json::Writer w = newWriter();
  w.BeginObject();
  // Artwork is optional, so an address that fails these checks is left out and does not cost the
  // whole follow.
  if (artworkURL.size() >= 8 && artworkURL.starts_with("https://") &&
      artworkURL.size() <= kMaxArtworkURL && as::CheckStationURL(artworkURL)) {
    w.Member("artworkURL", artworkURL);
  }
  w.Member("feedURL", feedURL)
      .Member("subscribedAt", wireStamp(subscribedAt))
      .Member("title", cleanTitle(title, kMaxTitle))
      .EndObject();
  std::string data = finished(w);
  // Normalisation serves only as a check here; the text returned is the one built above.
  if (!as::NormalizeRecordData(kSubscription, kDesktop, showKey, data)) return std::nullopt;
  return data;
}

// Leaves out members that are empty or unset, so that podcastState reads them back as unset.
std::string episodeStateJSON(const as::EpisodeState& st) {
  json::Writer w = newWriter();
  w.BeginObject();
  if (!st.ShowKey.empty()) w.Member("showKey", st.ShowKey);
  if (!st.PositionMs.empty()) w.Member("positionMs", st.PositionMs);
  if (!st.PositionAt.empty()) w.Member("positionAt", st.PositionAt);
  // Tests whether the optional is set, not its value: an explicit false is written and stays
  // distinct from unknown.
  if (st.Played) w.Member("played", *st.Played);
  if (!st.PlayedAt.empty()) w.Member("playedAt", st.PlayedAt);
  w.EndObject();
  return finished(w);
}

std::string showSpeedJSON(const as::ShowSpeed& sp) {
  json::Writer w = newWriter();
  w.BeginObject();
  if (!sp.Speed.empty()) w.Member("speed", sp.Speed);
  if (!sp.SpeedAt.empty()) w.Member("speedAt", sp.SpeedAt);
  w.EndObject();
  return finished(w);
}

// Checks the same JSON that the callers then queue, so a change to episodeStateJSON is covered by
// this check as well.
bool stateWireOK(std::string_view episodeKey, const as::EpisodeState& st) {
  return as::NormalizeRecordData(kEpisodeState, kDesktop, episodeKey, episodeStateJSON(st))
      .has_value();
}

bool speedWireOK(std::string_view showKey, const as::ShowSpeed& sp) {
  return as::NormalizeRecordData(kShowSpeed, kDesktop, showKey, showSpeedJSON(sp)).has_value();
}

// Returns nullopt for text that is not a readable object. An empty object is readable and gives a
// state with nothing set, which is why callers treat the two differently.
std::optional<as::EpisodeState> podcastState(std::string_view data) {
  auto doc = parseLenient(data);
  if (!doc || !doc->Root().IsObject()) return std::nullopt;
  as::EpisodeState st;
  json::ObjectReader r(doc->Root(), kLenient);
  r.Optional("showKey", st.ShowKey)
      .Optional("positionMs", st.PositionMs)
      .Optional("positionAt", st.PositionAt)
      .Optional("played", st.Played)
      .Optional("playedAt", st.PlayedAt);
  if (!r.Ok()) return std::nullopt;
  return st;
}

std::optional<as::ShowSpeed> podcastSpeed(std::string_view data) {
  auto doc = parseLenient(data);
  if (!doc || !doc->Root().IsObject()) return std::nullopt;
  as::ShowSpeed sp;
  json::ObjectReader r(doc->Root(), kLenient);
  r.Optional("speed", sp.Speed).Optional("speedAt", sp.SpeedAt);
  if (!r.Ok()) return std::nullopt;
  return sp;
}

// ---- Operations ----

base::Result<Assign> assignPodcastState(const std::vector<PendRow>& run,
                                        const std::optional<SyncRecord>& confirmed, OpFrame& op) {
  // Folds the run from first to last into one state, starting from nothing. The confirmed record
  // comes in only afterwards, to decide between create and patch.
  std::optional<as::EpisodeState> folded;
  for (const PendRow& row : run) {
    auto p = podcastState(row.Payload);
    // One unreadable payload is passed over and does not block the rest of the run.
    if (!p) continue;
    folded = as::MergeEpisodeState(folded, *p);
  }
  // Nothing in the run was readable. The frame has not been touched at this point, whereas a drop
  // further down leaves its base fields already reset.
  if (!folded) return Assign::kDropped;
  op.BaseVersion = 0;
  op.BaseName.reset();
  // A deleted record counts as none: the whole folded state is sent, not a difference.
  if (!confirmed || confirmed->Deleted) {
    op.Type = "create";
    op.Payload = episodeStateJSON(*folded);
    return Assign::kBuilt;
  }
  // Confirmed data that cannot be read counts as an empty state, so everything the fold has set
  // shows up as a change.
  const as::EpisodeState base = podcastState(confirmed->Data).value_or(as::EpisodeState{});
  const as::EpisodeState merged = as::MergeEpisodeState(base, *folded);
  // In byte order of the member names.
  std::vector<std::pair<std::string, std::string>> fields;
  // The mark and its time travel as a pair even if only one differs. Going from unplayed to played
  // with a new time gives the mask ["played","playedAt"].
  const bool played = merged.PlayedAt != base.PlayedAt || merged.Played != base.Played;
  if (played) {
    fields.emplace_back("played", !merged.Played ? "null" : *merged.Played ? "true" : "false");
    fields.emplace_back("playedAt", quoteJSON(merged.PlayedAt));
  }
  // Must stay after the played pair to keep the byte order. The position is text on the wire, so
  // it is quoted like the time.
  if (merged.PositionAt != base.PositionAt || merged.PositionMs != base.PositionMs) {
    fields.emplace_back("positionAt", quoteJSON(merged.PositionAt));
    fields.emplace_back("positionMs", quoteJSON(merged.PositionMs));
  }
  // The confirmed record already holds all that the run would change, so there is nothing to send.
  if (fields.empty()) return Assign::kDropped;
  op.Type = "patch";
  op.Payload = patchOf(fields);
  return Assign::kBuilt;
}

base::Result<Assign> assignPodcastSpeed(const std::vector<PendRow>& run,
                                        const std::optional<SyncRecord>& confirmed, OpFrame& op) {
  std::optional<as::ShowSpeed> folded;
  for (const PendRow& row : run) {
    auto p = podcastSpeed(row.Payload);
    if (!p) continue;
    // Keeps the winning speed, not the last one queued: a later row with an older time does not
    // replace it. The first readable row is taken because there is nothing to compare it with.
    if (newerSpeed(*p, folded)) folded = std::move(*p);
  }
  if (!folded) return Assign::kDropped;
  op.BaseVersion = 0;
  op.BaseName.reset();
  if (!confirmed || confirmed->Deleted) {
    op.Type = "create";
    op.Payload = showSpeedJSON(*folded);
    return Assign::kBuilt;
  }
  const as::ShowSpeed base = podcastSpeed(confirmed->Data).value_or(as::ShowSpeed{});
  // An older fold loses to the confirmed speed and is dropped below. The equality test also
  // catches a fold that wins only because the confirmed time is empty but carries the same values.
  const as::ShowSpeed& winner = newerSpeed(*folded, base) ? *folded : base;
  if (winner == base) return Assign::kDropped;
  op.Type = "patch";
  // Reached only when the fold has won, so folded and winner are the same speed here. Value and
  // time are sent together.
  op.Payload =
      patchOf({{"speed", quoteJSON(folded->Speed)}, {"speedAt", quoteJSON(folded->SpeedAt)}});
  return Assign::kBuilt;
}

// ---- Projection ----

base::Result<void> projectPodcast(Tx& tx, const SyncSession& s, RemoteChanges& changes,
                                  const SyncRecord& r) {
  (void)s;
  std::shared_ptr<PodcastPort> port = tx.Podcasts();
  // Without a port the record is not an error. ReprojectPodcasts can run the stored confirmed
  // records through here once there is one.
  if (!port) return base::Ok();
  if (r.Kind == kShowSpeed) return projectSpeed(*port, changes, r);
  if (r.Kind == kSubscription) return projectFollow(*port, changes, r);
  // Whatever is neither a speed nor a follow is read as an episode state, so only the three
  // podcast kinds may be passed in.
  return projectState(*port, changes, r);
}

// ---- Store operations ----

base::Result<void> Store::QueuePodcastFollow(const PodcastFollow& f) {
  std::shared_ptr<const SyncSession> s = routed();
  if (!s) return base::Ok();
  auto data = followWire(f.ShowKey, f.FeedURL, f.Title, f.ArtworkURL, f.SubscribedAt);
  // A follow that cannot be put on the wire is reported as success and queues nothing.
  if (!data) return base::Ok();
  // Follow and unfollow share the "pfol:" ID, as does the backfill, so they count as changes to
  // one record.
  return queuePodcastIntent(*s, "pfol:" + f.ShowKey, "pod.follow", *data);
}

base::Result<void> Store::QueuePodcastUnfollow(std::string_view showKey) {
  std::shared_ptr<const SyncSession> s = routed();
  if (!s) return base::Ok();
  // An unfollow has no data to run through followWire, so its key is checked on its own.
  if (!as::ValidRecordKey(kSubscription, kDesktop, showKey)) return base::Ok();
  return queuePodcastIntent(*s, "pfol:" + std::string(showKey), "pod.unfollow", "{}");
}

base::Result<void> Store::QueuePodcastSpeed(std::string_view showKey, const as::ShowSpeed& speed) {
  std::shared_ptr<const SyncSession> s = routed();
  if (!s) return base::Ok();
  if (!speedWireOK(showKey, speed)) return base::Ok();
  return queuePodcastIntent(*s, "pspd:" + std::string(showKey), "pod.speed", showSpeedJSON(speed));
}

base::Result<void> Store::QueuePodcastState(std::string_view episodeKey,
                                            const as::EpisodeState& state) {
  std::shared_ptr<const SyncSession> s = routed();
  if (!s) return base::Ok();
  if (!stateWireOK(episodeKey, state)) return base::Ok();
  return queuePodcastIntent(*s, "pst:" + std::string(episodeKey), "pod.state",
                            episodeStateJSON(state));
}

base::Result<void> Store::queuePodcastIntent(const SyncSession& s, std::string_view recordID,
                                             std::string_view kind, std::string_view payload) {
  return write([&](Tx& tx) -> base::Result<void> {
    // Callers took their session before this transaction began, so it is checked again inside it.
    // An ended session returns the error and queues nothing.
    SONAVEL_RETURN_IF_ERROR(checkSyncSession(tx, s));
    SONAVEL_ASSIGN_OR_RETURN(std::string done, getState(tx, s, kBackfillDone));
    if (done.empty()) return base::Ok();  // the backfill will carry the current state
    return insertIntent(tx, s, recordID, kind, payload);
  });
}

// Returns how many intents were queued. It is 0 when there is no port, when podcast sync is
// closed, when the work was already done or when the library belongs to another account. In the
// first two cases the flag stays unset, so a later call can still do the work.
base::Result<int64_t> Store::PodcastBackfill(const SyncSession& s) {
  std::shared_ptr<PodcastPort> port = podcastPort();
  if (!port || !PodcastSyncOpen()) return int64_t{0};
  SONAVEL_ASSIGN_OR_RETURN(std::string owner, port->SyncOwner());
  bool done = false;
  // Looks only at the flag, so that a finished backfill returns before the whole library is read
  // through the port.
  SONAVEL_RETURN_IF_ERROR(write([&](Tx& tx) -> base::Result<void> {
    SONAVEL_RETURN_IF_ERROR(checkSyncSession(tx, s));
    SONAVEL_ASSIGN_OR_RETURN(std::string flag, getState(tx, s, kBackfillDone));
    done = !flag.empty();
    return base::Ok();
  }));
  if (done) return int64_t{0};
  if (!owner.empty() && owner != s.AccountID) {
    // Another account's podcast library: nothing of it goes to this one.
    SONAVEL_RETURN_IF_ERROR(write([&](Tx& tx) -> base::Result<void> {
      SONAVEL_RETURN_IF_ERROR(checkSyncSession(tx, s));
      // Set without queueing anything: later calls stop at the check above, and queuePodcastIntent
      // begins to insert new changes.
      return setState(tx, s, kBackfillDone, "1");
    }));
    return int64_t{0};
  }
  // Claimed before the library is read, so a failed claim queues nothing. If a later step fails,
  // the next call finds this account as the owner and carries on.
  if (owner.empty()) SONAVEL_RETURN_IF_ERROR(port->ClaimSyncOwner(s.AccountID));
  SONAVEL_ASSIGN_OR_RETURN(std::vector<PodcastFollow> follows, port->Follows());
  SONAVEL_ASSIGN_OR_RETURN(std::vector<PodcastState> states, port->States());
  SONAVEL_ASSIGN_OR_RETURN(std::vector<PodcastSpeed> speeds, port->Speeds());
  // Fixes the order of the intents by key, and with it which entries fall outside the caps,
  // whatever order the port returns.
  std::ranges::sort(follows, {}, &PodcastFollow::ShowKey);
  std::ranges::sort(states, {}, &PodcastState::EpisodeKey);
  std::ranges::sort(speeds, {}, &PodcastSpeed::ShowKey);

  int64_t queued = 0;
  SONAVEL_RETURN_IF_ERROR(write([&](Tx& tx) -> base::Result<void> {
    SONAVEL_RETURN_IF_ERROR(checkSyncSession(tx, s));
    // Read again because the first check ran in an earlier transaction and another call may have
    // finished since. In that case queued stays 0.
    SONAVEL_ASSIGN_OR_RETURN(std::string flag, getState(tx, s, kBackfillDone));
    if (!flag.empty()) return base::Ok();
    size_t n = 0;
    for (const PodcastFollow& f : follows) {
      // With 2001 valid follows, 2000 are queued. Refused ones are skipped further down without
      // raising n.
      if (n == kBackfillFollows) break;
      auto data = followWire(f.ShowKey, f.FeedURL, f.Title, f.ArtworkURL, f.SubscribedAt);
      if (!data) continue;
      SONAVEL_RETURN_IF_ERROR(insertIntent(tx, s, "pfol:" + f.ShowKey, "pod.follow", *data));
      ++n;
    }
    queued += static_cast<int64_t>(n);
    // Each kind has its own cap, so the count starts again after it is added to the total.
    n = 0;
    for (const PodcastState& st : states) {
      if (n == kBackfillStates) break;
      if (!stateWireOK(st.EpisodeKey, st.State)) continue;
      SONAVEL_RETURN_IF_ERROR(
          insertIntent(tx, s, "pst:" + st.EpisodeKey, "pod.state", episodeStateJSON(st.State)));
      ++n;
    }
    queued += static_cast<int64_t>(n);
    n = 0;
    for (const PodcastSpeed& sp : speeds) {
      if (n == kBackfillSpeeds) break;
      if (!speedWireOK(sp.ShowKey, sp.Speed)) continue;
      SONAVEL_RETURN_IF_ERROR(
          insertIntent(tx, s, "pspd:" + sp.ShowKey, "pod.speed", showSpeedJSON(sp.Speed)));
      ++n;
    }
    queued += static_cast<int64_t>(n);
    // Comes last, so it is reached only after every insert has succeeded. It is set even when a
    // cap was hit or nothing was queued.
    return setState(tx, s, kBackfillDone, "1");
  }));
  return queued;
}

base::Result<void> Store::DeferPodcastOperation(const SyncSession& s, std::string_view opID) {
  bool podcast = false;
  SONAVEL_RETURN_IF_ERROR(write([&](Tx& tx) -> base::Result<void> {
    SONAVEL_RETURN_IF_ERROR(checkSyncSession(tx, s));
    SONAVEL_ASSIGN_OR_RETURN(std::optional<OpRow> op, loadOp(tx, s, opID));
    // An unknown operation ID leaves podcast false, and the call then succeeds without changing
    // the gate.
    podcast = op && isPodcastRecord(op->RecordID);
    return base::Ok();
  }));
  // Only done once the lookup has succeeded, so an ended session cannot close the gate.
  if (podcast) podGate_.store(false);
  return base::Ok();
}

// Runs the stored confirmed records through the projection again without fetching them. Deleted
// ones are included, so a show whose follow was deleted is unfollowed again.
base::Result<void> Store::ReprojectPodcasts(const SyncSession& s) {
  if (!podcastPort()) return base::Ok();
  return write([&](Tx& tx) -> base::Result<void> {
    SONAVEL_RETURN_IF_ERROR(checkSyncSession(tx, s));
    // All rows are read before the first one is projected. The inner block ends the statement, so
    // it is no longer open while projectRecord works in the same transaction.
    std::vector<SyncRecord> records;
    {
      SONAVEL_ASSIGN_OR_RETURN(
          auto st, Query(tx.db,
                         "SELECT kind, key, namespace, version, deleted, data FROM "
                         "sync_confirmed_record WHERE owner = ? AND partition_id = ? AND kind IN "
                         "('podcastSubscription', 'podcastEpisodeState', 'podcastShowSpeed')",
                         s.AccountID, s.PartitionID));
      for (;;) {
        SONAVEL_ASSIGN_OR_RETURN(bool row, st.Step());
        if (!row) break;
        // The indexes are out of order on purpose: the query selects kind, key, namespace, but
        // SyncRecord begins with the namespace.
        records.push_back({st.ColumnText(2), st.ColumnText(0), st.ColumnText(1), st.ColumnInt64(3),
                           st.ColumnInt64(4) != 0, st.ColumnBlob(5)});
      }
    }
    // Filled by the projection and then discarded, so callers do not learn what changed.
    RemoteChanges scratch;
    // The first error stops the loop and is returned.
    for (const SyncRecord& r : records) SONAVEL_RETURN_IF_ERROR(projectRecord(tx, s, scratch, r));
    return base::Ok();
  });
}

}  // namespace sonavel::library
