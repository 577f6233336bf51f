#include "base/url/url.h"

#include <optional>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/matchers.h"

namespace sonavel::base::url {

// Lets gtest print URLs in failure messages.
void PrintTo(const URL& u, std::ostream* os) { *os << u.String(); }

namespace {

using ::sonavel::testing::ErrorHasText;
using ::sonavel::testing::ErrorIs;
using ::sonavel::testing::IsOkAndHolds;
using ::testing::AllOf;
using ::testing::HasSubstr;
using ::testing::Not;

struct Want {
  const char* in;
  const char* scheme;
  const char* user;  // "name" or "name:password"; null when absent
  const char* host;
  const char* hostname;
  const char* port;
  const char* path;
  const char* escapedPath;
  const char* rawQuery;
  const char* fragment;
  const char* opaque;
  const char* string;  // what String() gives back
};

TEST(ParseTest, Components) {
  const Want cases[] = {
      {"http://user:pa%20ss@host:80/p%2Fq?x=1#f", "http", "user:pa ss", "host:80", "host", "80",
       "/p/q", "/p%2Fq", "x=1", "f", "", "http://user:pa%20ss@host:80/p%2Fq?x=1#f"},
      {"HTTP://Example.COM/A", "http", nullptr, "Example.COM", "Example.COM", "", "/A", "/A", "",
       "", "", "http://Example.COM/A"},
      {"https://[::1]:8443/x", "https", nullptr, "[::1]:8443", "::1", "8443", "/x", "/x", "", "",
       "", "https://[::1]:8443/x"},
      {"rtsp://[fe80::1%25eth0]:8000/x", "rtsp", nullptr, "[fe80::1%eth0]:8000", "fe80::1%eth0",
       "8000", "/x", "/x", "", "", "", "rtsp://[fe80::1%25eth0]:8000/x"},
      {"rtsp://[::ffff:10.0.0.1]/", "rtsp", nullptr, "[::ffff:10.0.0.1]", "::ffff:10.0.0.1", "",
       "/", "/", "", "", "", "rtsp://[::ffff:10.0.0.1]/"},
      {"rtsp://h:", "rtsp", nullptr, "h:", "h", "", "", "", "", "", "", "rtsp://h:"},
      {"rtsp://h?b=1&a=2", "rtsp", nullptr, "h", "h", "", "", "", "b=1&a=2", "", "",
       "rtsp://h?b=1&a=2"},
      {"rtsp://203.0.113.7/song;v=2", "rtsp", nullptr, "203.0.113.7", "203.0.113.7", "",
       "/song;v=2", "/song;v=2", "", "", "", "rtsp://203.0.113.7/song;v=2"},
      {"http://@host/", "http", "", "host", "host", "", "/", "/", "", "", "", "http://@host/"},
      {"http://a@b@host/", "http", "a@b", "host", "host", "", "/", "/", "", "", "",
       "http://a%40b@host/"},
      {"http://b%C3%BCcher.example/", "http", nullptr, "bücher.example", "bücher.example", "", "/",
       "/", "", "", "", "http://b%C3%BCcher.example/"},
      {"http://x/a b/ü?q=a b#c d", "http", nullptr, "x", "x", "", "/a b/ü", "/a%20b/%C3%BC",
       "q=a b", "c d", "", "http://x/a%20b/%C3%BC?q=a b#c%20d"},
      {"http://x/a(b)!*'", "http", nullptr, "x", "x", "", "/a(b)!*'", "/a(b)!*'", "", "", "",
       "http://x/a(b)!*'"},  // the written form is kept
      {"http://x/?", "http", nullptr, "x", "x", "", "/", "/", "", "", "", "http://x/?"},
      {"file:///etc/hosts", "file", nullptr, "", "", "", "/etc/hosts", "/etc/hosts", "", "", "",
       "file:///etc/hosts"},
      {"file:/etc/hosts", "file", nullptr, "", "", "", "/etc/hosts", "/etc/hosts", "", "", "",
       "file:/etc/hosts"},
      {"mailto:someone@example.com", "mailto", nullptr, "", "", "", "", "", "", "",
       "someone@example.com", "mailto:someone@example.com"},
      {"urn:isbn:0451450523", "urn", nullptr, "", "", "", "", "", "", "", "isbn:0451450523",
       "urn:isbn:0451450523"},
      {"//cdn.example/x.mp3", "", nullptr, "cdn.example", "cdn.example", "", "/x.mp3", "/x.mp3", "",
       "", "", "//cdn.example/x.mp3"},
      {"../a/./b?x#y", "", nullptr, "", "", "", "../a/./b", "../a/./b", "x", "y", "",
       "../a/./b?x#y"},
      {"./a:b", "", nullptr, "", "", "", "./a:b", "./a:b", "", "", "", "./a:b"},
      {"", "", nullptr, "", "", "", "", "", "", "", "", ""},
  };
  for (const auto& c : cases) {
    auto got = Parse(c.in);
    ASSERT_TRUE(got.has_value()) << c.in << ": " << got.error().Text();
    const URL& u = *got;
    EXPECT_EQ(u.scheme, c.scheme) << c.in;
    if (c.user == nullptr) {
      EXPECT_FALSE(u.user.has_value()) << c.in;
    } else {
      ASSERT_TRUE(u.user.has_value()) << c.in;
      const std::string_view want(c.user);
      const size_t colon = want.find(':');
      EXPECT_EQ(u.user->username, want.substr(0, colon)) << c.in;
      EXPECT_EQ(u.user->passwordSet, colon != std::string_view::npos) << c.in;
      if (colon != std::string_view::npos) {
        EXPECT_EQ(u.user->password, want.substr(colon + 1)) << c.in;
      }
    }
    EXPECT_EQ(u.host, c.host) << c.in;
    EXPECT_EQ(u.Hostname(), c.hostname) << c.in;
    EXPECT_EQ(u.Port(), c.port) << c.in;
    EXPECT_EQ(u.path, c.path) << c.in;
    EXPECT_EQ(u.EscapedPath(), c.escapedPath) << c.in;
    EXPECT_EQ(u.rawQuery, c.rawQuery) << c.in;
    EXPECT_EQ(u.fragment, c.fragment) << c.in;
    EXPECT_EQ(u.opaque, c.opaque) << c.in;
    EXPECT_EQ(u.String(), c.string) << c.in;
    // What String() writes parses back to the same components and text.
    auto back = Parse(u.String());
    ASSERT_TRUE(back.has_value()) << c.in;
    EXPECT_EQ(back->String(), u.String());
    EXPECT_EQ(back->path, u.path);
    EXPECT_EQ(back->fragment, u.fragment);
    EXPECT_EQ(back->host, u.host);
    EXPECT_EQ(back->user, u.user);
  }
}

TEST(ParseTest, Refusals) {
  struct Case {
    const char* in;
    const ErrorId* also;  // a second sentinel the error carries, or null
    const char* text;
  };
  const Case cases[] = {
      {"%zz", &ErrBadEscape, "invalid URL escape \"%zz\""},
      {"%2", &ErrBadEscape, "invalid URL escape \"%2\""},
      {"http://x/a%", &ErrBadEscape, "\"%\""},
      {"http://x/?a=%zz", &ErrBadEscape, "\"%zz\""},
      {"http://x/#%g0", &ErrBadEscape, "\"%g0\""},
      {"http://us%zzer@x/", &ErrBadEscape, "\"%zz\""},
      {"mailto:a%zz", &ErrBadEscape, "\"%zz\""},
      {"http://[::1", &ErrBadHost, "missing ']' in host"},
      {"http://a b", &ErrBadHost, "invalid character \" \" in host name"},
      {"http://a<b/", &ErrBadHost, "invalid character \"<\" in host name"},
      // Only a bracketed IPv6 literal holds ":" or brackets; a name that does
      // would read differently to another parser (which part is the port?).
      {"http://a:b:80/", &ErrBadHost, "invalid character \":\" in host name"},
      {"http://::1:80/", &ErrBadHost, "invalid character \":\" in host name"},
      {"http://a[x]/", &ErrBadHost, "invalid character \"[\" in host name"},
      {"http://a]b/", &ErrBadHost, "invalid character \"]\" in host name"},
      {"http://x%41/", &ErrBadEscape, "\"%41\""},  // escaped ASCII in a host
      {"http://host:99999/", &ErrBadHost, "invalid port \":99999\" after host"},
      {"http://host:65536", &ErrBadHost, "invalid port"},
      {"http://host:8a/", &ErrBadHost, "invalid port \":8a\" after host"},
      {"http://[::1]x/", &ErrBadHost, "invalid port \"x\" after host"},
      {"http://[1.2.3.4]/", &ErrBadHost, "not an IPv6 address"},
      {"http://[fe80::1%eth0]/", &ErrBadEscape, "\"%et\""},
      {"http://[fe80::1%25]/", &ErrBadHost, "empty zone"},
      {"http://[fe80::1%25eth%200]/", &ErrBadEscape, "\"%20\""},
      {"http://[::g]/", &ErrBadHost, "not an IPv6 address"},
      {"http://us er@host/", nullptr, "invalid userinfo"},
      {"http://x/a\tb", nullptr, "invalid control character in URL"},
      {"http://x/\x7f", nullptr, "invalid control character in URL"},
      {":foo", nullptr, "missing protocol scheme"},
      {"1a:b", nullptr, "first path segment in URL cannot contain colon"},
      {"a b:c", nullptr, "first path segment in URL cannot contain colon"},
  };
  for (const auto& c : cases) {
    auto got = Parse(c.in);
    EXPECT_THAT(got, ErrorIs(ErrInvalidURL)) << c.in;
    if (c.also) {
      EXPECT_THAT(got, ErrorIs(*c.also)) << c.in;
    }
    EXPECT_THAT(got, ErrorHasText(AllOf(HasSubstr("url: invalid URL: "), HasSubstr(c.text))))
        << c.in;
  }
  // The URL itself, which may hold a password, stays out of the error.
  EXPECT_THAT(Parse("http://user:s3cret@host:99999/"), ErrorHasText(Not(HasSubstr("s3cret"))));
  EXPECT_THAT(Parse("http://host:0/"), ::sonavel::testing::IsOk());
  EXPECT_THAT(Parse("http://host:65535/"), ::sonavel::testing::IsOk());
}

// RFC 3986 section 5.4.
TEST(ResolveTest, StandardExamples) {
  const auto base = Parse("http://a/b/c/d;p?q");
  ASSERT_TRUE(base.has_value());
  struct Case {
    const char* ref;
    const char* want;
  };
  const Case normal[] = {
      {"g:h", "g:h"},
      {"g", "http://a/b/c/g"},
      {"./g", "http://a/b/c/g"},
      {"g/", "http://a/b/c/g/"},
      {"/g", "http://a/g"},
      {"//g", "http://g"},
      {"?y", "http://a/b/c/d;p?y"},
      {"g?y", "http://a/b/c/g?y"},
      {"#s", "http://a/b/c/d;p?q#s"},
      {"g#s", "http://a/b/c/g#s"},
      {"g?y#s", "http://a/b/c/g?y#s"},
      {";x", "http://a/b/c/;x"},
      {"g;x", "http://a/b/c/g;x"},
      {"g;x?y#s", "http://a/b/c/g;x?y#s"},
      {"", "http://a/b/c/d;p?q"},
      {".", "http://a/b/c/"},
      {"./", "http://a/b/c/"},
      {"..", "http://a/b/"},
      {"../", "http://a/b/"},
      {"../g", "http://a/b/g"},
      {"../..", "http://a/"},
      {"../../", "http://a/"},
      {"../../g", "http://a/g"},
  };
  const Case abnormal[] = {
      {"../../../g", "http://a/g"},
      {"../../../../g", "http://a/g"},
      {"/./g", "http://a/g"},
      {"/../g", "http://a/g"},
      {"g.", "http://a/b/c/g."},
      {".g", "http://a/b/c/.g"},
      {"g..", "http://a/b/c/g.."},
      {"..g", "http://a/b/c/..g"},
      {"./../g", "http://a/b/g"},
      {"./g/.", "http://a/b/c/g/"},
      {"g/./h", "http://a/b/c/g/h"},
      {"g/../h", "http://a/b/c/h"},
      {"g;x=1/./y", "http://a/b/c/g;x=1/y"},
      {"g;x=1/../y", "http://a/b/c/y"},
      {"g?y/./x", "http://a/b/c/g?y/./x"},
      {"g?y/../x", "http://a/b/c/g?y/../x"},
      {"g#s/./x", "http://a/b/c/g#s/./x"},
      {"g#s/../x", "http://a/b/c/g#s/../x"},
      {"http:g", "http:g"},  // a strict parser: the scheme is not inherited
  };
  for (const Case& c : normal) {
    auto got = base->Resolve(c.ref);
    ASSERT_TRUE(got.has_value()) << c.ref;
    EXPECT_EQ(got->String(), c.want) << c.ref;
  }
  for (const Case& c : abnormal) {
    auto got = base->Resolve(c.ref);
    ASSERT_TRUE(got.has_value()) << c.ref;
    EXPECT_EQ(got->String(), c.want) << c.ref;
  }
}

TEST(ResolveTest, PlaylistStyleReferences) {
  struct Case {
    const char* base;
    const char* ref;
    const char* want;
  };
  const Case cases[] = {
      {"https://cdn.example/live/index.m3u8?token=1", "seg-1.ts",
       "https://cdn.example/live/seg-1.ts"},
      {"https://cdn.example/live/index.m3u8", "../hi/a b.aac", "https://cdn.example/hi/a%20b.aac"},
      {"https://cdn.example/live/", "//other.example/x", "https://other.example/x"},
      {"http://[::1]:8000/a/b", "c?x=%41", "http://[::1]:8000/a/c?x=%41"},
      {"http://h", "x", "http://h/x"},  // empty base path with an authority
      {"http://u:p@h/a", "/b", "http://u:p@h/b"},
      {"http://h/a%2Fb/c", "d", "http://h/a%2Fb/d"},  // escapes in the base path survive
      {"http://h/a", "./x:y", "http://h/x:y"},
      {"mailto:a@b", "c", "mailto:c"},
      {"a/b", "../../../c", "/c"},  // a relative base stays relative
  };
  for (const auto& c : cases) {
    auto base = Parse(c.base);
    ASSERT_TRUE(base.has_value()) << c.base;
    auto got = base->Resolve(c.ref);
    ASSERT_TRUE(got.has_value()) << c.base << " + " << c.ref;
    EXPECT_EQ(got->String(), c.want) << c.base << " + " << c.ref;
    EXPECT_THAT(Parse(got->String()), IsOkAndHolds(*got));
  }
  EXPECT_THAT(Parse("http://h/").value().Resolve("http://x:99999/"), ErrorIs(ErrInvalidURL));
}

// A chain of bases, each reference resolved against the base the one
// before made, gives what ResolveReference gives step by step: for every
// start (relative, opaque, without path, with escapes, none at all) and a
// run of references that replace, extend and shorten the base, each probe
// resolves alike after each step. Limits refuse what would pass them.
TEST(BaseChainTest, StepsResolveAsResolveReference) {
  const char* starts[] = {"http://a/b/c/d;p?q", "https://cdn.example/live/index.m3u8?token=1",
                          "http://h",           "http://u:p@h/a%2Fb/c",
                          "mailto:a@b",         "a/b",
                          "http://h/./x/../y/", nullptr};
  const char* steps[] = {"g/",        "../x/",      "./y;p/",
                         "?q2",       "#f",         "",
                         "/abs/dir/", "h:i/",       "//other.example/p/q",
                         "..",        "../../..",   "z/./w/../v",
                         "a%20b/",    "x:y/",       "http://n.example",
                         "k/",        "mailto:m@n", "o"};
  const char* probes[] = {"g",     "../g",  "?y",     "",           "#s",
                          "./x:y", "//g/h", "http:g", "../../../g", "/./g"};
  for (const char* start : starts) {
    std::optional<URL> cur;
    if (start != nullptr) cur = Parse(start).value();
    BaseChain chain(cur ? &*cur : nullptr);
    for (const char* step : steps) {
      const URL ref = Parse(step).value();
      std::optional<URL> next = ref;
      if (cur) next = cur->ResolveReference(ref).value();
      next = Parse(next->String()).value();
      ASSERT_TRUE(chain.Rebase(ref, 8192)) << (start ? start : "(none)") << " + " << step;
      cur = next;
      for (const char* probe : probes) {
        const URL pr = Parse(probe).value();
        EXPECT_EQ(chain.Resolve(pr, 8192), cur->ResolveReference(pr).value().String())
            << (start ? start : "(none)") << " … " << step << " then " << probe;
      }
    }
  }
  // "http://h/" and a path: a base at the limit is taken, one byte more is
  // not (the base stays as it was); the same for a resolution.
  const URL root = Parse("http://h/").value();
  BaseChain chain(&root);
  const URL fits = Parse(std::string(8192 - 10, 'a') + "/").value();
  const URL over = Parse(std::string(8192 - 9, 'a') + "/").value();
  EXPECT_FALSE(chain.Rebase(over, 8192));
  EXPECT_EQ(chain.Resolve(fits, 8192), "http://h/" + std::string(8192 - 10, 'a') + "/");
  EXPECT_EQ(chain.Resolve(over, 8192), std::nullopt);
  EXPECT_TRUE(chain.Rebase(fits, 8192));
  EXPECT_EQ(chain.Resolve(Parse("x").value(), 8192), std::nullopt);
  EXPECT_EQ(chain.Resolve(Parse("..").value(), 8192), "http://h/");
}

TEST(SerialiseTest, GuardsAndRedaction) {
  // Paths that would be misread without a guard.
  URL rel;
  rel.path = "a:b/c";
  EXPECT_EQ(rel.String(), "./a:b/c");
  URL noAuth;
  noAuth.scheme = "x";
  noAuth.path = "//evil/p";
  EXPECT_EQ(noAuth.String(), "x:/.//evil/p");
  EXPECT_THAT(Parse(noAuth.String()).value().Hostname(), "");
  URL hostOnly;
  hostOnly.scheme = "http";
  hostOnly.host = "h";
  hostOnly.path = "p";
  EXPECT_EQ(hostOnly.String(), "http://h/p");

  auto u = Parse("http://user:pa%20ss@host:80/p?q=1");
  ASSERT_TRUE(u.has_value());
  EXPECT_EQ(u->Redacted(), "http://user:xxxxx@host:80/p?q=1");
  EXPECT_EQ(Parse("http://user@host/").value().Redacted(), "http://user@host/");
  EXPECT_EQ(u->RequestURI(), "/p?q=1");
  EXPECT_EQ(Parse("http://h").value().RequestURI(), "/");
  EXPECT_EQ(Parse("http://h/a%2Fb?").value().RequestURI(), "/a%2Fb?");
}

// A zone that holds a bracket (escaped, as it must be) is written with the
// bracket escaped again, so the text parses back to the same URL instead of
// ending the IPv6 literal at the zone's bracket.
TEST(SerialiseTest, AZoneKeepsItsBracketsEscaped) {
  for (const char* in : {"http://[fe80::1%25a%5Db]:80/p", "http://[fe80::1%25%5B%5D]/",
                         "//[e::%25PPPP%2A:%5DBPo::PPPPPP::::::::::oPPPe;]"}) {
    SCOPED_TRACE(in);
    auto u = Parse(in);
    ASSERT_TRUE(u.has_value());
    auto back = Parse(u->String());
    ASSERT_TRUE(back.has_value()) << u->String();
    EXPECT_EQ(back->host, u->host);
    EXPECT_EQ(back->String(), u->String());
  }
  EXPECT_EQ(Parse("http://[fe80::1%25a%5Db]:80/p").value().String(),
            "http://[fe80::1%25a%5Db]:80/p");
}

TEST(EscapeTest, Helpers) {
  struct Case {
    const char* in;
    const char* path;
    const char* query;
  };
  const Case cases[] = {
      {"a b", "a%20b", "a+b"},
      {"a/b;c,d?e", "a%2Fb%3Bc%2Cd%3Fe", "a%2Fb%3Bc%2Cd%3Fe"},
      {"x:@&=+$", "x:@&=+$", "x%3A%40%26%3D%2B%24"},
      {"-._~", "-._~", "-._~"},
      {"ж%", "%D0%B6%25", "%D0%B6%25"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(PathEscape(c.in), c.path) << c.in;
    EXPECT_EQ(QueryEscape(c.in), c.query) << c.in;
    EXPECT_THAT(PathUnescape(c.path), IsOkAndHolds(std::string(c.in)));
    EXPECT_THAT(QueryUnescape(c.query), IsOkAndHolds(std::string(c.in)));
  }
  EXPECT_THAT(PathUnescape("a+b%2b"), IsOkAndHolds(std::string("a+b+")));
  EXPECT_THAT(QueryUnescape("a+b%2b"), IsOkAndHolds(std::string("a b+")));
  for (const char* bad : {"%", "%2", "%zz", "a%g1"}) {
    EXPECT_THAT(PathUnescape(bad), ErrorIs(ErrBadEscape)) << bad;
    EXPECT_THAT(QueryUnescape(bad), ErrorIs(ErrBadEscape)) << bad;
  }
}

TEST(QueryTest, ParseAndEncode) {
  auto v = ParseQuery("b=2&a=1&&b=3&c&d=&e=%41+x&api%5Fkey=k");
  ASSERT_TRUE(v.has_value());
  using P = std::pair<std::string, std::string>;
  EXPECT_THAT(v->Pairs(), ::testing::ElementsAre(P{"b", "2"}, P{"a", "1"}, P{"b", "3"}, P{"c", ""},
                                                 P{"d", ""}, P{"e", "A x"}, P{"api_key", "k"}));
  EXPECT_EQ(v->Get("b"), "2");
  EXPECT_THAT(v->GetAll("b"), ::testing::ElementsAre("2", "3"));
  EXPECT_TRUE(v->Has("c"));
  EXPECT_FALSE(v->Has("z"));
  EXPECT_EQ(v->Encode(), "a=1&api_key=k&b=2&b=3&c=&d=&e=A+x");
  EXPECT_EQ(v->EncodeInOrder(), "b=2&a=1&b=3&c=&d=&e=A+x&api_key=k");
  v->Set("b", "9");
  v->Del("c");
  EXPECT_EQ(v->EncodeInOrder(), "b=9&a=1&d=&e=A+x&api_key=k");
  v->Set("new", "a&b=c");
  EXPECT_EQ(v->Get("new"), "a&b=c");
  EXPECT_THAT(
      ParseQuery(v->Encode()),
      IsOkAndHolds(Values(
          {{"a", "1"}, {"api_key", "k"}, {"b", "9"}, {"d", ""}, {"e", "A x"}, {"new", "a&b=c"}})));

  EXPECT_THAT(ParseQuery("a=%zz"), ErrorIs(ErrBadEscape));
  EXPECT_THAT(ParseQuery("a=1;b=2"), ErrorIs(ErrInvalidURL));
  EXPECT_THAT(ParseQuery(""), IsOkAndHolds(Values()));
}

TEST(JoinPathTest, CleansTheJoinedPath) {
  struct Case {
    const char *base, *elem, *want;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"", "", "/"},
           {"/api/v1", "sync/pull", "/api/v1/sync/pull"},
           {"/api/v1/", "/sync", "/api/v1/sync"},
           {"//a//b", "./c/", "/a/b/c"},
           {"/a/b", "../c", "/a/c"},
           {"/a", "../../../etc", "/etc"},
           {"/a", "..", "/"},
           {"/a%2Fb", "c", "/a%2Fb/c"},
       }) {
    EXPECT_EQ(JoinPath(c.base, c.elem), c.want) << c.base << " + " << c.elem;
  }
}

}  // namespace
}  // namespace sonavel::base::url
