/*
 * Runs the show, episode and subscription calls of the store against a SQLite database held in the
 * fixture's directory, and reads the results back through the same db_. A show row has to exist
 * before a feed can be applied or a subscription made, so most tests start with PutShow or Put,
 * then feed episodes in through Apply. Apply hands over a whole feed, not a change: stored
 * episodes missing from it are deleted or marked as removed. The times are small made-up numbers,
 * so the expected order, counts and seen marks can be worked out by hand.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/sqlite/sqlite.h"
#include "podcasts/store/store.h"
#include "podcasts/store/test_util.h"

namespace sonavel::podcasts::store {
namespace {

using ::sonavel::testing::ErrorIs;
using ::sonavel::testing::IsOk;
using ::sonavel::testing::IsOkAndHolds;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using testutil::EpisodeKeyN;
using testutil::kCtx;
using testutil::MakeEpisode;
using testutil::ShowKeyN;

class ShowsTest : public testutil::DBTest {
 protected:
  // Keeps the row order and any duplicates, so ElementsAre on the result checks the sorting as
  // well as the content.
  std::vector<std::string> Keys(const std::vector<EpisodeRow>& rows) {
    std::vector<std::string> out;
    for (const auto& r : rows) out.push_back(r.Ep.EpisodeKey);
    return out;
  }
  // The ETag "v1" and fetch time 5000 are fixed, and later expectations in the tests rest on both.
  // The helper returns void because ASSERT_THAT needs that; a failure leaves this helper only, and
  // the calling test runs on.
  void Apply(const std::string& show, std::vector<Episode> eps, ShowFields f = {.Title = "Fed"}) {
    FeedUpdate u;
    u.Show = std::move(f);
    u.ETag = "\"v1\"";
    u.Episodes = std::move(eps);
    ASSERT_THAT(db_->ApplyFeed(kCtx, show, u, 5000), IsOk());
  }
  void AddDownload(const std::string& ep, const std::string& show, std::string state = "paused") {
    store::Download d;
    d.EpisodeKey = ep;
    d.ShowKey = show;
    d.State = std::move(state);
    d.RequestedAt = 1;
    // A file name and a validation time go with the finished state only; paused or queued rows
    // keep the defaults.
    if (d.State == "downloaded") {
      d.FileName = ep + ".mp3";
      d.ValidatedAt = 2;
    }
    ASSERT_THAT(db_->UpsertDownload(kCtx, d), IsOk());
  }
};

TEST_F(ShowsTest, PutShowRefreshesChannelTextsOnlyUntilTheFirstFetch) {
  const std::string key = ShowKeyN(1);
  Show s = testutil::MakeShow(key, "  Directory title  ");
  // Starts without a provider id, so the later PutShow with 77 shows that an empty id can still be
  // filled in.
  s.ProviderID = 0;
  ASSERT_THAT(db_->PutShow(kCtx, s, 10), IsOk());
  SONAVEL_ASSERT_OK_AND_ASSIGN(auto got, db_->GetShow(kCtx, key));
  EXPECT_EQ(got->Title, "Directory title");
  EXPECT_EQ(got->ProviderID, 0);

  // No feed has been applied yet, so the second PutShow may still replace the title and set the
  // provider id.
  s.Title = "Renamed";
  s.ProviderID = 77;
  s.FeedURL = "https://elsewhere.example/feed";
  ASSERT_THAT(db_->PutShow(kCtx, s, 20), IsOk());
  got = *db_->GetShow(kCtx, key);
  EXPECT_EQ(got->Title, "Renamed");
  EXPECT_EQ(got->ProviderID, 77);
  EXPECT_EQ(got->FeedURL, "https://feeds.example/" + key.substr(0, 8));  // feed_url stays

  // A feed without episodes is enough to count as the first fetch. From here the title belongs to
  // the feed, so "Third" is ignored, while the opening time still moves to 30.
  Apply(key, {});
  s.Title = "Third";
  s.ProviderID = 99;
  ASSERT_THAT(db_->PutShow(kCtx, s, 30), IsOk());
  got = *db_->GetShow(kCtx, key);
  EXPECT_EQ(got->Title, "Fed");
  EXPECT_EQ(got->ProviderID, 77);  // kept once stored
  EXPECT_EQ(got->OpenedAt, 30);
  EXPECT_EQ(got->ETag, "\"v1\"");
}

TEST_F(ShowsTest, PutShowRefusesBadValues) {
  Show s = testutil::MakeShow(ShowKeyN(1), "   ");
  EXPECT_THAT(db_->PutShow(kCtx, s, 1), ErrorIs(ErrInvalidValue));
  // The title is made valid before the address is broken, so each refusal has one possible cause.
  s.Title = "ok";
  s.FeedURL = "http://";
  EXPECT_THAT(db_->PutShow(kCtx, s, 1), ErrorIs(ErrInvalidValue));
  // 18 characters of prefix plus 2040 make an address of 2058, which is refused rather than cut.
  s.FeedURL = "https://x.example/" + std::string(2040, 'a');
  EXPECT_THAT(db_->PutShow(kCtx, s, 1), ErrorIs(ErrInvalidValue));
  // A key that breaks the table's check fails in SQLite.
  s = testutil::MakeShow(std::string(64, 'A'));
  EXPECT_THAT(db_->PutShow(kCtx, s, 1), ErrorIs(base::sqlite::ErrConstraint));
  s = testutil::MakeShow("00000000-0000-0000-0000-000000000000");
  EXPECT_THAT(db_->PutShow(kCtx, s, 1), ErrorIs(base::sqlite::ErrConstraint));
  // None of the five refused calls may leave a row behind.
  EXPECT_THAT(db_->CountShows(kCtx), IsOkAndHolds(0));
}

TEST_F(ShowsTest, SmallShowUpdates) {
  const std::string key = ShowKeyN(1);
  Put(key);
  // The error is a word from a fixed set: neither the empty string nor an unknown word is
  // accepted. Clearing it is done by TouchFetched, which also sets the fetch time.
  EXPECT_THAT(db_->SetFetchError(kCtx, key, ""), ErrorIs(ErrInvalidValue));
  EXPECT_THAT(db_->SetFetchError(kCtx, key, "broken"), ErrorIs(ErrInvalidValue));
  ASSERT_THAT(db_->SetFetchError(kCtx, key, "gone"), IsOk());
  EXPECT_EQ(db_->GetShow(kCtx, key).value()->FetchError, "gone");
  ASSERT_THAT(db_->TouchFetched(kCtx, key, 99), IsOk());
  auto s = *db_->GetShow(kCtx, key);
  EXPECT_EQ(s->FetchError, "");
  EXPECT_EQ(s->FetchedAt, 99);
  EXPECT_THAT(db_->SetFeedURL(kCtx, key, "https:/"), ErrorIs(ErrInvalidValue));
  ASSERT_THAT(db_->SetFeedURL(kCtx, key, "https://moved.example/f"), IsOk());
  // Show 9 was never stored, and the call still succeeds: an update that finds no show is not an
  // error here.
  ASSERT_THAT(db_->SetFeedURL(kCtx, ShowKeyN(9), "https://moved.example/f"), IsOk());
  // An ETag of 600 bytes is cut to 512 instead of being refused, and an empty LastModified is
  // accepted.
  ASSERT_THAT(db_->StoreCacheHeaders(kCtx, key, std::string(600, 'e'), ""), IsOk());
  s = *db_->GetShow(kCtx, key);
  EXPECT_EQ(s->FeedURL, "https://moved.example/f");
  EXPECT_EQ(s->ETag.size(), 512u);
  EXPECT_EQ(s->LastModified, "");
}

TEST_F(ShowsTest, ClampEpisodeCutsToTheSchema) {
  const std::string show = ShowKeyN(1);
  // Each case changes one valid episode. Where stored is false the episode must be refused as a
  // whole, and check stays null; otherwise check looks at the repaired value.
  struct Case {
    const char* name;
    std::function<void(Episode&)> change;
    bool stored;
    std::function<void(const Episode&)> check;
  };
  // 262143 bytes plus the two of the accented letter make 262145, so a cut at 262144 would fall
  // between them. The expected result drops the whole letter and ends at 262143, which keeps the
  // text valid UTF-8.
  std::string notes(262143, 'n');
  notes += "\xC3\xA9";  // "é" across the byte limit
  notes += "tail";
  const Case cases[] = {
      {"63-character key", [](Episode& e) { e.EpisodeKey.pop_back(); }, false, nullptr},
      {"upper-case key", [](Episode& e) { e.EpisodeKey[0] = 'A'; }, false, nullptr},
      {"blank title", [](Episode& e) { e.Title = " \t "; }, false, nullptr},
      {"7-byte enclosure", [](Episode& e) { e.EnclosureURL = "http://"; }, false, nullptr},
      {"notes cut before a split character", [&](Episode& e) { e.NotesHTML = notes; }, true,
       [](const Episode& e) { EXPECT_EQ(e.NotesHTML, std::string(262143, 'n')); }},
      {"capitalised type", [](Episode& e) { e.EpisodeType = "Trailer"; }, true,
       [](const Episode& e) { EXPECT_EQ(e.EpisodeType, "full"); }},
      {"transcripts object", [](Episode& e) { e.TranscriptsJSON = R"({"url":"x"})"; }, true,
       [](const Episode& e) { EXPECT_EQ(e.TranscriptsJSON, "[]"); }},
      {"transcripts array kept",
       [](Episode& e) { e.TranscriptsJSON = R"( [{"url":"u","type":"t"}] )"; }, true,
       [](const Episode& e) { EXPECT_EQ(e.TranscriptsJSON, R"( [{"url":"u","type":"t"}] )"); }},
      {"negative numbers",
       [](Episode& e) {
         e.DurationS = -1;
         e.EnclosureLength = -2;
         e.Season = -3;
         e.EpisodeNo = -4;
       },
       true,
       [](const Episode& e) {
         // The four fields are tested together, so a single negative value left in place fails the
         // case.
         EXPECT_FALSE(e.DurationS || e.EnclosureLength || e.Season || e.EpisodeNo);
       }},
      {"long addresses dropped",
       [](Episode& e) { e.ImageURL = e.Link = "https://x.example/" + std::string(2048, 'a'); },
       true,
       [](const Episode& e) {
         // An overlong image or page address is emptied and the episode survives, unlike a bad
         // enclosure address, which costs the whole episode.
         EXPECT_EQ(e.ImageURL, "");
         EXPECT_EQ(e.Link, "");
       }},
      {"long title and guid cut",
       [](Episode& e) {
         e.Title = "  " + std::string(600, 't');
         e.GUID = std::string(1200, 'g');
       },
       true,
       [](const Episode& e) {
         EXPECT_EQ(e.Title.size(), 500u);
         EXPECT_EQ(e.GUID.size(), 1000u);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh episode for each case keeps one change from leaking into the next.
    Episode e = MakeEpisode(1, 100);
    c.change(e);
    auto out = clampEpisode(e, show);
    ASSERT_EQ(out.has_value(), c.stored);
    // Refused cases have no check, and calling an empty std::function would throw.
    if (!out) continue;
    EXPECT_EQ(out->ShowKey, show);
    c.check(*out);
  }
}

TEST_F(ShowsTest, ApplyFeedStoresTheNewestTwoThousand) {
  const std::string show = ShowKeyN(1);
  Put(show);
  // A first refresh stores episodes 1..2000 (the newest of 1..2000).
  std::vector<Episode> first;
  // The publish time grows with the number, so a higher number means a newer episode.
  for (int i = 1; i <= 2000; ++i) first.push_back(MakeEpisode(i, int64_t{i} * 1000));
  Apply(show, first);
  // Two of the oldest carry a state and a download.
  ASSERT_THAT(db_->SavePosition(kCtx, EpisodeKeyN(1), show, 5000, 0, 1), IsOk());
  AddDownload(EpisodeKeyN(2), show);

  // 2500 dated items: 1..2500 in shuffled feed order; the newest 2000 are
  // 501..2500, so 1..500 leave the store unless kept.
  std::vector<Episode> second;
  for (int i = 2500; i >= 1; --i) second.push_back(MakeEpisode(i, int64_t{i} * 1000, 2500 - i));
  Apply(show, second);

  SONAVEL_ASSERT_OK_AND_ASSIGN(auto all, db_->ShowEpisodes(kCtx, show, FilterAll, 0, 0));
  // The 2000 newest plus the two kept ones, 1 and 2, give 2002 rows.
  ASSERT_EQ(all.size(), 2002u);
  EXPECT_EQ(all.front().Ep.EpisodeKey, EpisodeKeyN(2500));
  // Counting down from 2500, index 1999 is 2500 - 1999 = 501, the oldest episode inside the limit.
  // The kept ones follow because their dates, 2000 and 1000, are older still.
  EXPECT_EQ(all[1999].Ep.EpisodeKey, EpisodeKeyN(501));
  EXPECT_FALSE(all[1999].Ep.RemovedFromFeed);
  EXPECT_EQ(all[2000].Ep.EpisodeKey, EpisodeKeyN(2));
  EXPECT_TRUE(all[2000].Ep.RemovedFromFeed);
  EXPECT_EQ(all[2001].Ep.EpisodeKey, EpisodeKeyN(1));
  EXPECT_TRUE(all[2001].Ep.RemovedFromFeed);
  // Episode 3 is as old as the kept pair but has neither a position nor a download, so it is
  // deleted.
  EXPECT_THAT(db_->GetEpisode(kCtx, EpisodeKeyN(3)), IsOkAndHolds(std::nullopt));

  // A later feed listing episode 2 again clears its mark.
  Apply(show, {MakeEpisode(2, 2000)});
  SONAVEL_ASSERT_OK_AND_ASSIGN(auto two, db_->GetEpisode(kCtx, EpisodeKeyN(2)));
  ASSERT_TRUE(two.has_value());
  EXPECT_FALSE(two->RemovedFromFeed);
  // An empty feed marks everything removed and keeps only the two.
  Apply(show, {});
  SONAVEL_ASSERT_OK_AND_ASSIGN(all, db_->ShowEpisodes(kCtx, show, FilterAll, 0, 0));
  EXPECT_THAT(Keys(all), ElementsAre(EpisodeKeyN(2), EpisodeKeyN(1)));
}

TEST_F(ShowsTest, ApplyFeedKeepsTheFirstOfARepeatedKeyAndSkipsRefusedOnes) {
  const std::string show = ShowKeyN(1);
  Put(show);
  Episode dup = MakeEpisode(1, 100);
  dup.Title = "Second copy";
  Episode bad = MakeEpisode(1, 100);
  bad.Title = "  ";  // refused: reserves no key
  Episode shortKey = MakeEpisode(7, 100);
  shortKey.EpisodeKey.pop_back();
  Episode first = MakeEpisode(1, 100);
  // The refused copy comes first on purpose: if it claimed the key, the good copy behind it would
  // be dropped as a repeat. The good one must win over "Second copy", and the short key must not
  // stop episode 3 from being stored.
  Apply(show, {bad, first, dup, shortKey, MakeEpisode(3, 50)});
  SONAVEL_ASSERT_OK_AND_ASSIGN(auto all, db_->ShowEpisodes(kCtx, show, FilterAll, 0, 0));
  EXPECT_THAT(Keys(all), ElementsAre(EpisodeKeyN(1), EpisodeKeyN(3)));
  EXPECT_EQ(all[0].Ep.Title, "Episode 1");
  EXPECT_EQ(all[0].ShowTitle, "Fed");
}

TEST_F(ShowsTest, ApplyFeedChannelFields) {
  const std::string show = ShowKeyN(1);
  Put(show);
  Apply(show, {}, {.Title = "Named", .ArtworkURL = "https://art.example/a.png", .Link = "x"});
  // A blank title keeps the stored "Named", whereas the artwork and link left out of this update
  // end up empty.
  Apply(show, {}, {.Title = " ", .Author = "New author"});
  SONAVEL_ASSERT_OK_AND_ASSIGN(auto s, db_->GetShow(kCtx, show));
  EXPECT_EQ(s->Title, "Named");
  EXPECT_EQ(s->ArtworkURL, "");
  EXPECT_EQ(s->Link, "");
  EXPECT_EQ(s->Author, "New author");
  EXPECT_EQ(s->FetchedAt, 5000);

  // ApplyFeed does not create shows; an unknown key is reported as an error.
  FeedUpdate u;
  EXPECT_THAT(db_->ApplyFeed(kCtx, ShowKeyN(2), u, 1), ErrorIs(ErrShowNotCached));
}

TEST_F(ShowsTest, ApplyFeedStoresNothingWhenAnEpisodeFails) {
  const std::string show = ShowKeyN(1);
  Put(show);
  Apply(show, {MakeEpisode(1, 100)});
  // A trigger that refuses one episode stands in for a failing insert.
  Episode e = MakeEpisode(2, 200);
  e.Title = "refuse me";
  {
    // The trigger is stored in the database file, so db_ runs into it although another connection
    // created it.
    auto raw = base::sqlite::Database::Open((dir_.Path() / "podcasts.db").string());
    ASSERT_THAT(raw, IsOk());
    ASSERT_THAT(raw->Exec("CREATE TRIGGER no BEFORE INSERT ON episode WHEN NEW.title = "
                          "'refuse me' BEGIN SELECT RAISE(ABORT, 'refused'); END;"),
                IsOk());
  }
  FeedUpdate u;
  u.Show.Title = "Changed";
  // Episode 3 is valid and listed ahead of the failing one, so the test also covers undoing work
  // that could already have been done.
  u.Episodes = {MakeEpisode(3, 300), e};
  auto r = db_->ApplyFeed(kCtx, show, u, 9);
  // The error names the failing episode by the first eight characters of its key.
  EXPECT_THAT(r, testing::ErrorHasText(::testing::StartsWith("podcasts store: episode " +
                                                             EpisodeKeyN(2).substr(0, 8) + ": ")));
  SONAVEL_ASSERT_OK_AND_ASSIGN(auto s, db_->GetShow(kCtx, show));
  EXPECT_EQ(s->Title, "Fed");
  SONAVEL_ASSERT_OK_AND_ASSIGN(auto all, db_->ShowEpisodes(kCtx, show, FilterAll, 0, 0));
  EXPECT_THAT(Keys(all), ElementsAre(EpisodeKeyN(1)));
  // Episode 1 was missing from the failed feed, so a mark here would mean that part of the update
  // had stayed.
  EXPECT_FALSE(all[0].Ep.RemovedFromFeed);
}

TEST_F(ShowsTest, EpisodeListsAndFilters) {
  const std::string show = ShowKeyN(1);
  Put(show);
  Apply(show, {MakeEpisode(1, std::nullopt, 3), MakeEpisode(2, 100, 0), MakeEpisode(3, 300, 1),
               MakeEpisode(4, std::nullopt, 2), MakeEpisode(5, 300, 0)});
  // Limit 0 means no limit, and the negative offset acts as 0. Dated episodes come first, newest
  // first, and undated ones last; the third MakeEpisode argument settles the rest. So 5 precedes 3
  // at time 300 (0 before 1), and 4 precedes 1 among the undated (2 before 3).
  SONAVEL_ASSERT_OK_AND_ASSIGN(auto all, db_->ShowEpisodes(kCtx, show, FilterAll, 0, -5));
  EXPECT_THAT(Keys(all), ElementsAre(EpisodeKeyN(5), EpisodeKeyN(3), EpisodeKeyN(2), EpisodeKeyN(4),
                                     EpisodeKeyN(1)));
  // Limit 2 from offset 1 skips episode 5 and returns the next two of the full order.
  SONAVEL_ASSERT_OK_AND_ASSIGN(auto page, db_->ShowEpisodes(kCtx, show, FilterAll, 2, 1));
  EXPECT_THAT(Keys(page), ElementsAre(EpisodeKeyN(3), EpisodeKeyN(2)));

  ASSERT_THAT(db_->MarkPlayed(kCtx, EpisodeKeyN(5), show, 10), IsOk());
  ASSERT_THAT(db_->SavePosition(kCtx, EpisodeKeyN(3), show, 4000, 0, 11), IsOk());
  ASSERT_THAT(db_->SavePosition(kCtx, EpisodeKeyN(2), show, 9000, 0, 12), IsOk());
  AddDownload(EpisodeKeyN(4), show, "downloaded");
  AddDownload(EpisodeKeyN(1), show, "queued");

  // A saved position does not make an episode played, so 3 and 2 stay in the list and only 5
  // leaves it.
  SONAVEL_ASSERT_OK_AND_ASSIGN(auto unplayed, db_->ShowEpisodes(kCtx, show, FilterUnplayed, 0, 0));
  EXPECT_THAT(Keys(unplayed),
              ElementsAre(EpisodeKeyN(3), EpisodeKeyN(2), EpisodeKeyN(4), EpisodeKeyN(1)));
  // Episode 1 is merely queued and so does not count as downloaded.
  SONAVEL_ASSERT_OK_AND_ASSIGN(auto dl, db_->ShowEpisodes(kCtx, show, FilterDownloaded, 0, 0));
  EXPECT_THAT(Keys(dl), ElementsAre(EpisodeKeyN(4)));
  EXPECT_TRUE(dl[0].Downloaded);
  // A filter value outside the known ones behaves like FilterAll and returns all five.
  SONAVEL_ASSERT_OK_AND_ASSIGN(auto other,
                               db_->ShowEpisodes(kCtx, show, static_cast<EpisodeFilter>(7), 0, 0));
  EXPECT_EQ(other.size(), 5u);

  // The latest save comes first: episode 2 was saved at 12 and episode 3 at 11. Episode 5 is
  // played and left out.
  SONAVEL_ASSERT_OK_AND_ASSIGN(auto cont, db_->Continue(kCtx));
  EXPECT_THAT(Keys(cont), ElementsAre(EpisodeKeyN(2), EpisodeKeyN(3)));
  EXPECT_EQ(Listen(cont[0]), ListenUnfinished);

  SONAVEL_ASSERT_OK_AND_ASSIGN(auto row, db_->GetEpisodeRow(kCtx, EpisodeKeyN(5)));
  ASSERT_TRUE(row.has_value());
  EXPECT_EQ(Listen(*row), ListenPlayed);
  EXPECT_EQ(row->St.PlayedAt, 10);
  // A finished download alone says nothing about listening, so episode 4 is still ListenNone.
  SONAVEL_ASSERT_OK_AND_ASSIGN(row, db_->GetEpisodeRow(kCtx, EpisodeKeyN(4)));
  EXPECT_EQ(Listen(*row), ListenNone);
  EXPECT_THAT(db_->GetEpisodeRow(kCtx, EpisodeKeyN(77)), IsOkAndHolds(std::nullopt));
}

TEST_F(ShowsTest, SubscriptionsAndNewEpisodes) {
  const std::string a = ShowKeyN(1), b = ShowKeyN(2), c = ShowKeyN(3);
  EXPECT_THAT(db_->Subscribe(kCtx, a, 50), ErrorIs(ErrShowNotCached));
  Put(a);
  Put(b);
  Put(c);
  Apply(a, {MakeEpisode(1, 100), MakeEpisode(2, std::nullopt)});
  // The seen mark starts at the newest dated episode, here 100, and not at the subscription time
  // 500, so anything published after 100 counts as new.
  ASSERT_THAT(db_->Subscribe(kCtx, a, 500), IsOk());
  ASSERT_THAT(db_->Subscribe(kCtx, b, 600), IsOk());  // no dated episode: seen until now
  ASSERT_THAT(db_->Subscribe(kCtx, a, 900), IsOk());  // kept as it was
  EXPECT_THAT(db_->IsSubscribed(kCtx, a), IsOkAndHolds(true));
  EXPECT_THAT(db_->IsSubscribed(kCtx, c), IsOkAndHolds(false));

  // New dated episodes after subscribing; the undated one never counts.
  Apply(a, {MakeEpisode(1, 100), MakeEpisode(2, std::nullopt), MakeEpisode(3, 200),
            MakeEpisode(4, 300)});
  // Even a position of 1 takes episode 4 off the new list, which leaves episode 3 alone.
  ASSERT_THAT(db_->SavePosition(kCtx, EpisodeKeyN(4), a, 1, 0, 1), IsOk());
  SONAVEL_ASSERT_OK_AND_ASSIGN(auto fresh, db_->NewEpisodes(kCtx, 10));
  EXPECT_THAT(Keys(fresh), ElementsAre(EpisodeKeyN(3)));

  SONAVEL_ASSERT_OK_AND_ASSIGN(auto subs, db_->Subscriptions(kCtx));
  ASSERT_EQ(subs.size(), 2u);
  EXPECT_EQ(subs[0].S.ShowKey, a);
  EXPECT_EQ(subs[0].SubscribedAt, 500);
  EXPECT_EQ(subs[0].SeenUntil, 100);
  // The newest time still includes episode 4, although its saved position keeps it out of
  // NewCount.
  EXPECT_EQ(subs[0].NewestEpisodeAt, 300);
  EXPECT_EQ(subs[0].NewCount, 1);
  EXPECT_EQ(subs[1].S.ShowKey, b);
  EXPECT_EQ(subs[1].SeenUntil, 600);
  EXPECT_FALSE(subs[1].NewestEpisodeAt.has_value());

  // Marking as seen moves show a from 100 to its newest episode at 300. Show b has no dated
  // episode, so its mark stays at 600.
  ASSERT_THAT(db_->MarkSeen(kCtx, a), IsOk());
  ASSERT_THAT(db_->MarkSeen(kCtx, b), IsOk());
  subs = *db_->Subscriptions(kCtx);
  EXPECT_EQ(subs[0].SeenUntil, 300);
  EXPECT_EQ(subs[1].SeenUntil, 600);
  EXPECT_THAT(db_->NewEpisodes(kCtx, 10), IsOkAndHolds(::testing::IsEmpty()));

  SONAVEL_ASSERT_OK_AND_ASSIGN(auto keys, db_->SubscribedKeys(kCtx));
  // The value is the last fetch time: 5000 from Apply for a, and 0 for b, which was never fetched.
  EXPECT_EQ(keys, (std::map<std::string, int64_t>{{a, 5000}, {b, 0}}));
  // Ending a subscription keeps the show's four episodes, and doing so for c, which had none, is
  // no error.
  ASSERT_THAT(db_->Unsubscribe(kCtx, a), IsOk());
  ASSERT_THAT(db_->Unsubscribe(kCtx, c), IsOk());
  EXPECT_THAT(db_->IsSubscribed(kCtx, a), IsOkAndHolds(false));
  EXPECT_THAT(db_->ShowEpisodes(kCtx, a, FilterAll, 0, 0), IsOkAndHolds(::testing::SizeIs(4)));
}

TEST_F(ShowsTest, AddressAndProviderMaps) {
  Show s = testutil::MakeShow(ShowKeyN(1));
  s.ProviderID = 12;
  ASSERT_THAT(db_->PutShow(kCtx, s, 1), IsOk());
  Put(ShowKeyN(2));
  SONAVEL_ASSERT_OK_AND_ASSIGN(auto urls, db_->FeedURLs(kCtx));
  EXPECT_EQ(urls.size(), 2u);
  EXPECT_EQ(urls[ShowKeyN(1)], s.FeedURL);
  // Show 2 is stored but absent here, so this map can be smaller than the one from FeedURLs.
  EXPECT_THAT(db_->ProviderIDs(kCtx),
              IsOkAndHolds(std::map<std::string, int64_t>{{ShowKeyN(1), 12}}));
  EXPECT_THAT(db_->CountShows(kCtx), IsOkAndHolds(2));
}

}  // namespace
}  // namespace sonavel::podcasts::store
