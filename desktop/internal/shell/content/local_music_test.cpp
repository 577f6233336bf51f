/*
 * Drives the local-music panel against a real library store in a temporary folder, with fakes for
 * the folder host and the player. The host hands tracks to a controller, the panel reads rows,
 * marks and the playing file from that controller, and favourites go through the shared store. A
 * model enricher then merges station and file favourites into one model, as a frame would. Several
 * tests compare lists by identity, since an unchanged frame must get the same list and a changed
 * one a new list. Moves of favourites are queued, so the queue is flushed before the order is
 * read.
 */
#include "shell/content/local_music.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <deque>

#include "app/adapters.h"
#include "library/store.h"
#include "shell/content/enrich.h"
#include "shell/fakes_test.h"
#include "shell/library_store.h"

namespace sonavel::shell {
namespace {

namespace lm = plugins::localmusic;
using playback::State;

// Serves as host and folder opener from one folder and one track list, so a test can change
// `folder` or `tracks` without the controller being told. New tracks reach the controller at the
// next Choose.
class FolderHost final : public lm::Host, public lm::FolderOpener {
 public:
  base::Result<std::optional<std::vector<lm::Track>>> Choose() override {
    folder = "/music/a/";
    return tracks;
  }
  uint64_t Generation() override { return gen; }
  // Records the file name and sets the generation one past the caller's: a call with 1 leaves
  // `gen` at 2. The done callback is dropped, so no file comes to its end here.
  base::Error PlayAt(uint64_t g, const lm::Track& t, lm::DoneFunc) override {
    played.push_back(t.Name);
    gen = g + 1;
    return {};
  }
  std::string Folder() override { return folder; }
  base::Result<std::vector<lm::Track>> OpenFolder(const std::string& p) override {
    folder = p;
    return tracks;
  }
  std::vector<lm::Track> tracks;
  std::string folder;
  uint64_t gen = 1;
  std::vector<std::string> played;
};

// Keeps the calls as text, in order. An empty genre is recorded as "set " with its trailing space,
// which stays distinct from "clear".
class RecordingEQ final : public eqGenre {
 public:
  void SetPlayingGenre(std::string_view g) override { calls.push_back("set " + std::string(g)); }
  void ClearPlayingGenre() override { calls.push_back("clear"); }
  std::vector<std::string> calls;
};

class LocalMusicTest : public ::testing::Test {
 protected:
  void SetUp() override {
    library::Opened opened = library::Open(dir_.Path() / "library.db");
    ASSERT_FALSE(opened.err) << opened.err.Text();
    lib_ = std::shared_ptr<library::Store>(std::move(opened.store));
    // store_ and the app's library below both wrap lib_, so a favourite changed through one is
    // seen through the other.
    store_ = NewLibraryStore(lib_);
    app_ = app::App::New({testfakes::St("st_1", "One")}, std::make_shared<testfakes::FakePlayer>());
    app_->SetLibrary(std::make_shared<app::StoreLibrary>(lib_));
    // Three levels of tags: t1 has them all, t2 a title but an empty genre, t3 nothing but its
    // file name. The checks of fallback texts rest on these gaps.
    host_.tracks = {{.ID = "t1",
                     .Name = "one.mp3",
                     .Title = "One",
                     .Artist = "A",
                     .Album = "Al",
                     .Genre = "rock"},
                    {.ID = "t2", .Name = "two.mp3", .Title = "Two", .Genre = ""},
                    {.ID = "t3", .Name = "three.mp3"}};
    ctl_ = lm::NewController(host_, nullptr);
    // An error converts to true, so ASSERT_FALSE means success. Choosing here gives the controller
    // its three tracks and the folder "/music/a/" before the panel is built.
    ASSERT_FALSE(ctl_->Choose());
    lm_ = std::make_shared<localMusic>(
        localMusicEnv{.app = app_.get(),
                      .store = store_,
                      .writes = &q_,
                      .changed = [this] { ++changed_; },
                      .start =
                          [this](std::string_view name, std::function<void()> fn) {
                            // The task runs inline, so a toggle has done its work when it returns
                            // and the tests need no wait.
                            names_.emplace_back(name);
                            fn();
                          }},
        ctl_);
  }
  // Changes a copy of the model, not the app. The controller keeps its own current file, so a test
  // can make the two disagree on purpose.
  app::Model modelPlaying(const std::string& id, bool local, State st = State::kPlaying) {
    app::Model m = app_->Model();
    m.Playback.StationID = id;
    m.Playback.Local = local;
    m.Playback.State = st;
    return m;
  }

