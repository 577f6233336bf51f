// A small program that the crash tests run and let die: it starts a
// diagnostic session the way the shell does, prints how the previous run
// ended as one JSON line, then fails as its first argument asks.
//
//   sonavel_diag_crash_helper throw <word> [task]  a task throws std::runtime_error("boom <word>")
//   sonavel_diag_crash_helper segv <word>          a task writes to a page it may not touch
//   sonavel_diag_crash_helper overflow             a task recurses until its stack runs out
//   sonavel_diag_crash_helper recover <word>       main throws under diag::Recover("main.loop")
//   sonavel_diag_crash_helper sleep                waits to be killed
//   sonavel_diag_crash_helper churn                prints "churning", then allocates and
//                                                  frees on main until killed
//   sonavel_diag_crash_helper segv-quitting <word> a task faults, then main ends the session
//   sonavel_diag_crash_helper segv-ended <word>    main ends the session, then a task faults
//   sonavel_diag_crash_helper start                ends cleanly
//
// In the last three, main returns from main at the end, not waiting for a
// failing task beyond the first line of its report.
//
// The log folder comes from XDG_STATE_HOME, as in the program.
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <thread>

#include "base/json/write.h"
#include "diag/builders.h"
#include "diag/crashes.h"
#include "diag/fatal.h"
#include "diag/log.h"
#include "diag/task.h"

namespace {

using namespace sonavel;
namespace fs = std::filesystem;

namespace helper {

// A few frames of our own between the task and the failure, so that the
// signature has something to rest on.
[[gnu::noinline]] void Fail(const std::string& how, const std::string& word, volatile int* p) {
  if (how == "throw") throw std::runtime_error("boom " + word);
  if (how == "segv") *p = static_cast<int>(word.size());
}

[[gnu::noinline]] void Step(const std::string& how, const std::string& word, int depth) {
  if (depth > 0) {
    Step(how, word, depth - 1);
    asm volatile("");  // keeps the recursion a real call
    return;
  }
  // A page nobody may touch: a real fault, which the sanitizers do not
  // catch first as they would a null pointer.
  void* page = mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  Fail(how, word, static_cast<volatile int*>(page));
}

// Recurses until the stack runs out (the limit is never reached).
[[gnu::noinline]] int Deeper(int n, int limit) {
  volatile char pad[512];
  pad[0] = static_cast<char>(n);
  if (n == limit) return pad[0];
  return Deeper(n + 1, limit) + pad[0];
}

// Holds many small blocks, so that the thread's cache of free small blocks
// is empty, then allocates and frees blocks of a few KiB for ever, each of
// which takes the heap's lock: a signal sent meanwhile mostly lands while
// main holds that lock, and any allocation in its handler would wait for
// it.
[[noreturn, gnu::noinline]] void Churn() {
  static void* held[64][16];
  for (int s = 0; s < 64; ++s) {
    for (void*& b : held[s]) b = std::malloc(16 + static_cast<size_t>(s) * 16);
  }
  asm volatile("" : : "r"(held) : "memory");
  std::printf("churning\n");
  std::fflush(stdout);
  for (;;) {
    constexpr int kBlocks = 64;
    void* blocks[kBlocks];
    for (int i = 0; i < kBlocks; ++i) {
      blocks[i] = std::malloc(2048 + static_cast<size_t>(i % 7) * 4096);
      asm volatile("" : : "r"(blocks[i]) : "memory");
    }
    for (int i = 0; i < kBlocks; i += 2) std::free(blocks[i]);
    for (int i = 1; i < kBlocks; i += 2) std::free(blocks[i]);
  }
}

}  // namespace helper

void Print(const diag::Exit& exit, const std::string& sid) {
  base::json::Writer w(base::json::Escaping::kMinimal);
  w.BeginObject().Member("sid", sid).Member("kind", exit.Kind).Member("prevSid", exit.PrevSID);
  if (exit.Record) {
    w.Member("type", exit.Record->Type)
        .Member("signature", exit.Record->Signature)
        .Member("message", exit.Record->Message);
  }
  w.EndObject();
  std::printf("%s\n", w.Text().c_str());
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  diag::InstallCrashHandlers();
  std::string mode = argc > 1 ? argv[1] : "start";
  std::string word = argc > 2 ? argv[2] : "";
  std::string task = argc > 3 ? argv[3] : "demo.worker";

  auto log = diag::Log::Open("", diag::NewSID());
  diag::SetDefault(log);
  log->Emit(diag::SessionStart({"1.0.0", "test", ""}, {.OS = "linux", .CPUCount = 1}));
  diag::Crashes crashes = log->Crashes();
  auto [exit, err] = crashes.Classify();
  if (!err || !exit.Kind.empty()) log->Emit(diag::PreviousExit(exit.Kind, exit.PrevSID));
  base::Ignore(crashes.WriteMarker(log->SID(), "1.0.0", getpid(), log->LogClock().Now()));
  if (auto f = crashes.OpenFatal(log->SID()); f.has_value()) diag::SetFatalFile(std::move(*f));
  Print(exit, log->SID());

  if (mode == "throw" || mode == "segv") {
    diag::StartTask(task, [mode, word] { helper::Step(mode, word, 2); });
    for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
  }
  if (mode == "overflow") {
    diag::StartTask("demo.deep", [] { helper::Deeper(0, -1); });
    for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
  }
  if (mode == "recover") {
    diag::Recover("main.loop", [&] { helper::Step("throw", word, 1); });
  }
  if (mode == "sleep") {
    log->Flush();
    for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
  }
  if (mode == "churn") {
    log->Flush();
    helper::Churn();
  }

  // Main goes on ending as a quitting program does, by returning, as soon
  // as the failing task's report has begun (its first line is in the fatal
  // file).
  auto fault = [&] {
    diag::StartTask(task, [word] { helper::Step("segv", word, 2); });
    const fs::path fatal = crashes.FatalPath(log->SID());
    for (int i = 0; i < 30000; ++i) {
      struct stat st {};
      if (stat(fatal.c_str(), &st) == 0 && st.st_size > 0) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  };
  if (mode == "segv-quitting") fault();
  log->Emit(diag::SessionEnd("quit"));
  log->Flush();
  base::Ignore(log->Close());
  diag::SetDefault(nullptr);
  diag::DeferFatalFile(crashes.FatalPath(log->SID()));
  base::Ignore(crashes.Finish(log->SID()));
  if (mode == "segv-ended") fault();
  return 0;
}
