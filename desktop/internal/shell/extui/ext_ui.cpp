// The store of plugin-published data and the user actions on its views.
#include "shell/extui/ext_ui.h"

#include <algorithm>
#include <cmath>
#include <set>

#include <fmt/format.h>

#include "base/json/decode.h"
#include "base/json/number.h"
#include "base/json/write.h"
#include "base/utf8.h"
#include "shell/extui/internal.h"

namespace sonavel::shell {

namespace json = base::json;

namespace {

// Counted in bytes of the raw payload, while kMaxString and kMaxText are compared with rune
// counts.
constexpr size_t kMaxPayload = 16384;
constexpr size_t kMaxString = 1024;
constexpr size_t kMaxText = 256;
constexpr int64_t kMaxSafe = 9007199254740992;  // 2^53
constexpr int64_t kMaxSeconds = 864000;

bool isView(std::string_view t) {
  return t == "widgets/1" || t == "list.rows/1" || t == "video.player/1";
}

bool space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// Decimal with an optional sign; leading zeros allowed.
std::optional<int64_t> parseInteger(std::string_view s) {
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  bool neg = false;
  // The sign is read before it is stripped, and just one is taken: "-007" gives -7, while "+-5"
  // fails at the '-' in the digit loop.
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) neg = s[0] == '-', s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  uint64_t n = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<uint64_t>(c - '0');
    // Checking after each digit also keeps the arithmetic from wrapping: n is at most 2^53 before
    // the next step, and ten times that plus 9 still fits in 64 bits. 2^53 itself is accepted.
    if (n > static_cast<uint64_t>(kMaxSafe)) return std::nullopt;
  }
  return neg ? -static_cast<int64_t>(n) : static_cast<int64_t>(n);
}

// Decodes a discovery.state/1 payload. The station list is not kept as received: each entry is
// written again with its origin and id alone, and the resulting text is stored. Without a list,
// stationsJSON stays unset, which extValue::write later turns into "null".
base::Result<std::shared_ptr<const extBlock>> parseBlock(std::string_view payload) {
  auto d = lenientDoc(payload);
  if (!d) return std::unexpected(d.error());
  auto b = std::make_shared<extBlock>();
  int64_t tier = 0;
  std::optional<json::Writer> st;
  // Starts the array on first use and does nothing afterwards, so both the element callback and
  // the code after the loop may call it.
  auto open = [&] {
    if (st) return;
    st.emplace(json::Escaping::kHtmlSafe);
    st->BeginArray();
  };
  json::ObjectReader r(d->Root(), kLenient);
  r.Optional("tier", tier)
      .Optional("country", b->country)
      .Optional("language", b->language)
      .Optional("source", b->source)
      .Optional("pending", b->pending)
      .Optional("attribution", b->attribution);
  if (r.OptionalArray("stations",
                      [&](json::Value e, const std::string& path) -> base::Result<void> {
                        std::string origin, id;
                        json::ObjectReader sr(e, kLenient, path);
                        sr.Optional("origin", origin).Optional("id", id);
                        SONAVEL_RETURN_IF_ERROR(sr.Finish());
                        open();
                        st->BeginObject().Member("origin", origin).Member("id", id).EndObject();
                        return {};
                      })) {
    // An empty list never reaches the callback; opening the writer here makes it "[]" instead of
    // leaving it unset like an absent one.
    open();
  }
  SONAVEL_RETURN_IF_ERROR(r.Finish());
  b->tier = static_cast<double>(tier);
  if (st) {
    st->EndArray();
    SONAVEL_ASSIGN_OR_RETURN(std::string text, st->Finish());
    b->stationsJSON = std::move(text);
  }
  return b;
}

// Tab and newline fall in the first range, so text that passes is a single line.
bool controlOrReplacement(std::string_view s) {
  for (auto [r, w] : base::utf8::Runes(s)) {
    if (r <= 0x1F || (r >= 0x7F && r <= 0x9F) || r == base::utf8::kRuneError) return true;
  }
  return false;
}

