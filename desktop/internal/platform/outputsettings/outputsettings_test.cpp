/*
 * Checks command resolution against made-up environments, then opening with a fake launcher, and
 * finally the real process start and PATH search. Linux builds an environment whose desktop and
 * installed programs are plain arguments, so the resolution cases don't depend on the machine. The
 * StartProcess and SystemEnv tests do: they need /bin/true and an sh on the PATH.
 */
#include "platform/outputsettings/outputsettings.h"

#include <map>
#include <set>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/process/process.h"
#include "platform/platform.h"
#include "testing/matchers.h"

namespace sonavel::platform::outputsettings {
namespace {

using ::sonavel::testing::ErrorHasText;
using ::sonavel::testing::ErrorIs;
using ::sonavel::testing::IsOk;
using ::testing::EndsWith;

// Both lambdas capture copies, so the Env stays usable after the arguments are gone. A desktop of
// nullopt stands for an unset variable, which differs from an empty one.
Env Linux(std::optional<std::string> desktop, std::set<std::string> installed) {
  return {.HostOS = "linux",
          .Getenv = [desktop](std::string_view name) -> std::optional<std::string> {
            if (name == "XDG_CURRENT_DESKTOP") return desktop;
            return std::nullopt;
          },
          .LookPath = [installed](std::string_view p) -> base::Result<std::string> {
            if (!installed.count(std::string(p))) return base::process::ErrNotFound;
            return "/usr/bin/" + std::string(p);
          }};
}

TEST(ResolveTest, Desktops) {
  struct Case {
    Env env;
    std::optional<Command> want;
  };
  // The row with three KDE programs pins their order of preference, and "KDE:GNOME" has no KDE
  // program installed, so the second part must be tried. The row with just HostOS "linux" has
  // empty hooks, which must not be called.
  const Case cases[] = {
      {Linux("ubuntu:GNOME", {"gnome-control-center"}),
       Command{"/usr/bin/gnome-control-center", {"sound"}}},
      {Linux("KDE", {"kcmshell5"}), Command{"/usr/bin/kcmshell5", {"kcm_pulseaudio"}}},
      {Linux("KDE", {"kcmshell5", "kcmshell6", "systemsettings"}),
       Command{"/usr/bin/systemsettings", {"kcm_pulseaudio"}}},
      {Linux(" kde ", {"kcmshell6"}), Command{"/usr/bin/kcmshell6", {"kcm_pulseaudio"}}},
      {Linux("KDE:GNOME", {"gnome-control-center"}),
       Command{"/usr/bin/gnome-control-center", {"sound"}}},
      {Linux("XFCE", {"gnome-control-center", "systemsettings"}), std::nullopt},
      {Linux("", {"gnome-control-center"}), std::nullopt},
      {Linux(std::nullopt, {"gnome-control-center"}), std::nullopt},
      {Linux("GNOME", {}), std::nullopt},
      {{.HostOS = "linux"}, std::nullopt},
      {{.HostOS = "darwin"},
       Command{"open", {"x-apple.systempreferences:com.apple.Sound-Settings.extension"}}},
      {{.HostOS = "windows"},
       Command{"rundll32.exe", {"url.dll,FileProtocolHandler", "ms-settings:sound"}}},
      {{.HostOS = "plan9"}, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Resolve(c.env), c.want) << c.env.HostOS;
  }
}

TEST(OpenerTest, NothingToOpen) {
  Opener o{{.HostOS = "plan9"}, [](const Command&) { return base::Ok(); }};
  EXPECT_FALSE(o.Available());
  auto r = o.Open();
  EXPECT_THAT(r, ErrorIs(ErrNoSoundSettings));
  EXPECT_THAT(r, ErrorIs(platform::ErrUnsupported));
  EXPECT_THAT(r, ErrorHasText(EndsWith("platform: not supported on this OS")));
  // Available looks at the command and not at Launch, so it says true here while Open still fails.
  Opener noLaunch{Linux("GNOME", {"gnome-control-center"}), nullptr};
  EXPECT_TRUE(noLaunch.Available());
  EXPECT_THAT(noLaunch.Open(), ErrorIs(ErrNoSoundSettings));
}

TEST(OpenerTest, LaunchesWhatResolves) {
  std::vector<Command> launched;
  Opener o{Linux("GNOME", {"gnome-control-center"}), [&](const Command& c) {
             launched.push_back(c);
             return base::Ok();
           }};
  ASSERT_THAT(o.Open(), IsOk());
  // Comparing the whole vector also proves that Launch ran exactly once.
  EXPECT_EQ(launched, (std::vector<Command>{{"/usr/bin/gnome-control-center", {"sound"}}}));
}

TEST(OpenerTest, StartFailureNamesTheProgram) {
  Env env = Linux("GNOME", {"gnome-control-center"});
  // The lookup claims a path that doesn't exist, so Resolve succeeds and the failure has to come
  // from StartProcess.
  env.LookPath = [](std::string_view) -> base::Result<std::string> {
    return std::string("/nonexistent/gnome-control-center");
  };
  Opener o{env, StartProcess};
  EXPECT_THAT(o.Open(), ErrorHasText(::testing::StartsWith(
                            "outputsettings: start /nonexistent/gnome-control-center: ")));
}

TEST(StartProcessTest, StartsARealProgram) {
  // Success means the program was started; how it exits is not reported back.
  EXPECT_THAT(StartProcess({"/bin/true", {"sound"}}), IsOk());
}

TEST(SystemEnvTest, FindsProgramsByFullPath) {
  Env env = SystemEnv();
  EXPECT_EQ(env.HostOS, "linux");
  auto sh = env.LookPath("sh");
  ASSERT_THAT(sh, IsOk());
  EXPECT_TRUE(sh->starts_with('/'));
  EXPECT_THAT(env.LookPath("no-such-program-here"), ErrorIs(base::process::ErrNotFound));
}

}  // namespace
}  // namespace sonavel::platform::outputsettings
