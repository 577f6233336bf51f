// The fake service's tests talk to it with the program's own HTTP client
// alone: a small helper over base::http for one exchange at a time.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/http/transport.h"
#include "tools/fake-service/fake_service.h"

namespace sonavel::tools::fakeservice::testutil {

// An HTTP refusal such as 401 is still an answer, with its status and body and an empty error. A
// failed exchange sets the error alone.
struct Answer {
  int status = 0;  // 0: no answer (the error says why)
  std::string body;
  base::http::Headers headers;
  std::string error;
};

class Client {
 public:
  // Keeps a reference to the service, so the service must outlive the client. One transport serves
  // all of the client's exchanges.
  explicit Client(FakeService& svc) : svc_(svc), transport_(svc.Transport()) {}

  Answer Do(std::string method, std::string_view pathAndQuery, std::string body = "",
            std::string_view bearer = "", base::http::Headers headers = {}) {
    base::http::Request req;
    req.method = std::move(method);
    req.url = svc_.Url(pathAndQuery);
    req.headers = std::move(headers);
    if (!bearer.empty()) req.headers.Add("Authorization", "Bearer " + std::string(bearer));
    // An empty body means no body at all: the request then goes out without a content type, as Get
    // relies on.
    if (!body.empty()) req.headers.Add("Content-Type", "application/json");
    req.headers.Add("Accept", "application/json");
    req.body = std::move(body);
    Answer a;
    auto r = transport_->RoundTrip(base::Context::Background(), std::move(req));
    if (!r) {
      a.error = r.error().Text();
      return a;
    }
    // Reads at most 64 MiB. The status is copied only after the whole body has arrived, so an
    // answer that breaks off midway also ends with status 0 and an error.
    auto b = r->body.ReadAll(64 << 20);
    if (!b) {
      a.error = b.error().Text();
      return a;
    }
    a.status = r->status;
    a.body = std::move(*b);
    a.headers = r->headers;
    return a;
  }
  Answer Get(std::string_view path, std::string_view bearer = "", base::http::Headers h = {}) {
    return Do("GET", path, "", bearer, std::move(h));
  }
  Answer Post(std::string_view path, std::string body, std::string_view bearer = "") {
    return Do("POST", path, std::move(body), bearer);
  }

 private:
  FakeService& svc_;
  std::shared_ptr<base::http::Transport> transport_;
};

}  // namespace sonavel::tools::fakeservice::testutil
