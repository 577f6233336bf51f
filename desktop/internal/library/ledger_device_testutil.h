// A device of an account for tests that play the account-sync engine over
// the loopback fake service's model in process: one account partition with
// its session, push passes, pulls to the last page and snapshot resyncs,
// each as the engine makes them of the service's answers.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "library/ledger_testutil.h"
#include "library/testutil.h"
#include "testing/matchers.h"
#include "tools/fake-service/accounts.h"
#include "tools/fake-service/fake_service.h"
#include "tools/fake-service/sync.h"

namespace sonavel::library::testutil {

namespace fake = tools::fakeservice;
using json = nlohmann::json;
using ::sonavel::testing::IsOk;

// What the engine makes of one record entry of an answer or a page.
inline SyncRecord EntryRecord(const json& e) {
  // A missing required member makes at() throw, so a malformed entry ends the test with an
  // exception rather than a half-filled record.
  SyncRecord r;
  r.Namespace = e.at("namespace");
  r.Kind = e.at("kind");
  r.Key = e.at("key");
  // Versions travel as decimal strings. An entry without "version" takes its "sequence" instead,
  // so {"sequence":"7"} gives Version 7.
  r.Version = std::stoll(e.contains("version") ? e.at("version").get<std::string>()
                                               : e.at("sequence").get<std::string>());
  r.Deleted = e.at("deleted");
  // Data stays empty when the entry carries no record. Otherwise it is the parsed value written
  // out again, so its text need not match the service's bytes.
  if (e.contains("record")) r.Data = e.at("record").dump();
  return r;
}

// Builds on EntryRecord and cuts the four characters of "fav:" from the key, so "fav:abc" gives
// the station "abc". A deleted favorite keeps an empty position key and name, because its data is
// never parsed.
inline SyncFavorite EntryFavorite(const json& e) {
  SyncRecord r = EntryRecord(e);
  SyncFavorite f{r.Key.substr(4), r.Version, "", "", r.Deleted};
  if (!r.Deleted) {
    const json d = json::parse(r.Data);
    f.PositionKey = d.at("positionKey");
    // A customName that is absent or null leaves the name empty, which stands for a favorite
    // without a name of its own.
    if (d.contains("customName") && d.at("customName").is_string())
      f.CustomName = d.at("customName");
  }
  return f;
}

// Drives one store through a session against the fake. The account either belongs to the device,
// through the sign-in constructor, or stays with the test, which then keeps the store alive for as
// long as the device is used.
class Device {
 public:
  // Signs in to the fake and begins a session on the account's partition in
  // `dir`.
  Device(fake::FakeService& svc, const std::filesystem::path& dir, std::string_view email,
         std::string_view label, int64_t firstOp, base::Clock& clock)
      : svc_(svc), ops_(CountingOps(firstOp)) {
    // A constructor cannot use the ASSERT macros, since they return a value expression. A failed
    // sign-in is therefore recorded by EXPECT and leaves store_ null, so store() must not be
    // called after it.
    auto t = svc.Accounts().SignIn(email, label);
    EXPECT_THAT(t, IsOk());
    if (!t) return;
    token_ = t->accessToken;
    // owned_ keeps the account alive for the device's lifetime; store_ merely points into it.
    owned_ = MustBeginAccount(dir, t->accountID, clock);
    store_ = owned_.store.get();
    session_ = owned_.session;
  }
  // Plays the engine for a store the test switched to an account partition
  // itself; `token` is the fake's access token of that account.
  Device(fake::FakeService& svc, Store& live, const SyncSession& s, std::string token,
         int64_t firstOp)
      : svc_(svc),
        token_(std::move(token)),
        store_(&live),
        session_(s),
        ops_(CountingOps(firstOp)) {}

  Store& store() { return *store_; }
  const SyncSession& session() { return session_; }
  const std::string& accountID() { return session_.AccountID; }

  // A push pass: rounds until the body is empty.
  void PushAll() {
    // The store is asked again in each round, because the answers just applied can release
    // operations that waited for them. The bound turns a queue that never drains into a test
    // failure instead of a hang.
    for (int round = 0; round < 50; ++round) {
      SONAVEL_ASSERT_OK_AND_ASSIGN(PushBatch b, store().PreparePush(session(), ops_, 100));
      if (b.Body.empty()) return;
      // The attempt is recorded before the body goes out, while the outcome is still unknown.
      ASSERT_THAT(store().RecordSendAttempt(session(), b.OperationIDs), IsOk());
      fake::PushAnswer a = svc_.Sync().Push(accountID(), b.Body);
      ASSERT_EQ(a.status, 200) << a.body;
      ApplyAnswer(a.body);
    }
    FAIL() << "the push pass did not end";
  }

