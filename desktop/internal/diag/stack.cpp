// Stack capture on libbacktrace (from libgcc): it reads the DWARF line
// tables for file, line and inlined frames, falls back on the ELF symbol
// tables, and allocates with mmap, so it can run inside a signal handler
// once its state exists.
#include <backtrace.h>
#include <cxxabi.h>
#include <dlfcn.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "diag/crash_internal.h"
#include "diag/stack.h"

namespace sonavel::diag::internal {
namespace {

backtrace_state* g_state = nullptr;
std::once_flag g_stateOnce;

void IgnoreError(void*, const char*, int) {}

struct PcList {
  uintptr_t pc[Frames::kMax];
  int n = 0;
};

int SimpleCallback(void* data, uintptr_t pc) {
  auto& list = *static_cast<PcList*>(data);
  if (list.n >= Frames::kMax) return 1;
  list.pc[list.n++] = pc;
  return 0;
}

int InfoCallback(void* data, uintptr_t pc, const char* file, int line, const char* function) {
  Frames& out = *static_cast<Frames*>(data);
  if (out.n >= Frames::kMax) return 1;
  out.f[out.n++] = RawFrame{pc, function, file, line};
  return 0;
}

void SymCallback(void* data, uintptr_t, const char* symname, uintptr_t, uintptr_t) {
  *static_cast<const char**>(data) = symname;
}

// The demangled form of a symbol; plain C names unchanged. The suffixes of
// the compiler's clones (" [clone .cold]", "[clone .isra.0]") go: they
// depend on the optimiser, not on where the failure is.
std::string Demangle(const char* raw) {
  if (raw == nullptr) return {};
  std::string s = raw;
  if (raw[0] == '_' && raw[1] == 'Z') {
    int status = 0;
    char* d = abi::__cxa_demangle(raw, nullptr, nullptr, &status);
    if (d != nullptr) {
      s = d;
      std::free(d);
    }
  }
  for (size_t at; (at = s.find(" [clone ")) != std::string::npos;) {
    size_t end = s.find(']', at);
    s.erase(at, end == std::string::npos ? std::string::npos : end - at + 1);
  }
  return s;
}

bool IsRaiseRoutine(std::string_view name) {
  return name == "__cxa_throw" || name == "__cxa_rethrow" || name.starts_with("std::terminate") ||
         name.starts_with("std::rethrow_exception") || name.starts_with("std::__terminate") ||
         name.starts_with("__cxxabiv1::__terminate");
}

// Where the shown stack ends: the task guard, which the starter line
// names instead.
const char* GuardOf(std::string_view name) {
  if (name.starts_with("sonavel::diag::internal::RunTask")) return "sonavel::diag::StartTask";
  if (name.starts_with("sonavel::diag::Recover(")) return "sonavel::diag::Recover";
  return nullptr;
}

std::string Module(uintptr_t pc, uintptr_t* offset) {
  Dl_info info{};
  if (dladdr(reinterpret_cast<void*>(pc), &info) == 0 || info.dli_fname == nullptr) return {};
  std::string_view mod = info.dli_fname;
  if (auto slash = mod.rfind('/'); slash != std::string_view::npos) mod.remove_prefix(slash + 1);
  *offset = pc - reinterpret_cast<uintptr_t>(info.dli_fbase);
  return std::string(mod);
}

// A frame without any name is named by its module and offset, which stays
// the same from run to run of one build.
std::string FunctionLine(const RawFrame& f) {
  std::string name = Demangle(f.function);
  if (name.empty()) {
    uintptr_t off = 0;
    std::string mod = Module(f.pc, &off);
    if (mod.empty()) return "?\?()";
    return fmt::format("{}+{:#x}()", mod, off);
  }
  if (name.find('(') == std::string::npos) name += "()";
  return name;
}

std::string LocationImpl(const RawFrame& f) {
  if (f.file != nullptr) return fmt::format("{}:{}", f.file, f.line);
  uintptr_t off = 0;
  std::string mod = Module(f.pc, &off);
  if (!mod.empty()) return fmt::format("{}+{:#x}", mod, off);
  return fmt::format("pc={:#x}", f.pc);
}

// Library plumbing between the task guard and the task's own function.
bool IsPlumbing(const std::pair<std::string, std::string>& frame) {
  return frame.first.starts_with("std::") || frame.second.starts_with("/usr/include/c++/");
}

bool ValidTaskName(std::string_view s) {
  if (s.empty() || s.size() > 64) return false;
  auto letter = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); };
  if (!letter(s[0])) return false;
  for (char c : s) {
    if (!letter(c) && !(c >= '0' && c <= '9') && c != '_' && c != '.' && c != '-') return false;
  }
  return true;
}

constexpr int kShownFrames = 100;

