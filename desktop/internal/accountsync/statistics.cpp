// The statistics half of the engine: registrations and day segments sent
// as "shared" operations through the push endpoint, resets followed and
// asked for.
#include <algorithm>
#include <map>

#include "accountsync/engine_internal.h"
#include "base/json/scan.h"
#include "base/json/write.h"
#include "contracts/account-sync/push.h"
#include "library/errors.h"

namespace sonavel::accountsync {

using namespace std::chrono_literals;

namespace {

// Limits the rounds of one pushStats call; work still pending after the sixth waits for a later
// call.
constexpr int kMaxStatsBatches = 6;
constexpr size_t kMaxOps = 100;
constexpr size_t kMaxBody = 262144;
// Bytes set aside for the envelope around the operations, counted against kMaxBody before the
// first line is added.
constexpr size_t kEnvelopeRoom = 300;

std::string q(std::string_view s) { return base::json::Quote(s, base::json::Escaping::kHtmlSafe); }

// Writes the numbers as quoted decimal text, so {"jazz": 5} becomes {"jazz":"5"}; an empty map
// gives {}. The map is ordered, so equal totals give equal text.
std::string nanosText(const std::map<std::string, int64_t>& m) {
  std::string out = "{";
  bool first = true;
  for (const auto& [k, v] : m) {
    if (!first) out += ',';
    first = false;
    out += q(k) + ":" + q(std::to_string(v));
  }
  return out + "}";
}

// The payload is inserted as it stands and must already be valid JSON; the other arguments are
// quoted here.
std::string opLine(std::string_view id, std::string_view type, std::string_view kind,
                   std::string_view key, std::string_view payload) {
  std::string l = "{\"operationID\":" + q(id) + ",\"type\":" + q(type) +
                  ",\"namespace\":\"shared\",\"kind\":" + q(kind) + ",\"key\":" + q(key) +
                  ",\"payload\":";
  l += payload;
  l += '}';
  return l;
}

}  // namespace

base::Result<std::string> Engine::Impl::envelope(const std::vector<std::string>& lines) {
  std::string body = R"({"protocolVersion":1,"platformFamily":"desktop",)";
  // Asked anew for each envelope, so a changed consent applies from the next request. Without a
  // callback the answer is false.
  const bool consent = cfg.AnalyticsConsent && cfg.AnalyticsConsent();
  body += consent ? R"("analyticsConsent":true,)" : R"("analyticsConsent":false,)";
  SONAVEL_ASSIGN_OR_RETURN(std::string epoch, cfg.Store->SyncEpoch(cfg.Session));
  // An empty epoch is left out of the body, not sent as an empty text.
  if (!epoch.empty()) body += "\"streamEpoch\":" + q(epoch) + ",";
  body += "\"operations\":[";
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i) body += ',';
    body += lines[i];
  }
  body += "]}";
  // The finished body is checked before it is sent, so a malformed one fails here without a
  // request.
  if (!contracts::accountsync::ValidatePush(body)) return base::Error(ErrInvalidStatsEnvelope);
  return body;
}

base::Result<void> Engine::Impl::pushStats(const base::Context& ctx) {
  const base::WallTime now = clock.Now();
  // The default time means nothing was sent yet. After a send, a call 59 s later returns at once
  // and one 60 s later goes on. The test stands outside the loop, so the batches of one call do
  // not hold each other up.
  if (lastStats != base::WallTime{} && now - lastStats < 60s) return base::Ok();
  // Shared by all batches of this call and forgotten afterwards; statsRejected uses it to tell a
  // source's first refusal from a later one.
  std::set<std::string> refusedOnce;
  for (int batch = 0; batch < kMaxStatsBatches; ++batch) {
    // The work is read again for each batch, since handling the previous answers changes what is
    // pending.
    SONAVEL_ASSIGN_OR_RETURN(library::StatsWork work, cfg.Store->PendingStatsWork(cfg.Session));
    if (work.Sources.empty() && work.Components.empty()) return base::Ok();
    SONAVEL_ASSIGN_OR_RETURN(std::vector<StatsOp> ops, buildStatsOps(work));
    SONAVEL_ASSIGN_OR_RETURN(ops, dropInvalid(std::move(ops)));
    if (ops.empty()) return base::Ok();
    SONAVEL_RETURN_IF_ERROR(statsSend(ctx, ops, refusedOnce));
  }
  return base::Ok();
}