// The value checked against one widget or row; the value to write, if any.
base::Result<std::optional<std::string>> checkAction(const extViewModel& m, std::string_view id,
                                                     std::string_view target,
                                                     std::string_view action,
                                                     const ExtActionValue& value) {
  const base::Error bad = uiError("invalid_output");
  const bool none = std::holds_alternative<std::monostate>(value);
  if (m.typ == "list.rows/1") {
    auto row = std::ranges::find(m.rows, target, &ExtRow::ID);
    // Rows flagged Info cannot be pressed, and a press must come without a value.
    if (row == m.rows.end() || row->Info || action != "press" || !none) {
      return std::unexpected(bad);
    }
    // An empty optional means the action is accepted with no value to write; a refusal is always
    // the error branch.
    return std::nullopt;
  }
  if (m.typ == "widgets/1") {
    auto w = std::ranges::find(m.wids, target, &ExtWidget::ID);
    if (w == m.wids.end()) return std::unexpected(bad);
    if (w->Kind == "button") {
      if (action != "press" || !none) return std::unexpected(bad);
      return std::nullopt;
    }
    if (w->Kind == "text") {
      const std::string* s = std::get_if<std::string>(&value);
      if (action != "text" || !s) return std::unexpected(bad);
      // Length is tested before content, so text that is both too long and full of control
      // characters reports quota_exceeded.
      if (base::utf8::RuneCount(*s) > kMaxText) return std::unexpected(uiError("quota_exceeded"));
      if (controlOrReplacement(*s)) return std::unexpected(bad);
      return quoteJSON(*s);
    }
    if (w->Kind == "choice") {
      const std::string* s = std::get_if<std::string>(&value);
      if (action != "choose" || !s) return std::unexpected(bad);
      // The value must be the ID of an option in the stored view, so a choice that a later publish
      // removed is refused.
      if (std::ranges::find(w->Options, *s, &ExtOption::ID) == w->Options.end()) {
        return std::unexpected(bad);
      }
      return quoteJSON(*s);
    }
    if (w->Kind == "toggle") {
      const bool* b = std::get_if<bool>(&value);
      if (action != "toggle" || !b) return std::unexpected(bad);
      return std::string(*b ? "true" : "false");
    }
    return std::unexpected(bad);
  }
  // "video.player/1"
  if (target != id || !m.video) return std::unexpected(bad);
  // The four playback reports are accepted for any video, but previous and next need the matching
  // flag in the published view.
  if (action == "playing" || action == "paused" || action == "ended" || action == "failed" ||
      (action == "previous" && m.video->HasPrevious) || (action == "next" && m.video->HasNext)) {
    if (!none) return std::unexpected(bad);
    return std::nullopt;
  }
  if (action == "rate") {
    const double* r = std::get_if<double>(&value);
    // Written as a negated range so that NaN, which fails both comparisons, is refused too.
    if (!r || !(*r >= 0.25 && *r <= 4)) return std::unexpected(bad);
    SONAVEL_ASSIGN_OR_RETURN(std::string text, json::FormatDouble(*r));
    return text;
  }
  if (action == "progress") {
    const PlayerProgress* p = std::get_if<PlayerProgress>(&value);
    // A duration of 0 skips the comparison with the position: position 90 with duration 0 passes,
    // position 90 with duration 60 does not.
    if (!p || p->Position < 0 || p->Position > kMaxSeconds || p->Duration < 0 ||
        p->Duration > kMaxSeconds || (p->Duration != 0 && p->Duration < p->Position)) {
      return std::unexpected(bad);
    }
    return fmt::format(R"({{"position":{},"duration":{}}})", p->Position, p->Duration);
  }
  return std::unexpected(bad);
}

}  // namespace

extUI::extUI(std::function<void()> changed) : changed_(std::move(changed)) {}

void extUI::setOnKnown(std::function<void()> fn) {
  std::scoped_lock lock(mu_);
  onKnown_ = std::move(fn);
}

// A null table stands for a package not known yet, which counts as a change even when the new
// table is empty.
bool extUI::differ(const tmap* a, const tmap& b) { return !a || *a != b; }

