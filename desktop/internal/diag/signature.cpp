/*
 * Reduces the text of a stack dump to a short fingerprint, so that repeats of one failure can be
 * grouped. The text is split into lines, function lines are cut down to bare names, leading frames
 * that tell nothing about the failure are skipped, and the next few names are hashed. Addresses of
 * locations, argument lists and task numbers stay out of the hash. The name lists below are
 * therefore part of the result: changing them changes the signatures of stacks they touch.
 */
#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "base/crypto/hash.h"
#include "diag/stack.h"

namespace sonavel::diag {
namespace {

constexpr int kSignatureFrames = 5;

// Matches both header forms, with a task name (task 81234 "shell.worker" [running]:) and without
// one.
bool IsHeader(std::string_view line) {
  return line.starts_with("task ") && line.ends_with("]:") &&
         line.find(" [") != std::string_view::npos;
}

bool IsStarter(std::string_view line) { return line.starts_with("started by "); }

// Frames of the C++ run time, the C library's abort and signal machinery
// and the unwinder: never where a failure comes from.
bool IsRuntime(std::string_view name) {
  // Compared whole, because a prefix test on "abort" would also drop a program function such as
  // abortTransfer.
  static constexpr std::array<std::string_view, 9> kExact = {"abort",
                                                             "raise",
                                                             "gsignal",
                                                             "pthread_kill",
                                                             "__pthread_kill_implementation",
                                                             "__pthread_kill_internal",
                                                             "__restore_rt",
                                                             "__assert_fail",
                                                             "__assert_perror_fail"};
  // Prefixes also catch nameless library frames, which carry module and offset:
  // "libstdc++.so.6+0xb2c4e" matches "libstdc++.so".
  static constexpr std::array<std::string_view, 19> kPrefix = {
      "__cxa_",
      "__cxxabiv1::",
      "__gxx_personality",
      "_Unwind_",
      "__gnu_cxx::__verbose_terminate_handler",
      "std::terminate",
      "std::__terminate",
      "std::rethrow_exception",
      "std::__throw_",
      "std::__glibcxx_assert_fail",
      "__GI_",
      "__libc_",
      "__assert_fail_base",
      "__stack_chk_fail",
      "__fortify_fail",
      "__chk_fail",
      "libc.so",
      "libstdc++.so",
      "libgcc_s.so"};
  for (auto e : kExact) {
    if (name == e) return true;
  }
  for (auto p : kPrefix) {
    if (name.starts_with(p)) return true;
  }
  return false;
}

bool IsCaptureOrGuard(std::string_view name) {
  return name.starts_with("sonavel::diag::CaptureStack") ||
         name.starts_with("sonavel::diag::internal::CollectFrames") ||
         name.starts_with("sonavel::diag::Recover") ||
         name.starts_with("sonavel::diag::internal::RecordPanic") || name.starts_with("backtrace_");
}

std::string_view Trim(std::string_view s) {
  constexpr std::string_view kSpace = " \t\r\n\f\v";
  size_t b = s.find_first_not_of(kSpace);
  if (b == std::string_view::npos) return {};
  size_t e = s.find_last_not_of(kSpace);
  return s.substr(b, e - b + 1);
}

}  // namespace

std::string_view funcName(std::string_view line) {
  std::string_view t = Trim(line);
  if (t.ends_with(')')) {
    // "a::b() const" does not end with ")" and so keeps its whole text.
    size_t open = t.rfind('(');
    if (open != std::string_view::npos && open > 0) return t.substr(0, open);
  }
  return t;
}

std::vector<std::string> frameNames(std::string_view stack) {
  // These are views into `stack`; the names returned are copied out at the end.
  std::vector<std::string_view> names;
  bool header = false;
  size_t pos = 0;
  while (pos <= stack.size()) {
    size_t nl = stack.find('\n', pos);
    if (nl == std::string_view::npos) nl = stack.size();
    std::string_view line = stack.substr(pos, nl - pos);
    pos = nl + 1;
    if (IsHeader(line)) {
      if (header) break;
      header = true;
    } else if (line.empty()) {
      // The empty line between a fatal report's message and its header must not end the block,
      // hence both conditions.
      if (header && !names.empty()) break;
    } else if (line[0] == '\t' || IsStarter(line) || line.starts_with("...")) {
      // location, starter and elision lines name no frame
    } else {
      // A message line ahead of the header lands here too; it drops out below, since counting
      // starts after the raise frame.
      names.push_back(funcName(line));
    }
  }

  size_t start = 0;
  // The list's size stands for "no raise frame found".
  size_t lastPanic = names.size();
  for (size_t i = 0; i < names.size(); ++i) {
    if (names[i] == "panic") lastPanic = i;
  }
  if (lastPanic < names.size()) {
    start = lastPanic + 1;
    while (start < names.size() && IsRuntime(names[start])) ++start;
  } else {
    // For CaptureStack, __libc_x, a::b the result starts at a::b. Run-time frames further down are
    // kept.
    while (start < names.size() && (IsCaptureOrGuard(names[start]) || IsRuntime(names[start]))) {
      ++start;
    }
  }
  std::vector<std::string> out;
  for (size_t i = start; i < names.size() && out.size() < kSignatureFrames; ++i) {
    out.emplace_back(names[i]);
  }
  return out;
}

std::string Signature(std::string_view stack) {
  std::string joined;
  for (const std::string& n : frameNames(stack)) {
    // Names come from single lines and cannot contain a line feed, so different lists cannot join
    // to the same text.
    if (!joined.empty()) joined += '\n';
    joined += n;
  }
  return base::crypto::Sha256Hex(joined).substr(0, 16);
}

}  // namespace sonavel::diag
