// The state of one decode and the decoder basics that every schema check of
// the component shares (private).
//
// The first refusal is sticky: once one is recorded, later checks record
// nothing and return empty values. Every basic records {"schema", "F4"}
// unless its comment says otherwise. Counters above 2^63 - 1 are not refused
// but raise the overflow flag, which the session turns into S8.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "pluginruntime/json.h"
#include "pluginruntime/patterns.h"
#include "pluginruntime/protocol.h"

namespace sonavel::pluginruntime {

// ok when `v` is a Number matching "^-?(0|[1-9][0-9]{0,17})$"; records nothing.
std::optional<int64_t> IsInteger(const Value& v);

// The value of `text` when it matches the counter pattern, with 2^63 and an
// overflow mark for values above 2^63 - 1; nullopt when it does not match.
struct CounterValue {
  uint64_t value;
  bool overflow;
};
std::optional<CounterValue> ParseCounter(std::string_view text);

// Code points of a valid UTF-8 text.
size_t Runes(std::string_view s) noexcept;

class Decoder {
 public:
  bool Failed() const noexcept { return static_cast<bool>(err_); }
  const base::Error& Err() const noexcept { return err_; }
  // Records a refusal unless one is already recorded. Always returns false.
  bool Fail(std::string_view kind, std::string_view rule);
  bool Fail(base::Error e);
  bool F4() { return Fail("schema", "F4"); }
  void MarkOverflow() noexcept { overflow_ = true; }
  bool Overflowed() const noexcept { return overflow_; }
  void CopyOverflow(Frame& f) const noexcept { f.overflow_ = overflow_; }

  // The object exists, every key is listed, every required key is present.
  bool Closed(const Object* o, std::initializer_list<std::string_view> required,
              std::initializer_list<std::string_view> optional = {});
  // The member is a string matching `p`; empty after a refusal.
  std::string Str(const Object& o, std::string_view key, Pattern p = Pattern::kNone);
  // The member is an integer within [min, max]; 0 after a refusal.
  int64_t Integer(const Object& o, std::string_view key, int64_t min, int64_t max);
  // The member is a counter string; overflow raises the flag.
  uint64_t Counter(const Object& o, std::string_view key);
  // "protocol" is the number 1.
  void Protocol(const Object& o);
  // A local identifier of at most 128 bytes.
  std::string LocalID(const Object& o, std::string_view key);
  std::string OptionalLocalID(const Object& o, std::string_view key);
  // The member is an object of at most 32 members.
  std::shared_ptr<const Object> Payload(const Object& o, std::string_view key);
  // An integer, a bool, an object, an array or a string.
  bool StateValue(const Value& v);
  // Present and not null: Str with the pattern, true. Null or absent: false.
  bool Nullable(const Object& o, std::string_view key, Pattern p, std::string* out = nullptr);
  // "auto" or a string matching `p`.
  std::string Manual(const Object& o, std::string_view key, Pattern p);
  // A bool member; false after a refusal.
  bool Bool(const Object& o, std::string_view key);
  // The member is an object; null after a refusal.
  const Object* Obj(const Object& o, std::string_view key);
  const Array* List(const Object& o, std::string_view key);

  // Schema readers of the other files.
  std::map<std::string, int> Services(const Object& o);
  std::optional<WireError> WireErr(const Object& o);
  std::optional<Event> DecodeEvent(const Object& o);
  std::vector<Effect> Effects(const Object& turnResult);
  void Args(Effect& e);
  void Result(const Object& r);
  void UIAction(const Object& o, Event& e);
  void RowsView(const Value& v);
  void WidgetsView(const Value& v);
  void VideoView(const Value& v);
  // Counts catalog station references; -1 after a refusal.
  int StationRefs(const Value* v, size_t max);

 private:
  void LocaleResult(const Object& r);
  void NetworkResult(const Object& r);
  void DiscoveryState(const Value& v);
  void StatePage(const Object& o, Event& e);
  void RequestCompleted(const Object& o, Event& e);
  void ProviderInvoke(const Object& o, Event& e);
  void NetworkRequest(const Object& a);
  std::string UIText(const Object& o, std::string_view key, size_t min, size_t max);
  std::string ViewID(const Object& o, std::string_view key);
  const Array* ViewList(const Object& o, std::string_view key, size_t min, size_t max);
  void Widget(const Object& w, std::vector<std::string>& ids);
  void Choice(const Object& w);
  // configRevision when present: revision pattern, D11 past 2^63 - 1.
  std::pair<uint64_t, bool> ConfigRev0(const Object& o);

  base::Error err_;
  bool overflow_ = false;
};

// The view check of `type` on `v`; F4 for an unknown type.
void CheckViewValue(Decoder& d, std::string_view type, const Value& v);

}  // namespace sonavel::pluginruntime
