/*
 * Builds the page functions a Pager calls, one for each list operation. Each closure shares
 * ownership of the client and keeps its own PageRequest, in which only the cursor changes from
 * call to call; hence the mutable lambdas.
 */
#include "lanclient/pager.h"

namespace sonavel::lanclient {

PageFunc<Artist> ArtistPager(std::shared_ptr<const Client> c, PageRequest p) {
  return [c, p](const base::Context& ctx, const std::string& cursor) mutable {
    p.Cursor = cursor;
    return c->Artists(ctx, p);
  };
}

PageFunc<Album> AlbumPager(std::shared_ptr<const Client> c, PageRequest p) {
  return [c, p](const base::Context& ctx, const std::string& cursor) mutable {
    p.Cursor = cursor;
    return c->Albums(ctx, p);
  };
}

PageFunc<Track> ArtistTrackPager(std::shared_ptr<const Client> c, std::string artistID,
                                 PageRequest p) {
  return [c, id = std::move(artistID), p](const base::Context& ctx,
                                          const std::string& cursor) mutable {
    p.Cursor = cursor;
    return c->ArtistTracks(ctx, id, p);
  };
}

PageFunc<Browse> BrowsePager(std::shared_ptr<const Client> c, std::string folderID, PageRequest p) {
  return [c, id = std::move(folderID), p](
             const base::Context& ctx,
             const std::string& cursor) mutable -> base::Result<Page<Browse>> {
    p.Cursor = cursor;
    SONAVEL_ASSIGN_OR_RETURN(Browse b, c->Browse(ctx, id, p));
    Page<Browse> page;
    // A Browse record is not itself a Page, so it is wrapped as the single item of one. The cursor
    // is copied out first, because the next line moves the record away.
    page.nextCursor = b.nextCursor;
    page.items.push_back(std::move(b));
    return page;
  };
}

}  // namespace sonavel::lanclient
