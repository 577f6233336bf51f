/*
 * Drives a scripted HTTP server over plain loopback sockets and compares its answers with literal
 * text, so framing, header order and connection closing are checked and not just decoded results.
 * A test registers routes or queued responses, connects a RawClient, sends a request as text,
 * reads the bytes back and then looks at what the server recorded. The server works on its own
 * thread, so a test that depends on its progress must first read some answer bytes or call one of
 * the WaitFor methods. RawClient keeps no bytes between calls, which means an answer has to be
 * read in full before the next request is sent on that connection.
 */
#include "testing/test_server.h"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

#include "testing/matchers.h"
#include "testing/temp_dir.h"

namespace sonavel::testing {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using Clock = std::chrono::steady_clock;

// A bare TCP client, so the tests see exactly the bytes the server writes.
class RawClient {
 public:
  // Connects in blocking mode and keeps the outcome instead of failing, so a test can also assert
  // that nobody listens on the port.
  explicit RawClient(uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
  }
  ~RawClient() { ::close(fd_); }

  bool Connected() const { return connected_; }

  // The ASSERT returns from Send alone: a short or failed send marks the test as failed, yet the
  // caller carries on. MSG_NOSIGNAL turns a write to a closed connection into an error where
  // SIGPIPE would end the whole test process.
  void Send(std::string_view bytes) {
    ASSERT_EQ(::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(bytes.size()));
  }

  // One read: what arrives first within `timeout`; "" on timeout or EOF.
  std::string ReadSome(std::chrono::milliseconds timeout = 5s) {
    pollfd p{fd_, POLLIN, 0};
    // A timeout leaves eof_ untouched, so callers that must tell silence from a closed connection
    // look at eof_ and not at the empty string.
    if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return "";
    char buf[65536];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    // A failed recv, such as a connection reset, counts as the end of the stream just like an
    // orderly close.
    if (n <= 0) {
      eof_ = true;
      return "";
    }
    return std::string(buf, static_cast<size_t>(n));
  }

  // Reads until `n` bytes came, EOF, or `timeout` passed.
  std::string ReadN(size_t n, std::chrono::milliseconds timeout = 5s) {
    // The result may be longer than `n`, because a read takes whatever has arrived. Comparisons
    // for equality rely on this: surplus bytes in the same read make them fail.
    std::string out;
    auto deadline = Clock::now() + timeout;
    while (out.size() < n && !eof_ && Clock::now() < deadline) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      // The time left can round down to zero or turn negative after the loop's check, and poll
      // takes a negative timeout as "wait forever"; hence the floor of 1 ms.
      out += ReadSome(std::max(left, 1ms));
    }
    return out;
  }

  // Reads until the server closes (true) or `timeout` passes (false).
  bool ReadToEof(std::string* rest = nullptr, std::chrono::milliseconds timeout = 5s) {
    // Waits in slices of 100 ms, so it can overrun `timeout` by about one slice. `rest` gets just
    // the bytes read here; if an earlier read already met the end, the loop is skipped and `rest`
    // stays as it was.
    auto deadline = Clock::now() + timeout;
    while (!eof_ && Clock::now() < deadline) {
      std::string got = ReadSome(100ms);
      if (rest) *rest += got;
    }
    return eof_;
  }

