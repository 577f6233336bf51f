/*
 * Checks the mpd.conf reader at three levels: whole texts through Parse, files on disk through
 * ParseFile, and the single steps expand, parseValue, splitKey and hasDotDot. HomeU supplies a
 * fixed home and variable table in place of the process environment, so expansion gives the same
 * result on any machine. Failures are compared by cause, line and key together, since callers see
 * all three.
 */
#include "lanserver/mpdconf/mpdconf.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>

#include "base/files/files.h"
#include "testing/matchers.h"
#include "testing/temp_dir.h"

namespace sonavel::lanserver::mpdconf {
namespace {

using ::sonavel::testing::ErrorHasText;
using ::sonavel::testing::ErrorIs;
using ::sonavel::testing::IsOk;

// The lambda holds its own copy of the table, because the Env is used after this function has
// returned. Without arguments every variable is unset.
Env HomeU(std::map<std::string, std::string> vars = {}) {
  return Env{.Home = "/home/u", .Lookup = [vars](std::string_view n) -> std::optional<std::string> {
               auto it = vars.find(std::string(n));
               if (it == vars.end()) return std::nullopt;
               return it->second;
             }};
}

// The source may be a local because Parse reads it to the end before it returns and the Config
// owns its strings.
base::Result<Config> ParseText(std::string_view text, const Env& env = HomeU()) {
  base::compress::StringSource src(text);
  return Parse(src, env);
}

const Error* AsErr(const base::Result<Config>& r) {
  // Null for a successful result, so callers assert on the pointer before they read Line or Key.
  return r.has_value() ? nullptr : base::As<Error>(r.error());
}

// Each line needs a different tolerance: the byte order mark before a comment, a comment after a
// value, an empty CRLF line, a tab as separator, and a switch word in capitals.
TEST(Parse, BomCrlfCommentsAndHome) {
  base::Result<Config> c = ParseText(
      "\xEF\xBB\xBF# the daemon\r\n"
      "music_directory \"~/Music\"   # mine\r\n"
      "\r\n"
      "db_file\t\"/var/lib/mpd/tag_cache\"\r\n"
      "playlist_directory \"$HOME/.mpd/playlists\"\r\n"
      "follow_outside_symlinks \"YES\"\r\n");
  ASSERT_THAT(c, IsOk());
  EXPECT_EQ(c->MusicDirectory, "/home/u/Music");
  EXPECT_EQ(c->DBFile, "/var/lib/mpd/tag_cache");
  EXPECT_EQ(c->PlaylistDirectory, "/home/u/.mpd/playlists");
  EXPECT_TRUE(c->FollowOutsideSymlinks);
}

// The path inside the block takes the place of db_file, and "compress", which the reader does not
// use, is passed over.
TEST(Parse, DatabaseBlockOfTheSimplePlugin) {
  base::Result<Config> c = ParseText(
      "database {   # the file\n"
      "  plugin \"simple\"\n"
      "  path \"/var/lib/mpd/db\"\n"
      "  compress \"no\"\n"
      "}\n");
  ASSERT_THAT(c, IsOk());
  EXPECT_EQ(c->DBFile, "/var/lib/mpd/db");
  EXPECT_EQ(c->MusicDirectory, "");
  EXPECT_FALSE(c->FollowOutsideSymlinks);
}

TEST(Parse, Failures) {
  // One failing text with the exact line, key and cause it must report. Cases that leave env out
  // get the usual home.
  struct Case {
    const char* name;
    std::string text;
    int64_t line;
    std::string key;
    const base::ErrorId* err;
    Env env = HomeU();
  };
  std::string longLine = "port \"" + std::string(4096 - 7, 'x') + "\"";
  ASSERT_EQ(longLine.size(), 4096u);
  std::string okLine = "port \"" + std::string(4095 - 7, 'x') + "\"";
  const Case cases[] = {
      {"unquoted", "# a\n\nmusic_directory /music\n", 3, "music_directory", &ErrSyntax},
      {"no closing quote", "port \"6600\n", 1, "port", &ErrSyntax},
      {"text after the quote", "port \"6600\" x\n", 1, "port", &ErrSyntax},
      {"stray brace", "}\n", 1, "", &ErrSyntax},
      {"nested block", "audio_output {\n  type \"null\"\ninput {\n", 3, "input", &ErrSyntax},
      {"second database", "database {\n}\ndatabase {\n}\n", 3, "database", &ErrSyntax},
      {"db_file and database",
       "db_file \"/var/lib/mpd/database\"\n\ndatabase {\n plugin \"simple\"\n path \"/x\"\n}\n", 3,
       "database", &ErrSyntax},
      {"other plugin", "database {\n  plugin \"proxy\"\n  host \"h\"\n}\n", 2, "plugin",
       &ErrNotSupported},
      {"network music", "music_directory \"nfs://server/music\"\n", 1, "music_directory",
       &ErrNotSupported},
      {"relative", "music_directory \"music\"\n", 1, "music_directory", &ErrBadPath},
      {"dot dot", "music_directory \"/srv/../etc\"\n", 1, "music_directory", &ErrBadPath},
      {"dot dot after a variable", "db_file \"~/..\\x\"\n", 1, "db_file", &ErrBadPath},
      {"music dir unset", "playlist_directory \"$XDG_MUSIC_DIR\"\n", 1, "playlist_directory",
       &ErrVariableNotSet},
      {"unknown variable", "music_directory \"$MUSIC/x\"\n", 1, "music_directory",
       &ErrNotSupported},
      {"no home", "music_directory \"~\"\n", 1, "music_directory", &ErrVariableNotSet,
       Env{.Home = ""}},
      {"no home for HOME", "music_directory \"$HOME/m\"\n", 1, "music_directory",
       &ErrVariableNotSet, Env{.Home = ""}},
      {"bad symlink word", "follow_outside_symlinks \"maybe\"\n", 1, "follow_outside_symlinks",
       &ErrSyntax},
      {"include", "include \"other.conf\"\n", 1, "include", &ErrNotSupported},
      {"include_optional", "include_optional \"other.conf\"\n", 1, "include_optional",
       &ErrNotSupported},
      {"repeated block key", "audio_output {\n name \"a\"\n name \"b\"\n}\n", 3, "name",
       &ErrSyntax},
      {"repeated kept setting", "db_file \"/a\"\nport \"1\"\ndb_file \"/b\"\n", 3, "db_file",
       &ErrSyntax},
      {"bare name", "x\n\ndecoder {\n plugin \"a\"\n", 1, "x", &ErrSyntax},
      {"unclosed block", "port \"1\"\n\ndecoder {\n plugin \"a\"\n", 3, "decoder", &ErrSyntax},
      {"charset", "filesystem_charset \"ISO-8859-1\"\n", 1, "filesystem_charset", &ErrCharset},
      {"long line", "port \"1\"\n" + okLine + "\n" + longLine + "\n", 3, "", &ErrLimit},
      {"too large", std::string(1048577, '#'), 0, "", &ErrLimit},
  };
  for (const Case& c : cases) {
    // All cases run through the same assertions, so the name is what identifies the failing one.
    SCOPED_TRACE(c.name);
    base::Result<Config> r = ParseText(c.text, c.env);
    // A fatal assertion leaves the whole test, so the cases after the first wrong cause do not
    // run.
    ASSERT_THAT(r, ErrorIs(*c.err));
    const Error* e = AsErr(r);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->Line, c.line);
    EXPECT_EQ(e->Key, c.key);
  }
}

TEST(Parse, MessagesNameOnlyPlainKeys) {
  EXPECT_THAT(ParseText("\n\nmusic_directory /music\n"),
              ErrorHasText("mpd.conf: line 3: key \"music_directory\": syntax error"));
  // A failure of the whole input has no key, so the message goes from the line straight to the
  // cause.
  EXPECT_THAT(ParseText(std::string(1048577, '#')),
              ErrorHasText("mpd.conf: line 0: safety limit exceeded"));
  // The capital letter and the escape byte make this key unprintable, so the message must leave it
  // out and keep the line.
  EXPECT_THAT(ParseText("Music\x1b[2J /x\n"), ErrorHasText("mpd.conf: line 1: syntax error"));
  EXPECT_THAT(ParseText("database {\n}\ndatabase {\n}\n"),
              ErrorHasText("mpd.conf: line 3: key \"database\": syntax error"));
}

TEST(Parse, AcceptedAndIgnored) {
  // Settings the reader ignores may repeat at the top; include inside a
  // block is ignored; a file exactly at the size cap is read.
  std::string atCap = "port \"1\"\n";
  while (atCap.size() + 100 <= 1048576) atCap += std::string(99, '#') + "\n";
  // The first line is 9 bytes and 10485 lines of 100 follow, which leaves 67 bytes to fill. The
  // filler is cut into short lines because a single long one would break the line limit before the
  // size cap was tested.
  atCap += std::string(1048576 - atCap.size(), '#');
  for (const std::string& text :
       {std::string("port \"6600\"\nport \"6601\"\n"),
        std::string("decoder {\n include \"x.conf\"\n}\n"), std::string("audio_output {\n}\n"),
        std::string("follow_outside_symlinks \"0\"\n"), atCap}) {
    // Shortened because one of the texts is a full mebibyte.
    SCOPED_TRACE(text.substr(0, 40));
    EXPECT_THAT(ParseText(text), IsOk());
  }
}

TEST(Expand, XdgVariablesAndFallbacks) {
  // With no variables set, the two folders below fall back to fixed places under the home.
  EXPECT_EQ(*expand("$XDG_CONFIG_HOME/mpd/playlists", HomeU()), "/home/u/.config/mpd/playlists");
  EXPECT_EQ(*expand("$XDG_CACHE_HOME", HomeU()), "/home/u/.cache");
  EXPECT_EQ(*expand("$XDG_MUSIC_DIR/rock", HomeU({{"XDG_MUSIC_DIR", "/srv/music"}})),
            "/srv/music/rock");
  EXPECT_EQ(*expand("$XDG_CONFIG_HOME", HomeU({{"XDG_CONFIG_HOME", "/etc/xdg"}})), "/etc/xdg");
  // An empty variable counts as unset.
  EXPECT_EQ(*expand("$XDG_CONFIG_HOME/a", HomeU({{"XDG_CONFIG_HOME", ""}})), "/home/u/.config/a");
  // The music folder has no such fallback, even with a home.
  EXPECT_THAT(expand("$XDG_MUSIC_DIR", HomeU()), ErrorIs(ErrVariableNotSet));
  // An empty Env has neither a home nor a Lookup function, so this also covers the path on which
  // Lookup must not be called.
  EXPECT_THAT(expand("$XDG_CONFIG_HOME", Env{}), ErrorIs(ErrVariableNotSet));
  // A variable outside the known set is refused as unsupported, whether or not it is set.
  EXPECT_THAT(expand("$USER/x", HomeU()), ErrorIs(ErrNotSupported));
  EXPECT_EQ(*expand("~", HomeU()), "/home/u");
  // A part that merely begins with two dots is an ordinary name.
  EXPECT_EQ(*expand("/a/..b/c", HomeU()), "/a/..b/c");
}

TEST(ParseValue, Escapes) {
  // Both escapes are resolved, while the backslash before "d" stays.
  EXPECT_EQ(parseValue(R"("a\"b\\c\d")"), std::optional<std::string>(R"(a"b\c\d)"));
  // A comment may follow the closing quote without a blank.
  EXPECT_EQ(parseValue(R"("x"# c)"), std::optional<std::string>("x"));
  // An empty value is well formed and must stay distinct from nullopt.
  EXPECT_EQ(parseValue(R"("")"), std::optional<std::string>(""));
  EXPECT_EQ(parseValue(R"("a\")"), std::nullopt);  // the quote is escaped: none closes
  EXPECT_EQ(parseValue("x"), std::nullopt);
  // The tab ends the name and trimming removes the blank that is left.
  EXPECT_EQ(splitKey("name\t \"v\"").rest, "\"v\"");
  EXPECT_EQ(splitKey("bare").name, "bare");
  EXPECT_TRUE(hasDotDot("a\\..\\b"));
  EXPECT_FALSE(hasDotDot("/a/...b/"));
}

TEST(ParseFile, MissingFileMatchesNotExistWithoutThePath) {
  testing::TempDir dir;
  base::Result<Config> r = ParseFile(dir / "nowhere.conf", HomeU());
  ASSERT_THAT(r, ErrorIs(base::files::ErrNotExist));
  const Error* e = AsErr(r);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->Line, 0);
  // The file name must not appear in the text, as messages may be shown where a local path does
  // not belong.
  EXPECT_EQ(r.error().Text().find("nowhere"), std::string::npos) << r.error().Text();
  EXPECT_THAT(r, ErrorHasText(::testing::StartsWith("mpd.conf: line 0: ")));
}

