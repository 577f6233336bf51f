/*
 * Exercises the controller against an in-memory host, then the queue and the list rows on their
 * own. The host records each accepted play with its done callback, and a play ends only when a
 * test invokes that callback, so the order of events is fixed by the test body. Tests load a list
 * through Choose or through saved state with Restore, make moves, and then compare the recorded
 * plays and saves with the controller's Snapshot. Replacing the random draw makes the shuffle
 * order predictable.
 */
#include "plugins/localmusic/controller.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <set>

#include "base/io/io.h"
#include "testing/matchers.h"

namespace sonavel::plugins::localmusic {
namespace {

using ::sonavel::testing::ErrorIs;
using ::sonavel::testing::IsOk;
using ::testing::ElementsAre;

// IDs and names depend on the index alone, so two calls describe the same files and List(2) is the
// start of List(3). The tag update tests rely on this. Titles stay unset.
std::vector<Track> List(int n) {
  std::vector<Track> out;
  for (int i = 0; i < n; ++i) {
    out.push_back({.ID = "id" + std::to_string(i), .Name = "t" + std::to_string(i) + ".mp3"});
  }
  return out;
}

// The player side of the program in miniature: a generation that every play
// request must carry, and the done callbacks of the plays started.
class FakeHost : public Host, public TagsNotifier, public Restorer, public FolderOpener {
 public:
  struct Play {
    uint64_t gen;
    Track track;
    DoneFunc done;
  };

  base::Result<std::optional<std::vector<Track>>> Choose() override {
    // An error wins over the list. Without one, nullopt stands for a cancelled dialog, while an
    // empty vector is a chosen folder with no tracks.
    if (chooseErr) return chooseErr;
    return chooseList;
  }
  uint64_t Generation() override { return gen; }
  base::Error PlayAt(uint64_t g, const Track& t, DoneFunc done) override {
    // A forced error is returned before the generation is looked at, and neither refusal records a
    // play or moves the generation on.
    if (playErr) return playErr;
    if (g != gen) return base::Errorf("{}: by the fake", ErrStaleGeneration);
    ++gen;  // the player takes a new generation for the play
    // The stored generation is the one after the increment. The first play is requested with 10
    // and recorded with 11.
    plays.push_back({gen, t, std::move(done)});
    return {};
  }
  void SetTagsHandler(std::function<void(std::vector<Track>)> h) override { tags = std::move(h); }
  base::Result<Restored> Restore() override { return restored; }
  void Save(const Saved& s) override { saves.push_back(s); }
  std::string Folder() override { return folder; }
  base::Result<std::vector<Track>> OpenFolder(const std::string& path) override {
    opened.push_back(path);
    folder = path;
    // A path that no test has filled in yields an empty list, not an error.
    return folders[path];
  }

  // The current play ends: the player halts (a new generation) and reports.
  void End(base::Error err) {
    // back() on an empty vector is undefined, so a test that ends a play before starting one fails
    // here instead.
    ASSERT_FALSE(plays.empty());
    ++gen;
    // Copied out because the callback may start the next track, whose push_back can reallocate
    // plays and destroy the function object while it is still running.
    DoneFunc d = plays.back().done;
    // Reports the generation after the halt, not the one stored with the play. The follow-up play
    // has to carry this newer number or PlayAt refuses it.
    d(gen, std::move(err));
  }
  std::string LastName() const { return plays.empty() ? "" : plays.back().track.Name; }

  std::optional<std::vector<Track>> chooseList;
  base::Error chooseErr, playErr;
  uint64_t gen = 10;
  std::vector<Play> plays;
  std::function<void(std::vector<Track>)> tags;
  // By default it holds no track list, which means nothing was saved.
  Restored restored;
  std::vector<Saved> saves;
  std::string folder;
  std::map<std::string, std::vector<Track>> folders;
  std::vector<std::string> opened;
};

class ControllerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    c = NewController(host, [this] { ++changes; });
  }
  // Goes through Choose, so for n above zero it also starts t0 and leaves a save behind. Tests
  // that need a list with nothing playing use Restore instead.
  void Load(int n) {
    host.chooseList = List(n);
    ASSERT_THAT(c->Choose(), IsOk());
  }
  int Current() { return c->Snapshot().Current; }

