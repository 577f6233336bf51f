// The cover cache of the LAN library screens: `get` answers from memory at
// once and starts a background load for a missing cover; loads of an older
// server are dropped when they return.
#include <chrono>
#include <utility>

#include "base/task.h"
#include "shell/lan/lanbrowsestate.h"

namespace sonavel::shell {

namespace {
using namespace std::chrono_literals;
constexpr base::Duration kRetryAfter = 30s;
constexpr base::Duration kLoadTimeout = 15s;
}  // namespace

LANCovers::LANCovers(ClientFunc client, std::function<void()> redraw, base::Clock& clock)
    : client_(std::move(client)), redraw_(std::move(redraw)), now_(clock) {}

void LANCovers::setServer(const std::string& key) {
  std::scoped_lock lock(mu_);
  if (key == server_) return;
  server_ = key;
  // Loads still running carry the old number, so their results are thrown away even if the same
  // key has been added again since.
  ++epoch_;
  m_.clear();
  order_.clear();
  bytes_ = 0;
}

// Returns the bytes only when they are in memory. Keys of another server, covers being loaded and
// recent failures give nullopt without starting a load.
std::optional<std::shared_ptr<const std::string>> LANCovers::get(const std::string& coverKey) {
  uint64_t epoch = 0;
  {
    std::scoped_lock lock(mu_);
    if (server_.empty() || !coverKey.starts_with(server_ + "/")) return std::nullopt;
    auto it = m_.find(coverKey);
    if (it != m_.end()) {
      entry& e = it->second;
      if (e.data) return e.data;
      if (e.loading) return std::nullopt;
      // After a failure at second 0, a call at second 29 starts nothing and one at second 30 tries
      // again.
      if (e.failedAt && now_.Now() - *e.failedAt < kRetryAfter) return std::nullopt;
    } else {
      m_[coverKey] = entry{};
      order_.push_back(coverKey);
      evictLocked();
      it = m_.find(coverKey);
      if (it == m_.end()) return std::nullopt;
    }
    // Set under the lock, so a second call for this cover does not start another load.
    it->second.loading = true;
    epoch = epoch_;
  }
  base::StartTask("lan-cover",
                  [self = shared_from_this(), coverKey, epoch] { self->load(coverKey, epoch); });
  return std::nullopt;
}

// Drops covers in the order they were added, not by last use. The newest entry always stays, even
// if it alone exceeds the byte limit.
void LANCovers::evictLocked() {
  while (order_.size() > 1 && (order_.size() > kMaxEntries || bytes_ > kMaxBytes)) {
    std::string oldest = order_.front();
    order_.erase(order_.begin());
    auto it = m_.find(oldest);
    if (it == m_.end()) continue;
    if (it->second.data) bytes_ -= static_cast<int64_t>(it->second.data->size());
    m_.erase(it);
  }
}

void LANCovers::acquire() {
  std::unique_lock lock(semMu_);
  semCv_.wait(lock, [this] { return slots_ > 0; });
  --slots_;
}

void LANCovers::release() {
  {
    std::scoped_lock lock(semMu_);
    ++slots_;
  }
  semCv_.notify_one();
}

// Waits for a free slot, fetches without holding mu_, then stores the result or the time of
// failure.
void LANCovers::load(const std::string& coverKey, uint64_t epoch) {
  acquire();
  std::string bytes;
  if (auto c = client_ ? client_() : nullptr) {
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), now_, kLoadTimeout);
    // The key is the server, a slash and the id: "home/al_1" gives "al_1". An id with neither
    // known prefix keeps the initial error and counts as failed.
    std::string id = coverKey.substr(coverKey.find('/') + 1);
    base::Result<lanclient::Cover> r = lanclient::ErrInvalidID;
    if (id.starts_with("al_")) {
      r = c->AlbumCover(ctx, id);
    } else if (id.starts_with("tr_")) {
      r = c->TrackCover(ctx, id);
    }
    cancel();
    if (r) bytes = std::move(r->bytes);
  }
  release();
  {
    std::scoped_lock lock(mu_);
    auto it = m_.find(coverKey);
    if (epoch != epoch_ || it == m_.end()) return;
    it->second.loading = false;
    if (!bytes.empty()) {
      bytes_ += static_cast<int64_t>(bytes.size());
      it->second.data = std::make_shared<const std::string>(std::move(bytes));
      evictLocked();
    } else {
      it->second.failedAt = now_.Now();
    }
  }
  // Called after mu_ is released, so the redraw may call get again.
  if (redraw_) redraw_();
}

}  // namespace sonavel::shell
