// The provider-module path: the cover providers can hand their requests to
// the sandboxed artwork role module, which makes the same service requests
// through the plugin network broker. When no module can take a request the
// provider silently uses its own HTTP path; every answer passes the same
// address, form and similarity checks as the HTTP path's.
//
// Request documents are compact JSON objects of texts, members in the
// order "op", "artist", "title", "id":
//   {"op":"itunes.search","artist":"…","title":"…"}
//   {"op":"itunes.lookup","id":"123"}
//   {"op":"mb.query","artist":"…","title":"…"}
//   {"op":"proxy.match","artist":"…","title":"…"}
//
// Thread safety: the functions hold no locks; `Remote::Invoke` may be called
// from several tasks at once.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "artwork/errors.h"
#include "base/context.h"
#include "base/error.h"

namespace sonavel::artwork {

// Implemented by the plugin sandbox's role invoker.
class Remote {
 public:
  virtual ~Remote() = default;
  // The module's answer bytes. Errors: ErrProviderUnavailable (bare or
  // wrapped) when no module can take the request; anything else is the
  // module's failure.
  virtual base::Result<std::string> Invoke(const base::Context& ctx, std::string_view request) = 0;
};

// The module's answer, read strictly: only these members (names of any
// case), "code" an integer or null, no second value after the object.
struct remoteAnswer {
  std::string status;  // "found", "not_found", "http", "error", "bad_response"
  std::optional<int64_t> code;
  std::string errorCode;
  std::string trackId;
  std::string artist, title, album;
  std::string artworkURL, fallbackURL, storeURL;
  std::string confidence;
  std::vector<std::string> releases, credits;
  std::string normArtist, normTitle;
};

using RemoteRequest = std::map<std::string, std::string>;

// The outcome of offering a request to the module: not handled (use the
// HTTP path), or handled with an answer or a failure.
struct Invocation {
  bool handled = false;
  remoteAnswer answer;
  base::Error err;
};

// Offers `req` when there is a module and the request fits its budget.
Invocation invokeRemote(const base::Context& ctx, Remote* remote, const RemoteRequest& req);
// The module's request budget: texts valid UTF-8 without control
// characters; an iTunes search term of at most 256 bytes; proxy names of 1
// to 256 bytes each; a MusicBrainz query text of 1 to 256 bytes.
bool brokerFits(const RemoteRequest& req);
// The request's bytes (see above; other keys: sorted members).
std::string orderedRequest(const RemoteRequest& req);
// Errors: ErrProviderResultRejected ("…: <decoder's message>").
base::Result<remoteAnswer> decodeAnswer(std::string_view bytes);

// The provider-independent reading of an answer's status: none for "found"
// and "not_found". `rateLimit` tells a rate-limit status and starts the
// provider's cool-down when it returns true.
base::Error answerFailure(const remoteAnswer& a, const std::function<bool(int)>& rateLimit);
// A decimal integer written canonically (writing it back gives the same
// text: no plus sign, no leading zeros, no blanks); nothing otherwise.
std::optional<int64_t> canonicalInt(std::string_view text);
// canonicalInt of at least 1.
std::optional<int64_t> canonicalID(std::string_view text);
// A decimal number as a module writes a confidence: an optional sign, digits
// with an optional fraction and exponent; nothing for anything else: blanks,
// "nan", "inf", "infinity" and numbers too large for a double included.
std::optional<double> decimalNumber(std::string_view text);

}  // namespace sonavel::artwork
