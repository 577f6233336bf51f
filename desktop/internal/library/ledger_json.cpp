// The ledger's JSON helpers: its one escaping, and the comparable form of
// values that came from elsewhere.

#include <map>

#include "base/json/number.h"
#include "library/ledger_internal.h"

namespace sonavel::library {

namespace json = base::json;

json::Writer newWriter() { return json::Writer(json::Escaping::kHtmlSafe); }

std::string quoteJSON(std::string_view s) { return json::Quote(s, json::Escaping::kHtmlSafe); }

std::string finished(json::Writer& w) {
  // Only strings, booleans, integers and raw texts the ledger checked go in,
  // in a structure fixed by the code: the writer cannot fail here.
  auto text = w.Finish();
  return text ? std::move(*text) : std::string("null");
}

namespace {

void writeCanonical(json::Writer& w, json::Value v) {
  switch (v.Kind()) {
    case json::ValueKind::kNull:
      w.Null();
      return;
    case json::ValueKind::kBool:
      w.Bool(v.Bool());
      return;
    case json::ValueKind::kNumber: {
      auto d = json::ParseDouble(v.Raw());
      if (d) {
        w.Double(*d);
      } else {
        w.Raw(v.Raw());  // out of double range: compared as written
      }
      return;
    }
    case json::ValueKind::kString:
      w.String(v.String());
      return;
    case json::ValueKind::kArray:
      w.BeginArray();
      for (json::Value e : v.Elements()) writeCanonical(w, e);
      w.EndArray();
      return;
    case json::ValueKind::kObject: {
      // Sorted by name; of a repeated name the last one counts, as a decoder
      // into a map keeps it.
      std::map<std::string, json::Value> members;
      for (json::Member m : v.Members()) members[std::string(m.Name())] = m.Val;
      w.BeginObject();
      for (const auto& [name, val] : members) {
        w.Key(name);
        writeCanonical(w, val);
      }
      w.EndObject();
      return;
    }
  }
}

}  // namespace

std::string canonicalJSON(json::Value v) {
  json::Writer w = newWriter();
  writeCanonical(w, v);
  return finished(w);
}

std::string rawOrString(std::string_view stored) {
  auto doc = json::Parse(stored, {.duplicates = json::Duplicates::kAllow});
  if (doc) return std::string(doc->Root().Raw());
  return quoteJSON(stored);
}

}  // namespace sonavel::library
