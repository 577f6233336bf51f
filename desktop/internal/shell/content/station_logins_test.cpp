#include "shell/content/station_logins.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <set>

#include "contracts/flakeid/flakeid.h"
#include "shell/fakes_test.h"

namespace sonavel::shell {
namespace {

namespace secrets = platform::secrets;

// An in-memory secret store whose operations can be made to fail per account.
class MemSecrets final : public secrets::Store {
 public:
  base::Result<void> Delete(std::string_view service, std::string_view account) override {
    std::scoped_lock lock(mu);
    if (failDelete.contains(std::string(account))) return base::Error::New("secrets: bus down");
    if (items.erase(key(service, account)) == 0) return secrets::ErrNotFound;
    return {};
  }
  base::Result<base::Secret> Get(std::string_view service, std::string_view account) override {
    std::scoped_lock lock(mu);
    auto it = items.find(key(service, account));
    if (it == items.end()) return secrets::ErrNotFound;
    return base::Secret(std::string_view(it->second));
  }
  base::Result<void> Set(std::string_view service, std::string_view account,
                         const base::Secret& s) override {
    std::scoped_lock lock(mu);
    if (failSet.contains(std::string(account))) return secrets::Unavailable();
    items[key(service, account)] = std::string(s.Reveal());
    return {};
  }
  static std::string key(std::string_view s, std::string_view a) {
    return std::string(s) + "|" + std::string(a);
  }
  std::mutex mu;
  std::map<std::string, std::string> items;
  std::set<std::string> failSet, failDelete;
};

// The same store answering which accounts it holds (or failing to), and
// counting the reads of single items.
class ListingSecrets final : public secrets::Store {
 public:
  base::Result<void> Delete(std::string_view s, std::string_view a) override {
    return mem.Delete(s, a);
  }
  base::Result<base::Secret> Get(std::string_view s, std::string_view a) override {
    ++gets;
    return mem.Get(s, a);
  }
  base::Result<void> Set(std::string_view s, std::string_view a, const base::Secret& v) override {
    return mem.Set(s, a, v);
  }
  base::Result<std::vector<std::string>> Accounts(std::string_view service) override {
    if (unavailable) return secrets::Unavailable();
    std::vector<std::string> out;
    const std::string prefix = std::string(service) + "|";
    for (const auto& [k, v] : mem.items) {
      if (k.starts_with(prefix)) out.push_back(k.substr(prefix.size()));
    }
    return out;
  }
  MemSecrets mem;
  int gets = 0;
  bool unavailable = false;
};

// The flags of many stations at once are hasLogin's, read only for the
// stations the store holds anything for; a store that cannot list marks
// none. A store that cannot list at all is asked station by station.
TEST(StationLogins, RefreshReadsOnlyTheStationsTheStoreHolds) {
  const std::string kept = "cs_1a2b3c4d5e6f", stale = "cs_2a2b3c4d5e6f", none = "cs_3a2b3c4d5e6f";
  const std::string url = "http://radio.example:8000/live";
  std::vector<std::pair<std::string, std::string>> pairs = {{kept, url}, {stale, url}, {none, url}};
  for (int i = 0; i < 50; ++i) pairs.emplace_back("cs_9" + std::to_string(i) + "b3c4d5e6f", url);
  auto fill = [&](MemSecrets& m) {
    m.items[MemSecrets::key(kStationSecretService, kept)] =
        R"({"origin":"http://radio.example:8000","user":"a","pass":"b"})";
    m.items[MemSecrets::key(kStationSecretService, stale)] =
        R"({"origin":"http://elsewhere.example","user":"a","pass":"b"})";
  };

  ListingSecrets listing;
  fill(listing.mem);
  stationLogins logins(&listing);
  logins.setLogin(none, true);
  logins.refreshLogins(pairs);
  EXPECT_TRUE(logins.flag(kept));
  EXPECT_FALSE(logins.flag(stale));
  EXPECT_FALSE(logins.flag(none));
  EXPECT_FALSE(listing.mem.items.contains(MemSecrets::key(kStationSecretService, stale)));
  EXPECT_EQ(listing.gets, 2) << "only the two stations holding a record are read";

  ListingSecrets down;
  fill(down.mem);
  down.unavailable = true;
  stationLogins off(&down);
  off.setLogin(kept, true);
  off.refreshLogins(pairs);
  EXPECT_FALSE(off.flag(kept));
  EXPECT_EQ(down.gets, 0);
  EXPECT_EQ(down.mem.items.size(), 2u) << "nothing deleted";

  MemSecrets plain;  // lists nothing: asked for each
  fill(plain);
  stationLogins each(&plain);
  each.refreshLogins(pairs);
  EXPECT_TRUE(each.flag(kept));
  EXPECT_FALSE(each.flag(stale));
  EXPECT_FALSE(plain.items.contains(MemSecrets::key(kStationSecretService, stale)));
}

TEST(StationURL, CheckableAndCleaned) {
  std::string max = "http://radio.example/" + std::string(kMaxStationURL - 21, 'a');
  ASSERT_EQ(max.size(), kMaxStationURL);
  struct Case {
    std::string in;
    bool ok;
  } cases[] = {
      {"http://radio.example/live", true},
      {"HTTPS://Radio.Example:8443/x", true},
      {max, true},
      {max + "a", false},
      {"http://radio.example/a b", false},
      {"http://radio.example/a\tb", false},
      {"ftp://radio.example/a", false},
      {"http:///nohost", false},
      {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(checkableURL(c.in), c.ok) << c.in;

  auto clean = cleanStationURL("  http://dj:secret@Radio.example:8000/live?x=1 ");
  ASSERT_TRUE(clean);
  EXPECT_EQ(clean->url, "http://Radio.example:8000/live?x=1");
  EXPECT_EQ(clean->host, "Radio.example");
  auto v6 = cleanStationURL("http://[fe80::1]:8000/");
  ASSERT_TRUE(v6);
  EXPECT_EQ(v6->host, "fe80::1");

  stationLoginParts l = stationLogin("http://dj:secret@radio.example/");
  EXPECT_TRUE(l.has);
  EXPECT_EQ(l.user.Reveal(), "dj");
  EXPECT_EQ(l.pass.Reveal(), "secret");
  EXPECT_TRUE(stationLogin("http://:pw@radio.example/").has);
  EXPECT_FALSE(stationLogin("http://radio.example/").has);
  EXPECT_FALSE(stationLogin("http://@radio.example/").has);

  EXPECT_TRUE(sameAddress("http://RADIO.example/live", "http://radio.example/live"));
  EXPECT_FALSE(sameAddress("http://radio.example:8000/live", "http://radio.example/live"));
  EXPECT_FALSE(sameAddress("http://radio.example/Live", "http://radio.example/live"));
}

TEST(StationURL, Origins) {
  struct Case {
    std::string in;
    std::optional<std::string> origin;
  } cases[] = {
      {"HTTP://RADIO.Example:80/live", "http://radio.example"},
      {"http://radio.example./other", "http://radio.example"},
      {"https://radio.example:443/", "https://radio.example"},
      {"https://radio.example:8443/", "https://radio.example:8443"},
      {"http://radio.example:443/", "http://radio.example:443"},
      {"http://[::1]:8000/x", "http://[::1]:8000"},
      {"http://bücher.example/x", "http://xn--bcher-kva.example"},
      // Upper case in a cased script does not come back unchanged.
      {"http://BÜCHER.example/x", std::nullopt},
      {"ftp://radio.example/", std::nullopt},
      {"not a url", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(stationOrigin(c.in), c.origin) << c.in;
}

TEST(StationSecret, RoundTripWithoutTree) {
  base::Secret user("d\"j\\");
  base::Secret pass(std::string_view("p\x01w\xc3\xa9", 5));
  base::Secret rec = encodeStationSecret("http://radio.example", user, pass);
  EXPECT_EQ(rec.Reveal(),
            "{\"origin\":\"http://"
            "radio.example\",\"user\":\"d\\\"j\\\\\",\"pass\":\"p\\u0001w\xc3\xa9\"}");
  auto back = decodeStationSecret(rec);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->origin, "http://radio.example");
  EXPECT_EQ(back->user.Reveal(), user.Reveal());
  EXPECT_EQ(back->pass.Reveal(), pass.Reveal());
  for (std::string_view bad : {"", "[]", "{\"origin\":1}", "{\"origin\":\"a\",\"origin\":\"b\"}",
                               "{\"user\":\"a\"} x", "{\"user\":\"\\ud800\"}"}) {
    EXPECT_FALSE(decodeStationSecret(base::Secret(bad))) << bad;
  }
  auto extra =
      decodeStationSecret(base::Secret(std::string_view("{\"note\":\"x\",\"user\":\"u\"}")));
  ASSERT_TRUE(extra);
  EXPECT_EQ(extra->user.Reveal(), "u");
}

TEST(StationCredentials, OnlyForTheSavedOrigin) {
  testfakes::Faults faults;
  MemSecrets store;
  auto logins = std::make_shared<stationLogins>(&store);
  const std::string id = "cs_1a2b3c4d5e6f";
  ASSERT_TRUE(contracts::flakeid::Valid("cs", id)) << id;
  logins->saveLogin(id, "http://radio.example:8000/live", stationLogin("http://dj:pw@x/"));
  EXPECT_TRUE(logins->flag(id));

  stationCredentials creds(&store);
  auto c = creds.StationCredentials(id, "HTTP://Radio.Example:8000/other");
  ASSERT_TRUE(c);
  EXPECT_EQ(c->User, "dj");
  EXPECT_EQ(c->Password, "pw");
  EXPECT_FALSE(creds.StationCredentials(id, "http://radio.example:8001/live"));
  EXPECT_FALSE(creds.StationCredentials(id, "https://radio.example:8000/live"));
  EXPECT_FALSE(creds.StationCredentials("st_1a2b3c4d5e6f", "http://radio.example:8000/live"));
  // Back at the old address, the login is used again.
  EXPECT_TRUE(creds.StationCredentials(id, "http://radio.example:8000/live"));

  // A record with neither user nor password is none.
  store.items[MemSecrets::key(kStationSecretService, id)] =
      R"({"origin":"http://radio.example:8000","user":"","pass":""})";
  EXPECT_FALSE(creds.StationCredentials(id, "http://radio.example:8000/live"));

  // hasLogin deletes a record of another origin.
  store.items[MemSecrets::key(kStationSecretService, id)] =
      R"({"origin":"http://elsewhere.example","user":"a","pass":"b"})";
  EXPECT_FALSE(logins->hasLogin(id, "http://radio.example:8000/live"));
  EXPECT_FALSE(store.items.contains(MemSecrets::key(kStationSecretService, id)));

  // A failing save leaves the flag off and records the fault.
  store.failSet.insert(id);
  logins->saveLogin(id, "http://radio.example:8000/live", stationLogin("http://dj:pw@x/"));
  EXPECT_FALSE(logins->flag(id));
  EXPECT_THAT(faults.Take(), ::testing::ElementsAre("station.secret:internal"));
}

class MemMap final : public StationIDMapSource {
 public:
  base::Result<std::map<std::string, std::string>> StationIDMap() override { return m; }
  base::Result<void> ClearStationIDMap() override {
    m.clear();
    ++clears;
    return {};
  }
  std::map<std::string, std::string> m;
  int clears = 0;
};

TEST(StationSecrets, MigrationCountsFailuresAndRetries) {
  MemSecrets store;
  MemMap map;
  map.m = {{"cs_old1", "cs_new1"}, {"cs_old2", "cs_new2"}, {"cs_old3", "cs_new3"}};
  store.items[MemSecrets::key(kStationSecretService, "cs_old1")] = "one";
  store.items[MemSecrets::key(kStationSecretService, "cs_old2")] = "two";
  store.failSet.insert("cs_new2");

  auto r = MigrateStationSecrets(&map, &store);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "shell: 1 station logins did not move to the new station IDs");
  EXPECT_EQ(map.m.size(), 3u);
  EXPECT_EQ(store.items[MemSecrets::key(kStationSecretService, "cs_new1")], "one");
  EXPECT_FALSE(store.items.contains(MemSecrets::key(kStationSecretService, "cs_old1")));

  store.failSet.clear();
  EXPECT_TRUE(MigrateStationSecrets(&map, &store));
  EXPECT_TRUE(map.m.empty());
  EXPECT_EQ(store.items[MemSecrets::key(kStationSecretService, "cs_new2")], "two");

  MemMap none;
  none.m = {{"cs_a", "cs_b"}};
  EXPECT_TRUE(MigrateStationSecrets(&none, &store));
  EXPECT_EQ(none.clears, 1);
  EXPECT_TRUE(MigrateStationSecrets(nullptr, &store));
}

}  // namespace
}  // namespace sonavel::shell