// Starts a principal afresh: its types are replaced, its values emptied and a new epoch begun.
// Host-owned ids are looked for first, so a refused declaration leaves the earlier state
// untouched. known_ is keyed by PackageID alone, so principals that share one overwrite each
// other's entry there.
base::Result<void> extUI::declare(const Principal& p, const Types& types) {
  for (const auto& [id, t] : types) {
    if (hostOwned(id)) return std::unexpected(base::Error(ErrHostOwnedID));
  }
  const tmap copy(types.begin(), types.end());
  std::function<void()> hook;
  {
    std::scoped_lock lock(mu_);
    decl_[p] = copy;
    val_[p] = {};
    auto it = known_.find(p.PackageID);
    const bool changed = differ(it == known_.end() ? nullptr : &it->second, copy);
    known_[p.PackageID] = copy;
    // The counter is shared by all principals and only counts up, so a principal that is forgotten
    // and declared again does not get its old epoch back.
    ep_[p] = ++epochSeq_;
    // The hook is copied under the lock and run after its release, so it can call back into this
    // object without meeting a held mu_.
    if (changed) hook = onKnown_;
  }
  if (hook) hook();
  return {};
}

// Records types for KeyType alone. No declaration, value table or epoch is made, so Publish still
// refuses the package's principals until declare has run.
base::Result<void> extUI::know(std::string_view pkg, const Types& types) {
  for (const auto& [id, t] : types) {
    if (hostOwned(id)) return std::unexpected(base::Error(ErrHostOwnedID));
  }
  const tmap copy(types.begin(), types.end());
  std::function<void()> hook;
  {
    std::scoped_lock lock(mu_);
    auto it = known_.find(pkg);
    if (differ(it == known_.end() ? nullptr : &it->second, copy)) hook = onKnown_;
    known_.insert_or_assign(std::string(pkg), copy);
  }
  if (hook) hook();
  return {};
}

// Empties the values but keeps the declared types. Stored revisions vanish with the values, so the
// plugin may publish from 1 again; the new epoch is what tells an action on the old revision 3
// from one on the new revision 3. A principal that is not declared is left alone and nobody is
// notified.
void extUI::reset(const Principal& p) {
  size_t dropped = 0;
  {
    std::scoped_lock lock(mu_);
    if (auto v = val_.find(p); v != val_.end()) dropped = v->second.size();
    if (decl_.contains(p)) {
      val_[p] = {};
      ep_[p] = ++epochSeq_;
    } else {
      dropped = 0;
    }
  }
  if (dropped > 0 && changed_) changed_();
}

// Removes all that is held per principal, including its media policy. The entry in known_ stays,
// so KeyType goes on answering for the package.
void extUI::forget(const Principal& p) {
  size_t dropped = 0;
  {
    std::scoped_lock lock(mu_);
    if (auto v = val_.find(p); v != val_.end()) dropped = v->second.size();
    decl_.erase(p);
    val_.erase(p);
    ep_.erase(p);
    if (media_) media_->erase(p);
  }
  if (dropped > 0 && changed_) changed_();
}

// Needed before a video view can be published, since Publish refuses one from a principal without
// a policy. The policy outlives declare and reset, and ends with forget.
void extUI::setMedia(const Principal& p, mediaPolicy policy) {
  std::scoped_lock lock(mu_);
  if (!media_) media_.emplace();
  (*media_)[p] = std::move(policy);
}

uint64_t extUI::epochOf(const Principal& p) {
  std::scoped_lock lock(mu_);
  auto it = ep_.find(p);
  return it == ep_.end() ? 0 : it->second;
}

// Tells three cases apart: no value for an undeclared id, the type name for views and
// discovery.state/1, and an empty string for any other declared type.
std::optional<std::string> extUI::DataType(const Principal& p, std::string_view id) {
  std::scoped_lock lock(mu_);
  auto d = decl_.find(p);
  if (d == decl_.end()) return std::nullopt;
  auto t = d->second.find(id);
  if (t == d->second.end()) return std::nullopt;
  if (isView(t->second) || t->second == "discovery.state/1") return t->second;
  return std::string();
}

