#include "discoverfeed/lenient.h"

namespace sonavel::discoverfeed {

namespace json = base::json;

const json::ReadOptions& lenientRead() {
  static const json::ReadOptions o{.unknown = json::Unknown::kIgnore,
                                   .match = json::Match::kFold,
                                   .repeated = json::Repeated::kLastWins,
                                   .nulls = json::Nulls::kAsAbsent};
  return o;
}

base::Result<json::Document> parseLenient(std::string_view text) {
  json::ParseOptions p;
  p.maxBytes = text.size() + 1;
  p.duplicates = json::Duplicates::kAllow;
  p.strings = json::StringMode::kReplace;
  return json::Parse(text, p);
}

void readStringMap(json::ObjectReader& r, std::string_view name,
                   std::map<std::string, std::string>& out) {
  std::optional<json::Value> v = r.Find(name);
  if (!v || v->IsNull()) return;
  if (!v->IsObject()) {
    r.Fail(name, json::internal::WrongType("object", *v));
    return;
  }
  std::map<std::string, std::string> m;
  for (const json::Member& mem : v->Members()) {
    if (mem.Val.IsNull()) {
      m[std::string(mem.Name())] = "";
    } else if (mem.Val.IsString()) {
      m[std::string(mem.Name())] = std::string(mem.Val.String());
    } else {
      r.Fail(name, json::internal::WrongType("string", mem.Val));
      return;
    }
  }
  out = std::move(m);
}

void readStringList(json::ObjectReader& r, std::string_view name, std::vector<std::string>& out) {
  std::vector<std::string> list;
  const bool present =
      r.OptionalArray(name, [&](json::Value el, const std::string&) -> base::Result<void> {
        if (el.IsNull()) {
          list.emplace_back();
          return base::Ok();
        }
        SONAVEL_ASSIGN_OR_RETURN(std::string s, json::ReadString(el));
        list.push_back(std::move(s));
        return base::Ok();
      });
  if (present) out = std::move(list);
}

}  // namespace sonavel::discoverfeed
