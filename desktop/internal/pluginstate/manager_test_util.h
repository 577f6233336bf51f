// The plugin manager on a real library store and a real plugin folder, for
// the tests of this component.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "base/clock.h"
#include "library/store.h"
#include "pluginpkg/testsupport/package_builder.h"
#include "pluginstate/failing_test_util.h"
#include "pluginstate/manager.h"
#include "testing/temp_dir.h"

namespace sonavel::pluginstate::testutil {

// 2025-03-01T10:34:56Z.
inline base::WallTime StartTime() { return base::WallTime(std::chrono::seconds(1740825296)); }

// The files the manager installs for a built package: the inventoried
// members, checksums.json and signature.ed25519.
inline Package PackageOf(const pluginpkg::testsupport::PackageBuilder& b) {
  const pluginpkg::testsupport::Package built = b.Build();
  Package p{b.Manifest["version"].get<std::string>(), {}};
  for (const auto& m : built.Members) {
    if (m.Name != "publisher.pub") p.Files.push_back({m.Name, m.Data});
  }
  return p;
}

// A package of version `version` whose content differs with `variant`.
inline Package Version(const std::string& version, const std::string& variant = "") {
  pluginpkg::testsupport::PackageBuilder b;
  b.Manifest["version"] = version;
  b.Strings = R"({"hello":"Hello )" + version + variant + R"("})";
  return PackageOf(b);
}

inline std::string DigestOf(const Package& p) {
  for (const File& f : p.Files) {
    if (f.Path == "checksums.json") return ContentDigest(f.Data).value();
  }
  return {};
}

inline const Principal& P() {
  static const Principal p{pluginpkg::testsupport::MakeTestKey(1).ID, "org.example.hello"};
  return p;
}

// A store file, a plugin folder and a manager over them, the FS and the
// records wrapped so that tests can fail chosen calls.
struct Env {
  explicit Env(Options opt = {}, std::string dbName = "guest.db") {
    plugins = dir.MakeDir("plugins");
    library::Opened o = library::Open(dir / dbName, {.clock = &clock});
    EXPECT_FALSE(o.err) << o.err.Text();
    store = std::move(o.store);
    records = std::make_unique<StoreRecords>(*store);
    fs = std::make_unique<OSFS>(plugins);
    failingFS = std::make_unique<FailingFS>(*fs, fsCalls);
    failingRecords = std::make_unique<FailingRecords>(*records, recordCalls);
    if (!opt.Now) opt.Now = [this] { return clock.Now(); };
    auto made = Manager::New(*failingFS, *failingRecords, opt);
    EXPECT_TRUE(made) << made.error().Text();
    m = std::move(*made);
  }

  // Activates a package with nothing else asked.
  base::Result<void> Activate(const Package& pkg, Hooks hooks = {}) {
    return m->Activate({.Principal = P(), .Package = pkg, .Hooks = std::move(hooks)});
  }

  // Runs fixed SQL on the store's own connection.
  void Exec(std::string_view sql) {
    library::ConnPtr c = store->StatsDB();
    ASSERT_TRUE(c);
    auto g = c->Lock();
    ASSERT_NE(g.DB(), nullptr);
    auto r = g.DB()->Exec(sql);
    ASSERT_TRUE(r) << r.error().Text();
  }

  // The entries of a folder of the plugin folder.
  std::vector<std::string> Entries(std::string_view folder) {
    std::vector<std::string> out;
    auto list = fs->ReadDir(folder);
    if (list) {
      for (const DirEntry& e : *list) out.push_back(e.Name);
    }
    return out;
  }

  sonavel::testing::TempDir dir;
  base::FakeClock clock{StartTime()};
  std::filesystem::path plugins;
  std::unique_ptr<library::Store> store;
  std::unique_ptr<StoreRecords> records;
  std::unique_ptr<OSFS> fs;
  Countdown fsCalls, recordCalls;
  std::unique_ptr<FailingFS> failingFS;
  std::unique_ptr<FailingRecords> failingRecords;
  std::unique_ptr<Manager> m;
};

}  // namespace sonavel::pluginstate::testutil
