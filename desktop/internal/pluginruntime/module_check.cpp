/*
 * Walks a WebAssembly binary once from front to back and stops at the first fault. CheckModule
 * tests the size, then has a fresh Checker split the bytes into sections, each handed to its own
 * method as a bounded Reader. Those methods test their entries on the spot and keep just what
 * later sections and Final need: signatures, function types, exports and a few totals. Final then
 * judges what can be known only after the last section. A fault travels as an exception past all
 * the readers, and CheckModule turns it into a Refusal.
 */
#include "pluginruntime/module_check.h"

#include <array>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "pluginruntime/error.h"
#include "pluginruntime/protocol.h"

namespace sonavel::pluginruntime {

namespace {

// The first fault of a check. The walk is deeply nested and must stop at the
// first fault anywhere, so the readers throw this and CheckModule, the only
// entry point, catches it; it never leaves this file.
struct Fault {
  const char* kind;
  const char* rule;
};

[[noreturn]] void W1() { throw Fault{"module", "W1"}; }
[[noreturn]] void Refuse(const char* kind, const char* rule) { throw Fault{kind, rule}; }

constexpr uint8_t kI32 = 0x7F, kI64 = 0x7E, kF32 = 0x7D, kF64 = 0x7C;

// These four are the types a signature may use. Globals and locals have a wider test of their own
// that also admits 0x7B.
bool IsValType(uint8_t b) { return b == kI32 || b == kI64 || b == kF32 || b == kF64; }

struct Sig {
  std::vector<uint8_t> params;
  std::vector<uint8_t> results;
};

struct Row {
  std::string_view name;
  std::vector<uint8_t> params;
  std::vector<uint8_t> results;
};

bool SameSig(const Sig& s, const Row& r) { return s.params == r.params && s.results == r.results; }

const std::vector<Row>& AllowedImports() {
  // Allocated once and never freed, so the table stays usable while other statics are destroyed.
  static const auto* rows = new std::vector<Row>{
      {"args_get", {kI32, kI32}, {kI32}},
      {"args_sizes_get", {kI32, kI32}, {kI32}},
      {"clock_time_get", {kI32, kI64, kI32}, {kI32}},
      {"environ_get", {kI32, kI32}, {kI32}},
      {"environ_sizes_get", {kI32, kI32}, {kI32}},
      {"fd_close", {kI32}, {kI32}},
      {"fd_fdstat_get", {kI32, kI32}, {kI32}},
      {"fd_fdstat_set_flags", {kI32, kI32}, {kI32}},
      {"fd_prestat_dir_name", {kI32, kI32, kI32}, {kI32}},
      {"fd_prestat_get", {kI32, kI32}, {kI32}},
      {"fd_read", {kI32, kI32, kI32, kI32}, {kI32}},
      {"fd_write", {kI32, kI32, kI32, kI32}, {kI32}},
      {"poll_oneoff", {kI32, kI32, kI32, kI32}, {kI32}},
      {"proc_exit", {kI32}, {}},
      {"random_get", {kI32, kI32}, {kI32}},
      {"sched_yield", {}, {kI32}},
  };
  return *rows;
}

const std::vector<Row>& RequiredExports() {
  static const auto* rows = new std::vector<Row>{
      {"_initialize", {}, {}},           {"sonavel_abi_version", {}, {kI32}},
      {"sonavel_inbox_ptr", {}, {kI32}}, {"sonavel_outbox_ptr", {}, {kI32}},
      {"sonavel_step", {kI32}, {kI32}},
  };
  return *rows;
}

// A byte range and a position; every read past the end is W1.
class Reader {
 public:
  Reader(const uint8_t* p, size_t n) : p_(p), end_(p + n) {}

  bool Done() const { return p_ == end_; }
  size_t Left() const { return static_cast<size_t>(end_ - p_); }

  uint8_t Byte() {
    if (Done()) W1();
    return *p_++;
  }

  std::span<const uint8_t> Bytes(size_t n) {
    // Compared with what is left, not by computing p_ + n, which for a huge n would itself point
    // outside the buffer.
    if (n > Left()) W1();
    std::span<const uint8_t> s(p_, n);
    p_ += n;
    return s;
  }

  // A reader over the next n bytes.
  Reader Sub(size_t n) {
    // The parent moves past the whole range at once. Whatever the child leaves unread, the parent
    // continues at the right byte.
    auto s = Bytes(n);
    return Reader(s.data(), s.size());
  }

