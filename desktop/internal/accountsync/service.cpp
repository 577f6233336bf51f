/*
 * Wraps a running sync engine for the shell, splits one secret store into per-account key ranges,
 * reduces station addresses to a comparable origin, and decides whether sync runs. Service
 * forwards most calls to the engine or the store and keeps only the state of the statistics reset,
 * which it shares with the background task under a mutex. PartitionSecrets rewrites keys of the
 * station service before they reach the inner store and undoes that when listing them.
 * CanonicalOrigin and Enabled are plain functions that keep no state.
 */
#include "accountsync/service.h"

#include <algorithm>
#include <cctype>

#include "base/task.h"
#include "base/unicode/idna.h"
#include "base/url/url.h"

namespace sonavel::accountsync {

using namespace std::chrono_literals;

namespace {
constexpr base::Duration kResetLimit = 45s;

std::string asciiLower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}
}  // namespace

// ---- Service ----

Service::Service(std::shared_ptr<Engine> eng, std::shared_ptr<ServiceStore> store,
                 library::SyncSession session, bool offered, TaskStarter startTask)
    : eng_(std::move(eng)),
      store_(std::move(store)),
      session_(std::move(session)),
      offered_(offered),
      startTask_(startTask ? std::move(startTask) : TaskStarter(base::StartTask)),
      reset_(std::make_shared<Reset>()) {}

Status Service::Status() const { return eng_->Status(); }
void Service::Notify() { eng_->Notify(); }
void Service::Flush(base::Duration timeout) { eng_->Flush(timeout); }
bool Service::Offered() const { return offered_; }

ResetState Service::StatsReset() const {
  std::scoped_lock l(reset_->mu);
  return reset_->state;
}

// The callback is optional. ResetStatistics calls this with no lock held, so a callback may read
// StatsReset without locking the same mutex twice.
void Service::changed() const {
  if (eng_->config().Changed) eng_->config().Changed();
}

void Service::ResetStatistics() {
  {
    std::scoped_lock l(reset_->mu);
    // Test and change happen under one lock, so two simultaneous callers cannot both start a task.
    // Only a running reset blocks a new one; after ResetDone or ResetFailed the next call starts
    // again.
    if (reset_->state == ResetRunning) return;
    reset_->state = ResetRunning;
  }
  changed();
  // The task keeps the engine and the state alive, not the facade.
  startTask_("accountsync.statsReset", [eng = eng_, reset = reset_] {
    // The deadline is measured on the engine's configured clock if there is one, otherwise on the
    // system clock.
    base::Clock& clock = eng->config().Now ? *eng->config().Now : base::SystemClock();
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), clock, kResetLimit);
    auto r = eng->ResetStatistics(ctx);
    {
      std::scoped_lock l(reset->mu);
      // The outcome is stored before the callback below runs, so a listener that reads StatsReset
      // from it sees the final state.
      reset->state = r ? ResetDone : ResetFailed;
    }
    if (eng->config().Changed) eng->config().Changed();
    cancel();
  });
}

void Service::Refresh() {
  auto entries = store_->SyncRecoveries(session_);
  // A list that cannot be read ends the call without a change notice. Past this point one notice
  // goes out at the end, even if the list was empty or some dismissals failed.
  if (!entries) return;
  for (const library::RecoveryEntry& e : *entries)
    base::Ignore(store_->DismissRecovery(session_, e.ID));
  changed();
}

std::pair<int64_t, base::Error> Service::SignOut(GuestRotator* guest) {
  int64_t unsent = 0;
  // The count must be read while the session is still open, because a closed session no longer
  // answers. A failed read leaves 0 and does not stop the sign-out.
  if (auto st = store_->SyncStatus(session_)) unsent = st->Pending;
  // If the session cannot be ended, the guest origin stays as it was, since the rotation comes
  // after this return.
  if (auto r = store_->EndAccountSession(session_); !r) return {unsent, r.error()};
  if (guest) {
    // An error from here means the account session has already ended and only the rotation failed.
    if (auto r = guest->RotateGuestStatsOrigin(); !r) return {unsent, r.error()};
  }
  return {unsent, base::Error()};
}

// ---- PartitionSecrets ----

PartitionSecrets::PartitionSecrets(platform::secrets::Store& inner) : inner_(inner) {}

void PartitionSecrets::SetPartition(std::string partitionID) {
  std::unique_lock l(mu_);
  partition_ = std::move(partitionID);
}

// With partition "acc_p", station key "cs_1" becomes "acct:acc_p:cs_1"; for the guest, or for
// another service, it stays "cs_1". The lock covers only the mapping, so the inner store is called
// after it is released.
std::string PartitionSecrets::MapKey(std::string_view service, std::string_view key) const {
  std::shared_lock l(mu_);
  if (service != kStationService || partition_.empty()) return std::string(key);
  return "acct:" + partition_ + ":" + std::string(key);
}

