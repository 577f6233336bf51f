// The account-sync service's answers, decoded: a pull page, a push answer,
// a snapshot manifest and its pages.
//
//   SONAVEL_ASSIGN_OR_RETURN(accountsync::Page p, accountsync::DecodePull(body, "desktop"));
//   SONAVEL_ASSIGN_OR_RETURN(auto page, accountsync::CheckPage(0, bytes, "desktop", manifest));
//
// Everything the service sends is distrusted: a document that breaks any
// rule is refused as a whole, with one error per document type
// (ErrInvalidPull, ErrInvalidPush, ErrInvalidSnapshot), and nothing of it is
// returned. Documents are read leniently (unknown members ignored, member
// names matched regardless of letter case) after their size, UTF-8 and
// duplicate members were checked.
//
// Thread safety: pure functions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "accountsync/errors.h"
#include "base/error.h"
#include "library/sync.h"

namespace sonavel::accountsync {

using library::PushResult;
using library::SyncFavorite;
using library::SyncRecord;

// One pull answer.
struct Page {
  std::vector<SyncFavorite> Events;  // favorite changes, in order
  std::vector<SyncRecord> Records;   // every other change, in order
  std::string NextCursor;
  bool HasMore = false;
  std::string StreamEpoch;  // empty: none given
};

struct Rejection {
  std::string OperationID;
  std::string Code;
  bool operator==(const Rejection&) const = default;
};

struct PushResponse {
  std::string StreamEpoch;
  bool Incomplete = false;
  std::optional<Error> Err;  // the answer's own error
  std::vector<PushResult> Results;
  std::vector<Rejection> Rejected;
};

struct ManifestPage {
  int64_t Page = 0;
  std::string SHA256;  // 64 lower-case hex digits
  int64_t Bytes = 0;
  bool operator==(const ManifestPage&) const = default;
};

struct Manifest {
  std::string SnapshotID;
  std::string StreamEpoch;
  std::string Upper;
  int64_t PageCount = 0;
  std::vector<ManifestPage> Pages;
  std::string NextCursor;  // may be empty
  bool operator==(const Manifest&) const = default;
};

struct SnapshotPageData {
  std::string SnapshotID;
  int64_t Page = 0;
  std::string Upper;
  std::vector<SyncFavorite> Favorites;
  std::vector<SyncRecord> Records;
};

// Size limits of the documents.
inline constexpr size_t kMaxDocument = 1 << 20;   // pull, push, manifest
inline constexpr size_t kMaxPageBytes = 1 << 18;  // one snapshot page

base::Result<Page> DecodePull(std::string_view body, std::string_view family);
base::Result<PushResponse> DecodePush(std::string_view body, std::string_view family);
base::Result<Manifest> DecodeManifest(std::string_view body, std::string_view family);
base::Result<SnapshotPageData> DecodeSnapshotPage(std::string_view body, std::string_view family);
// The downloaded page `index` checked against its manifest entry (size,
// SHA-256, snapshot, page number and upper sequence); ErrInvalidSnapshot.
base::Result<SnapshotPageData> CheckPage(int64_t index, std::string_view body,
                                         std::string_view family, const Manifest& m);

// ---- shared routines, offered for tests ----

// A sequence number ("0" only when allowed): `^(0|[1-9][0-9]{0,18})$`
// fitting a signed 64-bit integer. nullopt when not valid.
std::optional<int64_t> parseSeq(std::string_view text, bool allowZero);
// True when any object at any depth repeats a member name (compared after
// unescaping), or the body is not well-formed JSON.
bool hasDuplicateMembers(std::string_view body);
// One server item as the ledger takes it. Errors: ErrUnknownKind for a kind
// the ledger does not know; "bad favorite", "tombstone with record", "bad
// favorite record", "bad favorite name"; the ledger's record check errors.
using Item = std::variant<SyncFavorite, SyncRecord>;
base::Result<Item> decodeItem(std::string_view family, std::string_view ns, std::string_view kind,
                              std::string_view key, int64_t version, bool deleted,
                              std::string_view record);

// Fixed patterns of the component.
bool validPositionKey(std::string_view s) noexcept;  // ^[0-9A-Za-z]{1,64}$
bool validSnapshotID(std::string_view s) noexcept;   // ^[A-Za-z0-9_-]{22}$
bool validDigest(std::string_view s) noexcept;       // ^[0-9a-f]{64}$
bool validGenre(std::string_view s) noexcept;        // ^[a-z0-9][a-z0-9-]{0,63}$
bool rejectionCode(std::string_view s) noexcept;
bool pushErrorCode(std::string_view s) noexcept;

}  // namespace sonavel::accountsync
