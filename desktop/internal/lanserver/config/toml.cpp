// Decoding with toml++; only this file sees the reader.
#include <sstream>

#include <fmt/format.h>
#include <toml++/toml.h>

#include "lanserver/config/config.h"

namespace sonavel::lanserver::config {
namespace {

template <class T>
std::string Written(const T& v) {
  std::ostringstream s;
  s << v;
  return s.str();
}

// Convert and ConvertTable call each other, so nested tables and arrays are turned over depth
// first. This declaration lets the table half come first.
Value Convert(const toml::node& n);

Table ConvertTable(const toml::table& t) {
  Table out;
  out.reserve(t.size());
  for (const auto& [k, v] : t) out.emplace_back(std::string(k.str()), Convert(v));
  return out;
}

Value Convert(const toml::node& n) {
  switch (n.type()) {
    // toml++'s as_ accessors return null when the type differs. Each dereference here relies on
    // its case label having matched n.type().
    case toml::node_type::string:
      return Value{n.as_string()->get()};
    case toml::node_type::integer:
      return Value{n.as_integer()->get()};
    case toml::node_type::floating_point:
      return Value{n.as_floating_point()->get()};
    case toml::node_type::boolean:
      return Value{n.as_boolean()->get()};
    case toml::node_type::date:
      // Dates, times and date-times all become a DateTime holding the text that toml++ streams for
      // them, so a plain date carries no time part.
      return Value{DateTime{Written(n.as_date()->get())}};
    case toml::node_type::time:
      return Value{DateTime{Written(n.as_time()->get())}};
    case toml::node_type::date_time:
      return Value{DateTime{Written(n.as_date_time()->get())}};
    case toml::node_type::array: {
      Array a;
      for (const toml::node& item : *n.as_array()) a.push_back(Convert(item));
      return Value{std::move(a)};
    }
    case toml::node_type::table:
      return Value{ConvertTable(*n.as_table())};
    case toml::node_type::none:
      break;
  }
  // Reached only for a node without a type, which becomes an empty string.
  return Value{std::string()};
}

}  // namespace

namespace {

base::Result<Table> decode(std::string_view text) {
  toml::table doc;
  try {
    doc = toml::parse(text);
  } catch (const toml::parse_error& e) {
    // toml++ counts lines from 1, so 0 means no position is known and the message leaves the
    // number out.
    auto line = e.source().begin.line;
    if (line > 0) {
      return base::Error::Of(Error{"", fmt::format("TOML syntax error at line {}", line)});
    }
    return base::Error::Of(Error{"", "TOML syntax error"});
  }
  return ConvertTable(doc);
}

}  // namespace

base::Result<Config> Parse(std::string_view text) {
  SONAVEL_ASSIGN_OR_RETURN(Table doc, decode(text));
  return Validate(doc);
}

// Shares decode with Parse, so syntax errors read the same in both; only the validator differs.
base::Result<Config> ParseDraft(std::string_view text) {
  SONAVEL_ASSIGN_OR_RETURN(Table doc, decode(text));
  return ValidateDraft(doc);
}

}  // namespace sonavel::lanserver::config
