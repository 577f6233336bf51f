/*
 * Checks the cover files and their keys, the rules for shared links and images, and the share and
 * save actions. Background work is made observable in two ways: coverFixture queues the write
 * steps until the test runs them, while the sharing and saving tests let real tasks run and wait
 * on a promise that a fake sets. The desktop tests repeat sharing and saving with a real
 * clipboard, notifier and zenity window on a private X server, and skip when a needed program or
 * the server is absent.
 */
#include "shell/nowplaying/coverfiles.h"

#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <algorithm>
#include <deque>
#include <fstream>
#include <future>

#include "base/dbus/connection.h"
#include "framework/testkit/notify_server.h"
#include "framework/testkit/xvfb.h"
#include "shell/fakes_test.h"
#include "testing/peers.h"
#include "testing/temp_dir.h"
#include "testing/xwindows.h"

namespace sonavel::shell {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;

// The size is the whole length, signature included, so png(1000) is 1000 bytes. Only the signature
// is real, which is enough because the type is told by it. Another fill gives another key with the
// same type.
std::string png(size_t size, char fill = 'x') {
  std::string b = "\x89PNG\r\n\x1a\n";
  b.resize(size, fill);
  return b;
}
std::string jpeg(size_t size, char fill = 'j') {
  std::string b = "\xff\xd8\xff\xe0";
  b.resize(size, fill);
  return b;
}
// The length is given because the literal begins with a NUL, where a plain C string would end; the
// result is 46 bytes.
std::string ico() { return std::string("\x00\x00\x01\x00\x01\x00", 6) + std::string(40, '\0'); }

unsigned modeOf(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 0777;
}

// Sorted because a directory is listed in no fixed order. Hidden names are included, so a leftover
// temporary file shows up; a missing folder gives an empty list.
std::vector<std::string> entries(const fs::path& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) out.push_back(e.path().filename());
  std::sort(out.begin(), out.end());
  return out;
}

// The cover files with steps the test runs by hand.
struct coverFixture {
  testing::TempDir cache;
  artwork::Image img;
  std::deque<std::function<void()>> steps;
  // Declared after the members its hooks use, so those exist before it and outlive it. The bg hook
  // only queues: nothing is written until runAll, which lets a test look at the state between the
  // request and the write.
  coverFiles files{{.cacheDir = [this]() -> base::Result<fs::path> { return cache.Path(); },
                    .image = [this] { return img; },
                    .bg = [this](std::function<void()> s) { steps.push_back(std::move(s)); }}};
  void runAll() {
    while (!steps.empty()) {
      auto s = std::move(steps.front());
      steps.pop_front();
      s();
    }
  }
  // Leaves Hash empty, so the key comes from the bytes and new bytes count as a new image.
  void show(std::string bytes) { img.Data = artwork::Bytes(std::move(bytes)); }
};

TEST(CoverFiles, WritesUpToEightMebibytes) {
  coverFixture f;
  f.show(png(kMaxCoverBytes));
  std::string path = f.files.Path();
  EXPECT_EQ(path, "");  // still being written
  f.runAll();
  path = f.files.Path();
  ASSERT_NE(path, "");
  EXPECT_EQ(fs::file_size(path), kMaxCoverBytes);
  EXPECT_TRUE(path.ends_with(".png"));
  EXPECT_EQ(fs::path(path).filename().string().size(), 32u + 4u);
  EXPECT_EQ(modeOf(path), 0600u);
  EXPECT_EQ(modeOf(f.cache / "share"), 0700u);

  // One byte above the limit, 8,388,609, is turned down before a step is queued, and Path doesn't
  // fall back to the file of the previous cover.
  f.show(png(kMaxCoverBytes + 1));
  EXPECT_EQ(f.files.Path(), "");
  EXPECT_TRUE(f.steps.empty());
}

TEST(CoverFiles, IconsAndUnknownBytesAreNeverWritten) {
  for (std::string bytes : {ico(), std::string("GIF89a........")}) {
    coverFixture f;
    f.show(bytes);
    EXPECT_EQ(f.files.Path(), "");
    // The bytes are refused while observing, before any step, so not even the folder is made.
    EXPECT_TRUE(f.steps.empty());
    EXPECT_FALSE(fs::exists(f.cache / "share"));
  }
}

