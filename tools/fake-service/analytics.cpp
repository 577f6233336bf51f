/*
 * Judges each posted batch against the configured key and keeps it together with the status it was
 * answered. Handle copies the key under the mutex, runs its checks with the mutex free, and takes
 * it again only to append, so the bodies stand in the order their checks finished. The accessors
 * hand out copies made under the same mutex.
 */
#include "tools/fake-service/analytics.h"

#include "base/timeutil/timeutil.h"
#include "tools/fake-service/internal.h"

namespace sonavel::tools::fakeservice {

namespace {

constexpr size_t kMaxBody = 32768;

testing::Response Refuse(int status, std::string_view why) {
  auto w = internal::NewWriter();
  w.BeginObject().Member("code", status).Member("error", why).EndObject();
  return internal::Json(status, internal::Done(w));
}

}  // namespace

void Analytics::SetAPIKey(std::string key) {
  std::scoped_lock l(mu_);
  key_ = std::move(key);
}

std::string Analytics::APIKey() const {
  std::scoped_lock l(mu_);
  return key_;
}

std::vector<AnalyticsBody> Analytics::Bodies() const {
  std::scoped_lock l(mu_);
  return bodies_;
}

testing::Response Analytics::Handle(const testing::Request& req) {
  const std::string key = APIKey();
  // The checks sit in a lambda so that an early return leaves only the lambda: a refused body
  // still reaches the push_back below with its status.
  testing::Response r = [&] {
    if (req.body.size() > kMaxBody) return Refuse(413, "payload too large");
    auto doc = internal::ParseBody(req.body, kMaxBody);
    if (!doc || !doc->Root().IsObject()) return Refuse(400, "invalid JSON");
    size_t events = 0;
    // Both start at a refusing value, so a missing member fails the same test as a wrong one.
    bool keyOK = false;
    for (const base::json::Member& m : doc->Root().Members()) {
      if (m.Name() == "api_key") {
        keyOK = m.Val.IsString() && m.Val.String() == key;
      } else if (m.Name() == "events") {
        if (!m.Val.IsArray()) return Refuse(400, "events must be an array");
        events = m.Val.Size();
      } else {
        return Refuse(400, "unknown member");
      }
    }
    if (!keyOK) return Refuse(400, "invalid api_key");
    if (events < 1 || events > 10) return Refuse(400, "events must hold 1 to 10 items");
    auto w = internal::NewWriter();
    w.BeginObject()
        .Member("code", 200)
        .Member("events_ingested", static_cast<int64_t>(events))
        .Member("payload_size_bytes", static_cast<int64_t>(req.body.size()))
        .Member("server_upload_time",
                base::timeutil::UnixMillis(
                    std::chrono::time_point_cast<std::chrono::nanoseconds>(clock_.Now())))
        .EndObject();
    return internal::Json(200, internal::Done(w));
  }();
  std::scoped_lock l(mu_);
  bodies_.push_back({req.body, r.status});
  return r;
}

}  // namespace sonavel::tools::fakeservice
