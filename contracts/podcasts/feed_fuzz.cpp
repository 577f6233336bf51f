// ParseFeed on any bytes: no crash, and every bound of the result holds.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <unordered_set>

#include "base/utf8.h"
#include "contracts/podcasts/feed.h"

#include "testing/fuzz_grow.h"

namespace podcasts = sonavel::contracts::podcasts;

// Aborts in every build type, unlike assert, which NDEBUG removes, so the fuzzer records a broken
// bound as a crash.
static void Check(bool ok) {
  if (!ok) std::abort();
}

static void Run(std::string_view in) {
  auto feed = podcasts::ParseFeed(in, "https://example.com/feed.xml");
  if (!feed) {
    // A refusal must be one of these two kinds; an error of another kind counts as a bug.
    Check(sonavel::base::As<podcasts::FeedError>(feed.error()) != nullptr ||
          sonavel::base::Is(feed.error(), podcasts::ErrInvalidIdentity));
    return;
  }
  namespace utf8 = sonavel::base::utf8;
  const podcasts::FeedShow& s = feed->Show;
  Check(!s.Title.empty() && utf8::RuneCount(s.Title) <= 300);
  Check(utf8::RuneCount(s.Author) <= 300 && utf8::RuneCount(s.Description) <= 4000);
  Check(utf8::RuneCount(s.Language) <= 35);
  Check(!podcasts::ShowKeyForm(s.ShowKey).empty());
  Check(feed->Episodes.size() <= 2000);
  std::unordered_set<std::string> keys;
  for (size_t i = 0; i < feed->Episodes.size(); ++i) {
    const podcasts::FeedEpisode& e = feed->Episodes[i];
    Check(!e.Title.empty() && utf8::RuneCount(e.Title) <= 500);
    Check(!e.EnclosureURL.empty() && e.NotesHTML.size() <= 262144);
    Check(utf8::RuneCount(e.GUID) <= 1000);
    // insert reports false for a key already present, so this fails if two episodes share an
    // EpisodeKey.
    Check(keys.insert(e.EpisodeKey).second);
    if (i > 0) {
      const podcasts::FeedEpisode& p = feed->Episodes[i - 1];
      // A dated episode right after an undated one fails. Checked on each neighbouring pair, this
      // keeps all undated episodes at the end. Equal dates are allowed.
      Check(!(e.PublishedAt && !p.PublishedAt));
      if (e.PublishedAt && p.PublishedAt) Check(*p.PublishedAt >= *e.PublishedAt);
    }
  }
}

// Also at the 16 MiB cap of a feed.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  Run(in);
  // The grown input repeats the same checks near the size cap, where limits on counts and lengths
  // are more likely to be reached.
  if (auto big = sonavel::testing::GrownToCap(in, 16u << 20)) Run(*big);
  return 0;
}