TEST(CoverFiles, PathIsEmptyWhileANewImageIsHeldAndOneFileRemains) {
  coverFixture f;
  f.show(png(1000));
  f.files.Observe();
  f.runAll();
  const std::string first = f.files.Path();
  ASSERT_NE(first, "");
  f.show(jpeg(2000));
  EXPECT_EQ(f.files.Path(), "");  // the old file is still there, but not the wanted one
  EXPECT_TRUE(fs::exists(first));
  f.show(png(3000, 'y'));  // a burst: the jpeg is no longer wanted when its step runs
  f.files.Observe();
  // One step comes from the Path call with the jpeg, one from Observe with the second png. A
  // queued step isn't withdrawn when its cover is replaced; it has to find that out when it runs.
  ASSERT_EQ(f.steps.size(), 2u);
  // The steps must leave just the last cover, so both the first png and this stray file have to
  // go.
  fs::path stray = f.cache / "share" / ".cover-leftover";
  std::ofstream(stray) << "x";
  f.runAll();
  const std::string last = f.files.Path();
  ASSERT_NE(last, "");
  EXPECT_NE(last, first);
  EXPECT_EQ(fs::file_size(last), 3000u);
  EXPECT_THAT(entries(f.cache / "share"), ElementsAre(fs::path(last).filename().string()));
}

TEST(CoverFiles, UnmakeableFolderIsAFault) {
  testfakes::Faults faults;
  testing::TempDir dir;
  // A regular file stands where the folder is expected, so "share" can't be made beneath it, even
  // when the test runs as root.
  dir.Write("blocker", "a file where the cache folder should be");
  std::vector<std::function<void()>> steps;
  artwork::Image img;
  img.Data = artwork::Bytes(png(100));
  coverFiles files({.cacheDir = [&]() -> base::Result<fs::path> { return dir / "blocker"; },
                    .image = [&] { return img; },
                    .bg = [&](std::function<void()> s) { steps.push_back(std::move(s)); }});
  files.Observe();
  ASSERT_EQ(steps.size(), 1u);
  steps[0]();
  // The step has no caller to return an error to, so the failure shows up as a recorded fault
  // while Path stays empty.
  EXPECT_THAT(faults.TakeWhen(1), ElementsAre("share:internal"));
  EXPECT_EQ(files.Path(), "");
}

TEST(CoverFiles, CoverKey) {
  artwork::Image img;
  EXPECT_EQ(coverKey(img), "");
  img.Data = artwork::Bytes("abc");
  // These 16 digits are the first 8 of the 32 bytes of the SHA-256 of "abc". Once a hash is set it
  // takes precedence, followed by the data length, 3.
  EXPECT_EQ(coverKey(img), "ba7816bf8f01cfea");
  img.Hash = "h1";
  EXPECT_EQ(coverKey(img), "h1/3");
}

TEST(Share, URLs) {
  struct row {
    std::string link;
    bool ok;
  };
  for (const row& r : std::vector<row>{
           {"https://sonavel.example/s/st_1", true},
           {"HTTPS://sonavel.example/s/st_1", true},
           {"https://user:pw@sonavel.example/s/st_1", false},
           {"https://user@sonavel.example/s/st_1", false},
           {"https://sonavel.example/s/st 1", false},
           {"https://sonavel.example/s/st\x7f", false},
           {"https://sonavel.example/s/" + std::string(2049 - 26, 'a'), false},
           {"https://sonavel.example/s/" + std::string(2048 - 26, 'a'), true},
           {"http://sonavel.example/s/st_1", false},
           {"https:///s/st_1", false},
           {"", false},
       }) {
    auto got = shareURL(r.link);
    EXPECT_EQ(got.has_value(), r.ok) << r.link;
    if (got) {
      EXPECT_EQ(*got, r.link);
    }
  }
}

