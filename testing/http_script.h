// What the loopback test server receives (`Request`) and the answers tests
// script for it (`Response`). See testing/test_server.h for the server.
//
//   Response::Text(200, "hi")                                  // Content-Length: 2
//   Response::Data(200, "audio/mpeg", "").Then(1s, a).Then(1s, b).Chunked()
//   Response::Status(200).Header("Content-Type", "audio/aacp").CloseDelimited().Stall()
//                                                             // a stream: its head, then nothing
//   Response::Data(200, "video/mp2t", bytes).DropAfter(100)   // the socket closes mid-body
//   Response::Raw("ICY 200 OK\r\nicy-metaint: 8\r\n\r\n").Then(0ms, body)
//   Response::Redirect(302, "/elsewhere")
//   Response::Ranged(req, bytes, "audio/mpeg")                // 200, 206 or 416
//
// A response's body is a list of parts written in order: each part first
// waits its delay, then (when it is a stall) waits until the test calls
// `TestServer::Release()`, then writes its bytes and flushes them, so a
// client sees each part in a separate read when the delay is long enough.
//
// Framing: by default the server adds "Content-Length" (the sum of the parts)
// unless the headers already carry one (so a test can lie about it);
// `Chunked()` sends each non-empty part as one chunk and adds
// "Transfer-Encoding: chunked"; `CloseDelimited()` sends neither and closes
// the connection after the body. Headers go out in the given order,
// duplicates kept, and the server adds nothing else except
// "Connection: close" when it will close afterwards. No body is written (and
// no part waited for) for HEAD requests or for 1xx, 204 and 304 answers.
// A request that is not HTTP gets "400 Bad Request" and is not recorded.
//
// Types here are plain values; build them on any thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sonavel::testing {

struct Header {
  std::string name;
  std::string value;
  bool operator==(const Header&) const = default;
};

// One request as the server read it.
struct Request {
  std::string method;           // "GET"
  std::string target;           // as sent: "/a/b?x=1"
  std::string path;             // the target before '?': "/a/b"
  std::string query;            // after '?', without it: "x=1"
  int version = 11;             // 10 or 11 (HTTP/1.0, HTTP/1.1)
  std::vector<Header> headers;  // in the order sent, names as sent
  std::string body;
  std::chrono::steady_clock::time_point received;  // when the whole request was read
  int connection = 0;  // which accepted connection (1 = the first since construction)

  // The first value of the header `name` (case-insensitive), or "".
  std::string Get(std::string_view name) const;
  // True when at least one header `name` (case-insensitive) was sent.
  bool Has(std::string_view name) const;
  // Every value of the header `name`, in order.
  std::vector<std::string> GetAll(std::string_view name) const;
};

struct Response {
  enum class Framing { kContentLength, kChunked, kClose };

  struct Part {
    std::chrono::milliseconds delay{0};  // waited before this part
    bool stall = false;                  // then hold until TestServer::Release()
    std::string data;                    // then written
  };

  int status = 200;
  std::string reason;  // "" = the usual phrase for `status`
  std::vector<sonavel::testing::Header> headers;
  std::vector<Part> parts;
  Framing framing = Framing::kContentLength;
  // Close the socket once this many bytes have been written after the head
  // (counting chunk framing when chunked; every byte for raw answers). Such
  // an answer always ends its connection, abruptly, even when it is shorter.
  std::optional<size_t> dropAfter;
  // Write the parts as they are, with no status line, headers or framing,
  // then close the connection.
  bool raw = false;
  // Close the connection after this answer even when the client keeps alive.
  bool close = false;

  // ---- starting points ----
  // `status` with an empty body.
  static Response Status(int status);
  // A text/plain; charset=utf-8 body.
  static Response Text(int status, std::string body);
  // A body of type `contentType` ("" = no Content-Type header).
  static Response Data(int status, std::string contentType, std::string body);
  // `status` (301, 302, 303, 307, 308) with "Location: location".
  static Response Redirect(int status, std::string location);
  // Bytes written verbatim instead of an HTTP answer ("ICY 200 OK\r\n…").
  static Response Raw(std::string bytes);
  // `data` honouring a single Range of `req` ("bytes=a-b", "bytes=a-",
  // "bytes=-n"): 206 with Content-Range, 416 with "Content-Range: bytes */N"
  // when unsatisfiable, else 200 with the whole. Always "Accept-Ranges: bytes".
  // Several ranges or a malformed header are ignored (a 200).
  static Response Ranged(const Request& req, std::string data, std::string contentType);
  // The file at `path` as Ranged(), typed by ContentTypeFor; 404 when missing.
  static Response File(const Request& req, const std::filesystem::path& path);

  // ---- refinements, chainable ----
  Response& Reason(std::string text);
  Response& Header(std::string name, std::string value);
  // Appends a body part written after `delay`.
  Response& Then(std::chrono::milliseconds delay, std::string data);
  // Appends a hold: nothing more is written until TestServer::Release() or
  // the server closes the connection.
  Response& Stall();
  Response& Chunked();
  Response& CloseDelimited();
  Response& DropAfter(size_t bytes);
  Response& CloseConnection();

  // The sum of the parts' sizes.
  size_t BodySize() const;
  // The first value of the header `name` (case-insensitive), or "".
  std::string Get(std::string_view name) const;
  bool Has(std::string_view name) const;
};

// Chooses the answer to a request; see TestServer for the thread it runs on.
using Handler = std::function<Response(const Request&)>;

// The Content-Type served for a file name's extension ("seg1.ts" →
// "video/mp2t", "index.m3u8" → "application/vnd.apple.mpegurl");
// "application/octet-stream" when unknown.
std::string_view ContentTypeFor(const std::filesystem::path& file);

// The usual reason phrase for `status` ("OK", "Not Found"), "" when unknown.
std::string_view ReasonPhrase(int status);

}  // namespace sonavel::testing
