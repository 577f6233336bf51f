#include "app/setting_writer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/sqlite/sqlite.h"

namespace sonavel::app {
namespace {

using ::testing::ElementsAre;
using namespace std::chrono_literals;

// A library write that can be held (as a busy write waits) and refused as
// busy a number of times; it records what it wrote.
struct fakeStore {
  std::mutex mu;
  std::condition_variable cv;
  bool hold = false;
  bool entered = false;
  int busyLeft = 0;
  std::vector<std::pair<std::string, std::string>> written;

  base::Result<void> write(const std::string& k, const std::string& v) {
    std::unique_lock lock(mu);
    entered = true;
    cv.notify_all();
    cv.wait(lock, [&] { return !hold; });
    if (busyLeft > 0) {
      --busyLeft;
      return std::unexpected(base::Error(base::sqlite::ErrBusy));
    }
    written.emplace_back(k, v);
    return base::Ok();
  }
};

TEST(SettingWriter, SetNeverWaitsAndTheNewestValueWins) {
  fakeStore store;
  {
    std::scoped_lock lock(store.mu);
    store.hold = true;  // the first write waits as on a locked library
  }
  settingWriter w([&](const std::string& k, const std::string& v) { return store.write(k, v); },
                  0ms);
  w.Set("playbackVolume", "0.1");
  {
    std::unique_lock lock(store.mu);
    store.cv.wait(lock, [&] { return store.entered; });
  }
  // The write hangs; further sets still return and replace each other.
  w.Set("playbackVolume", "0.2");
  w.Set("playbackVolume", "0.3");
  w.Set("other", "x");
  {
    std::scoped_lock lock(store.mu);
    store.hold = false;
  }
  store.cv.notify_all();
  w.Flush();
  std::scoped_lock lock(store.mu);
  EXPECT_THAT(store.written,
              ElementsAre(std::pair<std::string, std::string>{"playbackVolume", "0.1"},
                          std::pair<std::string, std::string>{"other", "x"},
                          std::pair<std::string, std::string>{"playbackVolume", "0.3"}));
}

TEST(SettingWriter, ABusyWriteIsTriedAgainUntilItLands) {
  fakeStore store;
  store.busyLeft = 3;
  settingWriter w([&](const std::string& k, const std::string& v) { return store.write(k, v); },
                  0ms);
  w.Set("playbackVolume", "0.5");
  // Each flush makes one more try at least; the fourth lands.
  for (int i = 0; i < 4; ++i) w.Flush();
  std::scoped_lock lock(store.mu);
  EXPECT_THAT(store.written,
              ElementsAre(std::pair<std::string, std::string>{"playbackVolume", "0.5"}));
}

// A value refused as busy goes back to wait only when nothing newer was set
// for its key meanwhile: the newer value is the one that lands, and the older
// one is never written after it.
TEST(SettingWriter, ABusyRefusalNeverBringsBackAnOlderValue) {
  std::vector<std::string> written;
  settingWriter* self = nullptr;
  int tries = 0;
  settingWriter w(
      [&](const std::string& k, const std::string& v) -> base::Result<void> {
        if (++tries == 1) {
          // The user moves the slider again while the first write waits.
          self->Set(k, "0.9");
          return std::unexpected(base::Error(base::sqlite::ErrBusy));
        }
        written.push_back(k + "=" + v);
        return base::Ok();
      },
      0ms);
  self = &w;
  w.Set("playbackVolume", "0.2");
  for (int i = 0; i < 3; ++i) w.Flush();
  EXPECT_THAT(written, ElementsAre("playbackVolume=0.9"));
}

TEST(SettingWriter, OtherErrorsDropTheValueAndTheEndFlushes) {
  int calls = 0;
  std::vector<std::string> seen;
  {
    settingWriter w(
        [&](const std::string& k, const std::string& v) -> base::Result<void> {
          ++calls;
          seen.push_back(k + "=" + v);
          if (k == "bad") return std::unexpected(base::Error::New("library: refused"));
          return base::Ok();
        },
        0ms);
    w.Set("bad", "1");
    w.Flush();
    w.Set("good", "2");
  }  // the end writes what is pending
  EXPECT_THAT(seen, ElementsAre("bad=1", "good=2"));
  EXPECT_EQ(calls, 2);
}

}  // namespace
}  // namespace sonavel::app
