// The podcasts bridge and the episode sink over a real podcast service on
// a temporary database, fed by the loopback fake service's feeds.

#include "shell/podcasts/podbridge_test.h"

namespace sonavel::shell {
namespace {

// Requests made before the task runs share it, and those made while a rebuild runs are folded into
// one further pass. Here that is two requests, then five from inside the callback: seven in all,
// yet changed fires twice.
TEST_F(PodBridgeTest, ManyEventsDuringARebuildCostOneMore) {
  auto b = Bridge();
  b->reload();
  b->reload();
  ASSERT_EQ(tasks_.Pending(), 1u);  // one task for any number of requests
  // The flag limits the burst to the first rebuild. Without it each pass would ask for another
  // from its own callback and the work would not settle.
  bool burst = false;
  b->changed = [&] {
    ++changes_;
    if (!burst) {
      burst = true;
      for (int i = 0; i < 5; ++i) b->reload();  // while the first rebuild runs
    }
  };
  tasks_.RunAll();
  EXPECT_EQ(changes_, 2);
  EXPECT_EQ(tasks_.Pending(), 0u);
}

// The hook runs in the gap between the loop's last check for requests and the moment running is
// cleared. A request landing there finds a rebuild apparently under way, so the bridge has to look
// once more after the loop; otherwise the second change would be missing and the lists would stay
// stale.
TEST_F(PodBridgeTest, AnEventAfterTheLoopsLastLookStillRebuilds) {
  auto b = Bridge();
  bool once = false;
  b->afterLoop = [&] {
    if (!once) {
      once = true;
      b->reload();  // running is still set: this request starts no task itself
    }
  };
  b->reload();
  tasks_.RunAll();
  EXPECT_EQ(changes_, 2);
}

TEST_F(PodBridgeTest, RebuildPublishesListsAndCounts) {
  auto b = Bridge();
  b->reload();
  tasks_.RunAll();
  // A rebuild that leaves the count at 0 must not poke the menu, so the single poke expected
  // further down can only come from the follow.
  EXPECT_EQ(b->subs(), 0);
  EXPECT_EQ(menuPokes_, 0);

  std::string show = Follow("guid");
  auto eps = Episodes(show);
  ASSERT_THAT(eps, SizeIs(5));
  // The store takes milliseconds and the view gives a duration: 12000 here is read back as 12s
  // from the Continue entry. Saving for eps[1] rather than the first episode shows that the lists
  // pick by stored progress, not by place in the feed.
  ASSERT_THAT(service_->SavePosition(kCtx, eps[1].Ep.EpisodeKey, show, 12000, 60000),
              testing::IsOk());
  tasks_.RunAll();  // the service's events asked for rebuilds

  ui::PodView v = b->snapshot();
  EXPECT_EQ(b->subs(), 1);
  EXPECT_EQ(menuPokes_, 1);  // 0 → 1 subscriptions: the tray's entry follows
  ASSERT_THAT(v.Subs, SizeIs(1));
  EXPECT_TRUE(v.Subs[0].Subscribed);
  EXPECT_EQ(v.Subs[0].Key, show);
  ASSERT_THAT(v.Continue, SizeIs(1));
  EXPECT_EQ(v.Continue[0].Key, eps[1].Ep.EpisodeKey);
  EXPECT_EQ(v.Continue[0].Listen, 2);
  EXPECT_EQ(v.Continue[0].Position, 12s);
  EXPECT_FALSE(v.Offline);  // no online probe
  ASSERT_THAT(b->started(), SizeIs(1));
  EXPECT_EQ(b->started()[0].Key, eps[1].Ep.EpisodeKey);
  EXPECT_EQ(b->started()[0].Title, eps[1].Ep.Title);

  // The probe is asked when a snapshot is taken, so setting it changes the next view without a
  // rebuild.
  b->online = [] { return false; };
  EXPECT_TRUE(b->snapshot().Offline);
}

// Hiding goes by the show's flag, since its episodes carry none. Continue, New, the started list
// and Subs leave the show out, while Up Next, which the user filled, and the subscription count
// are not filtered. Nothing is deleted, so the next rebuild with the option off brings the entries
// back.
TEST_F(PodBridgeTest, HiddenExplicitShowStaysCountedAndQueued) {
  std::string show = Follow("guid");
  auto eps = Episodes(show);
  ASSERT_FALSE(eps.empty());
  // The feed now marks the show explicit (its episodes are not).
  store::FeedUpdate up;
  up.Show.Title = "Explicit show";
  up.Show.Explicit = true;
  // The stored episodes are sent again as they are, so the show's own title and flag are what this
  // update changes.
  for (const auto& r : eps) up.Episodes.push_back(r.Ep);
  ASSERT_THAT(db_->ApplyFeed(kCtx, show, up, 1), testing::IsOk());
  const std::string key = eps[0].Ep.EpisodeKey;
  ASSERT_THAT(service_->SavePosition(kCtx, key, show, 5000, 60000), testing::IsOk());
  ASSERT_THAT(service_->QueueLast(kCtx, key), testing::IsOk());

  auto b = Bridge();
  // Captured by reference below, so one bridge can be switched between hiding and showing; each
  // switch takes effect at the following rebuild().
  bool hide = true;
  b->hideExplicit = [&] { return hide; };
  // Called directly instead of through reload(), so the lists are ready without running any queued
  // task.
  b->rebuild();
  ui::PodView v = b->snapshot();
  EXPECT_THAT(v.Continue, IsEmpty());
  EXPECT_THAT(Keys(v.New), ::testing::Not(::testing::Contains(key)));
  EXPECT_THAT(b->started(), IsEmpty());
  EXPECT_THAT(Keys(v.UpNext), ElementsAre(key));
  EXPECT_THAT(v.Subs, IsEmpty());
  EXPECT_EQ(b->subs(), 1);

  hide = false;
  b->rebuild();
  v = b->snapshot();
  EXPECT_THAT(Keys(v.Continue), ElementsAre(key));
  EXPECT_THAT(v.Subs, SizeIs(1));
}

// The limit counts bytes, not characters, after the markup is gone, and the ellipsis comes on top
// of it. A text of exactly 600 bytes passes untouched, while a longer one can come out at 603: 600
// kept plus the three bytes of the ellipsis.
TEST_F(PodBridgeTest, NotesAreCutOnACharacterWithAnEllipsis) {
  EXPECT_EQ(notesText("<p>short</p>", 600), "short");
  std::string exact(600, 'a');
  EXPECT_EQ(notesText(exact, 600), exact);
  // 599 ASCII bytes then a two-byte letter: the cut at 600 falls inside it.
  std::string split = std::string(599, 'a') + "é" + "tail";
  // The letter fills bytes 600 and 601, so the cut moves back to 599 and drops it whole; half of
  // it would be invalid UTF-8.
  EXPECT_EQ(notesText(split, 600), std::string(599, 'a') + "…");
  // A three-byte character ending exactly at the limit stays.
  std::string whole = std::string(597, 'a') + "€" + "more";
  // 597 letters and the three bytes of the sign make exactly 600, so moving back here would lose a
  // character that fits.
  EXPECT_EQ(notesText(whole, 600), std::string(597, 'a') + "€" + "…");
}

// Both rounds store the same episode key with different notes. Text remembered from the first
// round under that key alone would still be shown in the second, so anything kept must also depend
// on the notes themselves.
TEST_F(PodBridgeTest, ListNotesFollowChangedNotes) {
  // The format pads to 64 lower-case hex digits: 5 becomes 63 zeros and a 5, and 50 ends in 32.
  const std::string show = fmt::format("{:064x}", 5), ep = fmt::format("{:064x}", 50);
  ASSERT_THAT(
      db_->PutShow(kCtx, {.ShowKey = show, .FeedURL = "https://f.example/a.xml", .Title = "A"}, 1),
      testing::IsOk());
  auto b = Bridge();
  for (std::string notes : {"<p>first</p>", "<p>second</p>"}) {
    store::FeedUpdate up;
    up.Show.Title = "A";
    up.Episodes.push_back({.EpisodeKey = ep,
                           .ShowKey = show,
                           .GUID = "g",
                           .Title = "E",
                           .EnclosureURL = "https://m.example/e.mp3",
                           .EnclosureType = "audio/mpeg",
                           .NotesHTML = notes});
    ASSERT_THAT(db_->ApplyFeed(kCtx, show, up, 2), testing::IsOk());
    b->openEpisode(ep);
    // openEpisode loads in a task, so the page holds this round's notes only after the tasks have
    // run.
    tasks_.RunAll();
    ASSERT_TRUE(b->shared()->Episode.has_value());
    EXPECT_EQ(b->shared()->Episode->Notes, notesText(notes, 600));
  }
}

// The same word can map differently by source: gone from the directory's API reads as down, while
// gone from a feed reads as notfound. The wrapped row shows that the typed error is found through
// added text. The last row shows that a blocked destination wins over the feed code around it, as
// unavailable alone would give offline.
TEST_F(PodBridgeTest, ErrorCodes) {
  auto api = [](podcasts::api::Kind k) { return base::Error::Of(podcasts::api::Error{.Kind = k}); };
  auto feed = [](std::string code) {
    return base::Error::Of(podcasts::feed::Error{.Code = std::move(code)});
  };
  struct Case {
    base::Error err;
    std::string want;
  } cases[] = {
      {{}, ""},
      {api(podcasts::api::KindNotFound), "notfound"},
      {api(podcasts::api::KindRateLimited), "rate"},
      {api(podcasts::api::KindUnavailable), "down"},
      {api(podcasts::api::KindOffline), "offline"},
      {api(podcasts::api::KindGone), "down"},
      {api(podcasts::api::KindConflict), "down"},
      {feed("not_found"), "notfound"},
      {feed("gone"), "notfound"},
      {feed("timeout"), "offline"},
      {feed("unavailable"), "offline"},
      {feed("too_large"), "too_large"},
      {base::Errorf("wrapped: {}", base::Error::Of(podcasts::feed::Error{.Code = "gone"})),
       "notfound"},
      {base::Error(base::ErrDeadlineExceeded), "down"},
      {base::Error::Of(podcasts::feed::Error{
           .Code = "unavailable",
           .Err = base::Errorf("{}: 127.0.0.1:80", podcasts::feed::ErrDestinationBlocked)}),
       "blocked"},
  };
  // The error's text is added to a failure because the loop would otherwise not tell which row
  // went wrong.
  for (const Case& c : cases) EXPECT_EQ(errCode(c.err), c.want) << c.err.Text();
}

TEST_F(PodBridgeTest, ErrorCodesOfRealFailures) {
  // A feed that answers 410 and one whose body is too large, through the
  // real fetcher.
  svc_->Podcasts().Break("address", tools::fakeservice::BrokenFeed::kGone);
  // The table in the test before builds its errors by hand. These come back from the service,
  // which shows that the types errCode looks for survive the whole way out.
  auto gone = service_->OpenFeedURL(kCtx, svc_->Podcasts().FeedURL("address"));
  ASSERT_FALSE(gone.has_value());
  EXPECT_EQ(errCode(gone.error()), "notfound");
  svc_->Podcasts().Break("address", tools::fakeservice::BrokenFeed::kHuge);
  auto huge = service_->OpenFeedURL(kCtx, svc_->Podcasts().FeedURL("address"));
  ASSERT_FALSE(huge.has_value());
  EXPECT_EQ(errCode(huge.error()), "too_large");
}

TEST_F(PodBridgeTest, DownloadCounters) {
  std::string show = Follow("guid");
  auto eps = Episodes(show);
  const std::string key = eps[0].Ep.EpisodeKey;
  ASSERT_THAT(service_->Download(kCtx, key), testing::IsOk());
  // A successful return from Download() is not yet a finished file, so the test waits until the
  // stored state says downloaded before it marks the episode or counts bytes.
  ASSERT_TRUE(rec_.WaitFor([&](const std::vector<podcasts::Event>&) {
    // The result has two layers: the outer one fails when the query does, the inner one is absent
    // when there is no such download. Both must hold before State is read.
    auto d = service_->GetDownload(kCtx, key);
    return d && d->has_value() && (*d)->State == "downloaded";
  }));
  ASSERT_THAT(service_->MarkPlayed(kCtx, key, show), testing::IsOk());
  auto b = Bridge();
  // A fixed figure makes Free predictable; the real one would depend on the disk the test runs on.
  b->freeSpace = [] { return int64_t{12345}; };
  b->rebuild();
  ui::PodView v = b->snapshot();
  EXPECT_EQ(v.Downloads.Done, 1);
  EXPECT_EQ(v.Downloads.Active, 0);
  EXPECT_GT(v.Downloads.Bytes, 0);
  EXPECT_EQ(v.Downloads.Played, 1);
  // The one download is also the played one, so both sums cover the same file and must agree.
  EXPECT_EQ(v.Downloads.PlayedBytes, v.Downloads.Bytes);
  EXPECT_EQ(v.Downloads.Free, 12345);
  ASSERT_THAT(v.Downloads.Items, SizeIs(1));
  EXPECT_EQ(v.Downloads.Items[0].DL.State, "downloaded");
}

// The row says the file is there while the map of downloads has no entry for it, so the view falls
// back to the row's flag. Without an entry there are no byte counts to give, and Done and Total
// stay 0.
TEST_F(PodBridgeTest, ADownloadedEpisodeWithoutARowShowsDownloaded) {
  std::string show = Follow("guid");
  store::EpisodeRow row = Episodes(show)[0];
  row.Downloaded = true;
  auto b = Bridge();
  // Passed by pointer and left empty: this is the lookup that episodeView searches for the row's
  // key.
  std::map<std::string, ui::PodDownload> none;
  ui::PodEpisode e = b->episodeView(&none, row);
  EXPECT_EQ(e.DL.State, "downloaded");
  EXPECT_EQ(e.DL.Done, 0);
  EXPECT_EQ(e.DL.Total, 0);
}

// ---- show pages, search and downloads ----

TEST_F(PodBridgeTest, TheLaterOfTwoShowPagesWins) {
  // In this test a and b are show keys and br is the bridge.
  std::string a = svc_->Podcasts().ShowKey("guid"), b = svc_->Podcasts().ShowKey("address");
  auto br = Bridge();
  // Both loads are queued before either runs, so both results arrive when the tasks run. A result
  // may fill the page only if its show is still the one asked for; otherwise the page for b could
  // end up holding a.
  br->openShow(a);
  br->openShow(b);
  // The page exists from the moment of the request, before any task has run, so the window can
  // show progress at once.
  EXPECT_TRUE(br->snapshot().Page->Loading);
  tasks_.RunAll();
  auto page = br->snapshot().Page;
  ASSERT_TRUE(page.has_value());
  EXPECT_EQ(page->Show.Key, b);
  EXPECT_FALSE(page->Loading);
  EXPECT_EQ(page->Err, "");
  EXPECT_THAT(page->Episodes, SizeIs(2));
  EXPECT_EQ(page->Show.Episodes, 2);

  br->openShow(a);
  br->closeShow();  // closed while loading: the late page is dropped
  tasks_.RunAll();
  EXPECT_FALSE(br->snapshot().Page.has_value());
}

// The search comes first because the record found by it supplies the category when the page opens.
// Opening a show stores and displays its episodes but does not follow it, hence Subscribed stays
// false.
TEST_F(PodBridgeTest, ASearchedShowOpensFromItsRecordWithItsFirstCategory) {
  auto br = Bridge();
  api::Show d = DirectoryShow("guid");
  br->searchIn(d.Title, 0);
  tasks_.RunAll();
  ui::PodSearch found = br->snapshot().Search;
  EXPECT_TRUE(found.Available);
  EXPECT_EQ(found.Err, "");
  ASSERT_THAT(found.Hits, SizeIs(1));
  EXPECT_EQ(found.Hits[0].Key, d.ShowKey);

  br->openShow(d.ShowKey);
  tasks_.RunAll();
  auto page = br->snapshot().Page;
  ASSERT_TRUE(page.has_value());
  EXPECT_EQ(page->Err, "");
  EXPECT_EQ(page->Show.Category, "Technology");
  EXPECT_FALSE(page->Show.Subscribed);
  EXPECT_THAT(page->Episodes, SizeIs(5));
}

// Three visits to one show: a failing feed with nothing stored reports notfound, a working one
// stores five episodes, and a failing one then shows those five without an error. The order
// matters, since the last visit proves something only because the second filled the database.
TEST_F(PodBridgeTest, AShowWhoseFeedFailsTellsSoUnlessItHasEpisodesStored) {
  auto br = Bridge();
  api::Show d = DirectoryShow("guid");
  br->searchIn(d.Title, 0);
  tasks_.RunAll();
  // The directory names the show, its feed answers 410: the page tells the
  // failure instead of a show without episodes.
  svc_->Podcasts().Break("guid", tools::fakeservice::BrokenFeed::kGone);
  br->openShow(d.ShowKey);
  tasks_.RunAll();
  auto page = br->snapshot().Page;
  ASSERT_TRUE(page.has_value());
  EXPECT_EQ(page->Err, "notfound");
  EXPECT_THAT(page->Episodes, SizeIs(0));

  // Once its episodes are stored, a failed refresh keeps showing them.
  svc_->Podcasts().Repair("guid");
  clock_.Advance(std::chrono::hours(1));
  br->openShow(d.ShowKey);
  tasks_.RunAll();
  // An ASSERT, because the last part has no meaning unless the episodes really were stored here.
  ASSERT_THAT(br->snapshot().Page->Episodes, SizeIs(5));
  svc_->Podcasts().Break("guid", tools::fakeservice::BrokenFeed::kGone);
  clock_.Advance(std::chrono::hours(1));
  br->openShow(d.ShowKey);
  tasks_.RunAll();
  page = br->snapshot().Page;
  ASSERT_TRUE(page.has_value());
  EXPECT_EQ(page->Err, "");
  EXPECT_THAT(page->Episodes, SizeIs(5));
}

TEST_F(PodBridgeTest, AShowInNeitherDatabaseNorDirectoryIsNotFound) {
  auto br = Bridge();
  // The key has the length of the other show keys but belongs to no show, so the lookup fails for
  // want of a record. The page is still present, carrying the error, instead of vanishing.
  br->openShow(std::string(64, 'f'));
  tasks_.RunAll();
  auto page = br->snapshot().Page;
  ASSERT_TRUE(page.has_value());
  EXPECT_EQ(page->Err, "notfound");
}

TEST_F(PodBridgeTest, SearchesKeepTheLatestAndAFailureClearsTheHits) {
  auto br = Bridge();
  api::Show d = DirectoryShow("guid");
  // Both searches are queued before either runs. Query and Hits must come from the later one,
  // whatever the earlier one brings back.
  br->searchIn("no such show anywhere", 0);
  br->searchIn(d.Title, 0);  // the first one's result is dropped
  tasks_.RunAll();
  ui::PodSearch s = br->snapshot().Search;
  EXPECT_EQ(s.Query, d.Title);
  ASSERT_THAT(s.Hits, SizeIs(1));

  br->searchIn("x", 0);                                // refused by the directory
  // The earlier hits stay until the new answer is in, which keeps the list from going blank during
  // a search. Once the search fails they go, so that results of an older query do not stand beside
  // the error of a newer one.
  EXPECT_THAT(br->snapshot().Search.Hits, SizeIs(1));  // shown while it runs
  tasks_.RunAll();
  s = br->snapshot().Search;
  EXPECT_EQ(s.Err, "down");
  EXPECT_THAT(s.Hits, IsEmpty());
}

// A page opened by address starts without a known show key; the key appears once the feed has been
// read. A failure must also clear what the page before it showed, so the second half reuses the
// same bridge.
TEST_F(PodBridgeTest, FeedAddresses) {
  auto br = Bridge();
  br->openFeedURL(svc_->Podcasts().FeedURL("moved"));
  EXPECT_TRUE(br->snapshot().Page->Loading);
  tasks_.RunAll();
  auto page = br->snapshot().Page;
  ASSERT_TRUE(page.has_value());
  EXPECT_EQ(page->Err, "");
  EXPECT_EQ(page->Show.Key, svc_->Podcasts().ShowKey("moved"));
  EXPECT_THAT(page->Episodes, SizeIs(1));

  // The address answers with a web page instead of a feed. The test asks that some error is
  // reported, not which code it is.
  svc_->Podcasts().Break("address", tools::fakeservice::BrokenFeed::kHtml);
  br->openFeedURL(svc_->Podcasts().FeedURL("address"));
  tasks_.RunAll();
  page = br->snapshot().Page;
  ASSERT_TRUE(page.has_value());
  EXPECT_NE(page->Err, "");
  EXPECT_EQ(page->Show.Key, "");
  EXPECT_THAT(page->Episodes, IsEmpty());
}

// Three rounds on one episode: a delete taken back, a delete with two undo requests, and a delete
// whose undo comes too late. Each round starts from the state the one before left, so their order
// cannot be changed freely.
TEST_F(PodBridgeTest, UndoKeepsTheLatestDeleteWithinItsTime) {
  std::string show = Follow("guid");
  auto eps = Episodes(show);
  const std::string key = eps[0].Ep.EpisodeKey;
  // Asks the service anew at each call, so it shows the state after the latest tasks and not a
  // remembered one.
  auto downloaded = [&] {
    auto d = service_->GetDownload(kCtx, key);
    return d && d->has_value() && (*d)->State == "downloaded";
  };
  auto fetch = [&] {
    ASSERT_THAT(service_->Download(kCtx, key), testing::IsOk());
    ASSERT_TRUE(rec_.WaitFor([&](const std::vector<podcasts::Event>&) { return downloaded(); }));
  };
  auto br = Bridge();
  fetch();
  br->deleteDownload(key);
  tasks_.RunAll();
  EXPECT_FALSE(downloaded());
  br->undoDeleteDownload(key);
  tasks_.RunAll();
  // There is no wait here, unlike after a fresh download: the file has to be back by the time the
  // undo's tasks have run.
  EXPECT_TRUE(downloaded());

  br->deleteDownload(key);
  tasks_.RunAll();
  br->undoDeleteDownload(key);
  br->undoDeleteDownload(key);  // the second finds nothing
  tasks_.RunAll();
  // The surplus undo must leave the restored download alone.
  EXPECT_TRUE(downloaded());

  br->deleteDownload(key);
  tasks_.RunAll();
  // Six seconds are past the time an undo is offered, and moving the test clock avoids a real
  // wait. The undo is then ignored and the episode stays deleted.
  clock_.Advance(6s);
  br->undoDeleteDownload(key);
  tasks_.RunAll();
  EXPECT_FALSE(downloaded());
}

TEST_F(PodBridgeTest, UnsubscribeAndDeleteRemovesTheShowsDownloads) {
  std::string show = Follow("guid");
  auto eps = Episodes(show);
  const std::string key = eps[0].Ep.EpisodeKey;
  ASSERT_THAT(service_->Download(kCtx, key), testing::IsOk());
  ASSERT_TRUE(rec_.WaitFor([&](const std::vector<podcasts::Event>&) {
    auto d = service_->GetDownload(kCtx, key);
    return d && d->has_value() && (*d)->State == "downloaded";
  }));
  auto br = Bridge();
  // One call does both jobs in its tasks: it ends the subscription and removes what was downloaded
  // from the show.
  br->unsubscribeAndDelete(show);
  tasks_.RunAll();
  auto d = service_->GetDownload(kCtx, key);
  // The outer check proves that the query itself worked; only then does the absent inner value
  // mean that the download is gone.
  ASSERT_TRUE(d.has_value());
  EXPECT_FALSE(d->has_value());
  auto subbed = service_->IsSubscribed(kCtx, show);
  ASSERT_TRUE(subbed.has_value());
  EXPECT_FALSE(*subbed);
  EXPECT_EQ(br->subs(), 0);
}

// ---- the playing episode's details ----

playback::Snapshot EpisodeSnap(const store::EpisodeRow& r) {
  // Stands for what a player reports three seconds into episode r at one and a half times the
  // speed. file() passes Rate on as Speed and Position unchanged, which the tests below compare.
  playback::Snapshot s;
  s.Kind = playback::ContentKind::kEpisode;
  s.State = playback::State::kPlaying;
  s.Episode = {r.Ep.EpisodeKey, r.Ep.Title, r.ShowTitle};
  s.Rate = 1.5;
  s.Position = 3s;
  return s;
}

// file() answers at once with what the snapshot holds and leaves the stored details to a task.
// Each load belongs to the key it was started for, so one that ends after another episode took
// over is dropped instead of showing the wrong show under the new title.
TEST_F(PodBridgeTest, DetailsFollowThePlayingEpisodeAndDropALateLoad) {
  std::string show = Follow("guid");
  auto eps = Episodes(show);
  auto b = Bridge();
  playback::Snapshot station;
  // A default snapshot plays no episode, so there are no details to give.
  EXPECT_FALSE(b->file(station, false).has_value());

  ASSERT_TRUE(b->file(EpisodeSnap(eps[0]), false).has_value());  // A's load waits
  auto f = b->file(EpisodeSnap(eps[1]), false);                  // now B plays
  ASSERT_TRUE(f.has_value());
  EXPECT_EQ(f->Kind, ui::fileEpisode);
  EXPECT_EQ(f->Title, eps[1].Ep.Title);
  EXPECT_EQ(f->Speed, 1.5);
  EXPECT_EQ(f->Position, 3s);
  EXPECT_EQ(f->ShowKey, "");  // nothing loaded yet
  EXPECT_THAT(f->More, IsEmpty());
  // Running a single task leaves B's load queued, which makes the state between the two loads
  // visible.
  ASSERT_TRUE(tasks_.RunOne());  // A's late load changes nothing
  EXPECT_EQ(b->file(EpisodeSnap(eps[1]), false)->ShowKey, "");
  EXPECT_EQ(b->showFacts(eps[0].Ep.EpisodeKey).first, "");
  tasks_.RunAll();

  f = b->file(EpisodeSnap(eps[1]), false);
  EXPECT_EQ(f->ShowKey, show);
  EXPECT_TRUE(f->Subscribed);
  EXPECT_EQ(f->ArtURL, podcover::URL(show));
  // The feed has five episodes and the playing one is left out, which gives four.
  ASSERT_THAT(f->More, SizeIs(4));
  EXPECT_THAT(Keys(f->More), ::testing::Not(::testing::Contains(eps[1].Ep.EpisodeKey)));
  EXPECT_LE(f->Blocks.size(), 40u);
  EXPECT_EQ(b->showFacts(eps[1].Ep.EpisodeKey).first, show);
  EXPECT_EQ(b->feedURL(eps[1].Ep.EpisodeKey), svc_->Podcasts().FeedURL("guid"));
  // The answer is tied to the loaded episode. A belongs to the same show, yet asking with its key
  // yields nothing because it is not the one playing.
  EXPECT_EQ(b->feedURL(eps[0].Ep.EpisodeKey), "");
}

TEST_F(PodBridgeTest, AShowWithOneEpisodeHasNoMore) {
  // Opening a feed by address stores the show without following it, so its details load while
  // Subscribed stays false.
  auto opened = service_->OpenFeedURL(kCtx, svc_->Podcasts().FeedURL("moved"));
  ASSERT_TRUE(opened.has_value());
  auto eps = Episodes(opened->ShowKey);
  // The one episode is also the one playing, and More leaves that out, so the list has to be
  // empty.
  ASSERT_THAT(eps, SizeIs(1));
  auto b = Bridge();
  (void)b->file(EpisodeSnap(eps[0]), true);
  tasks_.RunAll();
  auto f = b->file(EpisodeSnap(eps[0]), true);
  EXPECT_THAT(f->More, IsEmpty());
  EXPECT_FALSE(f->Subscribed);
  EXPECT_EQ(f->EpisodeArt, "");  // images off
  EXPECT_NE(f->ArtURL, "");      // the show cover still shows
}

// ---- categories and trending ----

TEST(PodCategoriesCacheTest, ReadsOnlyUsableEntries) {
  testing::TempDir dir;
  auto write = [&](const std::string& text) {
    // The stream is a temporary and closes at the end of this statement, so the text is on disk
    // before readCategories opens the file.
    std::ofstream(dir.Path() / std::string(kCategoriesFile), std::ios::trunc) << text;
  };
  using C = ui::PodCategory;
  // A wrong schema version or broken JSON discards the whole file, while a bad entry is skipped on
  // its own. In the third row the ids 0 and -1 and the blank name are dropped, the spaces around
  // Trimmed go, and the second use of id 5 loses to the first.
  struct Case {
    std::string name, text;
    std::vector<C> want;
  } cases[] = {
      {"valid",
       R"({"schemaVersion":1,"categories":[{"id":3,"name":"News"},{"id":7,"name":"Music"}]})",
       {{3, "News"}, {7, "Music"}}},
      {"schema 2", R"({"schemaVersion":2,"categories":[{"id":3,"name":"News"}]})", {}},
      {"skipped entries",
       R"({"schemaVersion":1,"categories":[{"id":0,"name":"Zero"},{"id":4,"name":"  "},)"
       R"({"id":5,"name":" Trimmed "},{"id":5,"name":"Again"},{"id":-1,"name":"Neg"}]})",
       {{5, "Trimmed"}}},
      {"not json", "{", {}},
  };
  for (const Case& c : cases) {
    write(c.text);
    EXPECT_EQ(readCategories(dir.Path()), c.want) << c.name;
  }
  std::vector<C> many;
  // 400 entries go in and 300 come back in their order, so the last one is many[299], with id 300.
  for (int i = 1; i <= 400; ++i) many.push_back({i, "Category " + std::to_string(i)});
  writeCategories(dir.Path(), many);
  auto read = readCategories(dir.Path());
  ASSERT_THAT(read, SizeIs(300));
  EXPECT_EQ(read.back(), many[299]);

  std::string big = R"({"schemaVersion":1,"categories":[{"id":1,"name":"A"}]})";
  // JSON allows trailing spaces, so padding changes the size and nothing else. At 1048577 bytes
  // the file is refused; cut back to 1048576, the limit itself, it is read.
  big.resize((1 << 20) + 1, ' ');
  write(big);
  EXPECT_THAT(readCategories(dir.Path()), IsEmpty());
  big.resize(1 << 20);
  write(big);
  EXPECT_THAT(readCategories(dir.Path()), SizeIs(1));
  EXPECT_THAT(readCategories(""), IsEmpty());
  // A missing directory gives an empty list like an unusable file does, so callers need no
  // separate check.
  EXPECT_THAT(readCategories(dir.Path() / "missing"), IsEmpty());
}

// Three bridges in turn: the first loads from the directory and writes the cache, the second has
// the directory switched off and reads that cache, and the third has neither and reports notfound.
TEST_F(PodBridgeTest, CategoriesFromTheDirectoryAreCachedAndShownWhenItIsAway) {
  auto b = Bridge();
  auto state = dir_.Path() / "state";
  b->loadCategories(state);
  EXPECT_TRUE(b->snapshot().Categories.Loading);
  tasks_.RunAll();
  ui::PodCategories c = b->snapshot().Categories;
  EXPECT_FALSE(c.Loading);
  EXPECT_EQ(c.Err, "");
  ASSERT_FALSE(c.Items.empty());
  EXPECT_EQ(readCategories(state), c.Items);

  service_->SetServerFeature(false);  // the directory is not offered now
  // A new bridge remembers nothing of the first, so the items it shows must come from the file.
  auto later = Bridge();
  later->loadCategories(state);
  tasks_.RunAll();
  ui::PodCategories cached = later->snapshot().Categories;
  EXPECT_EQ(cached.Err, "");
  EXPECT_EQ(cached.Items, c.Items);

  auto none = Bridge();
  none->loadCategories(dir_.Path() / "empty");
  // Trending fails here even though b's categories were cached before: the cache does not serve
  // it.
  none->loadTrending("en", 0);
  tasks_.RunAll();
  EXPECT_EQ(none->snapshot().Categories.Err, "notfound");
  EXPECT_EQ(none->snapshot().Trending.Err, "notfound");
}

TEST_F(PodBridgeTest, TrendingShowsTheLatestLanguageAndFollowedShows) {
  std::string show = Follow("guid");
  auto b = Bridge();
  // Two languages are asked for before either load runs; the list shown must belong to the later
  // one.
  b->loadTrending("xx", 0);
  b->loadTrending("en", 0);
  tasks_.RunAll();
  ui::PodTrending t = b->snapshot().Trending;
  EXPECT_EQ(t.Lang, "en");
  EXPECT_FALSE(t.Loading);
  EXPECT_EQ(t.Err, "");
  ASSERT_FALSE(t.Shows.empty());
  // Starts as false, so the test fails both when the followed show is missing from the list and
  // when it is listed without its subscription mark.
  bool followed = false;
  for (const ui::PodShow& s : t.Shows) {
    if (s.Key == show) followed = s.Subscribed;
  }
  EXPECT_TRUE(followed);
}

// ---- the episode sink ----

TEST_F(PodBridgeTest, SinkStoresPositionsAndOffersTheWayBack) {
  std::string show = Follow("guid");
  auto eps = Episodes(show);
  const std::string key = eps[0].Ep.EpisodeKey;
  // The sink writes to the service and the bridge listens to the sink, so one save through it
  // shows in the stored position and in the snapshot's Back offer alike.
  EpisodeSink sink(service_.get(), &clock_);
  auto b = Bridge(&sink);
  int saved = 0;
  // Set after the bridge was attached, and the offers below still arrive, so the bridge does not
  // depend on this hook.
  sink.OnSaved = [&](const std::string&, const std::string&, int64_t, playback::SaveReason) {
    ++saved;
  };

  // A key the store does not know is neither saved nor offered: there would be no title to show
  // and no episode to return to.
  sink.SaveEpisodePosition(
      {.Key = "nope", .Position = 3s, .Reason = playback::SaveReason::kSwitch});
  EXPECT_EQ(saved, 0);
  EXPECT_EQ(b->snapshot().Back.Seq, 0u);

  sink.SaveEpisodePosition({.Key = key, .Position = 0s, .Reason = playback::SaveReason::kSwitch});
  EXPECT_EQ(saved, 1);
  EXPECT_EQ(b->snapshot().Back.Seq, 0u);  // nothing to go back to at 0

  // Leaving the episode at 12s is worth an offer. The same value is stored as 12000 milliseconds.
  sink.SaveEpisodePosition(
      {.Key = key, .Position = 12s, .Duration = 60s, .Reason = playback::SaveReason::kSwitch});
  ui::PodBack back = b->snapshot().Back;
  EXPECT_EQ(back.Seq, 1u);
  EXPECT_EQ(back.Key, key);
  EXPECT_EQ(back.Title, eps[0].Ep.Title);
  EXPECT_EQ(back.Position, 12s);
  auto st = service_->LoadPosition(kCtx, key);
  ASSERT_TRUE(st && st->has_value());
  EXPECT_EQ((*st)->PositionMS, 12000);

  // Seq rises with each offer, so a second one for the same episode can be told from the one
  // already shown.
  sink.SaveEpisodePosition({.Key = key, .Position = 13s, .Reason = playback::SaveReason::kSwitch});
  EXPECT_EQ(b->snapshot().Back.Seq, 2u);
}

// A stop by the sleep timer still counts as an end: the episode is marked played and its download
// deleted. What it holds back is the step to the next episode. The same end without the timer then
// takes the queue's first entry out and plays it.
TEST_F(PodBridgeTest, AnEndMarksPlayedDeletesAndAdvancesUnlessTheSleepTimerStoppedIt) {
  std::string show = Follow("guid");
  auto eps = Episodes(show);
  const std::string a = eps[0].Ep.EpisodeKey, next = eps[1].Ep.EpisodeKey;
  ASSERT_THAT(service_->Download(kCtx, a), testing::IsOk());
  ASSERT_TRUE(rec_.WaitFor([&](const std::vector<podcasts::Event>&) {
    auto d = service_->GetDownload(kCtx, a);
    return d && d->has_value() && (*d)->State == "downloaded";
  }));
  ASSERT_THAT(service_->QueueLast(kCtx, next), testing::IsOk());
  EpisodeSink sink(service_.get(), &clock_);
  auto b = Bridge(&sink);
  std::vector<std::string> played;
  // Records the key instead of playing, so both the choice of episode and the number of starts can
  // be checked.
  b->playEpisode = [&](const std::string& k) { played.push_back(k); };
  sink.DeleteWhenPlayed = [] { return true; };

  // No position is given; the end by itself is enough to mark the episode played.
  sink.SaveEpisodePosition({.Key = a, .Ended = true, .SleepStop = true});
  auto st = service_->LoadPosition(kCtx, a);
  ASSERT_TRUE(st && st->has_value());
  EXPECT_TRUE((*st)->Played);
  auto d = service_->GetDownload(kCtx, a);
  ASSERT_TRUE(d.has_value());
  EXPECT_FALSE(d->has_value());    // the download went
  EXPECT_THAT(played, IsEmpty());  // the queue waits for the sleeper
  auto q = service_->UpNext(kCtx);
  ASSERT_TRUE(q.has_value());
  EXPECT_THAT(*q, SizeIs(1));

  sink.SaveEpisodePosition({.Key = a, .Ended = true});
  // Checked right after the call with no queued task run in between, so the sink has to advance
  // before it returns.
  EXPECT_THAT(played, ElementsAre(next));
  q = service_->UpNext(kCtx);
  ASSERT_TRUE(q.has_value());
  EXPECT_THAT(*q, IsEmpty());
}

// A file is removed when its name ends in .part, and the result counts the removed ones. The
// finished mp3 stays, and so does a directory with that ending. A missing cache directory counts
// as nothing to remove.
TEST(CleanEpisodeCacheTest, RemovesOnlyUnfinishedFiles) {
  testing::TempDir dir;
  auto p = dir.Path();
  std::ofstream(p / "sonavel-episode-1.part") << "x";
  std::ofstream(p / "sonavel-episode-2.mp3") << "x";
  std::filesystem::create_directory(p / "folder.part");
  EXPECT_EQ(CleanEpisodeCache(p), 1);
  EXPECT_FALSE(std::filesystem::exists(p / "sonavel-episode-1.part"));
  EXPECT_TRUE(std::filesystem::exists(p / "sonavel-episode-2.mp3"));
  EXPECT_TRUE(std::filesystem::exists(p / "folder.part"));
  EXPECT_EQ(CleanEpisodeCache(""), 0);
  EXPECT_EQ(CleanEpisodeCache(p / "missing"), 0);
}

// Text that is no number, zero and negative values all fall back to normal speed, so the player is
// not handed a rate it could not play at. The exact comparison is fine because 1.5 and 1.0 have
// exact binary forms.
TEST(PodSpeedTest, ParseSpeed) {
  EXPECT_EQ(parseSpeed("1.5"), 1.5);
  EXPECT_EQ(parseSpeed("1"), 1.0);
  EXPECT_EQ(parseSpeed(""), 1.0);
  EXPECT_EQ(parseSpeed("x"), 1.0);
  EXPECT_EQ(parseSpeed("0"), 1.0);
  EXPECT_EQ(parseSpeed("-2"), 1.0);
}

// ---- the shared view, the episode page and the cover hooks ----

TEST_F(PodBridgeTest, TheSharedViewStaysOneObjectUntilSomethingInItChanges) {
  Follow("guid");
  bool online = true;
  auto b = Bridge();
  b->online = [&] { return online; };
  b->reload();
  tasks_.RunAll();
  std::shared_ptr<const ui::PodView> v = b->shared();
  ASSERT_THAT(v->Subs, SizeIs(1));
  // Compares the pointers, not the contents: as long as nothing changed, readers share one object.
  EXPECT_EQ(b->shared(), v);  // nothing copied per frame

  b->openShow(v->Subs[0].Key);
  // openShow publishes a new view at once, before its task runs, and leaves the one held in v as
  // it was. Readers can therefore keep a view without a lock.
  std::shared_ptr<const ui::PodView> loading = b->shared();
  EXPECT_NE(loading, v);
  EXPECT_FALSE(v->Page.has_value());  // a published view never changes
  ASSERT_TRUE(loading->Page.has_value());
  EXPECT_TRUE(loading->Page->Loading);
  tasks_.RunAll();
  EXPECT_FALSE(b->shared()->Page->Loading);

  // Kept so the old object can be examined after the probe's answer flips. The answer is taken
  // when shared() is called, and a different one produces a new view without any reload.
  std::shared_ptr<const ui::PodView> before = b->shared();
  online = false;
  EXPECT_TRUE(b->shared()->Offline);
  EXPECT_FALSE(before->Offline);
  service_->SetServerFeature(false);
  EXPECT_FALSE(b->shared()->Search.Available);
}

TEST_F(PodBridgeTest, TheEpisodePageShowsOnceLoadedUntilClosed) {
  std::string show = Follow("guid");
  auto eps = Episodes(show);
  auto b = Bridge();
  b->openEpisode(eps[0].Ep.EpisodeKey);
  EXPECT_FALSE(b->shared()->Episode.has_value());  // nothing before it is loaded
  tasks_.RunAll();
  // Copied out, so the page can be read whatever the bridge publishes next.
  std::optional<ui::PodEpisode> page = b->shared()->Episode;
  ASSERT_TRUE(page.has_value());
  EXPECT_EQ(page->Key, eps[0].Ep.EpisodeKey);
  EXPECT_EQ(page->Title, eps[0].Ep.Title);
  EXPECT_LE(page->Blocks.size(), 40u);
  // A key the store does not know changes nothing.
  b->openEpisode("nope");
  tasks_.RunAll();
  EXPECT_EQ(b->shared()->Episode->Key, eps[0].Ep.EpisodeKey);
  // Closing takes effect at once; no task has to run.
  b->closeEpisode();
  EXPECT_FALSE(b->shared()->Episode.has_value());
}

// Two separate answers for each key: whether the show's cover may be asked for, and which feed
// address may go along. An unknown show is allowed but has no address to give. An address with a
// login or a token is refused on both counts, so neither leaves the machine with the request.
TEST_F(PodBridgeTest, CoverHooks) {
  auto b = Bridge();
  struct {
    std::string name, key, feed;
    bool cached, allowed;
    std::string shared;
  } cases[] = {
      {"not cached", fmt::format("{:064x}", 1), "", false, true, ""},
      {"public feed", fmt::format("{:064x}", 2), "https://feeds.example/a.xml", true, true,
       "https://feeds.example/a.xml"},
      {"a login in the address", fmt::format("{:064x}", 3), "https://me:pw@feeds.example/a.xml",
       true, false, ""},
      {"secret in the address", fmt::format("{:064x}", 4),
       "https://feeds.example/a.xml?token=abcdef0123456789abcdef", true, false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The first row skips the insert, which is what makes its key unknown to the store.
    if (c.cached) {
      ASSERT_THAT(db_->PutShow(kCtx, {.ShowKey = c.key, .FeedURL = c.feed, .Title = "T"}, 1),
                  testing::IsOk());
    }
    EXPECT_EQ(b->coverAllowed(kCtx, c.key), c.allowed);
    EXPECT_EQ(b->coverFeedURL(kCtx, c.key), c.shared);
  }
}

}  // namespace
}  // namespace sonavel::shell
