// ParseFeed over a 2,000-item feed of the usual shape.
#include <benchmark/benchmark.h>

#include <string>

#include "contracts/podcasts/feed.h"

namespace {

std::string MakeFeed(int items) {
  std::string f =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<rss version=\"2.0\" xmlns:itunes=\"http://www.itunes.com/dtds/podcast-1.0.dtd\" "
      "xmlns:content=\"http://purl.org/rss/1.0/modules/content/\">\n<channel>\n"
      "<title>Benchmark Show</title><link>https://example.com/</link><language>en</language>"
      "<itunes:author>Someone</itunes:author><description>A show.</description>\n";
  for (int i = 0; i < items; ++i) {
    std::string n = std::to_string(i);
    f += "<item><title>Episode " + n +
         ": a title of usual length</title>"
         "<guid isPermaLink=\"false\">guid-" +
         n +
         "</guid>"
         "<pubDate>Tue, 10 Jun 2003 04:" +
         std::to_string(10 + i % 50) +
         ":00 GMT</pubDate>"
         "<enclosure url=\"https://cdn.example.com/ep" +
         n +
         ".mp3\" type=\"audio/mpeg\" length=\"31415926\"/>"
         "<itunes:duration>1:02:03</itunes:duration><itunes:episode>" +
         n +
         "</itunes:episode>"
         "<content:encoded><![CDATA[<p>Notes for episode " +
         n + " with <a href=\"https://example.com/" + n +
         "\">a link</a> and <b>some</b> words of text.</p>]]></content:encoded></item>\n";
  }
  return f + "</channel></rss>\n";
}

void BM_ParseFeed2000(benchmark::State& state) {
  const std::string body = MakeFeed(2000);
  for (auto _ : state) {
    auto feed = sonavel::contracts::podcasts::ParseFeed(body, "https://example.com/feed.xml");
    if (!feed || feed->Episodes.size() != 2000) state.SkipWithError("parse failed");
    benchmark::DoNotOptimize(feed);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(body.size()));
}
BENCHMARK(BM_ParseFeed2000)->Unit(benchmark::kMillisecond);

// A feed at the 16 MiB cap of items without titles, whose notes (at their
// own 256 KiB cap) nest 16,000 lists and close 22,000 that never opened:
// each item's title comes from sanitising its notes.
std::string HostileUntitledFeed() {
  std::string notes;
  for (int i = 0; i < 16000; ++i) notes += "<ul>";
  for (int i = 0; i < 22000; ++i) notes += "</ol>";
  notes += "Episode text";
  std::string f = "<rss version=\"2.0\"><channel><title>T</title>";
  for (int i = 0;; ++i) {
    std::string item = "<item><guid>g" + std::to_string(i) + "</guid><enclosure url='https://x/" +
                       std::to_string(i) + ".mp3'/><description><![CDATA[" + notes +
                       "]]></description></item>";
    if (f.size() + item.size() + 20 > (16u << 20)) break;
    f += item;
  }
  return f + "</channel></rss>";
}

void BM_ParseFeedUntitledHostile16MiB(benchmark::State& state) {
  const std::string body = HostileUntitledFeed();
  for (auto _ : state) {
    auto feed = sonavel::contracts::podcasts::ParseFeed(body, "https://example.com/feed.xml");
    if (!feed || feed->Episodes.empty()) state.SkipWithError("parse failed");
    benchmark::DoNotOptimize(feed);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(body.size()));
}
BENCHMARK(BM_ParseFeedUntitledHostile16MiB)->Unit(benchmark::kMillisecond);

}  // namespace
