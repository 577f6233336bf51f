// The fake's stand-in for the outside analytics service's batch endpoint,
// POST "/2/httpapi".
//
//   svc->Analytics().SetAPIKey("0123456789abcdef0123456789abcdef");
//   ... the client sends its batches ...
//   for (const AnalyticsBody& b : svc->Analytics().Bodies())
//     EXPECT_TRUE(ValidateRequest(b.body));            // the program's own check
//
// It checks the envelope only: a JSON object of "api_key" (equal to the
// configured key) and "events" (1 to 10 of them), at most 32,768 bytes
// (413 above, 400 for the rest), and answers 200 {"code":200,
// "events_ingested":n, "payload_size_bytes":…, "server_upload_time":…}.
// Every body is kept, accepted or not, for tests to run the program's
// request checks over.
//
// Thread safety: every method may be called from any thread.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "testing/http_script.h"

namespace sonavel::tools::fakeservice {

struct AnalyticsBody {
  std::string body;
  int status = 0;  // what it was answered
};

class Analytics {
 public:
  explicit Analytics(base::Clock& clock) : clock_(clock) {}

  void SetAPIKey(std::string key);  // default "0123456789abcdef0123456789abcdef"
  std::string APIKey() const;
  std::vector<AnalyticsBody> Bodies() const;

  testing::Response Handle(const testing::Request& req);

 private:
  base::Clock& clock_;
  mutable std::mutex mu_;
  std::string key_ = "0123456789abcdef0123456789abcdef";  // guarded by mu_
  std::vector<AnalyticsBody> bodies_;                     // guarded by mu_
};

}  // namespace sonavel::tools::fakeservice