TEST(Share, Images) {
  testing::TempDir root;
  fs::path cache = root.MakeDir("cache");
  fs::path inside = root.Write("cache/share/a.png", png(100));
  root.Write("outside.png", png(100));
  // By its name this path lies in the cache folder, but it resolves to a file outside, so the
  // check has to look at the resolved path.
  fs::create_symlink(root / "outside.png", cache / "share" / "escape.png");
  fs::create_symlink(inside, root / "link.png");  // a link from outside to inside is fine
  root.Write("cache/big.png", png(kMaxCoverBytes + 1));
  root.Write("cache/max.png", png(kMaxCoverBytes));
  // The folder may itself be reached through a link; both sides have to be resolved before they
  // are compared.
  fs::create_symlink(cache, root / "cachelink");
  struct row {
    fs::path folder;
    std::string path, want;
  };
  // The wanted paths are compared as text with resolved ones, so the rows rely on the temporary
  // folder's own path holding no symbolic links. A relative path gives "" even though it names a
  // file that exists below the folder.
  for (const row& r : std::vector<row>{
           {cache, inside, inside},
           {root / "cachelink", (root / "cachelink/share/a.png").string(), inside},
           {cache, (root / "link.png").string(), inside},
           {cache, "share/a.png", ""},
           {cache, (cache / "share/escape.png").string(), ""},
           {cache, (root / "outside.png").string(), ""},
           {cache, (cache / "share").string(), ""},
           {cache, cache.string(), ""},
           {cache, (cache / "big.png").string(), ""},
           {cache, (cache / "max.png").string(), (cache / "max.png").string()},
           {cache, (cache / "missing.png").string(), ""},
           {"", inside, ""},
           {cache, "", ""},
       }) {
    EXPECT_EQ(shareImage(r.folder, r.path), r.want) << r.folder << " " << r.path;
  }
}

// The sharing hooks, recorded; post runs the UI step on the sharing task.
struct shareFixture {
  testing::TempDir cache;
  // Guards the lists while the hooks run. The test reads them without it after wait, because the
  // promise is set once the posted step has returned, which orders the hooks' work before the
  // reads.
  std::mutex mu;
  std::vector<std::string> copied, notices, sheets;
  // A promise can be set once and its future taken once, so a fixture serves a single share.
  std::promise<void> shown;
  base::Error copyErr;
  bool sheet = false;
  std::string locale = "en";
  stationSharing share{{.cacheDir = [this]() -> base::Result<fs::path> { return cache.Path(); },
                        .post =
                            [this](std::function<void()> fn) {
                              fn();
                              shown.set_value();
                            },
                        .shareSheet = [this](uint64_t, const stationShare& s) -> base::Error {
                          // The error from noShareSheet sends the share on to the clipboard, so
                          // this flag chooses which of the two paths a test takes.
                          if (!sheet) return noShareSheet(0, s);
                          std::lock_guard l(mu);
                          sheets.push_back(s.Name + "|" + s.Link + "|" + s.Text + "|" + s.Image);
                          return {};
                        },
                        .copyText = [this](const std::string& t) -> base::Error {
                          std::lock_guard l(mu);
                          if (copyErr) return copyErr;
                          copied.push_back(t);
                          return {};
                        },
                        .notice =
                            [this](const std::string& title, const std::string& body) {
                              std::lock_guard l(mu);
                              notices.push_back(title + "|" + body);
                            },
                        .locale = [this] { return locale; }}};
  void wait() { shown.get_future().get(); }
};

TEST(Share, StationGoesToTheClipboardWithANotice) {
  struct row {
    std::string name, locale, text, notice;
  };
  const std::string link = "https://sonavel.example/s/st_1";
  // The name is trimmed and goes on its own line above the link; without a name the text is the
  // link alone and the notice has an empty body. The language part of the locale picks the title,
  // and French, which has no translation, gets the English one.
  for (const row& r : std::vector<row>{
           {" Jazz FM ", "en_US", "Jazz FM\n" + link, "Station link copied|Jazz FM"},
           {"", "en_US", link, "Station link copied|"},
           {"Радио", "ru_RU", "Радио\n" + link, "Ссылка на станцию скопирована|Радио"},
           {"Jazz FM", "ko_KR", "Jazz FM\n" + link, "방송국 링크를 복사했습니다|Jazz FM"},
           {"Jazz FM", "zh_CN", "Jazz FM\n" + link, "已复制电台链接|Jazz FM"},
           {"Jazz FM", "fr_FR", "Jazz FM\n" + link, "Station link copied|Jazz FM"},
       }) {
    shareFixture f;
    f.locale = r.locale;
    f.share.ShareStation(r.name, link, "");
    f.wait();
    EXPECT_THAT(f.copied, ElementsAre(r.text));
    EXPECT_THAT(f.notices, ElementsAre(r.notice));
  }
}

