/*
 * Serves cached images while jobs handed to spawn_ bring them up to date. get answers under mu_
 * and releases it before spawning; the job renders through renderOne, which admits one caller at a
 * time, then stores the outcome under mu_ and calls changed_. clear raises the epoch, by which a
 * late job sees that its result is no longer wanted.
 */
#include "shell/reports/sharepreviews.h"

#include <utility>

#include <fmt/format.h>

namespace sonavel::shell {

std::string shareKey(const UsageShareOptions& o) {
  return o.Period + "|" + o.Metric + "|" + o.Template + "|" + o.Locale;
}

std::string shareStamp(const UsageReport& r) {
  // The division rounds down, so the stamp changes at fixed marks: 59 s gives 1 and 60 s gives 2.
  constexpr int64_t kUnit = 30'000'000'000;  // 30 s in nanoseconds
  return fmt::format("{}|{}", r.PlayTimeNanos / kUnit, r.Days.size());
}

std::shared_ptr<SharePreviews> newSharePreviews(ShareRender render, std::function<void()> changed,
                                                std::function<void(std::function<void()>)> spawn) {
  std::shared_ptr<SharePreviews> p(new SharePreviews());
  p->render_ = std::move(render);
  p->changed_ = std::move(changed);
  p->spawn_ = std::move(spawn);
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  p->ctx_ = ctx;
  p->cancel_ = cancel;
  return p;
}

std::optional<std::string> SharePreviews::get(const std::string& key, const std::string& stamp,
                                              const UsageReport& report,
                                              const UsageShareOptions& opts) {
  std::unique_lock lock(mu_);
  auto it = entries_.find(key);
  if (it == entries_.end()) {
    if (entries_.size() >= kMaxEntries) {
      // Evicts the first entry without a running job, in the map's unspecified order, not the
      // oldest one.
      for (auto e = entries_.begin(); e != entries_.end(); ++e) {
        if (!e->second->inflight) {
          entries_.erase(e);
          break;
        }
      }
    }
    if (entries_.size() >= kMaxEntries) return std::nullopt;
    it = entries_.emplace(key, std::make_shared<Entry>()).first;
  }
  std::shared_ptr<Entry> entry = it->second;
  std::optional<std::string> result = entry->data;
  if ((entry->finished && entry->stamp == stamp) || entry->inflight) return result;
  entry->inflight = true;
  const uint64_t epoch = epoch_;
  base::Context ctx = ctx_;
  // spawn_ may run the job at once on this thread, and the job locks mu_ itself.
  lock.unlock();

  // A weak pointer lets a queued job outlive the cache without keeping it alive.
  std::weak_ptr<SharePreviews> weak = weak_from_this();
  spawn_([weak, epoch, ctx, key, entry, stamp, report, opts] {
    std::shared_ptr<SharePreviews> self = weak.lock();
    if (!self) return;
    base::Result<std::string> png = self->renderOne(ctx, report, opts);
    {
      std::scoped_lock l(self->mu_);
      auto cur = self->entries_.find(key);
      // Comparing the entry pointer as well catches a key that was evicted and added again within
      // the same epoch.
      if (self->epoch_ != epoch || cur == self->entries_.end() || cur->second != entry) return;
      entry->inflight = false;
      entry->finished = true;
      if (png) entry->data = std::move(*png);
      // The stamp is recorded even after an error, so the old image stays and the same numbers are
      // not rendered again.
      entry->stamp = stamp;
    }
    if (self->changed_) self->changed_();
  });
  return result;
}

base::Result<std::string> SharePreviews::renderOne(const base::Context& ctx,
                                                   const UsageReport& report,
                                                   const UsageShareOptions& opts) {
  {
    std::unique_lock l(slotMu_);
    if (base::Result<void> w = slotFree_.Wait(ctx, l, [this] { return !slotTaken_; }); !w) {
      return std::unexpected(w.error());
    }
    slotTaken_ = true;
  }
  // Frees the slot on every way out, including an exception from render_.
  struct Release {
    SharePreviews* p;
    ~Release() {
      std::scoped_lock l(p->slotMu_);
      p->slotTaken_ = false;
      p->slotFree_.NotifyOne();
    }
  } release{this};
  // The context may have ended just as the slot came free.
  if (ctx.Done()) return std::unexpected(ctx.Err());
  return render_(ctx, report, opts);
}

void SharePreviews::clear() {
  std::scoped_lock lock(mu_);
  cancel_();
  ++epoch_;
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  ctx_ = ctx;
  cancel_ = cancel;
  entries_.clear();
}

}  // namespace sonavel::shell
