// The pinned table, the digest check, and the embedded modules.
#include "pluginmodules/modules.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/crypto/hash.h"
#include "base/encoding.h"
#include "pluginruntime/module_check.h"
#include "testing/matchers.h"

namespace sonavel::pluginmodules {
namespace {

using ::sonavel::testing::ErrorIs;
using ::sonavel::testing::IsOk;

// Follows a plugin module from the text of the pinned table to activation. ParseRows turns text
// into rows, Verify compares bytes with a digest table, and loadFrom joins the two over an
// injected reader. Load and Activate then run on the embedded modules. Parser failures are
// compared by their exact text, so rewording a message breaks these tests, while the later stages
// are compared by error value.
const std::string kA(64, 'a');

// Flattens a parse to its error text, with an empty string for success, so good and bad tables fit
// one list of cases.
std::string ParseError(std::string_view table) {
  auto [rows, err] = ParseRows(table);
  return err ? err.Text() : "";
}

TEST(ParseRowsTest, Table) {
  struct Case {
    std::string name;
    std::string table;
    std::string want;
  };
  std::vector<Case> cases = {
      {"good", "# c\n\n" + kA + "  a.wasm  artwork\r\n", ""},
      {"tabs and runs", kA + "\t \ta.wasm   title-normalizer", ""},
      {"two fields", kA + " a.wasm\n", "pluginmodules: table line 1: want digest, name, and role"},
      {"upper-case hex", std::string(64, 'A') + " a.wasm artwork",
       "pluginmodules: table line 1: bad digest"},
      {"63 digits", std::string(63, 'a') + " a.wasm artwork",
       "pluginmodules: table line 1: bad digest"},
      {"65 digits", std::string(65, 'a') + " a.wasm artwork",
       "pluginmodules: table line 1: bad digest"},
      {"slash", kA + " x/a.wasm artwork", "pluginmodules: table line 1: bad name"},
      {"dot dot", kA + " .. artwork", "pluginmodules: table line 1: bad name"},
      {"digit in role", kA + " a.wasm art9", "pluginmodules: table line 1: bad role"},
      {"capital in role", kA + " a.wasm Artwork", "pluginmodules: table line 1: bad role"},
      {"33-letter role", kA + " a.wasm " + std::string(33, 'r'),
       "pluginmodules: table line 1: bad role"},
      {"duplicate, counted with comments",
       "# c\n" + kA + " a.wasm artwork\n\n" + kA + " a.wasm artwork\n",
       "pluginmodules: table line 4: duplicate name"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ParseError(c.table), c.want);
  }
  // Two names may share a digest, because uniqueness is by name. The last row has no newline and
  // must still be kept.
  auto [rows, err] = ParseRows(kA + " a.wasm artwork\n" + kA + " b.wasm player");
  EXPECT_FALSE(err);
  EXPECT_EQ(rows.at("b.wasm"), (Row{kA, "player"}));
}

TEST(VerifyTest, OneChangedByteIsRefused) {
  // The length is passed because the first byte is NUL; a string built from the bare literal would
  // be empty.
  std::string module("\0asm\1\0\0\0", 8);
  Table t{{"m.wasm", base::crypto::Sha256Hex(module)}};
  EXPECT_THAT(Verify(t, "m.wasm", module), IsOk());
  std::string changed = module;
  // Flipping one bit keeps the length, so the digest alone has to notice the change.
  changed[5] ^= 1;
  EXPECT_THAT(Verify(t, "m.wasm", changed), ErrorIs(ErrDigestDiffers));
  EXPECT_THAT(Verify(t, "other.wasm", module), ErrorIs(ErrNoPinnedDigest));
}

TEST(LoadTest, RowsAndRoles) {
  std::string module = "bytes";
  std::string digest = base::crypto::Sha256Hex(module);
  // Captures `module` by reference, so the assignment near the end changes what the next load
  // reads while the table keeps the old digest.
  Reader read = [&](std::string_view) { return std::optional<std::string_view>(module); };
  std::string table = digest + "  viz.wasm  visualizer\n" + digest + "  p.wasm  player\n";
  EXPECT_THAT(loadFrom(read, table, "viz.wasm"), IsOk());
  EXPECT_THAT(loadFrom(read, table, "p.wasm"), ErrorIs(ErrNotWASMRole));
  EXPECT_THAT(loadFrom(read, table, "none.wasm"), ErrorIs(ErrNoPinnedDigest));
  module = "Bytes";
  EXPECT_THAT(loadFrom(read, table, "viz.wasm"), ErrorIs(ErrDigestDiffers));
}

TEST(LoadTest, TheShippedModulesMatchTheirPinsAndTheGuestProfile) {
  for (const char* name : {"discover.wasm", "artwork.wasm", "title-normalizer.wasm"}) {
    SCOPED_TRACE(name);
    auto m = Load(name);
    ASSERT_THAT(m, IsOk());
    EXPECT_THAT(pluginruntime::CheckModule(base::AsBytes(*m)), IsOk());
  }
  EXPECT_THAT(Load("missing.wasm"), ErrorIs(ErrNoPinnedDigest));
  auto [rows, err] = ParseRows(pinnedTable());
  EXPECT_FALSE(err);
  // Ties the table to the three names loaded above; a new pinned module has to be added to that
  // list too.
  EXPECT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows.at("discover.wasm").Role, "discovery");
}

TEST(ActivateTest, TheRoleProfileBoundsWhatAHostGives) {
  auto tn = Activate("title-normalizer.wasm", {}, {});
  ASSERT_THAT(tn, IsOk());
  EXPECT_EQ(tn->Role, "title-normalizer");
  EXPECT_THAT(Activate("title-normalizer.wasm", {}, {"network.request"}),
              ErrorIs(ErrBeyondProfile));
  EXPECT_THAT(Activate("title-normalizer.wasm", {{"sonavel.network", 1}}, {}),
              ErrorIs(ErrBeyondProfile));
  // The same key fails with 1 and passes with 0, so its presence alone does not exceed the
  // profile.
  EXPECT_THAT(Activate("title-normalizer.wasm", {{"sonavel.network", 0}}, {}), IsOk());
  auto art = Activate("artwork.wasm", {{"sonavel.network", 1}}, {"network.request"});
  ASSERT_THAT(art, IsOk());
  EXPECT_EQ(art->Role, "artwork");
}

}  // namespace
}  // namespace sonavel::pluginmodules
