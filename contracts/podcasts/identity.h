// Show and episode identity: keys that anyone holding a feed can compute
// again, byte for byte, on the device and on the product's services.
//
//   SONAVEL_ASSIGN_OR_RETURN(std::string show, podcasts::ShowKey(guidText, feedURL));
//   SONAVEL_ASSIGN_OR_RETURN(std::string ep, podcasts::EpisodeKey(show, guid, enclosure));
//   if (podcasts::ShowKeyForm(key) == "hash") lookup(podcasts::DerivedKey(feedURL));
//
// Forms:
//   show key "guid"  the feed's own Podcast Index guid, lower-case 8-4-4-4-12
//                    hex, never the nil UUID;
//   show key "hash"  64 lower-case hex digits: SHA-256 of the canonical feed
//                    address (NormalizeFeedURL);
//   episode key      SHA-256 hex of show key + "\n" + "g:" + guid, or
//                    + "e:" + enclosure address when there is no guid;
//   derived key      the UUIDv5 a Podcast Index feed would carry as its guid;
//   update prefix    11 URL-safe base64 characters of the first 8 bytes of
//                    SHA-256(show key).
//
// Every refusal is the one error ErrInvalidIdentity, except ShowKeyForm and
// DerivedKey, which answer "nothing" instead. Pure functions, safe from any
// thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace sonavel::base::regex {
class Regex;
}

namespace sonavel::contracts::podcasts {

inline const base::ErrorId ErrInvalidIdentity{"podcasts: invalid identity input"};

// The canonical form of a feed address: "https://", the user part as given,
// the lower-cased host, a port other than 80 and 443, the path without
// trailing "/", and the query when not empty; the fragment dropped. Only
// http and https, only printable ASCII (0x21-0x7E) after trimming space, tab,
// CR, LF, FF and VT, at most 2,048 bytes. Errors: ErrInvalidIdentity.
base::Result<std::string> NormalizeFeedURL(std::string_view feedURL);

// The guid (trimmed of Unicode white space) lower-cased when it is a UUID of
// either letter case other than the nil UUID; otherwise the hash of the
// canonical feed address. Errors: ErrInvalidIdentity from NormalizeFeedURL.
base::Result<std::string> ShowKey(std::string_view podcastGUID, std::string_view feedURL);

// "guid" or "hash" for a show key exactly in one of the two forms (no
// trimming, no case folding); "" for anything else.
std::string_view ShowKeyForm(std::string_view key);

// The episode key from the trimmed guid, else from the trimmed enclosure
// address (used unchanged, not normalised). Errors: ErrInvalidIdentity when
// the show key has no valid form or both sources are empty.
base::Result<std::string> EpisodeKey(std::string_view showKey, std::string_view guid,
                                     std::string_view enclosureURL);

// The Podcast Index identifier of a feed address: UUIDv5 under the namespace
// ead4c236-bf58-58c6-a2c6-a6b28d128cb6 of the address without "https://" or
// "http://" (any case) and without trailing "/". Nothing when that leaves
// nothing.
std::optional<std::string> DerivedKey(std::string_view feedURL);

// The update prefix of a show key. Errors: ErrInvalidIdentity for a text
// that is no show key.
base::Result<std::string> UpdatePrefix(std::string_view showKey);

// The test for an update prefix: exactly 11 of A-Z, a-z, 0-9, "_" and "-".
const base::regex::Regex& UpdatePrefixPattern();

// The 64 lower-case hex digits of the SHA-256 of `text`.
std::string hashHex(std::string_view text);

}  // namespace sonavel::contracts::podcasts