base::Result<void> PartitionSecrets::Delete(std::string_view service, std::string_view key) {
  return inner_.Delete(service, MapKey(service, key));
}

base::Result<base::Secret> PartitionSecrets::Get(std::string_view service, std::string_view key) {
  return inner_.Get(service, MapKey(service, key));
}

base::Result<void> PartitionSecrets::Set(std::string_view service, std::string_view key,
                                         const base::Secret& secret) {
  return inner_.Set(service, MapKey(service, key), secret);
}

base::Result<std::vector<std::string>> PartitionSecrets::Accounts(std::string_view service) {
  SONAVEL_ASSIGN_OR_RETURN(std::vector<std::string> all, inner_.Accounts(service));
  if (service != kStationService) return all;
  // The prefix is built once under the lock, so a partition switch during the loop cannot mix keys
  // of two accounts in one list.
  std::string prefix;
  {
    std::shared_lock l(mu_);
    if (!partition_.empty()) prefix = "acct:" + partition_ + ":";
  }
  std::vector<std::string> out;
  for (std::string& key : all) {
    if (prefix.empty()) {
      // The guest's keys are the stations' own; other partitions' are marked.
      if (!key.starts_with("acct:")) out.push_back(std::move(key));
    } else if (key.starts_with(prefix) && key.size() > prefix.size()) {
      // Cutting the prefix returns the key in the form Get expects, which would add the prefix
      // again. A stored key that is nothing but the prefix is left out.
      out.push_back(key.substr(prefix.size()));
    }
  }
  return out;
}

platform::secrets::Store& PartitionSecrets::Legacy() { return inner_; }

// Builds the stored key itself instead of using MapKey, so it neither reads nor changes the
// current partition.
base::Result<void> PartitionSecrets::DeleteIn(std::string_view partitionID, std::string_view key) {
  if (partitionID.empty() || key.empty()) return base::Error(ErrInvalidSecretBinding);
  auto r =
      inner_.Delete(kStationService, "acct:" + std::string(partitionID) + ":" + std::string(key));
  if (!r && !base::Is(r.error(), platform::secrets::ErrNotFound)) return r.error();
  return base::Ok();
}

// ---- CanonicalOrigin ----

std::optional<std::string> CanonicalOrigin(std::string_view address) {
  const auto b = address.find_first_not_of(" \t\r\n\f\v");
  if (b == std::string_view::npos) return std::nullopt;
  const auto e = address.find_last_not_of(" \t\r\n\f\v");
  auto u = base::url::Parse(address.substr(b, e - b + 1));
  // An address carrying user information has no origin here, so credentials never reach the
  // result.
  if (!u || u->user) return std::nullopt;
  const std::string scheme = asciiLower(u->scheme);
  if (scheme != "http" && scheme != "https") return std::nullopt;
  std::string host = u->host;
  std::string port;
  if (size_t c = host.rfind(':'); c != std::string::npos) {
    std::string_view after(host.data() + c + 1, host.size() - c - 1);
    // Also true for an empty text, so "radio.example:" loses its bare colon and ends up without a
    // port.
    const bool digits =
        std::all_of(after.begin(), after.end(), [](char ch) { return ch >= '0' && ch <= '9'; });
    // A colon inside brackets belongs to an IPv6 literal, not to a port.
    const bool inBrackets = host.find(']', c) != std::string::npos;
    if (digits && !inBrackets) {
      port = std::string(after);
      host.resize(c);
    }
  }
  bool literal6 = false;
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
    literal6 = true;
  }
  while (!host.empty() && host.back() == '.') host.pop_back();
  if (host.empty()) return std::nullopt;
  if (literal6) {
    // The numeric host as written, lower-cased; IDNA would refuse the colons.
    if (host.find(':') == std::string::npos) return std::nullopt;
    host = asciiLower(host);
  } else {
    auto ascii = base::unicode::ToASCII(host);
    if (!ascii || ascii->empty()) return std::nullopt;
    host = asciiLower(*ascii);
  }
  // Compared as text: "443" is dropped for https, while "0443" is kept as written.
  if ((scheme == "http" && port == "80") || (scheme == "https" && port == "443")) port.clear();
  std::string out = scheme + "://";
  // Only an IPv6 literal still holds a colon here, and it gets back the brackets removed above.
  out += host.find(':') != std::string::npos ? "[" + host + "]" : host;
  if (!port.empty()) out += ":" + port;
  return out;
}

bool Enabled(const EnvReader& env, bool accountOffered, bool syncOffered) {
  if (env) {
    if (auto v = env("SONAVEL_ACCOUNT_SYNC")) {
      // "0" and "1" decide at once; another value, such as "yes", falls through to the two offers.
      if (*v == "0") return false;
      if (*v == "1") return accountOffered;
    }
  }
  return accountOffered && syncOffered;
}

}  // namespace sonavel::accountsync
