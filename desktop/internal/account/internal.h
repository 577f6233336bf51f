// Helpers shared by the client's files; not part of the component's API.
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "account/client.h"
#include "base/json/decode.h"
#include "base/json/scan.h"

namespace sonavel::account::internal {

// The largest answer body accepted; one byte more is read to tell.
inline constexpr size_t kMaxAnswer = 65536;

// The service's answers are read as Go's decoder reads them: duplicates
// allowed (the last one wins), invalid UTF-8 decoded as U+FFFD, unknown
// members ignored, names matched regardless of letter case, null as absent.
base::Result<base::json::Document> ParseLenient(std::string_view body);
base::json::ReadOptions LenientRead();

// A parsed answer whose bytes are wiped when it goes away, for answers that
// carry tokens.
class WipedDocument {
 public:
  explicit WipedDocument(base::json::Document doc) : doc_(std::move(doc)) {}
  ~WipedDocument() { doc_.Wipe(); }
  WipedDocument(const WipedDocument&) = delete;
  WipedDocument& operator=(const WipedDocument&) = delete;
  base::json::Value Root() const noexcept { return doc_.Root(); }

 private:
  base::json::Document doc_;
};

// Reads the time member `name` into `out`: absent or null leaves the epoch;
// a string must be an RFC 3339 time; anything else fails the reader.
void ReadTime(base::json::ObjectReader& r, std::string_view name, base::WallTime& out);

// The token answer. `codeRequired`: the account code must match
// codePattern; else a missing or malformed code becomes "".
base::Result<Tokens> parseTokens(std::string_view body, bool codeRequired);

// The body of a refusal: its code and retryAfterSeconds, as far as they
// decode.
struct RefusalBody {
  std::string code;
  int64_t retryAfterSeconds = 0;
};
RefusalBody ReadRefusalBody(std::string_view body);

// The account error of an unexpected status. `body` is the answer's body,
// or nothing when it was longer than kMaxAnswer.
base::Error refusal(int status, std::string_view retryAfterHeader,
                    std::optional<std::string_view> body);

// A valid JSON value (for the raw "attributes" of Verify and RedeemLink).
bool ValidJSON(std::string_view raw);

// A JSON object of string members (Go's encoding of a map: sorted keys,
// HTML-safe escaping).
std::string JSONObject(const std::map<std::string, std::string>& members);

// The request body of Verify and RedeemLink: string members, "deviceLabel"
// cut (only when not empty), "attributes" embedded as the JSON value it is
// (only when not empty). Errors: KindBadRequest for attributes that are not
// JSON.
base::Result<std::string> BodyWithDevice(std::map<std::string, std::string> members,
                                         std::string_view label, std::string_view attributes);

// The PIN answer: both numbers above 0, else KindBadResponse.
base::Result<PinAccepted> parsePin(std::string_view body);

// Runs `decode` over an answer and wipes the answer's bytes afterwards.
template <class F>
auto Decoded(std::string&& body, F decode) -> decltype(decode(std::string_view())) {
  auto out = decode(std::string_view(body));
  base::SecureWipe(body);
  return out;
}

}  // namespace sonavel::account::internal

namespace sonavel::account {

// One request of the client.
struct Client::Req {
  std::string_view method;
  std::string path;                      // below the base's path
  std::optional<std::string_view> body;  // JSON; nothing: no body
  std::string_view bearer;               // empty: no Authorization
  int expect = 200;                      // the status that answers it
};

}  // namespace sonavel::account
