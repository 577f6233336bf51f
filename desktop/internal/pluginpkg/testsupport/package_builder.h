// Signed plugin packages for tests: a valid package by default, every part
// of it open to change before it is built.
//
//   testsupport::PackageBuilder b;                     // key TestKey(1)
//   b.Manifest["version"] = "1.1.0";
//   b.Extra["docs/en.md"] = "# Hello\n";
//   b.Manifest["documentation"] = {{"embedded", {{"en", "docs/en.md"}}}};
//   testsupport::Package pkg = b.Build();
//   auto v = pluginpkg::Verify(pkg.Archive, testsupport::VerifyOptionsFor(b.Key));
//
// The default package: "org.example.hello" 1.0.0 of publisher "Example
// Publisher", requiring "sonavel.state" 1 with "state.own", one discovery
// provider, one "list.rows/1" data key and one setting; members
// manifest.json, module.wasm (assembled from testdata/plugin.wat),
// contracts/contributions.json, contracts/state.json, strings/en.json,
// LICENSE.txt, then checksums.json (canonical: compact, members sorted),
// signature.ed25519 over "sonavel.plugin-package.v1", a line feed and the
// inventory, and publisher.pub.
//
// Thread safety: plain values; one thread per builder.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/compress/compress.h"
#include "pluginpkg/verify.h"

namespace sonavel::pluginpkg::testsupport {

// A deterministic Ed25519 key pair: the private seed is 32 bytes of `n`.
struct TestKey {
  std::string Seed;    // 32 bytes
  std::string Public;  // 32 bytes
  std::string ID;      // "ed25519-sha256:" + hex
  // The 64-byte signature of `message`.
  std::string Sign(std::string_view message) const;
  // The public key as a DER SubjectPublicKeyInfo (for openssl -keyform DER).
  std::string PublicDER() const;
};
TestKey MakeTestKey(uint8_t n);

// The fixture module: passes the module check.
std::string_view FixtureModule();

// What the running program offers in tests: ABI "sonavel.actor/1", WASI
// profile "sonavel.guest-wasip1/1", every service in major version 1.
RuntimeProfile TestRuntime();
// Options under which a package of `key` verifies with trust "enrolled":
// the key enrolled, TestRuntime, app version "1.0.0", source "external".
VerifyOptions VerifyOptionsFor(const TestKey& key);

// One archive member.
struct Member {
  std::string Name;
  std::string Data;
  base::compress::ZipMethod Method = base::compress::ZipMethod::kDeflate;
};

struct Package {
  // checksums.json, signature.ed25519, publisher.pub when included, then
  // the inventoried files in name order.
  std::vector<Member> Members;
  std::string Archive;             // the members zipped in that order
  std::string Checksums;           // the bytes of checksums.json
  std::string CanonicalInventory;  // what was signed after the prefix line
  std::string ContentDigest;       // "sha256:" + hex of CanonicalInventory
  // The inventoried files by name.
  std::map<std::string, std::string> Files;
};

// Zips members in the given order with the base ZipWriter.
std::string Zip(const std::vector<Member>& members);

// `size` bytes that deflate to about `randomShare` of their size: that
// share of random bytes from `seed`, then zeros.
std::string Filler(size_t size, double randomShare, uint32_t seed);

class PackageBuilder {
 public:
  explicit PackageBuilder(TestKey key = MakeTestKey(1));

  TestKey Key;
  nlohmann::json Manifest;       // manifest.json
  nlohmann::json Contributions;  // contracts/contributions.json
  nlohmann::json State;          // contracts/state.json
  std::string Strings = R"({"hello":"Hello"})";
  std::string License = "MIT License\n";
  std::string Module;  // FixtureModule() unless replaced
  // Further inventoried members, or raw bytes replacing one of the above by
  // name ("manifest.json" -> text that is not the JSON above).
  std::map<std::string, std::string> Extra;
  // Members left out of the archive and the inventory.
  std::set<std::string> Omit;
  // Stored (not deflated) members.
  std::set<std::string> Stored;
  bool IncludePublisherKey = true;

  // Changes the inventory JSON before it is written and signed.
  std::function<void(nlohmann::json&)> EditInventory;
  // checksums.json bytes other than the canonical text (the signature still
  // covers the canonical text of the inventory JSON).
  std::optional<std::string> InventoryText;
  // Signs with another key than the one the inventory names.
  std::optional<TestKey> SigningKey;
  // signature.ed25519 bytes instead of the signature.
  std::optional<std::string> SignatureBytes;

  // Adds `count` filler images "assets/fill-NN.png" of `size` bytes each.
  void AddFiller(int count, size_t size, double randomShare);

  // The inventoried files by name.
  std::map<std::string, std::string> Files() const;
  // The inventory JSON of these files.
  nlohmann::json Inventory(const std::map<std::string, std::string>& files) const;
  Package Build() const;
};

}  // namespace sonavel::pluginpkg::testsupport
