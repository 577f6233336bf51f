// Adding a plugin to the whole program as a person does, keyboard only, on
// a private X server: the settings window's Plugins page, "Add Plugin…",
// zenity's own file chooser answered by keys, the consent window read by a
// screen reader (pyatspi), "Trust and Install", the publisher's key stored
// in publishers.json and the new row on the page; a damaged file's failure
// text; the consent window's title-bar close, which cancels the review; and
// an installed plugin whose files were damaged between two runs, turned off
// at the next start; the focus on the page's questions, in English and
// Russian.
// A UI package installed the same way, through zenity and the question box,
// redraws the panel in its skin, is stored privately and comes back after a
// restart.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "base/crypto/hash.h"
#include "base/encoding.h"
#include "desktop/cmd/sonavel/atspi_road.h"
#include "desktop/cmd/sonavel/tray_host_road.h"
#include "pluginpkg/testsupport/package_builder.h"
#include "shell/exthost/test_packages.h"
#include "skin/testsupport/skintest.h"

namespace sonavel::shell {
bool sendDeleteWindow(const std::string& display, unsigned long window);
}

namespace sonavel::startup {
namespace {

namespace fs = std::filesystem;
using namespace road;
using pluginpkg::testsupport::MakeTestKey;
using pluginpkg::testsupport::PackageBuilder;

constexpr char kConsentTitle[] = "Add a plugin";

// A signed plugin that runs in the program's plugin host and asks for
// network access to two hosts (listed sorted), a window and video from one
// origin.
PackageBuilder radioPlugin() {
  PackageBuilder b(MakeTestKey(7));
  b.Manifest["id"] = "org.example.radio";
  b.Manifest["name"] = "Radio Greeter";
  b.Manifest["services"]["requires"]["sonavel.ui"] = 1;
  b.Manifest["services"]["requires"]["sonavel.network"] = 1;
  b.Manifest["permissions"] = {"state.own", "ui.publish", "network.request", "media.play"};
  auto ep = [](std::string id, std::string origin) {
    return nlohmann::json{
        {"id", std::move(id)}, {"origin", std::move(origin)},      {"path", "/v1/items"},
        {"method", "GET"},     {"query", nlohmann::json::array()}, {"response", "json"}};
  };
  b.Manifest["endpoints"] = {ep("search", "https://b.example.org"),
                             ep("list", "https://a.example.org")};
  b.Manifest["media"] = {{{"origin", "https://cdn.example.org"}, {"kinds", {"mp4"}}}};
  b.Manifest["contributions"]["window"] = {{"label", "Radio video"}};
  b.Manifest["contributions"]["data"] = {"rows", "greeting"};
  b.Contributions["data"][0]["type"] = "video.player/1";
  b.Contributions["data"].push_back({{"id", "greeting"}, {"type", "string"}});
  b.Module = readAll(fs::path(SONAVEL_EXTHOST_FIXTURES) / "ext_guest.wasm");
  return b;
}

class PluginRoad : public FocusingRoad {
 protected:
  void SetUp() override {
    if (!::sonavel::testing::RequireProgram("zenity")) GTEST_SKIP() << "no zenity";
    AtspiRoad::SetUp();
  }

  // "Add Plugin…" by keyboard on the Plugins page (its focus is there), the
  // file picked in zenity; the consent window, once a screen reader sees it.
  json addPlugin(Device& d, const Win& settings, const fs::path& file) {
    waitFocusedIn(settings, "Add Plugin…");
    keys(settings, {"Return"});
    if (HasFailure()) return json();
    pickFile(file);
    return waitFor(
        d, [](const json& n) { return n.value("role", "") == "frame" && named(n, kConsentTitle); },
        "the consent window");
  }

  // Waits, on the server's notices, until no window titled `title` shows
  // (the test's X server holds only this program's windows).
  void waitHidden(const std::string& title) {
    EXPECT_TRUE(::sonavel::testing::WaitForWindowCount(
        x_->Display(), title, [](int n) { return n == 0; }, kLimit))
        << "the window " << title << " still shows";
  }

  // The Plugins page with the keyboard on "Add Plugin…".
  Win pluginsPage(Device& d) {
    const Win win = openSection(d, "Plugins");
    keys(win, {"Tab"});
    return win;
  }

  // The name of what has the focus in the window titled `title`, with its
  // key ("key|name"); empty when nothing has.
  std::string focusIn(Device& d, const std::string& title) {
    json t = tree(d);
    const json* w =
        FindIn(t, [&](const json& n) { return n.value("role", "") == "frame" && named(n, title); });
    if (w == nullptr) return "";
    const json* f = FindIn(*w, [](const json& m) { return hasState(m, "focused"); });
    return f ? f->value("id", "") + "|" + f->value("name", "") : "";
  }

