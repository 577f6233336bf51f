#include "base/task.h"

#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

namespace sonavel::base {

namespace {

struct StarterSlot {
  std::mutex mu;
  std::shared_ptr<const TaskStarter> starter;  // guarded by mu; null means the default
};

StarterSlot& Slot() {
  static auto* slot = new StarterSlot;  // never destroyed: tasks may start during exit
  return *slot;
}

}  // namespace

void StartThread(std::string name, std::function<void()> fn) {
  try {
    std::thread t([name = std::move(name), fn = std::move(fn)] {
      // Linux limits thread names to 15 bytes plus the terminator.
      std::string shortName = name.substr(0, 15);
      pthread_setname_np(pthread_self(), shortName.c_str());
      fn();
    });
    t.detach();
  } catch (const std::system_error& e) {
    std::fprintf(stderr, "base: cannot start a thread: %s\n", e.what());
    std::abort();
  }
}

void StartTask(std::string name, std::function<void()> fn) {
  std::shared_ptr<const TaskStarter> starter;
  {
    StarterSlot& slot = Slot();
    std::scoped_lock lock(slot.mu);
    starter = slot.starter;
  }
  if (starter) {
    (*starter)(std::move(name), std::move(fn));
  } else {
    StartThread(std::move(name), std::move(fn));
  }
}

TaskStarter SetTaskStarter(TaskStarter starter) {
  std::shared_ptr<const TaskStarter> next;
  if (starter) next = std::make_shared<const TaskStarter>(std::move(starter));
  std::shared_ptr<const TaskStarter> previous;
  {
    StarterSlot& slot = Slot();
    std::scoped_lock lock(slot.mu);
    previous = std::exchange(slot.starter, std::move(next));
  }
  return previous ? *previous : TaskStarter();
}

}  // namespace sonavel::base
