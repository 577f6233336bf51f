/*
 * Runs functions as named tasks and turns their failures into crash records and events. StartTask
 * hands a heap-allocated start block to a new thread, where RunTask owns it, sets up the signal
 * stack and publishes the task name in a thread-local pointer. Recover publishes a name the same
 * way on the caller's thread. Neither catches anything; RecordPanic and Contained do the reporting
 * from a stack text they are given.
 */
#include "diag/task.h"

#include <pthread.h>

#include <cxxabi.h>

#include <memory>
#include <string>
#include <thread>
#include <typeinfo>

#include <fmt/format.h>

#include "base/error.h"
#include "base/task.h"
#include "diag/builders.h"
#include "diag/crash_internal.h"
#include "diag/crashes.h"
#include "diag/fatal.h"
#include "diag/log.h"
#include "diag/patterns.h"
#include "diag/redact.h"
#include "diag/stack.h"

namespace sonavel::diag {
namespace internal {
namespace {

constexpr int kMessageCap = 1024;
constexpr int kStackCap = 65536;

// The task the calling thread runs; a plain pointer so that the signal and
// terminate handlers can read it.
thread_local const char* t_task = nullptr;

// Marks the calling thread as running `name` until the scope ends.
class TaskScope {
 public:
  // The pointer refers to the scope's own copy of the name, so the caller's view may go away.
  // prev_ is read before the body overwrites t_task.
  explicit TaskScope(std::string_view name) : name_(name), prev_(t_task) { t_task = name_.c_str(); }
  // Scopes nest: a Recover named "b" inside task "a" shows "b" while it runs and "a" again
  // afterwards, also when an exception unwinds through it.
  ~TaskScope() { t_task = prev_; }
  // A copy would restore t_task a second time, possibly to a name that is already gone.
  TaskScope(const TaskScope&) = delete;
  TaskScope& operator=(const TaskScope&) = delete;

 private:
  std::string name_;
  const char* prev_;
};

// Allocated by StartTask and freed by RunTask on the new thread.
struct TaskStart {
  std::string name;
  std::function<void()> fn;
};

std::string TypeName(const std::type_info* t) {
  if (t == nullptr) return "unknown exception";
  int status = 0;
  // The demangled text is malloc'd and must be freed here; on failure d is null, the raw name is
  // used and free does nothing.
  char* d = abi::__cxa_demangle(t->name(), nullptr, nullptr, &status);
  std::string s = d != nullptr ? d : t->name();
  std::free(d);
  return s;
}

}  // namespace

// Null outside a task. The pointer is good only while the scope that set it lives.
const char* CurrentTaskName() noexcept { return t_task; }

// The thread body of every task. It must hold no handler, so that an
// escaping exception reaches std::terminate with the throw site still on
// the stack; the stack dump ends at this frame.
[[gnu::noinline]] void RunTask(TaskStart* raw) {
  std::unique_ptr<TaskStart> start(raw);
  void* alt = InstallAltStack();
  // The kernel keeps 15 bytes of a thread's name; enough to find it in top.
  pthread_setname_np(pthread_self(), start->name.substr(0, 15).c_str());
  {
    // The inner block ends the scope before the signal stack is released and before `start`, which
    // owns the function, is destroyed.
    TaskScope scope(start->name);
    start->fn();
  }
  ReleaseAltStack(alt);
}

std::string PanicTextOf(const std::exception_ptr& value) {
  if (!value) return {};
  // Rethrowing is how the type held by the pointer is found; the first matching handler wins.
  try {
    std::rethrow_exception(value);
  } catch (const base::Error& e) {
    return e.Text();
  } catch (const std::exception& e) {
    return e.what();
  } catch (const std::string& s) {
    return s;
  } catch (std::string_view s) {
    return std::string(s);
  } catch (const char* s) {
    // A std::string must not be built from a null pointer.
    return s != nullptr ? s : "";
  } catch (int v) {
    // Handlers do not convert between number types, so each one needs its own. A thrown short
    // matches none and yields "short".
    return std::to_string(v);
  } catch (long v) {
    return std::to_string(v);
  } catch (long long v) {
    return std::to_string(v);
  } catch (unsigned v) {
    return std::to_string(v);
  } catch (unsigned long v) {
    return std::to_string(v);
  } catch (unsigned long long v) {
    return std::to_string(v);
  } catch (double v) {
    return fmt::format("{}", v);
  } catch (bool v) {
    return v ? "true" : "false";
  } catch (...) {
    return TypeName(abi::__cxa_current_exception_type());
  }
}

void InstallTaskStarter() {
  base::SetTaskStarter(
      [](std::string name, std::function<void()> fn) { StartTask(name, std::move(fn)); });
}

bool ValidName(std::string_view name) { return Matches(Rule::kToken, name); }

void RecordPanic(std::string_view name, std::string_view message, std::string_view stack) {
  WithDefaultLog([&](Log& log) {
    // Taken from the stack before scrubbing, so that neither redaction nor the length cap can
    // alter the signature.
    std::string signature = Signature(stack);
    std::string task = ValidName(name) ? std::string(name) : std::string();
    std::string text;
    // For a task "plugin.x" the text stays empty, in the record and in the event alike.
    if (!(task.size() >= 7 && task.starts_with("plugin."))) text = Scrub(message, kMessageCap);
    CrashRecord record{.Type = "panic",
                       .SID = log.SID(),
                       .At = log.LogClock().Now(),
                       .TaskName = task,
                       .Message = text,
                       .Stack = Scrub(stack, kStackCap),
                       .Signature = signature,
                       .State = "new"};
    // The result is dropped, so a write that reports failure does not hold back the event.
    base::Ignore(log.Crashes().Write(record));
    log.emitSync(Panic(task, text, record.Stack, signature));
  });
}

}  // namespace internal

std::string panicText(const std::exception_ptr& value) { return internal::PanicTextOf(value); }

void StartTask(std::string_view name, std::function<void()> fn) noexcept {
  // The handlers must be in place before the thread exists, since the task may fail at once.
  internal::InstallCrashHandlers();
  auto* start = new internal::TaskStart{std::string(name), std::move(fn)};
  base::StartThread(std::string(name), [start] { internal::RunTask(start); });
}

void Contained(std::string_view name, std::string_view code, const std::exception_ptr& value,
               std::string_view stack) {
  ErrorInfo info{.Code = std::string(code), .Kind = "panic"};
  // An invalid name leaves the component unset; the event is still sent.
  if (internal::ValidName(name)) info.Component = std::string(name);
  info.Err =
      base::Error::New(fmt::format("panic {}: {}", Signature(stack), internal::PanicTextOf(value)));
  Emit(Fault(info));
}

void Recover(std::string_view name, const std::function<void()>& fn) {
  internal::InstallCrashHandlers();
  internal::TaskScope scope(name);
  // With no handler here, an exception passes on to the callers, and the scope restores the
  // previous name if one of them catches it.
  fn();
}

}  // namespace sonavel::diag
