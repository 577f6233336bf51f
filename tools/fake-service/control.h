// The control path: the fake's scripting over HTTPS for peers that are not
// C++ (the program prints the address). Every command is a POST of a JSON
// object to "/_control/<command>" on the service's own origin; the answer is
// a JSON object, 200 on success, 400 {"error": "..."} otherwise. A GET works
// for commands that take nothing. Requests to the control path are not
// recorded as exchanges.
//
//   curl --cacert CA -d '{"endpoint":"sync.push","kind":"status","status":503,
//                         "retryAfter":7,"times":2}' ORIGIN/_control/fault
//   curl --cacert CA -d '{"email":"a@b.example"}' ORIGIN/_control/account/pin
//
// Commands (members; durations in seconds):
//   info                  -> {"origin","caFile","endpoints":[...]}
//   fault                 {"endpoint","kind","times"?, "status"?, "code"?, "retryAfter"?,
//                          "retryAfterDate"? (RFC 3339), "delayMs"?, "bytes"?, "location"?}
//                         kind: status, delay, stall, cut, oversize, malformed, redirect,
//                         wrongSignature, loseAnswer
//   faults/clear
//   release               -> {"released": n}
//   requests              {"endpoint"?} -> {"requests":[{"endpoint","method","target",
//                          "status","fault"?,"body"}]}
//   requests/clear
//   clock/advance         {"seconds"} (only when the service runs on a test clock)
//   clock/now             -> {"now": RFC 3339}
//   country               {"country"} ("" answers null)
//   account/pin           {"email"} -> {"pin"}
//   account/signin        {"email","deviceLabel"?} -> the token answer
//   account/settings      {"accessLifetime"?,"pinLifetime"?,"resendAfter"?,"reauthAge"?,
//                          "linkLifetime"?,"linkQuota"?,"webHost"?,"features"?:{...}}
//   account/age           {"deviceID","seconds"}
//   account/devices       {"account"} -> {"devices":[...]}
//   sync/push             {"account","body"} -> {"status","body"}
//   sync/favorite         {"account","stationID","customName"?} -> {"version"}
//   sync/record           {"account","kind","key","data":{...},"family"?} -> {"version"}
//   sync/delete           {"account","kind","key","family"?} -> {"version"}
//   sync/epoch            {"account"} -> {"epoch"}
//   sync/resetStatistics  {"account"} -> {"generation"}
//   sync/records          {"account"} -> {"records":[{"namespace","kind","key","version",
//                          "deleted","data"}]}
//   sync/settings         {"pageSize"?,"snapshotLifetime"?}
//   podcasts/episode      {"feed","title","format"?,"guid"?} -> {"guid"}
//   podcasts/remove       {"feed","guid"}
//   podcasts/break        {"feed","kind"} (html, huge, doctype, plainRedirect, notFound,
//                          gone, limitChunked, overLimitChunked; "" repairs)
//   podcasts/settings     {"maxAge"?,"retention"?,"cursorLifetime"?}
//   podcasts/feeds        -> {"feeds":[{"id","url","showKey"}]}
//   discover/settings     {"enabled"?,"guestEnabled"?}
//   discover/guest        {"installID"} -> {"days":{...}}
//   analytics/settings    {"apiKey"}
//   analytics/bodies      -> {"bodies":[...]}
//   releases/settings     {"latest"?,"minimum"?,"downloadURL"?,"version"?}
//   releases/keys         -> {"checksumKey","updateKey"} (base64 public keys)
//   catalog/keys          -> {"keyID","publicKey"}
//   catalog/publish       {"stations"?: CSV text of the built-in list's form} -> {"revision"}
//
// Thread safety: handled on the server's thread like any request.
#pragma once

#include "testing/http_script.h"

namespace sonavel::tools::fakeservice {

class FakeService;

class Control {
 public:
  explicit Control(FakeService& svc) : svc_(svc) {}
  testing::Response Handle(const testing::Request& req);

 private:
  FakeService& svc_;
};

}  // namespace sonavel::tools::fakeservice
