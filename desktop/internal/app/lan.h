// The LAN vocabulary the program shares: the records the LAN controller
// fills and the LAN screens draw (`LANView`, `LANSettings`), the command
// interfaces the screens call and the LAN controller implements, the error
// values of those commands, and what the App's LAN playback publishes
// (`LANModel`) and reads through (`LANLibrary`).
//
// Nothing here computes anything: the behaviour behind the commands is the
// LAN controller's. Records are handed over as values; nobody changes a
// published one.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "playback/lan_queue.h"
#include "playback/session.h"
#include "playback/types.h"

namespace sonavel::app {

// ---- Text types ----

using LANList = std::string;          // "artists", "albums", "folders", "channels"
using LANStarKind = std::string;      // "album", "track", "channel"
using LANContextKind = std::string;   // "album", "artist", "folder"; "track" for one track
using LANServerState = std::string;   // "", "ok", "unauthorized", "updating", "unavailable",
                                      // and the controller's own ("certificate", ...)
using LANPolicyState = std::string;   // "absent", "valid", "invalid"
using LANConnectError = std::string;  // "certificate", "pin-mismatch", "host-not-allowed",
                                      // "http-not-allowed", "invalid-address", "offline-block",
                                      // "unreachable", "no-server"; empty when none

// ---- Errors of the LAN commands (returned by the LAN controller) ----

inline const base::ErrorId ErrLANValueNotValid{"app: LAN setting value not valid"};
inline const base::ErrorId ErrLANSettingLocked{"app: LAN setting locked by policy"};
inline const base::ErrorId ErrLANPolicyLocksServer{"app: the policy file locks the server"};
inline const base::ErrorId ErrLANPolicyLocksToken{"app: the policy file locks the access token"};
inline const base::ErrorId ErrLANServerUnavailable{"app: LAN server mode is not available"};
inline const base::ErrorId ErrSecretStoreUnavailable{"app: secret store not available"};
inline const base::ErrorId ErrFileNotWritten{"app: file not written"};
inline const base::ErrorId ErrConnectionFileNotValid{"app: connection file not valid"};
inline const base::ErrorId ErrNoAccessTokenToExport{"app: no access token to export"};
inline const base::ErrorId ErrNoFingerprintForFile{
    "app: no certificate fingerprint for the connection file"};
inline const base::ErrorId ErrNoFingerprintToAccept{"app: no fingerprint to accept"};
inline const base::ErrorId ErrFingerprintChanged{
    "app: the fingerprint changed after the sheet showed it"};

// ---- The App's LAN playback ----

// A channel as the screens pass it. Mode "icy": one shared ICY stream;
// anything else: the server's schedule.
struct LANChannel {
  std::string ID;
  std::string Name;
  std::string Mode;
  bool operator==(const LANChannel&) const = default;
};

// The track queue a channel interrupted, to resume afterwards.
struct LANPausedQueue {
  int Count = 0;  // up next plus the context length minus the context position
  playback::QueueContextInfo Context;
  playback::TrackInfo Track;
  base::Duration Position{0};
};

// Published as a whole, never changed after publication.
struct LANModel {
  LANServerState Server;
  bool Loading = false;
  playback::QueueSnapshot Queue;
  LANPausedQueue Paused;  // all zero when none
};

// The tracks of a LAN context in their order, with its title.
struct LANContextTracks {
  std::string Title;
  std::vector<playback::TrackInfo> Tracks;
};

// The connected LAN music server, as the LAN controller adapts it. Also the
// playback ChannelSource of schedule channels (ChannelNow, OpenTrack). Its
// errors are playback source errors (playback::SourceError) with a code and,
// for the server's answers, the HTTP status; a cancellation passes unchanged.
class LANLibrary : public playback::ChannelSource {
 public:
  // The shared stream of an ICY channel and its metadata interval.
  virtual base::Result<playback::LiveBody> ChannelStream(const base::Context& ctx,
                                                         const std::string& channelID) = 0;
  // The tracks of an album, an artist or a folder.
  virtual base::Result<LANContextTracks> ContextTracks(const base::Context& ctx,
                                                       const LANContextKind& kind,
                                                       const std::string& id) = 0;
};

// ---- The library view (built by the LAN controller's browser) ----

struct LANTrust {
  std::string ServerName, Fingerprint, Address;
};
struct LANItem {
  std::string ID, Title, Sub, CoverKey;
  bool Starred = false;
  bool Gone = false;
};
struct LANListState {
  std::vector<LANItem> Items;
  bool More = false;
  bool Loading = false;
};
struct LANTrackRow {
  playback::TrackInfo Track;
  int Number = 0;
  std::string CoverKey;
  bool Starred = false;
  bool Gone = false;
  bool NeedsGStreamer = false;
};
struct LANChannelItem {
  std::string ID, Name, Mode;
  playback::TrackInfo Now;
  std::string CoverKey;
  bool Starred = false;
  bool Gone = false;
};
struct LANPageView {
  LANContextKind Kind;
  std::string ID, Title, Sub, CoverKey;
  std::vector<LANItem> Folders, Albums;
  std::vector<LANTrackRow> Tracks;
  bool More = false;
  bool Loading = false;
  bool Err = false;
};
struct LANSearchView {
  std::string Query;
  bool Loading = false;
  std::vector<LANTrackRow> Tracks;
  std::vector<LANItem> Albums, Artists;
  std::vector<LANChannelItem> Channels;
};
struct LANMyView {
  std::vector<LANChannelItem> Channels;
  std::vector<LANItem> Albums;
  std::vector<LANTrackRow> Tracks;
};
struct LANView {
  std::string Host;
  bool TLS = false;
  int TrackCount = 0;
  std::shared_ptr<const LANTrust> Trust;  // null unless a certificate waits for a decision
  std::vector<LANChannelItem> Channels;
  bool ChannelsLoading = false;
  LANListState Artists, Albums, Folders;
  std::vector<LANTrackRow> FolderTracks;
  std::vector<LANPageView> Pages;  // in the order opened; LANPop closes the last
  LANSearchView Search;
  LANMyView My;
};

// ---- The settings record (built by the LAN controller) ----

struct LANLocks {
  bool Server = false, AllowHTTP = false, Pin = false, Token = false, MDNS = false, SRVName = false,
       Offline = false;
};
struct LANCandidate {
  std::string Name, Address;
};
struct LANConnectionTest {
  uint64_t Seq = 0;
  bool Running = false, Reachable = false, Encrypted = false;
  std::string Fingerprint;
  bool Trusted = false, AuthRequired = false;
  std::string ServerName;
  int TrackCount = 0;
  std::string IndexState;
  LANConnectError Error;
};
struct LANImportOffer {
  uint64_t Seq = 0;
  std::string ServerName, Server, Fingerprint;
  bool AllowHTTP = false, HasToken = false, DropsToken = false, PinDiffers = false;
};
struct LANClientSettings {
  std::string Server;
  bool AllowHTTP = false;
  std::string Pin;
  bool TokenSet = false;
  bool MDNS = false;
  std::string SRVName;
  bool Offline = false;
  bool OfflineEffective = false;
  LANLocks Locked;
  LANPolicyState Policy;
  std::string PendingFingerprint;
  LANConnectionTest Test;
  std::vector<LANCandidate> Candidates;
  bool Discovering = false;
  std::string Source;  // "settings", "policy", "dns", "mdns"; empty when none
  std::vector<LANChannel> Channels;
  // Grows each time offline mode stopped or refused playback; the Model adds
  // the App's own refusal count.
  uint64_t OfflineStopSeq = 0;
  std::shared_ptr<const LANImportOffer> Import;  // null unless a file waits
  bool ImportMismatch = false;
};
struct LANServerLimits {
  int RequestsPerSecond = 0;
  int ParallelAudio = 0;
};
struct LANServerChannel {
  std::string ID, Name, Description;
  std::string Mode;  // "schedule" or "icy"
  bool Shuffle = false;
  std::string Folder, Playlist, Search;
};
struct LANServerConfig {
  std::string ServerName, MPDConf;
  std::vector<std::string> MusicRoots;
  std::string MPDDatabase, MPDPlaylists;
  std::vector<std::string> AllowOutsideSymlinks;
  std::string Listen, ListenHTTP, TLSCert, TLSKey;
  std::shared_ptr<const LANServerLimits> Limits;  // null: the defaults
  bool MDNSAnnounce = false;
  int MaxConnections = 0;
  bool LegacyTagRepairOff = false;
  std::vector<std::string> AllowedHosts;
  std::vector<LANServerChannel> Channels;
};
struct LANServerStatus {
  std::string State, Error, ListenAddr, IndexState;
  int TrackCount = 0, Clients = 0, Streams = 0;
  bool Limits = false;
  uint64_t RebuildSeq = 0;
  bool LastRebuildOK = false;
  std::string IndexError;
};
struct LANMPDPaths {
  bool Read = false;
  std::string MusicDirectory, Database, Playlists, Error;
};
struct LANServerSettings {
  bool Enabled = false, Available = false;
  LANServerConfig Config;
  bool TokenOn = false;
  std::string Fingerprint;
  bool SelfSigned = false;
  LANServerStatus Status;
  std::string SaveError;
  LANMPDPaths MPDConfFound;
  std::string HomeDir;
};
struct LANSettings {
  LANClientSettings Client;
  LANServerSettings Server;
};
struct LANQRCode {
  int Size = 0;            // modules per side
  std::vector<bool> Dark;  // row by row
};

// ---- Commands the screens call (the LAN controller implements them) ----

class LANBrowser {
 public:
  virtual ~LANBrowser() = default;
  virtual void LANJump(const LANList& list, const std::string& letter) = 0;
  virtual void LANLoadMore(const LANList& list) = 0;
  virtual void LANOpenList(const LANList& list) = 0;
  virtual void LANPop() = 0;
  virtual void LANPush(const LANContextKind& kind, const std::string& id) = 0;
  virtual void LANRetry() = 0;
  virtual void LANSearch(const std::string& query) = 0;
  virtual void LANToggleStar(const LANStarKind& kind, const std::string& id) = 0;
  // The answer of the trust sheet for the fingerprint offered at `address`.
  virtual base::Result<void> LANTrust(bool accept, const std::string& address,
                                      const std::string& fingerprint) = 0;
};

class LANSettingsCommands {
 public:
  virtual ~LANSettingsCommands() = default;
  virtual base::Result<void> AcceptLANFingerprint(const std::string& fingerprint) = 0;
  virtual base::Result<void> ClearLANPin() = 0;
  virtual base::Result<void> CopyLANServerFingerprint() = 0;
  virtual base::Result<void> CopyLANServerToken() = 0;
  virtual void DiscoverLAN() = 0;
  virtual base::Result<void> ExportLANServerConfig(const std::string& path) = 0;
  virtual base::Result<void> ForgetLANToken() = 0;
  virtual base::Result<void> GenerateLANServerToken() = 0;
  virtual base::Result<void> MakeLANSelfSigned() = 0;
  virtual base::Result<void> PickLANCandidate(const std::string& address) = 0;
  virtual base::Result<void> ReadLANMPDConf(const std::string& path) = 0;
  virtual base::Result<void> RebuildLANIndex() = 0;
  virtual void RefreshLANServerSecrets() = 0;
  virtual base::Result<void> RemoveLANServerToken() = 0;
  virtual base::Result<void> ResetLANServerToken() = 0;
  virtual base::Result<void> SetLANAllowHTTP(bool on) = 0;
  virtual base::Result<void> SetLANMDNS(bool on) = 0;
  virtual base::Result<void> SetLANOffline(bool on) = 0;
  virtual base::Result<void> SetLANSRVName(const std::string& name) = 0;
  virtual base::Result<void> SetLANServer(const std::string& address) = 0;
  virtual base::Result<void> SetLANServerConfig(const LANServerConfig& config) = 0;
  virtual base::Result<void> SetLANServerEnabled(bool on) = 0;
  virtual base::Result<void> SetLANToken(const std::string& token) = 0;
  virtual void TestLANConnection() = 0;
};

class LANConnectionCommands {
 public:
  virtual ~LANConnectionCommands() = default;
  virtual void CancelLANImport(uint64_t offer) = 0;
  virtual base::Result<void> ConfirmLANImport(uint64_t offer) = 0;
  virtual base::Result<void> ExportLANConnection(const std::string& path, bool withToken) = 0;
  virtual base::Result<void> ExportLANServerConnection(const std::string& path,
                                                       const std::string& host, bool withToken) = 0;
  // The suggested file name of a connection file: of this program's own
  // server when `ownServer`, else of the server the client uses.
  virtual std::string LANConnectionFileName(bool ownServer) = 0;
  virtual base::Result<LANQRCode> LANConnectionQR(bool withToken) = 0;
  virtual base::Result<std::vector<std::string>> LANServerConnectionHosts() = 0;
  virtual base::Result<LANQRCode> LANServerConnectionQR(const std::string& host,
                                                        bool withToken) = 0;
  virtual base::Result<void> ReadLANConnectionFile(const std::string& path) = 0;
};

// The native file dialogs of the LAN settings pages. Kinds: 0 a folder to
// open and 1 a file to open (the text is the dialog's title), 2 a file to
// save (the text is the proposed file name). Blocks until the user answers;
// nothing chosen, a dialog error or an empty path gives ("", false).
using LANPathKind = int;
class LANPathPicker {
 public:
  virtual ~LANPathPicker() = default;
  virtual std::pair<std::string, bool> PickLANPath(LANPathKind kind, const std::string& text) = 0;
};

}  // namespace sonavel::app