  // Tab to "Trust and Install" in the consent window, one key at a time,
  // each move seen, and press it; the window then says the plugin is added.
  void trustAndInstall(Device& d, const Win& consent) {
    std::string was = focusIn(d, kConsentTitle);
    for (int i = 0; i < 12 && !was.ends_with("|Trust and Install") && !HasFailure(); ++i) {
      keys(consent, {"Tab"});
      waitFor(
          d,
          [&](const json& n) {
            if (n.value("role", "") != "frame" || !named(n, kConsentTitle)) return false;
            const json* f = FindIn(n, [](const json& m) { return hasState(m, "focused"); });
            return f != nullptr && f->value("id", "") + "|" + f->value("name", "") != was;
          },
          "the focus moving on");
      was = focusIn(d, kConsentTitle);
    }
    waitFocused(d, "Trust and Install");
    keys(consent, {"Return"});
    waitNamed(d, "The plugin is added. You can turn it off or remove it in Plugins.");
  }

  // Writes the package `b` makes to the downloads of `d` and adds it from
  // the Plugins page, up to the consent window's "Trust and Install"; the
  // Plugins page is returned.
  Win addGuide(Device& d, pluginpkg::testsupport::PackageBuilder& b) {
    const fs::path pkg = d.home.Path() / "downloads" / "guide.sonavel-plugin";
    fs::create_directories(pkg.parent_path());
    { std::ofstream(pkg, std::ios::binary) << b.Build().Archive; }
    const Win settings = pluginsPage(d);
    addPlugin(d, settings, pkg);
    waitNamed(d, "Trust and Install");
    return settings;
  }
  // Trusts the plugin in the consent window and closes the window.
  void trustAndClose(Device& d) {
    const Win consent{&d, kConsentTitle};
    trustAndInstall(d, consent);
    keys(consent, {"Escape"});
    waitHidden(kConsentTitle);
  }

  // Answers the program's message box (a window titled "Sonavel" beside
  // the taller panel) with `key`, as a person does.
  void answerBox(Device& d, const std::string& key) {
    auto r = ::sonavel::testing::XdoSearch(
        x_->Display(),
        {"--all", "--onlyvisible", "--pid", std::to_string(d.prog->Pid()), "--name", "^Sonavel$"},
        kLimit);
    ASSERT_TRUE(r.has_value()) << r.error().Text();
    const std::string panel = ::sonavel::testing::TallestWindow(x_->Display(), *r);
    for (const std::string& box : *r) {
      if (box == panel) continue;
      auto ok = xdo({"windowfocus", "--sync", box, "key", "--clearmodifiers", key});
      ASSERT_TRUE(ok.has_value()) << ok.error().Text();
      return;
    }
    ADD_FAILURE() << "no message box";
  }

  fs::path publishers(Device& d) { return d.config() / "plugins" / "publishers.json"; }

  // "Install UI Package…" on the Plugins page (the focus on it), `file`
  // picked in zenity and the question answered with Install.
  void installSkin(Device& d, const Win& settings, const fs::path& file) {
    waitFocusedIn(settings, "Install UI Package…");
    keys(settings, {"Return"});
    if (HasFailure()) return;
    pickFile(file);
    waitNamed(d, "Install UI package?");
    answerBox(d, "Return");  // its default button, Install
    waitGone(d, "Install UI package?");
  }

  // The settings window's Plugins page with the focus on "Install UI Package…".
  Win skinsPage(Device& d) {
    const Win settings = pluginsPage(d);
    waitFocused(d, "Add Plugin…");
    keys(settings, {"Tab"});
    waitFocused(d, "Install UI Package…");
    return settings;
  }

  // A UI package file of `files` in the downloads folder of `d`.
  fs::path skinFile(Device& d, const skin::skintest::Files& files, const std::string& name) {
    const fs::path file = d.home.Path() / "downloads" / (name + ".sonavel-ui");
    fs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << skin::skintest::Zip(files);
    return file;
  }

