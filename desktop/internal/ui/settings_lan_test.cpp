// The LAN settings pages on the headless harness with a recording command
// object: the work queue, the text-field protocol, the client page, the
// drafts and widgets of the server page, connection files, and the texts.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <set>
#include <thread>

#include "framework/testkit/harness.h"
#include "ui/palette.h"
#include "ui/settings.h"
#include "ui/settings_lan.h"
#include "ui/settings_lan_fakes.h"
#include "ui/settings_lan_strings.h"

namespace sonavel::ui {
namespace {

namespace testkit = framework::testkit;
namespace key = framework::ui::key;
using lantest::recCmds;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

const strs& En() { return stringsFor("en"); }
const strs& Ru() { return stringsFor("ru"); }
const strs& Ko() { return stringsFor("ko"); }

// A view over the recording commands, drawn into a harness.
struct rig {
  // Declared before v, which keeps a pointer to it and reads the model through it. Members are
  // destroyed in reverse order, so the commands outlive the view.
  recCmds cmds;
  // The model comes through a callback, so a test that calls SetModel sees the change at the next
  // frame without building the page again.
  lanSettingsView v{[this] { return cmds.Model(); }, &cmds};
  testkit::Harness h{{.size = {520, 2400}}};
  // Atomic, so the redraw hook can count from the queue's worker thread while the test thread
  // reads.
  std::atomic<int> redraws = 0;
  rig() {
    v.redraw = [this] { ++redraws; };
  }
  // Queued actions may still use cmds and the redraw counter. The counter is declared after v and
  // dies before it, so the queue must be idle before the members are destroyed. A test that holds
  // saves must release them, or this wait does not end.
  ~rig() { v.waitIdle(); }
  // Installs the page builder once; later frames run the same lambda over the present model and
  // view state. The flag is captured by value because the builder outlives this call.
  void page(bool server) {
    h.Build([this, server](tk::Ctx& c) {
      const strs& s = stringsFor(c.Language());
      const Palette pal = BasePalette(false);
      const lanPage f{c, s, pal, 1};
      c.Column("page").Gap(8).Children([&] {
        if (server)
          v.serverBody(f);
        else
          v.client(f);
      });
    });
  }
  // Lets the queued work finish and draws the result.
  void settle() {
    // The wait comes first, so the frame shows what the finished actions left behind, such as a
    // stored error. Drawn the other way round, the frame could miss it.
    v.waitIdle();
    h.Frame();
  }
  // Reads the view's own text for the field, which can differ from the model's while an edit is
  // open or was refused.
  std::string text(const std::string& k) { return v.fields[k].val; }
  // The click moves the focus, as the typed keys go to the focused element. The text is added to
  // what the field holds and does not replace it: "1" typed into "20000" gives "200001".
  void typeInto(std::string_view field, std::string_view text) {
    h.Click("lan-in-" + std::string(field));
    h.Type(text);
  }
};

// ---- texts ----

TEST(LANSettingsTexts, EveryRowAndFallback) {
  // A function pointer lets one table cover the lookups that share this signature. lanErrorText
  // takes an error instead of a code and has its own test below.
  struct row {
    std::string (*fn)(const strs&, std::string_view);
    std::string code, en, ru;
  };
  // Beside plain hits, the rows try near misses: an empty code, a capital letter, a leading space
  // and a trailing line break. They must reach the fallback, which shows that codes are neither
  // trimmed nor folded to one case.
  const row rows[] = {
      {lanConnectErrorText, "no-server", "No server was found on the network.",
       "Сервер в сети не найден."},
      {lanConnectErrorText, "http-not-allowed",
       "The address uses plain HTTP. Turn on “Allow plain HTTP” first.",
       "Адрес использует обычный HTTP. Сначала включите «Разрешить обычный HTTP»."},
      {lanConnectErrorText, "", "The connection test failed.", "Проверка соединения не удалась."},
      {lanConnectErrorText, "Unreachable", "The connection test failed.",
       "Проверка соединения не удалась."},
      {lanConnectErrorText, " unreachable", "The connection test failed.",
       "Проверка соединения не удалась."},
      {lanIndexText, "rebuilding", "Index rebuilding", "Индекс обновляется"},
      {lanIndexText, "", "Index state unknown", "Состояние индекса неизвестно"},
      {lanServerStatusError, "wide-folder",
       "The server did not start: a music folder or an extra allowed folder is too wide. Change it "
       "in the Library tab.",
       "Сервер не запустился: музыкальная или дополнительная разрешённая папка слишком широкая. "
       "Измените её на вкладке «Библиотека»."},
      {lanServerStatusError, "start", "The server did not start.", "Сервер не запустился."},
      {lanServerStatusError, "", "The server did not start.", "Сервер не запустился."},
      {lanSaveErrorText, "config",
       "The server refused the settings. Check the paths and the channels.",
       "Сервер отклонил настройки. Проверьте пути и каналы."},
      {lanSaveErrorText, "tls\n", "The change was not saved.", "Изменение не сохранено."},
      {lanMPDErrorText, "not-found", "The file was not found.", "Файл не найден."},
      {lanMPDErrorText, "", "The file could not be read.", "Файл не удалось прочитать."},
      {lanIndexCodeText, "no-songs", "No song of the database is in the music folders.",
       "Ни одна песня из базы данных не лежит в папках с музыкой."},
      {lanIndexCodeText, "Roots",
       "The MPD database cannot be read. The last good index stays in use.",
       "База данных MPD не читается. Остаётся последний рабочий индекс."},
      {lanIndexCodeText, "", "The MPD database cannot be read. The last good index stays in use.",
       "База данных MPD не читается. Остаётся последний рабочий индекс."},
  };
  // The code is printed on failure, since a failed comparison in a loop would not tell which row
  // it came from.
  for (const row& r : rows) {
    EXPECT_EQ(r.fn(En(), r.code), r.en) << r.code;
    EXPECT_EQ(r.fn(Ru(), r.code), r.ru) << r.code;
  }
  // Korean comes from the maps; an unknown language reads English.
  EXPECT_NE(lanIndexText(Ko(), "ready"), "Index ready");
  // A changed copy keeps the English table and alters just the language tag, so the shared strings
  // that other tests read stay as they are.
  strs other = En();
  other.lang = "xx";
  EXPECT_EQ(lanIndexText(other, "ready"), "Index ready");
}

TEST(LANSettingsTexts, ErrorsByIdentityAlsoWrapped) {
  struct row {
    base::Error err;
    std::string en;
  };
  // Three kinds of error meet here. Known ones give their own sentence, also when Errorf wraps
  // them in more text. ErrFingerprintChanged has no sentence and gets the fallback. The last row
  // is made from text alone, so it has no known identity and gets the fallback however familiar
  // its wording is.
  const row rows[] = {
      {app::ErrLANSettingLocked, "Your administrator set this value. You cannot change it."},
      {app::ErrLANValueNotValid, "The value is not valid."},
      {base::Errorf("lan: store token: {}", base::Error(app::ErrSecretStoreUnavailable)),
       "The system secret store is not available. Nothing was saved."},
      {app::ErrNoFingerprintToAccept, "No certificate waits for trust. Test the connection again."},
      {app::ErrLANServerUnavailable, "Server mode is not available in this build."},
      {app::ErrFileNotWritten, "The file was not written. Check the folder and try again."},
      {app::ErrConnectionFileNotValid,
       "This is not a valid Sonavel connection file. Nothing changed."},
      {app::ErrLANPolicyLocksServer,
       "Your administrator set the server. Sonavel did not import the file."},
      {app::ErrLANPolicyLocksToken,
       "Your administrator set the access token. Sonavel did not import the file of another "
       "server."},
      {app::ErrNoFingerprintForFile,
       "Trust the server certificate first. The file needs its fingerprint."},
      {app::ErrNoAccessTokenToExport, "No access token is saved."},
      {app::ErrFingerprintChanged, "The change failed."},
      {base::Error::New("app: LAN setting value not valid"), "The change failed."},
  };
  for (const row& r : rows) EXPECT_EQ(lanErrorText(En(), r.err), r.en) << r.err.Text();
  EXPECT_EQ(lanErrorText(Ru(), app::ErrLANValueNotValid), "Значение недопустимо.");
}

TEST(LANSettingsTexts, ClientCounts) {
  struct row {
    const strs* s;
    int64_t c, st;
    std::string want;
  };
  strs other = En();
  other.lang = "xx";
  // Russian chooses the form by the last digits. 21 and 101 end in 1 and take "клиент", but 11 and
  // 111 take the many form; 22 takes "клиента", while 12 and 5 take "потоков". Negative counts are
  // expected in the many form too. The made-up language has no plural rule, so the plain template
  // gives "1 streams".
  const row rows[] = {
      {&En(), 1, 0, "1 client, 0 streams"},    {&En(), 2, 1, "2 clients, 1 stream"},
      {&Ru(), 21, 3, "21 клиент, 3 потока"},   {&Ru(), 11, 12, "11 клиентов, 12 потоков"},
      {&Ru(), 22, 5, "22 клиента, 5 потоков"}, {&Ru(), 101, 111, "101 клиент, 111 потоков"},
      {&Ru(), 0, 0, "0 клиентов, 0 потоков"},  {&Ru(), -1, -2, "-1 клиентов, -2 потоков"},
      {&other, 3, 1, "3 clients, 1 streams"},
  };
  for (const row& r : rows) EXPECT_EQ(lanClientsText(*r.s, r.c, r.st), r.want);
  // The Korean wording is left open: the test asks that the number is filled in and that the
  // English noun is gone.
  EXPECT_THAT(lanClientsText(Ko(), 3, 1), HasSubstr("3"));
  EXPECT_THAT(lanClientsText(Ko(), 3, 1), Not(HasSubstr("clients")));
}

// ---- plain functions ----

TEST(LANSettingsRules, PlainHTTPAndExport) {
  for (auto [addr, want] :
       std::vector<std::pair<std::string, bool>>{{"  HTTP://music.local:8080 ", true},
                                                 {"http://x", true},
                                                 {"https://x", false},
                                                 {"http:/x", false},
                                                 {"http:/", false},
                                                 {"", false}}) {
    EXPECT_EQ(lanServerIsHTTP(addr), want) << addr;
  }
  struct row {
    std::string server;
    bool allow;
    std::string pin;
    bool want;
  };
  // A blank server cannot be exported. A plain HTTP address needs the HTTP switch and no pin,
  // while another address needs a pin whatever the switch says: "h:8443" with the switch on and no
  // pin is refused, and with the switch off and a pin it is accepted.
  for (const row& r : {row{"", true, "ab", false}, row{"   ", true, "ab", false},
                       row{"http://h:1", false, "ab", false}, row{"http://h:1", true, "", true},
                       row{"h:8443", true, "", false}, row{"h:8443", false, "ab", true}}) {
    app::LANClientSettings c;
    c.Server = r.server;
    c.AllowHTTP = r.allow;
    c.Pin = r.pin;
    EXPECT_EQ(lanClientExportable(c), r.want) << r.server << " " << r.allow << " " << r.pin;
  }
  app::LANClientSettings c;
  c.Server = "  HTTP://h:8080";
  EXPECT_FALSE(lanHTTPInUse(c));
  c.AllowHTTP = true;
  EXPECT_TRUE(lanHTTPInUse(c));
  c = {};
  c.Server = "h:8443";
  c.Test.Reachable = true;
  EXPECT_TRUE(lanHTTPInUse(c));
  c.Test.Encrypted = true;
  EXPECT_FALSE(lanHTTPInUse(c));
  EXPECT_EQ(lanSourceText(En(), "mdns"), "mDNS");
  EXPECT_EQ(lanSourceText(En(), "settings"), "Your address");
  EXPECT_EQ(lanSourceText(En(), "other"), "");
  EXPECT_EQ(lanSourceText(En(), ""), "");
}

TEST(LANSettingsRules, QRBitmap) {
  // Modules lie row by row, so index 0 is the top left one and index 440 the bottom right one of a
  // 21 by 21 code.
  std::vector<bool> dark(21 * 21, false);
  dark[0] = true;            // top-left module
  dark[21 * 21 - 1] = true;  // bottom-right module
  Bitmap b = lanQRBitmap(21, dark);
  // A border of 4 light modules goes on both sides: 21 + 4 + 4 = 29, with one pixel for a module.
  // Module (0, 0) therefore lands on pixel (4, 4) and module (20, 20) on (24, 24), and the pixels
  // just outside those corners must stay white.
  ASSERT_EQ(b.Width(), 29);
  ASSERT_EQ(b.Height(), 29);
  auto grey = [&](int x, int y) { return b.Pixel(x, y).r; };
  EXPECT_EQ(grey(0, 0), 255);
  EXPECT_EQ(grey(3, 3), 255);
  EXPECT_EQ(grey(4, 4), 0);
  EXPECT_EQ(grey(5, 4), 255);
  EXPECT_EQ(grey(24, 24), 0);
  EXPECT_EQ(grey(25, 25), 255);
  // The drawn side is a whole multiple of the bitmap's, so modules keep sharp and equal edges: 232
  // is 29 times 8, and 555 is 185 times 3.
  EXPECT_EQ(lanQRSide(21), 232);
  EXPECT_EQ(lanQRSide(177), 555);
  EXPECT_EQ(lanQRBitmap(177, std::vector<bool>(177 * 177)).Width(), 185);
}

TEST(LANSettingsRules, ListensOnAll) {
  for (auto [a, want] : std::vector<std::pair<std::string, bool>>{{"[::]:8443", true},
                                                                  {":8443", true},
                                                                  {"0.0.0.0:8443", true},
                                                                  {"", true},
                                                                  {"[::]", true},
                                                                  {"  ", true},
                                                                  {"192.168.1.5:8443", false},
                                                                  {"[::1]:8443", false},
                                                                  {"localhost:8443", false},
                                                                  {"127.0.0.1:0", false}}) {
    EXPECT_EQ(lanListensOnAll(a), want) << a;
  }
}

TEST(LANSettingsRules, BroadFolder) {
  struct row {
    std::string path, home;
    bool want;
  };
  // Drive roots, "/", "~" and the parent of home folders are wide, whatever their letter case,
  // outer spaces or final slash. With no home given, a folder directly under Users is wide by its
  // shape; with a home given, "/Users/anna" is not, since it is not that home. Folders inside a
  // home are narrow enough.
  for (const row& r :
       {row{"/home/anna", "/home/anna/", true}, row{"/home/anna/Music", "/home/anna", false},
        row{"/HOME", "", true}, row{"/mnt/media", "", false}, row{"C:\\Users\\anna", "", true},
        row{"/home/anna/x", "", false}, row{"/Users/anna", "/home/anna", false},
        row{"/", "/home/anna", true}, row{"~", "", true}, row{"C:", "", true},
        row{" C:/ ", "", true}, row{"/home", "/home/anna", true}}) {
    EXPECT_EQ(lanBroadFolder(r.path, r.home), r.want) << r.path << " home " << r.home;
  }
  // The escaped literal is the text a\b\// with a space on both sides. Spaces go, backslashes
  // become slashes and the slashes at the end are cut.
  EXPECT_EQ(lanCleanPath(" a\\b\\// "), "a/b");
}

TEST(LANSettingsRules, ParseInt) {
  struct row {
    std::string text;
    int64_t n;
    bool ok;
  };
  // The limits 1 and 100 are both inside the range: "100" passes and "0" does not. One leading
  // plus sign is accepted, but a fraction, an exponent, an inner space or "+-1" is refused. The
  // 20-digit number does not fit into int64_t and must be refused too, not wrapped round.
  for (const row& r :
       {row{" 42 ", 42, true}, row{"4.2", 0, false}, row{"100", 100, true}, row{"0", 0, false},
        row{"+7", 7, true}, row{"4 2", 0, false}, row{"1e2", 0, false}, row{"", 0, false},
        row{"+-1", 0, false}, row{"99999999999999999999", 0, false}}) {
    auto [n, ok] = lanParseInt(r.text, 1, 100);
    EXPECT_EQ(ok, r.ok) << r.text;
    // After a refusal the number has no agreed value, so it is compared for accepted texts alone.
    if (r.ok) {
      EXPECT_EQ(n, r.n) << r.text;
    }
  }
}

TEST(LANSettingsRules, ChannelIDs) {
  auto chans = [](std::vector<std::string> ids) {
    std::vector<app::LANServerChannel> out;
    for (auto& id : ids) out.push_back({.ID = id});
    return out;
  };
  // The lengths probe the limit of 32 characters, which is "ch_" plus 29. When "ch_" + a29 is
  // taken, the name is cut to 27 to make room for "-2", so the ID stays at 32.
  const std::string a40(40, 'a'), a29(29, 'a'), a27(27, 'a');
  struct row {
    std::string name;
    std::vector<std::string> taken;
    std::string want;
  };
  // Letters become lower case, and a run of other characters becomes one hyphen: the "é" and the
  // space in "Café del" give "caf-del". A name that leaves nothing, such as "Джаз", becomes
  // "channel". The suffix counts up from 2 until the ID is free. In the last row the cut at 29
  // would end in a hyphen, so that goes too and 28 letters stay.
  for (const row& r :
       {row{"Jazz & Blues!", {}, "ch_jazz-blues"}, row{"Top 40 Hits", {}, "ch_top-40-hits"},
        row{"Café del Mar", {}, "ch_caf-del-mar"}, row{"Джаз", {}, "ch_channel"},
        row{"Джаз", {"ch_channel"}, "ch_channel-2"}, row{"Jazz", {"ch_jazz"}, "ch_jazz-2"},
        row{"Jazz", {"ch_jazz", "ch_jazz-2"}, "ch_jazz-3"}, row{a40, {}, "ch_" + a29},
        row{a40, {"ch_" + a29}, "ch_" + a27 + "-2"},
        row{std::string(28, 'b') + " c", {}, "ch_" + std::string(28, 'b')}}) {
    EXPECT_EQ(lanChannelID(r.name, chans(r.taken)), r.want) << r.name;
  }
  app::LANServerChannel ch{.Mode = "schedule"};
  EXPECT_EQ(channelSummary(En(), ch), "Search:  · Schedule");
  ch.Playlist = "a.m3u";
  ch.Mode = "icy";
  EXPECT_EQ(channelSummary(En(), ch), "Playlist: a.m3u · ICY relay");
}

// ---- the work queue ----

TEST(LANSettingsQueue, RunsInOrderOnOneWorker) {
  recCmds cmds;
  lanSettingsView v([&] { return cmds.Model(); }, &cmds);
  // "started" shows that the first action is running, and "go" keeps it there, so the next two are
  // surely queued behind it and not run at once.
  std::latch started(1), go(1);
  std::mutex m;
  std::vector<int> order;
  std::set<std::thread::id> threads;
  // Runs on the worker thread, so the mutex guards both containers. The test thread reads them
  // after waitIdle, when no action is left to write.
  auto note = [&](int i) {
    std::lock_guard lk(m);
    order.push_back(i);
    threads.insert(std::this_thread::get_id());
  };
  v.run("", [&] {
    note(1);
    started.count_down();
    go.wait();
    return base::Error{};
  });
  started.wait();
  v.run("", [&] {
    note(2);
    return base::Error{};
  });
  v.run("", [&] {
    note(3);
    return base::Error{app::ErrLANValueNotValid};  // empty key: dropped
  });
  // The first action still waits for "go", so the queue has to report pending work at this point,
  // whatever the timing.
  EXPECT_TRUE(v.pending());
  go.count_down();
  v.waitIdle();
  // The three actions ran in the order of their run calls and on a single thread. The view's code
  // relies on this: a later save may build on the result of an earlier one.
  EXPECT_FALSE(v.pending());
  EXPECT_THAT(order, ElementsAre(1, 2, 3));
  EXPECT_EQ(threads.size(), 1u);
  EXPECT_TRUE(v.errs.empty());
}

TEST(LANSettingsQueue, HandOffLosesNothing) {
  recCmds cmds;
  lanSettingsView v([&] { return cmds.Model(); }, &cmds);
  // Two threads queue 1000 tiny actions apiece, so the queue runs dry again and again while new
  // work arrives. If an action were lost at such a moment, the count would end below 2000 or the
  // wait would not return.
  std::atomic<int> ran = 0;
  constexpr int kActions = 2000;
  std::thread other([&] {
    for (int i = 0; i < kActions / 2; ++i)
      v.run("", [&] {
        ++ran;
        return base::Error{};
      });
  });
  for (int i = 0; i < kActions / 2; ++i)
    v.run("", [&] {
      ++ran;
      return base::Error{};
    });
  // The join must come before waitIdle. Otherwise the queue could be idle for a moment while the
  // other thread still has actions to add.
  other.join();
  v.waitIdle();
  EXPECT_EQ(ran.load(), kActions);
  EXPECT_FALSE(v.pending());
}

TEST(LANSettingsQueue, KeptErrorsFollowTheLastActionOfTheirKey) {
  rig r;
  // From here on the command refuses with this error. The view stores it under the key "server",
  // and the page shows it as the element "server-err" next to the text that the user typed.
  r.cmds.Fail("SetLANServer", &app::ErrLANValueNotValid);
  r.page(false);
  r.typeInto("server", "bad host");
  r.h.PressKey(key::Enter);
  r.settle();
  EXPECT_EQ(r.h.Find("server-err").Label(), "The value is not valid.");
  EXPECT_EQ(r.text("server"), "bad host");
}

TEST(LANSettingsQueue, KeptErrorGoesWhenTheKeySucceeds) {
  rig r;
  r.cmds.Fail("SetLANServer", &app::ErrLANValueNotValid);
  r.page(false);
  r.typeInto("server", "bad");
  r.h.PressKey(key::Enter);
  r.settle();
  ASSERT_TRUE(r.h.Find("server-err").Exists());
  // A null error lets the command succeed again.
  r.cmds.Fail("SetLANServer", nullptr);
  // The text has to change before Enter sends it again, because a refused text is not sent twice.
  // "bad" becomes "ba", and the two recorded calls show both attempts.
  r.h.PressKey(key::Backspace);
  r.h.PressKey(key::Enter);
  r.settle();
  EXPECT_FALSE(r.h.Find("server-err").Exists());
  EXPECT_THAT(r.cmds.Calls(), ElementsAre("SetLANServer bad", "SetLANServer ba"));
  EXPECT_GT(r.redraws.load(), 0);
}

// ---- the text-field protocol ----

TEST(LANSettingsFields, PlainFieldCommits) {
  rig r;
  app::LANSettings m;
  m.Client.Server = "a.local:8443";
  r.cmds.SetModel(m);
  r.page(false);
  EXPECT_EQ(r.text("server"), "a.local:8443");
  // Enter with the model's text commits nothing.
  r.h.Click("lan-in-server");
  r.h.PressKey(key::Enter);
  r.settle();
  EXPECT_THAT(r.cmds.Take(), IsEmpty());
  // A rejected text is committed once, kept, and again after a change.
  r.cmds.Fail("SetLANServer", &app::ErrLANValueNotValid);
  r.h.Type("x");
  // Enter is pressed twice on the same refused text and one call is expected, so holding the key
  // down does not flood the queue with the same request.
  r.h.PressKey(key::Enter);
  r.h.PressKey(key::Enter);
  r.settle();
  EXPECT_THAT(r.cmds.Take(), ElementsAre("SetLANServer a.local:8443x"));
  r.h.Click("lan-test");  // leave the field
  r.settle();
  // The model still says "a.local:8443", but the refused text stays after the focus has left, so
  // the user can correct it instead of typing it again.
  EXPECT_EQ(r.text("server"), "a.local:8443x");
  EXPECT_TRUE(r.h.Find("server-err").Exists());
  // Take empties the record, while Calls leaves it in place. Here it drops what the click on the
  // test button recorded, so the next expectation sees the new commit alone.
  r.cmds.Take();
  r.h.Click("lan-in-server");
  r.h.Type("y");
  r.h.PressKey(key::Enter);
  r.settle();
  EXPECT_THAT(r.cmds.Take(), ElementsAre("SetLANServer a.local:8443xy"));
}

TEST(LANSettingsFields, LeavingCommitsOnlyAChange) {
  rig r;
  r.page(false);
  r.h.Click("lan-in-srvName");
  r.h.Click("lan-in-server");  // left unchanged
  r.settle();
  EXPECT_THAT(r.cmds.Take(), IsEmpty());
  // No click is needed, as the focus is already in the server field after the step before.
  r.h.Type("h:1");
  r.h.Click("lan-in-srvName");  // left after a change
  // settle waits before it draws. A commit that is queued while a frame is drawn therefore needs
  // this frame first, or the wait could end too early.
  r.h.Frame();
  r.settle();
  EXPECT_THAT(r.cmds.Take(), ElementsAre("SetLANServer h:1"));
}

TEST(LANSettingsFields, ModelChangesWhileTyping) {
  rig r;
  r.page(false);
  r.h.Click("lan-in-server");
  app::LANSettings m;
  m.Client.Server = "from.model";
  // The field has the focus but no edit of its own, so it must take over the new text. Once a
  // character is typed, the user's text wins and the model's "again" must not show.
  r.cmds.SetModel(m);
  r.h.Frame();
  EXPECT_EQ(r.text("server"), "from.model");  // focused, not changed: follows
  r.h.Type("!");
  m.Client.Server = "again";
  r.cmds.SetModel(m);
  r.h.Frame();
  EXPECT_EQ(r.text("server"), "!from.model");  // typed (at the caret): kept
}

TEST(LANSettingsFields, LockedFieldShowsTheModelAndIgnoresEnter) {
  rig r;
  app::LANSettings m;
  m.Client.Server = "policy.host:8443";
  // Locks apply field by field. The server field drops what was typed, sends nothing and names the
  // administrator, while the SRV name field beside it carries no such notice.
  m.Client.Locked.Server = true;
  r.cmds.SetModel(m);
  r.page(false);
  r.h.Click("lan-in-server");
  r.h.Type("zzz");
  r.h.PressKey(key::Enter);
  r.settle();
  EXPECT_THAT(r.cmds.Calls(), IsEmpty());
  EXPECT_EQ(r.text("server"), "policy.host:8443");
  EXPECT_THAT(r.h.Find("lan-field-server").AllText(), HasSubstr("Set by your administrator"));
  EXPECT_THAT(r.h.Find("lan-field-srvName").AllText(), Not(HasSubstr("Set by your administrator")));
}

TEST(LANSettingsFields, TokenIsEmptiedAndNeverLogged) {
  rig r;
  r.page(false);
  // "Save token" with an empty field queues nothing.
  r.h.Click("lan-token-save");
  r.settle();
  EXPECT_THAT(r.cmds.Calls(), IsEmpty());
  // A long run of one letter is easy to find in the outline and cannot turn up there by chance.
  const std::string tok(43, 'T');
  r.typeInto("token", tok);
  EXPECT_EQ(r.h.Find("lan-in-token").Text(), "");  // masked: the text is not the element's
  r.h.Click("lan-token-save");
  // Checked before settle: the field is emptied by the click itself and does not wait for the
  // command, so the secret stays in the view no longer than needed.
  EXPECT_EQ(r.text("token"), "");
  r.settle();
  // The call log holds the command's name without its argument. The token is compared through a
  // separate list, and the outline for assistive technology must not contain it either.
  EXPECT_THAT(r.cmds.Calls(), ElementsAre("SetLANToken"));
  EXPECT_THAT(r.cmds.tokens, ElementsAre(tok));
  EXPECT_THAT(r.h.AccessOutline(), Not(HasSubstr(tok)));
  // Enter commits too; an empty entry field ignores Enter.
  r.typeInto("token", "u");
  r.h.PressKey(key::Enter);
  EXPECT_EQ(r.text("token"), "");
  r.h.PressKey(key::Enter);
  r.settle();
  EXPECT_THAT(r.cmds.Calls(), ElementsAre("SetLANToken", "SetLANToken"));
}

TEST(LANSettingsFields, EnterQueuesTheRefreshOncePerEntry) {
  recCmds cmds;
  // The general settings page needs a command object too. This one does nothing, so the recorded
  // calls come from the LAN part.
  struct plain : SettingsCommands {
    void SetBool(const std::string&, bool) override {}
    void SetChoice(const std::string&, const std::string&) override {}
  } sc;
  Settings set([] { return SettingsModel{}; }, &sc);
  app::LANSettings m;
  m.Server.Available = true;
  cmds.SetModel(m);
  set.WithLAN([&] { return cmds.Model(); }, &cmds);
  testkit::Harness h({.size = {720, 520}});
  auto view = [&](tk::Ctx& c) { set.View(c); };
  // The section is entered, drawn more than once, left for "general" and entered again. Two
  // refreshes are expected: one for an entry, none for a further frame in the same section.
  set.Open("server");
  h.Build(view);
  h.Frame();
  set.Open("general");
  h.Frame();
  set.Open("server");
  h.Frame();
  // The refresh runs on the view's queue, so the record is complete after this wait and not
  // before.
  set.lan->waitIdle();
  EXPECT_THAT(cmds.Calls(), ElementsAre("RefreshLANServerSecrets", "RefreshLANServerSecrets"));
  // Without server mode the section is not offered and falls back.
  m.Server.Available = false;
  // "server" is the open section when it disappears. The next frame must move the page to
  // "general", or it would stay on a section that the list no longer offers.
  cmds.SetModel(m);
  h.Frame();
  EXPECT_EQ(set.section, "general");
  EXPECT_TRUE(h.Find("sec:library").Exists());
  EXPECT_FALSE(h.Find("sec:server").Exists());
}

// ---- the client page ----

TEST(LANSettingsClient, BannerFirstAndPlainHTTPWarning) {
  rig r;
  app::LANSettings m;
  m.Client.Policy = "invalid";
  // The odd spelling checks that the page uses the same tolerant test for plain HTTP as
  // lanServerIsHTTP. With the scheme gone the warning goes and the pin, which was stored
  // throughout, shows again.
  m.Client.Server = "  HTTP://nas:8080";
  m.Client.AllowHTTP = true;
  m.Client.Pin = "ab";
  r.cmds.SetModel(m);
  r.page(false);
  auto kids = r.h.Find("page").Children();
  ASSERT_FALSE(kids.empty());
  // The policy notice must be the first child, so it stands above the settings it concerns.
  EXPECT_EQ(kids[0].Key(), "lan-policy-bad");
  EXPECT_TRUE(r.h.Find("lan-notenc").Exists());
  EXPECT_FALSE(r.h.Find("lan-pin").Exists());  // plain HTTP hides the pin
  m.Client.Server = "nas:8443";
  r.cmds.SetModel(m);
  r.h.Frame();
  EXPECT_FALSE(r.h.Find("lan-notenc").Exists());
  EXPECT_TRUE(r.h.Find("lan-pin").Exists());
}

TEST(LANSettingsClient, TrustDialogDismissAndReview) {
  rig r;
  app::LANSettings m;
  m.Client.Server = "nas:8443";
  m.Client.PendingFingerprint = std::string(64, 'a');
  m.Client.Test.Error = "certificate";
  r.cmds.SetModel(m);
  r.page(false);
  ASSERT_TRUE(r.h.Find("lan-trust-dlg").Exists());
  EXPECT_TRUE(r.h.Find("lan-test-err").Exists());
  r.h.PressKey(key::Escape);
  r.h.Frame();
  // The dismissal stores the fingerprint itself and not a flag. The same offer therefore stays
  // closed over later frames, while another certificate is asked about again.
  EXPECT_EQ(r.v.dismissedFP, std::string(64, 'a'));
  EXPECT_FALSE(r.h.Find("lan-trust-dlg").Exists());
  // Gives the user a way back to the offer just dismissed, without a new connection test.
  r.h.Click("lan-review");
  r.h.Frame();
  EXPECT_TRUE(r.h.Find("lan-trust-dlg").Exists());
  r.h.PressKey(key::Escape);
  r.h.Frame();
  // A different fingerprint opens the dialog again.
  m.Client.PendingFingerprint = std::string(64, 'b');
  r.cmds.SetModel(m);
  r.h.Frame();
  EXPECT_TRUE(r.h.Find("lan-trust-dlg").Exists());
  ASSERT_TRUE(r.h.Find("lantrustyes").Exists());
  r.h.Click("lantrustyes");
  r.settle();
  // The command carries the fingerprint that the dialog showed, so the trust given is tied to that
  // certificate and not to whichever one is pending when the command runs.
  EXPECT_THAT(r.cmds.Calls(), ElementsAre("AcceptLANFingerprint " + std::string(64, 'b')));
  // "Test connection" clears the dismissal; no offer clears it too.
  r.v.dismissedFP = "x";
  m.Client.PendingFingerprint.clear();
  r.cmds.SetModel(m);
  r.h.Frame();
  EXPECT_EQ(r.v.dismissedFP, "");
}

TEST(LANSettingsClient, DiscoveryAndTokenLock) {
  rig r;
  app::LANSettings m;
  // One candidate has no name and shows its address alone; the other shows the name above the
  // address. Picking sends the address, as a name may be missing.
  m.Client.Candidates = {{"", "10.0.0.9:8443"}, {"Den", "10.0.0.7:8443"}};
  m.Client.Source = "mdns";
  // A locked token hides both buttons, even though a token is saved and could otherwise be
  // forgotten.
  m.Client.Locked.Token = true;
  m.Client.TokenSet = true;
  r.cmds.SetModel(m);
  r.page(false);
  EXPECT_EQ(r.h.Find("lan-cand-0").AllText(), "10.0.0.9:8443");
  EXPECT_EQ(r.h.Find("lan-cand-1").AllText(), "Den\n10.0.0.7:8443");
  EXPECT_THAT(r.h.Find("lan-test-row").AllText(), HasSubstr("Found by: mDNS"));
  EXPECT_FALSE(r.h.Find("lan-token-save").Exists());
  EXPECT_FALSE(r.h.Find("lan-token-forget").Exists());
  r.h.Click("lan-cand-1");
  r.settle();
  EXPECT_THAT(r.cmds.Calls(), ElementsAre("PickLANCandidate 10.0.0.7:8443"));
  // A running test or discovery polls every 250 ms.
  m.Client.Discovering = true;
  r.cmds.SetModel(m);
  r.h.Frame();
  // The next frame time is optional, so it is asserted before it is read. Without a running
  // operation the page asks for no timed frame.
  ASSERT_TRUE(r.h.NextFrameAt());
  EXPECT_EQ(*r.h.NextFrameAt() - r.h.Now(), std::chrono::milliseconds(250));
  EXPECT_TRUE(r.h.Find("lan-discover").Disabled());
}

// ---- the server page: drafts and saves ----

app::LANSettings serverModel() {
  // The common start of the server tests. It listens on every interface, has no token and is not
  // enabled; the music folders lie outside the home folder, so none of them is wide. Tests change
  // their own copy.
  app::LANSettings m;
  m.Server.Available = true;
  m.Server.Config.ServerName = "Den";
  m.Server.Config.Listen = "0.0.0.0:8443";
  m.Server.Config.MusicRoots = {"/srv/a", "/srv/b", "/srv/c"};
  m.Server.HomeDir = "/home/anna";
  return m;
}

TEST(LANSettingsDrafts, TwoEditsShowAtOnceAndGoInTurn) {
  rig r;
  r.cmds.SetModel(serverModel());
  // Held saves stop inside the command until they are released, so both edits are under way when
  // the shown settings are read.
  r.cmds.Hold(true);
  r.v.save("srv-name", [](app::LANServerConfig& c) { c.ServerName = "One"; });
  r.v.save("srv-listen", [](app::LANServerConfig& c) { c.Listen = "127.0.0.1:0"; });
  // The page shows the model with the waiting edits applied, so a control does not jump back while
  // its save is running.
  app::LANServerConfig shown = r.v.shownConfig();
  EXPECT_EQ(shown.ServerName, "One");
  EXPECT_EQ(shown.Listen, "127.0.0.1:0");
  r.cmds.WaitSaves(1);
  r.cmds.Release(2);
  r.v.waitIdle();
  // The worker fills "sent", so it is read under the lock. The guard is declared after the rig and
  // released before it, which lets the rig's destructor wait for the queue without blocking it.
  std::lock_guard lk(r.cmds.mu);
  ASSERT_EQ(r.cmds.sent.size(), 2u);
  // The first save carries its own edit and the old address. The second is built on the first
  // one's result and carries both changes. With no edit left, the draft must be gone.
  EXPECT_EQ(r.cmds.sent[0].ServerName, "One");
  EXPECT_EQ(r.cmds.sent[0].Listen, "0.0.0.0:8443");
  EXPECT_EQ(r.cmds.sent[1].ServerName, "One");
  EXPECT_EQ(r.cmds.sent[1].Listen, "127.0.0.1:0");
  EXPECT_FALSE(r.v.server.draft);
  EXPECT_FALSE(r.v.server.ok);
}

TEST(LANSettingsDrafts, RefusedFirstEditIsDroppedFromTheDraft) {
  rig r;
  r.cmds.SetModel(serverModel());
  r.cmds.Hold(true);
  r.cmds.Fail("SetLANServerConfig", &app::ErrLANValueNotValid);
  r.v.save("srv-name", [](app::LANServerConfig& c) { c.ServerName = "Bad"; });
  r.v.save("srv-mdns", [](app::LANServerConfig& c) { c.MDNSAnnounce = true; });
  r.cmds.WaitSaves(1);
  r.cmds.Release();
  // When the second save has reached the command, the first has been answered, so the draft read
  // next already reflects the refusal.
  r.cmds.WaitSaves(2);
  // The second edit is still shown while the first was refused.
  app::LANServerConfig mid = r.v.shownConfig();
  // An edit is kept as a function and replayed over the model. Dropping the refused one brings
  // back "Den" and keeps the announcement switch; a draft stored as a finished copy would have
  // kept "Bad".
  EXPECT_EQ(mid.ServerName, "Den");
  EXPECT_TRUE(mid.MDNSAnnounce);
  // The failure is lifted while the second save is still held, so the refusal hits the first one
  // alone. The error stays under the first key.
  r.cmds.Fail("SetLANServerConfig", nullptr);
  r.cmds.Release();
  r.v.waitIdle();
  std::lock_guard lk(r.cmds.mu);
  ASSERT_EQ(r.cmds.sent.size(), 2u);
  EXPECT_EQ(r.cmds.sent[1].ServerName, "Den");
  EXPECT_TRUE(r.cmds.sent[1].MDNSAnnounce);
  EXPECT_TRUE(base::Is(r.v.errs["srv-name"], app::ErrLANValueNotValid));
  EXPECT_FALSE(r.v.errs.count("srv-mdns"));
}

TEST(LANSettingsDrafts, PickedAndCopied) {
  rig r;
  r.v.setPicked("k", "/p");
  // Taking a picked path also removes it. A second frame must not use the same path twice, so the
  // next call returns false with an empty text.
  EXPECT_EQ(r.v.takePicked("k"), std::make_pair(std::string("/p"), true));
  EXPECT_EQ(r.v.takePicked("k"), std::make_pair(std::string(), false));
  EXPECT_FALSE(r.v.wasCopied("never"));
  r.v.setCopied("x", true);
  EXPECT_TRUE(r.v.wasCopied("x"));
  r.v.setCopied("x", false);
  EXPECT_FALSE(r.v.wasCopied("x"));
}

// After B's refused removal, removing C (shown at position 1) never takes B.
TEST(LANSettingsDrafts, RemovalAfterARefusalNeverTakesAnother) {
  rig r;
  app::LANSettings m = serverModel();
  m.Server.Config.MusicRoots = {"/srv/A", "/srv/B", "/srv/C"};
  r.cmds.SetModel(m);
  r.cmds.Hold(true);
  r.page(true);
  // Removing B leaves [A, C] on the page, so C moves up to position 1 and the next click uses the
  // same button key. An edit that remembered just the position would take B once B's own removal
  // was refused.
  r.h.Click("lan-rm-srv-music-1");  // B
  r.h.Frame();
  EXPECT_TRUE(r.h.Find("lan-item-srv-music-1").AllText() == "/srv/C");
  r.h.Click("lan-rm-srv-music-1");  // C, shown at 1
  // Set after the clicks but before the release, so the first held save is the one that gets
  // refused.
  r.cmds.Fail("SetLANServerConfig", &app::ErrLANValueNotValid);
  r.cmds.WaitSaves(1);
  r.cmds.Release();  // B refused
  r.cmds.WaitSaves(2);
  r.cmds.Fail("SetLANServerConfig", nullptr);
  r.cmds.Release();
  r.v.waitIdle();
  std::lock_guard lk(r.cmds.mu);
  ASSERT_EQ(r.cmds.sent.size(), 2u);
  // C's edit, replayed over the model's [A, B, C], finds B at 1 and leaves it.
  EXPECT_THAT(r.cmds.sent[1].MusicRoots, ElementsAre("/srv/A", "/srv/B", "/srv/C"));
}

TEST(LANSettingsDrafts, ChannelEditsFindTheirChannelByID) {
  rig r;
  app::LANSettings m = serverModel();
  // Unlike the folder lists, channels have an ID that stays the same when positions shift, so an
  // edit can find its target after another edit was refused.
  m.Server.Config.Channels = {{.ID = "ch_a", .Name = "A", .Mode = "schedule", .Folder = "a"},
                              {.ID = "ch_b", .Name = "B", .Mode = "schedule", .Folder = "b"},
                              {.ID = "ch_c", .Name = "C", .Mode = "schedule", .Folder = "c"}};
  r.cmds.SetModel(m);
  r.cmds.Hold(true);
  // The tab is chosen in the view before the page is built, so the first frame already shows the
  // channels.
  r.v.server.tab = 3;
  r.page(true);
  r.h.Click("lan-ch-rm-1");  // B
  r.h.Frame();
  // C is at 1 in the draft but at 2 in the model. After B's removal is refused the replayed edit
  // must change "ch_c" and leave B's name alone.
  r.h.Click("lan-ch-edit-1");  // C, shown at 1
  r.h.Frame();
  EXPECT_EQ(r.text("ch-name"), "C");
  r.h.Click("lan-in-ch-name");
  r.h.Type("2");
  r.h.Click("lan-ch-save");
  r.cmds.Fail("SetLANServerConfig", &app::ErrLANValueNotValid);
  r.cmds.WaitSaves(1);
  r.cmds.Release();  // B's removal refused
  r.cmds.WaitSaves(2);
  r.cmds.Fail("SetLANServerConfig", nullptr);
  r.cmds.Release();
  r.v.waitIdle();
  std::lock_guard lk(r.cmds.mu);
  ASSERT_EQ(r.cmds.sent.size(), 2u);
  const auto& ch = r.cmds.sent[1].Channels;
  ASSERT_EQ(ch.size(), 3u);
  EXPECT_EQ(ch[1].Name, "B");
  EXPECT_EQ(ch[2].Name, "C2");
  EXPECT_EQ(ch[2].ID, "ch_c");
}

// ---- widgets ----

TEST(LANSettingsWidgets, ListAddAndWideFolderNotice) {
  rig r;
  app::LANSettings m = serverModel();
  m.Server.Config.MusicRoots = {};
  r.cmds.SetModel(m);
  r.page(true);
  EXPECT_THAT(r.h.Find("lan-list-srv-music").AllText(), HasSubstr("None"));
  r.h.Click("lan-pick-srv-music");
  r.settle();  // the picker answers nothing: nothing changes
  EXPECT_THAT(r.cmds.Take(), ElementsAre("PickLANPath 0 Music folders"));
  r.cmds.Fail("SetLANServerConfig", &app::ErrLANValueNotValid);
  // This path equals HomeDir in the model, so it is wide. For a refused wide folder the page
  // explains the width; the refused "/srv/x y" is not wide and gets the general sentence.
  r.cmds.picks = {"/home/anna"};
  r.h.Click("lan-pick-srv-music");
  r.settle();
  EXPECT_THAT(r.h.Find("srv-music-err").Label(),
              "This folder is very wide. The server shares everything inside it.");
  r.cmds.picks = {"/srv/x y"};
  r.h.Click("lan-pick-srv-music");
  r.settle();
  EXPECT_EQ(r.h.Find("srv-music-err").Label(), "The value is not valid.");
}

TEST(LANSettingsWidgets, NumbersAndRequiredTexts) {
  rig r;
  r.cmds.SetModel(serverModel());
  r.v.server.tab = 1;
  r.v.server.adv[1] = true;
  r.page(true);
  // The model leaves this number out, so the field shows the page's default.
  EXPECT_EQ(r.text("srv-maxconn"), "20000");
  r.typeInto("srv-maxconn", "1");  // 200001
  r.h.PressKey(key::Enter);
  r.settle();
  // The page checks the range itself: the error appears and the typed text stays, and the empty
  // record further down proves that no command was sent.
  EXPECT_EQ(r.h.Find("srv-maxconn-err").Label(), "The value is not valid.");
  EXPECT_EQ(r.text("srv-maxconn"), "200001");
  r.h.Click("lan-in-srv-listen");
  for (int i = 0; i < 12; ++i) r.h.PressKey(key::Backspace);
  r.h.Type("   ");
  r.h.PressKey(key::Enter);
  r.settle();
  EXPECT_EQ(r.h.Find("srv-listen-err").Label(), "The value is not valid.");
  EXPECT_THAT(r.cmds.Calls(), IsEmpty());
  // Plain HTTP on shows its address at once, from the draft.
  r.cmds.Hold(true);
  r.h.Click("lan-srv-http");
  r.h.Frame();
  EXPECT_TRUE(r.h.Find("lan-http-warn").Exists());
  EXPECT_EQ(r.text("srv-httpaddr"), "0.0.0.0:8080");
  // The held save has to be let go before the test ends, because the rig's destructor waits for
  // the queue.
  r.cmds.Release();
  r.cmds.Hold(false);
}

TEST(LANSettingsServer, WarningsStatusAndTimers) {
  rig r;
  app::LANSettings m = serverModel();
  r.cmds.SetModel(m);
  r.page(true);
  // The address is open and no token is set, but the server is not enabled, so there is nothing to
  // warn about and no reason to poll.
  EXPECT_FALSE(r.h.Find("lan-warn-notoken").Exists());
  EXPECT_FALSE(r.h.NextFrameAt());
  m.Server.Enabled = true;
  m.Server.Status = {.State = "running",
                     .ListenAddr = "127.0.0.1:40001",
                     .IndexState = "ready",
                     .TrackCount = 3,
                     .Clients = 1,
                     .Streams = 0};
  r.cmds.SetModel(m);
  r.h.Frame();
  EXPECT_TRUE(r.h.Find("lan-warn-notoken").Exists());
  EXPECT_TRUE(r.h.Find("lan-warn-allif").Exists());
  const std::string card = r.h.Find("lan-status").AllText();
  EXPECT_THAT(card, HasSubstr("Running"));
  EXPECT_THAT(card, HasSubstr("Listening on 127.0.0.1:40001"));
  EXPECT_THAT(card, HasSubstr("Index ready"));
  EXPECT_THAT(card, HasSubstr("1 client, 0 streams"));
  EXPECT_THAT(card, HasSubstr("Client limits off"));
  ASSERT_TRUE(r.h.NextFrameAt());
  // A running server is polled once a second, for its counts can change at leisure. While it
  // starts, the page looks every 250 ms, so the new state shows soon.
  EXPECT_EQ(*r.h.NextFrameAt() - r.h.Now(), std::chrono::seconds(1));
  m.Server.Status = {.State = "starting", .ListenAddr = "x:1", .IndexState = "ready"};
  r.cmds.SetModel(m);
  r.h.Frame();
  EXPECT_EQ(*r.h.NextFrameAt() - r.h.Now(), std::chrono::milliseconds(250));
  // The index state is "ready" here too, but the card leaves it out until the server runs.
  EXPECT_THAT(r.h.Find("lan-status").AllText(), Not(HasSubstr("Index")));
  // The general code "index" comes with a narrower one, and the card shows the narrower sentence.
  // An error state without a code falls back to the general sentence, and an unknown state reads
  // as stopped with no error.
  m.Server.Status = {.State = "running", .Error = "index", .IndexError = "no-songs"};
  r.cmds.SetModel(m);
  r.h.Frame();
  EXPECT_EQ(r.h.Find("lan-status-err").Label(), "No song of the database is in the music folders.");
  m.Server.Status = {.State = "error"};
  r.cmds.SetModel(m);
  r.h.Frame();
  EXPECT_EQ(r.h.Find("lan-status-err").Label(), "The server did not start.");
  m.Server.Status = {.State = "weird"};
  r.cmds.SetModel(m);
  r.h.Frame();
  EXPECT_THAT(r.h.Find("lan-status").AllText(), HasSubstr("Stopped"));
  EXPECT_FALSE(r.h.Find("lan-status-err").Exists());
}

TEST(LANSettingsServer, RebuildRow) {
  rig r;
  app::LANSettings m = serverModel();
  // During a rebuild the result at hand belongs to the one before, so the row must not show it,
  // and the button is off to prevent a second start.
  m.Server.Status = {
      .State = "running", .IndexState = "rebuilding", .RebuildSeq = 1, .LastRebuildOK = true};
  r.cmds.SetModel(m);
  r.page(true);
  EXPECT_TRUE(r.h.Find("lan-rebuild-btn").Disabled());
  EXPECT_THAT(r.h.Find("lan-rebuild").AllText(), Not(HasSubstr("The last rebuild")));
  m.Server.Status.IndexState = "ready";
  r.cmds.SetModel(m);
  r.h.Frame();
  EXPECT_THAT(r.h.Find("lan-rebuild").AllText(), HasSubstr("The last rebuild finished."));
  // The failure shows without a reason line, because the status gives no code for one.
  m.Server.Status.LastRebuildOK = false;
  r.cmds.SetModel(m);
  r.h.Frame();
  EXPECT_TRUE(r.h.Find("lan-rebuild-bad").Exists());
  EXPECT_FALSE(r.h.Find("lan-rebuild-why").Exists());
  // A sequence of 0 means that no rebuild has finished, so the false result flag says nothing and
  // the row must not report a failure.
  m.Server.Status.RebuildSeq = 0;
  r.cmds.SetModel(m);
  r.h.Frame();
  EXPECT_FALSE(r.h.Find("lan-rebuild-bad").Exists());
  r.cmds.Fail("RebuildLANIndex", &app::ErrLANServerUnavailable);
  r.h.Click("lan-rebuild-btn");
  r.settle();
  EXPECT_EQ(r.h.Find("srv-rebuild-err").Label(), "Server mode is not available in this build.");
}

TEST(LANSettingsServer, TokenConfirmations) {
  rig r;
  app::LANSettings m = serverModel();
  m.Server.TokenOn = true;
  r.cmds.SetModel(m);
  r.v.server.tab = 2;
  r.page(true);
  r.h.Click("lan-tok-remove");
  r.h.Frame();
  EXPECT_TRUE(r.h.Find("lan-tok-rmconfirm").Exists());
  // The focus starts on the button that does no harm, so a stray Enter does not remove the token.
  EXPECT_EQ(r.h.Focused(), "lan-tok-rmcancel");
  // Opening one question closes the other, so one confirmation is open at a time.
  r.h.Click("lan-tok-reset");
  r.h.Frame();
  EXPECT_FALSE(r.h.Find("lan-tok-rmconfirm").Exists());
  EXPECT_TRUE(r.h.Find("lan-tok-confirm").Exists());
  r.cmds.Fail("ResetLANServerToken", &app::ErrSecretStoreUnavailable);
  r.h.Click("lan-tok-resetnow");
  // The question closes with the click and does not wait for the command. The refusal is then
  // shown as an error under the token's key.
  EXPECT_FALSE(r.v.server.confirmReset);
  r.settle();
  EXPECT_TRUE(r.h.Find("srv-token-err").Exists());
  // With the token off no confirmation shows, even with a flag set.
  r.v.server.confirmRemove = true;
  m.Server.TokenOn = false;
  r.cmds.SetModel(m);
  r.h.Frame();
  EXPECT_FALSE(r.h.Find("lan-tok-rmconfirm").Exists());
  EXPECT_TRUE(r.h.Find("lan-tok-gen").Exists());
  // A failed copy leaves no "Copied".
  m.Server.TokenOn = true;
  r.cmds.SetModel(m);
  r.cmds.Fail("CopyLANServerToken", &app::ErrLANValueNotValid);
  r.h.Frame();
  r.h.Click("lan-tok-copy");
  r.settle();
  EXPECT_THAT(r.h.Find("lan-stoken-btns").AllText(), Not(HasSubstr("Copied")));
}

TEST(LANSettingsServer, LimitsAndFiles) {
  rig r;
  r.cmds.SetModel(serverModel());
  r.v.server.tab = 2;
  r.v.server.adv[2] = true;
  r.page(true);
  r.h.Click("lan-srv-limits");
  r.settle();
  {
    // The block frees the lock before the page and its worker go on, as both use the same command
    // object.
    std::lock_guard lk(r.cmds.mu);
    ASSERT_EQ(r.cmds.sent.size(), 1u);
    // Limits are optional in the settings. Switching them on sends a filled-in set, 20 requests a
    // second and 4 parallel streams, which the fields then show.
    ASSERT_TRUE(r.cmds.sent[0].Limits);
    EXPECT_EQ(r.cmds.sent[0].Limits->RequestsPerSecond, 20);
    EXPECT_EQ(r.cmds.sent[0].Limits->ParallelAudio, 4);
  }
  r.h.Frame();
  EXPECT_EQ(r.text("srv-rps"), "20");
  r.h.Click("lan-in-srv-rps");
  r.h.Type("01");  // 2001
  r.h.PressKey(key::Enter);
  r.settle();
  EXPECT_EQ(r.h.Find("srv-rps-err").Label(), "The value is not valid.");
  // "Use these files" with one blank field sends nothing.
  r.typeInto("srv-cert-file", " /c.pem ");
  r.typeInto("srv-key-file", "   ");
  // Drops the calls so far, so the empty record after the click speaks for that button alone.
  r.cmds.Take();
  r.h.Click("lan-files-use");
  r.settle();
  EXPECT_EQ(r.h.Find("srv-files-err").Label(), "The value is not valid.");
  EXPECT_THAT(r.cmds.Take(), IsEmpty());
  // The field still holds the three spaces, and the path is typed in beside them. Trimming on save
  // gives "/k.pem", just as " /c.pem " becomes "/c.pem". Both paths go out in one save, so a
  // certificate is not stored without its key.
  r.typeInto("srv-key-file", "/k.pem");
  r.h.Click("lan-files-use");
  r.settle();
  std::lock_guard lk(r.cmds.mu);
  EXPECT_EQ(r.cmds.sent.back().TLSCert, "/c.pem");
  EXPECT_EQ(r.cmds.sent.back().TLSKey, "/k.pem");
}

TEST(LANSettingsServer, ChannelEditor) {
  rig r;
  app::LANSettings m = serverModel();
  m.Server.Config.Channels = {{.ID = "ch_p", .Name = "P", .Mode = "icy", .Playlist = "p.m3u"}};
  r.cmds.SetModel(m);
  r.v.server.tab = 3;
  r.page(true);
  r.h.Click("lan-ch-edit-0");
  r.h.Frame();
  // The editor reads the kind from whichever source field is filled, here the playlist, and the
  // mode from "icy". Saving without a change must give back the same channel with its ID, not a
  // new ID made from the name.
  EXPECT_TRUE(r.h.Find("lan-seg-kind1").Selected());
  EXPECT_TRUE(r.h.Find("lan-seg-mode1").Selected());
  EXPECT_EQ(r.text("ch-value"), "p.m3u");
  r.h.Click("lan-ch-save");
  r.settle();
  {
    std::lock_guard lk(r.cmds.mu);
    ASSERT_EQ(r.cmds.sent.size(), 1u);
    EXPECT_EQ(r.cmds.sent[0].Channels[0].ID, "ch_p");
    EXPECT_EQ(r.cmds.sent[0].Channels[0].Playlist, "p.m3u");
    EXPECT_EQ(r.cmds.sent[0].Channels[0].Mode, "icy");
  }
  r.h.Click("lan-ch-add");
  r.h.Frame();
  // A name of spaces is refused in the editor, which stays open with a notice so that the input is
  // not lost.
  r.typeInto("ch-name", "   ");
  r.h.Click("lan-ch-save");
  r.h.Frame();
  EXPECT_TRUE(r.h.Find("lan-ch-bad").Exists());
  EXPECT_TRUE(r.h.Find("lan-ch-editor").Exists());
  r.h.Click("lan-in-ch-name");
  // Typed beside the spaces left from the refused try, which do not reach the ID. A new channel
  // takes its ID from the name and its value as a folder.
  r.h.Type("Jazz & Blues!");
  r.typeInto("ch-value", "jazz");
  r.h.Click("lan-ch-save");
  r.settle();
  std::lock_guard lk(r.cmds.mu);
  ASSERT_EQ(r.cmds.sent.size(), 2u);
  ASSERT_EQ(r.cmds.sent[1].Channels.size(), 2u);
  EXPECT_EQ(r.cmds.sent[1].Channels[1].ID, "ch_jazz-blues");
  EXPECT_EQ(r.cmds.sent[1].Channels[1].Folder, "jazz");
}

TEST(LANSettingsServer, ToolsNeedThePicker) {
  recCmds rec;
  // Wraps the recorder, so the model works as usual, but the page finds no picker in it. The tools
  // tab is then missing, and folders are typed into a field instead of picked.
  lantest::bareCmds bare(rec);
  app::LANSettings m = serverModel();
  rec.SetModel(m);
  lanSettingsView v([&] { return rec.Model(); }, &bare);
  v.server.tab = 4;
  testkit::Harness h({.size = {520, 1600}});
  h.Build([&](tk::Ctx& c) {
    const Palette pal = BasePalette(false);
    v.serverBody({c, En(), pal, 1});
  });
  // Tab 4 was asked for but is not offered, so the view goes back to the first one instead of
  // drawing an empty page.
  EXPECT_EQ(v.server.tab, 0);
  EXPECT_FALSE(h.Find("lan-seg-srv-tab4").Exists());
  EXPECT_TRUE(h.Find("lan-seg-srv-tab3").Exists());
  // The sub-pages are one choice: a tab list, the open one selected.
  EXPECT_EQ(h.Find("lan-seg-srv-tab").Role(), tk::Role::TabList);
  for (int i = 0; i < 4; ++i) {
    testkit::Element tab = h.Find("lan-seg-srv-tab" + std::to_string(i));
    EXPECT_EQ(tab.Role(), tk::Role::Tab) << i;
    EXPECT_EQ(tab.Selected(), i == 0) << i;
  }
  EXPECT_FALSE(h.Find("lan-pick-srv-music").Exists());
  EXPECT_TRUE(h.Find("lan-in-srv-music-new").Exists());
}

// ---- connection files ----

TEST(LANSettingsConn, AnsweredOffersStayHidden) {
  rig r;
  app::LANSettings m;
  m.Client.Import = std::make_shared<app::LANImportOffer>(
      app::LANImportOffer{.Seq = 4, .ServerName = "Den", .Server = "https://den:8443"});
  r.cmds.SetModel(m);
  r.page(false);
  ASSERT_TRUE(r.h.Find("lan-import-dlg").Exists());
  EXPECT_THAT(r.h.Find("lan-import-dlg").AllText(), HasSubstr("Connection not encrypted"));
  EXPECT_EQ(r.h.Focused(), "lan-import-cancel");
  // Escape counts as an answer. The model still carries offer 4, but the view remembers that it
  // was answered and hides it at once, before the cancel command has run.
  r.h.PressKey(key::Escape);
  r.h.Frame();
  EXPECT_FALSE(r.h.Find("lan-import-dlg").Exists());
  r.settle();
  EXPECT_THAT(r.cmds.Take(), ElementsAre("CancelLANImport 4"));
  // A new sequence number makes this a new offer, so it shows although the last one was dismissed.
  // After the confirmation it stays hidden as well, with the model unchanged.
  m.Client.Import =
      std::make_shared<app::LANImportOffer>(app::LANImportOffer{.Seq = 5,
                                                                .Server = "https://den:8443",
                                                                .Fingerprint = std::string(64, 'c'),
                                                                .PinDiffers = true});
  r.cmds.SetModel(m);
  r.h.Frame();
  EXPECT_TRUE(r.h.Find("lan-import-pin-differs").Exists());
  r.h.Click("lan-import-yes");
  r.settle();
  EXPECT_FALSE(r.h.Find("lan-import-dlg").Exists());
  EXPECT_THAT(r.cmds.Take(), ElementsAre("ConfirmLANImport 5"));
}

TEST(LANSettingsConn, LateQRAndSaveAreDropped) {
  rig r;
  app::LANSettings m = serverModel();
  m.Server.TokenOn = true;
  r.cmds.SetModel(m);
  r.v.server.tab = 4;
  r.page(true);
  r.h.Click("lan-srv-conn-btn");
  r.settle();
  EXPECT_TRUE(r.h.Find("lan-export-host-192.168.1.5").Selected());
  // A QR asked for, then the token choice changes before it arrives.
  std::latch inQR(1), goQR(1);
  // Blocks the single worker, so the QR request stays queued behind this action. That gives the
  // test time to change the choice before the answer comes, without depending on timing.
  r.v.run("", [&] {
    inQR.count_down();
    goQR.wait();
    return base::Error{};
  });
  r.h.Click("lan-export-qrbtn");
  inQR.wait();
  r.h.Click("lan-export-token");
  goQR.count_down();
  r.settle();
  // The late code was made for the old token choice. Showing it would give the user a code that
  // does not match the dialog, so it is dropped.
  EXPECT_FALSE(r.h.Find("lan-export-qr").Exists());
  EXPECT_TRUE(r.h.Find("lan-export-warn").Exists());
  // A save answered after a host change shows no "File saved.".
  r.cmds.picks = {"/tmp/x.sonavel-lan"};
  std::latch inSave(1), goSave(1);
  r.v.run("", [&] {
    inSave.count_down();
    goSave.wait();
    return base::Error{};
  });
  r.h.Click("lan-export-save");
  inSave.wait();
  r.h.Click("lan-export-host-10.0.0.2");
  goSave.count_down();
  r.settle();
  EXPECT_THAT(r.h.Find("lan-export-dlg").AllText(), Not(HasSubstr("File saved.")));
  // The save still ran, with the host that was chosen when the button was clicked. What the host
  // change suppresses is the message, which would seem to speak of the new choice.
  EXPECT_THAT(r.cmds.Calls(),
              testing::Contains("ExportLANServerConnection /tmp/x.sonavel-lan 192.168.1.5 token"));
  // Now the QR of the current choice, drawn 232 wide.
  r.h.Click("lan-export-qrbtn");
  r.settle();
  ASSERT_TRUE(r.h.Find("lan-export-qr").Exists());
  // This is the side that lanQRSide gives for a code of 21 modules.
  EXPECT_EQ(r.h.Find("lan-export-qr").Children()[0].Bounds().w, 232);
  r.cmds.picks = {"/tmp/y.sonavel-lan"};
  r.h.Click("lan-export-save");
  r.settle();
  r.h.Frame();
  EXPECT_THAT(r.h.Find("lan-export-dlg").AllText(), HasSubstr("File saved."));
}

// ---- keyboard and assistive technology ----

const framework::ui::AccessNode* findKey(const framework::ui::AccessNode& n, std::string_view k) {
  if (n.key == k) return &n;
  for (const auto& c : n.children)
    if (const auto* f = findKey(c, k)) return f;
  return nullptr;
}

TEST(LANSettingsKeyboard, TabReachesEveryControlAndLocksReadAsReadOnly) {
  rig r;
  app::LANSettings m;
  m.Client.Server = "nas:8443";
  m.Client.Pin = "ab";
  m.Client.Locked.Server = true;
  m.Client.Locked.Offline = true;
  r.cmds.SetModel(m);
  r.page(false);
  std::set<std::string> reached;
  // Forty presses go well past the ten controls that are looked for, and the set ignores repeats.
  // The test thus checks that Tab reaches them, not in which order.
  for (int i = 0; i < 40; ++i) {
    r.h.PressKey(key::Tab);
    reached.insert(r.h.Focused());
  }
  // "Import connection…" is disabled while the server is locked.
  EXPECT_FALSE(reached.count("lan-conn-import"));
  for (const char* k :
       {"lan-in-server", "lan-test", "lan-forget-pin", "lan-conn-export", "lan-allowHTTP",
        "lan-in-token", "lan-token-save", "lan-in-srvName", "lan-discover", "lan-mdns"})
    EXPECT_TRUE(reached.count(k)) << k;
  const auto tree = r.h.AccessTree();
  const auto* server = findKey(tree, "lan-in-server");
  ASSERT_NE(server, nullptr);
  // A locked text field is read-only and still takes the focus, so its value can be read out. The
  // locked switch is disabled instead. Both give the reason as their description.
  EXPECT_TRUE(server->readOnly);
  EXPECT_EQ(server->description, "Set by your administrator");
  const auto* offline = findKey(tree, "lan-offline");
  ASSERT_NE(offline, nullptr);
  EXPECT_TRUE(offline->disabled);
  EXPECT_EQ(offline->description, "Set by your administrator");
  const auto* token = findKey(tree, "lan-in-token");
  ASSERT_NE(token, nullptr);
  EXPECT_TRUE(token->masked);
  // Enter in a plain field commits; the export dialog opens on Close and
  // Escape closes it.
  r.h.Click("lan-in-srvName");
  r.h.Type("_sonavel._tcp.lan");
  r.h.PressKey(key::Enter);
  r.settle();
  EXPECT_THAT(r.cmds.Take(), ElementsAre("SetLANSRVName _sonavel._tcp.lan"));
  // The export is offered because a server and a pin are set, as the rule for connection files
  // asks. The focus lands on Close.
  r.h.Click("lan-conn-export");
  r.h.Frame();
  EXPECT_EQ(r.h.Focused(), "lan-export-close");
  r.h.PressKey(key::Escape);
  r.h.Frame();
  EXPECT_FALSE(r.h.Find("lan-export-dlg").Exists());
  EXPECT_FALSE(r.v.conn.open);
}

}  // namespace
}  // namespace sonavel::ui
