// The provider-module path with a fake role module.
#include "artwork/remote.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <deque>
#include <mutex>

#include "artwork/itunes.h"
#include "artwork/musicbrainz.h"
#include "artwork/proxy.h"
#include "artwork/services_fixture.h"
#include "testing/matchers.h"

namespace sonavel::artwork {
namespace {

using namespace std::chrono_literals;
using ::sonavel::testing::ErrorHasText;
using ::sonavel::testing::ErrorIs;
using ::sonavel::testing::IsOk;
using TestResponse = ::sonavel::testing::Response;

base::Context Bg() { return base::Context::Background(); }

// The role module: answers scripted in order; records every request.
struct FakeModule : Remote {
  // Guards both containers during Invoke and Answer. The tests read `requests` without it, after
  // the provider calls have returned.
  std::mutex mu;
  std::deque<base::Result<std::string>> answers;
  std::vector<std::string> requests;

  base::Result<std::string> Invoke(const base::Context&, std::string_view request) override {
    std::scoped_lock lock(mu);
    // Recorded before the script is consulted, so `requests` also counts invocations that end in
    // an error.
    requests.emplace_back(request);
    // With the script used up the module reports itself unavailable, which invokeRemote treats as
    // unhandled. A surplus invocation therefore shows up as an HTTP request or in the request
    // count.
    if (answers.empty()) return ErrProviderUnavailable;
    auto a = answers.front();
    answers.pop_front();
    return a;
  }
  void Answer(base::Result<std::string> a) {
    std::scoped_lock lock(mu);
    answers.push_back(std::move(a));
  }
};

TEST(RemoteTest, RequestsInTheirFixedOrder) {
  // The order written here does not matter, since RemoteRequest is a sorted map; the output order
  // comes from orderedRequest. The angle brackets show the HTML-safe escaping.
  EXPECT_EQ(orderedRequest({{"title", "T"}, {"op", "itunes.search"}, {"artist", "A<b>"}}),
            R"({"op":"itunes.search","artist":"A\u003cb\u003e","title":"T"})");
  EXPECT_EQ(orderedRequest({{"op", "itunes.lookup"}, {"id", "7"}}),
            R"({"op":"itunes.lookup","id":"7"})");
  // "zeta" is not a known key, so the whole object falls back to sorted members and "op" is no
  // longer first.
  EXPECT_EQ(orderedRequest({{"op", "x"}, {"zeta", "1"}, {"artist", "a"}}),
            R"({"artist":"a","op":"x","zeta":"1"})");
}

TEST(RemoteTest, TheModuleBudget) {
  // With the separator, 128 + 1 + 127 makes exactly 256 bytes, and using the longer text twice
  // makes 257. The pair tests both sides of the limit.
  std::string a128(128, 'a'), a127(127, 'a');
  struct Case {
    const char* name;
    RemoteRequest req;
    bool fits;
  } cases[] = {
      {"search at 256 bytes", {{"op", "itunes.search"}, {"artist", a128}, {"title", a127}}, true},
      {"search over 256 bytes",
       {{"op", "itunes.search"}, {"artist", a128}, {"title", a128}},
       false},
      {"search with a tab", {{"op", "itunes.search"}, {"artist", "a\tb"}, {"title", "t"}}, false},
      {"search with a line feed",
       {{"op", "itunes.search"}, {"artist", "a"}, {"title", "t\n"}},
       false},
      {"search with C1 control",
       {{"op", "itunes.search"}, {"artist", "a\xc2\x85"}, {"title", "t"}},
       false},
      {"invalid UTF-8", {{"op", "itunes.search"}, {"artist", "a\xff"}, {"title", "t"}}, false},
      {"proxy names of 1 to 256 bytes",
       {{"op", "proxy.match"}, {"artist", "a"}, {"title", "t"}},
       true},
      {"proxy with an empty name", {{"op", "proxy.match"}, {"artist", ""}, {"title", "t"}}, false},
      {"mb query text within 256", {{"op", "mb.query"}, {"artist", "a"}, {"title", "t"}}, true},
      {"mb query text over 256 once escaped",
       {{"op", "mb.query"}, {"artist", std::string(120, '/')}, {"title", "t"}},
       false},
      {"lookups always fit", {{"op", "itunes.lookup"}, {"id", "7"}}, true},
  };
  for (const Case& c : cases) EXPECT_EQ(brokerFits(c.req), c.fits) << c.name;
}

TEST(RemoteTest, AnswersAreReadStrictly) {
  // Three rules in one answer: member names match in any case, a null code reads as absent, and
  // members left out keep their defaults.
  auto ok = decodeAnswer(R"({"Status":"found","code":null,"trackId":"7","releases":["x"]})");
  ASSERT_THAT(ok, IsOk());
  EXPECT_EQ(ok->status, "found");
  EXPECT_FALSE(ok->code);
  EXPECT_EQ(ok->releases, std::vector<std::string>{"x"});
  EXPECT_EQ(decodeAnswer(R"({"status":"http","code":503})")->code, 503);
  // In order: an unknown member, a second value after the object, a root that is no object, a text
  // where an integer belongs, a text where a list belongs, and a document that breaks off.
  for (const char* bad : {R"({"status":"found","extra":1})", R"({"status":"found"} {"status":"x"})",
                          R"(["found"])", R"({"code":"503"})", R"({"releases":"x"})", "{"}) {
    EXPECT_THAT(decodeAnswer(bad), ErrorIs(ErrProviderResultRejected)) << bad;
  }
  // Only the start of the message is pinned, so the decoder's own wording may change without
  // breaking the test.
  EXPECT_THAT(
      decodeAnswer(R"({"status":"found","extra":1})"),
      ErrorHasText(::testing::StartsWith("artwork: provider module result rejected: json:")));
}

TEST(RemoteTest, StatusesBecomeFailures) {
  // Claims no status as a rate limit, so the 404 case goes on to become a plain status error.
  auto never = [](int) { return false; };
  struct Case {
    const char* answer;
    const char* text;  // "" for none
  } cases[] = {
      {R"({"status":"found"})", ""},
      {R"({"status":"not_found"})", ""},
      {R"({"status":"error","errorCode":"busy"})", "artwork: provider module error busy"},
      {R"({"status":"error","errorCode":"exploded"})", "artwork: provider module error unknown"},
      {R"({"status":"http","code":404})", "artwork: unexpected HTTP status: 404"},
      {R"({"status":"http"})", "artwork: provider module result rejected"},
      {R"({"status":"http","code":600})", "artwork: provider module result rejected"},
      {R"({"status":"bad_response"})",
       "artwork: provider module result rejected: unreadable answer"},
      {R"({"status":"weird"})", "artwork: provider module result rejected"},
      {R"({})", "artwork: provider module result rejected"},
  };
  for (const Case& c : cases) {
    // The decode result is dereferenced unchecked, so every answer in the table must be one that
    // decodeAnswer accepts, even where its status is nonsense.
    base::Error e = answerFailure(*decodeAnswer(c.answer), never);
    EXPECT_EQ(e ? e.Text() : "", c.text) << c.answer;
  }
  EXPECT_EQ(canonicalID("7"), 7);
  // "0" and "-7" are canonical integers and fail only the lower bound of 1. The others already
  // fail in canonicalInt: "007" and "+7" are not written canonically, " 7" starts with a blank,
  // "7.0" has text left over and "" has no digits.
  for (const char* bad : {"007", "+7", " 7", "0", "-7", "7.0", ""})
    EXPECT_FALSE(canonicalID(bad)) << bad;
}

// ---- through the providers ----

struct Fixture {
  // svc, clock, module and text must stay declared before the two providers, which take the
  // service's origin and pointers to the others while they are being constructed. Both providers
  // share one module, so scripted answers go to whichever of them invokes it next.
  testsvc::Services svc;
  base::FakeClock clock;
  FakeModule module;
  testsvc::PinnedText text;
  ITunes itunes{{.Base = svc.Origin(),
                 .Fetcher = svc.Trusting(6s),
                 .Clock = &clock,
                 .Remote = &module,
                 .HostOK = testsvc::Services::Host,
                 .Text = &text}};
  MusicBrainz mb{{.Base = svc.Origin(),
                  .CAA = svc.Origin(),
                  .Fetcher = svc.Trusting(6s),
                  .Remote = &module,
                  .Clock = &clock,
                  .Sleep = [](const base::Context&, base::Duration) { return base::Ok(); },
                  .Text = &text}};

