/*
 * Builds a D-Bus introspection document by appending to one string, from the root node inwards to
 * interfaces, members and arguments. Names, types and access words from the caller are written
 * through Attr, which quotes and escapes them, but they are not checked for being valid D-Bus.
 */
#include "base/dbus/introspect.h"

#include <string_view>

namespace sonavel::base::dbus {
namespace {

// Returns the value with its surrounding double quotes, so callers write just the equals sign. For
// example, a&b becomes "a&amp;b". An apostrophe may stay as it is, because the value stands in
// double quotes.
std::string Attr(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      default:
        out += c;
    }
  }
  out += '"';
  return out;
}

// An empty name or direction leaves the attribute out; the type is written even when empty.
void AppendArgs(std::string& out, const std::vector<IntrospectArg>& args) {
  for (const auto& a : args) {
    out += "   <arg";
    if (!a.name.empty()) out += " name=" + Attr(a.name);
    out += " type=" + Attr(a.type);
    if (!a.direction.empty()) out += " direction=" + Attr(a.direction);
    out += "/>\n";
  }
}

void AppendInterface(std::string& out, const IntrospectInterface& i) {
  out += " <interface name=" + Attr(i.name) + ">\n";
  for (const auto& m : i.methods) {
    out += "  <method name=" + Attr(m.name) + ">\n";
    AppendArgs(out, m.args);
    out += "  </method>\n";
  }
  for (const auto& s : i.signals) {
    out += "  <signal name=" + Attr(s.name) + ">\n";
    AppendArgs(out, s.args);
    out += "  </signal>\n";
  }
  for (const auto& p : i.properties) {
    // The tag is left open here, since the annotations decide whether it closes itself or gets a
    // body.
    out +=
        "  <property name=" + Attr(p.name) + " type=" + Attr(p.type) + " access=" + Attr(p.access);
    if (p.annotations.empty()) {
      out += "/>\n";
      continue;
    }
    out += ">\n";
    for (const auto& a : p.annotations) {
      out += "   <annotation name=" + Attr(a.name) + " value=" + Attr(a.value) + "/>\n";
    }
    out += "  </property>\n";
  }
  out += " </interface>\n";
}

}  // namespace

IntrospectInterface IntrospectableInterface() {
  return {.name = "org.freedesktop.DBus.Introspectable",
          .methods = {{.name = "Introspect", .args = {{"xml_data", "s", "out"}}}}};
}

// The signal's arguments have an empty direction, so AppendArgs writes none for them. The short
// brace lists fill name, type and direction in the order IntrospectArg declares them.
IntrospectInterface PropertiesInterface() {
  return {.name = "org.freedesktop.DBus.Properties",
          .methods =
              {
                  {.name = "Get",
                   .args = {{"interface_name", "s", "in"},
                            {"property_name", "s", "in"},
                            {"value", "v", "out"}}},
                  {.name = "GetAll",
                   .args = {{"interface_name", "s", "in"}, {"properties", "a{sv}", "out"}}},
                  {.name = "Set",
                   .args = {{"interface_name", "s", "in"},
                            {"property_name", "s", "in"},
                            {"value", "v", "in"}}},
              },
          .signals = {{.name = "PropertiesChanged",
                       .args = {{"interface_name", "s", ""},
                                {"changed_properties", "a{sv}", ""},
                                {"invalidated_properties", "as", ""}}}}};
}

// Both lists may be empty, which leaves a root node with no content. Child names are written as
// given, so the caller passes them relative to this object's path.
std::string IntrospectXML(const std::vector<IntrospectInterface>& interfaces,
                          const std::vector<std::string>& children) {
  std::string out =
      "<!DOCTYPE node PUBLIC \"-//freedesktop//DTD D-BUS Object Introspection 1.0//EN\"\n"
      " \"http://www.freedesktop.org/standards/dbus/1.0/introspect.dtd\">\n<node>\n";
  for (const auto& i : interfaces) AppendInterface(out, i);
  for (const auto& c : children) out += " <node name=" + Attr(c) + "/>\n";
  out += "</node>\n";
  return out;
}

}  // namespace sonavel::base::dbus