// Works in three stages: read the declared type and stored revision under the lock, decode the
// payload without it, then lock again, check once more and store. Decoding can therefore take its
// time without blocking readers, and a payload that fails leaves the previous value in place.
base::Result<void> extUI::Publish(const Principal& p, std::string_view id, uint64_t rev,
                                  std::string_view payload) {
  if (payload.size() > kMaxPayload) return std::unexpected(uiError("quota_exceeded"));
  std::optional<std::string> type;
  uint64_t stored = 0;
  {
    std::scoped_lock lock(mu_);
    if (auto d = decl_.find(p); d != decl_.end()) {
      if (auto t = d->second.find(id); t != d->second.end()) type = t->second;
    }
    if (auto v = val_.find(p); v != val_.end()) {
      if (auto e = v->second.find(id); e != v->second.end()) stored = e->second.rev;
    }
  }
  if (!type || hostOwned(id)) return std::unexpected(uiError("invalid_output"));
  // With nothing stored the revision counts as 0, so the first publish must use at least 1.
  // Repeating a revision is refused, even with the same payload.
  if (rev <= stored) return std::unexpected(uiError("stale_context"));

  extValue ev{.rev = rev};
  if (*type == "string") {
    auto d = lenientDoc(payload);
    if (!d || !(d->Root().IsString() || d->Root().IsNull())) {
      return std::unexpected(uiError("invalid_output"));
    }
    std::string s(d->Root().String());
    if (base::utf8::RuneCount(s) > kMaxString) return std::unexpected(uiError("quota_exceeded"));
    ev.value = pluginhost::StringValue(std::move(s));
  } else if (*type == "boolean") {
    auto d = lenientDoc(payload);
    if (!d || !(d->Root().IsBool() || d->Root().IsNull())) {
      return std::unexpected(uiError("invalid_output"));
    }
    ev.value = pluginhost::BoolValue(d->Root().Bool());
  } else if (*type == "integer") {
    // Parses the raw payload rather than a JSON document, so " +007 " is accepted as 7 while 7.0
    // is refused.
    std::optional<int64_t> n = parseInteger(payload);
    if (!n) return std::unexpected(uiError("invalid_output"));
    // The bound of 2^53 in parseInteger makes this conversion to double exact.
    ev.value = pluginhost::NumberValue(static_cast<double>(*n));
  } else if (isView(*type)) {
    SONAVEL_ASSIGN_OR_RETURN(ev.view, parseView(*type, payload));
    if (ev.view->video) {
      // The policy is copied out so that the URL is matched without holding the lock.
      std::optional<mediaPolicy> policy;
      {
        std::scoped_lock lock(mu_);
        if (media_) {
          if (auto m = media_->find(p); m != media_->end()) policy = m->second;
        }
      }
      if (!policy || !mediaAllows(*policy, ev.view->video->URL)) {
        return std::unexpected(uiError("permission_denied"));
      }
    }
  } else if (*type == "discovery.state/1") {
    auto b = parseBlock(payload);
    if (!b) return std::unexpected(uiError("invalid_output"));
    ev.block = std::move(*b);
  } else {
    return std::unexpected(uiError("invalid_output"));
  }

  {
    // The lock was free during decoding, so the declaration may be gone or have another type, and
    // another publish may have landed. If revisions 5 and 6 both started from a stored 4 and 6 is
    // stored first, 5 must be refused here or it would replace newer data.
    std::scoped_lock lock(mu_);
    auto d = decl_.find(p);
    if (d == decl_.end()) return std::unexpected(uiError("stale_context"));
    auto t = d->second.find(id);
    if (t == d->second.end() || t->second != *type) {
      return std::unexpected(uiError("stale_context"));
    }
    valueTable& vals = val_[p];
    auto e = vals.find(id);
    if (e != vals.end() && rev <= e->second.rev) return std::unexpected(uiError("stale_context"));
    // The value is flattened into its final keys once, at publish time, so Values only has to copy
    // them.
    pluginhost::ValueMap keys;
    ev.write("ext." + p.PackageID + "." + std::string(id), keys);
    ev.flat.assign(std::make_move_iterator(keys.begin()), std::make_move_iterator(keys.end()));
    vals.insert_or_assign(std::string(id), std::move(ev));
  }
  if (changed_) changed_();
  return {};
}

// A view writes its own set of keys, a discovery block spreads over subkeys such as k.tier, and a
// plain value uses k itself. The subkeys have to agree with what keyTypeOf reports to KeyType.
void extUI::extValue::write(const std::string& k, pluginhost::ValueMap& out) const {
  if (view) {
    view->keys(k, out);
  } else if (block) {
    out[k + ".stations"] = pluginhost::StringValue(block->stationsJSON.value_or("null"));
    out[k + ".tier"] = pluginhost::NumberValue(block->tier);
    out[k + ".country"] = pluginhost::StringValue(block->country);
    out[k + ".language"] = pluginhost::StringValue(block->language);
    out[k + ".source"] = pluginhost::StringValue(block->source);
    out[k + ".pending"] = pluginhost::BoolValue(block->pending);
    out[k + ".attribution"] = pluginhost::BoolValue(block->attribution);
  } else {
    out[k] = value;
  }
}

