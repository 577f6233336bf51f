// How much the ASX reader does for a document at the size limit. This
// program replaces the global allocator with one that adds up the bytes a
// thread allocates while it is armed: every address the reader builds or
// copies is allocated, so those bytes follow the work, and a reader that
// walks the whole base again for each of its elements shows it as bytes
// that grow with the square of the document. Past its budget a parse is
// cancelled, so a slow reader fails in seconds instead of running on.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <new>
#include <string>
#include <thread>

#include "base/context.h"
#include "streamio/playlist/playlist.h"
#include "testing/alloc_count.h"
#include "testing/matchers.h"

namespace sonavel::streamio::playlist {
namespace {

using ::sonavel::testing::ErrorIs;
namespace url = base::url;
using ::sonavel::testing::alloc_count::armed;
// Bytes allocated while armed.
constexpr auto& allocated = ::sonavel::testing::alloc_count::bytes;

// Just under the size limit: one absolute base, then relative bases of
// `seg` each, then one reference.
std::string RelativeBases(const std::string& seg) {
  std::string doc = "<asx version=\"3\"><base href=\"http://cdn.example/\"/>\n";
  const std::string ref = "<ref href=\"x\"/></asx>\n";
  const std::string one = "<base href=\"" + seg + "\"/>\n";
  while (doc.size() + one.size() + ref.size() <= 1000 * 1024) doc += one;
  return doc + ref;
}

struct Parsed {
  base::Result<std::vector<Entry>> result;
  size_t bytes = 0;  // allocated by the parse
};

// Parses `doc` on a thread of its own, armed; the parse is cancelled once it
// has allocated `budget` bytes (never, for 0).
Parsed ParseCounted(const std::string& doc, size_t budget) {
  const url::URL b = *url::Parse("http://radio.example/list.asx");
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  Parsed out{base::Error::New("not run")};
  std::atomic<bool> done{false};
  std::thread parse([&, ctx = ctx] {
    const size_t before = allocated.load();
    armed = true;
    auto r = ParseASX(doc, &b, ctx);
    armed = false;
    out.bytes = allocated.load() - before;
    out.result = std::move(r);
    done = true;
  });
  while (!done) {
    if (budget > 0 && allocated.load() > budget) cancel();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  parse.join();
  return out;
}

// 1,000 KiB of relative bases, each resolved against the one before: the
// bytes the parse allocates stay within a few times the document (the base
// is never rebuilt whole), and the base stops growing where its address
// would pass the 8192 bytes of one address: the reference resolves against
// the last base that fits, not against an address of hundreds of KB.
TEST(ASXWork, RelativeBasesAtTheSizeLimitTakeWorkLinearInTheDocument) {
  struct Case {
    std::string seg;
    size_t kept;  // bases that fit
  };
  // "http://cdn.example/" is 19 bytes; a base of k segments of n bytes is
  // 19 + k·n, at most 8192; the reference's "x" still fits after each.
  for (const Case& c : {Case{"aaaa/", (8192 - 19) / 5}, Case{"a/", (8192 - 19) / 2},
                        Case{"b/../aaaaaaaa/", (8192 - 19) / 9}}) {
    SCOPED_TRACE(c.seg);
    const std::string doc = RelativeBases(c.seg);
    const size_t budget = 16 * doc.size();
    Parsed p = ParseCounted(doc, budget);
    ASSERT_TRUE(p.result.has_value())
        << p.result.error().Text() << " after " << p.bytes << " bytes allocated, budget "
        << budget << " for a document of " << doc.size();
    const std::string kept = c.seg == "b/../aaaaaaaa/" ? "aaaaaaaa/" : c.seg;
    std::string want = "http://cdn.example/";
    for (size_t i = 0; i < c.kept; ++i) want += kept;
    ASSERT_EQ(p.result->size(), 1u);
    EXPECT_EQ((*p.result)[0].URL, want + "x");
    EXPECT_LE(p.bytes, budget);
  }
}

// The open's context reaches the parse: cancelled before, or while it runs
// (here once it has allocated a tenth of the document's size), the parse
// ends with the context's error instead of reading on.
TEST(ASXWork, ACancelledContextEndsTheParse) {
  const std::string doc = RelativeBases("aaaa/");
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  cancel();
  const url::URL b = *url::Parse("http://radio.example/list.asx");
  EXPECT_THAT(ParsePlaylist(media::ContentKind::kASX, doc, &b, ctx),
              ErrorIs(base::ErrCanceled));
  Parsed p = ParseCounted(doc, doc.size() / 10);
  EXPECT_THAT(p.result, ErrorIs(base::ErrCanceled));
}

}  // namespace
}  // namespace sonavel::streamio::playlist
