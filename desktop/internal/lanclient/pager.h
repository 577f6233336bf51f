// Walking a paged list of the API to its end.
//
//   auto pager = lanclient::NewPager(client, client->ArtistPager({.Limit = 200}));
//   std::vector<lanclient::Artist> all;
//   while (!pager.Done()) {
//     auto page = pager.Next(ctx);
//     if (page.err) return page.err;              // a later Next retries the same page
//     if (page.restarted) all.clear();            // the index changed: start over
//     all.insert(all.end(), page.items.begin(), page.items.end());
//   }
//
// A stale cursor (the server rebuilt its index: 400 with a new revision in
// Info) starts the walk over from the first page, at most three times. A
// server whose cursors repeat, or whose list never ends (20,000 pages),
// fails with ErrInvalidResponse.
//
// A Pager has no lock: one thread drives it.
#pragma once

#include <functional>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "lanclient/client.h"

namespace sonavel::lanclient {

// (items, next cursor) of the page after `cursor` (empty: the first page).
template <class T>
using PageFunc = std::function<base::Result<Page<T>>(const base::Context&, const std::string&)>;

template <class T>
struct PageResult {
  std::vector<T> items;
  bool restarted = false;
  base::Error err;
};

template <class T>
class Pager {
 public:
  Pager(std::shared_ptr<const Client> c, PageFunc<T> fetch)
      : c_(std::move(c)), fetch_(std::move(fetch)) {}

  bool Done() const { return done_; }
  // The revision the walk belongs to, for a caller that already read Info.
  void SetRevision(int64_t rev) {
    rev_ = rev;
    haveRev_ = true;
  }
  int Restarts() const { return restarts_; }
  int Pages() const { return pages_; }

  PageResult<T> Next(const base::Context& ctx) {
    PageResult<T> out;
    if (done_) return out;
    if (pages_ >= 20000) {
      out.err = base::Errorf("{}: list does not end", ErrInvalidResponse);
      return out;
    }
    if (!haveRev_) {
      auto info = c_->Info(ctx);
      if (!info) {
        out.err = info.error();
        return out;
      }
      SetRevision(info->indexRevision);
    }
    std::string used = cursor_;
    auto page = fetch_(ctx, cursor_);
    if (!page && !cursor_.empty() && restarts_ < 3) {
      const APIError* api = base::As<APIError>(page.error());
      if (api && api->Status == 400) {
        auto info = c_->Info(ctx);
        if (!info || info->indexRevision == rev_) {
          out.err = page.error();
          return out;
        }
        rev_ = info->indexRevision;
        ++restarts_;
        pages_ = 0;
        seen_.clear();
        cursor_.clear();
        used.clear();
        out.restarted = true;
        page = fetch_(ctx, cursor_);
      }
    }
    if (!page) {
      out.err = page.error();
      return out;
    }
    const std::string& next = page->nextCursor;
    if (!next.empty()) {
      if (next == used || seen_.contains(next)) {
        out.err = base::Errorf("{}: cursor repeats", ErrInvalidResponse);
        return out;
      }
      seen_.insert(next);
    }
    ++pages_;
    cursor_ = next;
    done_ = next.empty();
    out.items = std::move(page->items);
    return out;
  }

 private:
  std::shared_ptr<const Client> c_;
  PageFunc<T> fetch_;
  std::string cursor_;
  bool done_ = false;
  int64_t rev_ = 0;
  bool haveRev_ = false;
  int restarts_ = 0;
  int pages_ = 0;
  std::set<std::string> seen_;
};

template <class T>
Pager<T> NewPager(std::shared_ptr<const Client> c, PageFunc<T> fetch) {
  return Pager<T>(std::move(c), std::move(fetch));
}

// Page functions over the list operations, each with its own copy of the
// request's limit and prefix.
PageFunc<Artist> ArtistPager(std::shared_ptr<const Client> c, PageRequest p);
PageFunc<Album> AlbumPager(std::shared_ptr<const Client> c, PageRequest p);
PageFunc<Track> ArtistTrackPager(std::shared_ptr<const Client> c, std::string artistID,
                                 PageRequest p);
// Each page yields one Browse record (the folder, its sub-folders and tracks
// on this page) and that record's next cursor.
PageFunc<Browse> BrowsePager(std::shared_ptr<const Client> c, std::string folderID, PageRequest p);

}  // namespace sonavel::lanclient
