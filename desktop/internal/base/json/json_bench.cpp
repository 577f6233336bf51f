/*
 * Measures parsing, decoding and writing of JSON over generated documents. The 256 KiB text is
 * built once and shared by the parse, decode and rewrite benchmarks, while the 16 MiB ones each
 * build a worst-case shape and pass it to ParseCap. Inputs are prepared before the timed loop, and
 * results go through DoNotOptimize so that the work is not removed. Throughput is given in bytes,
 * except for the doubles, which count items.
 */
#include <benchmark/benchmark.h>

#include <string>

#include "base/json/decode.h"
#include "base/json/scan.h"
#include "base/json/write.h"

namespace sonavel::base::json {
namespace {

// About 256 KiB of catalog-like records: short names, escapes, non-ASCII
// text, integers and doubles, nested arrays and objects.
std::string MakeDocument() {
  std::string doc = "[";
  // The size is tested before each record, so the last one runs past the 261,844-byte bound; the
  // 300 bytes held back are room for it.
  for (int i = 0; doc.size() < 256 * 1024 - 300; ++i) {
    if (i) doc += ",\n";
    doc += fmt::format(
        R"({{"id":"st_{:08d}","name":"Станция № {} \"FM\"","url":"https://radio.example/{}/stream?x=1\u0026y=2",)"
        R"("bitrate":{},"gain":{:.3f},"tags":["rock","жёлтый","{}"],"live":{},"geo":{{"lat":{:.5f},"lon":-{:.5f}}},"note":null}})",
        i, i, i, 64 + i % 256, i * 0.125, i % 7, i % 2 ? "true" : "false", i * 0.001, i * 0.002);
  }
  doc += "]";
  return doc;
}

const std::string& Document256K() {
  // Built on the first call and kept, so later benchmarks reuse the same text.
  static const std::string doc = MakeDocument();
  return doc;
}

void BM_ParseStrict(benchmark::State& state) {
  const std::string& doc = Document256K();
  for (auto _ : state) {
    auto r = Parse(doc);
    benchmark::DoNotOptimize(r);
    if (!r) state.SkipWithError(r.error().Text().c_str());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * doc.size()));
}
BENCHMARK(BM_ParseStrict);

void BM_ParseAllowDuplicates(benchmark::State& state) {
  const std::string& doc = Document256K();
  for (auto _ : state) {
    // Differs from BM_ParseStrict in the duplicates option, so the gap between the two is roughly
    // what that option costs.
    auto r = Parse(doc, {.duplicates = Duplicates::kAllow});
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * doc.size()));
}
BENCHMARK(BM_ParseAllowDuplicates);

// Reads every record into locals through ObjectReader.
void BM_ParseAndDecode(benchmark::State& state) {
  const std::string& doc = Document256K();
  for (auto _ : state) {
    // Parsing is inside the timed loop; compare with BM_ParseStrict to see the share of decoding.
    auto r = Parse(doc);
    int64_t sum = 0;
    for (Value rec : r->Root().Elements()) {
      std::string id, name;
      int64_t bitrate = 0;
      // The records also hold members such as "url" and "geo" that are not read here, which
      // kRefuse would turn into failures.
      ObjectReader o(rec, {.unknown = Unknown::kIgnore});
      o.Required("id", id).Required("name", name).Required("bitrate", bitrate);
      if (!o.Finish()) state.SkipWithError("decode failed");
      sum += bitrate;
    }
    benchmark::DoNotOptimize(sum);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * doc.size()));
}
BENCHMARK(BM_ParseAndDecode);

// Writes the parsed document back value by value.
void Rewrite(Writer& w, Value v) {
  switch (v.Kind()) {
    case ValueKind::kObject:
      w.BeginObject();
      for (Member m : v.Members()) {
        w.Key(m.Name());
        Rewrite(w, m.Val);
      }
      w.EndObject();
      return;
    case ValueKind::kArray:
      w.BeginArray();
      for (Value e : v.Elements()) Rewrite(w, e);
      w.EndArray();
      return;
    case ValueKind::kString:
      // Strings are decoded and escaped anew, which is where the writer's Escaping comes into
      // play.
      w.String(v.String());
      return;
    default:
      // Numbers, booleans and null are copied as their source text, so no number is formatted
      // here; BM_WriteDoubles covers that.
      w.Raw(v.Raw());
  }
}

