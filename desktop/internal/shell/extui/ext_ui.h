// The data that sandboxed plugins publish to the desktop: plain values
// ("string", "boolean", "integer"), views ("widgets/1", "list.rows/1",
// "video.player/1") and discovery blocks ("discovery.state/1"), with the
// media policy that guards video addresses and the user actions that go
// back to a plugin.
//
//   shell::extUI ui([&] { shell.Changed(); });
//   ui.know("org.example.weather", {{"temp", "integer"}, {"list", "list.rows/1"}});
//   ui.setMedia(principal, /*granted=*/false, {});
//   SONAVEL_RETURN_IF_ERROR(ui.declare(principal, types));   // each launch of a run
//   ui.reset(principal);                                      // each begin of the run
//   ... routers call DataType and Publish (the router's UIPublisher) ...
//   pluginhost::ValueMap v = ui.Values();    // "ext.org.example.weather.temp" → 21
//   auto body = ui.Action(principal, "list", epoch, rev, "row-1", "press", {});
//   ui.forget(principal);                     // the run stopped
//
// One store serves every external plugin. Keys are "ext." + package id +
// "." + data id (+ the view's sub-keys); a key two principals would offer
// (two publishers of one package id) is offered by neither. Every value and
// view carries its principal's epoch (one counter for all principals,
// advanced at every declare and reset) and the revision the plugin gave; a
// revision must grow per data id, and an action must name the epoch and
// revision of the view the user saw, else it is "stale_context".
//
// Data ids and action targets that are "host" or begin with "host-" belong
// to the desktop program: never declared, published or acted on.
//
// Errors: Publish and Action return the router's wire error
// pluginrouter::Error {Code, Rule "ui"} with Code "quota_exceeded",
// "invalid_output", "stale_context" or "permission_denied"; declare and
// know fail only with ErrHostOwnedID.
//
// Threads: every operation from any thread. One mutex guards the tables;
// payloads are decoded outside it and the store validates again before it
// keeps a value (first writer of a newer revision wins). The hooks
// (`changed`, `onKnown`) run after the mutex is released. Stored views and
// blocks never change after they are stored.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/error.h"
#include "pluginauthority/grants.h"
#include "pluginhost/plugin.h"
#include "pluginrouter/router.h"
#include "shell/extui/ui_data.h"
#include "shell/pluginmgr/extwindow.h"

namespace sonavel::shell {

using pluginauthority::Principal;

inline const base::ErrorId ErrHostOwnedID{"shell: host-owned data id"};

// True for "host" and every text beginning with "host-".
bool hostOwned(std::string_view id);

// ---- views ----

struct ExtRow {
  std::string ID, Title, Subtitle, Value;
  bool Info = false;  // an information row: cannot be pressed
  bool operator==(const ExtRow&) const = default;
};
struct ExtOption {
  std::string ID, Label;
  bool operator==(const ExtOption&) const = default;
};
struct ExtWidget {
  std::string ID;
  std::string Kind;  // "text", "button", "choice", "toggle"
  std::string Label;
  std::string Value;  // a text field's text, a choice's option id
  bool On = false;    // a toggle's state
  std::vector<ExtOption> Options;
  bool operator==(const ExtWidget&) const = default;
};
// The player state of a "video.player/1" view.
struct ExtVideo {
  std::string URL, Title;
  bool Paused = false;
  int64_t StartAt = 0;  // seconds
  bool HasStartAt = false;
  bool HasPrevious = false, HasNext = false;
  double Rate = 0;
  bool HasRate = false;
  bool operator==(const ExtVideo&) const = default;
};

// A parsed view, immutable once stored.
struct extViewModel {
  std::string typ;
  std::vector<ExtRow> rows;
  std::vector<ExtWidget> wids;
  std::optional<ExtVideo> video;
  // Adds the view's flat keys under prefix `k` (none for a video view).
  void keys(const std::string& k, pluginhost::ValueMap& out) const;
};

// One view as the windows list it: copies, never shared with the store.
struct ExtView {
  std::string Package, ID, Type;
  uint64_t Revision = 0, Epoch = 0;
  std::vector<ExtRow> Rows;
  std::vector<ExtWidget> Widgets;
  std::optional<ExtVideo> Video;
};

// A video player's progress report, whole seconds.
struct PlayerProgress {
  int64_t Position = 0, Duration = 0;
};
// The value of a user action: none, a string, a boolean, a rate or a
// progress report.
using ExtActionValue = std::variant<std::monostate, std::string, bool, double, PlayerProgress>;

// The document of a view type, vetted by the wire protocol's view check and
// read leniently. Errors: {invalid_output, ui}.
base::Result<std::shared_ptr<const extViewModel>> parseView(std::string_view type,
                                                            std::string_view doc);
// The video members of a "video.player/1" document. Errors: {invalid_output, ui}.
base::Result<ExtVideo> parseVideo(std::string_view doc);
// The value type of sub-key `sub` (none when !hasSub) of a declared type.
std::optional<pluginhost::ValueType> keyTypeOf(std::string_view type, std::string_view sub,
                                               bool hasSub);
// `text` as a JSON string the way the platform's compatible writer puts it:
// "<", ">", "&", U+2028 and U+2029 escaped, invalid UTF-8 as U+FFFD.
std::string quoteJSON(std::string_view text);

// An action value as JSON text: "" for none, a JSON string, true or false,
// the shortest number, {"position":p,"duration":d}; and back (a text that
// is none of these reads as a string that fails every check).
std::string actionValueJSON(const ExtActionValue& v);
ExtActionValue actionValueFrom(std::string_view json);

// ---- media policy ----

// Whether a principal's policy lets it hand `address` to the player:
// granted, and the address's host matches an origin that lists its kind.
bool mediaAllows(const mediaPolicy& policy, std::string_view address);
// The host of a "https://" address; none unless it is a lower-case DNS name
// of two or more labels (so ports, user parts and fragments in the host
// are refused).
std::optional<std::string> mediaURLHost(std::string_view address);
// "https://host" matches that host; "https://*.base" one more label on base.
bool mediaHostMatch(std::string_view origin, std::string_view host);
// "hls" when the percent-decoded path ends with ".m3u8" (any case), else "mp4".
std::string mediaKindOf(std::string_view address);

// ---- the store ----

// The discovery state a plugin publishes; the members the keys offer.
struct extBlock {
  std::optional<std::string> stationsJSON;  // compact [{"origin","id"}...]; none: absent
  double tier = 0;
  std::string country, language, source;
  bool pending = false, attribution = false;
};

class extUI final : public extUIData {
 public:
  using Types = std::map<std::string, std::string>;  // data id → type name