  // Settles the results one by one against the store. ASSERT returns from this function alone: a
  // failure is recorded, but the caller goes on with its next statement.
  void ApplyAnswer(const std::string& body) {
    const json answer = json::parse(body);
    for (const json& r : answer.at("results")) {
      const std::string id = r.at("operationID");
      const std::string status = r.at("status");
      // This case comes before the general rejection, which would quarantine the operation. The
      // code is read for rejected results only, as at() throws where the member is missing.
      if (status == "rejected" && r.at("code") == "kind_disabled") {
        ASSERT_THAT(store().DeferPodcastOperation(session(), id), IsOk());
        continue;
      }
      if (status == "rejected") {
        ASSERT_EQ(r.at("code"), "invalid_operation") << r.dump();
        ASSERT_THAT(store().QuarantineOperation(session(), id, "invalid_operation"), IsOk());
        continue;
      }
      // The service's current record goes into Record for a favorite and into Other for the
      // remaining kinds. Without "current" both keep their initial values.
      PushResult pr{id, status, {}, std::nullopt};
      if (r.contains("current")) {
        const json& c = r.at("current");
        if (c.at("kind") == "favorite") {
          pr.Record = EntryFavorite(c);
        } else {
          pr.Other = EntryRecord(c);
        }
      }
      ASSERT_THAT(store().ApplyPushResult(session(), pr), IsOk());
    }
  }

  // The engine's statistics push: registrations first; components once no
  // source waits; each applied answer recorded.
  void PushStats() {
    for (int round = 0; round < 20; ++round) {
      SONAVEL_ASSERT_OK_AND_ASSIGN(StatsWork work, store().PendingStatsWork(session()));
      if (work.Sources.empty() && work.Components.empty()) return;
      json ops = json::array();
      // Keyed by operation ID, so the results may come in an order other than the one sent. An ID
      // that was not sent makes at() throw.
      std::map<std::string, std::function<void()>> onApplied;
      for (const StatsSourceReg& src : work.Sources) {
        // Numbers go as decimal strings, so generation 3 is sent as "3".
        json payload = {{"generation", std::to_string(src.Generation)}};
        if (!src.Origin.empty()) payload["originID"] = src.Origin;
        const std::string id = ops_().value();
        ops.push_back({{"operationID", id},
                       {"type", "create"},
                       {"namespace", "shared"},
                       {"kind", "statsSource"},
                       {"key", src.SourceID},
                       {"payload", payload}});
        // The callback runs after the loop has ended, so it holds its own copy of the source.
        onApplied[id] = [this, src] {
          ASSERT_THAT(store().MarkStatsSourceRegistered(session(), src.SourceID), IsOk());
        };
      }
      // While sources wait, this loop runs over an empty vector. The components then go in a later
      // round, when the work is read from the store again.
      for (const StatsComponent& c :
           work.Sources.empty() ? work.Components : std::vector<StatsComponent>{}) {
        json stations = json::object(), genres = json::object();
        for (const auto& [k, v] : c.StationNanos) stations[k] = std::to_string(v);
        for (const auto& [k, v] : c.GenreNanos) genres[k] = std::to_string(v);
        const std::string id = ops_().value();
        // The key joins source, day and segment with colons: source "a", day "d" and segment 2
        // give "a:d:2".
        ops.push_back({{"operationID", id},
                       {"type", "statsComponent"},
                       {"namespace", "shared"},
                       {"kind", "statsComponent"},
                       {"key", c.SourceID + ":" + c.Day + ":" + std::to_string(c.Segment)},
                       {"payload",
                        {{"generation", std::to_string(c.Generation)},
                         {"totalNanos", std::to_string(c.TotalNanos)},
                         {"stations", stations},
                         {"genres", genres}}}});
        // Acknowledges the total that was sent, held in the copied component, and not one read
        // again from the store.
        onApplied[id] = [this, c] {
          ASSERT_THAT(
              store().AckStatsComponent(session(), c.SourceID, c.Day, c.Segment, c.TotalNanos),
              IsOk());
        };
      }
      const json body = {
          {"protocolVersion", 1}, {"platformFamily", "desktop"}, {"operations", ops}};
      fake::PushAnswer a = svc_.Sync().Push(accountID(), body.dump());
      ASSERT_EQ(a.status, 200) << a.body;
      const json answer = json::parse(a.body);
      for (const json& r : answer.at("results")) {
        // Unlike ApplyAnswer, no other status is tolerated here.
        ASSERT_EQ(r.at("status"), "applied") << r.dump();
        onApplied.at(r.at("operationID").get<std::string>())();
      }
    }
    FAIL() << "the statistics push did not end";
  }

