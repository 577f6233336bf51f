/*
 * Turns requests under "/_control/" into calls on the fake's parts and answers in JSON. Handle
 * cuts the command from the path and parses the body; Service then runs the general commands,
 * passes "account/" and "sync/" ones to their own functions and leaves the remainder to Others.
 * The helpers report bad input by throwing Refused, which only Handle catches and answers with
 * 400, so a command needs no error path of its own. No state or lock is kept here.
 */
#include "tools/fake-service/control.h"

#include <nlohmann/json.hpp>

#include "base/encoding.h"
#include "base/timeutil/timeutil.h"
#include "tools/fake-service/accounts.h"
#include "tools/fake-service/analytics.h"
#include "tools/fake-service/catalog.h"
#include "tools/fake-service/discover.h"
#include "tools/fake-service/fake_service.h"
#include "tools/fake-service/internal.h"
#include "tools/fake-service/podcasts.h"
#include "tools/fake-service/releases.h"
#include "tools/fake-service/sync.h"

namespace sonavel::tools::fakeservice {

using nlohmann::json;
using testing::Request;
using testing::Response;

namespace {

// A refusal of a control command: its text goes back as {"error": …}.
struct Refused {
  std::string why;
};

Response Ok(const json& j = json::object()) { return internal::Json(200, j.dump()); }

std::string Need(const json& in, const char* name) {
  // The presence test must come first, because indexing a const object with a missing key is
  // undefined. An empty string passes: only absence and a wrong type are refused.
  if (!in.contains(name) || !in[name].is_string()) throw Refused{std::string("missing ") + name};
  return in[name].get<std::string>();
}

template <class T>
std::optional<T> Opt(const json& in, const char* name) {
  // Absent and null count as the same, so a client cannot use null to clear a setting.
  if (!in.contains(name) || in[name].is_null()) return std::nullopt;
  try {
    // Conversion between number types is lenient: 2.9 read as int64_t gives 2. A string where a
    // number belongs throws, and the exception is replaced here so that the answer names the
    // member.
    return in[name].get<T>();
  } catch (const json::exception&) {
    throw Refused{std::string("wrong type of ") + name};
  }
}

base::WallTime FromRfc3339(const std::string& text) {
  auto t = base::timeutil::ParseRFC3339(text);
  if (!t) throw Refused{t.error().Text()};
  return std::chrono::time_point_cast<base::WallTime::duration>(*t);
}

// Value and Check turn a failed Result into Refused, so the callee's own error text becomes the
// 400 answer and a command can stay a single expression.
template <class T>
T Value(base::Result<T> r) {
  if (!r) throw Refused{r.error().Text()};
  return std::move(*r);
}
void Check(base::Result<void> r) {
  if (!r) throw Refused{r.error().Text()};
}

json TokensJSON(const Tokens& t) {
  return {{"accessToken", t.accessToken},   {"accessExpiresIn", t.accessExpiresIn},
          {"refreshToken", t.refreshToken}, {"deviceID", t.deviceID},
          {"accountID", t.accountID},       {"authTime", internal::Rfc3339(t.authTime)},
          {"accountCode", t.accountCode}};
}

json ExchangeJSON(const Exchange& x) {
  json j = {{"endpoint", x.endpoint},
            {"method", x.request.method},
            {"target", x.request.target},
            {"status", x.status},
            {"body", x.request.body}};
  // The member is left out when no fault was met, so its presence alone tells a client that the
  // answer was scripted.
  if (x.fault) j["fault"] = std::string(KindName(*x.fault));
  return j;
}

Response Account(FakeService& svc, const std::string& cmd, const json& in) {
  class Accounts& acc = svc.Accounts();
  if (cmd == "account/pin") {
    auto pin = acc.Pin(Need(in, "email"));
    if (!pin) throw Refused{"no PIN waits for that address"};
    return Ok({{"pin", *pin}});
  }
  if (cmd == "account/signin") {
    return Ok(TokensJSON(Value(acc.SignIn(
        Need(in, "email"), Opt<std::string>(in, "deviceLabel").value_or("Test device")))));
  }
  if (cmd == "account/age") {
    acc.AgeSignIn(Need(in, "deviceID"),
                  std::chrono::seconds(Opt<int64_t>(in, "seconds").value_or(0)));
    return Ok();
  }
  if (cmd == "account/devices") {
    json list = json::array();
    for (const Device& d : acc.Devices(Need(in, "account"))) {
      list.push_back(
          {{"id", d.id}, {"label", d.label}, {"method", d.method}, {"revoked", d.revoked}});
    }
    return Ok({{"devices", list}});
  }
  if (cmd == "account/settings") {
    using S = std::chrono::seconds;
    // Each setting is applied as soon as it is read, and absent ones stay as they are. A wrong
    // type further down refuses the command but does not undo the settings already made.
    if (auto v = Opt<int64_t>(in, "accessLifetime")) acc.SetAccessLifetime(S(*v));
    if (auto v = Opt<int64_t>(in, "pinLifetime")) acc.SetPinLifetime(S(*v));
    if (auto v = Opt<int64_t>(in, "resendAfter")) acc.SetResendAfter(S(*v));
    if (auto v = Opt<int64_t>(in, "reauthAge")) acc.SetReauthAge(S(*v));
    if (auto v = Opt<int64_t>(in, "linkLifetime")) acc.SetLinkLifetime(S(*v));
    if (auto v = Opt<int>(in, "linkQuota")) acc.SetLinkQuota(*v);
    if (auto v = Opt<std::string>(in, "webHost")) acc.SetWebHost(*v);
    if (in.contains("features")) {
      // Starts from the current features, so {"podcasts": false} switches off podcasts and leaves
      // the other four flags alone. Unlike with Opt, a null flag is an error here: value() throws,
      // and Handle reports it as bad JSON.
      Features f = acc.GetFeatures();
      const json& j = in["features"];
      f.account = j.value("account", f.account);
      f.accountSync = j.value("accountSync", f.accountSync);
      f.podcasts = j.value("podcasts", f.podcasts);
      f.podcastSync = j.value("podcastSync", f.podcastSync);
      f.sourceCategories = j.value("sourceCategories", f.sourceCategories);
      acc.SetFeatures(f);
    }
    return Ok();
  }
  throw Refused{"unknown command " + cmd};
}

Response Sync(FakeService& svc, const std::string& cmd, const json& in) {
  // The word "class" is needed: this function has the same name as the type, and an elaborated
  // type name looks past functions.
  class Sync& sync = svc.Sync();
  if (cmd == "sync/settings") {
    if (auto v = Opt<int>(in, "pageSize")) sync.SetPageSize(*v);
    if (auto v = Opt<int64_t>(in, "snapshotLifetime"))
      sync.SetSnapshotLifetime(std::chrono::seconds(*v));
    return Ok();
  }
  // Read after the settings command, which has no account. From here on it is required, so even an
  // unknown sync command without one is answered "missing account".
  const std::string account = Need(in, "account");
  const std::string family = Opt<std::string>(in, "family").value_or("desktop");
  if (cmd == "sync/push") {
    // The body is a string with the raw text to push, not a nested object, so a client can send
    // malformed JSON as well. The push's own status goes inside the answer, whose HTTP status is
    // 200 even when the push was refused.
    PushAnswer a = sync.Push(account, Need(in, "body"));
    return Ok({{"status", a.status}, {"body", a.body}});
  }
  if (cmd == "sync/favorite") {
    return Ok(
        {{"version", Value(sync.PutFavorite(account, Need(in, "stationID"),
                                            Opt<std::string>(in, "customName").value_or("")))}});
  }
  if (cmd == "sync/record") {
    // Any JSON value will do, null included, so only its presence is tested. It is handed on as
    // compact text.
    if (!in.contains("data")) throw Refused{"missing data"};
    return Ok({{"version", Value(sync.PutRecord(account, Need(in, "kind"), Need(in, "key"),
                                                in["data"].dump(), family))}});
  }
  if (cmd == "sync/delete") {
    return Ok({{"version",
                Value(sync.DeleteRecord(account, Need(in, "kind"), Need(in, "key"), family))}});
  }
  if (cmd == "sync/epoch") return Ok({{"epoch", sync.BumpEpoch(account)}});
  if (cmd == "sync/resetStatistics") return Ok({{"generation", sync.ResetStatistics(account)}});
  if (cmd == "sync/records") {
    json list = json::array();
    for (const SyncRecord& r : sync.Records(account)) {
      list.push_back({{"namespace", r.ns},
                      {"kind", r.kind},
                      {"key", r.key},
                      {"version", r.version},
                      {"deleted", r.deleted},
                      {"data", r.data}});
    }
    return Ok({{"records", list}});
  }
  throw Refused{"unknown command " + cmd};
}

BrokenFeed BrokenFrom(const std::string& name) {
  // The empty name selects kNone, and "podcasts/break" passes it when no kind is given, so the
  // same command without a kind sets a feed back to normal.
  static const std::pair<std::string_view, BrokenFeed> kNames[] = {
      {"", BrokenFeed::kNone},
      {"html", BrokenFeed::kHtml},
      {"huge", BrokenFeed::kHuge},
      {"doctype", BrokenFeed::kDoctype},
      {"plainRedirect", BrokenFeed::kPlainRedirect},
      {"notFound", BrokenFeed::kNotFound},
      {"gone", BrokenFeed::kGone},
      {"limitChunked", BrokenFeed::kLimitChunked},
      {"overLimitChunked", BrokenFeed::kOverLimitChunked},
      {"silent", BrokenFeed::kSilent},
      {"trickle", BrokenFeed::kTrickle},
  };
  for (const auto& [n, how] : kNames) {
    if (n == name) return how;
  }
  throw Refused{"unknown broken kind " + name};
}

Response Others(FakeService& svc, const std::string& cmd, const json& in) {
  using S = std::chrono::seconds;
  if (cmd == "podcasts/episode") {
    // Omitted fields go on as empty strings. The GUID that comes back is returned to the client,
    // which needs it for "podcasts/remove"; an empty one means the feed was not found.
    EpisodeSpec spec{.guid = Opt<std::string>(in, "guid").value_or(""),
                     .title = Opt<std::string>(in, "title").value_or(""),
                     .format = Opt<std::string>(in, "format").value_or("")};
    std::string guid = svc.Podcasts().AddEpisode(Need(in, "feed"), spec);
    if (guid.empty()) throw Refused{"no such feed"};
    return Ok({{"guid", guid}});
  }
  if (cmd == "podcasts/remove") {
    if (!svc.Podcasts().RemoveEpisode(Need(in, "feed"), Need(in, "guid")))
      throw Refused{"no such episode"};
    return Ok();
  }
  if (cmd == "podcasts/break") {
    svc.Podcasts().Break(Need(in, "feed"), BrokenFrom(Opt<std::string>(in, "kind").value_or("")));
    return Ok();
  }
  if (cmd == "podcasts/settings") {
    if (auto v = Opt<int64_t>(in, "maxAge")) svc.Podcasts().SetMaxAge(S(*v));
    if (auto v = Opt<int64_t>(in, "retention")) svc.Podcasts().SetUpdatesRetention(S(*v));
    if (auto v = Opt<int64_t>(in, "cursorLifetime")) svc.Podcasts().SetCursorLifetime(S(*v));
    return Ok();
  }
  if (cmd == "podcasts/feeds") {
    json list = json::array();
    for (const std::string& id : svc.Podcasts().FeedIDs()) {
      list.push_back({{"id", id},
                      {"url", svc.Podcasts().FeedURL(id)},
                      {"showKey", svc.Podcasts().ShowKey(id)}});
    }
    return Ok({{"feeds", list}});
  }
  if (cmd == "discover/settings") {
    if (auto v = Opt<bool>(in, "enabled")) svc.Discover().SetEnabled(*v);
    if (auto v = Opt<bool>(in, "guestEnabled")) svc.Discover().SetGuestEnabled(*v);
    return Ok();
  }
  if (cmd == "discover/guest") {
    json days = json::object();
    for (const auto& [day, g] : svc.Discover().GuestDays(Need(in, "installID"))) {
      days[day] = {{"stations", g.stations}, {"genres", g.genres}};
    }
    return Ok({{"days", days}});
  }
  if (cmd == "analytics/settings") {
    svc.Analytics().SetAPIKey(Need(in, "apiKey"));
    return Ok();
  }
  if (cmd == "analytics/bodies") {
    json list = json::array();
    for (const AnalyticsBody& b : svc.Analytics().Bodies())
      list.push_back({{"body", b.body}, {"status", b.status}});
    return Ok({{"bodies", list}});
  }
  if (cmd == "releases/settings") {
    Releases& r = svc.Releases();
    // Works on a copy of the entry, so members the request omits keep their present values.
    VersionEntry e = r.Versions()["linux"];
    e.latest = Opt<std::string>(in, "latest").value_or(e.latest);
    e.minimum = Opt<std::string>(in, "minimum").value_or(e.minimum);
    e.downloadURL = Opt<std::string>(in, "downloadURL").value_or(e.downloadURL);
    r.SetVersions("linux", e);
    // Publishing comes after the entry is set, so a version that Publish refuses leaves the new
    // entry in place. Without "version" only the entry changes, and the release files stay those
    // of the published version.
    if (auto v = Opt<std::string>(in, "version")) Check(r.Publish(*v));
    return Ok();
  }
  if (cmd == "releases/keys") {
    // The keys travel as Base64 because JSON text must be UTF-8, which raw key bytes need not be.
    return Ok(
        {{"checksumKey",
          base::Base64Encode(std::span<const uint8_t>(svc.Releases().ChecksumKey()))},
         {"updateKey", base::Base64Encode(std::span<const uint8_t>(svc.Releases().UpdateKey()))},
         {"feedBase", svc.Releases().FeedBase()},
         {"siteBase", svc.Releases().SiteBase()}});
  }
  if (cmd == "catalog/keys") {
    return Ok(
        {{"keyID", svc.Catalog().KeyID()},
         {"publicKey", base::Base64Encode(std::span<const uint8_t>(svc.Catalog().PublicKey()))}});
  }
  if (cmd == "catalog/publish") {
    // Without "stations" the current list is published again under a new revision, which is also
    // how time moved by "clock/advance" reaches the manifest's dates.
    Check(svc.Catalog().Publish(Opt<std::string>(in, "stations")));
    return Ok({{"revision", svc.Catalog().Revision()}});
  }
  throw Refused{"unknown command " + cmd};
}

Response Service(FakeService& svc, const std::string& cmd, const json& in) {
  if (cmd == "info") {
    return Ok({{"origin", svc.Origin()},
               {"caFile", svc.CaFile().string()},
               {"endpoints", FakeService::Endpoints()}});
  }
  if (cmd == "fault") {
    auto kind = KindFromName(Need(in, "kind"));
    if (!kind) throw Refused{"unknown fault kind"};
    // The fault is built in full before Fail is called, so a missing or mistyped member leaves
    // nothing scripted.
    Fault f;
    f.kind = *kind;
    // The default depends on the kind: {"kind": "redirect"} gets 302, and the other kinds get 503.
    f.status = Opt<int>(in, "status").value_or(*kind == Fault::Kind::kRedirect ? 302 : 503);
    f.code = Opt<std::string>(in, "code").value_or("");
    if (auto s = Opt<int64_t>(in, "retryAfter")) f.retryAfter = std::chrono::seconds(*s);
    if (auto d = Opt<std::string>(in, "retryAfterDate")) f.retryAfterDate = FromRfc3339(*d);
    f.delay = std::chrono::milliseconds(Opt<int64_t>(in, "delayMs").value_or(0));
    f.bytes = Opt<size_t>(in, "bytes").value_or(0);
    f.location = Opt<std::string>(in, "location").value_or("");
    // Without "times" the fault is scripted for a single request.
    Check(svc.Fail(Need(in, "endpoint"), f, Opt<int>(in, "times").value_or(1)));
    return Ok();
  }
  if (cmd == "faults/clear") {
    svc.ClearFaults();
    return Ok();
  }
  if (cmd == "release") return Ok({{"released", svc.Release()}});
  if (cmd == "requests") {
    json list = json::array();
    for (const Exchange& x : svc.Requests(Opt<std::string>(in, "endpoint").value_or(""))) {
      list.push_back(ExchangeJSON(x));
    }
    return Ok({{"requests", list}});
  }
  if (cmd == "requests/clear") {
    svc.ClearRequests();
    return Ok();
  }
  if (cmd == "clock/now") return Ok({{"now", internal::Rfc3339(svc.Clock().Now())}});
  if (cmd == "clock/advance") {
    // Only a FakeClock can be moved. The cast gives null for another kind of clock, and the
    // command is then refused instead of seeming to work.
    auto* fake = dynamic_cast<base::FakeClock*>(&svc.Clock());
    if (!fake) throw Refused{"the service runs on the system clock"};
    fake->Advance(std::chrono::seconds(Opt<int64_t>(in, "seconds").value_or(0)));
    return Ok({{"now", internal::Rfc3339(fake->Now())}});
  }
  if (cmd == "country") {
    // A request without "country" sets the empty country instead of leaving the present one.
    svc.SetCountry(Opt<std::string>(in, "country").value_or(""));
    return Ok();
  }
  // The general commands are compared by their whole names first and the two families by prefix
  // after them. Others comes last because it refuses what it does not know.
  if (cmd.starts_with("account/")) return Account(svc, cmd, in);
  if (cmd.starts_with("sync/")) return Sync(svc, cmd, in);
  return Others(svc, cmd, in);
}

}  // namespace

Response Control::Handle(const Request& req) {
  // Cuts by length alone, so the caller must route only paths that begin with the prefix:
  // "/_control/clock/now" becomes "clock/now". The cut stands outside the try block, so an
  // exception from a shorter path would not become a 400.
  const std::string cmd = req.path.substr(std::string_view("/_control/").size());
  try {
    // An empty body counts as {}, so commands without arguments, such as "info", can be sent with
    // none.
    json in = json::object();
    if (!req.body.empty()) {
      in = json::parse(req.body);
      if (!in.is_object()) throw Refused{"the body is not a JSON object"};
    }
    return Service(svc_, cmd, in);
  } catch (const Refused& r) {
    return internal::Json(400, json{{"error", r.why}}.dump());
  } catch (const json::exception& e) {
    // Catches more than syntax errors: a wrong type met while a command runs, such as a "features"
    // member that is not an object, ends here too.
    return internal::Json(400, json{{"error", std::string("bad JSON: ") + e.what()}}.dump());
  }
}

}  // namespace sonavel::tools::fakeservice
