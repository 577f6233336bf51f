/*
 * Answers detail lookups from a least-recently-used cache in front of the snapshot and the
 * built-in list. New indexes the list's row offsets once, so that read can fetch a single row by
 * its offset. Lookup checks the cache under the lock, reads without it, then locks again to
 * insert. order_ owns the entries and byID_ points into it, so the two must change together.
 */
#include "catalog/details.h"

#include "catalog/stationlist.h"

namespace sonavel::catalog {
namespace {

constexpr size_t kCacheSize = 256;

// COALESCE turns NULL columns, and a station without any endpoint address, into empty text. The
// lowest quality_rank supplies the stream address, with ties broken by id.
constexpr std::string_view kDetailSQL = R"sql(
SELECT COALESCE(s.logo_url, ''), COALESCE(s.homepage_url, ''), COALESCE(s.source_url, ''),
       COALESCE((SELECT e.url FROM endpoint e WHERE e.station_id = s.id AND e.url IS NOT NULL
                 ORDER BY e.quality_rank, e.id LIMIT 1), '')
FROM station s WHERE s.id = ?1)sql";

}  // namespace

base::Result<std::shared_ptr<Details>> Details::New(std::shared_ptr<Catalog> cat,
                                                    std::string_view list) {
  std::shared_ptr<Details> d(new Details(std::move(cat), std::string(list)));
  auto offsets = rowOffsets(d->list_);
  if (!offsets) return offsets.error();
  d->offs_ = std::move(*offsets);
  return d;
}

std::optional<Detail> Details::read(const std::string& id) const {
  auto conn = cat_->Handle()->Acquire(base::Context::Background());
  if (!conn) return std::nullopt;
  auto st = (*conn)->Prepare(kDetailSQL);
  if (!st || !st->BindText(1, id)) return std::nullopt;
  auto row = st->Step();
  if (!row || !*row) return std::nullopt;
  Detail d;
  d.LogoURL = st->ColumnText(0);
  d.Homepage = st->ColumnText(1);
  d.SourceURL = st->ColumnText(2);
  d.StreamURL = st->ColumnText(3);
  if (auto off = offs_.find(id); off != offs_.end()) {
    if (auto builtin = stationAt(list_, off->second)) d.Streams = builtin->Streams;
  }
  return d;
}

std::optional<Detail> Details::Lookup(std::string_view idView) {
  std::string id(idView);
  {
    std::scoped_lock lock(mu_);
    if (closed_) return std::nullopt;
    if (auto it = byID_.find(id); it != byID_.end()) {
      // splice relinks the node without moving it, so the iterators held in byID_ stay valid.
      order_.splice(order_.begin(), order_, it->second);
      return it->second->second;
    }
  }
  std::optional<Detail> fresh = read(id);
  if (!fresh) return std::nullopt;
  std::scoped_lock lock(mu_);
  // Both checks are repeated because the lock was released during the read: Close may have emptied
  // the cache, which must stay empty, or another thread may have inserted this id.
  if (closed_) return std::nullopt;
  if (auto it = byID_.find(id); it != byID_.end()) {
    order_.splice(order_.begin(), order_, it->second);
    return it->second->second;
  }
  order_.emplace_front(id, *fresh);
  byID_[id] = order_.begin();
  while (order_.size() > kCacheSize) {
    // The index entry goes first, because its key is read from the node that pop_back destroys.
    byID_.erase(order_.back().first);
    order_.pop_back();
  }
  return fresh;
}

size_t Details::Cached() const {
  std::scoped_lock lock(mu_);
  return order_.size();
}

base::Result<void> Details::Close() {
  {
    std::scoped_lock lock(mu_);
    closed_ = true;
    order_.clear();
    byID_.clear();
  }
  return cat_->Close();
}

}  // namespace sonavel::catalog
