#include "pluginruntime/frame_io.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <future>
#include <string>
#include <thread>

#include "base/clock.h"

#include "pluginruntime/refusal_matcher.h"
#include "testing/matchers.h"

namespace sonavel::pluginruntime {
namespace {

using testing::IsOk;
using testing::IsOkAndHolds;

// A connected pair of stream sockets, closed at the end of the test.
class SocketPair {
 public:
  SocketPair() {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    a_ = fds[0];
    b_ = fds[1];
  }
  ~SocketPair() {
    if (a_ >= 0) ::close(a_);
    if (b_ >= 0) ::close(b_);
  }
  int Writer() const { return a_; }
  int Reader() const { return b_; }
  // Raw bytes onto the wire, as a peer would send them.
  void Send(std::string_view bytes) const {
    ASSERT_EQ(::write(a_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  }
  void CloseWriter() {
    ::close(a_);
    a_ = -1;
  }
  // Bytes still waiting to be read, without blocking.
  std::string Pending() const {
    std::string out(1 << 20, '\0');
    ssize_t n = ::recv(b_, out.data(), out.size(), MSG_DONTWAIT);
    out.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return out;
  }

 private:
  int a_ = -1, b_ = -1;
};

std::string Header(uint32_t n) {
  return {static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
          static_cast<char>(n)};
}

TEST(FrameIOTest, WriteThenReadSingleFrames) {
  SocketPair p;
  FdWriter w(p.Writer());
  FdReader r(p.Reader());
  std::string max(kMaxFrameBody, 'x');
  // The largest frame does not fit a socket buffer: read it while writing.
  std::thread writer([&] {
    EXPECT_THAT(WriteFrame(w, "{}"), IsOk());
    EXPECT_THAT(WriteFrame(w, max), IsOk());
  });
  EXPECT_THAT(ReadFrame(r), IsOkAndHolds(std::string("{}")));
  EXPECT_THAT(ReadFrame(r), IsOkAndHolds(max));
  writer.join();
}

TEST(FrameIOTest, WriterRefusesBadFramesAndWritesNothing) {
  SocketPair p;
  FdWriter w(p.Writer());
  EXPECT_THAT(WriteFrame(w, ""), IsRefusal("frame", "F1"));
  EXPECT_THAT(WriteFrame(w, std::string(kMaxFrameBody + 1, 'x')), IsRefusal("too-large", "F1"));
  EXPECT_THAT(WriteMuxFrame(w, 0, ""), IsRefusal("frame", "X2"));  // channel first
  EXPECT_THAT(WriteMuxFrame(w, 1, ""), IsRefusal("frame", "F1"));
  EXPECT_THAT(WriteMuxFrame(w, 1, std::string(kMaxFrameBody + 1, 'x')),
              IsRefusal("too-large", "F1"));
  EXPECT_EQ(p.Pending(), "");
}

TEST(FrameIOTest, WriterPassesItsOwnFailureOn) {
  FdWriter w(-1);  // EBADF
  auto r = WriteFrame(w, "x");
  ASSERT_FALSE(r);
  EXPECT_EQ(AsError(r.error()), nullptr);
}

// A host that died leaves a pipe with no reader. Writing to it must be an
// error for the caller, not a SIGPIPE that ends the whole player, whatever
// disposition the program gave the signal.
TEST(FrameIOTest, WritingToAPipeWhoseReaderIsGoneIsAnErrorNotASignal) {
  struct sigaction dfl {}, old {};
  dfl.sa_handler = SIG_DFL;
  ASSERT_EQ(::sigaction(SIGPIPE, &dfl, &old), 0);
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  ::close(fds[0]);
  FdWriter w(fds[1]);
  auto r = WriteFrame(w, "hello");
  ::close(fds[1]);
  sigset_t pending;
  sigpending(&pending);
  EXPECT_FALSE(sigismember(&pending, SIGPIPE));
  ::sigaction(SIGPIPE, &old, nullptr);
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().Text(), ::testing::HasSubstr("Broken pipe"));
}

struct ReadCase {
  const char* name;
  std::string wire;
  const char* kind;  // nullptr: accepted
  const char* rule;
  bool endOfStream = false;
};

TEST(FrameIOTest, ReadFrameEdgeTable) {
  const ReadCase cases[] = {
      {"262144 accepted", Header(262144) + std::string(262144, 'a'), nullptr, ""},
      {"262145 refused", Header(262145) + "abc", "too-large", "F1"},
      {"zero length", Header(0), "frame", "F1"},
      {"end between frames", "", "frame", "F2", true},
      {"end after 2 header bytes", std::string("\0\0", 2), "frame", "F2"},
      {"end inside the body", Header(10) + "abc", "frame", "F2"},
  };
  for (const ReadCase& c : cases) {
    SCOPED_TRACE(c.name);
    SocketPair p;
    std::thread sender([&] {
      p.Send(c.wire);
      p.CloseWriter();
    });
    FdReader r(p.Reader());
    auto got = ReadFrame(r);
    sender.join();
    if (!c.kind) {
      EXPECT_THAT(got, IsOk());
      continue;
    }
    EXPECT_THAT(got, IsRefusal(c.kind, c.rule));
    if (!got) {
      EXPECT_EQ(base::Is(got.error(), ErrEndOfStream), c.endOfStream);
    }
  }
}

TEST(FrameIOTest, OversizeLengthConsumesNoBody) {
  SocketPair p;
  p.Send(Header(262145) + "body");
  FdReader r(p.Reader());
  EXPECT_THAT(ReadFrame(r), IsRefusal("too-large", "F1"));
  EXPECT_EQ(p.Pending(), "body");
}

TEST(FrameIOTest, SplitMuxFrame) {
  const std::string bytes = Header(16) + "x";
  SONAVEL_ASSERT_OK_AND_ASSIGN(MuxFrame m, SplitMuxFrame(bytes));
  EXPECT_EQ(m.Channel, 16u);
  EXPECT_EQ(m.Body, "x");
  EXPECT_THAT(SplitMuxFrame(Header(0) + "x"), IsRefusal("frame", "X2"));
  EXPECT_THAT(SplitMuxFrame(Header(1)), IsRefusal("frame", "X1"));
}

// A FrameReader on the reading end of a socket pair, driven by a fake clock.
// OnStall shuts the socket down, as ending the peer would, which unblocks a
// read in progress.
class TimedRead {
 public:
  explicit TimedRead(bool envelope = false, std::chrono::nanoseconds partial = {}) {
    in_ = std::make_unique<FdReader>(pair.Reader());
    reader = FrameReader{.R = in_.get(),
                         .Partial = partial,
                         .OnStall =
                             [this] {
                               stalls.fetch_add(1);
                               if (unblock) ::shutdown(pair.Reader(), SHUT_RDWR);
                             },
                         .Envelope = envelope,
                         .Clock = &clock};
  }
  // Starts Next on its own thread.
  std::future<base::Result<std::string>> Start(std::chrono::nanoseconds idle) {
    return std::async(std::launch::async, [this, idle] { return reader.Next(idle); });
  }

