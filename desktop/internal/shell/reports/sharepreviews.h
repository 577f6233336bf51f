// The statistics page's share-card previews: a small cache of rendered
// previews that answers at once with whatever it holds, renders at most one
// card at a time in the background, and asks for a redraw when a render is
// done. A statistics reset drops the cache and abandons renders.
//
//   auto previews = newSharePreviews(RenderUsageShare, [&] { shell.Changed(); },
//       [](std::function<void()> job) { diag::StartTask("shell.sharePreview", job); });
//   std::optional<std::string> png = previews->get(shareKey(o), shareStamp(r), r, o);
//
// Threads: `get` from the drawing thread (it never waits for a render);
// jobs run where `spawn` puts them; `clear` from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "ui/usage_share.h"

namespace sonavel::shell {

// The listening numbers of one period, as the statistics page reports them,
// and what a share card shows and how.
using UsageReport = ui::UsageReport;
using UsageShareOptions = ui::UsageShareOptions;

// "period|metric|template|locale".
std::string shareKey(const UsageShareOptions& o);
// The report's play time in whole 30-second units, "|", its number of days.
std::string shareStamp(const UsageReport& r);

using ShareRender = std::function<base::Result<std::string>(
    const base::Context&, const UsageReport&, const UsageShareOptions&)>;

class SharePreviews : public std::enable_shared_from_this<SharePreviews> {
 public:
  static constexpr size_t kMaxEntries = 6;

  // The cached image for `key` (maybe made for an earlier stamp, or none);
  // starts one render job when the key has no finished image for `stamp`
  // and none in flight. With 6 cards all in flight a new key gets none and
  // starts nothing.
  std::optional<std::string> get(const std::string& key, const std::string& stamp,
                                 const UsageReport& report, const UsageShareOptions& opts);
  // Drops every image, cancels the renders' context; jobs of the old epoch
  // finish without touching the new cache.
  void clear();
  // One render, waiting for the one render slot or the end of `ctx`.
  base::Result<std::string> renderOne(const base::Context& ctx, const UsageReport& report,
                                      const UsageShareOptions& opts);

 private:
  friend std::shared_ptr<SharePreviews> newSharePreviews(
      ShareRender, std::function<void()>, std::function<void(std::function<void()>)>);
  struct Entry {
    std::optional<std::string> data;
    std::string stamp;
    bool inflight = false;
    bool finished = false;
  };
  SharePreviews() = default;

  ShareRender render_;                                // immutable
  std::function<void()> changed_;                     // immutable
  std::function<void(std::function<void()>)> spawn_;  // immutable

  std::mutex slotMu_;  // guards slotTaken_
  base::CondVar slotFree_;
  bool slotTaken_ = false;

  std::mutex mu_;  // guards everything below and every entry
  uint64_t epoch_ = 0;
  base::CancelFunc cancel_;
  base::Context ctx_;
  std::unordered_map<std::string, std::shared_ptr<Entry>> entries_;
};

std::shared_ptr<SharePreviews> newSharePreviews(ShareRender render, std::function<void()> changed,
                                                std::function<void(std::function<void()>)> spawn);

}  // namespace sonavel::shell
