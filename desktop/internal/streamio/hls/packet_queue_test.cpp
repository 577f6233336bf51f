#include "streamio/hls/packet_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "base/io/io.h"
#include "streamio/media/errors.h"
#include "testing/matchers.h"

namespace sonavel::streamio::hls {
namespace {

using ::sonavel::testing::ErrorIs;
using ::sonavel::testing::IsOk;

Packet P(std::string data, uint64_t gen = 7) { return Packet{.Gen = gen, .Data = std::move(data)}; }

TEST(PacketQueue, GenerationFinishAndDrain) {
  PacketQueue q(7);
  EXPECT_THAT(q.Push(base::Context::Background(), P("x", 6)), ErrorIs(media::ErrStaleGeneration));
  EXPECT_EQ(q.Len(), 0u);
  ASSERT_THAT(q.Push(base::Context::Background(), P("ab")), IsOk());
  ASSERT_THAT(q.Push(base::Context::Background(), P("c")), IsOk());
  EXPECT_EQ(q.Bytes(), 3u);
  q.Finish(base::io::ErrEOF);
  q.Finish(media::ErrStalled);  // the first finish wins
  EXPECT_THAT(q.Push(base::Context::Background(), P("late")), ErrorIs(media::ErrClosed));
  EXPECT_EQ(q.Pop(base::Context::Background())->Data, "ab");
  EXPECT_EQ(q.Pop(base::Context::Background())->Data, "c");
  EXPECT_THAT(q.Pop(base::Context::Background()), ErrorIs(base::io::ErrEOF));
  EXPECT_THAT(q.Pop(base::Context::Background()), ErrorIs(base::io::ErrEOF));
  q.Close();
  EXPECT_THAT(q.Pop(base::Context::Background()), ErrorIs(media::ErrClosed));
}

// A full queue holds the producer until the consumer takes a packet.
TEST(PacketQueue, BackPressure) {
  struct Case {
    std::string name;
    std::vector<std::string> fill;
    std::string next;
  };
  const std::vector<Case> cases = {
      {"64 packets", std::vector<std::string>(64, "s"), "one more"},
      {"bytes", {std::string(1536 << 10, 'a')}, std::string(1 << 20, 'b')},
  };
  for (const Case& c : cases) {
    PacketQueue q(7);
    for (const std::string& d : c.fill)
      ASSERT_THAT(q.Push(base::Context::Background(), P(d)), IsOk());
    std::atomic<bool> pushed{false};
    std::jthread producer([&] {
      EXPECT_THAT(q.Push(base::Context::Background(), P(c.next)), IsOk());
      pushed = true;
    });
    // The push cannot complete while the queue is full, however long we look.
    EXPECT_FALSE(pushed.load()) << c.name;
    ASSERT_THAT(q.Pop(base::Context::Background()), IsOk());
    producer.join();
    EXPECT_TRUE(pushed.load()) << c.name;
    EXPECT_EQ(q.Len(), c.fill.size()) << c.name;
  }
  PacketQueue q(7);
  EXPECT_THAT(q.Push(base::Context::Background(), P(std::string(3 << 20, 'x'))), IsOk())
      << "one oversized packet fits an empty queue";
}

TEST(PacketQueue, CloseWakesBothSides) {
  PacketQueue q(7);
  std::jthread consumer(
      [&] { EXPECT_THAT(q.Pop(base::Context::Background()), ErrorIs(media::ErrClosed)); });
  for (int i = 0; i < 64; ++i) ASSERT_THAT(q.Push(base::Context::Background(), P("s")), IsOk());
  // The consumer may have taken one; fill again until full.
  while (q.Len() < 64) ASSERT_THAT(q.Push(base::Context::Background(), P("s")), IsOk());
  std::jthread producer(
      [&] { EXPECT_THAT(q.Push(base::Context::Background(), P("s")), ErrorIs(media::ErrClosed)); });
  q.Close();
}

}  // namespace
}  // namespace sonavel::streamio::hls