// Registrations go first: while any source is waiting, the batch holds sources only, and
// components follow in a later batch. Operations that do not fit are left out and stay pending.
base::Result<std::vector<Engine::Impl::StatsOp>> Engine::Impl::buildStatsOps(
    const library::StatsWork& work) {
  std::vector<StatsOp> ops;
  size_t budget = kEnvelopeRoom;
  auto accept = [&](StatsOp op) {
    // The extra byte is the comma between operations. Two lines of 1000 bytes bring the budget
    // from 300 to 2302.
    if (ops.size() >= kMaxOps || budget + op.line.size() + 1 > kMaxBody) return false;
    budget += op.line.size() + 1;
    ops.push_back(std::move(op));
    return true;
  };
  if (!work.Sources.empty()) {
    for (const library::StatsSourceReg& src : work.Sources) {
      SONAVEL_ASSIGN_OR_RETURN(std::string id, cfg.NewOpID());
      std::string payload = "{\"generation\":" + q(std::to_string(src.Generation));
      if (!src.Origin.empty()) payload += ",\"originID\":" + q(src.Origin);
      payload += '}';
      StatsOp op{id,
                 opLine(id, "create", "statsSource", src.SourceID, payload),
                 {"statsSource", src.SourceID, "", 0, 0}};
      // Stops at the first operation that does not fit and does not look for smaller ones behind
      // it, which keeps the store's order.
      if (!accept(std::move(op))) break;
    }
    return ops;
  }
  for (const library::StatsComponent& c : work.Components) {
    SONAVEL_ASSIGN_OR_RETURN(std::string id, cfg.NewOpID());
    // Source, day and segment together name the component, so each segment of a day has its own
    // key.
    const std::string key = c.SourceID + ":" + c.Day + ":" + std::to_string(c.Segment);
    std::string payload = "{\"generation\":" + q(std::to_string(c.Generation)) +
                          ",\"totalNanos\":" + q(std::to_string(c.TotalNanos)) +
                          ",\"stations\":" + nanosText(c.StationNanos) +
                          ",\"genres\":" + nanosText(c.GenreNanos) + "}";
    StatsOp op{id,
               opLine(id, "statsComponent", "statsComponent", key, payload),
               {"statsComponent", c.SourceID, c.Day, c.Segment, c.TotalNanos}};
    if (!accept(std::move(op))) break;
  }
  return ops;
}

// Checks each operation alone in a minimal envelope, because one bad operation would make the
// check of the whole body fail and hold back the good ones. A bad component is acknowledged and a
// bad source marked rejected, both without being sent.
base::Result<std::vector<Engine::Impl::StatsOp>> Engine::Impl::dropInvalid(
    std::vector<StatsOp> ops) {
  std::vector<StatsOp> kept;
  for (StatsOp& op : ops) {
    const std::string alone =
        R"({"protocolVersion":1,"platformFamily":"desktop","operations":[)" + op.line + "]}";
    if (contracts::accountsync::ValidatePush(alone)) {
      kept.push_back(std::move(op));
      continue;
    }
    if (op.meta.kind == "statsComponent") {
      SONAVEL_RETURN_IF_ERROR(cfg.Store->AckStatsComponent(cfg.Session, op.meta.source, op.meta.day,
                                                           op.meta.segment, op.meta.total));
    } else {
      SONAVEL_RETURN_IF_ERROR(cfg.Store->MarkStatsSourceRejected(cfg.Session, op.meta.source));
    }
  }
  return kept;
}

