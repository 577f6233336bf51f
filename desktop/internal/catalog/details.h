// The details reader: the five detail fields of a slim station record
// (stream address, streams, logo, homepage, source) on demand from the open
// snapshot and the built-in list, with the last 256 answers cached.
//
//   SONAVEL_ASSIGN_OR_RETURN(auto details, Details::New(cat, BuiltinStationList()));
//   if (auto d = details->Lookup(slim.ID)) play(slim.WithDetail(*d));
//
// Ownership: the reader shares the catalog; `Close` closes the catalog's
// database and marks the reader closed, so a Lookup after Close finds
// nothing (a lookup already reading finishes on its own connection).
//
// Threads: any task may call. The lock guards the cache and the closed
// state and is never held across a statement; two lookups of the same
// uncached station may both read it, and the first to insert wins.
#pragma once

#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/error.h"
#include "catalog/reader.h"
#include "catalog/station.h"

namespace sonavel::catalog {

class Details {
 public:
  // A reader over an open catalog and the built-in list text. Errors: the
  // list's header errors.
  static base::Result<std::shared_ptr<Details>> New(std::shared_ptr<Catalog> cat,
                                                    std::string_view list);
  Details(const Details&) = delete;
  Details& operator=(const Details&) = delete;

  // The station's details; nothing when the snapshot lacks it, a read
  // fails, or the reader is closed. Only found stations are cached.
  std::optional<Detail> Lookup(std::string_view id);
  size_t Cached() const;
  // Closes the catalog database; later lookups find nothing.
  base::Result<void> Close();

 private:
  using Entry = std::pair<std::string, Detail>;
  Details(std::shared_ptr<Catalog> cat, std::string list)
      : cat_(std::move(cat)), list_(std::move(list)) {}
  std::optional<Detail> read(const std::string& id) const;

  const std::shared_ptr<Catalog> cat_;
  const std::string list_;                         // never changed
  std::unordered_map<std::string, int64_t> offs_;  // written by New only
  mutable std::mutex mu_;
  std::list<Entry> order_;  // guarded by mu_; most recent first
  std::unordered_map<std::string, std::list<Entry>::iterator> byID_;  // guarded by mu_
  bool closed_ = false;                                               // guarded by mu_
};

}  // namespace sonavel::catalog
