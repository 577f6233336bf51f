// Writes the seeds of the skin and plugin package fuzz targets, three small
// archives each, with the tests' own package builders: a package that
// loads, the same members stored instead of deflated, and a variant that
// reaches another branch of the reader (a second page in another language;
// members whose sizes follow their data in descriptors). Without them the
// fuzzer spends its first minutes finding the ZIP layout.
//
//   sonavel-fuzzseeds-packages [REPOSITORY]   (the current folder by default)
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/compress/compress.h"
#include "pluginpkg/testsupport/package_builder.h"
#include "pluginpkg/testsupport/zip_bytes.h"
#include "skin/testsupport/skintest.h"

namespace {

namespace fs = std::filesystem;
namespace pkg = sonavel::pluginpkg::testsupport;
namespace skintest = sonavel::skin::skintest;
using sonavel::base::compress::ZipMethod;

bool write(const fs::path& file, const std::string& bytes) {
  if (bytes.empty()) {
    std::fprintf(stderr, "fuzzseeds: %s came out empty\n", file.c_str());
    return false;
  }
  fs::create_directories(file.parent_path());
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return static_cast<bool>(out);
}

std::string storedSkin(const skintest::Files& files) {
  sonavel::base::compress::ZipWriter z;
  for (const auto& [name, data] : files) {
    if (!z.Add(name, data, ZipMethod::kStore)) return "";
  }
  auto out = z.Finish();
  return out ? *out : "";
}

}  // namespace

int main(int argc, char** argv) {
  const fs::path root = argc > 1 ? argv[1] : ".";
  const fs::path skins = root / "desktop/internal/skin/testdata/fuzz_package";
  const fs::path plugins = root / "desktop/internal/pluginpkg/testdata/fuzz_archive";

  const skintest::Files minimal = skintest::MinimalPackage();
  skintest::Files twoPages = minimal;
  twoPages["pages/more.json"] =
      R"({"schemaVersion":1,"id":"more","pluginAPI":1,"variants":[)"
      R"({"root":{"type":"row","id":"r","children":[{"type":"text","id":"t","text":"More"}]}}]})";
  twoPages["strings/ru.json"] = R"({"demo.title":"Демо"})";

  const pkg::Package signedPackage = pkg::PackageBuilder().Build();
  std::vector<pkg::Member> stored = signedPackage.Members;
  for (pkg::Member& m : stored) m.Method = ZipMethod::kStore;
  std::vector<pkg::RawEntry> described;
  for (const pkg::Member& m : signedPackage.Members) {
    pkg::RawEntry e = pkg::DeflatedEntry(m.Name, m.Data);
    e.flags = 0x8;  // sizes and CRC in a descriptor after the data
    e.localCrc = 0;
    e.localCsize = 0;
    e.localUsize = 0;
    e.descriptor = pkg::Descriptor(e, true);
    described.push_back(std::move(e));
  }

  const bool ok = write(skins / "minimal.zip", skintest::Zip(minimal)) &&
                  write(skins / "stored.zip", storedSkin(minimal)) &&
                  write(skins / "two-pages.zip", skintest::Zip(twoPages)) &&
                  write(plugins / "signed.zip", signedPackage.Archive) &&
                  write(plugins / "stored.zip", pkg::Zip(stored)) &&
                  write(plugins / "descriptors.zip", pkg::RawZip(described));
  return ok ? 0 : 1;
}