base::Result<void> Engine::Impl::statsSend(const base::Context& ctx,
                                           const std::vector<StatsOp>& ops,
                                           std::set<std::string>& refusedOnce) {
  std::vector<std::string> lines;
  for (const StatsOp& op : ops) lines.push_back(op.line);
  SONAVEL_ASSIGN_OR_RETURN(std::string body, envelope(lines));
  SONAVEL_ASSIGN_OR_RETURN(base::Secret token, bearer(ctx));
  // Set before the request, so a failed push also starts the 60 s wait, while a failure to build
  // the body or get a token does not.
  lastStats = clock.Now();
  auto resp = cfg.Transport->Push(ctx, token, body);
  if (!resp) {
    if (!HasCode(resp.error(), "invalid_operation")) return resp.error();
    const Error* e = AsService(resp.error());
    // If the service names the operation it refused, only that one is handled; the others were not
    // confirmed and are read again as pending work.
    for (const StatsOp& op : ops) {
      if (!e->OperationID.empty() && op.id == e->OperationID)
        return statsRejected(op.meta, refusedOnce);
    }
    if (ops.size() == 1) return statsRejected(ops[0].meta, refusedOnce);
    // No operation was named, so each is sent alone to find the bad one. The recursion goes one
    // level deep, since a refused batch of one ends in the line above.
    for (const StatsOp& op : ops) SONAVEL_RETURN_IF_ERROR(statsSend(ctx, {op}, refusedOnce));
    return base::Ok();
  }
  // The epoch is checked before any result is applied to the store.
  SONAVEL_RETURN_IF_ERROR(checkEpoch(resp->StreamEpoch));
  // An answer without results, rejections or an error says nothing about the operations, so it
  // must not pass as success.
  if (resp->Results.empty() && resp->Rejected.empty() && !resp->Err)
    return base::Error(ErrUnknownResult);
  // Returns null for an ID that is not in this batch; such results and rejections are skipped.
  auto metaOf = [&](const std::string& id) -> const StatsMeta* {
    for (const StatsOp& op : ops)
      if (op.id == id) return &op.meta;
    return nullptr;
  };
  for (const library::PushResult& r : resp->Results) {
    if (const StatsMeta* m = metaOf(r.OperationID)) SONAVEL_RETURN_IF_ERROR(statsResult(r, *m));
  }
  // Keeps the first rejection with another code and returns it only after the loop, so the invalid
  // operations behind it are still handled.
  base::Error remembered;
  for (const Rejection& rj : resp->Rejected) {
    if (rj.Code == "invalid_operation") {
      if (const StatsMeta* m = metaOf(rj.OperationID))
        SONAVEL_RETURN_IF_ERROR(statsRejected(*m, refusedOnce));
    } else if (!remembered) {
      remembered = ServiceError(rj.Code, base::Duration{0}, rj.OperationID);
    }
  }
  if (remembered) return remembered;
  if (resp->Incomplete && resp->Err) return base::Error::Of(*resp->Err);
  return base::Ok();
}

base::Result<void> Engine::Impl::statsResult(const library::PushResult& r, const StatsMeta& m) {
  // Tested before the kind, since a reset on the service can answer a registration as well as a
  // component.
  if (r.Status == "conflict" && r.Other && r.Other->Kind == "statsGeneration")
    return observeReset(*r.Other);
  const library::SyncSession& s = cfg.Session;
  if (m.kind == "statsSource") {
    // A service that already holds the source answers its registration
    // with a conflict carrying that same source: it is registered.
    const bool sameSource = r.Status == "conflict" && r.Other && r.Other->Kind == "statsSource" &&
                            r.Other->Key == m.source;
    if (r.Status == "applied" || sameSource)
      return cfg.Store->MarkStatsSourceRegistered(s, m.source);
    return cfg.Store->MarkStatsSourceRejected(s, m.source);
  }
  // Acknowledges the total that was sent, taken from the operation and not read again from the
  // store.
  return cfg.Store->AckStatsComponent(s, m.source, m.day, m.segment, m.total);
}

