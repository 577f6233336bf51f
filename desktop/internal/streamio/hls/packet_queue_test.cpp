#include "streamio/hls/packet_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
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

// Close releases a consumer waiting on an empty queue and a producer waiting
// on a full one. Each side gets its own queue: on one queue the two can never
// wait at once (a full queue does not hold a consumer, an empty one never
// holds a producer), and a consumer running beside a producer may take a
// packet instead of seeing the close.
TEST(PacketQueue, CloseWakesBothSides) {
  struct Case {
    std::string name;
    size_t prefill;
    std::function<base::Error(PacketQueue&)> wait;
  };
  const std::vector<Case> cases = {
      {"consumer on an empty queue", 0,
       [](PacketQueue& q) {
         auto r = q.Pop(base::Context::Background());
         return r ? base::Error() : r.error();
       }},
      {"producer on a full queue", PacketQueue::kMaxPackets,
       [](PacketQueue& q) {
         auto r = q.Push(base::Context::Background(), P("s"));
         return r ? base::Error() : r.error();
       }},
  };
  for (const Case& c : cases) {
    PacketQueue q(7);
    for (size_t i = 0; i < c.prefill; ++i)
      ASSERT_THAT(q.Push(base::Context::Background(), P("s")), IsOk());
    std::atomic<bool> started{false};
    base::Error got;
    std::jthread side([&] {
      started = true;
      got = c.wait(q);
    });
    while (!started.load()) std::this_thread::yield();
    // Whether the side is already waiting or about to, it must end with ErrClosed.
    q.Close();
    side.join();
    EXPECT_THAT(got, ErrorIs(media::ErrClosed)) << c.name;
    EXPECT_EQ(q.Len(), 0u) << c.name;
  }
}

}  // namespace
}  // namespace sonavel::streamio::hls