void BM_Write(benchmark::State& state) {
  auto doc = Parse(Document256K());
  const auto escaping = static_cast<Escaping>(state.range(0));
  size_t bytes = 0;
  for (auto _ : state) {
    Writer w(escaping);
    Rewrite(w, doc->Root());
    auto out = w.Finish();
    // Throughput counts the bytes written, not those parsed, since the output's length can differ
    // with the escaping.
    bytes = out->size();
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_Write)
    ->Arg(static_cast<int>(Escaping::kMinimal))
    ->Arg(static_cast<int>(Escaping::kHtmlSafe));

void BM_WriteDoubles(benchmark::State& state) {
  for (auto _ : state) {
    Writer w(Escaping::kStandard);
    w.BeginArray();
    // The first value is 1e-9, below the 1e-6 cut-over to exponent form in number.cpp; the others,
    // from about 1.000001 up, are plain decimals.
    for (int i = 0; i < 1000; ++i) w.Double(i * 1.000001 + 1e-9);
    w.EndArray();
    benchmark::DoNotOptimize(w.Text());
  }
  state.SetItemsProcessed(state.iterations() * 1000);
}
BENCHMARK(BM_WriteDoubles);

// Documents at the reader's 16 MiB cap in the shapes that stress it: one
// object of many members (every name checked against the others, case
// folded), arrays nested to the depth cap over and over, and long strings
// full of escapes.
std::string Fill(std::string head, std::string_view piece, std::string_view tail) {
  while (head.size() + piece.size() + tail.size() <= (16u << 20)) head += piece;
  // The loop already counted the tail, so the result stays within 16 MiB and holds whole pieces
  // only.
  return head.append(tail);
}

void ParseCap(benchmark::State& state, const std::string& doc) {
  for (auto _ : state) {
    auto r = Parse(doc);
    benchmark::DoNotOptimize(r);
    // Reports a refused document as an error; otherwise an early exit at some cap would pass for a
    // fast parse.
    if (!r) state.SkipWithError(r.error().Text().c_str());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * doc.size()));
}

void BM_ParseManyMembers16MiB(benchmark::State& state) {
  std::string doc = "{";
  for (int i = 0; doc.size() < (16u << 20) - 40; ++i) {
    doc += fmt::format("\"Name{}\":{},", i, i);
  }
  // Overwrites the last comma, which closes the object without adding a byte.
  doc.back() = '}';
  ParseCap(state, doc);
}
BENCHMARK(BM_ParseManyMembers16MiB)->Unit(benchmark::kMillisecond);

void BM_ParseDeep16MiB(benchmark::State& state) {
  // Long strings at the bottom keep the values under the reader's count cap.
  std::string deep =
      std::string(60, '[') + "\"" + std::string(1000, 's') + "\"" + std::string(60, ']') + ",";
  // Each piece ends in a comma, so the tail brings a final 0 to keep the array valid. The outer
  // bracket makes the nesting 61 deep.
  std::string doc = Fill("[", deep, "0]");
  ParseCap(state, doc);
}
BENCHMARK(BM_ParseDeep16MiB)->Unit(benchmark::kMillisecond);

void BM_ParseEscapedStrings16MiB(benchmark::State& state) {
  // One piece is 22 bytes of escapes that decode to 8 bytes of UTF-8, with a surrogate pair at the
  // end that whole-piece filling keeps together.
  std::string doc = Fill("[\"", "\\u00e9\\n\\\"\\ud83d\\ude00", "\"]");
  ParseCap(state, doc);
}
BENCHMARK(BM_ParseEscapedStrings16MiB)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace sonavel::base::json