TEST(Share, RefusedLinkDoesNothingAndAFailedCopyShowsNothing) {
  {
    shareFixture f;
    // There is no wait here: post is not called for a refused link, so the future would never be
    // ready.
    f.share.ShareStation("Jazz", "http://sonavel.example/s/st_1", "");
    EXPECT_TRUE(f.copied.empty());  // refused before any task starts
  }
  testfakes::Faults faults;
  shareFixture f;
  f.copyErr = base::Error::New("clipboard: no display");
  f.share.ShareStation("Jazz", "https://sonavel.example/s/st_1", "");
  // The UI step still runs when the copy fails, so wait returns. The failure ends as a fault, and
  // no notice claims a copy that didn't happen.
  f.wait();
  EXPECT_THAT(faults.TakeWhen(1), ElementsAre("share:internal"));
  EXPECT_TRUE(f.notices.empty());
}

TEST(Share, SheetGetsTheCheckedImage) {
  shareFixture f;
  f.sheet = true;
  fs::path img = f.cache.Write("share/c.png", png(50));
  f.share.ShareStation("Jazz", "https://sonavel.example/s/st_1", img.string());
  f.wait();
  EXPECT_THAT(f.sheets, ElementsAre("Jazz|https://sonavel.example/s/st_1|Jazz\n"
                                    "https://sonavel.example/s/st_1|" +
                                    fs::canonical(img).string()));
  EXPECT_TRUE(f.copied.empty());
}

// Answers the save dialog with a fixed path; tells when the saving task
// let go of it.
class pickedPath final : public framework::dialogs::Dialogs {
 public:
  pickedPath(std::string path, std::promise<void>* gone, std::string* asked = nullptr)
      : path_(std::move(path)), gone_(gone), asked_(asked) {}
  // Runs when the last owner lets go. The tests hand their only reference to saveTrackCover, so
  // the promise tells that the task is done with the dialogs, whether or not it opened one.
  ~pickedPath() override { gone_->set_value(); }
  base::Result<int> Message(const framework::dialogs::MessageBox&) override { return 0; }
  base::Result<std::vector<std::string>> OpenFiles(
      const framework::dialogs::OpenOptions&) override {
    return std::vector<std::string>{};
  }
  base::Result<std::string> SaveFile(const framework::dialogs::SaveOptions& o) override {
    if (asked_ != nullptr)
      *asked_ =
          o.suggestedName + ":" + o.filters.at(0).name + ":" + o.filters.at(0).extensions.at(0);
    return path_;
  }

 private:
  std::string path_;
  std::promise<void>* gone_;
  std::string* asked_;
};

TEST(SaveCover, WritesTheChosenFileOrNothing) {
  testing::TempDir dir;
  {
    // The dialogs set this from the task through a bare pointer, so the block must not be left
    // before the wait below has returned.
    std::promise<void> gone;
    std::string asked;
    saveTrackCover(std::make_shared<pickedPath>((dir / "cover.jpg").string(), &gone, &asked),
                   jpeg(500));
    gone.get_future().get();
    EXPECT_EQ(asked, "cover.jpg:Image:jpg");
    EXPECT_EQ(dir.Read("cover.jpg"), jpeg(500));
    EXPECT_EQ(modeOf(dir / "cover.jpg"), 0600u);
  }
  {
    std::promise<void> gone;
    saveTrackCover(std::make_shared<pickedPath>("", &gone), png(500));  // cancelled
    gone.get_future().get();
    EXPECT_THAT(entries(dir.Path()), ElementsAre("cover.jpg"));
  }
  {
    std::promise<void> gone;
    saveTrackCover(std::make_shared<pickedPath>((dir / "x.ico").string(), &gone), ico());
    gone.get_future().get();  // not an image to save: no dialog at all
    EXPECT_FALSE(fs::exists(dir / "x.ico"));
  }
}

}  // namespace
}  // namespace sonavel::shell

