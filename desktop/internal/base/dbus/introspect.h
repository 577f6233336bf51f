// Introspection documents (org.freedesktop.DBus.Introspectable) for objects
// served by a raw handler, which the bus library does not describe itself.
//
//   std::string xml = dbus::IntrospectXML({
//       dbus::IntrospectableInterface(), dbus::PropertiesInterface(),
//       {.name = "org.example.Player",
//        .methods = {{.name = "Seek", .args = {{"Offset", "x", "in"}}}},
//        .properties = {{.name = "Rate", .type = "d", .access = "read"}}}});
//
// Interfaces, members and arguments appear in the order given. Pure
// functions, any thread.
#pragma once

#include <string>
#include <vector>

namespace sonavel::base::dbus {

struct IntrospectArg {
  std::string name;
  std::string type;
  std::string direction;  // "in", "out"; empty for signal arguments
};

struct IntrospectAnnotation {
  std::string name;
  std::string value;
};

struct IntrospectMethod {
  std::string name;
  std::vector<IntrospectArg> args;
};

struct IntrospectSignal {
  std::string name;
  std::vector<IntrospectArg> args;
};

struct IntrospectProperty {
  std::string name;
  std::string type;
  std::string access;  // "read", "write", "readwrite"
  std::vector<IntrospectAnnotation> annotations;
};

struct IntrospectInterface {
  std::string name;
  std::vector<IntrospectMethod> methods;
  std::vector<IntrospectSignal> signals;
  std::vector<IntrospectProperty> properties;
};

// The standard interfaces every D-Bus peer offers.
IntrospectInterface IntrospectableInterface();
IntrospectInterface PropertiesInterface();

// The document: the doctype, one <node> with the interfaces, then one
// <node name="…"/> per child.
std::string IntrospectXML(const std::vector<IntrospectInterface>& interfaces,
                          const std::vector<std::string>& children = {});

}  // namespace sonavel::base::dbus