  // Declared before the controller, so it is destroyed after it, as the controller keeps a
  // reference to its host.
  FakeHost host;
  std::shared_ptr<Controller> c;
  int changes = 0;
};

TEST_F(ControllerTest, ChooseLoadsAndPlaysTheFirstTrack) {
  Load(3);
  EXPECT_EQ(host.LastName(), "t0.mp3");
  Snapshot s = c->Snapshot();
  EXPECT_EQ(s.Current, 0);
  EXPECT_TRUE(s.Active);
  EXPECT_FALSE(s.Error);
  ASSERT_FALSE(host.saves.empty());
  EXPECT_EQ(host.saves.back().Current, "t0.mp3");
}

TEST_F(ControllerTest, ChooseCancelledOrEmpty) {
  host.chooseList.reset();
  EXPECT_THAT(c->Choose(), IsOk());
  EXPECT_EQ(changes, 0);
  EXPECT_TRUE(host.saves.empty());

  // An empty folder still counts as a choice: nothing plays, but the state is saved with no
  // current name and the change callback runs exactly once.
  Load(0);
  EXPECT_TRUE(host.plays.empty());
  ASSERT_EQ(host.saves.size(), 1u);
  EXPECT_EQ(host.saves[0].Current, "");
  EXPECT_EQ(changes, 1);

  host.chooseErr = base::Error::New("local music folder is unavailable");
  EXPECT_THAT(c->Choose(), ::sonavel::testing::ErrorHasText("local music folder is unavailable"));
  EXPECT_TRUE(c->Snapshot().Error);
}

TEST_F(ControllerTest, ListOrderMoves) {
  host.restored = {List(3), {}};
  ASSERT_THAT(c->Restore(), IsOk());
  EXPECT_EQ(Current(), -1);
  ASSERT_THAT(c->Previous(), IsOk());
  EXPECT_TRUE(host.plays.empty()) << "Previous without a current track";
  // With no current track, index -1, Next starts at index 0.
  ASSERT_THAT(c->Next(), IsOk());
  EXPECT_EQ(host.LastName(), "t0.mp3");
  ASSERT_THAT(c->Previous(), IsOk());
  EXPECT_EQ(host.plays.size(), 1u) << "no wrap-around at the first track";
  ASSERT_THAT(c->Select(2), IsOk());
  ASSERT_THAT(c->Next(), IsOk());
  EXPECT_EQ(host.plays.size(), 2u) << "no wrap-around at the last track";
  // An index outside the list is not an error: the call succeeds and the current track stays.
  ASSERT_THAT(c->Select(7), IsOk());
  EXPECT_EQ(Current(), 2) << "an index outside the list changes nothing";
}

TEST_F(ControllerTest, EndOfTrackAdvancesWithTheReportedGeneration) {
  Load(2);
  // Traced: the first play moves the generation from 10 to 11, the halt makes it 12, and t1 must
  // be requested with 12. A request still carrying 11 would be refused as stale.
  host.End(base::io::ErrEOF);
  EXPECT_EQ(host.LastName(), "t1.mp3");
  EXPECT_EQ(Current(), 1);
  host.End(base::io::ErrEOF);
  Snapshot s = c->Snapshot();
  EXPECT_EQ(host.plays.size(), 2u);
  EXPECT_EQ(s.Current, 1) << "stays on the last track played";
  EXPECT_FALSE(s.Active);
  EXPECT_FALSE(s.Error);
}

TEST_F(ControllerTest, EndWithAnErrorMarksTheList) {
  Load(3);
  // Only a play that reached its end advances. After a failure the position stays at 0, so the
  // later Next goes to t1.
  host.End(base::Error::New("local music file is unavailable"));
  Snapshot s = c->Snapshot();
  EXPECT_TRUE(s.Error);
  EXPECT_FALSE(s.Active);
  EXPECT_EQ(s.Current, 0);
  ASSERT_THAT(c->Next(), IsOk());
  EXPECT_FALSE(c->Snapshot().Error) << "selecting a track clears the mark";
}