  // Reads one answer framed by Content-Length (none = empty body).
  std::string ReadResponse(bool headOnly = false) {
    std::string in;
    size_t end;
    // The head may come in several pieces, so the search is repeated on all the text so far. On
    // timeout or EOF the incomplete text is returned, and the caller's comparison reports it.
    while ((end = in.find("\r\n\r\n")) == std::string::npos) {
      std::string got = ReadSome();
      if (got.empty()) return in;
      in += got;
    }
    size_t length = 0;
    size_t at = in.find("Content-Length: ");
    // The position must lie before the blank line, so that the same words in a body are not taken
    // for the header. 16 is the length of "Content-Length: ", and the match is case-sensitive.
    if (at != std::string::npos && at < end) length = std::stoul(in.substr(at + 16));
    // An answer to HEAD may declare the length of a body that is not sent; waiting for it would
    // use up the whole read timeout.
    if (headOnly) length = 0;
    // The 4 is the blank-line marker itself: a head ending at offset 40 with length 5 needs 49
    // bytes in all.
    size_t want = end + 4 + length;
    if (in.size() < want) in += ReadN(want - in.size());
    return in;
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
  // Once set it stays set, and the reading loops stop at once from then on.
  bool eof_ = false;
};

// `extra` holds complete header lines, each with its own "\r\n"; the final "\r\n" here is the
// blank line that ends the head.
std::string Get(std::string_view target, std::string_view extra = "") {
  return fmt::format("GET {} HTTP/1.1\r\nHost: t\r\n{}\r\n", target, extra);
}

// Returns the bytes after the head unchanged, so chunk framing would still be in them. An answer
// without a blank line gives "", the same as an empty body.
std::string BodyOf(const std::string& response) {
  size_t end = response.find("\r\n\r\n");
  return end == std::string::npos ? "" : response.substr(end + 4);
}

TEST(TestServerTest, RoutesQueuesAndFallbacksOnOneKeptAliveConnection) {
  TestServer srv;
  srv.Handle("GET", "/a", [](const Request&) { return Response::Text(200, "exact"); });
  srv.HandlePrefix("GET", "/files/", [](const Request&) { return Response::Text(200, "short"); });
  srv.HandlePrefix("GET", "/files/deep/",
                   [](const Request&) { return Response::Text(200, "long"); });
  srv.Handle("*", "/any", [](const Request& r) { return Response::Text(200, r.method); });
  srv.Handle("GET", "/flaky", [](const Request&) { return Response::Text(200, "route"); });
  // The queue has to win over the route registered just above: three requests for /flaky get 503,
  // 502 and then the route's 200.
  srv.Enqueue("GET", "/flaky", Response::Text(503, "first"));
  srv.Enqueue("GET", "/flaky", Response::Text(502, "second"));
  srv.Handle("GET", "/throws", [](const Request&) -> Response { throw std::runtime_error("x"); });
  srv.Handle("GET", "/replaced", [](const Request&) { return Response::Text(200, "old"); });
  srv.Handle("GET", "/replaced", [](const Request&) { return Response::Text(200, "new"); });

  struct Case {
    std::string method, target, wantStatusLine, wantBody;
  };
  // Order matters, since the rows share one server and the /flaky rows use up its queue. "/a/b"
  // shows that Handle does not match by prefix, and "/files/deep/y" matches both prefixes but must
  // get the longer one.
  const Case cases[] = {
      {"GET", "/a?x=1", "HTTP/1.1 200 OK", "exact"},
      {"GET", "/a/b", "HTTP/1.1 404 Not Found", "not found\n"},
      {"POST", "/a", "HTTP/1.1 404 Not Found", "not found\n"},
      {"GET", "/files/x", "HTTP/1.1 200 OK", "short"},
      {"GET", "/files/deep/y", "HTTP/1.1 200 OK", "long"},
      {"DELETE", "/any", "HTTP/1.1 200 OK", "DELETE"},
      {"GET", "/flaky", "HTTP/1.1 503 Service Unavailable", "first"},
      {"GET", "/flaky", "HTTP/1.1 502 Bad Gateway", "second"},
      {"GET", "/flaky", "HTTP/1.1 200 OK", "route"},
      {"GET", "/throws", "HTTP/1.1 500 Internal Server Error", "testing: handler threw: x\n"},
      {"GET", "/replaced", "HTTP/1.1 200 OK", "new"},
      {"HEAD", "/a", "HTTP/1.1 200 OK", ""},  // the GET route, head only
  };
  RawClient c(srv.Port());
  ASSERT_TRUE(c.Connected());
  for (const Case& k : cases) {
    SCOPED_TRACE(k.method + " " + k.target);
    c.Send(fmt::format("{} {} HTTP/1.1\r\nHost: t\r\n\r\n", k.method, k.target));
    // With HEAD the reader does not wait for a body, but one sent along with the head would still
    // show up in BodyOf.
    std::string resp = c.ReadResponse(k.method == "HEAD");
    EXPECT_THAT(resp, StartsWith(k.wantStatusLine + "\r\n"));
    EXPECT_EQ(BodyOf(resp), k.wantBody);
  }
  // One connection for all the cases proves that the 404, 500 and HEAD answers keep it alive too.
  EXPECT_EQ(srv.ConnectionCount(), 1u);
  std::vector<Request> reqs = srv.Requests();
  ASSERT_EQ(reqs.size(), std::size(cases));
  for (const Request& r : reqs) EXPECT_EQ(r.connection, 1);
  EXPECT_EQ(reqs[0].path, "/a");
  EXPECT_EQ(reqs[0].query, "x=1");
  EXPECT_EQ(reqs[0].target, "/a?x=1");
}

TEST(TestServerTest, RecordsRequestsAsSent) {
  TestServer srv;
  RawClient c(srv.Port());
  c.Send(
      "POST /up?v=2 HTTP/1.1\r\nHost: t\r\nx-trace: 1\r\nX-Trace: 2\r\nContent-Type: a/b\r\n"
      "Content-Length: 5\r\n\r\nhello");
  c.ReadResponse();
  // Taken after the first answer was read and before the second request is sent, so it must
  // separate the two `received` times.
  Clock::time_point between = Clock::now();
  c.Send("GET /next HTTP/1.0\r\n\r\n");
  EXPECT_TRUE(c.ReadToEof());  // HTTP/1.0 without keep-alive: closed after the answer

  ASSERT_THAT(srv.WaitForRequests(2, 60s), IsOk());
  std::vector<Request> reqs = srv.Requests();
  const Request& post = reqs[0];
  EXPECT_EQ(post.method, "POST");
  // The version is major times ten plus minor: HTTP/1.1 gives 11, and the HTTP/1.0 request below
  // gives 10.
  EXPECT_EQ(post.version, 11);
  EXPECT_EQ(post.body, "hello");
  // Order, spelling and duplicates are kept as sent, while the lookups below ignore case and Get
  // returns the first of several values.
  EXPECT_THAT(post.headers,
              ElementsAre(Header{"Host", "t"}, Header{"x-trace", "1"}, Header{"X-Trace", "2"},
                          Header{"Content-Type", "a/b"}, Header{"Content-Length", "5"}));
  EXPECT_EQ(post.Get("X-TRACE"), "1");
  EXPECT_THAT(post.GetAll("x-trace"), ElementsAre("1", "2"));
  EXPECT_FALSE(post.Has("Cookie"));
  EXPECT_EQ(reqs[1].version, 10);
  EXPECT_LE(post.received, between);
  EXPECT_GE(reqs[1].received, between);
}

TEST(TestServerTest, NoConnectionIsCountedUntilOneArrives) {
  TestServer srv;
  EXPECT_EQ(srv.ConnectionCount(), 0u);
  EXPECT_EQ(srv.RequestCount(), 0u);
  EXPECT_THAT(srv.WaitForRequests(1, 100ms),
              ErrorHasText("testing: 0 requests arrived within 100 ms, want 1"));
  {
    RawClient c(srv.Port());  // connects and leaves without asking anything
    ASSERT_TRUE(c.Connected());
  }
  // A finished connect does not mean the server's thread has accepted yet, so the count is read
  // after this wait.
  EXPECT_THAT(srv.WaitForConnections(1, 60s), IsOk());
  EXPECT_EQ(srv.ConnectionCount(), 1u);
  EXPECT_EQ(srv.RequestCount(), 0u);
}

TEST(TestServerTest, SomethingNotHttpGets400AndIsNotRecorded) {
  TestServer srv;
  RawClient c(srv.Port());
  // The space after \x01 also ends the hex escape; a hex digit there would become part of it.
  c.Send("HELLO\x01 there\r\n\r\n");
  std::string all;
  EXPECT_TRUE(c.ReadToEof(&all));
  EXPECT_EQ(all, "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(srv.RequestCount(), 0u);
}

TEST(TestServerTest, WritesExactlyWhatTheResponseScripts) {
  struct Case {
    std::string name;
    Response resp;
    std::string want;
    // Picks the check that follows the answer: either the server closes without another byte, or
    // the same connection must serve a second request.
    bool closes;
  };
  // An empty part writes no chunk, because a chunk of size zero would end the body. DropAfter
  // counts body bytes as written, chunk framing included: with 6, "6\r\n" takes three and "abc"
  // the other three. The head is not counted, so DropAfter(3) still sends all of it with
  // Content-Length 8.
  const Case cases[] = {
      {"headers in order with duplicates and a reason",
       Response::Text(201, "hi").Header("X-A", "1").Header("x-a", "2").Reason("Made"),
       "HTTP/1.1 201 Made\r\nContent-Type: text/plain; charset=utf-8\r\nX-A: 1\r\nx-a: 2\r\n"
       "Content-Length: 2\r\n\r\nhi",
       false},
      {"chunked", Response::Status(200).Then(0ms, "abc").Then(0ms, "").Then(0ms, "de").Chunked(),
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n",
       false},
      {"close-delimited", Response::Data(200, "", "abcde").CloseDelimited(),
       "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\nabcde", true},
      {"a lying Content-Length is kept",
       Response::Data(200, "", "abc").Header("Content-Length", "10"),
       "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc", false},
      {"204 has no length", Response::Status(204), "HTTP/1.1 204 No Content\r\n\r\n", false},
      {"unknown status", Response::Status(599), "HTTP/1.1 599 \r\nContent-Length: 0\r\n\r\n",
       false},
      {"redirect", Response::Redirect(302, "/b"),
       "HTTP/1.1 302 Found\r\nLocation: /b\r\nContent-Length: 0\r\n\r\n", false},
      {"raw ICY answer",
       Response::Raw("ICY 200 OK\r\nicy-metaint: 4\r\n\r\n").Then(0ms, "abcd\x01"),
       "ICY 200 OK\r\nicy-metaint: 4\r\n\r\nabcd\x01", true},
      {"drop mid-body", Response::Data(200, "", "abcdefgh").DropAfter(3),
       "HTTP/1.1 200 OK\r\nContent-Length: 8\r\n\r\nabc", true},
      {"drop inside a chunk", Response::Status(200).Then(0ms, "abcdef").Chunked().DropAfter(6),
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n6\r\nabc", true},
      {"close after this answer", Response::Text(200, "x").CloseConnection(),
       "HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: 1\r\n"
       "Connection: close\r\n\r\nx",
       true},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    TestServer srv;
    srv.Enqueue("GET", "/x", k.resp);
    RawClient c(srv.Port());
    c.Send(Get("/x"));
    // Extra bytes fail the test wherever they turn up: in this read, in `rest` below, or in front
    // of the 404 status line.
    EXPECT_EQ(c.ReadN(k.want.size()), k.want);
    std::string rest;
    if (k.closes) {
      EXPECT_TRUE(c.ReadToEof(&rest));
      EXPECT_EQ(rest, "");
    } else {
      c.Send(Get("/y"));  // still alive: the next answer comes on the same connection
      EXPECT_THAT(c.ReadResponse(), StartsWith("HTTP/1.1 404 Not Found\r\n"));
    }
  }
}

TEST(TestServerTest, DelayedPartsArriveInSeparateReads) {
  TestServer srv;
  srv.Enqueue("GET", "/slow",
              Response::Status(200).Then(0ms, "first").Then(1500ms, "second").Chunked());
  RawClient c(srv.Port());
  c.Send(Get("/slow"));
  std::string head = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
  // 10 is the size of the first chunk with its framing, "5\r\nfirst\r\n". The 16 further down is
  // 11 for "6\r\nsecond\r\n" plus 5 for the closing "0\r\n\r\n".
  std::string first = c.ReadN(head.size() + 10);
  Clock::time_point t0 = Clock::now();
  EXPECT_EQ(first, head + "5\r\nfirst\r\n");
  EXPECT_EQ(c.ReadN(16), "6\r\nsecond\r\n0\r\n\r\n");
  // The clock starts when the client has the first part, by which time some of the 1500 ms may be
  // gone; the bound of 1 s leaves room for that.
  EXPECT_GE(Clock::now() - t0, 1s);
}

TEST(TestServerTest, StallHoldsUntilReleaseWithoutBlockingOthers) {
  TestServer srv;
  srv.Handle("GET", "/held", [](const Request&) {
    // CloseDelimited makes the end of the connection the end of the body, so ReadToEof can collect
    // it without any framing.
    return Response::Status(200).Header("icy-name", "x").Stall().Then(0ms, "body").CloseDelimited();
  });
  srv.Handle("GET", "/fast", [](const Request&) { return Response::Text(200, "fast"); });
  RawClient held(srv.Port());
  held.Send(Get("/held"));
  std::string head = "HTTP/1.1 200 OK\r\nicy-name: x\r\nConnection: close\r\n\r\n";
  EXPECT_EQ(held.ReadN(head.size()), head);
  // An empty string would also come from a closed connection; the "body" read after Release shows
  // that it was still open.
  EXPECT_EQ(held.ReadSome(300ms), "");  // a stall never ends by itself

  RawClient other(srv.Port());
  other.Send(Get("/fast"));
  EXPECT_EQ(BodyOf(other.ReadResponse()), "fast");

  srv.Release();
  std::string rest;
  EXPECT_TRUE(held.ReadToEof(&rest));
  EXPECT_EQ(rest, "body");

  // Released stays released: a later stall passes at once.
  RawClient later(srv.Port());
  later.Send(Get("/held"));
  std::string all;
  EXPECT_TRUE(later.ReadToEof(&all));
  EXPECT_EQ(all, head + "body");
}

// Releases the stalls of `srv` once one has begun (the head a client read
// is written before the server reaches the stall); the count released.
size_t ReleaseWhenStalled(TestServer& srv) {
  // Polls for about 5 s, then gives up with 0. It returns on the first stall found, so with
  // several expected stalls the count may fall short; WaitForStalled is the way to wait for a
  // given number.
  for (int i = 0; i < 500; ++i) {
    if (size_t n = srv.ReleaseStalled()) return n;
    std::this_thread::sleep_for(10ms);
  }
  return 0;
}

TEST(TestServerTest, ReleaseStalledLetsOnlyTheCurrentStallsGo) {
  TestServer srv;
  srv.Handle("GET", "/held", [](const Request&) {
    return Response::Status(200).Stall().Then(0ms, "body").CloseDelimited();
  });
  // With nothing held this returns 0 and leaves no credit behind: the stall that follows must
  // still hold.
  EXPECT_EQ(srv.ReleaseStalled(), 0u);
  RawClient first(srv.Port());
  first.Send(Get("/held"));
  std::string head = "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n";
  EXPECT_EQ(first.ReadN(head.size()), head);
  EXPECT_EQ(ReleaseWhenStalled(srv), 1u);
  std::string rest;
  EXPECT_TRUE(first.ReadToEof(&rest));
  EXPECT_EQ(rest, "body");

  // Unlike Release, a later stall holds again.
  RawClient later(srv.Port());
  later.Send(Get("/held"));
  EXPECT_EQ(later.ReadN(head.size()), head);
  EXPECT_EQ(later.ReadSome(300ms), "");
  EXPECT_EQ(ReleaseWhenStalled(srv), 1u);
  std::string laterRest;
  EXPECT_TRUE(later.ReadToEof(&laterRest));
  EXPECT_EQ(laterRest, "body");
}

TEST(TestServerTest, WaitForStalledSeesTheHeldResponses) {
  TestServer srv;
  srv.Handle("GET", "/held", [](const Request&) {
    return Response::Status(200).Then(0ms, "head").Stall().Then(0ms, "tail").CloseDelimited();
  });
  RawClient a(srv.Port()), b(srv.Port());
  a.Send(Get("/held"));
  b.Send(Get("/held"));
  // Waiting for the count replaces reading from each client, as received bytes do not prove that
  // the server has reached the stall.
  ASSERT_THAT(srv.WaitForStalled(2, 30s), IsOk());
  EXPECT_EQ(srv.ReleaseStalled(), 2u);
  std::string rest;
  EXPECT_TRUE(a.ReadToEof(&rest));
  // `rest` starts with the response head, so just its end is compared; "head" and "tail" are the
  // parts before and after the stall.
  EXPECT_THAT(rest, ::testing::EndsWith("headtail"));
  EXPECT_TRUE(b.ReadToEof());
  // Both stalls have been let go, so nothing is held and the short wait must run out.
  EXPECT_THAT(srv.WaitForStalled(1, 50ms), ErrorHasText(::testing::HasSubstr("0 responses held")));
}

TEST(TestServerTest, CloseConnectionsEndsLiveOnesAndKeepsListening) {
  TestServer srv;
  srv.Handle("GET", "/held", [](const Request&) { return Response::Status(200).Stall(); });
  RawClient idle(srv.Port()), held(srv.Port());
  held.Send(Get("/held"));
  held.ReadSome();
  // `idle` sends nothing, so the connection count is the one sign that it was accepted. Closing
  // before that could miss it and leave its ReadToEof waiting.
  ASSERT_THAT(srv.WaitForConnections(2, 60s), IsOk());
  srv.CloseConnections();
  EXPECT_TRUE(idle.ReadToEof());
  EXPECT_TRUE(held.ReadToEof());

  RawClient again(srv.Port());
  again.Send(Get("/nothing"));
  EXPECT_THAT(again.ReadResponse(), StartsWith("HTTP/1.1 404"));
}

TEST(TestServerTest, StopsAndRestartsOnTheSamePort) {
  TestServer srv;
  srv.Handle("GET", "/a", [](const Request&) { return Response::Text(200, "a"); });
  srv.Handle("GET", "/held", [](const Request&) { return Response::Status(200).Stall(); });
  const uint16_t port = srv.Port();
  ASSERT_NE(port, 0);
  RawClient held(port);
  held.Send(Get("/held"));
  // Once answer bytes are here, the request has been read, so the record count after the restart
  // does not depend on timing.
  held.ReadSome();

  srv.Stop();
  EXPECT_FALSE(srv.Running());
  EXPECT_TRUE(held.ReadToEof());  // a stalled answer ends with the server
  EXPECT_FALSE(RawClient(port).Connected());

  ASSERT_THAT(srv.Start(), IsOk());
  EXPECT_EQ(srv.Port(), port);
  RawClient c(port);
  ASSERT_TRUE(c.Connected());
  c.Send(Get("/a"));
  EXPECT_EQ(BodyOf(c.ReadResponse()), "a");
  EXPECT_EQ(srv.RequestCount(), 2u);  // records survive a restart
  // Numbering goes on across the restart: `held` was connection 1, and the attempt made while
  // stopped was never accepted.
  EXPECT_EQ(srv.Requests().back().connection, 2);
}

TEST(TestServerTest, RangedHonoursOneRange) {
  const std::string data = "0123456789";
  struct Case {
    std::string range;  // "" = no Range header
    int status;
    std::string contentRange, body;
  };
  // The data has 10 bytes, so 9 is the last valid position. An end past it is cut to 9, and a
  // suffix longer than the data gives all of it, still as 206. A start at 10 or a suffix of 0
  // selects nothing and gets 416. Reversed, multiple or unknown ranges are ignored and give the
  // full 200.
  const Case cases[] = {
      {"", 200, "", data},
      {"bytes=2-4", 206, "bytes 2-4/10", "234"},
      {"bytes=7-", 206, "bytes 7-9/10", "789"},
      {"bytes=-3", 206, "bytes 7-9/10", "789"},
      {"bytes=-30", 206, "bytes 0-9/10", data},
      {"bytes=8-100", 206, "bytes 8-9/10", "89"},
      {"BYTES = 0-0", 200, "", data},  // the unit must be "bytes="
      {"bytes=10-", 416, "bytes */10", ""},
      {"bytes=-0", 416, "bytes */10", ""},
      {"bytes=4-2", 200, "", data},
      {"bytes=0-1,4-5", 200, "", data},
      {"items=0-1", 200, "", data},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.range);
    Request req;
    if (!k.range.empty()) req.headers.push_back({"Range", k.range});
    Response r = Response::Ranged(req, data, "audio/mpeg");
    EXPECT_EQ(r.status, k.status);
    // Get returns "" for a missing header, which is what the 200 rows expect.
    EXPECT_EQ(r.Get("Content-Range"), k.contentRange);
    EXPECT_EQ(r.Get("accept-ranges"), "bytes");
    std::string body;
    for (const auto& p : r.parts) body += p.data;
    EXPECT_EQ(body, k.body);
  }
}

TEST(TestServerTest, ServesAFolderTypedByExtensionAndNeverOutsideIt) {
  TempDir dir;
  dir.Write("site/hls/index.m3u8", "#EXTM3U\n");
  dir.Write("site/hls/seg 1.ts", "0123456789");
  // Lies two levels above the served folder, exactly where "../../secret.txt" would lead from
  // site/hls.
  dir.Write("secret.txt", "no");
  TestServer srv;
  srv.ServeDir("/hls/", dir / "site/hls");
  struct Case {
    std::string request, wantStart, wantBody;
  };
  // The raw client sends ".." as written, without the tidying a usual HTTP client might do. The
  // %2e form checks that segments are judged after percent-decoding, which "seg%201.ts" shows does
  // take place. A request for the folder itself gets 404, not a listing.
  const Case cases[] = {
      {Get("/hls/index.m3u8"), "HTTP/1.1 200 OK\r\nContent-Type: application/vnd.apple.mpegurl\r\n",
       "#EXTM3U\n"},
      {Get("/hls/seg%201.ts", "Range: bytes=2-3\r\n"),
       "HTTP/1.1 206 Partial Content\r\nContent-Type: video/mp2t\r\n", "23"},
      {Get("/hls/../../secret.txt"), "HTTP/1.1 404", "not found\n"},
      {Get("/hls/%2e%2e/%2e%2e/secret.txt"), "HTTP/1.1 404", "not found\n"},
      {Get("/hls/missing.ts"), "HTTP/1.1 404", "not found\n"},
      {Get("/hls/"), "HTTP/1.1 404", "not found\n"},
  };
  RawClient c(srv.Port());
  for (const Case& k : cases) {
    SCOPED_TRACE(k.request);
    c.Send(k.request);
    std::string resp = c.ReadResponse();
    EXPECT_THAT(resp, StartsWith(k.wantStart));
    EXPECT_EQ(BodyOf(resp), k.wantBody);
  }
  // The extension is matched without regard to case, and a name without one gets the generic
  // binary type.
  EXPECT_EQ(ContentTypeFor("a/B.MP3"), "audio/mpeg");
  EXPECT_EQ(ContentTypeFor("noext"), "application/octet-stream");
}

TEST(TestServerTest, HandlersSeeTheRequestAndMayReleaseStalls) {
  TestServer srv;
  srv.Handle("GET", "/held", [](const Request&) { return Response::Status(200).Stall(); });
  // Captures the server by reference, which holds because the handler runs on the server's thread
  // and the destructor ends that thread.
  srv.Handle("POST", "/go", [&srv](const Request& r) {
    srv.Release();  // from the server's own thread
    return Response::Text(200, r.body + r.Get("X-Who"));
  });
  RawClient held(srv.Port());
  held.Send(Get("/held"));
  // Takes the head of the first answer off the socket, so that the ReadResponse at the end starts
  // with the second one.
  held.ReadSome();
  RawClient c(srv.Port());
  c.Send("POST /go HTTP/1.1\r\nHost: t\r\nX-Who: me\r\nContent-Length: 3\r\n\r\nhi,");
  EXPECT_EQ(BodyOf(c.ReadResponse()), "hi,me");
  std::string rest;
  held.Send(Get("/held"));  // the released first answer ended; the next passes at once
  EXPECT_THAT(held.ReadResponse(), StartsWith("HTTP/1.1 200 OK"));
}

}  // namespace
}  // namespace sonavel::testing