  SocketPair pair;
  base::FakeClock clock;
  FrameReader reader;
  std::atomic<int> stalls{0};
  bool unblock = true;

 private:
  std::unique_ptr<FdReader> in_;
};

TEST(FrameReaderTest, IdleLimitExpires) {
  TimedRead t;
  auto next = t.Start(std::chrono::seconds(5));
  ASSERT_TRUE(t.clock.BlockUntilTimers(1));
  t.clock.Advance(std::chrono::milliseconds(4999));
  EXPECT_EQ(t.stalls.load(), 0);
  t.clock.Advance(std::chrono::milliseconds(1));
  auto r = next.get();
  EXPECT_THAT(r, IsRefusal("frame", "F2"));
  EXPECT_FALSE(base::Is(r.error(), ErrEndOfStream));
  EXPECT_EQ(t.stalls.load(), 1);
}

TEST(FrameReaderTest, StallAfterTheFirstByteDefaultsToFiveSeconds) {
  TimedRead t;  // Partial 0: 5 s
  auto next = t.Start(std::chrono::nanoseconds(0));
  t.pair.Send(std::string(1, '\0'));
  ASSERT_TRUE(t.clock.BlockUntilTimers(1));  // the stall timer, armed by the first byte
  t.clock.Advance(std::chrono::milliseconds(4999));
  EXPECT_EQ(t.stalls.load(), 0);
  t.clock.Advance(std::chrono::milliseconds(1));
  EXPECT_THAT(next.get(), IsRefusal("frame", "F2"));
  EXPECT_EQ(t.stalls.load(), 1);
}

TEST(FrameReaderTest, FrameCompleteAfterTheStallIsStillRefused) {
  TimedRead t(false, std::chrono::seconds(2));
  t.unblock = false;  // the read is not cut; the rest arrives after the stall
  auto next = t.Start(std::chrono::nanoseconds(0));
  std::string frame = Header(2) + "{}";
  t.pair.Send(frame.substr(0, 1));
  ASSERT_TRUE(t.clock.BlockUntilTimers(1));
  t.clock.Advance(std::chrono::seconds(2));
  t.pair.Send(frame.substr(1));
  EXPECT_THAT(next.get(), IsRefusal("frame", "F2"));
  EXPECT_EQ(t.stalls.load(), 1);
}

TEST(FrameReaderTest, FramesInTimeLeaveNoTimerBehind) {
  TimedRead t(true);
  t.pair.Send(Header(5) + Header(3) + "x");
  SONAVEL_ASSERT_OK_AND_ASSIGN(std::string got, t.reader.Next(std::chrono::seconds(5)));
  EXPECT_EQ(got, Header(3) + "x");  // channel bytes, then the body
  EXPECT_EQ(t.clock.PendingTimers(), 0u);
  EXPECT_EQ(t.stalls.load(), 0);
}

struct MuxCase {
  const char* name;
  std::string wire;
  const char* kind;
  const char* rule;
};

TEST(FrameReaderTest, MultiplexedLengths) {
  const MuxCase cases[] = {
      {"length 262148 accepted", Header(262148) + Header(1) + std::string(262144, 'a'), nullptr,
       ""},
      {"length 262149", Header(262149), "too-large", "X1"},
      {"length 4", Header(4) + Header(1), "frame", "X1"},
      {"length 0", Header(0), "frame", "X1"},
      {"end between frames", "", "frame", "F2"},
      {"end inside the channel", Header(8) + "ab", "frame", "F2"},
  };
  for (const MuxCase& c : cases) {
    SCOPED_TRACE(c.name);
    TimedRead t(true);
    std::thread sender([&] {
      t.pair.Send(c.wire);
      ::shutdown(t.pair.Writer(), SHUT_WR);
    });
    auto got = t.reader.Next(std::chrono::nanoseconds(0));
    sender.join();
    if (c.kind) {
      EXPECT_THAT(got, IsRefusal(c.kind, c.rule));
    } else {
      ASSERT_THAT(got, IsOk());
      EXPECT_EQ(got->size(), 262148u);
    }
  }
}

TEST(FrameReaderTest, OrderlyCloseBetweenFramesWrapsTheEnd) {
  TimedRead t;
  t.pair.Send(Header(2) + "{}");
  ::shutdown(t.pair.Writer(), SHUT_WR);
  EXPECT_THAT(t.reader.Next(std::chrono::seconds(5)), IsOkAndHolds(std::string("{}")));
  auto end = t.reader.Next(std::chrono::seconds(5));
  EXPECT_THAT(end, IsRefusal("frame", "F2"));
  EXPECT_TRUE(base::Is(end.error(), ErrEndOfStream));
}

}  // namespace
}  // namespace sonavel::pluginruntime
