/*
 * Builds signed plugin packages in memory for tests. The constructor fills a builder with
 * documents that agree with each other, and a test then edits its public fields. Build derives
 * everything from the fields as they stand at that moment: it gathers the files, hashes them into
 * an inventory, signs the inventory's compact text and zips the members. Edits must therefore come
 * before Build, and each call recomputes hashes and signature. Failures in crypto, zipping or the
 * embedded module surface as std::runtime_error.
 */
#include "pluginpkg/testsupport/package_builder.h"

#include <random>
#include <stdexcept>

#include <fmt/format.h>

#include "base/crypto/ed25519.h"
#include "base/crypto/hash.h"
#include "embedded/pluginpkg_testsupport_wasm.h"

namespace sonavel::pluginpkg::testsupport {

namespace {

// Borrows the bytes without copying, so the text behind the view must outlive the span.
std::span<const uint8_t> bytesOf(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// The values depend on those in baseContributions and baseState: the ids "shelf", "rows" and
// "limit", the role "discovery" and state schema 1 must match there, or M6 and M7 fail.
// "state.own" is the one permission that "sonavel.state" needs. Empty objects and arrays are
// spelled out because a bare {} would become JSON null.
nlohmann::json baseManifest(const std::string& keyID) {
  return {
      {"schemaVersion", 1},
      {"id", "org.example.hello"},
      {"version", "1.0.0"},
      {"publisherKeyID", keyID},
      {"minAppVersion", "1.0.0"},
      {"name", "Hello Radio"},
      {"license", "MIT"},
      {"publisher", "Example Publisher"},
      {"runtime",
       {{"kind", "wasm-reactor"},
        {"abi", "sonavel.actor/1"},
        {"wasiProfile", "sonavel.guest-wasip1/1"},
        {"module", "module.wasm"}}},
      {"services", {{"requires", {{"sonavel.state", 1}}}, {"optional", nlohmann::json::object()}}},
      {"permissions", {"state.own"}},
      {"stateSchema", 1},
      {"documents",
       {{"contributions", "contracts/contributions.json"}, {"state", "contracts/state.json"}}},
      {"contributions",
       {{"providers", {{{"id", "shelf"}, {"role", "discovery"}, {"version", 1}}}},
        {"data", {"rows"}},
        {"settings", {"limit"}}}},
      {"uses", {{"commands", nlohmann::json::array()}, {"data", nlohmann::json::array()}}},
      {"endpoints", nlohmann::json::array()},
  };
}

// The brace depth matters: pairs of name and value form an object, and one more pair of braces
// around it makes an array holding that object.
nlohmann::json baseContributions() {
  return {{"schemaVersion", 1},
          {"providers",
           {{{"id", "shelf"},
             {"role", "discovery"},
             {"request", "discovery.request/1"},
             {"result", "discovery.result/1"}}}},
          {"data", {{{"id", "rows"}, {"type", "list.rows/1"}}}},
          {"settings", {{{"id", "limit"}, {"type", "integer"}}}}};
}

nlohmann::json baseState() {
  return {{"schemaVersion", 1},
          {"stateSchema", 1},
          {"keys", {{{"key", "cursor"}, {"type", "string"}, {"maxBytes", 256}}}}};
}

template <class T>
T orThrow(base::Result<T> r) {
  // Turns an error result into an exception, so a broken fixture stops the test at its cause
  // instead of passing on an empty value.
  if (!r) throw std::runtime_error(r.error().Text());
  return std::move(*r);
}

}  // namespace

std::string TestKey::Sign(std::string_view message) const {
  auto sig = orThrow(base::crypto::Ed25519Sign(bytesOf(Seed), bytesOf(message)));
  return std::string(reinterpret_cast<const char*>(sig.data()), sig.size());
}

std::string TestKey::PublicDER() const {
  static constexpr unsigned char kPrefix[] = {0x30, 0x2a, 0x30, 0x05, 0x06, 0x03,
                                              0x2b, 0x65, 0x70, 0x03, 0x21, 0x00};
  // The length is given explicitly because the prefix contains a zero byte, at which a plain C
  // string would end. With a 32-byte key the result is 12 + 32 = 44 bytes.
  return std::string(reinterpret_cast<const char*>(kPrefix), sizeof kPrefix) + Public;
}

// Each field is derived from the one before: seed, public key, then ID. The same n gives the same
// key in every run, and another n gives a second signer, for example for SigningKey.
TestKey MakeTestKey(uint8_t n) {
  TestKey k;
  k.Seed = std::string(32, static_cast<char>(n));
  auto pub = orThrow(base::crypto::Ed25519PublicKeyOf(bytesOf(k.Seed)));
  k.Public = std::string(reinterpret_cast<const char*>(pub.data()), pub.size());
  k.ID = PublisherKeyID(k.Public);
  return k;
}

std::string_view FixtureModule() {
  std::optional<std::string_view> m = res::Find("plugin.wasm");
  if (!m) throw std::runtime_error("the fixture module is not embedded");
  return *m;
}

RuntimeProfile TestRuntime() {
  RuntimeProfile rt{.ABIs = {"sonavel.actor/1"}, .WASIProfiles = {"sonavel.guest-wasip1/1"}};
  for (std::string_view s : kServices) rt.Services[std::string(s)] = {1};
  return rt;
}

// The app version equals the default manifest's minAppVersion, so C4 just passes; raising the
// manifest to "1.0.1" yields "client-too-old".
VerifyOptions VerifyOptionsFor(const TestKey& key) {
  VerifyOptions o;
  o.Keyring.Enroll(key.Public);
  o.Runtime = TestRuntime();
  o.AppVersion = "1.0.0";
  o.PackageSource = "external";
  return o;
}

std::string Zip(const std::vector<Member>& members) {
  base::compress::ZipWriter w;
  for (const Member& m : members) {
    if (auto r = w.Add(m.Name, m.Data, m.Method); !r) throw std::runtime_error(r.error().Text());
  }
  return orThrow(w.Finish());
}

std::string Filler(size_t size, double randomShare, uint32_t seed) {
  std::string s(size, '\0');
  std::mt19937 rng(seed);
  // Rounds down: 1000 bytes with a share of 0.25 give 250 random bytes and 750 zeros. The share
  // must lie between 0 and 1, since the loop below writes this many bytes into a string of `size`.
  const size_t random = static_cast<size_t>(static_cast<double>(size) * randomShare);
  for (size_t i = 0; i < random; ++i) s[i] = static_cast<char>(rng());
  return s;
}

// The number in the name is also the seed, so the files differ from each other yet repeat between
// runs. A second call starts at 01 again and replaces files of the same name.
void PackageBuilder::AddFiller(int count, size_t size, double randomShare) {
  for (int i = 1; i <= count; ++i) {
    Extra[fmt::format("assets/fill-{:02}.png", i)] =
        Filler(size, randomShare, static_cast<uint32_t>(i));
  }
}

// Key is declared before Manifest and so is initialized first; baseManifest must read Key.ID, as
// `key` has been moved from. Assigning Key later leaves the old publisherKeyID in Manifest.
PackageBuilder::PackageBuilder(TestKey key)
    : Key(std::move(key)),
      Manifest(baseManifest(Key.ID)),
      Contributions(baseContributions()),
      State(baseState()),
      Module(FixtureModule()) {}

std::map<std::string, std::string> PackageBuilder::Files() const {
  std::map<std::string, std::string> files = {
      {"manifest.json", Manifest.dump()},
      {"module.wasm", Module},
      {"contracts/contributions.json", Contributions.dump()},
      {"contracts/state.json", State.dump()},
      {"strings/en.json", Strings},
      {"LICENSE.txt", License},
  };
  // Extra is applied over the defaults and Omit after both, so a name found in both Extra and Omit
  // is left out.
  for (const auto& [name, data] : Extra) files[name] = data;
  for (const std::string& name : Omit) files.erase(name);
  return files;
}

// Hashes the bytes it is handed, so replacements from Extra are described correctly. The map's
// order makes the list sorted by path.
nlohmann::json PackageBuilder::Inventory(const std::map<std::string, std::string>& files) const {
  nlohmann::json list = nlohmann::json::array();
  for (const auto& [name, data] : files) {
    list.push_back(
        {{"path", name}, {"size", data.size()}, {"sha256", base::crypto::Sha256Hex(data)}});
  }
  return {{"schemaVersion", 1}, {"publisherKeyID", Key.ID}, {"files", list}};
}

Package PackageBuilder::Build() const {
  Package p;
  p.Files = Files();
  nlohmann::json inv = Inventory(p.Files);
  // Runs before the text is dumped, so the digest and signature cover the edited inventory.
  if (EditInventory) EditInventory(inv);
  // nlohmann's compact form sorts members by their bytes, which for ASCII
  // names is the canonical UTF-16 order, and escapes as the canonical form.
  p.CanonicalInventory = inv.dump();
  // Replaces just the bytes of checksums.json; the digest and signature below still use the
  // canonical text.
  p.Checksums = InventoryText.value_or(p.CanonicalInventory);
  p.ContentDigest = "sha256:" + base::crypto::Sha256Hex(p.CanonicalInventory);
  // Another signer changes the signature alone: the inventory and publisher.pub keep naming Key.
  const TestKey& signer = SigningKey ? *SigningKey : Key;
  const std::string signature = SignatureBytes.value_or(
      signer.Sign(std::string(kSignaturePrefix) + "\n" + p.CanonicalInventory));
  auto method = [&](const std::string& name) {
    return Stored.contains(name) ? base::compress::ZipMethod::kStore
                                 : base::compress::ZipMethod::kDeflate;
  };
  if (!Omit.contains("checksums.json")) {
    p.Members.push_back({"checksums.json", p.Checksums, method("checksums.json")});
  }
  if (!Omit.contains("signature.ed25519")) {
    p.Members.push_back({"signature.ed25519", signature, method("signature.ed25519")});
  }
  // This member follows its own flag and does not consult Omit.
  if (IncludePublisherKey)
    p.Members.push_back({"publisher.pub", Key.Public, method("publisher.pub")});
  for (const auto& [name, data] : p.Files) p.Members.push_back({name, data, method(name)});
  p.Archive = Zip(p.Members);
  return p;
}

}  // namespace sonavel::pluginpkg::testsupport