TEST_F(ControllerTest, TheActiveNameIsTheSnapshotsCurrentTrackWhileActive) {
  // What the snapshot says: the current track's name while it is active.
  auto fromSnapshot = [this]() -> std::optional<std::string> {
    Snapshot s = c->Snapshot();
    if (!s.Active || s.Current < 0 || s.Current >= int(s.Tracks.size())) return std::nullopt;
    return s.Tracks[size_t(s.Current)].Name;
  };
  // The steps share one controller and build on each other, so their order matters: "the next
  // plays" expects t1 because the failed play left t0 current.
  struct Step {
    const char* name;
    std::function<void()> act;
    std::optional<std::string> want;
  } steps[] = {
      {"restored, nothing current",
       [this] {
         host.restored = {List(3), {}};
         (void)c->Restore();
       },
       std::nullopt},
      {"the first plays", [this] { (void)c->Next(); }, "t0.mp3"},
      {"its play failed", [this] { host.End(base::Error::New("unreadable")); }, std::nullopt},
      {"the next plays", [this] { (void)c->Next(); }, "t1.mp3"},
      {"the last played to its end",
       [this] {
         (void)c->Select(2);
         // Index 2 is the last of three, so the end finds no successor and the track stays current
         // but inactive.
         host.End(base::io::ErrEOF);
       },
       std::nullopt},
      {"a track chosen again", [this] { (void)c->Select(0); }, "t0.mp3"},
  };
  for (const Step& st : steps) {
    st.act();
    EXPECT_EQ(c->ActiveName(), st.want) << st.name;
    EXPECT_EQ(c->ActiveName(), fromSnapshot()) << st.name;
  }
}

TEST_F(ControllerTest, OutdatedEndReportsAreIgnored) {
  Load(3);
  // Keeps the callback of a play that is about to be superseded. Called with the current playback
  // generation, it can only be rejected by its queue generation.
  DoneFunc first = host.plays.back().done;
  ASSERT_THAT(c->Select(2), IsOk());
  // The first play's end arrives late with the generation now current.
  first(host.gen, base::io::ErrEOF);
  EXPECT_EQ(host.plays.size(), 2u);
  EXPECT_EQ(Current(), 2);
  // A report with an older playback generation.
  DoneFunc cur = host.plays.back().done;
  // The reverse case: the queue generation is current, but the playback generation is one behind.
  cur(host.gen - 1, base::io::ErrEOF);
  EXPECT_EQ(host.plays.size(), 2u);
  // A report of a queue that a new list replaced.
  Load(2);
  size_t plays = host.plays.size();
  // Queue generations are counted per queue, so the number alone cannot separate an old queue's
  // report from a new one's. The playback generation passed here is current, and the error must
  // not mark the new list.
  cur(host.gen, base::Error::New("boom"));
  EXPECT_EQ(host.plays.size(), plays);
  EXPECT_FALSE(c->Snapshot().Error);
}

TEST_F(ControllerTest, StalePlayIsNotAFailure) {
  Load(3);
  host.playErr = base::Errorf("{}: newer request", ErrStaleGeneration);
  // The caller still receives the stale error, but the list is not marked as failed, because a
  // newer request took over.
  EXPECT_THAT(c->Select(1), ErrorIs(ErrStaleGeneration));
  EXPECT_FALSE(c->Snapshot().Error);
  host.playErr = base::Error::New("no output");
  EXPECT_THAT(c->Select(2), ::sonavel::testing::ErrorHasText("no output"));
  EXPECT_TRUE(c->Snapshot().Error);
}

