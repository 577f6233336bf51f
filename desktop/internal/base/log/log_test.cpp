/*
 * Logs through a Memory handler, or through a text handler on a pipe, and compares what arrives
 * with the expected lines, levels and attributes.
 */
#include "base/log/log.h"

#include <fcntl.h>
#include <unistd.h>

#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/clock.h"

namespace sonavel::base::log {
namespace {

using ::testing::ElementsAre;

TEST(Log, LinesQuoteWhatWouldBreakThem) {
  FakeClock clock;  // 2024-01-01T00:00:00Z
  auto mem = std::make_shared<Memory>();
  Logger lg(mem, &clock);
  // The message is quoted for its blanks, err for its quotes and line feed, and the last value
  // because it is empty.
  lg.Warn("lan index: build failed; the last index stays",
          {Str("code", "no-songs"), Str("err", "a \"b\"\nc"), Int("ms", -3), Bool("ok", false),
           Str("empty", "")});
  EXPECT_THAT(mem->Lines(),
              ElementsAre("time=2024-01-01T00:00:00.000Z level=WARN msg=\"lan index: build "
                          "failed; the last index stays\" code=no-songs err=\"a \\\"b\\\"\\nc\" "
                          "ms=-3 ok=false empty=\"\""));
}

TEST(Log, LevelsBelowTheHandlersAreDropped) {
  auto mem = std::make_shared<Memory>(Level::kInfo);
  Logger lg(mem);
  lg.Debug("x");
  lg.Info("y");
  lg.Error("z");
  ASSERT_EQ(mem->Records().size(), 2u);
  EXPECT_EQ(mem->Records()[1].level, Level::kError);
}

TEST(Log, WithPutsItsAttributesFirst) {
  auto mem = std::make_shared<Memory>();
  Logger lg = Logger(mem).With({Int("conn", 7)});
  lg.Info("m", {Str("a", "b")});
  EXPECT_THAT(mem->Records()[0].attrs, ElementsAre(Int("conn", 7), Str("a", "b")));
}

TEST(Log, TheTextHandlerWritesWholeLines) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  Logger lg(NewTextHandler(fds[1]));
  lg.Info("hello", {Int("n", 1)});
  // Below the kInfo default of NewTextHandler, so it must leave nothing in the pipe.
  lg.Debug("hidden");
  ::close(fds[1]);
  std::string out;
  char buf[256];
  // read returns 0 only once the write end is closed; with fds[1] still open this loop would
  // block.
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, n);
  ::close(fds[0]);
  // MatchesRegex has to match the whole text, so a second line would fail it.
  EXPECT_THAT(out, ::testing::MatchesRegex("time=[-0-9T:.]+Z level=INFO msg=hello n=1\n"));
}

}  // namespace
}  // namespace sonavel::base::log
