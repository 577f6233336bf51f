// The Indexer keeps the LAN index in step with the music daemon's song
// database: it polls the database file's size and modification time, asks
// the index store for a rebuild when the file changed (or when a failure is
// old enough to retry), keeps the music-root guard fresh for the API,
// repairs tags that were Windows-1251 read as Latin-1, records the outcome of
// the last build as a short code, and logs every build without a path.
//
//   server::Indexer ix(store, cfg, {.OnBuilt = [&](const base::Context& c) { Channels(c); }});
//   base::StartTask("lan-index", [&] { ix.Run(ctx); });
//   std::shared_ptr<const paths::Guard> g = ix.Guard();     // none until the first refresh
//   server::BuildResult b = ix.LastBuild();                 // {ok, code, time}
//
// Failure codes: "database-unreadable", "roots", "empty-database", "no-songs",
// "database-invalid", "build-failed".
//
// Threads: Run is the only task that checks and builds; Guard and LastBuild
// may be called from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/clock.h"
#include "base/context.h"
#include "base/log/log.h"
#include "base/queue.h"
#include "lanserver/config/config.h"
#include "lanserver/index/index.h"
#include "lanserver/paths/paths.h"

namespace sonavel::lanserver::server {

struct IndexerOptions {
  // Tick times Run takes from; null: a ticker of period Poll on the clock.
  base::Queue<base::WallTime>* Ticks = nullptr;
  base::Duration Poll{};        // 30 s when zero or less
  base::Duration RetryAfter{};  // 300 s when zero or less
  base::Clock* Now = nullptr;   // the system clock
  std::optional<base::log::Logger> Log;
  // The song database of a file; default: the daemon's database reader.
  std::function<index::Source(const std::string& dbPath)> Source;
  std::function<void(const base::Context&)> OnBuilt;
};

struct BuildResult {
  bool ok = false;
  std::string code;  // "" for a success
  base::WallTime time{};
};

class Indexer {
 public:
  Indexer(index::Store& store, config::Config cfg, IndexerOptions o);

  // One check at once, then one per tick, until `ctx` ends.
  void Run(const base::Context& ctx);
  // One check (refresh the guard; rebuild when the file changed or a failure
  // may be retried).
  void check(const base::Context& ctx);

  std::shared_ptr<const paths::Guard> Guard() const;
  BuildResult LastBuild() const;

 private:
  struct Signature {
    int64_t size = 0;
    int64_t mtimeNs = 0;
    bool operator==(const Signature&) const = default;
  };
  void Record(bool ok, std::string code);
  void Rebuild(const base::Context& ctx, const base::Error& guardErr, const Signature& sig);

  index::Store& store_;
  const config::Config cfg_;
  IndexerOptions o_;
  base::Clock& clock_;
  base::log::Logger log_;

  mutable std::mutex mu_;
  std::shared_ptr<const paths::Guard> guard_;  // guarded by mu_
  std::shared_ptr<const BuildResult> last_;    // guarded by mu_

  // Run's task only.
  bool built_ = false;
  Signature builtSig_;
  bool failed_ = false;
  Signature failedSig_;
  base::WallTime failedAt_{};
};

// The error text as it is logged: every blank-separated word holding "/"
// or "\" becomes "<path>".
std::string logText(std::string_view err);

}  // namespace sonavel::lanserver::server