  // A complete answer whose cover addresses lie on the test service and contain the track's
  // identifier. The doubled braces are fmt's escape for single ones. Artist and title default to
  // the "A" and "T" that the tests search for; pass others to make the similarity check matter.
  std::string Found(int64_t id, std::string artist = "A", std::string title = "T") {
    return fmt::format(
        R"({{"status":"found","trackId":"{}","artist":"{}","title":"{}","album":"L",)"
        R"("artworkURL":"{}/c/{}/600x600bb.jpg","fallbackURL":"{}/c/{}/100x100bb.jpg",)"
        R"("storeURL":"https://music.apple.com/t","confidence":"0.99"}})",
        id, artist, title, svc.Origin(), id, svc.Origin(), id);
  }
};

TEST(RemoteProviderTest, ITunesSearchThroughTheModule) {
  Fixture f;
  f.module.Answer(f.Found(7));
  auto m = f.itunes.Search(Bg(), "A", "T");
  ASSERT_THAT(m, IsOk());
  EXPECT_EQ(m->TrackID, 7);
  EXPECT_EQ(m->FallbackURL, f.svc.Origin() + "/c/7/100x100bb.jpg");
  EXPECT_EQ(m->Confidence, 1);  // the similarity, not the module's confidence
  EXPECT_EQ(f.module.requests.at(0), R"({"op":"itunes.search","artist":"A","title":"T"})");
  // The answer came from the module alone: the HTTP server saw nothing.
  EXPECT_EQ(f.svc.srv.RequestCount(), 0u);
  ASSERT_THAT(f.itunes.Search(Bg(), "A", "T"), IsOk());  // cached: no second invocation
  EXPECT_EQ(f.module.requests.size(), 1u);

  f.module.Answer(std::string(R"({"status":"not_found"})"));
  // The title differs from the first search, so the cached match for "T" cannot answer it and the
  // module is invoked a second time.
  EXPECT_THAT(f.itunes.Search(Bg(), "A", "Other"), ErrorIs(ErrNoCover));
  EXPECT_THAT(f.itunes.Search(Bg(), "A", "Other"), ErrorIs(ErrNoCover));  // remembered
  // Three different outcomes but two invocations: the not-found answer is remembered just as the
  // match was.
  EXPECT_EQ(f.module.requests.size(), 2u);
}

TEST(RemoteProviderTest, ModuleAnswersAreCheckedLikeHTTPAnswers) {
  Fixture f;
  // Pins the similarity of "T" and "T2" to 0.84 for the last case, where the refusal must come
  // from the title and not from the address or the identifier.
  f.text.table = {{{"T", "T2"}, 0.84}};
  std::string origin = f.svc.Origin();
  struct Case {
    const char* name;
    std::string answer;
  } cases[] = {
      {"leading zeros",
       fmt::format(R"({{"status":"found","trackId":"007","artist":"A","title":"T",)"
                   R"("artworkURL":"{}/c.jpg","storeURL":"https://music.apple.com/t"}})",
                   origin)},
      {"a plus sign",
       fmt::format(R"({{"status":"found","trackId":"+7","artist":"A","title":"T",)"
                   R"("artworkURL":"{}/c.jpg","storeURL":"https://music.apple.com/t"}})",
                   origin)},
      {"not the 600 × 600 rewrite",
       fmt::format(R"({{"status":"found","trackId":"7","artist":"A","title":"T",)"
                   R"("artworkURL":"{}/c/7/300x300bb.jpg","fallbackURL":"{}/c/7/100x100bb.jpg",)"
                   R"("storeURL":"https://music.apple.com/t"}})",
                   origin, origin)},
      {"a cover on another host",
       R"({"status":"found","trackId":"7","artist":"A","title":"T",)"
       R"("artworkURL":"https://evil.example/c.jpg","storeURL":"https://music.apple.com/t"})"},
      {"a title too far away", f.Found(7, "A", "T2")},
  };
  // The cases share one set of providers and repeat the same search. That works because a rejected
  // answer is not remembered: each search consumes the next scripted answer, and the well-formed
  // one after the loop succeeds for the same names.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    f.module.Answer(c.answer);
    EXPECT_THAT(f.itunes.Search(Bg(), "A", "T"), ErrorIs(ErrProviderResultRejected));
  }
  // The plain identifier is fine, and a lookup must name the wanted track.
  f.module.Answer(fmt::format(R"({{"status":"found","trackId":"7","artist":"A","title":"T",)"
                              R"("artworkURL":"{}/c.jpg","storeURL":"https://music.apple.com/t"}})",
                              origin));
  EXPECT_THAT(f.itunes.Search(Bg(), "A", "T"), IsOk());
  f.module.Answer(f.Found(8));
  // The answer is well formed but names track 8 where 7 was asked for, so Lookup refuses it.
  EXPECT_THAT(f.itunes.Lookup(Bg(), 7), ErrorIs(ErrProviderResultRejected));
  EXPECT_EQ(f.module.requests.back(), R"({"op":"itunes.lookup","id":"7"})");
  // None of the rejections led to a retry over HTTP.
  EXPECT_EQ(f.svc.srv.RequestCount(), 0u);
}

TEST(RemoteProviderTest, UnavailableModulesFallBackToHTTPOtherFailuresDoNot) {
  Fixture f;
  // The handler gives the same track for every search, whatever the query. The last search below
  // relies on that: its title does not match "T", so the result is no cover.
  f.svc.srv.Handle("GET", "/search", [&](const auto&) {
    return TestResponse::Data(200, "text/javascript", f.svc.ITunesAnswer({{1, "A", "T"}}));
  });
  // The error is wrapped on purpose: invokeRemote must recognise it with base::Is and not by
  // comparing texts.
  f.module.Answer(base::Errorf("role invoker: {}", ErrProviderUnavailable));  // wrapped
  EXPECT_THAT(f.itunes.Search(Bg(), "A", "T"), IsOk());
  EXPECT_EQ(f.svc.srv.RequestCount(), 1u);

  // A failure other than unavailability is handed to the caller as it is, and the HTTP count stays
  // at 1. The new title keeps the cached match out of the way.
  f.module.Answer(base::Error::New("module trapped"));
  EXPECT_THAT(f.itunes.Search(Bg(), "A", "T2"), ErrorHasText("module trapped"));
  EXPECT_EQ(f.svc.srv.RequestCount(), 1u);

  // A request over the module's budget goes straight to HTTP.
  size_t invoked = f.module.requests.size();
  // The tab makes CleanText fail, so the module is not invoked and its request count stays the
  // same, while the HTTP count goes from 1 to 2.
  EXPECT_THAT(f.itunes.Search(Bg(), "A", "T\tT"), ErrorIs(ErrNoCover));
  EXPECT_EQ(f.module.requests.size(), invoked);
  EXPECT_EQ(f.svc.srv.RequestCount(), 2u);
}

TEST(RemoteProviderTest, ModuleRateLimitsCoolTheProviderDown) {
  Fixture f;
  f.module.Answer(std::string(R"({"status":"http","code":429})"));
  EXPECT_THAT(f.itunes.Search(Bg(), "A", "T"), ErrorHasText("artwork: rate limited: HTTP 429"));
  // Another title, so a remembered result cannot explain the failure. The single recorded request
  // shows that the cool-down stops the search before the module is invoked.
  EXPECT_THAT(f.itunes.Search(Bg(), "A", "U"), ErrorIs(ErrRateLimited));
  EXPECT_EQ(f.module.requests.size(), 1u);

  // MusicBrainz is still able to ask although iTunes is cooling down: each provider keeps its own
  // cool-down, even with a shared module.
  f.module.Answer(std::string(R"({"status":"http","code":503})"));
  EXPECT_THAT(f.mb.Search(Bg(), "A", "T"), ErrorHasText("artwork: rate limited: HTTP 503"));
  EXPECT_THAT(f.mb.Search(Bg(), "A", "U"), ErrorIs(ErrRateLimited));
  // 403 is a rate limit for iTunes only.
  Fixture g;
  g.module.Answer(std::string(R"({"status":"http","code":403})"));
  // A second set of providers is needed because f.mb is already cooling down. The error still
  // carries 403, so it was read as an ordinary status.
  EXPECT_EQ(StatusOf(g.mb.Search(Bg(), "A", "T").error()), 403);
}

TEST(RemoteProviderTest, MusicBrainzAnswersAreChecked) {
  // `releases` is pasted between the brackets as raw JSON, which is why the identifiers below
  // include their quotes and why empty text gives an empty list. The confidence is put in quotes
  // here, so a case can hold malformed text such as " 0.9".
  auto answer = [](std::string releases, std::string confidence = "0.9") {
    return fmt::format(R"({{"status":"found","artist":"A","title":"T","confidence":"{}",)"
                       R"("releases":[{}],"credits":["A","A"]}})",
                       confidence, releases);
  };
  const std::string r1 = R"("aaaaaaaa-1111-1111-1111-111111111111")";
  const std::string r2 = R"("bbbbbbbb-2222-2222-2222-222222222222")";
  const std::string r3 = R"("cccccccc-3333-3333-3333-333333333333")";
  const std::string r4 = R"("dddddddd-4444-4444-4444-444444444444")";
  struct Case {
    const char* name;
    std::string answer;
    bool ok;
  } cases[] = {
      {"three releases", answer(r1 + "," + r2 + "," + r3), true},
      {"four releases", answer(r1 + "," + r2 + "," + r3 + "," + r4), false},
      {"a repeated release", answer(r1 + "," + r1), false},
      {"an upper-case identifier", answer(R"("AAAAAAAA-1111-1111-1111-111111111111")"), false},
      {"no release", answer(""), false},
      {"confidence 0.84", answer(r1, "0.84"), false},
      {"confidence 1.01", answer(r1, "1.01"), false},
      {"confidence 1", answer(r1, "1"), true},
      {"confidence with a plus sign", answer(r1, "+0.9"), true},
      {"confidence 9e-1", answer(r1, "9e-1"), true},
      {"confidence with a blank", answer(r1, " 0.9"), false},
      {"confidence with two signs", answer(r1, "+-0.9"), false},
  };
  // Releases must number one to three, be distinct and be in lower case. For the confidence, 0.84
  // is too low, 0.9 and 1 pass and 1.01 is too high, while "+0.9" and "9e-1" are other accepted
  // ways to write 0.9.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // New for each case: every case searches for the same names, so a match remembered from an
    // earlier one would hide the answer under test.
    Fixture f;
    f.module.Answer(c.answer);
    auto m = f.mb.Search(Bg(), "A", "T");
    if (c.ok) {
      ASSERT_THAT(m, IsOk());
      EXPECT_EQ(f.module.requests.at(0), R"({"op":"mb.query","artist":"A","title":"T"})");
    } else {
      // A refused answer is reported as the module's failure and not as a missing cover.
      EXPECT_THAT(m, ErrorIs(ErrProviderResultRejected));
    }
  }
}

// ---- the match proxy ----

TEST(ProxyTest, HTTPAnswers) {
  testsvc::Services svc;
  // No Remote is given, so invokeRemote returns unhandled at once and each Match goes straight to
  // HTTP.
  Proxy proxy(
      {.Base = svc.Origin(), .Fetcher = svc.Trusting(3s), .HostOK = testsvc::Services::Host});
  // `match` is spliced in as raw JSON, so callers pass a whole object. The names are fixed to tell
  // them apart from the "a" and "t" that are sent.
  auto doc = [](std::string match) {
    return TestResponse::Data(
        200, "application/json",
        R"({"schemaVersion":1,"normalized":{"artist":"NA","title":"NT"},"match":)" + match + "}");
  };
  // Each queued response serves one Match call, so every Enqueue must be followed by its own call.
  svc.srv.Enqueue("GET", "/v1/artwork/match", TestResponse::Status(400));
  ProxyResult r = proxy.Match(Bg(), "a", "t");
  EXPECT_THAT(r.Err, ErrorIs(ErrNoCover));
  // A 400 also means no cover, but there is no document to take names from, unlike the track 0
  // case further down.
  EXPECT_EQ(r.Match.NormArtist, "");
  svc.srv.Enqueue("GET", "/v1/artwork/match", TestResponse::Status(429));
  EXPECT_THAT(proxy.Match(Bg(), "a", "t").Err, ErrorIs(ErrRateLimited));
  svc.srv.Enqueue("GET", "/v1/artwork/match", TestResponse::Status(500));
  r = proxy.Match(Bg(), "a", "t");
  EXPECT_THAT(r.Err, ErrorIs(ErrProxyUnavailable));
  // The same error answers to both sentinels, because Unavailable joins the status error to
  // ErrProxyUnavailable.
  EXPECT_THAT(r.Err, ErrorIs(ErrUnexpectedStatus));
  svc.srv.Enqueue("GET", "/v1/artwork/match",
                  TestResponse::Data(200, "application/json", R"({"schemaVersion":2})"));
  EXPECT_THAT(proxy.Match(Bg(), "a", "t").Err, ErrorIs(ErrProxyUnavailable));
  // The cover address is a good one, so the identifier 0 alone makes the match unusable. The names
  // must still arrive.
  svc.srv.Enqueue(
      "GET", "/v1/artwork/match",
      doc(R"({"itunesTrackID":0,"artworkURL":")" + svc.CoverOf(1) + R"(","confidence":1})"));
  r = proxy.Match(Bg(), "a", "t");
  EXPECT_THAT(r.Err, ErrorIs(ErrNoCover));
  EXPECT_EQ(r.Match.NormArtist, "NA");
  svc.srv.Enqueue(
      "GET", "/v1/artwork/match",
      doc(R"({"itunesTrackID":5,"artworkURL":")" + svc.CoverOf(5) + R"(","confidence":0.9})"));
  // The blank and the ampersand check the query's escaping: they arrive as "+" and "%26", with
  // artist before title as they were added.
  r = proxy.Match(Bg(), "a b&c", "t");
  EXPECT_THAT(r.Err, IsOk());
  EXPECT_EQ(r.Match.TrackID, 5);
  EXPECT_EQ(r.Match.Confidence, 0.9);
  EXPECT_EQ(svc.srv.Requests().back().target, "/v1/artwork/match?artist=a+b%26c&title=t");
}

TEST(ProxyTest, ModuleAnswers) {
  auto host = testsvc::Services::Host;
  // Skips the invocation and runs only the two reading steps, decodeAnswer and then proxyResult.
  // The empty first argument means that the invocation itself did not fail.
  auto read = [&](const char* json) { return proxyResult({}, *decodeAnswer(json), host); };
  EXPECT_THAT(read(R"({"status":"http","code":400})").Err, ErrorIs(ErrNoCover));
  EXPECT_THAT(read(R"({"status":"http","code":429})").Err, ErrorIs(ErrRateLimited));
  auto s = read(R"({"status":"http","code":502})");
  EXPECT_THAT(s.Err, ErrorIs(ErrProxyUnavailable));
  // StatusOf finds the code inside the joined error, so callers can still tell which status was
  // behind the failure.
  EXPECT_EQ(StatusOf(s.Err), 502);
  // An "http" answer without a code is malformed, so the cause is a rejected result and not a
  // status error.
  auto noCode = read(R"({"status":"http"})").Err;
  EXPECT_THAT(noCode, ErrorIs(ErrProxyUnavailable));
  EXPECT_THAT(noCode, ErrorIs(ErrProviderResultRejected));
  auto nf = read(R"({"status":"not_found","normArtist":"NA","normTitle":"NT"})");
  EXPECT_THAT(nf.Err, ErrorIs(ErrNoCover));
  EXPECT_EQ(nf.Match.NormTitle, "NT");
  auto found = read(R"({"status":"found","normArtist":"NA","normTitle":"NT","trackId":"9",)"
                    R"("confidence":"0.9","artworkURL":"https://127.0.0.1/c.jpg"})");
  EXPECT_THAT(found.Err, IsOk());
  EXPECT_EQ(found.Match.TrackID, 9);
  // "0" is a canonical integer, so the answer is accepted as well formed and only its match is
  // unusable: no cover, with the names. "09" further down is not canonical and rejects the answer
  // as a whole.
  auto zero = read(R"({"status":"found","normArtist":"NA","normTitle":"NT","trackId":"0",)"
                   R"("confidence":"0.9","artworkURL":"https://127.0.0.1/c.jpg"})");
  EXPECT_THAT(zero.Err, ErrorIs(ErrNoCover));
  EXPECT_EQ(zero.Match.NormArtist, "NA");
  // The absent names are not the reason for the refusal, since empty names pass; the leading zero
  // is.
  EXPECT_THAT(read(R"({"status":"found","trackId":"09","confidence":"0.9"})").Err,
              ErrorIs(ErrProviderResultRejected));
  // A confidence is a finite decimal number; the words the number parser
  // also knows are as malformed as any other text.
  for (const char* bad : {"high", "nan", "NaN", "-nan", "inf", "+inf", "-Infinity", "infinity",
                          "1e999", "0x1p-1", " 0.9", ""}) {
    auto r = read(fmt::format(R"({{"status":"found","normArtist":"NA","normTitle":"NT",)"
                              R"("trackId":"9","confidence":"{}",)"
                              R"("artworkURL":"https://127.0.0.1/c.jpg"}})",
                              bad)
                      .c_str());
    EXPECT_THAT(r.Err, ErrorIs(ErrProxyUnavailable)) << bad;
    EXPECT_THAT(r.Err, ErrorIs(ErrProviderResultRejected)) << bad;
  }
  // Only the form is tested here, not a range, so "12" passes. "-0" is accepted as a decimal
  // number although canonicalInt refuses it as an identifier.
  for (const char* good : {"0.9", "+0.9", "1e-1", "-0", "12"}) {
    EXPECT_THAT(read(fmt::format(R"({{"status":"found","normArtist":"NA","normTitle":"NT",)"
                                 R"("trackId":"9","confidence":"{}",)"
                                 R"("artworkURL":"https://127.0.0.1/c.jpg"}})",
                                 good)
                         .c_str())
                    .Err,
                IsOk())
        << good;
  }
  // The invocation error is looked at first, so the empty answer beside it is not read.
  EXPECT_THAT(proxyResult(base::Error::New("trap"), {}, host).Err, ErrorIs(ErrProxyUnavailable));
}

}  // namespace
}  // namespace sonavel::artwork