namespace sonavel::shell {
namespace {

// The real clipboard on a private X server read back by xclip, and the
// notice on a recording notification server of a private session bus.
TEST(ShareDesktop, ClipboardAndNotice) {
  SONAVEL_SKIP_UNLESS_PROGRAM("xclip");
  SONAVEL_SKIP_UNLESS_PROGRAM("dbus-daemon");
  auto x = framework::testkit::Xvfb::Start({.width = 320, .height = 240});
  if (!x) GTEST_SKIP() << x.error().Text();
  auto clip = framework::clipboard::NewX11Clipboard({.display = x->Display()});
  ASSERT_TRUE(clip) << clip.error().Text();
  std::shared_ptr<framework::clipboard::Clipboard> c = std::move(*clip);
  auto bus = testing::DbusSession::Start();
  ASSERT_TRUE(bus) << bus.error().Text();
  auto conn = base::dbus::Connection::OpenAddress(bus->Address());
  ASSERT_TRUE(conn) << conn.error().Text();
  auto srv = framework::testkit::NotificationServer::Start(bus->Address());
  ASSERT_TRUE(srv) << srv.error().Text();
  auto n = framework::notify::NewDesktopNotifier({.bus = &*conn});
  ASSERT_TRUE(n) << n.error().Text();
  std::shared_ptr<framework::notify::Notifier> notifier = std::move(*n);

  struct row {
    std::string name, locale, clipboard, title;
  };
  const std::string link = "https://sonavel.example/s/st_7";
  size_t seen = 0;
  for (const row& r : std::vector<row>{
           {"Jazz FM", "en_US", "Jazz FM\n" + link, "Station link copied"},
           {"", "ru_RU", link, "Ссылка на станцию скопирована"},
       }) {
    std::promise<void> shown;
    // With no cacheDir and no shareSheet, the share carries no image and goes to the clipboard.
    // The hooks refer to locals of this iteration, so the wait below must come before its end.
    stationSharing share({.post =
                              [&](std::function<void()> fn) {
                                fn();
                                shown.set_value();
                              },
                          .copyText = copyTextVia(c),
                          .notice = shareNoticeVia(notifier),
                          .locale = [&] { return r.locale; }});
    share.ShareStation(r.name, link, "");
    shown.get_future().get();
    // xclip is a separate process, so this reads what another program on the display would paste,
    // not the clipboard object's own memory.
    auto out = testing::RunProgram(
        {.argv = {"xclip", "-o", "-selection", "clipboard"}, .env = {{"DISPLAY", x->Display()}}});
    ASSERT_TRUE(out) << out.error().Text();
    EXPECT_EQ(out->out, r.clipboard);
    std::vector<base::dbus::Message> notes;
    for (const auto& m : (*srv)->Calls())
      if (m.member == "Notify") notes.push_back(m);
    ASSERT_EQ(notes.size(), seen + 1);
    // The arguments of Notify run: application name, replaced id, icon, title, body. Hence 3 and 4
    // here, and 1 for the id below.
    EXPECT_EQ(notes.back().args[3].AsString(), r.title);
    EXPECT_EQ(notes.back().args[4].AsString(), r.name);
    if (seen > 0) {
      // The same identifier replaces the earlier notice.
      EXPECT_NE(notes.back().args[1].AsUint(), 0u);
    }
    ++seen;
  }
}

}  // namespace
}  // namespace sonavel::shell