// The caller must hold mu_. Sorting by PackageID and then PublisherKeyID gives Values a fixed
// order to merge in.
std::vector<Principal> extUI::sortedPrincipalsLocked() const {
  std::vector<Principal> ps;
  ps.reserve(val_.size());
  for (const auto& [p, v] : val_) ps.push_back(p);
  std::ranges::sort(ps, [](const Principal& a, const Principal& b) {
    if (a.PackageID != b.PackageID) return a.PackageID < b.PackageID;
    return a.PublisherKeyID < b.PublisherKeyID;
  });
  return ps;
}

// Merges the flattened values of all principals into one map. A key that two principals both wrote
// is left out altogether, which can happen when they share a PackageID under different publisher
// keys.
pluginhost::ValueMap extUI::Values() {
  pluginhost::ValueMap out;
  std::vector<pluginhost::ValueMap::iterator> mine;  // keys the current principal placed
  std::vector<pluginhost::ValueMap::iterator> contested;
  std::scoped_lock lock(mu_);
  for (const Principal& p : sortedPrincipalsLocked()) {
    mine.clear();
    for (const auto& [id, v] : val_.find(p)->second) {
      for (const auto& [k, value] : v.flat) {
        // Keys mostly arrive in order: placing them at the end costs nothing.
        if (out.empty() || out.rbegin()->first < k) {
          mine.push_back(out.emplace_hint(out.end(), k, value));
          continue;
        }
        // Reached when k does not sort after everything placed so far, so it may already be there.
        // The iterator then shows who placed it: one found in mine belongs to this principal, any
        // other to an earlier one.
        auto [it, fresh] = out.try_emplace(k, value);
        if (fresh) {
          mine.push_back(it);
        } else if (std::ranges::find(mine, it) != mine.end()) {
          it->second = value;  // the same principal wrote the key twice: the later one
        } else if (std::ranges::find(contested, it) == contested.end()) {
          contested.push_back(it);  // another principal's key: offered by neither
        }
      }
    }
  }
  // Contested keys are erased only after the merge. Removed at once, a key would look free to a
  // third principal, whose value would then slip through.
  for (auto it : contested) out.erase(it);
  return out;
}

// Finds the type of a full key from the known packages, whether or not they have published. Where
// a package name ends is not marked in the key: "ext.a.b.c" fits package "a" with id "b" and
// subkey "c", and also package "a.b" with id "c". If both give a type, the count is 2 and the key
// has none.
std::optional<pluginhost::ValueType> extUI::KeyType(std::string_view key) {
  if (!key.starts_with("ext.")) return std::nullopt;
  const std::string_view rest = key.substr(4);
  std::optional<pluginhost::ValueType> found;
  int answers = 0;
  std::scoped_lock lock(mu_);
  for (const auto& [pkg, types] : known_) {
    // The size test comes first because it keeps the index in range. The dot test stops package
    // "radio" from claiming a key of "radio2".
    if (rest.size() <= pkg.size() || !rest.starts_with(pkg) || rest[pkg.size()] != '.') continue;
    const std::string_view tail = rest.substr(pkg.size() + 1);
    const size_t dot = tail.find('.');
    const std::string_view id = tail.substr(0, dot);
    auto t = types.find(id);
    if (t == types.end()) continue;
    // Kept apart from the subkey text, since a key that ends in a dot has a subkey, though an
    // empty one.
    const bool hasSub = dot != std::string_view::npos;
    if (auto vt = keyTypeOf(t->second, hasSub ? tail.substr(dot + 1) : "", hasSub)) {
      ++answers;
      found = vt;
    }
  }
  if (answers != 1) return std::nullopt;
  return found;
}

std::vector<ExtView> extUI::Views() {
  std::vector<ExtView> out;
  std::scoped_lock lock(mu_);
  for (const auto& [p, vals] : val_) {
    const uint64_t ep = ep_.contains(p) ? ep_.at(p) : 0;
    for (const auto& [id, v] : vals) {
      // Plain values and discovery blocks carry no view model and are reached through Values
      // instead.
      if (!v.view) continue;
      out.push_back({.Package = p.PackageID,
                     .ID = id,
                     .Type = v.view->typ,
                     .Revision = v.rev,
                     .Epoch = ep,
                     .Rows = v.view->rows,
                     .Widgets = v.view->wids,
                     .Video = v.view->video});
    }
  }
  std::ranges::stable_sort(out, [](const ExtView& a, const ExtView& b) {
    if (a.Package != b.Package) return a.Package < b.Package;
    return a.ID < b.ID;
  });
  return out;
}

