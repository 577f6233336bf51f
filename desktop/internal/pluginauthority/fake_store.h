// A grant store in memory for tests of the authority and what builds on it.
//
//   pluginauthority::FakeStore store;
//   store.Approve(principal, digest, {"network.request"}, {endpoint});
//   auto a = pluginauthority::Authority::New(store);
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "pluginauthority/grants.h"

namespace sonavel::pluginauthority {

class FakeStore final : public GrantStore {
 public:
  // Stores an approved grant of every listed permission and endpoint (the
  // manifest declares exactly those), with the next revision.
  void Approve(const Principal& p, const std::string& digest, std::vector<Permission> perms,
               std::vector<pluginbroker::Endpoint> endpoints = {}) {
    std::scoped_lock lock(mu_);
    Record r{.Origin = p.PublisherKeyID == kBundledPublisher ? "bundled" : "external",
             .Principal = p,
             .ContentDigest = digest,
             .Permissions = perms,
             .GrantRevision = ++revision_[p]};
    for (const auto& e : endpoints) r.EndpointIDs.push_back(e.ID);
    records_[p] = std::move(r);
    manifests_[{p, digest}] = pluginauthority::Manifest{std::move(perms), std::move(endpoints)};
  }
  void Revoke(const Principal& p) {
    std::scoped_lock lock(mu_);
    records_.erase(p);
    ++revision_[p];
  }
  // Every read fails while set.
  void Fail(bool on) {
    std::scoped_lock lock(mu_);
    fail_ = on;
  }

  base::Result<std::optional<Record>> ApprovedGrant(const Principal& p) override {
    std::scoped_lock lock(mu_);
    if (fail_) return base::Error::New("store: broken");
    auto it = records_.find(p);
    if (it == records_.end()) return std::optional<Record>();
    return std::optional<Record>(it->second);
  }
  base::Result<pluginauthority::Manifest> Manifest(const Principal& p,
                                                   std::string_view digest) override {
    std::scoped_lock lock(mu_);
    if (fail_) return base::Error::New("store: broken");
    auto it = manifests_.find({p, std::string(digest)});
    if (it == manifests_.end()) return base::Error::New("store: no manifest");
    return it->second;
  }

 private:
  std::mutex mu_;
  std::map<Principal, Record> records_;
  std::map<std::pair<Principal, std::string>, pluginauthority::Manifest> manifests_;
  std::map<Principal, uint64_t> revision_;
  bool fail_ = false;
};

}  // namespace sonavel::pluginauthority
