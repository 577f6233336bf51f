/*
 * Drives real servers over loopback and checks what comes back on the wire. Curl sends ordinary
 * requests, while the raw Client covers cases that depend on exact bytes, timing or disconnects.
 * Running serves on its own thread, and its destructor closes the server and joins that thread, so
 * anything a handler captures by reference is declared before it. Handlers that must signal the
 * test do so through promises, and log callbacks fill vectors under a mutex. The last two tests
 * check Listener and RaiseOpenFileLimit without a server.
 */
#include "base/httpserver/httpserver.h"
#include "base/httpserver/test_util.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include "base/crypto/keys.h"
#include "base/crypto/x509.h"
#include "testing/matchers.h"
#include "testing/peers.h"

namespace sonavel::base::httpserver {
namespace {

using ::sonavel::testing::ErrorIs;
using ::sonavel::testing::IsOk;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using namespace std::chrono_literals;

using testutil::Client;
using testutil::Curl;
using testutil::Running;

// A coroutine lambda reads its captures through the closure object, not from its own frame, so the
// returned Handler has to stay alive until its response is finished.
Handler Text(std::string body) {
  return [body](ResponseWriter& w, Request&) -> Task<void> {
    // Headers go out ahead of the body, so the type is set before the first write.
    w.Headers().Set("Content-Type", "text/plain");
    co_await w.Write(body);
  };
}

class HttpServer : public ::testing::Test {
 protected:
  // The check sits in the fixture, so it also applies to tests that talk only through Client.
  void SetUp() override { SONAVEL_SKIP_UNLESS_PROGRAM("curl"); }
};

TEST_F(HttpServer, RoutesExactPathsWithOneSegmentParameters) {
  Mux mux;
  mux.Handle("GET /v1/items/{id}", [](ResponseWriter& w, Request& r) -> Task<void> {
    // Echoing the pattern and the value shows in one string which route won and how its parameter
    // was decoded.
    co_await w.Write(r.Pattern() + " id=" + r.PathValue("id"));
  });
  mux.Handle("GET /v1/items/{id}/cover", Text("cover"));
  Running s({.handler = mux.AsHandler()});
  EXPECT_EQ(Curl({s.Url("/v1/items/a%20b")}).out, "GET /v1/items/{id} id=a b");
  EXPECT_EQ(Curl({s.Url("/v1/items/x/cover")}).out, "cover");
  // An escaped slash stays inside its segment.
  EXPECT_EQ(Curl({s.Url("/v1/items/x%2Fy")}).out, "GET /v1/items/{id} id=x/y");
  // {id} needs exactly one non-empty segment: the first path has an empty one, the second adds a
  // segment other than cover, the third has none, and the last ends in a slash that the cover
  // route lacks.
  for (const char* path : {"/v1/items/", "/v1/items/a/b", "/v1/items", "/v1/items/a/cover/"}) {
    // The body is discarded and -w prints the status alone, so the output can be compared with 404
    // as a whole.
    testing::ProgramResult r = Curl({"-o", "/dev/null", "-w", "%{http_code}", s.Url(path)});
    EXPECT_EQ(r.out, "404") << path;
  }
}

TEST_F(HttpServer, HeadIsServedByGetRoutesWithoutABody) {
  Mux mux;
  mux.Handle("GET /a", Text("hello"));
  Running s({.handler = mux.AsHandler()});
  // With -I curl sends HEAD and prints the headers. The length is still 5, the size of the hello
  // that a GET would have returned.
  testing::ProgramResult r = Curl({"-I", s.Url("/a")});
  EXPECT_THAT(r.out, StartsWith("HTTP/1.1 200 OK\r\n"));
  EXPECT_THAT(r.out, HasSubstr("Content-Length: 5\r\n"));
  EXPECT_THAT(r.out, HasSubstr("Content-Type: text/plain\r\n"));
  // The path exists but not for POST, so the answer is 405 rather than 404, and Allow names HEAD
  // although only GET was registered.
  testing::ProgramResult post = Curl({"-i", "-X", "POST", s.Url("/a")});
  EXPECT_THAT(post.out, StartsWith("HTTP/1.1 405 Method Not Allowed\r\n"));
  EXPECT_THAT(post.out, HasSubstr("Allow: GET, HEAD\r\n"));
}

TEST_F(HttpServer, UncleanPathsAreRedirectedToTheirCleanForm) {
  Mux mux;
  mux.Handle("GET /a/b", Text("b"));
  Running s({.handler = mux.AsHandler()});
  // The query survives the cleaning, and so does a trailing slash: /a/b/./ leads to /a/b/, a
  // redirect that is expected even though only /a/b is registered.
  struct Case {
    std::string path, location;
  } cases[] = {
      {"/a//b?x=1", "/a/b?x=1"}, {"/a/./b", "/a/b"}, {"/a/c/../b", "/a/b"}, {"/a/b/./", "/a/b/"}};
  for (const Case& c : cases) {
    // --path-as-is keeps curl from cleaning the path itself.
    testing::ProgramResult r = Curl({"--path-as-is", "-i", s.Url(c.path)});
    EXPECT_THAT(r.out, StartsWith("HTTP/1.1 301 Moved Permanently\r\n")) << c.path;
    EXPECT_THAT(r.out, HasSubstr("Location: " + c.location + "\r\n")) << c.path;
  }
}

TEST_F(HttpServer, FramesSmallBodiesByLengthAndStreamsInChunks) {
  Mux mux;
  // Each part is flushed before the next exists, so the headers leave before the total length is
  // known and HTTP/1.1 needs chunks.
  mux.Handle("GET /stream", [](ResponseWriter& w, Request&) -> Task<void> {
    for (int i = 0; i < 3; ++i) {
      co_await w.Write("part" + std::to_string(i) + ";");
      co_await w.Flush();
    }
  });
  mux.Handle("GET /small", Text("tiny"));
  // Only the received size is checked for this body, which leaves the server free to choose its
  // framing.
  mux.Handle("GET /big", [](ResponseWriter& w, Request&) -> Task<void> {
    co_await w.Write(std::string(10000, 'x'));
  });
  Running s({.handler = mux.AsHandler()});
  testing::ProgramResult stream = Curl({"-i", s.Url("/stream")});
  EXPECT_THAT(stream.out, HasSubstr("Transfer-Encoding: chunked\r\n"));
  EXPECT_THAT(stream.out, ::testing::EndsWith("part0;part1;part2;"));
  EXPECT_THAT(Curl({"-i", s.Url("/small")}).out, HasSubstr("Content-Length: 4\r\n"));
  testing::ProgramResult big = Curl({"-o", "/dev/null", "-w", "%{size_download}", s.Url("/big")});
  EXPECT_EQ(big.out, "10000");
  // HTTP/1.0 has no chunks: the body runs until the server closes.
  Client c(s.port);
  c.Send("GET /stream HTTP/1.0\r\n\r\n");
  // ReadAll runs until the server closes, which is how an HTTP/1.0 client finds the end of such a
  // body.
  std::string raw = c.ReadAll();
  EXPECT_THAT(raw, HasSubstr("Connection: close\r\n"));
  EXPECT_THAT(raw, ::testing::Not(HasSubstr("chunked")));
  // The parts follow the blank line directly, so no chunk sizes are mixed into them.
  EXPECT_THAT(raw, ::testing::EndsWith("\r\n\r\npart0;part1;part2;"));
}

TEST_F(HttpServer, KeepsConnectionsAliveAndAnswersPipelinedRequests) {
  Mux mux;
  mux.Handle("GET /n/{n}", [](ResponseWriter& w, Request& r) -> Task<void> {
    co_await w.Write("n" + r.PathValue("n"));
  });
  Running s({.handler = mux.AsHandler()});
  Client c(s.port);
  // Both requests leave in one send, before any answer is read.
  c.Send("GET /n/1 HTTP/1.1\r\nHost: x\r\n\r\nGET /n/2 HTTP/1.1\r\nHost: x\r\n\r\n");
  std::string two = c.ReadUntil("n2");
  // The second status line must follow the body n1 at once: a stray byte between them would break
  // the framing for the client.
  EXPECT_THAT(two, HasSubstr("\r\n\r\nn1HTTP/1.1 200 OK"));
  // A third request on the same socket shows that it stayed open; its Connection: close then lets
  // ReadAll come to an end.
  c.Send("GET /n/3 HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  std::string last = c.ReadAll();
  EXPECT_THAT(last, HasSubstr("Connection: close\r\n"));
  EXPECT_THAT(last, ::testing::EndsWith("n3"));
}

TEST_F(HttpServer, RefusesOversizedAndMalformedHeads) {
  Running s({.handler = Text("x"), .maxHeaderBytes = 1024});
  {
    Client c(s.port);
    // The 2000-byte value alone exceeds the 1024 bytes allowed for the head.
    c.Send("GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(2000, 'a') + "\r\n\r\n");
    EXPECT_THAT(c.ReadAll(), StartsWith("HTTP/1.1 431 Request Header Fields Too Large\r\n"));
  }
  {
    Client c(s.port);
    // A request line has three parts and this one has four words, so it cannot be parsed.
    c.Send("NOT HTTP AT ALL\r\n\r\n");
    EXPECT_THAT(c.ReadAll(), StartsWith("HTTP/1.1 400 Bad Request\r\n"));
  }
}

TEST_F(HttpServer, AHeadThatNeverCompletesIsDroppedAfterTheHeaderTimeout) {
  Running s({.handler = Text("x"), .readHeaderTimeout = 200ms});
  Client c(s.port);
  // The blank line that ends a head is never sent, so the server has only its 200 ms timeout to go
  // by.
  c.Send("GET / HTTP/1.1\r\n");
  EXPECT_EQ(c.ReadAll(), "");  // closed without an answer
}

// A handler that waits until its request's context ends, then reports.
struct Waiter {
  // Can be set only once, so one Waiter serves a single request; a second set_value would throw.
  std::promise<Error> ended;
  // The handler keeps a pointer to this Waiter, which therefore has to outlive the server.
  Handler Make() {
    return [this](ResponseWriter&, Request& r) -> Task<void> {
      Context ctx = r.Ctx();
      // Wait blocks its thread, so it runs on the pool while the handler is suspended. The context
      // is copied into the job.
      auto wait = [ctx] {
        ctx.Wait();
        return ctx.Err();
      };
      Error e = co_await Offload(BlockingPool::Default(), std::move(wait));
      ended.set_value(e);
    };
  }
};

TEST_F(HttpServer, TheRequestContextEndsWhenTheClientLeaves) {
  Waiter waiter;
  Running s({.handler = waiter.Make()});
  // Held by pointer so that the test can close the socket in mid-request.
  auto c = std::make_unique<Client>(s.port);
  c->Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  std::future<Error> f = waiter.ended.get_future();
  // A zero wait only polls: the context must not have ended while the client is still connected.
  EXPECT_EQ(f.wait_for(0s), std::future_status::timeout);
  c.reset();  // the client goes away while the handler runs
  EXPECT_THAT(f.get(), ErrorIs(ErrCanceled));
}

TEST_F(HttpServer, AWriteThatMissesItsDeadlineEndsTheConnection) {
  std::promise<Result<void>> outcome;
  Handler h = [&](ResponseWriter& w, Request& r) -> Task<void> {
    const std::string chunk(64 * 1024, 'z');
    Result<void> res;
    // The client reads nothing: the socket buffers fill and a write waits.
    for (int i = 0; i < 2000 && res; ++i) {
      // The deadline is renewed for every write, so 300 ms bounds a single write and not the whole
      // transfer.
      w.SetWriteDeadline(std::chrono::steady_clock::now() + 300ms);
      res = co_await w.Write(chunk);
    }
    // The write error is passed on only if the request's context has ended as well. Otherwise a
    // different error takes its place and the ErrConnection check fails.
    outcome.set_value(r.Ctx().Done() ? res : Result<void>(Error::New("context still running")));
  };
  Running s({.handler = h});
  // The client stays connected but never reads, so the write fails by its deadline and not by a
  // disconnect.
  Client c(s.port);
  c.Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_THAT(outcome.get_future().get(), ErrorIs(ErrConnection));
}

TEST_F(HttpServer, AThrowingHandlerIsLoggedAndTheServerGoesOn) {
  // Guards lines, which the log callback fills from the server's side while the test reads it
  // here.
  std::mutex mu;
  std::vector<std::string> lines;
  Mux mux;
  mux.Handle("GET /boom", [](ResponseWriter&, Request&) -> Task<void> {
    throw std::runtime_error("kaput");
    // Never reached, but it makes the lambda a coroutine. Without it the exception would leave the
    // call itself instead of the awaited task.
    co_return;
  });
  mux.Handle("GET /abort", [](ResponseWriter&, Request&) -> Task<void> {
    // Drops the connection like any other exception but leaves no log line, which is why a single
    // line is expected below.
    throw AbortHandler();
    co_return;
  });
  mux.Handle("GET /ok", Text("fine"));
  Running s({.handler = mux.AsHandler(), .errorLog = [&](std::string_view l) {
               std::scoped_lock lk(mu);
               lines.emplace_back(l);
             }});
  EXPECT_NE(Curl({s.Url("/boom")}).exitCode, 0);  // the connection drops
  EXPECT_NE(Curl({s.Url("/abort")}).exitCode, 0);
  EXPECT_EQ(Curl({s.Url("/ok")}).out, "fine");
  std::scoped_lock lk(mu);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(lines[0],
              ::testing::MatchesRegex("http: panic serving 127\\.0\\.0\\.1:[0-9]+: kaput"));
}

TEST_F(HttpServer, BodiesAreReadOnDemandAfterAContinue) {
  Handler h = [](ResponseWriter& w, Request& r) -> Task<void> {
    std::string all;
    for (;;) {
      // An empty piece marks the end of the body. A failed read leaves the loop too, so the size
      // and BodyDone are reported to show whether everything arrived.
      Result<std::string> piece = co_await r.ReadBody(1000);
      if (!piece || piece->empty()) break;
      all += *piece;
    }
    co_await w.Write(fmt::format("{} {} {}", r.ContentLength, all.size(), r.BodyDone()));
  };
  Running s({.handler = h});
  // The Expect header makes curl hold back the body at first, waiting for the server's 100
  // Continue.
  testing::ProgramResult r =
      Curl({"-H", "Expect: 100-continue", "--data-binary", std::string(5000, 'b'), s.Url("/")});
  EXPECT_EQ(r.out, "5000 5000 true");
  testing::ProgramResult chunked =
      Curl({"-H", "Transfer-Encoding: chunked", "--data-binary", "abc", s.Url("/")});
  // A chunked body announces no length, so ContentLength is -1 although 3 bytes are read.
  EXPECT_EQ(chunked.out, "-1 3 true");
}

TEST_F(HttpServer, OffloadRunsOnThePoolAndCarriesResultsAndExceptions) {
  // Declared before the server, so the pool outlives the handlers that use it.
  BlockingPool pool("test.pool", 2);
  std::thread::id poolThread;
  Handler h = [&](ResponseWriter& w, Request&) -> Task<void> {
    std::thread::id here = std::this_thread::get_id();
    // Capturing by reference works here because the handler's frame stays suspended until the job
    // has finished.
    int v = co_await Offload(pool, [&] {
      poolThread = std::this_thread::get_id();
      return 41 + 1;
    });
    std::string caught;
    try {
      // The exception is thrown on a pool thread and has to surface at this co_await for the catch
      // below to see it.
      co_await Offload(pool, [] { throw std::runtime_error("inner"); });
    } catch (const std::runtime_error& e) {
      caught = e.what();
    }
    co_await w.Write(fmt::format("{} {} {}", v, caught, poolThread != here));
  };
  Running s({.handler = h});
  EXPECT_EQ(Curl({s.Url("/")}).out, "42 inner true");
}

TEST_F(HttpServer, AConnectionLimitHoldsTheNextClientUntilASlotFrees) {
  auto limit = std::make_shared<ConnLimit>(2);
  Running s({.handler = Text("ok"), .connLimit = limit});
  auto a = std::make_unique<Client>(s.port);
  Client b(s.port);
  // Neither request asks to close, so both connections stay open after their answers and keep
  // their slots.
  a->Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  b.Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  // Reading both answers first makes sure that both connections have been accepted before InUse is
  // checked.
  a->ReadUntil("ok");
  b.ReadUntil("ok");
  EXPECT_EQ(limit->InUse(), 2u);
  // The third connects (the kernel's backlog) and asks, but is not served.
  Client third(s.port);
  third.Send("GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  pollfd p{third.fd, POLLIN, 0};
  // A result of 0 means that 300 ms passed without data or a close.
  EXPECT_EQ(::poll(&p, 1, 300), 0);
  a.reset();  // a slot frees
  EXPECT_THAT(third.ReadAll(), ::testing::EndsWith("ok"));
}

TEST_F(HttpServer, AnIdleListenerHoldsNoSlotOfTheSharedCap) {
  // The cap equals the number of clients below. If the idle listener took a slot while waiting,
  // only one would be left for the two of them.
  auto limit = std::make_shared<ConnLimit>(2);
  Running s({.handler = Text("ok"), .connLimit = limit});
  // A second listener of the same server that nobody uses.
  SONAVEL_ASSERT_OK_AND_ASSIGN(Listener idle, Listener::Listen("127.0.0.1:0"));
  // Serve blocks until the server closes, so the second listener needs its own thread.
  std::thread other(
      [&, l = std::move(idle)]() mutable { base::Ignore(s.server->Serve(std::move(l))); });
  Client a(s.port), b(s.port);
  a.Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  b.Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_THAT(a.ReadUntil("ok"), ::testing::EndsWith("ok"));
  EXPECT_THAT(b.ReadUntil("ok"), ::testing::EndsWith("ok"));
  // Close has to come before the join, which would otherwise wait for a Serve that never returns.
  // Running's destructor calls Close once more, so a repeated call must be harmless.
  s.server->Close();
  other.join();
}

TEST_F(HttpServer, ShutdownWaitsForBusyRequestsAndServeReportsTheClose) {
  // entered tells the test that the handler is running; release lets that handler finish.
  std::promise<void> entered, release;
  std::shared_future<void> released = release.get_future().share();
  Handler h = [&](ResponseWriter& w, Request&) -> Task<void> {
    entered.set_value();
    auto wait = [released] { released.wait(); };
    co_await Offload(BlockingPool::Default(), std::move(wait));
    co_await w.Write("done");
  };
  auto s = std::make_unique<Running>(Options{.handler = h});
  std::future<testing::ProgramResult> client =
      std::async(std::launch::async, [&] { return Curl({s->Url("/")}); });
  // Without this wait Shutdown could start before the request arrives and find nothing to wait
  // for.
  entered.get_future().wait();
  std::future<Result<void>> shut =
      std::async(std::launch::async, [&] { return s->server->Shutdown(Context::Background()); });
  // Shutdown must still be pending after 200 ms, because the handler is held until release is set.
  EXPECT_EQ(shut.wait_for(200ms), std::future_status::timeout);
  release.set_value();
  EXPECT_THAT(shut.get(), IsOk());
  EXPECT_EQ(client.get().out, "done");
  EXPECT_THAT(s->served.get_future().get(), ErrorIs(ErrServerClosed));
  // Once shut down, the server refuses even a fresh listener.
  EXPECT_THAT(s->server->Serve(*Listener::Listen("127.0.0.1:0")), ErrorIs(ErrServerClosed));
}

// A Shutdown at any moment of Serve's start ends that Serve: the accept
// loop is queued before the threads can be stopped, so Serve never waits
// for a loop that will not run.
TEST_F(HttpServer, ShutdownDuringServesStartEndsTheServe) {
  Handler h = [](ResponseWriter& w, Request&) -> Task<void> { co_await w.Write("ok"); };
  // The outcome depends on how two threads interleave, so many rounds are run, each with a new
  // server since a stopped one does not serve again.
  for (int i = 0; i < 300; ++i) {
    Server server(Options{.handler = h});
    Result<Listener> l = Listener::Listen("127.0.0.1:0");
    ASSERT_TRUE(l.has_value()) << l.error().Text();
    std::future<Result<void>> served =
        std::async(std::launch::async,
                   [&server, l = std::move(*l)]() mutable { return server.Serve(std::move(l)); });
    // Nothing waits for the other thread, so Shutdown may come before, during or after the start
    // of Serve.
    ASSERT_THAT(server.Shutdown(Context::Background()), IsOk());
    EXPECT_THAT(served.get(), ErrorIs(ErrServerClosed)) << "round " << i;
  }
}

TEST_F(HttpServer, ShutdownGivesUpWhenItsContextEnds) {
  std::promise<void> entered;
  Handler h = [&](ResponseWriter&, Request& r) -> Task<void> {
    entered.set_value();
    Context ctx = r.Ctx();
    auto wait = [ctx] { ctx.Wait(); };
    co_await Offload(BlockingPool::Default(), std::move(wait));
  };
  Running s({.handler = h});
  Client c(s.port);
  c.Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  entered.get_future().wait();
  auto [ctx, cancel] = WithCancel(Context::Background());
  // Canceled in advance, so Shutdown has to give up while the handler is still blocked.
  cancel();
  EXPECT_THAT(s.server->Shutdown(ctx), ErrorIs(ErrCanceled));
  s.server->Close();  // ends the request's context, so the handler returns
  // Checked right after Close, which therefore may return only when the connection is gone.
  EXPECT_EQ(s.server->Connections(), 0u);
}

// Builds a TLS server context around a P-256 key made anew on each call, with a certificate valid
// from an hour ago until a day ahead.
std::shared_ptr<boost::asio::ssl::context> SelfSigned() {
  auto key = crypto::PrivateKey::GenerateP256();
  crypto::CertificateTemplate t;
  t.commonName = "test";
  t.notBefore = std::chrono::system_clock::now() - 1h;
  t.notAfter = std::chrono::system_clock::now() + 24h;
  auto der = crypto::CreateSelfSignedCertificate(t, *key);
  auto ctx = std::make_shared<boost::asio::ssl::context>(boost::asio::ssl::context::tls_server);
  ::SSL_CTX_set_min_proto_version(ctx->native_handle(), TLS1_2_VERSION);
  ::SSL_CTX_use_certificate_ASN1(ctx->native_handle(), static_cast<int>(der->size()), der->data());
  ::SSL_CTX_use_PrivateKey(ctx->native_handle(), key->Native());
  // OpenSSL holds its own parsed certificate and its own reference to the key, so der and key can
  // go out of scope here.
  return ctx;
}

TEST_F(HttpServer, ServesTlsAndTellsTheHandlerWhoAsked) {
  Handler h = [](ResponseWriter& w, Request& r) -> Task<void> {
    co_await w.Write(fmt::format("tls={} from={}", r.TLS, r.RemoteAddr));
  };
  std::vector<std::string> lines;
  std::mutex mu;
  Running s({.handler = h,
             .errorLog =
                 [&](std::string_view l) {
                   std::scoped_lock lk(mu);
                   lines.emplace_back(l);
                 }},
            SelfSigned());
  // -k accepts the certificate, which no authority has signed.
  testing::ProgramResult r = Curl({"-k", fmt::format("https://127.0.0.1:{}/", s.port)});
  EXPECT_THAT(r.out, ::testing::MatchesRegex("tls=true from=127\\.0\\.0\\.1:[0-9]+"));
  // A plain request to the TLS port fails the handshake: one line, no answer.
  Client c(s.port);
  c.Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  // Waits for the server to drop the connection before the log is inspected.
  c.ReadAll();
  std::scoped_lock lk(mu);
  // A single line also shows that curl's successful handshake logged nothing.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(lines[0], StartsWith("http: TLS handshake error from 127.0.0.1:"));
}

TEST(Listener, ListensOnAnEphemeralPortAndAdoptsSockets) {
  // Port 0 lets the kernel pick a free port, and Addr reports the one it chose.
  SONAVEL_ASSERT_OK_AND_ASSIGN(Listener l, Listener::Listen("127.0.0.1:0"));
  ASSERT_TRUE(l.Addr().has_value());
  EXPECT_EQ(l.Addr()->addr.String(), "127.0.0.1");
  EXPECT_NE(l.Addr()->port, 0);
  // The socket moves from l to adopted; that its address can still be read shows the descriptor
  // stayed open.
  Listener adopted = Listener::Adopt(l.Release());
  EXPECT_TRUE(adopted.Addr().has_value());
  EXPECT_THAT(Listener::Listen("nohost"), ::testing::Not(IsOk()));
}

TEST(RaiseOpenFileLimit, LiftsTheSoftLimitToTheHardOne) {
  SONAVEL_ASSERT_OK_AND_ASSIGN(auto r, RaiseOpenFileLimit());
  // Asks the kernel again instead of relying on the returned pair. The limit belongs to the
  // process, so it stays raised for tests that run later.
  rlimit rl{};
  ::getrlimit(RLIMIT_NOFILE, &rl);
  EXPECT_EQ(r.second, rl.rlim_cur);
  EXPECT_EQ(rl.rlim_cur, rl.rlim_max);
}

}  // namespace
}  // namespace sonavel::base::httpserver
