// Stack dumps and crash signatures.
//
// Every stack the diagnostics keep (the "panic" record and event of a task,
// the fatal report of a signal or of std::terminate, a contained failure) is
// written in one layout, so that the same failure gets the same signature
// wherever it was seen:
//
//   panic: stream buffer overflow           <- fatal report only: the message
//                                           <- fatal report only: an empty line
//   task 81234 "shell.worker" [running]:    <- block header
//   panic(std::runtime_error)               <- where the failure was raised
//   	libstdc++.so.6+0xb2c4e                <- location line (tab first)
//   sonavel::shell::Worker::Step(int)       <- function line: name and arguments
//   	desktop/internal/shell/worker.cpp:42
//   ...3 frames elided...                   <- elision line
//   started by sonavel::diag::StartTask     <- starter line (or ::Recover)
//
// The raise frame is "panic(" + the thrown type + ")" for an exception and
// "panic(SIGSEGV)" and the like for a fatal signal; the frames of the
// capture code and the terminate or signal handler above it are left out.
//
//   std::string sig = diag::Signature(diag::CaptureStack());
//
// All functions may be called from any thread; they keep no state.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace sonavel::diag {

// The stack of the calling thread as one dump block (header, frames and,
// inside StartTask or Recover, the starter line), without the frames of
// this function. For Contained and for callers that report a failure
// they caught and survived.
std::string CaptureStack();

// The crash signature of a stack text: the first 16 lower-case hex digits
// of the SHA-256 digest of frameNames(stack) joined by "\n". A text without
// function lines gives "e3b0c44298fc1c14".
std::string Signature(std::string_view stack);

// The at most 5 function names a signature rests on: from the first block
// only, the frames just below the raise frame ("panic"), past the language
// run time's own frames; without a raise frame, the leading frames of the
// capture code, the run time and the task guard are skipped instead.
std::vector<std::string> frameNames(std::string_view stack);

// The function name of one function line: the trimmed line without its
// final argument list ("a::b(int)" -> "a::b"); the trimmed line itself when
// it does not end with ")" or "(" stands first.
std::string_view funcName(std::string_view line);

}  // namespace sonavel::diag