  // `changed` runs after published values change (may be empty).
  explicit extUI(std::function<void()> changed = {});

  // The host's hook for changes of the known types (`know`, `declare`).
  void setOnKnown(std::function<void()> fn) override;

  // A launch of the principal's run: fresh tables and epoch.
  base::Result<void> declare(const Principal& p, const Types& types) override;
  // Planning: the declared types of a package, running or not.
  base::Result<void> know(std::string_view pkg, const Types& types) override;
  // A begin of the run: values dropped, new epoch (declared principals only).
  void reset(const Principal& p) override;
  // The run stopped: everything of the principal but its known types.
  void forget(const Principal& p) override;
  // Recorded at each launch before `declare`.
  void setMedia(const Principal& p, mediaPolicy policy) override;

  // UIPublisher: nullopt when not declared; the type for the structured
  // types; "" for the plain ones.
  std::optional<std::string> DataType(const Principal& p, std::string_view id) override;
  base::Result<void> Publish(const Principal& p, std::string_view id, uint64_t rev,
                             std::string_view payload) override;

  // Every offered key, a new table that belongs to the caller.
  pluginhost::ValueMap Values() override;
  // The type of an "ext." key from the declared types alone.
  std::optional<pluginhost::ValueType> KeyType(std::string_view key) override;
  // Every stored view, sorted by package then id.
  std::vector<ExtView> Views();
  // The "ui.action" event body for the plugin. Errors as described above.
  base::Result<std::string> ActionOf(const Principal& p, std::string_view id, uint64_t epoch,
                                     uint64_t rev, std::string_view target, std::string_view action,
                                     const ExtActionValue& value);
  // The same with the value as its JSON text ("" for none; see
  // actionValueJSON), as the host passes it.
  base::Result<std::string> Action(const Principal& p, std::string_view id, uint64_t epoch,
                                   uint64_t rev, std::string_view target, std::string_view action,
                                   std::string_view value) override;

  // The principal's current epoch (0 when not declared).
  uint64_t epochOf(const Principal& p);

 private:
  struct extValue {
    uint64_t rev = 0;
    pluginhost::Value value;
    std::shared_ptr<const extBlock> block;
    std::shared_ptr<const extViewModel> view;
    // The keys this value offers, in key order, made once when stored.
    std::vector<std::pair<std::string, pluginhost::Value>> flat;
    void write(const std::string& k, pluginhost::ValueMap& out) const;
  };
  using valueTable = std::map<std::string, extValue, std::less<>>;

  std::vector<Principal> sortedPrincipalsLocked() const;
  using tmap = std::map<std::string, std::string, std::less<>>;
  static bool differ(const tmap* a, const tmap& b);

  const std::function<void()> changed_;
  std::mutex mu_;
  std::map<Principal, tmap> decl_;                         // guarded by mu_
  std::map<Principal, valueTable> val_;                    // guarded by mu_
  std::map<std::string, tmap, std::less<>> known_;         // guarded by mu_
  std::map<Principal, uint64_t> ep_;                       // guarded by mu_
  uint64_t epochSeq_ = 0;                                  // guarded by mu_
  std::function<void()> onKnown_;                          // guarded by mu_
  std::optional<std::map<Principal, mediaPolicy>> media_;  // guarded by mu_
};

}  // namespace sonavel::shell