  // A pull to the last page; a changed stream epoch resynchronises from a
  // snapshot.
  void Pull() {
    // The cursor is read from the store for each page, so the loop moves on through what ApplyPage
    // was given as nextCursor.
    for (int page = 0; page < 100; ++page) {
      SONAVEL_ASSERT_OK_AND_ASSIGN(std::string cursor, store().SyncCursor(session()));
      std::string query = "platformFamily=desktop&protocolVersion=1";
      if (!cursor.empty()) query += "&cursor=" + cursor;
      testing::Response resp = svc_.Sync().Handle("sync.pull", Get("/v1/account/sync/pull", query));
      // The resync replaces the rest of the pull: no further page is asked for.
      if (resp.status == 409) {
        Resync();
        return;
      }
      ASSERT_EQ(resp.status, 200) << Body(resp);
      const json j = json::parse(Body(resp));
      SONAVEL_ASSERT_OK_AND_ASSIGN(std::string epoch, store().SyncEpoch(session()));
      // The first page's epoch is adopted. Later pages are compared with it before ApplyPage, so
      // events of another stream are not applied on top of the old one's state.
      if (epoch.empty()) {
        ASSERT_THAT(store().SetSyncEpoch(session(), j.at("streamEpoch").get<std::string>()),
                    IsOk());
      } else if (epoch != j.at("streamEpoch")) {
        Resync();
        return;
      }
      PageData p;
      p.Cursor = j.at("nextCursor");
      for (const json& e : j.at("events")) {
        if (e.at("kind") == "favorite") {
          p.Favorites.push_back(EntryFavorite(e));
        } else {
          p.Records.push_back(EntryRecord(e));
        }
      }
      ASSERT_THAT(store().ApplyPage(session(), p), IsOk());
      if (!j.at("hasMore").get<bool>()) {
        // Marked after the last page has been applied; a pull that ends in Resync does not come
        // here.
        ASSERT_THAT(store().MarkInitialPullComplete(session()), IsOk());
        return;
      }
    }
    FAIL() << "the pull did not end";
  }

  // Collects the pages of a snapshot and hands them to the store in one ApplySnapshot call. A page
  // that fails returns before that call, so a partial snapshot is never applied.
  void Resync() {
    testing::Request req = Get("/v1/account/sync/snapshots", "");
    req.method = "POST";
    req.body = R"({"protocolVersion":1,"platformFamily":"desktop"})";
    testing::Response resp = svc_.Sync().Handle("sync.snapshot", req);
    ASSERT_EQ(resp.status, 200) << Body(resp);
    const json meta = json::parse(Body(resp));
    Snapshot snap;
    snap.StreamEpoch = meta.at("streamEpoch");
    snap.Upper = meta.at("upperSequence");
    snap.Cursor = meta.at("nextCursor");
    const std::string id = meta.at("snapshotID");
    // Pages are numbered from 0, so three entries in "pages" fetch 0, 1 and 2.
    for (size_t n = 0; n < meta.at("pages").size(); ++n) {
      testing::Response page =
          svc_.Sync().Handle("sync.snapshotPage",
                             Get("/v1/account/sync/snapshots/" + id + "/pages/" + std::to_string(n),
                                 "platformFamily=desktop"));
      ASSERT_EQ(page.status, 200) << Body(page);
      const json entries = json::parse(Body(page));
      for (const json& e : entries.at("entries")) {
        if (e.at("kind") == "favorite") {
          snap.Favorites.push_back(EntryFavorite(e));
        } else {
          snap.Records.push_back(EntryRecord(e));
        }
      }
    }
    ASSERT_THAT(store().ApplySnapshot(session(), snap), IsOk());
  }

  // One "station name" line per favorite, in the store's order. An unnamed favorite keeps the
  // trailing space, as in "abc ".
  std::vector<std::string> FavoriteLines() {
    std::vector<std::string> out;
    for (const Favorite& f : store().FavoriteRecords())
      out.push_back(f.StationID + " " + f.CustomName);
    return out;
  }

 private:
  // Builds an authorised request. Resync overwrites the method and body to turn it into a POST.
  testing::Request Get(std::string path, std::string query) {
    testing::Request r;
    r.method = "GET";
    r.path = std::move(path);
    r.query = std::move(query);
    // Reads the members of r, since the parameters have been moved from by now.
    r.target = r.path + (r.query.empty() ? "" : "?" + r.query);
    r.headers.push_back({"Authorization", "Bearer " + token_});
    return r;
  }
  static std::string Body(const testing::Response& r) {
    std::string b;
    for (const auto& p : r.parts) b += p.data;
    return b;
  }

  // Held by reference, so the service must outlive the device.
  fake::FakeService& svc_;
  std::string token_;
  Account owned_;
  Store* store_ = nullptr;
  SyncSession session_;
  OperationIDFunc ops_;
};

}  // namespace sonavel::library::testutil
