// The fake's Discover feed and guest statistics.
//
//   Discover& d = svc->Discover();
//   ... the client posts its feed request with a bearer token ...
//   d.SetEnabled(false);                                // the feed now answers 404
//   auto days = d.GuestDays("0123456789abcdef0123456789abcdef");   // what a guest sent
//
// "/v1/discover/feed" (POST, a bearer token the account model knows, else
// 401): the request is read member by member (400 for anything else), and
// the answer is the day's page composed with `ComposeFeed` from the served
// catalog's stations, the directory's shows and their feeds' episodes, and
// the account's earlier pages (kept 30 days). The hints of a personalised
// request make the profile; without them the page is the cold-start one.
//
// "/v1/statistics/guest" (POST, no credentials): the body is read member by
// member (400 otherwise, 413 above 1 MiB); each day's stations and genres
// are kept per install ID (a day sent again replaces the earlier one);
// 204.
//
// Thread safety: every method may be called from any thread; one private
// mutex guards the model.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "testing/http_script.h"

namespace sonavel::tools::fakeservice {

class Accounts;
class Catalog;
class Podcasts;

// Seconds listened on one day, as a guest sent them.
struct GuestDay {
  std::map<std::string, int64_t> stations;  // station ID or "cs" -> seconds
  std::map<std::string, int64_t> genres;    // genre ID -> seconds
  bool operator==(const GuestDay&) const = default;
};

class Discover {
 public:
  Discover(base::Clock& clock, Accounts& accounts, Catalog& catalog, Podcasts& podcasts);
  ~Discover();

  void SetEnabled(bool on);       // false: the feed answers 404
  void SetGuestEnabled(bool on);  // false: guest statistics answer 404
  // Days (year-month-day) an install sent, with their seconds.
  std::map<std::string, GuestDay> GuestDays(std::string_view installID) const;
  // The days whose pages an account was given, oldest first.
  std::vector<std::string> ShownDays(std::string_view accountID) const;

  // Answers one request of "discover.feed" or "statistics.guest".
  testing::Response Handle(std::string_view endpoint, const testing::Request& req);

  struct State;  // the model itself (discover.cpp)

 private:
  base::Clock& clock_;
  Accounts& accounts_;
  Catalog& catalog_;
  Podcasts& podcasts_;
  mutable std::mutex mu_;
  std::unique_ptr<State> s_;  // guarded by mu_
};

}  // namespace sonavel::tools::fakeservice