  // Unsigned LEB128, at most 5 bytes, below 2^32.
  uint32_t U32() {
    // Five groups of 7 bits make 35, so the sum is kept in 64 bits and tested at the end. 80 80 80
    // 80 10 gives 0x10 << 28 = 2^32 and is refused. Padded forms such as 81 00 for 1 pass.
    uint64_t v = 0;
    for (int i = 0; i < 5; ++i) {
      uint8_t b = Byte();
      v |= static_cast<uint64_t>(b & 0x7F) << (7 * i);
      if (!(b & 0x80)) {
        if (v > 0xFFFFFFFFull) W1();
        return static_cast<uint32_t>(v);
      }
    }
    W1();
  }

  // Signed LEB128 of at most `maxBytes` bytes; the value is not needed.
  void SignedLEB(int maxBytes) {
    for (int i = 0; i < maxBytes; ++i) {
      if (!(Byte() & 0x80)) return;
    }
    W1();
  }

  std::string_view Name() {
    auto s = Bytes(U32());
    return {reinterpret_cast<const char*>(s.data()), s.size()};
  }

  std::vector<uint8_t> ValTypes() {
    uint32_t n = U32();
    auto s = Bytes(n);
    for (uint8_t b : s) {
      if (!IsValType(b)) W1();
    }
    return {s.begin(), s.end()};
  }

  uint32_t Count(uint32_t max) {
    uint32_t n = U32();
    if (n > max) W1();
    return n;
  }

  // A count whose entries, at least `minEntry` bytes each, fit in what is left.
  uint32_t VecLen(size_t minEntry) {
    uint32_t n = U32();
    // Multiplied in 64 bits, as n may be close to 2^32 and would wrap in 32. A count of 5 with
    // two-byte entries and 3 bytes left is 10 > 3, so W1.
    if (static_cast<uint64_t>(n) * minEntry > Left()) W1();
    return n;
  }

  void ConstExpr() {
    // Skips operators and their operands up to the end byte 0x0B without tracking a stack, so two
    // constants in a row pass. An opcode that is not listed is W1.
    for (;;) {
      switch (Byte()) {
        case 0x0B:
          return;
        case 0x23:  // global.get
        case 0xD2:  // ref.func
          U32();
          break;
        case 0x41:  // i32.const
          SignedLEB(5);
          break;
        case 0x42:  // i64.const
          SignedLEB(10);
          break;
        case 0x43:  // f32.const
          Bytes(4);
          break;
        case 0x44:  // f64.const
          Bytes(8);
          break;
        case 0xD0:  // ref.null
          if (Byte() != 0x70) W1();
          break;
        case 0xFD:  // v128.const
          if (U32() != 12) W1();
          Bytes(16);
          break;
        default:
          W1();
      }
    }
  }

  void ExpectDone() const {
    if (!Done()) W1();
  }

 private:
  const uint8_t* p_;
  const uint8_t* end_;
};

struct Export {
  uint8_t kind;
  uint32_t index;
};

class Checker {
 public:
  void Run(std::span<const uint8_t> module) {
    static constexpr uint8_t kHeader[8] = {0x00, 0x61, 0x73, 0x6D, 0x01, 0x00, 0x00, 0x00};
    Reader r(module.data(), module.size());
    auto h = r.Bytes(8);
    if (!std::equal(h.begin(), h.end(), kHeader)) W1();
    while (!r.Done()) {
      uint8_t id = r.Byte();
      Reader s = r.Sub(r.U32());
      if (id > 12) W1();
      if (id != 0) {
        // Custom sections (id 0) may repeat; the other ids may occur once. That also keeps a
        // second type or function section from adding to the tables.
        if (seen_[id]) W1();
        seen_[id] = true;
      }
      Section(id, s);
    }
    Final();
  }

 private:
  void Section(uint8_t id, Reader& s) {
    switch (id) {
      case 0:
        Custom(s);
        break;
      case 1:
        Types(s);
        break;
      case 2:
        Imports(s);
        break;
      case 3:
        Functions(s);
        break;
      case 4:
        Tables(s);
        break;
      case 5:
        Memories(s);
        break;
      case 6:
        Globals(s);
        break;
      case 7:
        Exports(s);
        break;
      case 8:
        Refuse("module", "W3");
        break;
      case 9:
        Elements(s);
        break;
      case 10:
        Code(s);
        break;
      case 11:
        Data(s);
        break;
      case 12:
        s.U32();
        s.ExpectDone();
        break;
    }
  }

  void Custom(Reader& s) {
    if (s.Name() == "name") NameSection(s);
  }