base::Result<void> Engine::Impl::statsRejected(const StatsMeta& m,
                                               std::set<std::string>& refusedOnce) {
  const library::SyncSession& s = cfg.Session;
  if (m.kind == "statsSource") return cfg.Store->MarkStatsSourceRejected(s, m.source);
  if (m.kind != "statsComponent") return base::Ok();
  // The first refused component of a source only resets its registration, so the source can be
  // registered again and retried. If the same source is refused again during this pushStats call,
  // insert reports a duplicate and the source is marked rejected.
  if (refusedOnce.insert(m.source).second)
    return cfg.Store->ResetStatsSourceRegistration(s, m.source);
  return cfg.Store->MarkStatsSourceRejected(s, m.source);
}

base::Result<void> Engine::Impl::observeReset(const library::SyncRecord& r) {
  // The record is stored before its generation is read, so an unreadable one is already stored
  // when ErrInvalidRecord is returned.
  SONAVEL_RETURN_IF_ERROR(cfg.Store->StoreStatsGenerationRecord(cfg.Session, r));
  // The record's "generation" is a decimal text; only a positive one applies.
  auto doc = base::json::Parse(r.Data);
  if (doc && doc->Root().IsObject()) {
    if (auto g = doc->Root().Find("generation"); g && g->IsString()) {
      if (auto v = parseSeq(g->String(), false)) return observeResetTo(*v);
    }
  }
  return base::Error(library::ErrInvalidRecord);
}

base::Result<void> Engine::Impl::observeResetTo(int64_t generation) {
  SONAVEL_ASSIGN_OR_RETURN(std::optional<library::ActiveSource> active,
                           cfg.Store->ActiveStatsSource(cfg.Session));
  // Makes repeated notices harmless: with generation 3 active, observing 2 or 3 does nothing,
  // while 4 goes on. Without an active source the reset is always applied.
  if (active && active->Generation >= generation) return base::Ok();
  SONAVEL_ASSIGN_OR_RETURN(std::string id, cfg.Store->ObserveStatsReset(cfg.Session, generation));
  // Passes on the ID the store returned for the reset, once the store has accepted it.
  if (cfg.OnStatsSource) cfg.OnStatsSource(id);
  return base::Ok();
}

// Sends a single operation at once, without the 60 s wait of pushStats and without changing its
// start time. The request carries the generation this device knows.
base::Result<void> Engine::Impl::resetStatistics(const base::Context& ctx) {
  SONAVEL_ASSIGN_OR_RETURN(base::Secret token, bearer(ctx));
  SONAVEL_ASSIGN_OR_RETURN(int64_t gen, cfg.Store->StatsGeneration(cfg.Session));
  SONAVEL_ASSIGN_OR_RETURN(std::string id, cfg.NewOpID());
  const std::string line = opLine(id, "statsReset", "statsGeneration", "generation",
                                  "{\"generation\":" + q(std::to_string(gen)) + "}");
  SONAVEL_ASSIGN_OR_RETURN(std::string body, envelope({line}));
  SONAVEL_ASSIGN_OR_RETURN(PushResponse resp, cfg.Transport->Push(ctx, token, body));
  SONAVEL_RETURN_IF_ERROR(checkEpoch(resp.StreamEpoch));
  for (const Rejection& rj : resp.Rejected) {
    if (rj.OperationID == id) return ServiceError(rj.Code, base::Duration{0}, id);
  }
  // The status is not looked at: whether the reset was applied or met a conflict, the returned
  // generation record is the one to follow.
  for (const library::PushResult& r : resp.Results) {
    if (r.OperationID == id && r.Other && r.Other->Kind == "statsGeneration")
      return observeReset(*r.Other);
  }
  // Reached only if the answer neither rejected the operation nor brought a generation for it; the
  // service's own error then comes before the general one.
  if (resp.Err) return base::Error::Of(*resp.Err);
  return base::Error(ErrUnknownResult);
}

}  // namespace sonavel::accountsync
