// What the router's tests share: a scripted Turner, ports in memory and an
// authority over a grant store in memory.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "base/queue.h"
#include "base/sync.h"
#include "pluginauthority/fake_store.h"
#include "pluginrouter/router.h"
#include "pluginruntime/protocol.h"

namespace sonavel::pluginrouter::testsupport {

using namespace std::chrono_literals;

inline const Principal kDiscover{"sonavel-bundled", "sonavel.discover"};
// The 64 repeated characters match the length of a SHA-256 digest in hex: 32 bytes at two digits
// each. The letters a and d are both hex digits, so the text has the form of a real digest.
inline const Principal kOther{"ed25519-sha256:" + std::string(64, 'a'), "org.example.radio"};
inline const std::string kDigest = "sha256:" + std::string(64, 'd');

// Endpoints built here differ only in their ID, so a test that needs another origin, path or
// method changes the returned value.
inline pluginbroker::Endpoint Ep(std::string id) {
  return {.ID = std::move(id),
          .Origin = "https://api.example.org",
          .Path = "/v1/search",
          .Method = "GET",
          .Query = {{"term", "string"}}};
}

// One effect of a turn result.
inline std::string Eff(uint64_t id, std::string_view service, std::string_view op,
                       std::string_view args = "{}") {
  // Strings are pasted in without escaping, so service and op must not need any, and args must
  // already be JSON. The id becomes a JSON string: Eff(7, "a", "b") carries "requestID":"7" and an
  // empty args object.
  return R"({"kind":"request","requestID":")" + std::to_string(id) + R"(","service":")" +
         std::string(service) + R"(","major":1,"op":")" + std::string(op) + R"(","args":)" +
         std::string(args) + "}";
}
// A turn.result with these effects (joined by commas) and, when given, a
// provider member.
inline std::string Result(std::string_view effects = "", std::string_view provider = "") {
  std::string s =
      R"({"protocol":1,"kind":"turn.result","turnID":"1","effects":[)" + std::string(effects) + "]";
  // An empty view leaves the member out altogether; passing "null" instead writes a provider
  // member whose value is null.
  if (!provider.empty()) s += R"(,"provider":)" + std::string(provider);
  return s + "}";
}

// Runs turns from a script: each event is recorded; the answer is what
// `answer` makes of it (an empty result when unset). While `hold` is set,
// turns wait until Release.
class FakeTurner final : public Turner {
 public:
  uint64_t Incarnation() const override { return inc.load(); }
  base::Result<pluginruntime::Frame> TurnIn(const base::Context& ctx, uint64_t incarnation,
                                            std::string_view event) override {
    // Recorded before the hold and the refusals below, so Next and Poll also see events of turns
    // that end up cancelled or stale.
    base::Ignore(events_.TryPush(std::string(event)));
    {
      std::unique_lock lock(mu_);
      ++started_;
      cv_.notify_all();
      // A turn held when it starts waits for the next Release, even if the
      // test holds again before this thread wakes.
      const uint64_t gen = releases_;
      cv_.wait(lock, [&] { return !hold_ || releases_ != gen || ctx.Done(); });
    }
    if (ctx.Done()) return pluginsupervisor::Refusal("cancelled", "context");
    // Checked after the hold, so a test can make a waiting turn stale: a turn for incarnation 1 is
    // held, inc becomes 2, and Release lets it end in stale_context. Incarnation 0 matches
    // whatever inc holds.
    if (incarnation != 0 && incarnation != inc.load()) {
      return pluginsupervisor::Refusal("stale_context", "incarnation");
    }
    std::function<std::string(const std::string&)> fn;
    {
      // The script is copied under the lock but run outside it. mu_ is not recursive, so a script
      // that calls Answer, Hold or Release would deadlock if it ran with the lock held.
      std::scoped_lock lock(mu_);
      fn = answer_;
    }
    // Runs after the incarnation check, so changing inc here affects later turns, not this one.
    if (during) during();
    std::string text = fn ? fn(std::string(event)) : Result();
    {
      // Only turns that reached the script count as finished; cancelled and stale ones add to
      // started_ alone. The count rises before TurnIn returns, so AwaitFinished does not prove
      // that the caller has handled the result yet.
      std::scoped_lock lock(mu_);
      ++finished_;
      cv_.notify_all();
    }
    // A script refuses a turn by answering with this prefix: "error:busy" becomes a refusal with
    // code "busy", since the prefix is 6 characters long.
    if (text.starts_with("error:")) {
      return pluginsupervisor::Refusal(text.substr(6), "test");
    }
    return pluginruntime::CheckFrame(pluginruntime::Direction::kHelper, text);
  }

  void Answer(std::function<std::string(const std::string&)> fn) {
    std::scoped_lock lock(mu_);
    answer_ = std::move(fn);
  }
  void Hold() {
    std::scoped_lock lock(mu_);
    hold_ = true;
  }
  void Release() {
    std::scoped_lock lock(mu_);
    hold_ = false;
    // Lets through the turns already waiting even if Hold follows at once. A turn that noted 3
    // sees 4 and goes on; one that starts after the new Hold notes 4 and waits.
    ++releases_;
    cv_.notify_all();
  }
  // Waits until `n` turns have started.
  bool AwaitStarted(int n) {
    // The count runs from construction, not from the last call: after two turns, waiting for one
    // more means passing 3. The result is false after 30 s.
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 30s, [&] { return started_ >= n; });
  }
  // Waits until `n` turns have been answered.
  bool AwaitFinished(int n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 30s, [&] { return finished_ >= n; });
  }
  // The next event a turn carried ("" after 30 s).
  std::string Next() {
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), base::SystemClock(), 30s);
    auto e = events_.Pop(ctx);
    cancel();
    return e ? *e : "";
  }
  // An event if one is waiting now.
  std::optional<std::string> Poll() {
    auto e = events_.TryPop();
    if (!e) return std::nullopt;
    return *e;
  }

  std::atomic<uint64_t> inc{1};
  // Read without mu_, so set it while no turn can be running.
  std::function<void()> during;  // runs inside every turn (e.g. to move a clock)

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::function<std::string(const std::string&)> answer_;
  bool hold_ = false;
  uint64_t releases_ = 0;
  int started_ = 0;
  int finished_ = 0;
  base::Queue<std::string> events_{4096};
};

