// The update signal's answer, read as a stream of JSON events: it may hold a
// million entries, and a tree of them would cost several times the body.
#include <nlohmann/json.hpp>

#include <algorithm>
#include <limits>
#include <string>
#include <vector>

#include "base/unicode/case.h"
#include "podcasts/api/internal.h"

namespace sonavel::podcasts::api::internal {

namespace {

constexpr size_t kMaxEntries = 1000000;

using Json = nlohmann::json;

// Events of the answer, tracked by where they stand:
//   depth 1: the answer's members ("schemaVersion", "from", "to", "entries");
//   depth 2: the entries array; depth 3: one entry ("k", "h").
// A value that is not wanted (an unknown member, anything nested deeper) is
// skipped whole. A value of the wrong JSON type fails the answer, as it
// would fail a decoder reading into typed fields; a null leaves a number as
// it was and empties the entries.
class Reader final : public nlohmann::json_sax<Json> {
 public:
  enum class Slot { kNone, kVersion, kFrom, kTo, kEntries, kK, kH, kSkip };

  int64_t version = 0, from = 0, to = 0;
  std::vector<UpdateEntry> entries;
  size_t count = 0;  // entries seen, also past the ones kept
  bool failed = false;

  bool null() override { return scalar(Val::kNull, 0); }
  bool boolean(bool) override { return scalar(Val::kOther, 0); }
  bool number_integer(number_integer_t v) override { return scalar(Val::kInt, v); }
  bool number_unsigned(number_unsigned_t v) override {
    if (v > static_cast<number_unsigned_t>(std::numeric_limits<int64_t>::max())) {
      return scalar(Val::kOther, 0);
    }
    return scalar(Val::kInt, static_cast<int64_t>(v));
  }
  bool number_float(number_float_t, const string_t&) override { return scalar(Val::kOther, 0); }
  bool string(string_t& s) override {
    if (skipDepth_ > 0) return true;
    if (slot_ == Slot::kK) {
      if (count <= kMaxEntries) current_.Prefix = std::move(s);
      slot_ = Slot::kNone;
      return true;
    }
    return scalar(Val::kOther, 0);
  }
  bool binary(binary_t&) override { return fail(); }

  bool start_object(std::size_t) override {
    if (skipDepth_ > 0 || slot_ == Slot::kSkip) return nest();
    ++depth_;
    if (depth_ == 1) return slot_ == Slot::kNone || fail();
    if (depth_ == 3 && inEntries_) {
      current_ = UpdateEntry{};
      ++count;
      return true;
    }
    return fail();  // an object where a number or the entries were due
  }
  bool end_object() override {
    if (skipDepth_ > 0) return unnest();
    if (depth_ == 3 && inEntries_ && count <= kMaxEntries) entries.push_back(std::move(current_));
    --depth_;
    slot_ = Slot::kNone;
    return true;
  }
  bool start_array(std::size_t) override {
    if (skipDepth_ > 0 || slot_ == Slot::kSkip) return nest();
    if (depth_ == 1 && slot_ == Slot::kEntries) {
      ++depth_;
      inEntries_ = true;
      entries.clear();  // a repeated member takes its last value
      count = 0;
      slot_ = Slot::kNone;
      return true;
    }
    return fail();
  }
  bool end_array() override {
    if (skipDepth_ > 0) return unnest();
    --depth_;
    inEntries_ = false;
    slot_ = Slot::kNone;
    return true;
  }
  bool key(string_t& k) override {
    if (skipDepth_ > 0) return true;
    using base::unicode::EqualFold;
    slot_ = Slot::kSkip;
    if (depth_ == 1) {
      if (EqualFold(k, "schemaVersion")) slot_ = Slot::kVersion;
      if (EqualFold(k, "from")) slot_ = Slot::kFrom;
      if (EqualFold(k, "to")) slot_ = Slot::kTo;
      if (EqualFold(k, "entries")) slot_ = Slot::kEntries;
    } else if (depth_ == 3) {
      if (EqualFold(k, "k")) slot_ = Slot::kK;
      if (EqualFold(k, "h")) slot_ = Slot::kH;
    }
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    return fail();
  }

 private:
  enum class Val { kNull, kInt, kOther };

  bool fail() {
    failed = true;
    return false;
  }
  bool nest() {
    ++skipDepth_;
    return true;
  }
  bool unnest() {
    if (--skipDepth_ == 0) slot_ = Slot::kNone;
    return true;
  }

  bool scalar(Val kind, int64_t v) {
    if (skipDepth_ > 0) return true;
    const Slot slot = std::exchange(slot_, Slot::kNone);
    if (depth_ == 0) return fail();  // the answer is no object
    if (depth_ == 2) {
      // An element of entries that is no object: null reads as an empty
      // entry (and fails the entry checks later), anything else is wrong.
      if (kind != Val::kNull) return fail();
      ++count;
      if (count <= kMaxEntries) entries.push_back(UpdateEntry{});
      return true;
    }
    switch (slot) {
      case Slot::kSkip:
      case Slot::kNone:
        return true;
      case Slot::kEntries:
        if (kind != Val::kNull) return fail();
        entries.clear();
        count = 0;
        return true;
      case Slot::kK:
        return kind == Val::kNull || fail();
      default:
        break;
    }
    if (kind == Val::kNull) return true;
    if (kind != Val::kInt) return fail();
    switch (slot) {
      case Slot::kVersion:
        version = v;
        break;
      case Slot::kFrom:
        from = v;
        break;
      case Slot::kTo:
        to = v;
        break;
      case Slot::kH:
        current_.Hour = v;
        break;
      default:
        break;
    }
    return true;
  }

  int depth_ = 0;
  int skipDepth_ = 0;
  bool inEntries_ = false;
  Slot slot_ = Slot::kNone;
  UpdateEntry current_;
};

}  // namespace

bool updatePrefix(std::string_view k) {
  return k.size() == 11 && std::all_of(k.begin(), k.end(), [](char c) {
           return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                  c == '_' || c == '-';
         });
}

base::Result<api::Updates> ReadUpdates(std::string_view body, int64_t since) {
  Reader r;
  bool ok = false;
  try {
    ok = Json::sax_parse(body.begin(), body.end(), &r, nlohmann::detail::input_format_t::json,
                         /*strict=*/true);
  } catch (const std::exception&) {
    ok = false;
  }
  if (!ok || r.failed || r.version != 1) return BadAnswer("unsupported answer");
  if (r.from != since || r.to < r.from || r.to % 3600 != 0 || r.count > kMaxEntries) {
    return BadAnswer("invalid range");
  }
  for (const UpdateEntry& e : r.entries) {
    if (!updatePrefix(e.Prefix) || e.Hour % 3600 != 0 || e.Hour < r.from || e.Hour >= r.to) {
      return BadAnswer("invalid entry");
    }
  }
  return api::Updates{r.from, r.to, std::move(r.entries)};
}

}  // namespace sonavel::podcasts::api::internal