// Takes the value as JSON text and hands the typed form to ActionOf, where all checks are made.
base::Result<std::string> extUI::Action(const Principal& p, std::string_view id, uint64_t epoch,
                                        uint64_t rev, std::string_view target,
                                        std::string_view action, std::string_view value) {
  return ActionOf(p, id, epoch, rev, target, action, actionValueFrom(value));
}

// The counterpart of actionValueFrom: an action without a value gives empty text, which that
// function reads back as no value.
std::string actionValueJSON(const ExtActionValue& v) {
  if (const std::string* s = std::get_if<std::string>(&v)) return quoteJSON(*s);
  if (const bool* b = std::get_if<bool>(&v)) return *b ? "true" : "false";
  if (const double* d = std::get_if<double>(&v)) return json::FormatDouble(*d).value_or("null");
  if (const PlayerProgress* p = std::get_if<PlayerProgress>(&v)) {
    return fmt::format(R"({{"position":{},"duration":{}}})", p->Position, p->Duration);
  }
  return "";
}

ExtActionValue actionValueFrom(std::string_view text) {
  if (text.empty()) return std::monostate{};
  auto d = json::Parse(text);
  if (!d) return std::string(1, '\0');  // fails every check
  json::Value v = d->Root();
  if (v.IsString()) return std::string(v.String());
  if (v.IsBool()) return v.Bool();
  if (v.IsNumber()) {
    auto n = json::ReadDouble(v);
    return n ? ExtActionValue(*n) : ExtActionValue(std::string(1, '\0'));
  }
  if (v.IsObject()) {
    PlayerProgress p;
    json::ObjectReader r(v, {});
    r.Required("position", p.Position).Required("duration", p.Duration);
    if (r.Finish()) return p;
  }
  return std::string(1, '\0');
}

// Checks a user action against the view it was made on and returns the ui.action event as JSON
// text. It changes nothing in the store, and delivering the event is left to the caller.
base::Result<std::string> extUI::ActionOf(const Principal& p, std::string_view id, uint64_t epoch,
                                          uint64_t rev, std::string_view target,
                                          std::string_view action, const ExtActionValue& value) {
  if (hostOwned(id) || hostOwned(target)) return std::unexpected(uiError("invalid_output"));
  std::shared_ptr<const extViewModel> view;
  uint64_t stored = 0, current = 0;
  {
    std::scoped_lock lock(mu_);
    if (auto v = val_.find(p); v != val_.end()) {
      if (auto e = v->second.find(id); e != v->second.end()) {
        // Sharing ownership keeps this model alive for the checks after the lock is released, even
        // if a publish replaces the stored value meanwhile.
        view = e->second.view;
        stored = e->second.rev;
      }
    }
    if (auto e = ep_.find(p); e != ep_.end()) current = e->second;
  }
  if (!view) return std::unexpected(uiError("invalid_output"));
  if (epoch != current) return std::unexpected(uiError("stale_context"));
  // Progress may refer to an earlier revision, while every other action must name the current one.
  // With 7 stored, progress for 5 passes, a press for 5 is stale, and 0 or 8 is stale for both.
  if (action == "progress" ? (rev < 1 || rev > stored) : rev != stored) {
    return std::unexpected(uiError("stale_context"));
  }
  SONAVEL_ASSIGN_OR_RETURN(std::optional<std::string> written,
                           checkAction(*view, id, target, action, value));
  // The revision goes out as a string, so a 64-bit number above 2^53 is not rounded by a reader
  // that holds numbers as doubles.
  std::string msg = R"({"kind":"ui.action","id":)" + quoteJSON(id) + R"(,"revision":")" +
                    std::to_string(rev) + R"(","target":)" + quoteJSON(target) + R"(,"action":)" +
                    quoteJSON(action);
  // checkAction has already encoded the value as JSON, so it is appended as it is; quoting it
  // again would turn true into a string.
  if (written) msg += R"(,"value":)" + *written;
  msg += '}';
  return msg;
}

}  // namespace sonavel::shell
