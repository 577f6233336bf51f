/*
 * Writes a Value back as JSON text: the first binding set, in the order bind, token, event,
 * becomes a one-member object; otherwise Any::JSON writes the literal, recursing into array
 * elements where needed.
 */
#include "skin/model.h"

#include "base/json/number.h"
#include "base/json/write.h"

namespace sonavel::skin {

namespace json = base::json;

std::string Any::JSON() const {
  switch (kind) {
    case Kind::kAbsent:
    case Kind::kNull:
      return "null";
    case Kind::kBool:
      return Bool ? "true" : "false";
    case Kind::kNumber:
      return Text;
    case Kind::kReal: {
      auto t = json::FormatDouble(Real);
      // A double that cannot be formatted is written as null, which is still a JSON value.
      return t ? *t : "null";
    }
    case Kind::kString:
      return json::Quote(Text, json::Escaping::kStandard);
    case Kind::kArray:
      // Raw text wins over the elements, which keeps an array's spelling as written; only an array
      // without it is joined from Items.
      if (!Text.empty() || Items.empty()) return Text.empty() ? "[]" : Text;
      {
        std::string out = "[";
        for (size_t i = 0; i < Items.size(); ++i) {
          if (i) out += ",";
          out += Items[i].JSON();
        }
        return out + "]";
      }
    case Kind::kObject:
      return Text.empty() ? "{}" : Text;
  }
  return "null";
}

std::string WriteValue(const Value& v) {
  auto binding = [](std::string_view name, std::string_view text) {
    return "{\"" + std::string(name) + "\":" + json::Quote(text, json::Escaping::kStandard) + "}";
  };
  if (!v.Bind.empty()) return binding("bind", v.Bind);
  if (!v.Token.empty()) return binding("token", v.Token);
  if (!v.Event.empty()) return binding("event", v.Event);
  return v.Literal.JSON();
}

}  // namespace sonavel::skin