// One entry per function, inlined ones first, for each physical frame. The
// line tables name inlined functions without their namespace (and, in
// builds with little debug information, every function), so the physical
// frame takes its name from the symbol table when it has one there.
void Collect(Frames& out) {
  out.n = 0;
  if (g_state == nullptr) return;
  PcList pcs;
  backtrace_simple(g_state, 0, SimpleCallback, IgnoreError, &pcs);
  for (int i = 0; i < pcs.n && out.n < Frames::kMax; ++i) {
    uintptr_t pc = pcs.pc[i];
    if (pc == 0 || pc == UINTPTR_MAX) continue;
    int before = out.n;
    backtrace_pcinfo(g_state, pc, InfoCallback, IgnoreError, &out);
    if (out.n == before) out.f[out.n++] = RawFrame{pc, nullptr, nullptr, 0};
    const char* sym = nullptr;
    backtrace_syminfo(g_state, pc, SymCallback, IgnoreError, &sym);
    if (sym != nullptr) out.f[out.n - 1].function = sym;
  }
}

}  // namespace

// Only the state is made here. The program's symbol and line tables are
// read at the first stack that needs them (a crash, a contained failure, a
// report): reading them takes a quarter of a second of CPU in a large
// program, which every start paid before although most runs never crash.
// The reading allocates with mmap only, so it may run inside the fatal
// handlers, on the alternate signal stack too.
void InitSymbolizer() {
  std::call_once(g_stateOnce, [] {
    g_state = backtrace_create_state(nullptr, /*threaded=*/1, IgnoreError, nullptr);
  });
}

void CollectFrames(Frames& out) {
  InitSymbolizer();
  Collect(out);
}

int KeepFrom(const Frames& frames, uintptr_t faultPc) {
  if (faultPc != 0) {
    for (int i = 0; i < frames.n; ++i) {
      if (frames.f[i].pc == faultPc) return i;
    }
    return 0;
  }
  // The raise routines sit right under the handler; look no deeper than that.
  int from = 0;
  for (int i = 0; i < frames.n && i < 24; ++i) {
    if (IsRaiseRoutine(Demangle(frames.f[i].function))) from = i + 1;
  }
  return from;
}

std::string FormatBlock(const Frames& frames, int from, std::string_view raised,
                        std::string_view raisedLoc) {
  std::string out;
  const char* task = CurrentTaskName();
  if (task != nullptr && ValidTaskName(task)) {
    out += fmt::format("task {} \"{}\" [running]:\n", gettid(), task);
  } else {
    out += fmt::format("task {} [running]:\n", gettid());
  }
  if (!raised.empty()) out += fmt::format("panic({})\n\t{}\n", raised, raisedLoc);

  std::vector<std::pair<std::string, std::string>> shown;
  const char* guard = nullptr;
  for (int i = from; i < frames.n; ++i) {
    std::string fn = FunctionLine(frames.f[i]);
    if ((guard = GuardOf(fn)) != nullptr) break;
    bool isMain = fn == "main()" || fn.starts_with("main(int");
    shown.emplace_back(std::move(fn), LocationImpl(frames.f[i]));
    if (isMain) break;  // what runs main is the C library's business
  }
  if (guard != nullptr) {
    while (!shown.empty() && IsPlumbing(shown.back())) shown.pop_back();
  }
  size_t n = shown.size();
  for (size_t i = 0; i < n && i < kShownFrames; ++i) {
    out += shown[i].first;
    out += "\n\t";
    out += shown[i].second;
    out += '\n';
  }
  if (n > kShownFrames) out += fmt::format("...{} frames elided...\n", n - kShownFrames);
  if (guard != nullptr) out += fmt::format("started by {}\n", guard);
  return out;
}

std::string LocationOf(const RawFrame& frame) { return LocationImpl(frame); }

std::string CurrentExceptionType() {
  std::type_info* t = abi::__cxa_current_exception_type();
  if (t == nullptr) return {};
  int status = 0;
  char* d = abi::__cxa_demangle(t->name(), nullptr, nullptr, &status);
  std::string s = d != nullptr ? d : t->name();
  std::free(d);
  return s;
}

}  // namespace sonavel::diag::internal

namespace sonavel::diag {

std::string CaptureStack() {
  internal::Frames frames;
  internal::CollectFrames(frames);
  // Frame 0 is CollectFrames' own callback chain; skip up to this function.
  int from = 0;
  for (int i = 0; i < frames.n && i < 8; ++i) {
    const char* f = frames.f[i].function;
    if (f != nullptr && std::strstr(f, "CaptureStack") != nullptr) from = i + 1;
  }
  return internal::FormatBlock(frames, from, {}, {});
}

}  // namespace sonavel::diag
