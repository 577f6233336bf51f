/*
 * Turns log records into single lines of text and passes them to a handler. A Logger takes its own
 * handler or the process default, asks Enabled first, then fills a Record with the time and the
 * merged attributes and calls Handle. The text handler and Memory::Lines both go through
 * FormatLine, so a test sees the text a descriptor would get. The default handler pointer is
 * shared behind defaultMu; the text handler and Memory lock a mutex of their own.
 */
#include "base/log/log.h"

#include <unistd.h>

#include <cerrno>
#include <cmath>

#include <fmt/format.h>

#include "base/format.h"
#include "base/timeutil/timeutil.h"

namespace sonavel::base::log {
namespace {

// Bytes from 0x80 up fail as well, so a value with non-ASCII UTF-8 text is quoted.
bool Bare(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    auto u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u >= 0x7F || c == '"' || c == '=') return false;
  }
  return true;
}

void AppendValue(std::string& out, std::string_view v) {
  if (Bare(v)) {
    out += v;
  } else {
    out += Quote(v);
  }
}

class TextHandler final : public Handler {
 public:
  TextHandler(int fd, Level min) : fd_(fd), min_(min) {}
  bool Enabled(Level level) const override { return level >= min_; }
  void Handle(const Record& r) override {
    // Formatting happens before the lock, so threads wait for each other only while writing.
    std::string line = FormatLine(r);
    line.push_back('\n');
    std::scoped_lock l(mu_);
    const char* p = line.data();
    size_t left = line.size();
    // write may take part of the line: 10 of 30 bytes moves p on by 10 and leaves 20. An
    // interrupted call is repeated; any other failure drops the rest.
    while (left > 0) {
      ssize_t n = ::write(fd_, p, left);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;  // nowhere to report a failing log
      p += n;
      left -= static_cast<size_t>(n);
    }
  }

 private:
  int fd_;
  Level min_;
  std::mutex mu_;  // one line at a time
};

std::mutex defaultMu;
std::shared_ptr<Handler> defaultHandler;  // guarded by defaultMu; null: stderr

}  // namespace

std::string_view LevelName(Level l) noexcept {
  switch (l) {
    case Level::kDebug:
      return "DEBUG";
    case Level::kInfo:
      return "INFO";
    case Level::kWarn:
      return "WARN";
    case Level::kError:
      return "ERROR";
  }
  // Reached only by a Level value cast from outside the enumerators.
  return "INFO";
}

std::string ValueText(const Attr& a) {
  struct V {
    std::string operator()(const std::string& s) const { return s; }
    std::string operator()(int64_t v) const { return std::to_string(v); }
    std::string operator()(bool v) const { return v ? "true" : "false"; }
    std::string operator()(double v) const {
      return std::isfinite(v) ? fmt::format("{}", v)
                              : (std::isnan(v) ? "NaN"
                                 : v > 0       ? "+Inf"
                                               : "-Inf");
    }
  };
  return std::visit(V{}, a.value);
}

std::string FormatLine(const Record& r) {
  std::string out = "time=";
  out += timeutil::FormatRFC3339(std::chrono::time_point_cast<std::chrono::nanoseconds>(r.time),
                                 timeutil::Fraction::kMillis);
  out += " level=";
  out += LevelName(r.level);
  out += " msg=";
  AppendValue(out, r.message);
  for (const Attr& a : r.attrs) {
    out.push_back(' ');
    out += Bare(a.key) ? a.key : Quote(a.key);
    out.push_back('=');
    AppendValue(out, ValueText(a));
  }
  return out;
}

std::shared_ptr<Handler> NewTextHandler(int fd, Level min) {
  return std::make_shared<TextHandler>(fd, min);
}

std::shared_ptr<Handler> Default() {
  std::scoped_lock l(defaultMu);
  // Runs on first use and again after SetDefault(nullptr).
  if (!defaultHandler) defaultHandler = NewTextHandler();
  return defaultHandler;
}

void SetDefault(std::shared_ptr<Handler> h) {
  std::scoped_lock l(defaultMu);
  defaultHandler = std::move(h);
}

void Memory::Handle(const Record& r) {
  std::scoped_lock l(mu_);
  records_.push_back(r);
}

std::vector<Record> Memory::Records() const {
  std::scoped_lock l(mu_);
  return records_;
}

std::vector<std::string> Memory::Lines() const {
  std::vector<std::string> out;
  // Records returns a copy, so the formatting runs without holding mu_.
  for (const Record& r : Records()) out.push_back(FormatLine(r));
  return out;
}

std::vector<Record> Memory::With(std::string_view message) const {
  std::vector<Record> out;
  for (Record& r : Records()) {
    // Moves out of that copy; the stored records stay intact.
    if (r.message == message) out.push_back(std::move(r));
  }
  return out;
}

void Memory::Clear() {
  std::scoped_lock l(mu_);
  records_.clear();
}

void Logger::Log(Level level, std::string_view message, std::initializer_list<Attr> attrs) const {
  Log(level, message, std::vector<Attr>(attrs));
}

void Logger::Log(Level level, std::string_view message, std::vector<Attr> attrs) const {
  // This local pointer keeps the handler alive until Handle returns, even if another thread calls
  // SetDefault meanwhile.
  std::shared_ptr<Handler> h = h_ ? h_ : Default();
  if (!h->Enabled(level)) return;
  Record r;
  r.time = (clock_ ? *clock_ : SystemClock()).Now();
  r.level = level;
  r.message = std::string(message);
  if (with_) {
    r.attrs = *with_;
    // Keys are not merged: one that is in both lists appears twice.
    r.attrs.insert(r.attrs.end(), std::make_move_iterator(attrs.begin()),
                   std::make_move_iterator(attrs.end()));
  } else {
    r.attrs = std::move(attrs);
  }
  h->Handle(r);
}

Logger Logger::With(std::vector<Attr> attrs) const {
  Logger l = *this;
  // Builds a new list, because with_ may be shared with copies of this logger. With({a}).With({b})
  // yields a, then b.
  std::vector<Attr> all = with_ ? *with_ : std::vector<Attr>{};
  all.insert(all.end(), attrs.begin(), attrs.end());
  l.with_ = std::make_shared<const std::vector<Attr>>(std::move(all));
  return l;
}

}  // namespace sonavel::base::log