  void Types(Reader& s) {
    uint32_t n = s.Count(4096);
    for (uint32_t i = 0; i < n; ++i) {
      if (s.Byte() != 0x60) W1();
      Sig sig;
      sig.params = s.ValTypes();
      sig.results = s.ValTypes();
      types_.push_back(std::move(sig));
    }
  }

  void Imports(Reader& s) {
    uint32_t n = s.Count(64);
    for (uint32_t i = 0; i < n; ++i) {
      std::string_view module = s.Name();
      std::string_view field = s.Name();
      // Kind 0 is a function. Tables, memories and globals cannot be imported, which is why
      // importedFuncs_ counts every import and the memory has to be defined by the module.
      if (s.Byte() != 0) Refuse("forbidden-import", "W2");
      uint32_t type = s.U32();
      if (type >= types_.size()) W1();
      const Row* row = nullptr;
      for (const Row& r : AllowedImports()) {
        if (r.name == field) row = &r;
      }
      if (module != "wasi_snapshot_preview1" || !row || !SameSig(types_[type], *row)) {
        Refuse("forbidden-import", "W2");
      }
      ++importedFuncs_;
    }
  }

  void Functions(Reader& s) {
    uint32_t n = s.Count(200000);
    for (uint32_t i = 0; i < n; ++i) {
      uint32_t type = s.U32();
      // Checked here so that Final can index types_ with it directly. The types a function uses
      // must therefore have been read before it.
      if (type >= types_.size()) W1();
      funcTypes_.push_back(type);
    }
  }

  void Tables(Reader& s) {
    uint32_t n = s.VecLen(3);
    if (n >= 2) W1();
    for (uint32_t i = 0; i < n; ++i) {
      if (s.Byte() != 0x70) W1();
      uint8_t flag = s.Byte();
      if (flag > 1) W1();
      uint32_t min = s.U32();
      if (flag == 1) {
        uint32_t max = s.U32();
        if (max > 100000 || max < min) W1();
      }
      if (min > 100000) W1();
    }
    s.ExpectDone();
  }

  void Memories(Reader& s) {
    uint32_t n = s.U32();
    for (uint32_t i = 0; i < n; ++i) {
      uint8_t flags = s.Byte();
      if (flags > 3) W1();
      if (flags & 2) Refuse("module", "W4");
      if (s.U32() > 2048) Refuse("module", "W4");
      // The maximum is read to reach the next entry but has no limit; just the initial size is
      // capped.
      if (flags & 1) s.U32();
      if (++memories_ > 1) Refuse("module", "W4");
    }
  }

  void Globals(Reader& s) {
    uint32_t n = s.VecLen(4);
    if (n > 1024) W1();
    for (uint32_t i = 0; i < n; ++i) {
      uint8_t t = s.Byte();
      if (t < 0x7B || t > 0x7F) W1();
      if (s.Byte() > 1) W1();
      s.ConstExpr();
    }
    s.ExpectDone();
  }

  void Exports(Reader& s) {
    uint32_t n = s.Count(64);
    for (uint32_t i = 0; i < n; ++i) {
      std::string name(s.Name());
      uint8_t kind = s.Byte();
      uint32_t index = s.U32();
      // emplace inserts nothing when the name is taken, so a repeated name is W1.
      if (!exports_.emplace(std::move(name), Export{kind, index}).second) W1();
    }
  }

  void Elements(Reader& s) {
    uint32_t n = s.VecLen(2);
    if (n > 4096) W1();
    for (uint32_t i = 0; i < n; ++i) {
      // The low three bits choose the layout. Even flags are active segments with an offset
      // expression; 2 and 6 also name a table, which must be 0; all but 0 and 4 have a kind or
      // type byte; bit 2 makes the entries expressions instead of function indexes. Flags 6 thus
      // reads table, offset, type 0x70, count, expressions.
      uint32_t flags = s.U32();
      if (flags > 7) W1();
      if ((flags == 2 || flags == 6) && s.U32() != 0) W1();
      if (flags % 2 == 0) s.ConstExpr();
      if (flags != 0 && flags != 4) {
        uint8_t b = s.Byte();
        if ((flags & 4) ? b != 0x70 : b != 0) W1();
      }
      uint32_t entries = s.VecLen(1);
      elements_ += entries;
      if (elements_ > 100000) W1();
      for (uint32_t j = 0; j < entries; ++j) {
        if (flags & 4) {
          s.ConstExpr();
        } else {
          s.U32();
        }
      }
    }
    s.ExpectDone();
  }

