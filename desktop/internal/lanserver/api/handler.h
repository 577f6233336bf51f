// Private to the api component: the handler object and the operations its
// endpoints share.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/json/write.h"
#include "lanserver/api/api.h"
#include "lanserver/api/records.h"

namespace sonavel::lanserver::api::internal {

using hs::Request;
using hs::ResponseWriter;
using hs::Task;

// What an endpoint computed on the pool: a JSON body, an error answer, or a
// failure for `fail`.
struct Answer {
  int status = 200;
  std::string body;  // JSON, for 200
  std::string code, message;
  base::Error err;
  std::vector<std::pair<std::string, std::string>> headers;

  static Answer JSON(std::string body) { return Answer{200, std::move(body), "", "", {}, {}}; }
  static Answer Refuse(int status, std::string code, std::string message) {
    return Answer{status, "", std::move(code), std::move(message), {}, {}};
  }
  static Answer NotFound() { return Refuse(404, "not_found", "unknown ID or route"); }
  static Answer NotReady() { return Refuse(503, "index_not_ready", "the index is not built yet"); }
  static Answer BadCursor() {
    return Refuse(400, "bad_request",
                  "cursor not valid for this list or index revision; start again");
  }
  static Answer Fail(base::Error e) { return Answer{500, "", "", "", std::move(e), {}}; }
};

// The list parameters.
struct ListParams {
  int64_t limit = 100;
  std::string cursor;
  std::string prefix;
};

class Handler : public std::enable_shared_from_this<Handler> {
 public:
  explicit Handler(Options o);
  hs::Handler Serve();

  // ---- shared operations ----
  Task<void> writeJSON(ResponseWriter& w, std::string body);
  Task<void> writeError(ResponseWriter& w, int status, std::string_view code,
                        std::string_view message);
  Task<void> fail(ResponseWriter& w, Request& r, const base::Error& err);
  Task<void> Send(ResponseWriter& w, Request& r, Answer a);
  // The query context of a request: its context with a 10 s deadline.
  std::pair<base::Context, base::CancelFunc> ctxFor(const Request& r) const;
  // Runs `fn` on the pool.
  template <class F>
  Task<Answer> OnPool(F fn) {
    co_return co_await hs::Offload(pool_, std::move(fn));
  }
  // The parameter: nullopt when absent, a value, or `invalid` set.
  std::optional<int64_t> intParam(const Request& r, std::string_view name, int64_t def, int64_t lo,
                                  int64_t hi) const;
  // The list parameters, or the message of the first bad one.
  std::variant<ListParams, std::string> listParams(const Request& r) const;
  base::WallTime Now() const { return clock_->Now(); }
  const std::string& RootName() const { return rootName_; }
  const std::string& RootID() const { return rootID_; }
  std::shared_ptr<const channels::Set> Channels() const {
    return o_.Channels ? o_.Channels() : nullptr;
  }
  std::shared_ptr<const paths::Guard> Guard() const { return o_.Guard ? o_.Guard() : nullptr; }

  // ---- endpoints ----
  Task<void> info(ResponseWriter& w, Request& r);
  Task<void> track(ResponseWriter& w, Request& r);
  Task<void> artist(ResponseWriter& w, Request& r);
  Task<void> album(ResponseWriter& w, Request& r);
  Task<void> artists(ResponseWriter& w, Request& r);
  Task<void> albums(ResponseWriter& w, Request& r);
  Task<void> artistTracks(ResponseWriter& w, Request& r);
  Task<void> browse(ResponseWriter& w, Request& r);
  Task<void> search(ResponseWriter& w, Request& r);
  Task<void> audio(ResponseWriter& w, Request& r);
  Task<void> trackCover(ResponseWriter& w, Request& r);
  Task<void> albumCover(ResponseWriter& w, Request& r);
  Task<void> channelList(ResponseWriter& w, Request& r);
  Task<void> channelNow(ResponseWriter& w, Request& r);
  Task<void> channelStream(ResponseWriter& w, Request& r);

  // Channel records for the search (on the pool, with a lease's connection).
  base::Result<std::vector<std::string>> searchChannels(const base::Context& ctx,
                                                        base::sqlite::Database& db,
                                                        std::string_view q, int64_t limit,
                                                        base::WallTime at) const;

 private:
  Task<void> sortedList(ResponseWriter& w, Request& r, char letter, std::string_view table,
                        std::string_view alias, std::string_view columns, bool artists);
  Task<void> cover(ResponseWriter& w, Request& r, std::string id, bool ofAlbum);
  bool acquireListener(const std::string& id);
  void releaseListener(const std::string& id);

  Options o_;
  base::Clock* clock_;
  hs::BlockingPool& pool_;
  std::string rootName_, rootID_;
  std::shared_ptr<hs::ConnLimit> searches_;
  std::mutex listenersMu_;
  std::map<std::string, int64_t> listeners_;  // guarded by listenersMu_
  hs::Mux mux_;
};

// The forms of path identifiers.
bool TrackForm(std::string_view id);
bool AlbumForm(std::string_view id);
bool ArtistForm(std::string_view id);
bool FolderForm(std::string_view id);
bool ChannelForm(std::string_view id);

// A track by identifier through a prepared statement on one connection.
class TrackLoader {
 public:
  static base::Result<TrackLoader> New(base::sqlite::Database& db);
  // ErrNoRow when the index has no such track.
  base::Result<TrackRow> get(std::string_view id);

 private:
  explicit TrackLoader(base::sqlite::Statement st) : st_(std::move(st)) {}
  base::sqlite::Statement st_;
};
inline const base::ErrorId ErrNoRow{"api: no row"};

}  // namespace sonavel::lanserver::api::internal