  void wrap(::sonavel::testing::Command& cmd) override {
    if (!russian_) return;
    for (auto& [k, v] : cmd.env) {
      if (k == "LANG") v = "ru_RU.UTF-8";
      if (k == "LANGUAGE") v = "ru";
    }
  }
  bool russian_ = false;  // the next start's interface language
};

TEST_F(PluginRoad, TrustAndInstallByKeyboardAddsTheRow) {
  Device d{.name = "A"};
  ASSERT_NO_FATAL_FAILURE(start(d, /*secretService=*/false));
  const PackageBuilder b = radioPlugin();
  const fs::path pkg = d.home.Path() / "downloads" / "radio.sonavel-plugin";
  fs::create_directories(pkg.parent_path());
  { std::ofstream(pkg, std::ios::binary) << b.Build().Archive; }

  const Win settings = pluginsPage(d);
  waitNamed(d, "No plugins added. Sonavel works without them.");
  shot("plugins-empty");
  addPlugin(d, settings, pkg);
  const Win consent{&d, kConsentTitle};
  // The review, as a screen reader reads it.
  waitNamed(d, "Install plugin from an unverified publisher");
  waitNamed(d, "org.example.radio");
  waitNamed(d, "It adds a tray item and a window: Radio video");
  waitNamed(d, "https://cdn.example.org (mp4)");
  waitNamed(d, "It may connect only to these addresses:");
  json t = tree(d);
  const json* a = FindIn(t, [](const json& n) { return named(n, "https://a.example.org"); });
  const json* bb = FindIn(t, [](const json& n) { return named(n, "https://b.example.org"); });
  ASSERT_TRUE(a != nullptr && bb != nullptr) << "both destinations are listed";
  EXPECT_LT(a->value("id", ""), bb->value("id", "")) << "sorted: a before b";
  for (const char* perm :
       {"perm:state.own", "perm:ui.publish", "perm:network.request", "perm:media.play"}) {
    EXPECT_NE(FindIn(t, [&](const json& n) { return n.value("id", "") == perm; }), nullptr) << perm;
  }
  // The window's own size.
  const std::string cid = window(d, kConsentTitle);
  auto geo = xdo({"getwindowgeometry", "--shell", cid});
  ASSERT_TRUE(geo.has_value()) << geo.error().Text();
  EXPECT_THAT(geo->out, ::testing::HasSubstr("WIDTH=520\nHEIGHT=600"));
  EXPECT_THAT(look(d), ::testing::IsEmpty()) << "the consent window";
  shot("consent-review");

  trustAndInstall(d, consent);
  shot("consent-added");

  // The publisher's key is the user's own trust, in a private file.
  const std::string want =
      R"({"keys":[")" + base::Base64Encode(b.Key.Public, base::kBase64Std) + R"("]})";
  EXPECT_EQ(readAll(publishers(d)), want);
  struct stat st {};
  ASSERT_EQ(::stat(publishers(d).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  // Escape closes the window; the page shows the row.
  keys(consent, {"Escape"});
  waitHidden(kConsentTitle);
  waitNamed(d, "Radio Greeter");
  waitNamed(d, "On");
  waitNamed(d, "Plugins: 1");
  json version = waitText(d, "Version 1.0.0 · ");
  if (version.is_object()) {
    EXPECT_GT(version.value("name", "").size(), std::string("Version 1.0.0 · ").size())
        << "the date it was added";
  }
  EXPECT_THAT(look(d), ::testing::IsEmpty()) << "the Plugins page with its row";
  shot("plugins-row-on");
  ASSERT_NO_FATAL_FAILURE(quit(d));
}

TEST_F(PluginRoad, TheTitleBarCloseCancelsAndADamagedFileSaysSo) {
  Device d{.name = "A"};
  ASSERT_NO_FATAL_FAILURE(start(d, /*secretService=*/false));
  const fs::path in = d.home.Path() / "downloads";
  fs::create_directories(in);
  { std::ofstream(in / "radio.sonavel-plugin", std::ios::binary) << radioPlugin().Build().Archive; }
  { std::ofstream(in / "broken.sonavel-plugin", std::ios::binary) << "not a plugin at all"; }

  const Win settings = pluginsPage(d);
  addPlugin(d, settings, in / "radio.sonavel-plugin");
  waitNamed(d, "Trust and Install");
  // The window manager's close, as its title bar's button sends it.
  const std::string cid = window(d, kConsentTitle);
  ASSERT_FALSE(cid.empty());
  ASSERT_TRUE(shell::sendDeleteWindow(x_->Display(), std::stoul(cid)));
  waitHidden(kConsentTitle);
  EXPECT_FALSE(fs::exists(publishers(d))) << "no key was trusted";

  // The next import shows what became of that file: the review was
  // cancelled, so the damaged file's failure is all the window holds.
  addPlugin(d, settings, in / "broken.sonavel-plugin");
  waitNamed(d, "Could not add the plugin");
  waitNamed(d, "The file is damaged or is not a Sonavel plugin.");
  shot("consent-damaged");
  keys(Win{&d, kConsentTitle}, {"Escape"});
  waitHidden(kConsentTitle);
  waitNamed(d, "No plugins added. Sonavel works without them.");
  EXPECT_FALSE(fs::exists(publishers(d)));
  ASSERT_NO_FATAL_FAILURE(quit(d));
}

// A plugin installed by a person, whose code folder then loses its module
// and whose installation of another version was cut off half-way (its
// files left in "staging"): the next start turns the plugin off instead of
// running what no longer matches its signature, and clears the leftovers.
TEST_F(PluginRoad, ABrokenInstalledPluginIsTurnedOffAtTheNextStart) {
  Device d{.name = "A"};
  ASSERT_NO_FATAL_FAILURE(start(d, /*secretService=*/false));
  const fs::path pkg = d.home.Path() / "downloads" / "radio.sonavel-plugin";
  fs::create_directories(pkg.parent_path());
  { std::ofstream(pkg, std::ios::binary) << radioPlugin().Build().Archive; }
  Win settings = pluginsPage(d);
  addPlugin(d, settings, pkg);
  waitNamed(d, "Trust and Install");
  trustAndClose(d);
  waitNamed(d, "Radio Greeter");
  waitFor(
      d,
      [](const json& n) {
        return n.value("id", "") == "badge:org.example.radio" && named(n, "On");
      },
      "the plugin's row saying On");
  ASSERT_NO_FATAL_FAILURE(quit(d));
  ASSERT_FALSE(HasFailure());

  // Between the runs: the module is gone from the installed folder, and a
  // cut-off installation left its files behind.
  const fs::path root = d.config() / "plugins";
  std::vector<fs::path> code;
  for (const auto& e : fs::directory_iterator(root / "code")) code.push_back(e.path());
  ASSERT_EQ(code.size(), 1u) << "one installed version";
  std::vector<fs::path> modules;
  for (const auto& e : fs::recursive_directory_iterator(code[0])) {
    if (e.path().extension() == ".wasm") modules.push_back(e.path());
  }
  ASSERT_FALSE(modules.empty()) << "the installed module";
  for (const fs::path& m : modules) fs::remove(m);
  const fs::path leftover = root / "staging" / ("sha256-" + std::string(64, 'a'));
  fs::create_directories(leftover);
  { std::ofstream(leftover / "manifest.json") << "{\"id\":"; }

  ASSERT_NO_FATAL_FAILURE(start(d, /*secretService=*/false));
  settings = pluginsPage(d);
  waitNamed(d, "Radio Greeter");
  // The plugin's own state on its row, not any other "Off" of the page.
  waitFor(
      d,
      [](const json& n) {
        return n.value("id", "") == "badge:org.example.radio" && named(n, "Off");
      },
      "the plugin's row saying Off",
      [](const json& t) {
        const json* b =
            FindIn(t, [](const json& n) { return n.value("id", "") == "badge:org.example.radio"; });
        return b ? "its badge says \"" + b->value("name", "") + "\"" : std::string("no badge");
      });
  shot("plugins-row-recovered-off");
  EXPECT_FALSE(fs::exists(leftover)) << "the cut-off installation's files are collected";
  ASSERT_NO_FATAL_FAILURE(quit(d));
}

// The plugin windows walked with Tab as every window is: a plugin with a
// window and text documentation added by keyboard, its review walked; the
// Plugins page with its row; its documentation opened from the row, walked
// with and without the question before an address opens, closed by
// Escape; at the next start, under a desktop's tray host, the plugin's own
// window opened from its entry in the tray's menu (the host sends the
// person's choice) and walked.
TEST_F(PluginRoad, ThePluginsOwnWindowsTabStopsAreNamedAndKeepTheFocus) {
  Device d{.name = "A"};
  ASSERT_NO_FATAL_FAILURE(start(d, /*secretService=*/false));
  pluginpkg::testsupport::PackageBuilder b = shell::testutil::windowPackage("org.example.guide");
  b.Extra["docs/en.md"] =
      "# Radio Guide\n\nThe guide lists **two** stations. See [the guide's "
      "site](https://guide.example.org/help).\n\n- Radio One\n- Radio Two\n";
  b.Manifest["documentation"] = {{"embedded", {{"en", "docs/en.md"}}},
                                 {"links", {{"en", "https://guide.example.org/help"}}}};
  const Win settings = addGuide(d, b);
  EXPECT_THAT(walk(d, kConsentTitle, 40), ::testing::IsEmpty()) << "the review";
  trustAndClose(d);

  // The Plugins page with the plugin's row, then its documentation from
  // the row: the document, and the question before an address opens.
  waitNamed(d, "Radio Guide");
  waitFocusedIn(settings, "Add Plugin…");
  EXPECT_THAT(walk(d, "Settings", 40, "Settings-Plugins"), ::testing::IsEmpty())
      << "the Plugins page with a row";
  ASSERT_TRUE(tabTo(settings, "docs:org.example.guide", 40))
      << "Tab never reached the row's \"Documentation\"";
  keys(settings, {"Return"});
  const std::string docsTitle = "Plugin documentation";
  const Win docs{&d, docsTitle};
  ASSERT_TRUE(::sonavel::testing::WaitForWindows(x_->Display(), docsTitle, 1, kLimit));
  waitText(d, "The guide lists");
  EXPECT_THAT(walk(d, docsTitle, 30), ::testing::IsEmpty()) << docsTitle;
  shot("walk-plugin-docs");
  ASSERT_TRUE(tabTo(docs, "online", 10)) << "Tab never reached \"Online Documentation…\"";
  keys(docs, {"Return"});
  waitNamed(d, "Open this address in your browser?");
  EXPECT_THAT(walk(d, docsTitle, 30, "Plugin documentation-confirm"), ::testing::IsEmpty())
      << "the question before the address opens";
  shot("walk-plugin-docs-confirm");
  // The headings by their levels, the link as a link with its address.
  std::vector<std::string> read;
  std::function<void(const json&)> each = [&](const json& n) {
    const std::string role = n.value("role", "");
    if (role == "heading") {
      read.push_back(n.value("name", "") + " heading " +
                     n.value("attributes", json::object()).value("level", ""));
    } else if (role == "link") {
      read.push_back(n.value("name", "") + " link " + n.value("description", ""));
    }
    for (const json& c : n.value("children", json::array())) each(c);
  };
  each(windowIn(checkAll(d), docsTitle, "frame").value("tree", json()));
  EXPECT_THAT(read, ::testing::ElementsAre("Plugin documentation heading 1",
                                           "Open this address in your browser? heading 2",
                                           "Radio Guide heading 2",
                                           "the guide's site link https://guide.example.org/help"));
  keys(docs, {"Escape"});
  waitGone(d, "Open this address in your browser?");
  keys(docs, {"Escape"});
  waitHidden(docsTitle);
  ASSERT_NO_FATAL_FAILURE(quit(d));
  ASSERT_FALSE(HasFailure());

  // The next start has a tray: the plugin's window is its entry there.
  auto host = FakeTrayHost::Start(d.bus());
  ASSERT_TRUE(host.has_value()) << host.error().Text();
  ASSERT_NO_FATAL_FAILURE(launch(d));
  std::optional<base::dbus::Value> entry;
  for (const auto giveUp = std::chrono::steady_clock::now() + kLimit;
       !entry && std::chrono::steady_clock::now() < giveUp;) {
    entry = host->ItemID("Radio…");
    if (!entry) std::this_thread::sleep_for(100ms);  // polling the menu, not a bound
  }
  ASSERT_TRUE(entry.has_value()) << "no entry \"Radio…\" in the tray's menu\n" << d.prog->Stderr();
  auto chosen = host->Choose(*entry);
  ASSERT_TRUE(chosen.has_value()) << chosen.error().Text();
  const std::string viewTitle = "Radio Guide";
  ASSERT_TRUE(::sonavel::testing::WaitForWindows(x_->Display(), viewTitle, 1, kLimit));
  ASSERT_FALSE(
      waitFor(
          d, [](const json& n) { return n.value("id", "") == "pv:org.example.guide:rows:r2"; },
          "the window's second row")
          .is_null());
  EXPECT_THAT(walk(d, viewTitle, 30), ::testing::IsEmpty()) << viewTitle;
  shot("walk-plugin-window");
  // The panel, shown by a later start, ends the run.
  ASSERT_NO_FATAL_FAILURE(handOver(d, ""));
  ASSERT_NO_FATAL_FAILURE(quit(d));
}

// A long documentation read with a screen reader's pointer review: each
// two-line paragraph's extents hold both its lines; once the body is
// scrolled, the point on the window's heading finds the heading, not a
// paragraph scrolled up beneath it, and a paragraph the body shows is found
// on both its lines.
TEST_F(PluginRoad, APointerOverTheDocumentationFindsWhatIsDrawnThere) {
  Device d{.name = "A"};
  ASSERT_NO_FATAL_FAILURE(start(d, /*secretService=*/false));
  pluginpkg::testsupport::PackageBuilder b = shell::testutil::windowPackage("org.example.guide");
  std::string doc = "# Radio Guide\n";
  for (int i = 0; i < 30; ++i) {
    doc += "\nParagraph " + std::to_string(i) +
           ": the guide lists many stations from all over the world and explains every one of "
           "them.\n";
  }
  b.Extra["docs/en.md"] = doc;
  b.Manifest["documentation"] = {{"embedded", {{"en", "docs/en.md"}}}};
  const Win settings = addGuide(d, b);
  trustAndClose(d);
  waitNamed(d, "Radio Guide");
  waitFocusedIn(settings, "Add Plugin…");
  ASSERT_TRUE(tabTo(settings, "docs:org.example.guide", 40))
      << "Tab never reached the row's \"Documentation\"";
  keys(settings, {"Return"});
  const std::string docsTitle = "Plugin documentation";
  ASSERT_TRUE(::sonavel::testing::WaitForWindows(x_->Display(), docsTitle, 1, kLimit));
  waitText(d, "Paragraph 29");

  // The docs window as two reads in a row see it (a body still gliding
  // moves its paragraphs between them).
  auto settled = [&] {
    json was;
    for (int i = 0; i < 50 && !HasFailure(); ++i) {
      json now = windowIn(checkAll(d), docsTitle, "frame").value("tree", json());
      if (!now.is_null() && now == was) return now;
      was = std::move(now);
    }
    ADD_FAILURE() << "the documentation window kept moving";
    return json();
  };
  auto byID = [](const json& w, const std::string& id) {
    const json* e = FindIn(w, [&](const json& n) { return n.value("id", "") == id; });
    return e ? e->value("extents", json::object()) : json::object();
  };
  auto paragraph = [](const json& n) {
    return n.value("name", "").starts_with("Paragraph ") && n.contains("extents");
  };
  json w = settled();
  const json language = byID(w, "docs/#2");  // "Language: en", one line
  ASSERT_GT(language.value("height", 0), 0) << w.dump();
  const json* first = FindIn(w, paragraph);
  ASSERT_NE(first, nullptr) << w.dump();
  EXPECT_GE((*first)["extents"].value("height", 0), 2 * language.value("height", 0))
      << "a paragraph of two lines: " << (*first)["extents"].dump();

  // The wheel over the body, as a person scrolls, until the first
  // paragraph lies above the body, under the window's own heading.
  const std::string firstName = first->value("name", "");
  const json fx = (*first)["extents"];
  auto wheel = xdo({"mousemove", std::to_string(fx.value("x", 0) + fx.value("width", 0) / 2),
                    std::to_string(fx.value("y", 0) + fx.value("height", 0) / 2), "click",
                    "--repeat", "12", "5"});
  ASSERT_TRUE(wheel.has_value()) << wheel.error().Text();
  const json heading = byID(w, "docs/#0");
  waitFor(
      d,
      [&](const json& n) {
        return n.value("name", "") == firstName && n.contains("extents") &&
               n["extents"].value("y", 0) + n["extents"].value("height", 0) <
                   heading.value("y", 0) + heading.value("height", 0);
      },
      "the first paragraph scrolled up under the heading");
  w = settled();
  shot("docs-scrolled");
  auto at = [&](int x, int y) {
    auto r = d.a11y->Client({"at", "--app", "sonavel", "--name", docsTitle, "--x",
                             std::to_string(x), "--y", std::to_string(y)});
    EXPECT_TRUE(r.has_value()) << r.error().Text();
    return r && r->is_object() ? r->value("id", "") + "|" + r->value("name", "") : std::string();
  };
  // A point of the window's heading where a paragraph lies beneath it.
  const int headTop = heading.value("y", 0), headBottom = headTop + heading.value("height", 0);
  std::optional<int> under;
  std::function<void(const json&)> beneath = [&](const json& n) {
    if (!under && paragraph(n)) {
      const int top = std::max(headTop, n["extents"].value("y", 0));
      const int bottom =
          std::min(headBottom, n["extents"].value("y", 0) + n["extents"].value("height", 0));
      if (bottom - top > 2) under = (top + bottom) / 2;
    }
    for (const json& c : n.value("children", json::array())) beneath(c);
  };
  beneath(w);
  ASSERT_TRUE(under.has_value()) << "no paragraph under the heading: " << w.dump();
  EXPECT_EQ(at(heading.value("x", 0) + 40, *under), "docs/#0|" + docsTitle)
      << "the point on the window's heading";
  // A paragraph the body shows whole, found on its first and last line.
  const json close = byID(w, "close");
  int checked = 0;
  std::function<void(const json&)> each = [&](const json& n) {
    if (paragraph(n)) {
      const json& e = n["extents"];
      const int top = e.value("y", 0), bottom = top + e.value("height", 0);
      if (top > language.value("y", 0) + language.value("height", 0) + 4 &&
          bottom < close.value("y", 0) - 4 && checked < 3) {
        const std::string want = n.value("id", "") + "|" + n.value("name", "");
        EXPECT_EQ(at(e.value("x", 0) + 20, top + 4), want) << "its first line";
        EXPECT_EQ(at(e.value("x", 0) + 20, bottom - 4), want) << "its second line";
        ++checked;
      }
    }
    for (const json& c : n.value("children", json::array())) each(c);
  };
  each(w);
  EXPECT_GT(checked, 0) << "no paragraph shown whole: " << w.dump();
  keys(Win{&d, docsTitle}, {"Escape"});
  waitHidden(docsTitle);
  ASSERT_NO_FATAL_FAILURE(quit(d));
}

mode_t modeOf(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// The Plugins page's questions by the keyboard alone, a screen reader told
// at each step where the focus is: "Remove…" and "Stop Trusting…" each put
// it on their question's Cancel, which says what it answers, and Cancel
// gives it back to the button that asked. In Russian after a restart the
// same, and the removal answered: its row goes, "Add Plugin…" has it.
TEST_F(PluginRoad, EachQuestionTakesTheFocusAndGivesItBackToTheButtonThatAsked) {
  Device d{.name = "A"};
  ASSERT_NO_FATAL_FAILURE(start(d, /*secretService=*/false));
  pluginpkg::testsupport::PackageBuilder b = shell::testutil::windowPackage("org.example.guide");
  const Win en = addGuide(d, b);
  trustAndClose(d);
  waitNamed(d, "Radio Guide");
  waitFocusedIn(en, "Add Plugin…");
  json pub = waitFor(
      d, [](const json& n) { return n.value("id", "").starts_with("stoptrust:"); },
      "the publisher's \"Stop Trusting…\"");
  ASSERT_FALSE(pub.is_null());
  const std::string stop = pub.value("id", "");
  const std::string key = stop.substr(std::string("stoptrust:").size());
  const std::string shortKey = key.substr(key.find(':') + 1, 8);

  struct question {
    std::string opener, openerName, cancel, cancelName, says;
  };
  // Asked by Return on its opener, answered by Return on its Cancel.
  auto askAndCancel = [&](const Win& w, const question& q) {
    ASSERT_TRUE(tabTo(w, q.opener, 40)) << "Tab never reached " << q.opener;
    before();
    keys(w, {"Return"});
    json no = landed(d, q.cancel, "the Cancel of " + q.openerName);
    ASSERT_FALSE(no.is_null());
    EXPECT_EQ(no.value("name", ""), q.cancelName);
    EXPECT_EQ(no.value("description", ""), q.says);
    shot("focus-" + q.cancel);
    before();
    keys(w, {"Return"});
    json back = landed(d, q.opener, q.cancelName + " of " + q.openerName);
    ASSERT_FALSE(back.is_null());
    EXPECT_EQ(back.value("name", ""), q.openerName);
  };
  ASSERT_NO_FATAL_FAILURE(listenFocus(d));
  for (const question& q :
       {question{"remove:org.example.guide", "Remove…: org.example.guide", "removeno", "Cancel",
                 "Remove this plugin and its saved data?"},
        question{stop, "Stop Trusting…: " + shortKey, "stoptrustno", "Cancel",
                 "Stop trusting this publisher? Its plugins turn off and lose access."}}) {
    ASSERT_NO_FATAL_FAILURE(askAndCancel(en, q));
  }
  heard_->Stop();
  ASSERT_NO_FATAL_FAILURE(quit(d));

  russian_ = true;
  ASSERT_NO_FATAL_FAILURE(start(d, /*secretService=*/false));
  ASSERT_NO_FATAL_FAILURE(listenFocus(d));
  const Win ru = openSection(d, "Плагины", "Настройки");
  const question remove{"remove:org.example.guide", "Удалить…: org.example.guide", "removeno",
                        "Отмена", "Удалить этот плагин и его данные?"};
  ASSERT_NO_FATAL_FAILURE(askAndCancel(ru, remove));
  before();
  keys(ru, {"Return"});
  ASSERT_FALSE(landed(d, "removeno", "the removal question's Cancel again").is_null());
  keys(ru, {"shift+Tab"});
  ASSERT_FALSE(waitFocused(d, "Удалить").is_null());
  before();
  keys(ru, {"Return"});
  waitNamed(d, "Плагины не добавлены. Sonavel работает и без них.");
  json add = landed(d, "add", "the page's first button once the row is gone");
  EXPECT_EQ(add.value("name", ""), "Добавить плагин…");
  shot("focus-plugin-removed-ru");
  heard_->Stop();
  ASSERT_NO_FATAL_FAILURE(quit(d));
}

TEST_F(PluginRoad, AUIPackageRedrawsThePanelAndComesBackAfterARestart) {
  Device d{.name = "A"};
  ASSERT_NO_FATAL_FAILURE(start(d, /*secretService=*/false));
  // The test skin: a panel reading "Hello" over a "Play" button.
  const std::string pkg = skin::skintest::Zip(skin::skintest::MinimalPackage());
  const fs::path file = d.home.Path() / "downloads" / "demo.sonavel-ui";
  fs::create_directories(file.parent_path());
  { std::ofstream(file, std::ios::binary) << pkg; }
  const fs::path packages = d.config() / "packages";

  const Win settings = skinsPage(d);
  // Cancelled at the question: nothing is stored, the skin stays.
  keys(settings, {"Return"});
  if (HasFailure()) return;
  pickFile(file);
  waitNamed(d, "Install UI package?");
  waitText(d, "example.skin");
  waitText(d, "Version 1.2.0");
  waitText(d, "Publisher: Example");
  waitText(d, "Capabilities: ui.compose, playback.read, playback.control");
  shot("skin-question");
  answerBox(d, "Escape");
  waitGone(d, "Install UI package?");
  EXPECT_FALSE(fs::exists(packages)) << "a cancelled import stores nothing";

  // Installed: the panel shows the skin's page.
  ASSERT_NO_FATAL_FAILURE(installSkin(d, settings, file));
  waitNamed(d, "Hello");
  shot("skin-installed");
  const fs::path stored =
      packages / ("example.skin-" + base::crypto::Sha256Hex(pkg) + ".sonavel-ui");
  EXPECT_TRUE(fs::exists(stored)) << stored;
  EXPECT_EQ(readAll(stored), pkg);
  EXPECT_EQ(modeOf(stored), 0600u);
  EXPECT_EQ(modeOf(packages), 0700u);

  // A later run starts in the stored skin.
  ASSERT_NO_FATAL_FAILURE(quit(d));
  ASSERT_NO_FATAL_FAILURE(start(d, /*secretService=*/false));
  waitNamed(d, "Hello");
  shot("skin-restored");
  ASSERT_NO_FATAL_FAILURE(quit(d));
}

// A skin's faults stay the skin's: a box larger than any screen draws as
// nothing, where the panel froze at its first frame (and again at every
// start, the skin being kept), and a skin without the panel's surface says
// so in the interface language.
TEST_F(PluginRoad, ASkinsFaultsNeitherFreezeThePanelNorSpeakAnotherLanguage) {
  Device d{.name = "F"};
  ASSERT_NO_FATAL_FAILURE(start(d, /*secretService=*/false));
  skin::skintest::Files huge = skin::skintest::MinimalPackage();
  huge["pages/home.json"] = R"({"schemaVersion":1,"id":"home","pluginAPI":1,"variants":[
    {"root":{"type":"column","id":"body","children":[
      {"type":"box","id":"huge","width":{"kind":"fixed","value":1e39},
       "height":{"kind":"fixed","value":1e39},"radius":1e39,"fill":{"color":"#FF0000"}},
      {"type":"text","id":"hello","text":"Hello"}]}}]})";
  const Win settings = skinsPage(d);
  ASSERT_NO_FATAL_FAILURE(installSkin(d, settings, skinFile(d, huge, "huge")));
  waitNamed(d, "Hello");
  shot("skin-huge-box");

  // The skinned panel opens no settings window: the next skin comes from
  // the one still open.
  skin::skintest::Files bare = skin::skintest::MinimalPackage();
  bare["skin.json"] = R"({"schemaVersion":1,"id":"demo","pluginAPI":1,
    "theme":{"extends":"sonavel.default"},"surfaces":[]})";
  ASSERT_NO_FATAL_FAILURE(installSkin(d, settings, skinFile(d, bare, "bare")));
  waitText(d, "The interface could not be displayed.");
  ASSERT_NO_FATAL_FAILURE(quit(d));
  russian_ = true;
  ASSERT_NO_FATAL_FAILURE(start(d, /*secretService=*/false));
  waitText(d, "Не удалось показать интерфейс.");
  shot("skin-no-surface-ru");
  ASSERT_NO_FATAL_FAILURE(quit(d));
}

}  // namespace
}  // namespace sonavel::startup