  void Code(Reader& s) {
    codeSeen_ = true;
    uint32_t n = s.VecLen(2);
    if (n != funcTypes_.size()) W1();
    for (uint32_t i = 0; i < n; ++i) {
      // `body` is cut to its stated size and only its local declarations are read; the
      // instructions are passed over.
      Reader body = s.Sub(s.U32());
      uint32_t groups = body.VecLen(2);
      uint64_t locals = 0;
      for (uint32_t g = 0; g < groups; ++g) {
        // Tested after each group, so the 64-bit sum cannot wrap: it is at most 4096 before the
        // next 32-bit count is added.
        locals += body.U32();
        uint8_t t = body.Byte();
        if (t < 0x7B || t > 0x7F) W1();
        if (locals > 4096) W1();
      }
      totalLocals_ += locals;
      if (totalLocals_ > 1000000) W1();
    }
    s.ExpectDone();
  }

  void Data(Reader& s) {
    uint32_t n = s.VecLen(2);
    for (uint32_t i = 0; i < n; ++i) {
      uint32_t mode = s.U32();
      // Mode 1 is a passive segment, with neither memory index nor offset.
      if (mode == 0) {
        s.ConstExpr();
      } else if (mode == 2) {
        s.U32();
        s.ConstExpr();
      } else if (mode != 1) {
        W1();
      }
      s.Bytes(s.U32());
    }
    s.ExpectDone();
  }

  static void NameMap(Reader& s, uint32_t max) {
    // Does not test for leftover bytes, since the local names call this several times on one
    // reader.
    uint32_t n = s.VecLen(2);
    if (n > max) W1();
    for (uint32_t i = 0; i < n; ++i) {
      s.U32();
      s.Name();
    }
  }

  static void NameSection(Reader& s) {
    while (!s.Done()) {
      uint8_t id = s.Byte();
      Reader sub = s.Sub(s.U32());
      if (id == 0) {
        sub.Name();
      } else if (id == 1) {
        // Equals the caps on imports and functions together, 64 + 200000.
        NameMap(sub, 200064);
      } else if (id == 2) {
        uint32_t n = sub.VecLen(2);
        if (n > 200064) W1();
        for (uint32_t i = 0; i < n; ++i) {
          sub.U32();
          NameMap(sub, 4352);
        }
      } else {
        continue;  // unknown subsections are skipped whole
      }
      sub.ExpectDone();
    }
  }

  void Final() {
    // The order decides which fault is reported: a bare header has no functions and so passes this
    // line, then is refused as W4 for having no memory.
    if (!funcTypes_.empty() && !codeSeen_) W1();
    if (memories_ != 1) Refuse("module", "W4");
    int memoryExports = 0;
    for (const auto& [name, e] : exports_) memoryExports += e.kind == 2;
    if (memoryExports != 1) Refuse("module", "W4");
    if (exports_.contains("_start")) Refuse("module", "W3");
    for (const Row& row : RequiredExports()) {
      auto it = exports_.find(std::string(row.name));
      if (it == exports_.end() || it->second.kind != 0) Refuse("module", "W5");
      uint32_t index = it->second.index;
      // Function indexes count the imports first, so with one import the module's own functions
      // begin at 1. The first test also keeps the unsigned subtraction from wrapping, and the
      // second keeps the result inside funcTypes_.
      if (index < importedFuncs_ || index - importedFuncs_ >= funcTypes_.size()) {
        Refuse("module", "W5");
      }
      if (!SameSig(types_[funcTypes_[index - importedFuncs_]], row)) Refuse("module", "W5");
    }
  }

  std::vector<Sig> types_;
  uint32_t importedFuncs_ = 0;
  std::vector<uint32_t> funcTypes_;
  uint32_t memories_ = 0;
  std::array<bool, 13> seen_{};
  std::map<std::string, Export, std::less<>> exports_;
  bool codeSeen_ = false;
  uint64_t elements_ = 0;
  uint64_t totalLocals_ = 0;
};

}  // namespace

base::Result<void> CheckModule(std::span<const uint8_t> module) {
  // Tested before the walk, so the bytes of an oversized module are never read.
  if (module.size() > static_cast<size_t>(kMaxModuleBytes)) return Refusal("too-large", "K15");
  try {
    Checker().Run(module);
  } catch (const Fault& f) {
    return Refusal(f.kind, f.rule);
  }
  return base::Ok();
}

}  // namespace sonavel::pluginruntime
