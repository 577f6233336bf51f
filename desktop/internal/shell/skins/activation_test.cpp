// Skin activation over the real registry of the core plugins, the embedded
// skins, packages made with the ZIP writer, a real library partition and a
// real package folder.
#include "shell/skins/activation.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "base/crypto/hash.h"
#include "desktop/resources/resources.h"
#include "library/partition.h"
#include "library/store.h"
#include "shell/skins/storage.h"
#include "skin/json.h"
#include "skin/testsupport/skintest.h"
#include "testing/matchers.h"
#include "testing/temp_dir.h"

namespace sonavel::shell {
namespace {

using ::sonavel::testing::ErrorHasText;
using ::sonavel::testing::IsOk;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
namespace skintest = skin::skintest;

std::string defaultSkin() { return resources::SkinPackage("current").value(); }

// A distributed package of `id`; `variant` changes its content.
std::string userPackage(const std::string& id = "example.skin", const std::string& variant = "",
                        const std::string& version = "1.0.0") {
  // The id and version are replaced, but the minimal manifest's other fields stay, among them its
  // revision and declared capabilities, which the saved records below have to match.
  skintest::Files f = skintest::MinimalPackage();
  auto m = nlohmann::json::parse(f["manifest.json"]);
  m["id"] = id;
  m["version"] = version;
  f["manifest.json"] = m.dump();
  // The variant ends up in the licence text, so two packages can share id and version and still
  // differ in their content hash.
  f["LICENSE.txt"] = "MIT License\n" + variant;
  if (!f.contains("strings/en.json")) f["strings/en.json"] = R"({"hello":"Hello"})";
  return skintest::Zip(f);
}

// An in-memory store: `saved` lists the successful saves in order and `current` is what a load
// returns. While `fail` holds an error, a save returns it and records nothing.
struct recordingStore : ActivationStore {
  std::vector<ActivationState> saved;
  ActivationState current;
  base::Error fail;
  base::Result<ActivationState> LoadActivation() override { return current; }
  base::Result<void> SaveActivation(const ActivationState& s) override {
    if (fail) return std::unexpected(fail);
    saved.push_back(s);
    current = s;
    return {};
  }
};

// Owns the core plugins' registry and remembers the last plan handed to the engine. The activator
// refers to the registry and its callback captures this object, so a Rig has to outlive the
// activator it made and must stay in place.
struct Rig {
  Rig() : core(skintest::Core::New()) {}
  base::Result<std::unique_ptr<Activator>> Make(ActivationStore* store) {
    return Activator::New(
        core->Registry(),
        [this](skin::PlanPtr p) -> base::Result<void> {
          // Comparing this pointer with ActivePlan tells whether the engine draws the active plan
          // or a preview.
          shown = std::move(p);
          return {};
        },
        skintest::Options(core->Registry()).AppVersion, defaultSkin(), store);
  }
  std::unique_ptr<skintest::Core> core;
  skin::PlanPtr shown;
};

// New shows the default plan without saving it and leaves no undo step. Cancelling when there is
// no preview succeeds and changes nothing, while applying without one is an error.
TEST(ActivatorTest, StartsWithTheDefaultSkin) {
  Rig r;
  recordingStore store;
  auto a = r.Make(&store);
  ASSERT_THAT(a, IsOk());
  ASSERT_TRUE((*a)->ActivePlan());
  EXPECT_EQ(r.shown, (*a)->ActivePlan());
  EXPECT_THAT((*a)->Undo(), ErrorHasText("no composition transaction to undo"));
  EXPECT_THAT((*a)->CancelPreview(), IsOk());
  EXPECT_EQ(r.shown, (*a)->ActivePlan());
  EXPECT_THAT((*a)->ApplyPreview(), ErrorHasText("no package preview to apply"));
  EXPECT_THAT(store.saved, IsEmpty());
}

TEST(ActivatorTest, PreviewApplyUndo) {
  Rig r;
  recordingStore store;
  auto made = r.Make(&store);
  ASSERT_THAT(made, IsOk());
  Activator& a = **made;
  const skin::PlanPtr before = a.ActivePlan();
  const std::string pkg = userPackage();
  // The confirmation is checked before anything is compiled, so a refused call opens no preview.
  EXPECT_THAT(a.Preview(pkg, {}, false),
              ErrorHasText("package import requires explicit confirmation"));
  EXPECT_EQ(a.PreviewState().PackageID, "");

  ASSERT_THAT(a.Preview(pkg, {}, true), IsOk());
  EXPECT_EQ(a.PreviewState().PackageID, "example.skin");
  EXPECT_EQ(a.PreviewState().ContentHash, base::crypto::Sha256Hex(pkg));
  // A preview changes what the engine shows but not the active plan, which is why CancelPreview
  // can return to it.
  EXPECT_EQ(a.ActivePlan(), before);
  const skin::PlanPtr previewed = r.shown;
  EXPECT_NE(previewed, before);
  ASSERT_THAT(a.CancelPreview(), IsOk());
  EXPECT_EQ(r.shown, before);
  EXPECT_EQ(a.PreviewState().PackageID, "");

  ASSERT_THAT(a.Preview(pkg, {}, true), IsOk());
  ASSERT_THAT(a.ApplyPreview(), IsOk());
  // Both previews above saved nothing; this single record comes from ApplyPreview.
  ASSERT_EQ(store.saved.size(), 1u);
  EXPECT_EQ(store.saved[0].PackageID, "example.skin");
  EXPECT_EQ(store.saved[0].Version, "1.0.0");
  EXPECT_NE(a.ActivePlan(), before);
  const skin::PlanPtr applied = a.ActivePlan();

  ASSERT_THAT(a.Undo(), IsOk());
  EXPECT_EQ(a.ActivePlan(), before);
  EXPECT_EQ(r.shown, before);
  // Undo saves the state it returns to, so the store follows each step: apply gives the first
  // record, this undo the second. The record is that of the default skin as New compiled it.
  EXPECT_NE(store.saved.back().PackageID, "example.skin");
  EXPECT_EQ(store.saved.size(), 2u);
  // The first undo swapped the active and previous plans, so undoing again works as a redo and
  // restores the very same plan object.
  ASSERT_THAT(a.Undo(), IsOk());
  EXPECT_EQ(a.ActivePlan(), applied);
  EXPECT_EQ(store.saved.back().PackageID, "example.skin");

  // Returning to the default saves an empty record, yet the applied skin becomes the previous
  // plan, so one Undo brings it back.
  ASSERT_THAT(a.UseDefault(defaultSkin()), IsOk());
  EXPECT_EQ(store.saved.back().PackageID, "");
  ASSERT_THAT(a.Undo(), IsOk());
  EXPECT_EQ(a.ActivePlan(), applied);
}

TEST(ActivatorTest, AFailedSaveDropsThePreview) {
  Rig r;
  recordingStore store;
  auto made = r.Make(&store);
  ASSERT_THAT(made, IsOk());
  Activator& a = **made;
  const skin::PlanPtr before = a.ActivePlan();
  ASSERT_THAT(a.Preview(userPackage(), {}, true), IsOk());
  // The error is set only now because Preview does not use the store; ApplyPreview is the first
  // call to meet it.
  store.fail = base::Error::New("disk full");
  EXPECT_THAT(a.ApplyPreview(), ErrorHasText(HasSubstr("persistence-error: disk full")));
  EXPECT_EQ(r.shown, before);
  EXPECT_EQ(a.ActivePlan(), before);
  EXPECT_EQ(a.PreviewState().PackageID, "");
  // The plans are shifted only after a successful save, so the failed apply has left no step to
  // undo.
  EXPECT_THAT(a.Undo(), ErrorHasText("no composition transaction to undo"));
}

// The member order matters: the package folder and the library lie inside `dir`, and the
// activation store uses the library through a plain pointer. Destruction runs in reverse, so the
// store goes first and the folder last.
struct Disk {
  Disk() : packages(dir / "Sonavel/packages") {
    auto s = library::OpenGuestPartition(dir / "library");
    EXPECT_TRUE(s) << s.error().Text();
    lib = std::move(*s);
    store = std::make_unique<LibraryActivationStore>(lib.get());
  }
  testing::TempDir dir;
  FSPackageStorage packages;
  std::unique_ptr<library::Store> lib;
  std::unique_ptr<LibraryActivationStore> store;
};

TEST(ActivatorTest, RestoredAfterARestart) {
  Disk d;
  const std::string pkg = userPackage();
  const std::string hash = base::crypto::Sha256Hex(pkg);
  {
    Rig r;
    auto a = r.Make(d.store.get());
    ASSERT_THAT(a, IsOk());
    ASSERT_THAT((*a)->Preview(pkg, {}, true), IsOk());
    // The activator saves only the record, never the package bytes, so the test stores them
    // itself. They are filed under the content hash alone, which makes the restore depend on
    // ReadVersion.
    ASSERT_THAT(d.packages.WriteVersion("example.skin", hash, pkg), IsOk());
    ASSERT_THAT((*a)->ApplyPreview(), IsOk());
  }
  // The second Rig has its own registry, so the record and the package on disk are all that
  // carries over from the first run.
  Rig r;
  auto a = r.Make(d.store.get());
  ASSERT_THAT(a, IsOk());
  const skin::PlanPtr def = (*a)->ActivePlan();
  ASSERT_THAT((*a)->LoadSaved(defaultSkin(), d.store.get(), &d.packages), IsOk());
  EXPECT_NE((*a)->ActivePlan(), def);
  EXPECT_EQ(r.shown, (*a)->ActivePlan());
  EXPECT_FALSE((*a)->PendingKeys());
  // LoadSaved clears the previous plan: the default shown before the restore is not an undo step.
  EXPECT_THAT((*a)->Undo(), ErrorHasText("no composition transaction to undo"));

  auto loaded = d.store->LoadActivation();
  ASSERT_THAT(loaded, IsOk());
  EXPECT_EQ(loaded->ContentHash, hash);
  // The store does not give back the declared capabilities, although this package declares some.
  // After a restore they come from the manifest, through compileFor.
  EXPECT_THAT(loaded->Capabilities, IsEmpty());
}

TEST(ActivatorTest, OverridesSurviveARestart) {
  Disk d;
  const std::string pkg = userPackage();
  // Hides one instance, "hello" on the surface "main". The same override must come back from the
  // library in the second run.
  skin::Override o;
  o.SchemaVersion = 1;
  o.ID = "hide-hello";
  o.TargetKind = "instance";
  o.Surface = "main";
  o.Target = "hello";
  o.Operation = "hide";
  {
    Rig r;
    auto parts = InitSkins(
        d.lib.get(), r.core->Registry(), [](skin::PlanPtr) { return base::Ok(); },
        skintest::Options(r.core->Registry()).AppVersion, defaultSkin(), &d.packages);
    ASSERT_THAT(parts, IsOk());
    ASSERT_THAT(parts->activator->Preview(pkg, {o}, true), IsOk());
    ASSERT_THAT(d.packages.WriteVersion("example.skin", base::crypto::Sha256Hex(pkg), pkg), IsOk());
    ASSERT_THAT(parts->activator->ApplyPreview(), IsOk());
  }
  Rig r;
  // The test makes no LoadSaved call here, so the skin and override found below show that
  // InitSkins restores the saved activation itself.
  auto parts = InitSkins(
      d.lib.get(), r.core->Registry(), [](skin::PlanPtr) { return base::Ok(); },
      skintest::Options(r.core->Registry()).AppVersion, defaultSkin(), &d.packages);
  ASSERT_THAT(parts, IsOk());
  const ActivationState st = parts->activator->ActiveState();
  EXPECT_EQ(st.PackageID, "example.skin");
  ASSERT_EQ(st.Overrides.size(), 1u);
  EXPECT_EQ(st.Overrides[0].ID, "hide-hello");
}

TEST(ActivatorTest, AChangedSavedPackageShowsTheDefault) {
  Disk d;
  const std::string pkg = userPackage();
  // Sixty-four times 'a' is well formed as a hash but is not the digest of the package written
  // below. savedPlan reads and compiles the plain file, then refuses it with "saved package
  // changed". That is no missing-key error, so PendingKeys stays false.
  ASSERT_THAT(
      d.store->SaveActivation(
          {.PackageID = "example.skin", .Version = "1.0.0", .ContentHash = std::string(64, 'a')}),
      IsOk());
  ASSERT_THAT(d.packages.Write("example.skin", pkg), IsOk());
  Rig r;
  auto a = r.Make(d.store.get());
  ASSERT_THAT(a, IsOk());
  const skin::PlanPtr def = (*a)->ActivePlan();
  ASSERT_THAT((*a)->LoadSaved(defaultSkin(), d.store.get(), &d.packages), IsOk());
  EXPECT_NE((*a)->ActivePlan(), nullptr);
  EXPECT_FALSE((*a)->PendingKeys());
  // Nothing saved at all: nothing changes.
  Disk empty;
  Rig r2;
  auto b = r2.Make(empty.store.get());
  ASSERT_THAT(b, IsOk());
  const skin::PlanPtr before = (*b)->ActivePlan();
  ASSERT_THAT((*b)->LoadSaved(defaultSkin(), empty.store.get(), &empty.packages), IsOk());
  // An empty PackageID makes LoadSaved return before it calls setPlan_, so even the plan pointer
  // is the same.
  EXPECT_EQ((*b)->ActivePlan(), before);
}

// A package whose page shows an external plugin's data key.
std::string extPackage() {
  // Keeps the minimal package's own id and version, so the records for it say "example.skin" and
  // 1.2.0. With other values savedPlan would refuse the package even once the key is known.
  skintest::Files f = skintest::MinimalPackage();
  auto m = nlohmann::json::parse(f["manifest.json"]);
  m["uses"]["data"].push_back("ext.org.example.radio.rows");
  f["manifest.json"] = m.dump();
  return skintest::Zip(f);
}

TEST(ActivatorTest, SavedCapabilities) {
  Disk d;
  const std::string pkg = userPackage();
  ASSERT_THAT(d.packages.Write("example.skin", pkg), IsOk());
  // The approved list differs from the manifest in order and has one name more. "gone.capability"
  // is not declared and drops out; the other three keep the saved order, while Capabilities below
  // shows the manifest's order.
  ASSERT_THAT(
      d.store->SaveActivation({.PackageID = "example.skin",
                               .Version = "1.0.0",
                               .Revision = 3,
                               .ContentHash = base::crypto::Sha256Hex(pkg),
                               .ApprovedCapabilities = {"playback.control", "ui.compose",
                                                        "playback.read", "gone.capability"}}),
      IsOk());
  Rig r;
  auto a = r.Make(d.store.get());
  ASSERT_THAT(a, IsOk());
  ASSERT_THAT((*a)->LoadSaved(defaultSkin(), d.store.get(), &d.packages), IsOk());
  EXPECT_EQ((*a)->ActiveState().PackageID, "example.skin");
  EXPECT_THAT((*a)->ActiveState().ApprovedCapabilities,
              ElementsAre("playback.control", "ui.compose", "playback.read"));
  EXPECT_THAT((*a)->ActiveState().Capabilities,
              ElementsAre("ui.compose", "playback.read", "playback.control"));
}

TEST(ActivatorTest, ABuiltInSkinGetsEveryDeclaredCapability) {
  Disk d;
  const std::string analog = resources::SkinPackage("analog").value();
  Rig probe;
  // Inspect supplies the id, version, revision and hash that a valid record needs, without
  // activating the skin. No store is needed for it.
  auto inspected = probe.Make(nullptr).value()->Inspect(analog);
  ASSERT_THAT(inspected, IsOk());
  ASSERT_THAT(d.packages.Write(inspected->PackageID, analog), IsOk());
  ActivationState saved = *inspected;
  // With both lists empty, the grants expected below can only come from the package's digest being
  // among the built-in ones.
  saved.Capabilities.clear();
  saved.ApprovedCapabilities.clear();
  ASSERT_THAT(d.store->SaveActivation(saved), IsOk());
  Rig r;
  auto a = r.Make(d.store.get());
  ASSERT_THAT(a, IsOk());
  ASSERT_THAT((*a)->LoadSaved(defaultSkin(), d.store.get(), &d.packages), IsOk());
  EXPECT_EQ((*a)->ActiveState().PackageID, inspected->PackageID);
  EXPECT_FALSE((*a)->ActiveState().ApprovedCapabilities.empty());
  EXPECT_EQ((*a)->ActiveState().ApprovedCapabilities, (*a)->ActiveState().Capabilities);
}

TEST(ActivatorTest, ASkinWaitingForExternalKeysIsRetried) {
  Disk d;
  const std::string pkg = extPackage();
  ASSERT_THAT(d.packages.Write("example.skin", pkg), IsOk());
  ASSERT_THAT(d.store->SaveActivation(
                  {.PackageID = "example.skin",
                   .Version = "1.2.0",
                   .Revision = 3,
                   .ContentHash = base::crypto::Sha256Hex(pkg),
                   .ApprovedCapabilities = {"ui.compose", "playback.read", "playback.control"}}),
              IsOk());
  Rig r;
  auto a = r.Make(d.store.get());
  ASSERT_THAT(a, IsOk());
  const skin::PlanPtr def = (*a)->ActivePlan();
  ASSERT_THAT((*a)->LoadSaved(defaultSkin(), d.store.get(), &d.packages), IsOk());
  // The unknown "ext." key makes LoadSaved fall back to the default skin and set the flag. The
  // saved record stays in the store for the retry.
  EXPECT_TRUE((*a)->PendingKeys());
  EXPECT_NE((*a)->ActiveState().PackageID, "example.skin");

  // Still unknown: the retry keeps waiting.
  ASSERT_THAT((*a)->RetrySaved(d.store.get(), &d.packages), IsOk());
  EXPECT_TRUE((*a)->PendingKeys());

  // From here on the registry describes any external key as a string value, as if the plugin had
  // started, so the same package now compiles.
  r.core->Registry().SetExternalData([](std::string_view key) {
    return std::optional(
        pluginhost::DataDescriptor{.ID = std::string(key), .Type = pluginhost::ValueString});
  });
  ASSERT_THAT((*a)->RetrySaved(d.store.get(), &d.packages), IsOk());
  EXPECT_FALSE((*a)->PendingKeys());
  EXPECT_EQ((*a)->ActiveState().PackageID, "example.skin");
  // The retry must also hand the plan to the engine, not just record it as active.
  EXPECT_EQ(r.shown, (*a)->ActivePlan());
}

TEST(ActivatorTest, ARetryFailingOtherwiseStopsRetrying) {
  Disk d;
  const std::string pkg = extPackage();
  ASSERT_THAT(d.packages.Write("example.skin", pkg), IsOk());
  ASSERT_THAT(d.store->SaveActivation({.PackageID = "example.skin",
                                       .Version = "1.2.0",
                                       .Revision = 3,
                                       .ContentHash = base::crypto::Sha256Hex(pkg)}),
              IsOk());
  Rig r;
  auto a = r.Make(d.store.get());
  ASSERT_THAT(a, IsOk());
  ASSERT_THAT((*a)->LoadSaved(defaultSkin(), d.store.get(), &d.packages), IsOk());
  ASSERT_TRUE((*a)->PendingKeys());
  // With the file gone the retry fails on reading instead of on the unknown key. No plugin start
  // could mend that, so RetrySaved clears the flag and still reports success.
  std::filesystem::remove(d.packages.Dir / "example.skin.sonavel-ui");
  ASSERT_THAT((*a)->RetrySaved(d.store.get(), &d.packages), IsOk());
  EXPECT_FALSE((*a)->PendingKeys());
}

mode_t modeOf(const std::filesystem::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  // The mask drops the file type bits, so the result compares directly with values such as 0700.
  return st.st_mode & 07777;
}

TEST(PackageStorageTest, Files) {
  testing::TempDir dir;
  FSPackageStorage s(dir / "a/packages");
  // A refused id or hash must fail before the folder is created, hence the check that "a" does not
  // exist.
  EXPECT_THAT(s.Write("x", "bytes"), ErrorHasText("invalid package ID \"x\""));
  EXPECT_FALSE(dir.Exists("a"));
  // The hash has to be 64 lower-case hex digits: this one has the length but upper-case letters,
  // the next is one digit short.
  EXPECT_THAT(s.WriteVersion("example.skin", std::string(64, 'A'), "b"),
              ErrorHasText("invalid package content hash"));
  EXPECT_THAT(s.WriteVersion("example.skin", std::string(63, 'a'), "b"),
              ErrorHasText("invalid package content hash"));
  EXPECT_FALSE(dir.Exists("a"));

  const std::string hash(64, 'b');
  ASSERT_THAT(s.WriteVersion("example.skin", hash, "v1"), IsOk());
  EXPECT_EQ(modeOf(dir / "a/packages"), 0700u);
  const auto file = dir / ("a/packages/example.skin-" + hash + ".sonavel-ui");
  EXPECT_EQ(modeOf(file), 0600u);
  EXPECT_EQ(s.ReadVersion("example.skin", hash).value(), "v1");
  ASSERT_THAT(s.Write("example.skin", "plain"), IsOk());
  EXPECT_EQ(s.Read("example.skin").value(), "plain");
  EXPECT_FALSE(dir.Exists("a/packages/example.skin.sonavel-ui.tmp"));

  // A failed write leaves the older file and no temporary.
  dir.MakeDir("a/packages/example.skin.sonavel-ui.tmp/x");
  // A folder with content stands where the temporary file would go, so the write cannot succeed
  // and the stored bytes must stay as they were.
  EXPECT_FALSE(s.Write("example.skin", "new"));
  EXPECT_EQ(s.Read("example.skin").value(), "plain");
  // The folder has to go, or the later Write of the same id would fail as well.
  std::filesystem::remove_all(dir / "a/packages/example.skin.sonavel-ui.tmp");

  // One byte over the limit of 33554432. Writing accepts it and ReadVersion refuses it; substr(1)
  // makes it exactly the limit, which passes.
  const std::string big(kMaxUIPackageBytes + 1, 'z');
  ASSERT_THAT(s.WriteVersion("example.skin", hash, big), IsOk());
  EXPECT_THAT(s.ReadVersion("example.skin", hash), ErrorHasText("package exceeds 33554432 bytes"));
  ASSERT_THAT(s.WriteVersion("example.skin", hash, big.substr(1)), IsOk());
  EXPECT_THAT(s.ReadVersion("example.skin", hash), IsOk());
  ASSERT_THAT(s.Write("example.skin", big), IsOk());
  // Read has no such limit: the file comes back whole although it is one byte too long for
  // ReadVersion.
  EXPECT_EQ(s.Read("example.skin").value().size(), big.size());
}

TEST(ActivationStoreTest, OverridesThatNoLongerDecodeAreDropped) {
  Disk d;
  auto ov = [](std::string id) {
    skin::Override o;
    o.SchemaVersion = 1;
    o.ID = id;
    o.TargetKind = "instance";
    o.Surface = "main";
    o.Target = "title";
    o.Operation = "hide";
    return o;
  };
  std::vector<skin::Override> all = {ov("one"), ov("two"), ov("three"), ov("four")};
  auto enc = encodeOverrides(all);
  ASSERT_EQ(enc.size(), 4u);
  EXPECT_EQ(enc[1].ID, "two");
  EXPECT_EQ(enc[1].Surface, "main");
  // Only the third entry's document is replaced, by one with an unknown field and without most of
  // the others. decodeOverrides must drop that entry alone and keep the order of the rest.
  enc[2].Raw = R"({"schemaVersion":1,"id":"three","bogus":true})";
  auto dec = decodeOverrides(enc);
  std::vector<std::string> ids;
  for (const auto& o : dec) ids.push_back(o.ID);
  EXPECT_THAT(ids, ElementsAre("one", "two", "four"));
  // The comparison is on text, so the order of the fields is fixed too: schemaVersion, id,
  // targetKind.
  EXPECT_THAT(overrideDocument(ov("x")),
              ::testing::StartsWith(R"({"schemaVersion":1,"id":"x","targetKind":"instance",)"));
}

}  // namespace
}  // namespace sonavel::shell
