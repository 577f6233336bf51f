// Connection files: everything another desktop needs to reach one LAN music
// server, as a small strict JSON document ("<name>.sonavel-lan").
//
//   SONAVEL_ASSIGN_OR_RETURN(std::string bytes, lanclient::EncodeConnection(conn, true));
//   SONAVEL_ASSIGN_OR_RETURN(lanclient::Connection back, lanclient::ParseConnection(bytes));
//
// Errors: ErrInvalidConnection as "lanclient: connection file not valid:
// <word>", the word naming the first rule that failed ("size", "structure",
// "schema_version", "kind", "server", "server_name", "server_id",
// "allow_http", "tls_fingerprint", "access_token", "server needs allow_http",
// "tls_fingerprint with http", "https needs tls_fingerprint", "encode").
//
// Pure; any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/netaddr/netaddr.h"
#include "lanclient/token.h"

namespace sonavel::lanclient {

inline const base::ErrorId ErrInvalidConnection{"lanclient: connection file not valid"};

struct Connection {
  std::string ServerName;
  std::string ServerID;
  std::string Server;
  bool AllowHTTP = false;
  std::string TLSFingerprint;
  Token AccessToken;
  bool HasToken() const { return !AccessToken.IsZero(); }
};

base::Result<Connection> ParseConnection(std::string_view data);
// Two-space indentation and a final line break with `indent`, else one
// compact line. The bytes carry the token in the clear.
base::Result<std::string> EncodeConnection(const Connection& c, bool indent);
// The cleaned name followed by ".sonavel-lan".
std::string ConnectionFileName(std::string_view serverName);
// A cleaned display name, or "" when the text cannot be one.
std::string ConnectionName(std::string_view text);

// An interface address: a network or a plain address.
struct InterfaceAddr {
  base::netaddr::Addr ip;
  int bits = -1;  // -1: a plain address
};
struct ServerHostList {
  std::vector<std::string> hosts;
  std::string port;
};
// The host names or addresses, and the port, under which other machines
// reach this machine's server listening on `listen`.
ServerHostList ServerHosts(std::string_view listen, const std::vector<InterfaceAddr>& addrs);

// The server-name rule shared with the policy: valid UTF-8, 1 to 64 code
// points, none of them a control or invisible format character.
bool validServerName(std::string_view name);

}  // namespace sonavel::lanclient
