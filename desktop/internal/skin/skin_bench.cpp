// Loading a package at the reader's limits, and compiling a plan at the
// compiler's node budget.
//
// Goals: LoadPackage of a 32 MiB archive under 1 s; Compile of a plan of
// 2,000 nodes under 20 ms.

#include <benchmark/benchmark.h>

#include "base/compress/compress.h"
#include "base/crypto/hash.h"
#include "framework/testkit/encode.h"
#include "skin/testsupport/skintest.h"

namespace sonavel::skin {
namespace {

std::string Noise(size_t n, uint32_t seed) {
  std::string out(n, '\0');
  for (char& c : out) {
    seed = seed * 1103515245 + 12345;
    c = static_cast<char>(seed >> 16);
  }
  return out;
}

// An archive just under 32 MiB: four fonts (3 MiB in all is the limit;
// Debian's DejaVu faces come near it), images at the 32,000,000-pixel
// budget, 1000 strings in each of two catalogues, 250 pages, and a stored
// notice of noise filling the rest.
std::string LimitArchive() {
  skintest::Files f = skintest::MinimalPackage();
  std::string fonts = R"({"schemaVersion":1,"fonts":[)";
  const char* faces[] = {"DejaVuSans.ttf", "DejaVuSans-Bold.ttf", "DejaVuSans-Oblique.ttf",
                         "DejaVuSans-BoldOblique.ttf"};
  for (int i = 0; i < 4; ++i) {
    const std::string bytes =
        skintest::ReadFile(std::string("/usr/share/fonts/truetype/dejavu/") + faces[i]);
    const std::string path = fmt::format("fonts/f{}.ttf", i);
    f[path] = bytes;
    if (i) fonts += ",";
    fonts += fmt::format(R"({{"id":"f{}","path":"{}","sha256":"{}","family":"Face","weight":400,
        "license":"Bitstream-Vera"}})",
                         i, path, base::crypto::Sha256Hex(bytes));
  }
  f["fonts.json"] = fonts + "]}";
  std::string assets = R"({"schemaVersion":1,"assets":[)";
  for (int i = 0; i < 4; ++i) {
    std::vector<uint8_t> rgba(size_t(4000) * 2000 * 4);
    for (size_t p = 0; p < rgba.size(); ++p)
      rgba[p] = static_cast<uint8_t>((p * 7 + i * 13) ^ (p >> 11));
    auto png = framework::testkit::EncodePng(4000, 2000, rgba);
    const std::string path = fmt::format("assets/a{}.png", i);
    f[path] = std::string(png.begin(), png.end());
    if (i) assets += ",";
    assets += fmt::format(R"({{"id":"a{}","path":"{}","sha256":"{}"}})", i, path,
                          base::crypto::Sha256Hex(f[path]));
  }
  f["assets.json"] = assets + "]}";
  for (std::string locale : {"en", "ru"}) {
    std::string cat = "{";
    for (int i = 0; i < 1000; ++i) {
      if (i) cat += ",";
      cat += fmt::format(R"("k.s{}":"{} string {}")", i, locale, i);
    }
    f["strings/" + locale + ".json"] = cat + "}";
  }
  const size_t used = skintest::Zip(f).size();
  base::compress::ZipWriter full;
  for (const auto& [name, data] : f) (void)full.Add(name, data);
  // The rest stored in two members (16 MiB each at most), less room for
  // their own headers.
  const size_t room = 33554432 - used - 4096;
  (void)full.Add("NOTICE.txt", Noise(room / 2, 7), base::compress::ZipMethod::kStore);
  (void)full.Add("pages/padding.txt", Noise(room - room / 2, 11),
                 base::compress::ZipMethod::kStore);
  return full.Finish().value_or("");
}

void BM_LoadPackageAtTheLimits(benchmark::State& state) {
  auto core = skintest::Core::New();
  const std::string archive = LimitArchive();
  LoadOptions o = skintest::Options(core->Registry());
  for (auto _ : state) {
    auto pkg = LoadPackage(archive, o);
    if (!pkg) state.SkipWithError(pkg.error().Text().c_str());
    benchmark::DoNotOptimize(pkg);
  }
  state.counters["archive_MiB"] = double(archive.size()) / (1 << 20);
}
BENCHMARK(BM_LoadPackageAtTheLimits)->Unit(benchmark::kMillisecond)->Iterations(5);

// Four pages of 500 nodes: rows of text, a button and a widget with
// conditions, styles and actions.
std::shared_ptr<const Package> PlanPackage(const pluginhost::Registry& reg) {
  auto pkg = LoadPackage(skintest::Zip(skintest::MinimalPackage()), skintest::Options(reg));
  Package p = std::move(*pkg);
  for (int page = 0; page < 4; ++page) {
    Node root{.type = "column", .id = "root"};
    for (int row = 0; row < 124; ++row) {
      Node r{.type = "row",
             .id = fmt::format("r{}", row),
             .gap = 4,
             .when = "playback.state == \"playing\" || surface.width > 300"};
      r.children.push_back(
          Node{.type = "text", .id = fmt::format("t{}", row), .text = {.Literal = "Row"}});
      Node b{.type = "button",
             .id = fmt::format("b{}", row),
             .enabledWhen = "volume.value < 1",
             .label = {.Literal = "Go"}};
      b.onPress.push_back({.action = "command", .id = "playback.toggle"});
      b.fill = Fill{.color = "token:panel.background"};
      r.children.push_back(std::move(b));
      r.children.push_back(Node{.type = "widget",
                                .id = fmt::format("w{}", row),
                                .widget = "sonavel.player.transport.full"});
      root.children.push_back(std::move(r));
    }
    for (int extra = 0; extra < 3; ++extra) root.children.push_back(Node{.type = "spacer"});
    PageDocument doc{
        .schemaVersion = 1, .id = page == 0 ? "home" : fmt::format("p{}", page), .pluginAPI = 1};
    doc.variants.push_back({.root = std::move(root)});
    p.Pages[doc.id] = std::move(doc);
  }
  return std::make_shared<const Package>(std::move(p));
}

void BM_Compile2000Nodes(benchmark::State& state) {
  auto core = skintest::Core::New();
  auto pkg = PlanPackage(core->Registry());
  Compiler c(&core->Registry());
  for (auto _ : state) {
    auto plan = c.Compile(pkg, {}, {"ui.compose", "playback.read", "playback.control"});
    if (!plan) state.SkipWithError(plan.error().Text().c_str());
    benchmark::DoNotOptimize(plan);
  }
}
BENCHMARK(BM_Compile2000Nodes)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace sonavel::skin
