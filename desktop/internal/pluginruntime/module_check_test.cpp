/*
 * Tests CheckModule on two kinds of module: fixture files, and byte arrays put together here for
 * faults that need control of single bytes. Abi() returns the five sections of a small accepted
 * module; AbiWith and AbiReplacing change one section of it, and Build adds the header and section
 * sizes. Several accepted modules are also given to wasm-validate, because CheckModule reads no
 * instructions and a mistake in the builder could go unnoticed.
 */
#include "pluginruntime/module_check.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/process/process.h"
#include "pluginruntime/refusal_matcher.h"
#include "testing/matchers.h"
#include "testing/temp_dir.h"

namespace sonavel::pluginruntime {
namespace {

using Bytes = std::vector<uint8_t>;
using testing::IsOk;

// ---- fixtures assembled from testdata/*.wat at build time ----

std::filesystem::path FixtureDir() { return SONAVEL_WASM_FIXTURES; }

Bytes Fixture(const std::string& name) {
  // A missing file fails the expectation but does not stop the function; the caller gets an empty
  // array and has to test for that.
  std::ifstream in(FixtureDir() / (name + ".wasm"), std::ios::binary);
  EXPECT_TRUE(in) << "missing fixture " << name;
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

// Whether wabt's own validator accepts the module; nullopt when it cannot run.
std::optional<bool> WasmValidate(const std::filesystem::path& file) {
  auto out = base::process::Run(
      {.argv = {"wasm-validate", "--enable-threads", "--enable-multi-memory", file.string()},
       .out = base::process::Stdio::kPipe,
       .err = base::process::Stdio::kPipe},
      {.timeout = std::chrono::seconds(30)});
  // Keeps a tool that could not be run apart from one that ran and rejected the file, so callers
  // can skip in the first case and fail in the second.
  if (!out) return std::nullopt;
  return out->status.Success();
}

struct FixtureCase {
  const char* name;
  const char* kind;  // nullptr: accepted
  const char* rule;
};

TEST(CheckModuleTest, WatFixtures) {
  const FixtureCase cases[] = {
      {"valid_minimal", nullptr, ""},
      {"valid_full", nullptr, ""},
      {"locals_4096", nullptr, ""},
      {"start_export", "module", "W3"},
      {"start_section", "module", "W3"},
      {"two_memories", "module", "W4"},
      {"memory_2049_pages", "module", "W4"},
      {"shared_memory", "module", "W4"},
      {"memory_exported_twice", "module", "W4"},
      {"memory_not_exported", "module", "W4"},
      {"import_path_open", "forbidden-import", "W2"},
      {"import_env", "forbidden-import", "W2"},
      {"import_wrong_signature", "forbidden-import", "W2"},
      {"import_memory", "forbidden-import", "W2"},
      {"import_table", "forbidden-import", "W2"},
      {"missing_step", "module", "W5"},
      {"step_wrong_signature", "module", "W5"},
      {"step_imported", "module", "W5"},
      {"table_max_100001", "module", "W1"},
      {"two_tables", "module", "W1"},
      {"global_funcref", "module", "W1"},
      {"locals_4097", "module", "W1"},
  };
  for (const FixtureCase& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes m = Fixture(c.name);
    // Without this, a missing fixture would go on to be refused as W1 for its short header and
    // could pass as one of the W1 rows.
    ASSERT_FALSE(m.empty());
    if (c.kind) {
      EXPECT_THAT(CheckModule(m), IsRefusal(c.kind, c.rule));
    } else {
      EXPECT_THAT(CheckModule(m), IsOk());
    }
  }
}

TEST(CheckModuleTest, AcceptedFixturesPassWasmValidate) {
  for (const char* name : {"valid_minimal", "valid_full", "locals_4096"}) {
    auto ok = WasmValidate(FixtureDir() / (std::string(name) + ".wasm"));
    if (!ok) GTEST_SKIP() << "wasm-validate (Debian package wabt) cannot be run";
    EXPECT_TRUE(*ok) << name;
  }
}

// ---- a small binary module builder for the byte-level faults ----

Bytes Leb(uint64_t v) {
  Bytes b;
  // A do-while, so zero still yields one byte. 300 gives AC 02: the low seven bits 0x2C with the
  // continuation bit, then 2. The result is the shortest form; padded ones are written out by hand
  // in the table.
  do {
    uint8_t byte = v & 0x7F;
    v >>= 7;
    if (v) byte |= 0x80;
    b.push_back(byte);
  } while (v);
  return b;
}

Bytes Name(std::string_view s) {
  Bytes b = Leb(s.size());
  b.insert(b.end(), s.begin(), s.end());
  return b;
}

Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  // An argument like {1} becomes an array holding the byte 1, not one of length 1, as a braced
  // list picks the initializer-list constructor.
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// `body` excludes the size, which Build derives, so a row with a malformed body still has a
// correct section frame.
struct Section {
  uint8_t id;
  Bytes body;
};

Bytes Build(const std::vector<Section>& sections) {
  // Sections are written in the order given, repeats included, which is what the ordering and
  // repeat rows need. With no sections the result is the 8-byte header.
  Bytes m = {0x00, 0x61, 0x73, 0x6D, 0x01, 0x00, 0x00, 0x00};
  for (const Section& s : sections) {
    m.push_back(s.id);
    Bytes n = Leb(s.body.size());
    m.insert(m.end(), n.begin(), n.end());
    m.insert(m.end(), s.body.begin(), s.body.end());
  }
  return m;
}

constexpr uint8_t kI32 = 0x7F;

// Types: 0 () -> (), 1 () -> i32, 2 (i32) -> i32, 3 (i32) -> i32 (fd_close).
Section TypeSection(Bytes extra = {}) {
  // The leading 4 is the entry count and stays 4 when `extra` is appended, so those bytes follow
  // the last entry within the section.
  return {1, Cat({{4, 0x60, 0, 0, 0x60, 0, 1, kI32, 0x60, 1, kI32, 1, kI32, 0x60, 1, kI32, 1, kI32},
                  extra})};
}
// Five functions: _initialize, abi, inbox, outbox, step.
Section FunctionSection() { return {3, {5, 0, 1, 1, 1, 2}}; }
Section MemorySection(Bytes entry = {0, 1}) { return {5, Cat({{1}, entry})}; }
// `base` is the number of imported functions, which come first in the function index space. With
// one import, ExportSection(1) exports _initialize as 1 and sonavel_step as 5.
Section ExportSection(uint32_t base = 0) {
  Bytes b = {6};
  auto add = [&](std::string_view name, uint8_t kind, uint32_t index) {
    b = Cat({b, Name(name), {kind}, Leb(index)});
  };
  add("memory", 2, 0);
  add("_initialize", 0, base + 0);
  add("sonavel_abi_version", 0, base + 1);
  add("sonavel_inbox_ptr", 0, base + 2);
  add("sonavel_outbox_ptr", 0, base + 3);
  add("sonavel_step", 0, base + 4);
  return {7, b};
}
// Bodies that a validator accepts: nothing, i32.const 1, i32.const 0 twice,
// local.get 0. `stepLocals` replaces the step's local declarations.
Section CodeSection(Bytes stepLocals = {0}) {
  // Each body begins with its number of local groups and ends with 0x0B. There are five because
  // CheckModule wants as many bodies as declared functions.
  const Bytes bodies[5] = {{0, 0x0B},
                           {0, 0x41, 1, 0x0B},
                           {0, 0x41, 0, 0x0B},
                           {0, 0x41, 0, 0x0B},
                           Cat({stepLocals, {0x20, 0, 0x0B}})};
  Bytes b = {5};
  for (const Bytes& body : bodies) b = Cat({b, Leb(body.size()), body});
  return {10, b};
}

// Some tests change this list by position, so the order matters: types 0, functions 1, memory 2,
// exports 3, code 4.
std::vector<Section> Abi() {
  return {TypeSection(), FunctionSection(), MemorySection(), ExportSection(), CodeSection()};
}

// Abi() with `s` inserted before the section at `pos` (or appended).
Bytes AbiWith(Section s, size_t pos = 99) {
  std::vector<Section> v = Abi();
  // The default 99 is past the end and is clamped to an append.
  v.insert(v.begin() + std::min(pos, v.size()), std::move(s));
  return Build(v);
}

Bytes AbiReplacing(uint8_t id, Section s) {
  std::vector<Section> v = Abi();
  // Leaves the module as it was when no section has this id, so `id` must be one of 1, 3, 5, 7 and
  // 10.
  for (Section& x : v) {
    if (x.id == id) x = s;
  }
  return Build(v);
}

struct ByteCase {
  const char* name;
  Bytes module;
  const char* kind;  // nullptr: accepted
  const char* rule;
};

// The expected rule depends on how early the walk meets the fault. The bare header gets through
// the walk and fails in Final as W4, for want of a memory. The start section row inserts id 8 at
// the front and gets W3 at once. A second export section is W1 as a repeated id, before its entry
// is read. With groups of 4096 and 1 locals, the running sum reaches 4097 at the second group,
// which gives W1.
TEST(CheckModuleTest, ByteLevelTable) {
  Bytes header = Build({});
  Bytes wrongVersion = header;
  wrongVersion[4] = 2;
  // Subsection 1 of 4 bytes: one entry, function 0, a name of length 1.
  const Bytes nameFuncs = Cat({Name("name"), {1}, Leb(4), {1, 0, 1, 'f'}});
  const ByteCase cases[] = {
      {"built ABI module", Build(Abi()), nullptr, ""},
      {"empty input", {}, "module", "W1"},
      {"header only", header, "module", "W4"},
      {"wrong version", wrongVersion, "module", "W1"},
      {"truncated header", Bytes(header.begin(), header.begin() + 5), "module", "W1"},
      {"section id 13", AbiWith({13, {}}), "module", "W1"},
      {"section longer than the module",
       [] {
         Bytes m = Build(Abi());
         // A custom section that claims 9 bytes with 2 left, so taking its range fails before the
         // contents are looked at.
         m.insert(m.end(), {0, 9, 1, 'x'});
         return m;
       }(),
       "module", "W1"},
      {"repeated type section", AbiWith(TypeSection(), 1), "module", "W1"},
      {"import before type section",
       [] {
         std::vector<Section> v = Abi();
         // Type index 3 is out of range while no types have been read, hence W1 instead of W2.
         v.insert(v.begin(),
                  {2, Cat({{1}, Name("wasi_snapshot_preview1"), Name("fd_close"), {0, 3}})});
         return Build(v);
       }(),
       "module", "W1"},
      {"fd_close import after types",
       [] {
         std::vector<Section> v = Abi();
         v.insert(v.begin() + 1,
                  {2, Cat({{1}, Name("wasi_snapshot_preview1"), Name("fd_close"), {0, 3}})});
         // The insertion moved the exports from position 3 to 4, and the import shifts each
         // function index by one.
         v[4] = ExportSection(1);
         return Build(v);
       }(),
       nullptr, ""},
      {"sections out of order otherwise fine",
       [] {
         std::vector<Section> v = Abi();
         // Accepted because Exports just records names and indexes, and Final resolves them once
         // all sections are read.
         std::swap(v[1], v[3]);  // exports before functions
         return Build(v);
       }(),
       nullptr, ""},
      {"memory flags 4", AbiReplacing(5, MemorySection({4, 1})), "module", "W1"},
      {"memory 2048 pages, huge maximum", AbiReplacing(5, MemorySection(Cat({{1}, Leb(2048), Leb(65536)}))),
       nullptr, ""},
      {"memory 2049 pages", AbiReplacing(5, MemorySection(Cat({{0}, Leb(2049)}))), "module", "W4"},
      {"memory shared flag", AbiReplacing(5, MemorySection({3, 1, 2})), "module", "W4"},
      {"two memory entries", AbiReplacing(5, {5, {2, 0, 1, 0, 1}}), "module", "W4"},
      {"LEB128 of 5 bytes with continuation", AbiReplacing(5, MemorySection({0, 0x81, 0x80, 0x80, 0x80, 0x80, 0x00})),
       "module", "W1"},
      {"LEB128 of 2^32", AbiReplacing(5, MemorySection({0, 0x80, 0x80, 0x80, 0x80, 0x10})), "module", "W1"},
      {"padded LEB128 within 5 bytes", AbiReplacing(5, MemorySection({0, 0x81, 0x80, 0x80, 0x80, 0x00})),
       nullptr, ""},
      {"type section with trailing bytes", AbiReplacing(1, TypeSection({0xFF, 0xFF})), nullptr, ""},
      {"type entry without 0x60", AbiReplacing(1, {1, {1, 0x61, 0, 0}}), "module", "W1"},
      {"unknown value type", AbiReplacing(1, {1, {1, 0x60, 1, 0x7B, 0}}), "module", "W1"},
      {"global section with a leftover byte",
       AbiWith({6, {1, kI32, 0, 0x41, 0x05, 0x0B, 0x00}}), "module", "W1"},
      {"global of two constants", AbiWith({6, {1, kI32, 0, 0x41, 0x05, 0x41, 0x06, 0x0B}}),
       nullptr, ""},
      {"global i32.const of 6 bytes", AbiWith({6, {1, kI32, 0, 0x41, 0x80, 0x80, 0x80, 0x80, 0x80, 0x00, 0x0B}}),
       "module", "W1"},
      {"global with an instruction", AbiWith({6, {1, kI32, 0, 0x6A, 0x0B}}), "module", "W1"},
      {"global mutability 2", AbiWith({6, {1, kI32, 2, 0x41, 0, 0x0B}}), "module", "W1"},
      {"table of 100000, no maximum", AbiWith({4, Cat({{1, 0x70, 0}, Leb(100000)})}), nullptr, ""},
      {"table maximum below minimum", AbiWith({4, {1, 0x70, 1, 5, 4}}), "module", "W1"},
      {"table with a leftover byte", AbiWith({4, {1, 0x70, 0, 1, 0}}), "module", "W1"},
      {"data count with a trailing byte", AbiWith({12, {1, 0}}), "module", "W1"},
      {"data count", AbiWith({12, {0}}), nullptr, ""},
      {"data segment mode 3", AbiWith({11, {1, 3, 0}}), "module", "W1"},
      {"data section with a leftover byte", AbiWith({11, {1, 1, 2, 'h', 'i', 0}}), "module", "W1"},
      {"element flags 8", AbiWith({9, {1, 8, 0}}), "module", "W1"},
      {"element table index 1", AbiWith({9, {1, 2, 1, 0x41, 0, 0x0B, 0, 0}}), "module", "W1"},
      {"element count past the bytes left", AbiWith({9, {5, 1, 0, 0}}), "module", "W1"},
      {"code count differs", AbiReplacing(10, {10, {1, 2, 0, 0x0B}}), "module", "W1"},
      {"functions without code",
       [] {
         std::vector<Section> v = Abi();
         // Five functions stay declared while codeSeen_ remains false, which is the first thing
         // Final tests.
         v.pop_back();
         return Build(v);
       }(),
       "module", "W1"},
      {"4097 locals in two groups", AbiReplacing(10, CodeSection(Cat({{2}, Leb(4096), {kI32}, {1, kI32}}))),
       "module", "W1"},
      {"start section", AbiWith({8, {0}}, 0), "module", "W3"},
      {"custom section of any bytes", AbiWith({0, Cat({Name("producers"), {0xFF, 0xFE, 0x00}})}),
       nullptr, ""},
      {"name section", AbiWith({0, nameFuncs}), nullptr, ""},
      {"name subsection with a byte left over",
       AbiWith({0, Cat({Name("name"), {1}, Leb(5), {1, 0, 1, 'f', 0}})}), "module", "W1"},
      {"module name with a byte left over",
       AbiWith({0, Cat({Name("name"), {0}, Leb(3), {1, 'm', 'x'}})}), "module", "W1"},
      {"unknown name subsection skipped",
       AbiWith({0, Cat({Name("name"), {9}, Leb(3), {0xFF, 0xFF, 0xFF}})}), nullptr, ""},
      {"name section truncated", AbiWith({0, Cat({Name("name"), {1}, Leb(9), {1}})}), "module",
       "W1"},
      {"memory export twice", AbiWith({7, Cat({{1}, Name("m2"), {2, 0}})}, 99), "module", "W1"},
      {"repeated export name",
       AbiReplacing(7, {7, Cat({{2}, Name("memory"), {2, 0}, Name("memory"), {0, 0}})}),
       "module", "W1"},
      {"ABI exports in another order",
       AbiReplacing(7, {7, Cat({{6}, Name("sonavel_step"), {0, 4}, Name("sonavel_outbox_ptr"),
                                {0, 3}, Name("memory"), {2, 0}, Name("_initialize"), {0, 0},
                                Name("sonavel_inbox_ptr"), {0, 2}, Name("sonavel_abi_version"),
                                {0, 1}})}),
       nullptr, ""},
      {"export index past the functions", AbiReplacing(7, ExportSection(1)), "module", "W5"},
      {"step exported as a global", AbiReplacing(7, {7, Cat({{6}, Name("memory"), {2, 0}, Name("_initialize"), {0, 0},
                                                              Name("sonavel_abi_version"), {0, 1}, Name("sonavel_inbox_ptr"), {0, 2},
                                                              Name("sonavel_outbox_ptr"), {0, 3}, Name("sonavel_step"), {3, 4}})}),
       "module", "W5"},
  };
  for (const ByteCase& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.kind) {
      EXPECT_THAT(CheckModule(c.module), IsRefusal(c.kind, c.rule));
    } else {
      EXPECT_THAT(CheckModule(c.module), IsOk());
    }
  }
}

// A module padded with a custom section to exactly `size` bytes.
Bytes PaddedTo(size_t size) {
  // `size` must leave room for the ABI module plus the 9 bytes of section id, size and name; a
  // much smaller one would wrap the subtraction below.
  Bytes m = Build(Abi());
  // id, a 4-byte size, a 1-byte name length, the name "pad", then filler.
  size_t body = size - m.size() - 5;
  // The size is always written in four bytes by forcing the continuation bit on the first three,
  // so the frame has a fixed length whatever `body` is. Four groups of 7 bits reach 268435455,
  // above the 8 MiB limit.
  Bytes custom = {0, static_cast<uint8_t>((body & 0x7F) | 0x80),
                  static_cast<uint8_t>(((body >> 7) & 0x7F) | 0x80),
                  static_cast<uint8_t>(((body >> 14) & 0x7F) | 0x80),
                  static_cast<uint8_t>((body >> 21) & 0x7F)};
  m.insert(m.end(), custom.begin(), custom.end());
  Bytes pad = Name("pad");
  m.insert(m.end(), pad.begin(), pad.end());
  // Adds the filler and brings the total to `size`. The checker reads no further into this section
  // than the name "pad".
  m.resize(size, 0xAB);
  return m;
}

TEST(CheckModuleTest, SizeLimit) {
  Bytes exact = PaddedTo(8388608);
  ASSERT_EQ(exact.size(), 8388608u);
  EXPECT_THAT(CheckModule(exact), IsOk());
  Bytes over = exact;
  // The extra byte would also be a broken section, but the size test comes before the walk, so K15
  // is expected and not W1.
  over.push_back(0);
  EXPECT_THAT(CheckModule(over), IsRefusal("too-large", "K15"));
  // Refused before anything is read: the header does not matter.
  Bytes junk(8388609, 0xFF);
  EXPECT_THAT(CheckModule(junk), IsRefusal("too-large", "K15"));
}

TEST(CheckModuleTest, BuiltModulesAcceptedAlsoPassWasmValidate) {
  testing::TempDir dir;
  std::vector<Section> withImport = Abi();
  withImport.insert(withImport.begin() + 1,
                    {2, Cat({{1}, Name("wasi_snapshot_preview1"), Name("fd_close"), {0, 3}})});
  withImport[4] = ExportSection(1);
  const std::pair<const char*, Bytes> modules[] = {
      {"abi", Build(Abi())},
      {"import", Build(withImport)},
      {"names", AbiWith({0, Cat({Name("name"), {1}, Leb(4), {1, 0, 1, 'f'}})})},
      {"padded", PaddedTo(1 << 16)},
  };
  for (const auto& [name, m] : modules) {
    EXPECT_THAT(CheckModule(m), IsOk()) << name;
    // The string is built from iterators so that zero bytes, the first byte of the header among
    // them, are kept.
    auto path = dir.Write(std::string(name) + ".wasm", std::string(m.begin(), m.end()));
    auto ok = WasmValidate(path);
    if (!ok) GTEST_SKIP() << "wasm-validate (Debian package wabt) cannot be run";
    EXPECT_TRUE(*ok) << name;
  }
}

}  // namespace
}  // namespace sonavel::pluginruntime
