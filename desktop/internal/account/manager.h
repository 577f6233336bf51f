// The signed-in state of this device: the session (refresh token, device,
// account, account code, time of the last PIN authentication) kept in the
// system secrets store, and the short-lived access token kept in memory only.
//
//   account::Manager m(*client, secretService);          // client: the account::API
//   m.SetOnEnded([](const std::string& accountID) { ... });   // the service refused the session
//   bool stored = m.Begin(std::move(tokens));              // after Verify or CompleteLink
//   base::Error err = m.WithAccess(ctx, [&](std::string_view token) -> base::Error {
//     auto r = client->Devices(ctx, token);
//     return r ? base::Error() : r.error();
//   });
//   uint64_t epoch = m.Epoch();     // note before an operation, compare after it
//
// The session record is one secret item: service "app.sonavel.Sonavel.account",
// account "session", holding {"v": 1, "refresh", "device", "account", "code"
// (omitted when empty), "auth" (RFC 3339 in UTC, omitted when unknown)}. It is
// read once, on first use; a record that does not pass the checks leaves the
// device signed out and stays stored until the next Begin or end. The bytes
// read from the store are wiped once decoded. When the store cannot keep the
// session, the session goes on in memory for the run (`Persisted` false) and
// no stale record is left behind.
//
// Access tokens: the cached token counts until its lifetime less 30 s, so a
// token granted for 30 s or less is never served from the cache. A caller
// that finds it invalid starts a refresh, or waits for the one in flight: at
// most one refresh runs per session generation, every waiter gets its token
// or error, and a waiter that stops waiting (its context ended) does not stop
// it. Each refresh rotates the refresh token and stores the session again.
// A refresh refused with KindUnauthorized ends the session (the record is
// deleted, `Epoch` grows, `onEnded` runs) and its waiters get KindSignedOut.
//
// Errors are account errors (client.h) tested with KindOf: KindSignedOut when
// there is no session or it ended or changed during the refresh, otherwise
// the refresh's own error; a waiter's passed deadline is KindNoAnswer and its
// cancellation the context's own error.
//
// Threads: every method may be called from any thread. One private mutex
// guards the state; the secrets store is called with it held, the account
// service, the waiting and the callbacks without it. The callbacks run on the
// refresh task (started through base::StartTask as "account"), with no lock
// of the Manager held, before the waiters are released. The destructor
// cancels the refreshes in flight and waits for their tasks; the API and the
// store must outlive the Manager.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

#include <fmt/format.h>
#include <nlohmann/json_fwd.hpp>

#include "account/client.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/secret.h"
#include "platform/secrets/secrets.h"

namespace sonavel::account {

// The secrets-store item of the session.
inline constexpr std::string_view kSessionService = "app.sonavel.Sonavel.account";
inline constexpr std::string_view kSessionAccount = "session";

// The persistent part of a sign-in. Prints as "account.Session(<device ID>,
// redacted)"; no JSON form.
struct Session {
  base::Secret RefreshToken;
  std::string DeviceID;
  std::string AccountID;
  std::string AccountCode;    // possibly empty
  base::WallTime AuthTime{};  // last PIN authentication; the epoch when unknown

  // The value in structured logs: "account.Session(redacted)".
  static std::string_view LogValue() noexcept { return "account.Session(redacted)"; }
};

// The stored record of a session (UTF-8 JSON), and its reading.
// decodeSession errors: "account: stored session is not valid".
std::string encodeSession(const Session& s);
base::Result<Session> decodeSession(std::string_view record);

class Manager {
 public:
  using EndedFunc = std::function<void(const std::string& accountID)>;
  using CodeFunc = std::function<void(const std::string& accountID, const std::string& code)>;
  // The token handed to WithAccess's function; valid during the call.
  using AccessFunc = std::function<base::Error(std::string_view accessToken)>;

  // `api` refreshes and revokes, `store` keeps the session record, `clock`
  // times the cached token and the refresh's 35 s. All three must outlive
  // the Manager.
  Manager(API& api, platform::secrets::Store& store, base::Clock& clock = base::SystemClock());
  ~Manager();
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // Replace the callbacks (empty: none). `onEnded` gets the account ID of a
  // session the service refused; `onCode` the account ID and a new valid
  // account code that a refresh brought. EndLocally and SignOut call neither.
  void SetOnEnded(EndedFunc fn);
  void SetOnCode(CodeFunc fn);

  // Starts a new session from fresh tokens: the generation grows, a refresh
  // in flight is dropped (its waiters get KindSignedOut), the access token is
  // cached and the session stored. Returns whether it was stored.
  bool Begin(const Tokens& tokens);

  // False while the current session could not be stored; true when it could
  // and when there is no session.
  bool Persisted();

  // A copy of the session (the store is read first if it has not been).
  std::optional<Session> Current();

  // A valid access token, refreshing when needed (see the file comment).
  base::Result<base::Secret> AccessToken(const base::Context& ctx);

  // Runs `fn` with a token; when its result is KindUnauthorized, forgets that
  // token and runs it once more with a fresh one, returning that result
  // whatever it is. Errors of AccessToken are returned as they are.
  base::Error WithAccess(const base::Context& ctx, const AccessFunc& fn);

  // Forgets the cached token when it is `token` (a newer one stays).
  void RejectAccess(std::string_view token);

  // The session generation: grows by one on every Begin and every end.
  uint64_t Epoch();

  // Records a re-authentication when `generation` is still current and the
  // session is of this device and account; stores the session. True when
  // applied.
  bool SetAuthTime(uint64_t generation, base::WallTime authTime, std::string_view deviceID,
                   std::string_view accountID);

  // Ends the session on this device: generation + 1, the refresh in flight
  // dropped, session and token forgotten, the record deleted. Errors: the
  // store's delete error (not found counts as success); the session is gone
  // from memory all the same.
  base::Result<void> EndLocally();

  // Revokes this device at the service as far as possible and ends the
  // session: a token is sought for at most 5 s, EndLocally's error is the
  // result, and the revoke (at most 10 s) is sent after the session ended,
  // its result ignored. Signed out: only deletes the stored record.
  base::Result<void> SignOut(const base::Context& ctx);

 private:
  struct State;
  struct RefreshCall;

  std::shared_ptr<State> s_;  // immutable pointer; shared with refresh tasks
};

}  // namespace sonavel::account

template <>
struct fmt::formatter<sonavel::account::Session> : sonavel::account::internal::RedactedFormatter {
  auto format(const sonavel::account::Session& s, fmt::format_context& ctx) const {
    return fmt::format_to(ctx.out(), "{}",
                          sonavel::account::internal::RedactedText("Session", s.DeviceID));
  }
};

namespace sonavel::account {
inline std::ostream& operator<<(std::ostream& os, const Session& s) {
  return os << fmt::format("{}", s);
}
}  // namespace sonavel::account

template <>
struct nlohmann::adl_serializer<sonavel::account::Session> {
  template <class Json>
  static void to_json(Json&, const sonavel::account::Session&) = delete;
  template <class Json>
  static void from_json(const Json&, sonavel::account::Session&) = delete;
};
