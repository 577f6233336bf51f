// The two rules of a server found through DNS SRV: offline, it is reached
// only at a local address; and the access token goes only to a connection
// that landed on a local peer, the request being sent again without it
// otherwise.
//
// Dial operations are the dial hooks of base/http: `SRVOfflineDial` is a
// resolve hook (offline: only the local addresses of a name, in order) with
// a Control that refuses any other address before connecting;
// `localPeerDial` is a Control that refuses a non-local peer with
// ErrPeerNotLocal before connecting, so nothing of a request is sent.
//
// Everything here holds only what it was built with; any thread.
#pragma once

#include <memory>

#include "base/context.h"
#include "base/http/transport.h"
#include "lanclient/client.h"

namespace sonavel::lanclient {

// The network gate's LocalIP.
bool srvLocalIP(const base::netaddr::Addr& ip);

// Around `next` (its dialer and resolver): the gate's Check first; with the
// gate offline, an IP literal host passes only when `local` accepts it, a
// name is looked up with `lookup` and only its local addresses are dialled,
// in order. No local address: netgate::ErrOffline. Empty `local` and
// `lookup`: srvLocalIP and the system resolver.
DialHooks SRVOfflineDial(DialHooks next, PeerLocalFunc local, LookupIPFunc lookup);

inline const base::ErrorId ErrLocalNoAnswer{"lanclient: local address did not answer"};

// Around a transport dialling with SRVOfflineDial's hooks, which hand the
// transport only the local addresses of a name while offline; the
// transport tries each of them in turn. When none answered (the request
// failed with http::ErrDial, offline, to a host name), the failure becomes
// "lanclient: local address did not answer: " followed by the dial error,
// matching ErrLocalNoAnswer and that error.
std::shared_ptr<http::RoundTripper> srvOfflineDialErrors(std::shared_ptr<http::RoundTripper> next);

// Around `next`: a peer whose address `local` does not accept is refused
// with ErrPeerNotLocal before the connection is made.
std::shared_ptr<http::Dialer> localPeerDial(std::shared_ptr<http::Dialer> next,
                                            PeerLocalFunc local);

// Requests with an Authorization header go through `local`; when that
// fails with ErrPeerNotLocal, the request goes again through `plain`
// without the header, and the request's withheld marker is set. Others go
// through `plain`.
std::shared_ptr<http::RoundTripper> NewSRVRoundTripper(std::shared_ptr<http::RoundTripper> local,
                                                       std::shared_ptr<http::RoundTripper> plain);

// A context carrying a fresh, unset token-withheld marker.
base::Context WithWithheldMarker(const base::Context& ctx);
// Whether the marker `ctx` carries is set (false without one).
bool TokenWithheld(const base::Context& ctx);

// A 401 to a request sent again without the token: reads as the API error
// followed by " (token not sent)", matches ErrTokenWithheld and unwraps to
// the APIError (and its fixed errors).
struct withheldError {
  APIError api;
  std::string Text() const { return api.Text() + " (token not sent)"; }
  base::Error Unwrap() const;
};
// `apiErr` (an Error holding an APIError) as a withheldError.
base::Error WithheldError(const base::Error& apiErr);

}  // namespace sonavel::lanclient
