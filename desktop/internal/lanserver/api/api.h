// The LAN API handler: every route under /lan/v1, the request frame (GET and
// HEAD only, common headers, the write deadline), JSON answers and error
// bodies, path identifiers and query parameters, index leases, and the
// endpoints: information, tracks, artists, albums, the paged lists, the
// folder browser, search, audio with byte ranges, covers, and the radio
// channels with their ICY streams.
//
//   api::Options o{.Store = store.get(), .Guard = [&] { return indexer.Guard(); },
//                  .ServerID = id, .ServerName = cfg.ServerName, .ServerVersion = "1.2.3"};
//   httpserver::Handler h = api::New(std::move(o));   // wrap it in the access checks
//
// Every endpoint writes exactly one answer (none when its client has gone):
// the records of records.h, or an error body of the closed set
// (access::WriteError). Queries of one request run on one index revision
// under a 10 s deadline, on the blocking pool; the lease is given back once
// the answer is written (audio and covers give it back before the file is
// read, so long downloads never hold an old revision).
//
// Thread safety: the handler serves any number of requests at once; its only
// shared state is the search slots and the listener counts of the channels.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "base/clock.h"
#include "base/context.h"
#include "base/httpserver/httpserver.h"
#include "base/log/log.h"
#include "lanserver/channels/channels.h"
#include "lanserver/index/index.h"
#include "lanserver/paths/paths.h"

namespace sonavel::lanserver::api {

namespace hs = base::httpserver;

struct Options {
  index::Store* Store = nullptr;  // required
  // The current music-root guard; none until the indexer made one.
  std::function<std::shared_ptr<const paths::Guard>()> Guard;
  std::string ServerID;
  std::string ServerName;
  std::string ServerVersion;
  std::string Auth;  // "token" or "none" (the default)
  bool ClientLimits = false;
  base::Clock* Now = nullptr;  // the time of info, search and channels; default: the system clock
  base::log::Logger Log;
  // The current channel set; none when there is none.
  std::function<std::shared_ptr<const channels::Set>()> Channels;
  int64_t MetaInt = 0;                      // 0 or less: 16000
  base::Context StreamStop;                 // ends every channel stream (server shutdown)
  std::chrono::nanoseconds WriteTimeout{};  // 0 or less: 30 s
  int64_t MaxSearches = 0;                  // 0 or less: 2
  std::chrono::nanoseconds SearchWait{};    // 0 or less: 250 ms
  int64_t MaxListeners = 0;                 // 0 or less: 2000
  hs::BlockingPool* Pool = nullptr;         // queries and file reads; default: the shared pool
};

// The handler of every /lan/v1 route (and 404 for any other path).
hs::Handler New(Options o);

// The display name of the library's root folder: the server name cut to 255
// characters with "/" and "\" as blanks, or "Sonavel".
std::string rootName(std::string_view serverName);

// The lower-cased, accent-free words of a channel search ("rock'n'roll" is
// one word), as the channel search compares them.
std::vector<std::string> queryWords(std::string_view text);

// Range handling of the audio endpoint (exposed for tests).
enum class RangeOutcome { kIgnore, kSatisfiable, kNotSatisfiable };
struct ParsedRange {
  RangeOutcome outcome = RangeOutcome::kIgnore;
  int64_t first = 0;
  int64_t length = 0;
};
ParsedRange parseRange(std::string_view header, int64_t size);
bool matchesETag(std::string_view header, std::string_view tag);
// "audio/ogg" by the file's extension, else by the codec.
std::string audioType(std::string_view codec, std::string_view rel);

}  // namespace sonavel::lanserver::api