TEST(ParseFile, OversizedFileIsALimit) {
  testing::TempDir dir;
  std::filesystem::path p = dir.Write("big.conf", std::string(1048577, '#'));
  // Input from a file is capped by another reader than input from a source, so the mapping to
  // ErrLimit needs its own test.
  EXPECT_THAT(ParseFile(p, HomeU()), ErrorIs(ErrLimit));
}

// The file Debian installs with the daemon: tabs, blocks with comments,
// filesystem_charset.
TEST(ParseFile, DebiansOwnConfiguration) {
  // The file belongs to a system package, so its absence skips the test instead of failing it.
  if (!std::filesystem::exists("/etc/mpd.conf")) {
    GTEST_SKIP() << "/etc/mpd.conf is missing: the mpd package installs it "
                    "(scripts/install-deps)";
  }
  base::Result<Config> c = ParseFile("/etc/mpd.conf", HomeU());
  ASSERT_THAT(c, IsOk());
  // These are the values of the file as installed; a locally edited one can give others.
  EXPECT_EQ(c->MusicDirectory, "/var/lib/mpd/music");
  EXPECT_EQ(c->PlaylistDirectory, "/var/lib/mpd/playlists");
  EXPECT_EQ(c->DBFile, "/var/lib/mpd/tag_cache");
  EXPECT_FALSE(c->FollowOutsideSymlinks);
}

}  // namespace
}  // namespace sonavel::lanserver::mpdconf
