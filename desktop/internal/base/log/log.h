// A small structured logger: a message, a level and named attributes, handed
// to one handler. Components that log take a `Logger` (cheap to copy) so a
// test can give them one that records.
//
//   log::Logger lg;                                   // the process's default handler
//   lg.Info("lan index: built", {log::Int("revision", rev), log::Int("tracks", n)});
//   lg.Warn("lan api: query failed", {log::Str("route", pattern)});
//
//   auto mem = std::make_shared<log::Memory>();        // in a test
//   log::Logger recorded(mem);
//   ... mem->Records()[0].message, mem->Lines()
//
// The default handler writes one line per record to standard error:
//   time=2025-01-02T03:04:05.120Z level=WARN msg="lan index: build failed" code=no-songs
// A value is written bare when it is non-empty printable ASCII without
// blanks, quotes or "="; otherwise quoted with escapes ("%q"). So a line
// never breaks, whatever an attribute holds.
//
// Thread safety: a Logger, the default handler and Memory may be used from
// any thread; handlers are called with no lock of the caller held.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/clock.h"
#include "base/error.h"

namespace sonavel::base::log {

enum class Level { kDebug = -4, kInfo = 0, kWarn = 4, kError = 8 };

// "DEBUG", "INFO", "WARN", "ERROR".
std::string_view LevelName(Level l) noexcept;

// One named value.
struct Attr {
  std::string key;
  std::variant<std::string, int64_t, bool, double> value;
  friend bool operator==(const Attr&, const Attr&) = default;
};
inline Attr Str(std::string key, std::string value) { return {std::move(key), std::move(value)}; }
inline Attr Int(std::string key, int64_t value) { return {std::move(key), value}; }
inline Attr Bool(std::string key, bool value) { return {std::move(key), value}; }
inline Attr Float(std::string key, double value) { return {std::move(key), value}; }
// The error's text ("" for no error).
inline Attr Err(std::string key, const Error& e) { return {std::move(key), e ? e.Text() : ""}; }

// The value as the text handler writes it, before quoting.
std::string ValueText(const Attr& a);

struct Record {
  WallTime time;
  Level level = Level::kInfo;
  std::string message;
  std::vector<Attr> attrs;  // in the order given
};

class Handler {
 public:
  virtual ~Handler() = default;
  // Whether records of this level are wanted at all (cheap; checked first).
  virtual bool Enabled(Level level) const { return level >= Level::kInfo; }
  virtual void Handle(const Record& r) = 0;
};

// One line per record to a file descriptor (standard error by default),
// records below `min` dropped. Writes of one line are not interleaved.
std::shared_ptr<Handler> NewTextHandler(int fd = 2, Level min = Level::kInfo);

// The line the text handler writes for `r`, without the line feed.
std::string FormatLine(const Record& r);

// The process's default handler (a text handler on standard error until
// replaced). SetDefault with null restores that.
std::shared_ptr<Handler> Default();
void SetDefault(std::shared_ptr<Handler> h);

// Keeps every record, for tests.
class Memory final : public Handler {
 public:
  explicit Memory(Level min = Level::kDebug) : min_(min) {}
  bool Enabled(Level level) const override { return level >= min_; }
  void Handle(const Record& r) override;
  std::vector<Record> Records() const;
  // FormatLine of each record.
  std::vector<std::string> Lines() const;
  // The records whose message is `message`.
  std::vector<Record> With(std::string_view message) const;
  void Clear();

 private:
  Level min_;
  mutable std::mutex mu_;
  std::vector<Record> records_;  // guarded by mu_
};

class Logger {
 public:
  // Logs through the process's default handler as it is at each call.
  Logger() = default;
  explicit Logger(std::shared_ptr<Handler> h, Clock* clock = nullptr)
      : h_(std::move(h)), clock_(clock) {}

  void Log(Level level, std::string_view message, std::initializer_list<Attr> attrs = {}) const;
  void Log(Level level, std::string_view message, std::vector<Attr> attrs) const;
  void Debug(std::string_view m, std::initializer_list<Attr> a = {}) const {
    Log(Level::kDebug, m, a);
  }
  void Info(std::string_view m, std::initializer_list<Attr> a = {}) const {
    Log(Level::kInfo, m, a);
  }
  void Warn(std::string_view m, std::initializer_list<Attr> a = {}) const {
    Log(Level::kWarn, m, a);
  }
  void Error(std::string_view m, std::initializer_list<Attr> a = {}) const {
    Log(Level::kError, m, a);
  }

  // A logger that puts `attrs` before each record's own.
  Logger With(std::vector<Attr> attrs) const;

 private:
  std::shared_ptr<Handler> h_;  // null: the default at each call
  Clock* clock_ = nullptr;      // null: the system clock
  std::shared_ptr<const std::vector<Attr>> with_;
};

}  // namespace sonavel::base::log
