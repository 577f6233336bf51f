// For loaded_objects_test.cpp: a library whose destructor runs the hook the
// test sets. Opened after the libraries under test, it is finalised after
// them, late in exit(), where a task still running would be.
extern "C" {
__attribute__((visibility("default"))) void (*sonavel_exit_hook)() = nullptr;
}

namespace {
__attribute__((destructor)) void runExitHook() {
  if (sonavel_exit_hook != nullptr) sonavel_exit_hook();
}
}  // namespace
