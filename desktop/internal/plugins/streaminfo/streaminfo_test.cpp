/*
 * Checks the plugin from three sides: the descriptor's fields, the filter on single texts, and the
 * values across a supervised start and stop. The last test goes through the registry, router and
 * supervisor and replaces only the port, with a fake that counts how often it is asked.
 */
#include "plugins/streaminfo/streaminfo.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "pluginhost/registry.h"
#include "pluginhost/router.h"
#include "pluginhost/supervisor.h"
#include "testing/matchers.h"

namespace sonavel::plugins::streaminfo {
namespace {

using ::sonavel::testing::IsOk;

class FixedFacts final : public Port {
 public:
  Facts StreamFacts() override {
    ++asked;
    return facts;
  }
  Facts facts;
  // A plain int is enough because the tests read the values on their own thread.
  int asked = 0;
};

TEST(StreamInfoTest, Descriptor) {
  pluginhost::Plugin d = Descriptor();
  EXPECT_EQ(d.ID, "sonavel.streamInfo");
  EXPECT_EQ(d.Version, "1.0.0");
  EXPECT_TRUE(d.Active);
  EXPECT_FALSE(d.Bundled);
  // ASSERT rather than EXPECT: the indexing below would run past the end of a shorter list.
  ASSERT_EQ(d.Data.size(), 2u);
  EXPECT_EQ(d.Data[0].ID, "stream.codec");
  EXPECT_EQ(d.Data[1].ID, "stream.contentType");
  for (const auto& k : d.Data) {
    EXPECT_EQ(k.Type, pluginhost::ValueString);
    EXPECT_EQ(k.Capability, "playback.read");
    EXPECT_FALSE(k.GenerationScoped);
  }
  ASSERT_EQ(d.Widgets.size(), 3u);
  EXPECT_EQ(d.Widgets[0].ID, "sonavel.streamInfo.badges");
  EXPECT_EQ(d.Widgets[1].ID, "sonavel.streamInfo.details");
  EXPECT_EQ(d.Widgets[2].ID, "sonavel.streamInfo.buffering");
  for (const auto& w : d.Widgets) EXPECT_EQ(w.Role, "group");
  EXPECT_TRUE(d.Commands.empty());
  EXPECT_TRUE(d.Dependencies.empty());
  EXPECT_FALSE(d.Lifecycle.Start);
}

TEST(StreamInfoTest, SanitisingTable) {
  // 60 letters and the 4 allowed signs make exactly 64 bytes, so the later case with one more
  // letter fails on length alone.
  const std::string allowed64 = std::string(60, 'a') + "+-./";
  ASSERT_EQ(allowed64.size(), 64u);
  struct Case {
    std::string in, want;
  } cases[] = {
      {"mp3", "mp3"},
      {"audio/mpeg", "audio/mpeg"},
      {"audio/aacp", "audio/aacp"},
      {"he-aac+v2.0", "he-aac+v2.0"},
      {"audio/mpeg; charset=utf-8", ""},  // a parameter
      {"audio/mpeg;charset=x", ""},
      {"MP3", ""},  // upper case
      {"Audio/mpeg", ""},
      {"audio mpeg", ""},
      {"audio/mpeg\n", ""},
      {"caf\xc3\xa9", ""},
      {allowed64, allowed64},
      {allowed64 + "a", ""},  // 65 bytes
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(Sanitize(c.in), c.want) << c.in;
}

TEST(StreamInfoTest, ValuesFollowTheSupervisedLifecycle) {
  auto port = std::make_shared<FixedFacts>();
  port->facts = {"mp3", "audio/mpeg; charset=x"};
  Plugin info(port);
  auto values = [&] { return info.Values(); };
  // Stopped at first: both keys present and empty, the port not asked.
  EXPECT_EQ(values(), (pluginhost::ValueMap{{"stream.codec", pluginhost::StringValue("")},
                                            {"stream.contentType", pluginhost::StringValue("")}}));
  EXPECT_EQ(port->asked, 0);

  pluginhost::Registry registry;
  pluginhost::Plugin d = Descriptor();
  // Descriptor leaves Bundled false, so the test sets it on its own copy before registering.
  d.Bundled = true;
  ASSERT_THAT(registry.Register({d}), IsOk());
  // The descriptor carries no hooks; they are attached by ID once the plugin is registered.
  ASSERT_THAT(registry.SetLifecycle("sonavel.streamInfo", info.Lifecycle()), IsOk());
  pluginhost::CommandRouter router(registry);
  pluginhost::Supervisor sup(registry, router);
  ASSERT_THAT(sup.Start(base::Context::Background(), {"sonavel.streamInfo"}), IsOk());
  // The semicolon, space and equals sign reject the content type while the codec stays, which
  // shows that each fact is judged alone.
  EXPECT_EQ(values(), (pluginhost::ValueMap{{"stream.codec", pluginhost::StringValue("mp3")},
                                            {"stream.contentType", pluginhost::StringValue("")}}));

  ASSERT_THAT(sup.Stop(base::Context::Background()), IsOk());
  // The count is compared with itself, so the check holds however many reads came before the stop.
  int asked = port->asked;
  EXPECT_EQ(values().at("stream.codec").String, "");
  EXPECT_EQ(port->asked, asked);
}

}  // namespace
}  // namespace sonavel::plugins::streaminfo