TEST_F(ControllerTest, ShuffleWithOneTrack) {
  host.restored = {List(1), {.Shuffle = true}};
  ASSERT_THAT(c->Restore(), IsOk());
  ASSERT_THAT(c->Next(), IsOk());
  EXPECT_EQ(host.plays.size(), 1u) << "no current track: the one track plays";
  ASSERT_THAT(c->Next(), IsOk());
  EXPECT_EQ(host.plays.size(), 1u) << "the current track is never picked";
}

TEST_F(ControllerTest, ShuffleRoundsAndHistory) {
  host.restored = {List(3), {.Shuffle = true}};
  ASSERT_THAT(c->Restore(), IsOk());
  // Candidates are in list order, so the round runs 2, 1, 0. The new round leaves out the current
  // track 0, draws from 1 and 2, and picks 2.
  c->SetRand([](int n) { return n - 1; });  // always the last candidate
  std::vector<int> order;
  for (int i = 0; i < 3; ++i) {
    ASSERT_THAT(c->Next(), IsOk());
    order.push_back(Current());
  }
  EXPECT_EQ(std::set<int>(order.begin(), order.end()).size(), 3u) << "a round plays each once";
  int last = Current();
  ASSERT_THAT(c->Next(), IsOk());
  EXPECT_NE(Current(), last) << "a new round never starts with the current track";
  ASSERT_THAT(c->Previous(), IsOk());
  EXPECT_EQ(Current(), last) << "back to the last track of the previous round";
  size_t plays = host.plays.size();
  ASSERT_THAT(c->Previous(), IsOk());
  EXPECT_EQ(host.plays.size(), plays) << "no further: the new round emptied the history";
}

TEST_F(ControllerTest, ShufflePreviousRetracesWithinARound) {
  host.restored = {List(5), {.Shuffle = true}};
  ASSERT_THAT(c->Restore(), IsOk());
  c->SetRand([](int) { return 0; });
  ASSERT_THAT(c->Select(3), IsOk());
  // If this repeat added an entry, the third Previous below would play 3 once more.
  ASSERT_THAT(c->Select(3), IsOk());  // the current index: no history entry
  ASSERT_THAT(c->Next(), IsOk());     // 0
  ASSERT_THAT(c->Next(), IsOk());     // 1
  EXPECT_EQ(Current(), 1);
  ASSERT_THAT(c->Previous(), IsOk());
  EXPECT_EQ(Current(), 0);
  ASSERT_THAT(c->Previous(), IsOk());
  EXPECT_EQ(Current(), 3);
  size_t plays = host.plays.size();
  ASSERT_THAT(c->Previous(), IsOk());
  EXPECT_EQ(host.plays.size(), plays);
}

TEST_F(ControllerTest, RandomOutOfRangePicksTheFirstCandidate) {
  for (int bad : {-1, 99}) {
    host.restored = {List(4), {.Current = "t0.mp3", .Shuffle = true}};
    auto ctl = NewController(host, nullptr);
    ASSERT_THAT(ctl->Restore(), IsOk());
    // With t0 current, three candidates remain: 1, 2 and 3. The draws tried are -1 and 3, just
    // outside [0, 3) on either side, and both fall back to the first candidate.
    ctl->SetRand([bad](int n) { return bad < 0 ? bad : n; });
    ASSERT_THAT(ctl->Next(), IsOk());
    EXPECT_EQ(ctl->Snapshot().Current, 1) << bad;
  }
}

TEST_F(ControllerTest, HistoryIsBounded) {
  host.restored = {List(1003), {.Shuffle = true}};
  ASSERT_THAT(c->Restore(), IsOk());
  c->SetRand([](int) { return 0; });
  // Drawing 0 plays the tracks in list order. The 1002 steps from one track to the next exceed the
  // limit of 1000, so entries 0 and 1 are dropped and going back ends at 2.
  for (int i = 0; i < 1003; ++i) ASSERT_THAT(c->Next(), IsOk());
  EXPECT_EQ(Current(), 1002);
  int back = 0;
  for (;;) {
    size_t plays = host.plays.size();
    ASSERT_THAT(c->Previous(), IsOk());
    // Previous reports success even when the history is empty, so an unchanged play count is the
    // sign to stop.
    if (host.plays.size() == plays) break;
    ++back;
  }
  EXPECT_EQ(back, 1000);
  EXPECT_EQ(Current(), 2) << "the oldest entries went first";
}

