// Skin activation with validated overrides, and UI package settings.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/clock.h"
#include "library/testutil.h"
#include "testing/matchers.h"
#include "testing/temp_dir.h"

namespace sonavel::library {
namespace {

using ::sonavel::testing::ErrorHasText;
using ::sonavel::testing::ErrorIs;
using ::sonavel::testing::IsOk;
using ::testing::ElementsAre;
namespace tu = testutil;

// Accepts every JSON object except those holding "host".
class TestValidator : public OverrideValidator {
 public:
  // A plain substring search that parses nothing: "host" refuses a document wherever it appears,
  // and even the bare document 1 is accepted, which the byte budget test relies on.
  base::Error ValidateOverride(std::string_view raw) const override {
    if (raw.find("host") != std::string_view::npos) return base::Error::New("host-owned");
    return {};
  }
};

// LoadQuarantinesWhatTheValidatorRefuses expects this package ID, revision and capability list
// back, so changing them here means changing that test.
UIActivation activation(std::vector<UIOverride> overrides) {
  return {.PackageID = "sonavel.skin",
          .Version = "1.0.0",
          .Revision = 3,
          .ContentHash = "h1",
          .Publisher = "Sonavel",
          .Capabilities = std::vector<std::string>{"themes"},
          .Overrides = std::move(overrides)};
}

class SkinTest : public ::testing::Test {
 protected:
  void SetUp() override { s_ = tu::MustOpen(dir_ / "lib.db", clock_); }
  base::FakeClock clock_{tu::StartTime()};
  sonavel::testing::TempDir dir_;
  // Declared after dir_ and clock_, so it is destroyed before them and the store is gone by the
  // time its directory and clock go.
  std::unique_ptr<Store> s_;
};

// No validator is ever set in this test, so the first save passes only because its override list
// is empty.
TEST_F(SkinTest, SaveNeedsAValidatorOnlyForOverrides) {
  auto empty = s_->LoadUIActivation();
  ASSERT_THAT(empty, IsOk());
  EXPECT_EQ(*empty, UIActivation{});
  EXPECT_THAT(s_->SaveUIActivation(activation({})), IsOk());
  EXPECT_THAT(s_->SaveUIActivation(activation({{"op1", "panel", "{}"}})),
              ErrorIs(ErrNoOverrideValidator));
}

TEST_F(SkinTest, RefusalsChangeNothing) {
  s_->SetOverrideValidator(std::make_shared<TestValidator>());
  ASSERT_THAT(s_->SaveUIActivation(activation({{"op1", "panel", "{\"page\":\"home\"}"}})), IsOk());
  // Each refused save below must leave the database equal to this dump.
  const std::string before = tu::LogicalDump(dir_ / "lib.db");
  // Positions count from 0: "a" and "b" pass, and the third entry is reported as position 2.
  EXPECT_THAT(
      s_->SaveUIActivation(activation({{"a", "s", "{}"}, {"b", "s", "{}"}, {"", "s", "{}"}})),
      ErrorHasText("override at position 2 has no stable operation ID"));
  EXPECT_THAT(s_->SaveUIActivation(activation({{"a", "s", "{\"host\":1}"}})),
              ErrorHasText("host-owned"));
  // Both entries pass the checks, so this save fails inside the write, at the second insert, after
  // the old overrides were deleted. The equal dump afterwards shows that the whole write was
  // undone.
  EXPECT_THAT(s_->SaveUIActivation(activation({{"a", "s", "{}"}, {"a", "s", "{}"}})),
              ErrorIs(base::sqlite::ErrConstraint));
  EXPECT_EQ(tu::LogicalDump(dir_ / "lib.db"), before);
}

TEST_F(SkinTest, BudgetsArePerSurface) {
  s_->SetOverrideValidator(std::make_shared<TestValidator>());
  std::vector<UIOverride> many;
  // 1000 documents of 2 bytes make 2000 bytes, far below the byte budget, so only the count can
  // refuse the next one.
  for (int i = 0; i < 1000; ++i) many.push_back({"op" + std::to_string(i), "panel", "{}"});
  EXPECT_THAT(s_->SaveUIActivation(activation(many)), IsOk());
  many.push_back({"op1000", "panel", "{}"});
  EXPECT_THAT(s_->SaveUIActivation(activation(many)),
              ErrorHasText("override budget exceeded for surface panel"));
  // Moving the last entry to another surface leaves "panel" at 1000 and starts "tray" at 1.
  many.back().Surface = "tray";
  EXPECT_THAT(s_->SaveUIActivation(activation(many)), IsOk());

  // The text around the padding is 6 characters before and 2 after, hence the 8: 65528 + 8 =
  // 65536, exactly the byte budget.
  const std::string pad = "{\"p\":\"" + std::string(65536 - 8, 'x') + "\"}";
  ASSERT_EQ(pad.size(), 65536u);
  EXPECT_THAT(s_->SaveUIActivation(activation({{"big", "panel", pad}})), IsOk());
  // One more byte on the same surface gives 65537, while the count is only 2.
  EXPECT_THAT(s_->SaveUIActivation(activation({{"big", "panel", pad}, {"one", "panel", "1"}})),
              ErrorHasText("override budget exceeded for surface panel"));
}

TEST_F(SkinTest, LoadQuarantinesWhatTheValidatorRefuses) {
  auto v = std::make_shared<TestValidator>();
  s_->SetOverrideValidator(v);
  ASSERT_THAT(s_->SaveUIActivation(activation({{"op1", "panel",
                                                "{\"schemaVersion\":2,\"targetKind\":\"widget\","
                                                "\"baseRevision\":7,\"alias\":\"a\"}"},
                                               {"op2", "panel", "{}"}})),
              IsOk());
  // Saves the same two IDs in reverse order, which checks that old rows are replaced and that
  // position follows the new list. op1 also gets a new document.
  ASSERT_THAT(s_->SaveUIActivation(
                  activation({{"op2", "panel", "{}"}, {"op1", "panel", "{\"page\":\"home\"}"}})),
              IsOk());
  {
    // The inner block drops the statement, the guard and the connection handle before the store is
    // used again.
    auto c = s_->StatsDB();
    auto g = c->Lock();
    auto st = g.DB()->Prepare(
        "SELECT operation_id, position, page_id, target_id FROM ui_override ORDER BY position");
    ASSERT_TRUE(st && *st->Step());
    EXPECT_EQ(st->ColumnText(0), "op2");
    EXPECT_EQ(st->ColumnInt64(1), 0);
    // The document of op2 is {}, so its page column keeps the empty default.
    EXPECT_EQ(st->ColumnText(2), "");
    ASSERT_TRUE(*st->Step());
    EXPECT_EQ(st->ColumnText(0), "op1");
    EXPECT_EQ(st->ColumnText(2), "home");
  }
  auto loaded = s_->LoadUIActivation();
  ASSERT_THAT(loaded, IsOk());
  EXPECT_EQ(loaded->PackageID, "sonavel.skin");
  EXPECT_EQ(loaded->Revision, 3u);
  EXPECT_EQ(loaded->Capabilities, std::vector<std::string>{"themes"});
  EXPECT_EQ(loaded->Overrides.size(), 2u);
  EXPECT_TRUE(loaded->Quarantined.empty());

  // The rows are unchanged; with the validator gone, both land in Quarantined, one identical entry
  // per override.
  s_->SetOverrideValidator(nullptr);
  loaded = s_->LoadUIActivation();
  ASSERT_THAT(loaded, IsOk());
  EXPECT_TRUE(loaded->Overrides.empty());
  EXPECT_THAT(loaded->Quarantined,
              ElementsAre(kInvalidPersistedOperation, kInvalidPersistedOperation));
}

TEST_F(SkinTest, PackageSettings) {
  // Mixed and upper case show that the key check ignores case. The value plays no part, as the key
  // is judged first.
  EXPECT_THAT(s_->SetUIPackageSetting("pkg", "apiToken", 1, 1), ErrorIs(ErrPackageSettingKey));
  EXPECT_THAT(s_->SetUIPackageSetting("pkg", "CLIENTSECRET", 1, 1), ErrorIs(ErrPackageSettingKey));
  EXPECT_THAT(s_->SetUIPackageSetting("", "size", 1, 1), ErrorIs(ErrPackageSettingKey));
  EXPECT_THAT(s_->UIPackageSettings("pkg"), IsOk());
  EXPECT_TRUE(s_->UIPackageSettings("pkg")->empty());
  ASSERT_THAT(s_->SetUIPackageSetting("pkg", "size", 1, nlohmann::json{{"w", 3}}), IsOk());
  // Same package and key with a new version and value: the map must still hold one entry, now with
  // 4.
  ASSERT_THAT(s_->SetUIPackageSetting("pkg", "size", 2, nlohmann::json{{"w", 4}}), IsOk());
  auto m = s_->UIPackageSettings("pkg");
  ASSERT_THAT(m, IsOk());
  ASSERT_EQ(m->size(), 1u);
  // Saved as the integer 4 and read back as a floating-point number, even though it is nested
  // inside an object.
  EXPECT_TRUE(m->at("size")["w"].is_number_float());
  EXPECT_EQ(m->at("size")["w"].get<double>(), 4.0);
  // A lone 0xff byte is not valid UTF-8, so the value cannot be serialized and the call returns an
  // error instead of throwing.
  EXPECT_THAT(s_->SetUIPackageSetting("pkg", "bad", 1, nlohmann::json("\xff")),
              ErrorHasText(::testing::HasSubstr("package setting value")));
}

}  // namespace
}  // namespace sonavel::library
