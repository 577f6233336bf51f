// The library store's fixed errors. Callers test them by identity
// (`base::Is(err, library::ErrReadOnly)`), through any wrapping; each text is
// the error's message exactly.
#pragma once

#include "base/error.h"

namespace sonavel::library {

// ---- Opening, migrating and partitions ----

// Every write of a store that is read-only or closed; wrapped as
// "library: read-only mode: <reason>" or "library: read-only mode: closed".
inline const base::ErrorId ErrReadOnly{"library: read-only mode"};
// A file that fails the health probe (not a database, quick_check not "ok").
inline const base::ErrorId ErrNotHealthy{"library: the file is not a healthy library database"};
// A file whose schema version is above the newest this program knows.
inline const base::ErrorId ErrNewerSchema{"library: the file is from a newer app version"};
// A failed backup or migration step; the file stays at its old version.
inline const base::ErrorId ErrMigrationFailed{"library: migration failed"};
// A partition owned by someone else, an identifier that is not an account
// identifier, or a partition switch that cannot happen.
inline const base::ErrorId ErrPartitionMismatch{"library: partition ownership mismatch"};
// An account partition with a lock marker.
inline const base::ErrorId ErrPartitionLocked{"library: account partition is locked"};

// ---- Settings ----

inline const base::ErrorId ErrSettingKey{"library: invalid setting key"};
// One identity for every refused value (too long, or the wrong form).
inline const base::ErrorId ErrSettingValue{"library: setting value too long"};

// ---- Stream addresses ----

inline const base::ErrorId ErrURLTooLong{"library: URL is longer than 2048 bytes"};
inline const base::ErrorId ErrURLInvalid{"library: the URL is not a valid http or https URL"};
inline const base::ErrorId ErrURLWhiteSpace{"library: the URL has white space"};
inline const base::ErrorId ErrURLSecret{
    "library: the URL holds a secret; keep credentials in the system credential store"};

// ---- Favorites and custom stations ----

inline const base::ErrorId ErrNotFavorite{"library: the station is not a favorite"};
inline const base::ErrorId ErrBadStationID{"library: bad station ID"};
inline const base::ErrorId ErrNameCharacter{
    "library: favorite name has a character that is not allowed"};
inline const base::ErrorId ErrNameTooLong{"library: favorite name is too long"};
inline const base::ErrorId ErrStationNameEmpty{"library: station name is empty"};
inline const base::ErrorId ErrDescriptionTooLong{
    "library: description is longer than 2000 characters"};
inline const base::ErrorId ErrBadCustomStationID{"library: bad custom station ID"};
inline const base::ErrorId ErrNoSuchCustomStation{"library: no such custom station"};
inline const base::ErrorId ErrInvalidLocalFavorite{"library: invalid local favorite"};
// Bad order keys found while giving keys to local-file favorites in a migration.
inline const base::ErrorId ErrBadBackfillKey{"library: internal error: bad backfill key"};

// ---- Overrides, presets ----

inline const base::ErrorId ErrOverrideNoStation{"library: override needs a station ID"};
inline const base::ErrorId ErrOverrideNameTooLong{
    "library: custom name is longer than 200 characters"};
inline const base::ErrorId ErrBadGenreID{"library: bad genre ID"};
inline const base::ErrorId ErrBadEQPresetID{"library: bad EQ preset ID"};
inline const base::ErrorId ErrBadQuality{"library: bad quality preference"};
inline const base::ErrorId ErrPresetName{"library: preset name must have 1 to 200 characters"};
inline const base::ErrorId ErrPreampRange{"library: preamp must be within 12 dB"};
inline const base::ErrorId ErrGainRange{"library: band gain must be within 12 dB"};
inline const base::ErrorId ErrNoSuchPreset{"library: no such preset"};

// ---- Plugin records ----

inline const base::ErrorId ErrPluginRecordConflict{"library: plugin record conflict"};
inline const base::ErrorId ErrPluginRecordNotFound{"library: plugin record not found"};
inline const base::ErrorId ErrPluginStateRevision{"library: plugin state revision differs"};
inline const base::ErrorId ErrInvalidPluginGrant{"library: invalid plugin grant"};
// Always wrapped: "...: value size", "...: key count", "...: total size".
inline const base::ErrorId ErrPluginStateLimit{"library: plugin state limit"};

// ---- LAN stars ----

inline const base::ErrorId ErrInvalidLANStar{"library: invalid LAN star"};

// ---- Account-sync routing ----

// A routed write whose session is no longer the partition's active one.
inline const base::ErrorId ErrStaleSession{"library: stale synchronization session"};
// A routed write while a session is attached but no ledger is installed:
// refused rather than written locally without its intent.
inline const base::ErrorId ErrNoLedger{"library: no synchronization ledger"};

// ---- Account-sync ledger (sync.h) ----

// A favorite write for a station that is neither a catalog ("st") nor a
// custom ("cs") station.
inline const base::ErrorId ErrInvalidStationID{"library: invalid station ID"};
// A move of such a station, or of a favorite before itself.
inline const base::ErrorId ErrInvalidMove{"library: invalid move"};
// Every refusal of a server record, a device last station or a stream epoch
// of a snapshot; it carries no detail.
inline const base::ErrorId ErrInvalidRecord{"library: invalid record"};
// A server record of a kind the program does not know.
inline const base::ErrorId ErrUnknownRecordKind{"library: unknown record kind"};
// A push answer whose status is neither "applied" nor "conflict".
inline const base::ErrorId ErrUnknownPushStatus{"library: unknown push status"};
// A push answer whose record names another record than its operation.
inline const base::ErrorId ErrResultMismatch{"library: result record does not match operation"};
// A stored operation whose record identifier names no record kind.
inline const base::ErrorId ErrUnknownOperationRecord{"library: unknown record of an operation"};
// A push body that the contract refuses as a whole.
inline const base::ErrorId ErrInvalidPushEnvelope{"library: invalid push envelope"};
inline const base::ErrorId ErrInvalidRecoveryEntry{"library: invalid recovery entry"};
inline const base::ErrorId ErrRecoveryNotReapplicable{"library: recovery kind cannot be reapplied"};
inline const base::ErrorId ErrInvalidSavedTrackID{"library: invalid saved track ID"};
inline const base::ErrorId ErrTrackNeedsTitle{"library: a saved track needs a title"};
inline const base::ErrorId ErrInvalidCustomStationID{"library: invalid custom station ID"};
// What a PodcastPort returns for a record the podcast library cannot take;
// the ledger counts it as done.
inline const base::ErrorId ErrPodcastRecordSkipped{"library: podcast record skipped"};
// "library: invalid stream epoch" is made afresh for each refusal (no
// identity): callers do not test it.

// ---- Guest claims and statistics (sync.h) ----

// Another account took the guest library already; the host then asks for
// the listening history alone.
inline const base::ErrorId ErrGuestClaimed{"library: guest partition already claimed"};
// A guest import before the partition's first complete pull.
inline const base::ErrorId ErrInitialPullIncomplete{"library: initial pull is not complete"};
// A statistics component with a negative or overflowing value, a total below
// a sum, a bad day or segment, or a stored body that does not decode.
inline const base::ErrorId ErrInvalidStatsComponent{"library: invalid statistics component"};
// More than 1000 entries or a body over 65536 bytes: the caller moves on to
// the day's next segment.
inline const base::ErrorId ErrStatsSegmentFull{
    "library: statistics segment is full; start the next segment"};
// A total or an entry below what is stored: counters only grow.
inline const base::ErrorId ErrStatsComponentOlder{
    "library: statistics component is older than the stored value"};
inline const base::ErrorId ErrStatsSourceFrozen{"library: statistics source is frozen"};

// ---- Export ----

// Wrapped around the Failure of the export's self-check.
inline const base::ErrorId ErrExportSelfCheck{"library: export does not pass its own checks"};

}  // namespace sonavel::library
