// A network endpoint that a plugin package declares in its manifest, exactly
// as the grants carry it and the broker executes it: one HTTPS origin, a path
// template, the GET method, the query parameters it may send and the kind of
// answer it expects.
//
//   pluginbroker::Endpoint e{.ID = "search",
//                            .Origin = "https://api.example.org",
//                            .Path = "/v1/search/{term}",
//                            .Method = "GET",
//                            .Query = {{"limit", pluginbroker::kParamInteger}},
//                            .Response = pluginbroker::kResponseJSON};
//
// The records are plain values: nothing here checks them. The manifest
// decoder of the package reader admits only well-formed declarations, and the
// broker checks every request against them.
//
// Thread safety: values; copy freely between threads.
#pragma once

#include <compare>
#include <string>
#include <string_view>
#include <vector>

namespace sonavel::pluginbroker {

// The type of a query parameter's value.
using ParamType = std::string;
inline constexpr std::string_view kParamString = "string";
inline constexpr std::string_view kParamInteger = "integer";
inline constexpr std::string_view kParamCountry = "country";
inline constexpr std::string_view kParamLanguage = "language";

// What the endpoint answers; empty counts as "json".
using ResponseKind = std::string;
inline constexpr std::string_view kResponseJSON = "json";
inline constexpr std::string_view kResponseText = "text";

// One allowed query parameter.
struct QueryParam {
  std::string Key;
  ParamType Type;
  bool operator==(const QueryParam&) const = default;
};

struct Endpoint {
  std::string ID;      // unique within the manifest
  std::string Origin;  // "https://" + host name
  std::string Path;    // one to eight segments; "{name}" is a placeholder
  std::string Method;  // "GET"
  std::vector<QueryParam> Query;
  ResponseKind Response;
  bool operator==(const Endpoint&) const = default;
};

// Whose requests the broker runs: the same pair as the authority's principal.
struct Principal {
  std::string PublisherKeyID;
  std::string PackageID;
  auto operator<=>(const Principal&) const = default;
};

}  // namespace sonavel::pluginbroker