// Entries are keyed by key alone, so all principals share one map.
class FakeState final : public StateStore {
 public:
  base::Result<uint64_t> CAS(const Principal&, std::string_view key, uint64_t expected,
                             std::string_view value, std::string_view) override {
    std::scoped_lock lock(mu);
    // Both switches act before data is touched, and fail wins over conflict.
    if (fail) return fail;
    if (conflict) return Refusal("state_conflict", "cas");
    // A missing key gets an entry at revision 0, so a first write must expect 0 and returns 1, and
    // the next must expect 1. A mismatch on a new key leaves an entry without a value, which Get
    // reports just like a missing one.
    Entry& e = data[std::string(key)];
    if (expected != e.rev) return Refusal("state_conflict", "cas");
    e.value = std::string(value);
    // With zero set the value is still stored, but the revision stays put and 0 is returned.
    return zero ? 0 : ++e.rev;
  }
  base::Result<uint64_t> Delete(const Principal&, std::string_view key, uint64_t,
                                std::string_view) override {
    std::scoped_lock lock(mu);
    data.erase(std::string(key));
    // The result is a running count of Delete calls, including those for missing keys, not the
    // entry's revision. The expected revision is ignored, and a later write to the key starts from
    // 0 again.
    return ++deletes;
  }
  base::Result<Value> Get(const Principal&, std::string_view key) override {
    std::scoped_lock lock(mu);
    if (fail) return fail;
    auto it = data.find(std::string(key));
    if (it == data.end()) return Value{std::nullopt, 0};
    return Value{it->second.value, it->second.rev};
  }
  struct Entry {
    std::optional<std::string> value;
    uint64_t rev = 0;
  };
  std::mutex mu;
  std::map<std::string, Entry> data;
  base::Error fail;
  bool conflict = false;
  bool zero = false;
  uint64_t deletes = 0;
};

class FakeUI final : public UIPublisher {
 public:
  std::optional<std::string> DataType(const Principal&, std::string_view id) override {
    std::scoped_lock lock(mu);
    auto it = types.find(std::string(id));
    if (it == types.end()) return std::nullopt;
    return it->second;
  }
  base::Result<void> Publish(const Principal&, std::string_view id, uint64_t rev,
                             std::string_view value) override {
    {
      std::scoped_lock lock(mu);
      published.push_back({std::string(id), rev, std::string(value)});
    }
    // Notified after the item is stored and the lock released, so a woken test finds the item and
    // can take mu at once.
    changed.Notify();
    return base::Ok();
  }
  struct Item {
    std::string id;
    uint64_t rev;
    std::string value;
    bool operator==(const Item&) const = default;
  };
  std::mutex mu;
  std::map<std::string, std::string> types;
  std::vector<Item> published;
  base::Signal changed;
};

class FakeLocale final : public Locale {
 public:
  LocaleFacts Facts(const Principal&) override {
    // Facts are returned by copy under the lock; a test that changes them during a run should hold
    // mu too.
    std::scoped_lock lock(mu);
    return facts;
  }
  std::mutex mu;
  LocaleFacts facts{"DE", "system", "de", "system", {"DE"}};
};

class FakeGeo final : public Geo {
 public:
  base::Result<std::string> Country(const Principal&) override {
    std::scoped_lock lock(mu);
    if (fail) return fail;
    return country;
  }
  std::mutex mu;
  std::string country = "FR";
  base::Error fail;
};

class FakeCatalog final : public Catalog {
 public:
  // The return type needs its namespace because the method of the same name hides it inside the
  // class.
  base::Result<pluginrouter::Popular> Popular(const Principal&, std::string_view country,
                                              std::string_view language, int limit) override {
    std::scoped_lock lock(mu);
    // Recorded before the failure check, so asked also holds the calls that were refused.
    asked.push_back({std::string(country), std::string(language), limit});
    if (fail) return fail;
    return answer;
  }
  struct Ask {
    std::string country, language;
    int limit;
    bool operator==(const Ask&) const = default;
  };
  std::mutex mu;
  pluginrouter::Popular answer{"2024.1", {}};
  std::vector<Ask> asked;
  base::Error fail;
};

// One object serves both interfaces. Results and failures each keep their call order, but the
// order between the two lists is not recorded.
class FakeProvider final : public ProviderSink, public ProviderFailer {
 public:
  void ProviderResult(const Principal&, uint64_t id, uint64_t rev, std::string_view r) override {
    std::scoped_lock lock(mu);
    results.push_back({id, rev, std::string(r)});
  }
  void ProviderFailed(const Principal&, uint64_t id, std::string_view code) override {
    std::scoped_lock lock(mu);
    failed.push_back({id, std::string(code)});
  }
  struct Got {
    uint64_t id, rev;
    std::string result;
    bool operator==(const Got&) const = default;
  };
  std::mutex mu;
  std::vector<Got> results;
  std::vector<std::pair<uint64_t, std::string>> failed;
};

}  // namespace sonavel::pluginrouter::testsupport
