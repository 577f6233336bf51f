// ParseFeed over a 2,000-item feed of the usual shape.
#include <benchmark/benchmark.h>

#include <string>

#include "contracts/podcasts/feed.h"
#include "contracts/podcasts/notes.h"

namespace {

// Gives each item its own number in the title, guid and enclosure address, so no two items share
// an identity and all of them come out as separate episodes, which the benchmark relies on when it
// counts them.
std::string MakeFeed(int items) {
  std::string f =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<rss version=\"2.0\" xmlns:itunes=\"http://www.itunes.com/dtds/podcast-1.0.dtd\" "
      "xmlns:content=\"http://purl.org/rss/1.0/modules/content/\">\n<channel>\n"
      "<title>Benchmark Show</title><link>https://example.com/</link><language>en</language>"
      "<itunes:author>Someone</itunes:author><description>A show.</description>\n";
  for (int i = 0; i < items; ++i) {
    std::string n = std::to_string(i);
    // The minute is 10 + i % 50, which stays between 10 and 59 and so needs no zero padding: item
    // 49 gets 04:59 and item 50 is back at 04:10.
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

// The feed is built once ahead of the loop, so only parsing is timed. The size check makes a run
// that lost items fail instead of looking fast.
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
  // 64,000 bytes of start tags, 110,000 of end tags and 12 of text make 174,012 bytes. The only
  // text stands last, so a title is found only after going through all the tags.
  std::string notes;
  for (int i = 0; i < 16000; ++i) notes += "<ul>";
  for (int i = 0; i < 22000; ++i) notes += "</ol>";
  notes += "Episode text";
  std::string f = "<rss version=\"2.0\"><channel><title>T</title>";
  for (int i = 0;; ++i) {
    std::string item = "<item><guid>g" + std::to_string(i) + "</guid><enclosure url='https://x/" +
                       std::to_string(i) + ".mp3'/><description><![CDATA[" + notes +
                       "]]></description></item>";
    // The 20 spare bytes leave room for the 16 bytes of closing tags, so the body never passes
    // 16,777,216 bytes. About 96 items fit.
    if (f.size() + item.size() + 20 > (16u << 20)) break;
    f += item;
  }
  return f + "</channel></rss>";
}

void BM_ParseFeedUntitledHostile16MiB(benchmark::State& state) {
  const std::string body = HostileUntitledFeed();
  for (auto _ : state) {
    auto feed = sonavel::contracts::podcasts::ParseFeed(body, "https://example.com/feed.xml");
    // The number of items follows from the size cap, so this checks only that some episode came
    // out.
    if (!feed || feed->Episodes.empty()) state.SkipWithError("parse failed");
    benchmark::DoNotOptimize(feed);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(body.size()));
}
BENCHMARK(BM_ParseFeedUntitledHostile16MiB)->Unit(benchmark::kMillisecond);

// Show notes at their 256 KiB cap in the shapes that stress the sanitiser:
// lists nested and closed where they never opened, styles and links on
// every word (past the 200 links kept), entities, line breaks, raw
// elements whose end tag is almost there.
std::string NotesOf(std::string_view head, std::string_view piece) {
  // The head counts towards the limit and only whole pieces are added, so the result may end a
  // little short of kMaxNotesBytes but never in the middle of a tag.
  std::string n(head);
  while (n.size() + piece.size() <= sonavel::contracts::podcasts::kMaxNotesBytes) n += piece;
  return n;
}

// Takes a function rather than a string, so each shape is built when its benchmark runs, outside
// the timed loop.
void BM_SanitizeNotes(benchmark::State& state, std::string (*make)()) {
  const std::string notes = make();
  for (auto _ : state) benchmark::DoNotOptimize(sonavel::contracts::podcasts::SanitizeNotes(notes));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(notes.size()));
}
std::string ListsAndStrayEnds() {
  // 16,384 list starts followed by 38,000 end tags of the other list type, 255,536 bytes in all.
  // Both cuts fall on a tag boundary.
  return NotesOf("", "<ul>").substr(0, 65536) + NotesOf("", "</ol>").substr(0, 190000);
}
std::string StylesAndLinks() {
  // A piece is 50 bytes, so about 5,242 links are tried.
  return NotesOf("<p>", "<b><i><a href=\"https://x.example/p\">w</a></i></b> ");
}
// The euro sign is spelled in decimal, hexadecimal and by name, next to a name that does not
// exist.
std::string Entities() { return NotesOf("", "&amp;&#8364;&#x20AC;&euro;&bogus;&#128;"); }
std::string PlainLines() { return NotesOf("", "word \r\n\n\r"); }
// Each piece matches the end tag up to its last character, so a search for it keeps nearly
// succeeding until the real one at the very end.
std::string RawAlmostClosed() { return NotesOf("<script>", "</scriptx>").append("</script>"); }
std::string ItemsOutsideLists() { return NotesOf("", "<li>x<br><br>"); }
BENCHMARK_CAPTURE(BM_SanitizeNotes, lists_and_stray_ends, ListsAndStrayEnds)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_SanitizeNotes, styles_and_links, StylesAndLinks)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_SanitizeNotes, entities, Entities)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_SanitizeNotes, plain_lines, PlainLines)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_SanitizeNotes, raw_almost_closed, RawAlmostClosed)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_SanitizeNotes, items_outside_lists, ItemsOutsideLists)
    ->Unit(benchmark::kMillisecond);

}  // namespace