namespace sonavel::shell {
namespace {

// The real dialogs, reporting when the save task let go of them.
class watchedDialogs final : public framework::dialogs::Dialogs {
 public:
  watchedDialogs(std::unique_ptr<framework::dialogs::Dialogs> d, std::promise<void>* gone)
      : d_(std::move(d)), gone_(gone) {}
  ~watchedDialogs() override { gone_->set_value(); }
  base::Result<int> Message(const framework::dialogs::MessageBox& m) override {
    return d_->Message(m);
  }
  base::Result<std::vector<std::string>> OpenFiles(
      const framework::dialogs::OpenOptions& o) override {
    return d_->OpenFiles(o);
  }
  base::Result<std::string> SaveFile(const framework::dialogs::SaveOptions& o) override {
    return d_->SaveFile(o);
  }

 private:
  std::unique_ptr<framework::dialogs::Dialogs> d_;
  std::promise<void>* gone_;
};

// The save dialog is zenity's own window on a private X server, answered
// with xdotool: Return takes the suggested name in zenity's folder, Escape
// cancels.
TEST(SaveCoverDesktop, ZenityWindowSavesTheSuggestedNameOrNothing) {
  SONAVEL_SKIP_UNLESS_PROGRAM("zenity");
  SONAVEL_SKIP_UNLESS_PROGRAM("xdotool");
  auto x = framework::testkit::Xvfb::Start({.width = 800, .height = 600});
  if (!x) GTEST_SKIP() << x.error().Text();
  testing::TempDir dir;
  // A folder of its own keeps the wrapper script out of the listings checked below.
  ASSERT_TRUE(fs::create_directory(dir / "out"));
  // zenity with the private display, working in the folder the dialog opens.
  const std::string wrapper =
      dir.Write("zenity", "#!/bin/sh\ncd '" + (dir / "out").string() +
                              "' || exit 5\nexec env DISPLAY=" + x->Display() + " HOME='" +
                              dir.Path().string() +
                              "' NO_AT_BRIDGE=1 GSETTINGS_BACKEND=memory zenity \"$@\"\n");
  // The script must be executable to be started in zenity's place; its exec then lets zenity take
  // over the shell's process.
  fs::permissions(wrapper, fs::perms::owner_all);
  // zenity's window, looked up anew when the one found was replaced before
  // it took the keyboard.
  auto answer = [&](const std::string& key) {
    auto zenity = [&] {
      auto found =
          testing::XdoSearch(x->Display(), {"--sync", "--onlyvisible", "--class", "zenity"});
      EXPECT_TRUE(found) << found.error().Text();
      return found && !found->empty() ? found->front() : std::string();
    };
    auto focused = testing::XdoOnWindow(x->Display(), zenity, [](const std::string& id) {
      return std::vector<std::string>{"windowfocus", "--sync", id};
    });
    ASSERT_TRUE(focused) << focused.error().Text();
    ASSERT_EQ(focused->exitCode, 0) << focused->err;
    // The key goes to whichever window has the focus, so the focusing above has to succeed first.
    auto r = testing::Xdo(x->Display(), {"key", key});
    ASSERT_TRUE(r) << r.error().Text();
    ASSERT_EQ(r->exitCode, 0) << r->err;
  };
  auto save = [&](std::string bytes, const std::string& key) {
    std::promise<void> gone;
    auto dialogs = std::make_shared<watchedDialogs>(
        framework::dialogs::NewDesktopDialogs({.zenity = wrapper}), &gone);
    // The pointer is moved so that the task becomes the only owner. A reference kept here would
    // hold the destructor back, and the wait below would never end.
    saveTrackCover(std::move(dialogs), bytes);
    answer(key);
    gone.get_future().get();
  };

  save(jpeg(4096), "Return");
  EXPECT_THAT(entries(dir / "out"), ElementsAre("cover.jpg"));
  EXPECT_EQ(dir.Read("out/cover.jpg"), jpeg(4096));
  EXPECT_EQ(modeOf(dir / "out" / "cover.jpg"), 0600u);

  // A png this time, so a file written in spite of Escape wouldn't be mistaken for the cover.jpg
  // already there.
  save(png(2048), "Escape");
  EXPECT_THAT(entries(dir / "out"), ElementsAre("cover.jpg"))
      << "a cancelled dialog writes nothing";
}

}  // namespace
}  // namespace sonavel::shell