TEST_F(ControllerTest, ShuffleEndOfTrackPicksUnplayed) {
  Load(3);
  c->SetShuffle(true);
  c->SetRand([](int) { return 0; });
  host.End(base::io::ErrEOF);
  EXPECT_EQ(Current(), 1);
  host.End(base::io::ErrEOF);
  // The draw is 0, so getting 2 shows that track 0, played before shuffle was switched on, counts
  // as played in this round.
  EXPECT_EQ(Current(), 2);
  host.End(base::io::ErrEOF);
  EXPECT_EQ(Current(), 0) << "a new round";
  EXPECT_TRUE(c->Snapshot().Active);
}

TEST_F(ControllerTest, PlayFile) {
  host.folders["/m"] = List(3);
  ASSERT_THAT(c->PlayFile("/m", "t1.mp3"), IsOk());
  EXPECT_EQ(host.LastName(), "t1.mp3");
  ASSERT_THAT(c->PlayFile("/m", "t2.mp3"), IsOk());
  EXPECT_EQ(host.opened.size(), 1u) << "the loaded folder is not opened again";
  EXPECT_EQ(Current(), 2);
  size_t saves = host.saves.size();
  // A name missing from the loaded list may belong to a file added since, so the folder is scanned
  // again before the call gives up.
  EXPECT_THAT(c->PlayFile("/m", "gone.mp3"), ErrorIs(ErrTrackNotFound));
  EXPECT_EQ(host.opened.size(), 2u) << "an unknown name re-opens the folder";
  EXPECT_TRUE(c->Snapshot().Error);
  EXPECT_EQ(host.saves.size(), saves) << "nothing persisted";

  // Implements none of the optional capabilities, so the run-time test for FolderOpener fails.
  struct PlainHost : Host {
    base::Result<std::optional<std::vector<Track>>> Choose() override { return std::nullopt; }
    uint64_t Generation() override { return 0; }
    base::Error PlayAt(uint64_t, const Track&, DoneFunc) override { return {}; }
  } plain;
  EXPECT_THAT(NewController(plain, nullptr)->PlayFile("/m", "t1.mp3"),
              ErrorIs(ErrCannotOpenFolder));
}

TEST_F(ControllerTest, UpdateTracksKeepsPositionOnlyForTheSameFiles) {
  Load(3);
  std::vector<Track> tagged = List(3);
  tagged[1].Title = "Tagged";
  ASSERT_TRUE(host.tags);
  host.tags(tagged);
  EXPECT_EQ(c->Snapshot().Tracks[1].Title, "Tagged");
  EXPECT_EQ(Current(), 0);

  std::vector<Track> fewer = List(2);
  std::vector<Track> swapped = List(3);
  std::swap(swapped[0], swapped[1]);
  // Both a different length and the same files in another order are refused as a whole, since the
  // current track is kept as an index into the list.
  EXPECT_FALSE(c->UpdateTracks(fewer));
  EXPECT_FALSE(c->UpdateTracks(swapped));
  EXPECT_EQ(c->Snapshot().Tracks[1].Title, "Tagged");
}

TEST_F(ControllerTest, Restore) {
  // A saved name that is no longer in the folder leaves no current track, but the saved shuffle
  // flag still applies.
  host.restored = {List(3), {.Current = "gone.mp3", .Shuffle = true}};
  ASSERT_THAT(c->Restore(), IsOk());
  Snapshot s = c->Snapshot();
  EXPECT_EQ(s.Tracks.size(), 3u);
  EXPECT_EQ(s.Current, -1);
  EXPECT_TRUE(s.Shuffle);
  EXPECT_TRUE(host.plays.empty());
  EXPECT_TRUE(host.saves.empty()) << "Restore persists nothing";

  host.restored = {List(5), {.Current = "t4.mp3"}};
  ASSERT_THAT(c->Restore(), IsOk());
  EXPECT_EQ(c->Snapshot().Tracks.size(), 3u) << "a loaded list wins over the saved one";
}

