#include "pluginruntime/frame_io.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>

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

}  // namespace
}  // namespace sonavel::pluginruntime