  // Members are destroyed in reverse order: lm_ before the app and the queue it points to, ctl_
  // before host_, and the folder last, after the store whose database lies in it. Keep this order
  // when adding one.
  testing::TempDir dir_;
  writeQueue q_;
  std::shared_ptr<library::Store> lib_;
  std::shared_ptr<Store> store_;
  std::unique_ptr<app::App> app_;
  FolderHost host_;
  std::shared_ptr<lm::Controller> ctl_;
  std::shared_ptr<localMusic> lm_;
  int changed_ = 0;
  std::vector<std::string> names_;
};

TEST_F(LocalMusicTest, MarksAndToggleTwice) {
  for (const auto& r : lm_->LocalRows()) EXPECT_FALSE(r.Favorite);
  lm_->ToggleLocalFavorite(1);
  auto rows = lm_->LocalRows();
  EXPECT_TRUE(rows[1].Favorite);
  EXPECT_FALSE(rows[0].Favorite);
  ASSERT_EQ(lib_->LocalFavorites().size(), 1u);
  EXPECT_EQ(lib_->LocalFavorites()[0].Dir, "/music/a/");
  lm_->ToggleLocalFavorite(1);
  EXPECT_TRUE(lib_->LocalFavorites().empty());
  EXPECT_FALSE(lm_->LocalRows()[1].Favorite);
  EXPECT_EQ(changed_, 2) << "both changes refresh the panel";
  // Adding and removing run under the same task name, and each toggle starts one task.
  EXPECT_THAT(names_, ::testing::ElementsAre("localfav.toggle", "localfav.toggle"));

  // The same name in another folder is another favourite.
  lm_->ToggleLocalFavorite(0);
  // A favourite is known by folder and file name together. The controller still has the same
  // tracks here, so the mark is lost through the folder alone.
  host_.folder = "/music/b";
  EXPECT_FALSE(lm_->LocalRows()[0].Favorite);
}

// Every frame asks for the rows: a folder of thousands of tracks is copied
// and its rows made only when what they show changed.
TEST_F(LocalMusicTest, RowsAreTheSameListUntilTheyChange) {
  auto first = lm_->LocalRows();
  ASSERT_EQ(first.size(), 3u);
  EXPECT_TRUE(lm_->LocalRows().SameAs(first)) << "a frame with nothing changed";

  // Select counts from zero, so 2 is three.mp3. The current mark is part of a row, which is why
  // moving it must give a new list.
  ASSERT_FALSE(ctl_->Select(2));
  auto selected = lm_->LocalRows();
  EXPECT_FALSE(selected.SameAs(first));
  EXPECT_FALSE(selected[0].Current);
  EXPECT_TRUE(selected[2].Current);
  EXPECT_TRUE(selected[2].Playing);
  EXPECT_TRUE(lm_->LocalRows().SameAs(selected));

  lm_->ToggleLocalFavorite(1);
  auto starred = lm_->LocalRows();
  EXPECT_FALSE(starred.SameAs(selected));
  EXPECT_TRUE(starred[1].Favorite);
  EXPECT_TRUE(lm_->LocalRows().SameAs(starred));

  // New tags for the same files.
  std::vector<lm::Track> tagged = host_.tracks;
  // ID and Name stay as they were. A favourite does not hang on the tags, so the mark on row 1
  // must outlast them.
  tagged[0].Title = "Uno";
  ASSERT_TRUE(ctl_->UpdateTracks(tagged));
  auto retagged = lm_->LocalRows();
  EXPECT_FALSE(retagged.SameAs(starred));
  EXPECT_EQ(retagged[0].Title, "Uno");
  EXPECT_TRUE(retagged[1].Favorite);

  // The same names in another folder are not its favourites.
  host_.folder = "/music/b";
  auto other = lm_->LocalRows();
  EXPECT_FALSE(other.SameAs(retagged));
  EXPECT_FALSE(other[1].Favorite);

  // New host tracks change nothing until Choose, which also puts the folder back to "/music/a/".
  host_.tracks = {{.ID = "x", .Name = "x.mp3"}};
  ASSERT_FALSE(ctl_->Choose());
  auto chosen = lm_->LocalRows();
  ASSERT_EQ(chosen.size(), 1u);
  EXPECT_EQ(chosen[0].Display, lm::Track{.Name = "x.mp3"}.Display());
}

TEST_F(LocalMusicTest, NavAndFolderNames) {
  // Row 2 is the last of three: the first flag is on, the second off. Shuffle turns the second on
  // even there. A folder with one file has neither, with shuffle still on.
  ASSERT_FALSE(ctl_->Select(2));
  EXPECT_EQ(lm_->LocalNav(), std::make_pair(true, false));
  ctl_->SetShuffle(true);
  EXPECT_EQ(lm_->LocalNav(), std::make_pair(true, true));
  host_.tracks = {{.ID = "x", .Name = "x.mp3"}};
  ASSERT_FALSE(ctl_->Choose());
  EXPECT_EQ(lm_->LocalNav(), std::make_pair(false, false));

  // The name is the last path part, with slash or backslash as the separator and one at the end
  // ignored. A text without a separator comes back whole.
  struct Case {
    std::string in, out;
  } cases[] = {{"/music/a/", "a"}, {"C:\\Music\\b\\", "b"}, {"plain", "plain"}, {"/x/y", "y"}};
  for (const Case& c : cases) EXPECT_EQ(folderName(c.in), c.out) << c.in;

  // Without a controller or an environment the panel must still answer: no navigation, no rows, no
  // playlist.
  localMusic none({}, nullptr);
  EXPECT_EQ(none.LocalNav(), std::make_pair(false, false));
  EXPECT_TRUE(none.LocalRows().empty());
  EXPECT_FALSE(none.PlaylistAvailable());
}

TEST_F(LocalMusicTest, CommonOrder) {
  app_->ToggleFavorite("st_1");
  lm_->ToggleLocalFavorite(0);
  lm_->ToggleLocalFavorite(1);
  std::string f0 = library::LocalFavoriteID("/music/a/", "one.mp3");
  std::string f1 = library::LocalFavoriteID("/music/a/", "two.mp3");
  modelEnrich enrich(nullptr, nullptr, lm_, nullptr);
  app::Model m = app_->Model();
  enrich.enrich(m);
  // Before any move the station comes first, then the files in the order they were toggled.
  EXPECT_EQ(m.FavoriteOrder.ToVector(), (std::vector<std::string>{"st_1", f0, f1}));
  lm_->MoveFavoriteBefore(f1, "st_1");
  // The move goes through q_; without the flush the next model could still show the old order.
  q_.Flush();
  m = app_->Model();
  enrich.enrich(m);
  EXPECT_EQ(m.FavoriteOrder.ToVector(), (std::vector<std::string>{f1, "st_1", f0}));
  // An unknown target sends the favourite to the end: {f1, st_1, f0} becomes {st_1, f0, f1}.
  lm_->MoveFavoriteBefore(f1, "nobody");
  q_.Flush();
  m = app_->Model();
  enrich.enrich(m);
  EXPECT_EQ(m.FavoriteOrder.ToVector().back(), f1);
  // Every frame of unchanged favourites gets the very same order, not a
  // copy of it; a change of the station favourites reads it again.
  app::Model again = app_->Model();
  enrich.enrich(again);
  EXPECT_TRUE(again.FavoriteOrder.SameAs(m.FavoriteOrder));
  app_->ToggleFavorite("st_1");
  again = app_->Model();
  enrich.enrich(again);
  // With st_1 gone, f0 stands before f1, which also confirms the whole result of the move to the
  // end.
  EXPECT_EQ(again.FavoriteOrder.ToVector(), (std::vector<std::string>{f0, f1}));
  ASSERT_EQ(m.LocalFavorites.size(), 2u);
  for (const app::LocalFavorite& f : m.LocalFavorites) {
    // Artist and title are joined for t1; t2 has no artist, so its title stands alone.
    EXPECT_EQ(f.Display, f.ID == f0 ? "A — One" : "Two");
  }
}

TEST_F(LocalMusicTest, UnchangedLocalFavouritesAreTheVerySameList) {
  lm_->ToggleLocalFavorite(0);
  lm_->ToggleLocalFavorite(1);
  const std::string f0 = library::LocalFavoriteID("/music/a/", "one.mp3");
  const std::string f1 = library::LocalFavoriteID("/music/a/", "two.mp3");
  modelEnrich enrich(nullptr, nullptr, lm_, nullptr);
  // One frame is a fresh model put through the same enricher, so a list shared by two frames was
  // kept by the enricher or the panel, not by the model.
  auto frame = [&] {
    app::Model m = app_->Model();
    enrich.enrich(m);
    return m;
  };
  // (identifier, marked as the file playing) of each.
  auto marks = [](const app::Model& m) {
    std::vector<std::pair<std::string, bool>> out;
    for (const app::LocalFavorite& l : m.LocalFavorites) out.emplace_back(l.ID, l.Current);
    return out;
  };
  using ::testing::Pair;
  using ::testing::UnorderedElementsAre;
  // The chosen folder plays its first file.
  const app::Model first = frame();
  // Choosing made t1 the current file, so f0 is marked without any Select.
  EXPECT_THAT(marks(first), UnorderedElementsAre(Pair(f0, true), Pair(f1, false)));
  EXPECT_TRUE(frame().LocalFavorites.SameAs(first.LocalFavorites)) << "a frame gets no copy";

  // Another file plays: a new list, then the same one on every frame.
  ASSERT_FALSE(ctl_->Select(1));
  const app::Model second = frame();
  EXPECT_THAT(marks(second), UnorderedElementsAre(Pair(f0, false), Pair(f1, true)));
  EXPECT_TRUE(frame().LocalFavorites.SameAs(second.LocalFavorites));

  // A favourite removed: the stored ones are read again.
  lm_->ToggleLocalFavorite(0);
  // Row 0 was a favourite, so the toggle removed it. t2 still plays, so f1 keeps its mark.
  const app::Model fewer = frame();
  EXPECT_THAT(marks(fewer), UnorderedElementsAre(Pair(f1, true)));
  EXPECT_TRUE(frame().LocalFavorites.SameAs(fewer.LocalFavorites));
}

TEST_F(LocalMusicTest, EqualizerGenreAndSyntheticStation) {
  RecordingEQ eq;
  ASSERT_FALSE(ctl_->Select(1));  // t2, no genre
  // Four frames, two calls: the equalizer hears of changes only. t2 sends its empty genre once,
  // and the switch to a station clears it once.
  lm_->syncEQLocal(modelPlaying("t2", true), eq);
  lm_->syncEQLocal(modelPlaying("t2", true), eq);
  lm_->syncEQLocal(modelPlaying("st_1", false), eq);
  lm_->syncEQLocal(modelPlaying("st_1", false), eq);
  EXPECT_EQ(eq.calls, (std::vector<std::string>{"set ", "clear"}));

  ASSERT_FALSE(ctl_->Select(0));
  // The file is presented as a station built from its tags: the track's ID, the album as the name,
  // and the genre. It exists only while the model and the controller name the same file.
  auto cur = lm_->localCurrent(modelPlaying("t1", true));
  ASSERT_TRUE(cur);
  EXPECT_EQ(cur->ID, "t1");
  EXPECT_EQ(cur->Name, "Al");
  EXPECT_EQ(cur->Genre, "rock");
  EXPECT_FALSE(lm_->localCurrent(modelPlaying("t2", true))) << "the controller moved on";

  auto rec = lm_->playingFileRecord();
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->Key, library::LocalFavoriteID("/music/a/", "one.mp3"));
  EXPECT_EQ(rec->Dir, "/music/a/");
  EXPECT_EQ(rec->Name, "one.mp3");
  ASSERT_FALSE(ctl_->Select(2));
  // t3 has no tags, so its title is taken from "three.mp3" without the extension.
  EXPECT_EQ(lm_->playingFileRecord()->Title, "three") << "the display text without a tag title";

  // Emptied so that only what PlayLastFile plays is counted.
  host_.played.clear();
  // The controller stands at t3 now, so one.mp3 can come only from the record whose key matches.
  // An unknown key plays nothing and the count stays 1.
  lm_->PlayLastFile({*rec}, rec->Key);
  EXPECT_EQ(host_.played, std::vector<std::string>{"one.mp3"});
  lm_->PlayLastFile({*rec}, "local:unknown");
  EXPECT_EQ(host_.played.size(), 1u);
}

TEST_F(LocalMusicTest, EpisodeAsCurrentStation) {
  app::Model m = app_->Model();
  // The kind decides: the enricher builds the current station from the episode, with "episode:"
  // before its key as the ID and the show, not the episode's title, as the name.
  m.Playback.Kind = playback::ContentKind::kEpisode;
  m.Playback.Episode = {.Key = "k1", .Title = "T", .Show = "The Show"};
  modelEnrich(nullptr, nullptr, lm_, nullptr).enrich(m);
  ASSERT_TRUE(m.Current);
  EXPECT_EQ(m.Current->ID, "episode:k1");
  EXPECT_EQ(m.Current->Name, "The Show");
}

}  // namespace
}  // namespace sonavel::shell