TEST_F(ControllerTest, StopAndStart) {
  Load(3);
  ASSERT_THAT(c->Select(1), IsOk());
  Lifecycle hooks = c->Lifecycle();
  ASSERT_THAT(hooks.Stop(base::Context::Background()), IsOk());
  EXPECT_FALSE(c->Playing().second);
  size_t plays = host.plays.size();
  ASSERT_THAT(c->Next(), IsOk());
  EXPECT_EQ(host.plays.size(), plays) << "stopped: moves do nothing";
  c->SetShuffle(true);
  EXPECT_TRUE(c->Snapshot().Shuffle) << "shuffle still switches";
  // Starting again keeps the loaded tracks but not the position, so nothing is current until the
  // next move.
  ASSERT_THAT(hooks.Start(base::Context::Background()), IsOk());
  Snapshot s = c->Snapshot();
  EXPECT_EQ(s.Tracks.size(), 3u);
  EXPECT_EQ(s.Current, -1);
  EXPECT_FALSE(hooks.Ready);
  pluginhost::Plugin d = Descriptor();
  EXPECT_EQ(d.ID, "sonavel.localMusic");
  EXPECT_EQ(d.Version, "1.0.0");
  EXPECT_TRUE(d.Active);
}

TEST(Queue, Moves) {
  Queue q(List(3));
  EXPECT_FALSE(q.Current(0));
  Move m = q.Next();
  EXPECT_TRUE(m.moved);
  EXPECT_EQ(m.gen, 1u);
  EXPECT_EQ(m.track.Name, "t0.mp3");
  EXPECT_FALSE(q.Select(-1).moved);
  EXPECT_FALSE(q.Select(3).moved);
  // A refused move returns the generation unchanged, so the play under way keeps a valid ticket.
  EXPECT_EQ(q.Select(3).gen, 1u);
  EXPECT_FALSE(q.Previous().moved);
  EXPECT_FALSE(q.Ended(0).moved) << "an older generation";
  EXPECT_EQ(q.Index(), 0);

  Move last = q.Select(2);
  // An end with no successor still uses up the generation, which is why a second report of the
  // same play has no effect.
  Move end = q.Ended(last.gen);
  EXPECT_FALSE(end.moved);
  EXPECT_EQ(end.gen, last.gen + 1);
  EXPECT_EQ(q.Ended(last.gen).gen, end.gen) << "a second report changes nothing";

  Move s = q.Select(1);
  // The picker's index 7 lies outside the three tracks: the queue stays at 1, but the ended play's
  // generation is used up all the same.
  Move bad = q.EndedWith(s.gen, [](int) { return std::pair{7, true}; });
  EXPECT_FALSE(bad.moved);
  EXPECT_EQ(bad.gen, s.gen + 1);
  EXPECT_EQ(q.Index(), 1);

  std::vector<Track> swapped = List(3);
  std::swap(swapped[0], swapped[2]);
  EXPECT_FALSE(q.UpdateTracks(swapped));
  EXPECT_FALSE(q.UpdateTracks(List(2)));
  EXPECT_TRUE(q.UpdateTracks(List(3)));
}

TEST(Rows, CurrentAndPlaying) {
  Snapshot s{.Tracks = List(3), .Current = 2, .Active = false};
  // The padded title is kept as it is in Title and trimmed only for Display. A track without a
  // title displays its file name without the extension.
  s.Tracks[2].Title = " Song ";
  std::vector<Row> rows = Rows(s);
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_TRUE(rows[2].Current);
  EXPECT_FALSE(rows[2].Playing);
  EXPECT_EQ(rows[2].Title, " Song ");
  EXPECT_EQ(rows[2].Display, "Song");
  EXPECT_EQ(rows[0].Display, "t0");
  s.Active = true;
  EXPECT_TRUE(Rows(s)[2].Playing);
}

}  // namespace
}  // namespace sonavel::plugins::localmusic
