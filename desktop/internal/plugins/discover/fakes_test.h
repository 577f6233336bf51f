// Fakes of the popular plugin's ports and of the geo facts and country
// client, shared by its tests and benchmark.
#pragma once

#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "plugins/discover/discover.h"

namespace sonavel::plugins::discover::fakes {

// Settings store in a map. It logs the writes that took effect in call order, so a test can check
// both their sequence and that a refused write left no trace. One mutex covers each method, as a
// plugin computation may call it from another thread.
class MapSettings final : public Settings {
 public:
  std::map<std::string, std::string> values;  // guarded by mu
  std::vector<std::string> writes;            // "set k=v" / "delete k", guarded by mu
  std::string failKey;                        // a write of this key fails
  mutable std::mutex mu;

  base::Result<void> DeleteSetting(std::string_view key) override {
    std::scoped_lock lock(mu);
    // Fails before anything is recorded or erased, so neither Writes nor the values show the
    // attempt; reading the key still works.
    if (key == failKey) return base::Error::New("library: read-only mode");
    // Logged even when the key is absent; the SetLocale cases rely on this for keys they did not
    // store.
    writes.push_back("delete " + std::string(key));
    values.erase(std::string(key));
    return base::Ok();
  }
  base::Result<void> SetSetting(std::string_view key, std::string_view value) override {
    std::scoped_lock lock(mu);
    if (key == failKey) return base::Error::New("library: read-only mode");
    writes.push_back("set " + std::string(key) + "=" + std::string(value));
    values[std::string(key)] = std::string(value);
    return base::Ok();
  }
  std::optional<std::string> Setting(std::string_view key) override {
    std::scoped_lock lock(mu);
    auto it = values.find(std::string(key));
    if (it == values.end()) return std::nullopt;
    return it->second;
  }
  std::vector<std::string> Writes() const {
    std::scoped_lock lock(mu);
    return writes;
  }
  std::optional<std::string> Value(const std::string& key) const {
    std::scoped_lock lock(mu);
    auto it = values.find(key);
    if (it == values.end()) return std::nullopt;
    return it->second;
  }
};

// Facts that succeed with the given texts; an empty text, such as the region in the geo.auto test,
// is a successful answer and not an error.
struct FixedFacts final : geo::Facts {
  std::string region, zone, language;
  FixedFacts(std::string r, std::string z, std::string l)
      : region(std::move(r)), zone(std::move(z)), language(std::move(l)) {}
  base::Result<std::string> Region() override { return region; }
  base::Result<std::string> TimeZone() override { return zone; }
  base::Result<std::string> UILanguage() override { return language; }
};

// Answers a fixed code; records the context of every lookup.
class FixedClient final : public geo::CountryClient {
 public:
  explicit FixedClient(std::string code) : code_(std::move(code)) {}
  base::Result<std::string> Country(const base::Context& ctx) override {
    std::scoped_lock lock(mu_);
    // Recorded before the failure check, so a failed lookup also leaves its context for a test to
    // reuse.
    contexts_.push_back(ctx);
    if (fail_) return base::Error::New("geo: HTTP 503");
    return code_;
  }
  void Fail(bool f) {
    std::scoped_lock lock(mu_);
    fail_ = f;
  }
  std::vector<base::Context> Contexts() {
    std::scoped_lock lock(mu_);
    return contexts_;
  }

 private:
  std::mutex mu_;
  std::string code_;
  bool fail_ = false;
  std::vector<base::Context> contexts_;
};

// Popular rows from a list; may hold each answer until released.
class ListQuery final : public Query {
 public:
  // Popular reads rows and err under mu_, but tests set them directly, so this is done before the
  // plugin starts.
  std::vector<logic::Row> rows;
  base::Error err;
  std::vector<std::string> asked;  // "country/language/limit", guarded by mu

  base::Result<std::vector<logic::Row>> Popular(std::string_view country, std::string_view language,
                                                int limit) override {
    std::unique_lock lock(mu_);
    asked.push_back(std::string(country) + "/" + std::string(language) + "/" +
                    std::to_string(limit));
    ++waiting_;
    // The call is logged and counted before it waits, so AwaitWaiter wakes while the answer is
    // still held. The wait gives up the mutex, which lets Release take it; without a hold it
    // passes at once.
    changed_.notify_all();
    changed_.wait(lock, [&] { return !hold_; });
    --waiting_;
    if (err) return err;
    return rows;
  }
  void Hold() {
    std::scoped_lock lock(mu_);
    hold_ = true;
  }
  void Release() {
    std::scoped_lock lock(mu_);
    hold_ = false;
    changed_.notify_all();
  }
  // Blocks until a query waits (while held).
  void AwaitWaiter() {
    // Needs Hold first: without it Popular lowers waiting_ again before it gives up the mutex, and
    // this wait would not see the query.
    std::unique_lock lock(mu_);
    changed_.wait(lock, [&] { return waiting_ > 0; });
  }

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  bool hold_ = false;
  int waiting_ = 0;
};

// Has no mutex, so tests change it after Wait, with no computation running. The alias map and the
// taken-down set are replaced whole, so a caller that kept the old pointer still sees the old
// content.
class KnownStations final : public Stations {
 public:
  std::shared_ptr<const std::unordered_map<std::string, std::string>> aliases =
      std::make_shared<std::unordered_map<std::string, std::string>>();
  std::shared_ptr<const std::unordered_set<std::string>> down =
      std::make_shared<std::unordered_set<std::string>>();
  std::unordered_set<std::string> known;

  std::shared_ptr<const std::unordered_map<std::string, std::string>> Aliases() override {
    return aliases;
  }
  bool Has(std::string_view id) override { return known.contains(std::string(id)); }
  std::shared_ptr<const std::unordered_set<std::string>> TakenDown() override { return down; }
};

}  // namespace sonavel::plugins::discover::fakes
