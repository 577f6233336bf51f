// Parsing plugin view documents, their flat keys and key types.
#include <charconv>

#include "base/json/decode.h"
#include "base/json/scan.h"
#include "base/json/write.h"
#include "pluginruntime/view.h"
#include "shell/extui/ext_ui.h"
#include "shell/extui/internal.h"

namespace sonavel::shell {

namespace json = base::json;
using pluginhost::BoolValue;
using pluginhost::NumberValue;
using pluginhost::StringValue;

base::Error uiError(std::string_view code) { return pluginrouter::Refusal(code, "ui"); }

base::Result<json::Document> lenientDoc(std::string_view bytes) {
  return json::Parse(
      bytes, {.duplicates = json::Duplicates::kAllow, .strings = json::StringMode::kReplace});
}

bool hostOwned(std::string_view id) { return id == "host" || id.starts_with("host-"); }

std::string quoteJSON(std::string_view text) {
  return json::Quote(text, json::Escaping::kHtmlSafe);
}

base::Result<ExtVideo> parseVideo(std::string_view doc) {
  auto d = lenientDoc(doc);
  if (!d) return std::unexpected(uiError("invalid_output"));
  ExtVideo v;
  // Read through optionals so that a present member can be told from a missing one: "startAt": 0
  // gives StartAt 0 with HasStartAt true, while a missing one leaves HasStartAt untouched.
  std::optional<int64_t> startAt;
  std::optional<double> rate;
  json::ObjectReader r(d->Root(), kLenient);
  r.Optional("url", v.URL)
      .Optional("title", v.Title)
      .Optional("paused", v.Paused)
      .Optional("startAt", startAt)
      .Optional("previous", v.HasPrevious)
      .Optional("next", v.HasNext)
      .Optional("rate", rate);
  if (!r.Finish()) return std::unexpected(uiError("invalid_output"));
  if (startAt) v.StartAt = *startAt, v.HasStartAt = true;
  if (rate) v.Rate = *rate, v.HasRate = true;
  return v;
}

namespace {

// A row is appended only after its own reader finishes cleanly. Rows before a broken one may
// already be in out; parseView drops the whole model on error.
base::Result<void> readRows(json::Value root, std::vector<ExtRow>& out) {
  json::ObjectReader r(root, kLenient);
  r.OptionalArray("rows", [&](json::Value e, const std::string& path) -> base::Result<void> {
    ExtRow row;
    json::ObjectReader rr(e, kLenient, path);
    rr.Optional("id", row.ID)
        .Optional("title", row.Title)
        .Optional("subtitle", row.Subtitle)
        .Optional("value", row.Value)
        .Optional("info", row.Info);
    SONAVEL_RETURN_IF_ERROR(rr.Finish());
    out.push_back(std::move(row));
    return {};
  });
  return r.Finish();
}

base::Result<void> readWidgets(json::Value root, std::vector<ExtWidget>& out) {
  json::ObjectReader r(root, kLenient);
  r.OptionalArray("widgets", [&](json::Value e, const std::string& path) -> base::Result<void> {
    ExtWidget w;
    // Held undecoded because the JSON type it must have depends on Kind: a string for text and
    // choice, a boolean for toggle. Other kinds ignore it.
    std::optional<json::Value> value;
    json::ObjectReader wr(e, kLenient, path);
    wr.Optional("id", w.ID).Optional("kind", w.Kind).Optional("label", w.Label);
    wr.OptionalArray("options", [&](json::Value o, const std::string& op) -> base::Result<void> {
      ExtOption opt;
      json::ObjectReader orr(o, kLenient, op);
      orr.Optional("id", opt.ID).Optional("label", opt.Label);
      SONAVEL_RETURN_IF_ERROR(orr.Finish());
      w.Options.push_back(std::move(opt));
      return {};
    });
    value = wr.Find("value");
    SONAVEL_RETURN_IF_ERROR(wr.Finish());
    // A value that does not decode for the kind leaves the field empty.
    if (value && (w.Kind == "text" || w.Kind == "choice")) {
      if (auto s = json::ReadString(*value)) w.Value = std::move(*s);
    } else if (value && w.Kind == "toggle") {
      if (auto b = json::ReadBool(*value)) w.On = *b;
    }
    out.push_back(std::move(w));
    return {};
  });
  return r.Finish();
}

// Accepts 1 to 128 bytes, an ASCII letter and then letters, digits or hyphens: "vol-2" passes,
// "2vol" and "a.b" do not. Since an id holds no dot, keyTypeOf can split "vol-2.label" into id and
// field.
bool widgetID(std::string_view s) {
  if (s.empty() || s.size() > 128) return false;
  auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  if (!letter(s[0])) return false;
  for (char c : s.substr(1)) {
    if (!letter(c) && !(c >= '0' && c <= '9') && c != '-') return false;
  }
  return true;
}

// Takes one or two characters, no leading zero and a value of at most 31: "7" and "31" pass, "07"
// and "32" fail. Refusing "07" keeps one spelling per row, the one keys writes. Comparing p with
// the end refuses leftover text, as in "3x".
bool rowIndex(std::string_view s) {
  if (s.empty() || s.size() > 2 || (s.size() == 2 && s[0] == '0')) return false;
  int n = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  return ec == std::errc() && p == s.data() + s.size() && n <= 31;
}

}  // namespace

// CheckView judges the document against its type before a reader fills the model. Each failure
// comes back as invalid_output, and a half-filled model goes away with m. A type that passes and
// is neither video nor list is read as widgets.
base::Result<std::shared_ptr<const extViewModel>> parseView(std::string_view type,
                                                            std::string_view doc) {
  if (!pluginruntime::CheckView(type, doc)) return std::unexpected(uiError("invalid_output"));
  auto m = std::make_shared<extViewModel>();
  m->typ = std::string(type);
  if (type == "video.player/1") {
    SONAVEL_ASSIGN_OR_RETURN(ExtVideo v, parseVideo(doc));
    m->video = std::move(v);
    return m;
  }
  auto d = lenientDoc(doc);
  if (!d) return std::unexpected(uiError("invalid_output"));
  base::Result<void> r =
      type == "list.rows/1" ? readRows(d->Root(), m->rows) : readWidgets(d->Root(), m->wids);
  if (!r) return std::unexpected(uiError("invalid_output"));
  return m;
}

// Flattens the view into dotted keys under k. With k "p.songs" and two rows it writes
// "p.songs.count" = 2, then "p.songs.r0.id" through "p.songs.r1.value". A video view adds nothing,
// and a row's Info is not published. Keep the names in step with keyTypeOf.
void extViewModel::keys(const std::string& k, pluginhost::ValueMap& out) const {
  if (typ == "list.rows/1") {
    out[k + ".count"] = NumberValue(static_cast<double>(rows.size()));
    for (size_t i = 0; i < rows.size(); ++i) {
      const std::string r = k + ".r" + std::to_string(i);
      out[r + ".id"] = StringValue(rows[i].ID);
      out[r + ".title"] = StringValue(rows[i].Title);
      out[r + ".subtitle"] = StringValue(rows[i].Subtitle);
      out[r + ".value"] = StringValue(rows[i].Value);
    }
  } else if (typ == "widgets/1") {
    out[k + ".size"] = NumberValue(static_cast<double>(wids.size()));
    for (const ExtWidget& w : wids) {
      const std::string p = k + "." + w.ID;
      out[p + ".label"] = StringValue(w.Label);
      if (w.Kind == "text") {
        out[p + ".value"] = StringValue(w.Value);
      } else if (w.Kind == "choice") {
        out[p + ".value"] = StringValue(w.Value);
        // Takes the label of the first option whose id equals the value. It stays empty when none
        // matches, so the text key is written either way.
        std::string label;
        for (const ExtOption& o : w.Options) {
          if (o.ID == w.Value) {
            label = o.Label;
            break;
          }
        }
        out[p + ".text"] = StringValue(std::move(label));
      } else if (w.Kind == "toggle") {
        out[p + ".on"] = BoolValue(w.On);
      }
    }
  }
}

// Works from the type name and the shape of the key alone, without looking at a view. So
// "r5.title" is a string even if the list has two rows, and "vol.on" is a boolean whatever kind
// vol is.
std::optional<pluginhost::ValueType> keyTypeOf(std::string_view type, std::string_view sub,
                                               bool hasSub) {
  using enum pluginhost::ValueType;
  if (!hasSub) {
    if (type == "string") return ValueString;
    if (type == "boolean") return ValueBool;
    if (type == "integer") return ValueNumber;
    return std::nullopt;
  }
  if (type == "widgets/1") {
    if (sub == "size") return ValueNumber;
    const size_t dot = sub.rfind('.');
    if (dot == std::string_view::npos || !widgetID(sub.substr(0, dot))) return std::nullopt;
    const std::string_view f = sub.substr(dot + 1);
    if (f == "on") return ValueBool;
    if (f == "label" || f == "value" || f == "text") return ValueString;
    return std::nullopt;
  }
  if (type == "list.rows/1") {
    if (sub == "count") return ValueNumber;
    if (!sub.starts_with('r')) return std::nullopt;
    // For "r3.title" the dot is at 2, so substr(1, 1) yields "3". The leading r puts the dot at 1
    // or later, which keeps dot - 1 from wrapping; "r.title" yields an empty index and is refused.
    const size_t dot = sub.find('.');
    if (dot == std::string_view::npos || !rowIndex(sub.substr(1, dot - 1))) return std::nullopt;
    const std::string_view f = sub.substr(dot + 1);
    if (f == "id" || f == "title" || f == "subtitle" || f == "value") return ValueString;
    return std::nullopt;
  }
  if (type == "discovery.state/1") {
    if (sub == "tier") return ValueNumber;
    if (sub == "source" || sub == "country" || sub == "language" || sub == "stations") {
      return ValueString;
    }
    if (sub == "pending" || sub == "attribution") return ValueBool;
  }
  return std::nullopt;
}

}  // namespace sonavel::shell
