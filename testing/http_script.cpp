/*
 * Builds scripted HTTP answers as plain data and reads headers off requests; no socket is touched
 * here. The static makers build on one another (Text on Data, File on Ranged, Ranged on Data or
 * Status), and the chainable setters edit the same object and return it. Body bytes collect in
 * parts in call order, while framing, dropAfter, close and raw are just recorded for whoever
 * writes the answer. Range handling has two stages: ResolveRange turns the header into an
 * inclusive byte interval, and Ranged turns that into a 200, 206 or 416.
 */
#include "testing/http_script.h"

#include <algorithm>
#include <charconv>
#include <fstream>
#include <sstream>
#include <system_error>
#include <utility>

#include <fmt/format.h>

namespace sonavel::testing {

namespace {

// Folds ASCII letters alone, whatever the locale: 'A' (65) + 32 gives 'a' (97), and other bytes
// compare as they are. Views of different lengths are unequal.
bool EqualFold(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) {
    return (x >= 'A' && x <= 'Z' ? x + 32 : x) == (y >= 'A' && y <= 'Z' ? y + 32 : y);
  });
}

// Strips spaces and tabs but not CR or LF. The result points into the caller's buffer and must not
// outlive it.
std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Accepts an unsigned decimal that fills the whole trimmed view. from_chars stops at the first
// non-digit, so the end check is what rejects "12x"; signs and values above UINT64_MAX give
// nullopt too.
std::optional<uint64_t> ParseDigits(std::string_view s) {
  s = Trim(s);
  uint64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// A byte range asked for by a Range header, resolved against a body of
// `size` bytes.
struct ByteRange {
  // kIgnore is the default, so a plain {} returned by ResolveRange means "serve the whole body".
  // first and last are both inclusive and carry meaning for kRange alone.
  enum Kind { kIgnore, kUnsatisfiable, kRange } kind = kIgnore;
  uint64_t first = 0, last = 0;
};

ByteRange ResolveRange(std::string_view header, uint64_t size) {
  header = Trim(header);
  constexpr std::string_view kUnit = "bytes=";
  if (header.size() < kUnit.size() || !EqualFold(header.substr(0, kUnit.size()), kUnit)) return {};
  std::string_view spec = header.substr(kUnit.size());
  size_t dash = spec.find('-');
  // The split is at the first dash, so "1-2-3" leaves "2-3" as the second half, which ParseDigits
  // rejects.
  if (spec.find(',') != std::string_view::npos || dash == std::string_view::npos) return {};
  std::string_view a = Trim(spec.substr(0, dash)), b = Trim(spec.substr(dash + 1));
  if (a.empty()) {  // "-n": the last n bytes
    std::optional<uint64_t> n = ParseDigits(b);
    if (!n) return {};
    if (*n == 0 || size == 0) return {ByteRange::kUnsatisfiable};
    // With size 1000, "-200" gives 800-999. With size 150 the min caps n at 150 and gives 0-149
    // instead of wrapping below zero.
    return {ByteRange::kRange, size - std::min(*n, size), size - 1};
  }
  std::optional<uint64_t> first = ParseDigits(a);
  // An open end becomes the largest value and is cut to size - 1 further down: "100-" of 1000
  // bytes gives 100-999.
  std::optional<uint64_t> last = b.empty() ? std::optional<uint64_t>(UINT64_MAX) : ParseDigits(b);
  if (!first || !last || *last < *first) return {};
  // A reversed pair such as "5-2" was ignored above as malformed; a start past the end is well
  // formed but unsatisfiable. This test also catches size 0, so size - 1 cannot wrap in the next
  // step.
  if (*first >= size) return {ByteRange::kUnsatisfiable};
  return {ByteRange::kRange, *first, std::min(*last, size - 1)};
}

}  // namespace

// ---- Request ----

std::string Request::Get(std::string_view name) const {
  // The first match wins. A header sent with an empty value looks the same here as a missing one;
  // Has() tells them apart.
  for (const auto& h : headers) {
    if (EqualFold(h.name, name)) return h.value;
  }
  return "";
}

bool Request::Has(std::string_view name) const {
  return std::ranges::any_of(headers, [&](const auto& h) { return EqualFold(h.name, name); });
}

std::vector<std::string> Request::GetAll(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& h : headers) {
    if (EqualFold(h.name, name)) out.push_back(h.value);
  }
  return out;
}

// ---- Response ----

Response Response::Status(int status) {
  Response r;
  r.status = status;
  return r;
}

Response Response::Text(int status, std::string body) {
  return Data(status, "text/plain; charset=utf-8", std::move(body));
}

Response Response::Data(int status, std::string contentType, std::string body) {
  Response r = Status(status);
  if (!contentType.empty()) r.Header("Content-Type", std::move(contentType));
  // An empty body adds no part, so a Then() chained afterwards supplies the first one.
  if (!body.empty()) r.Then(std::chrono::milliseconds(0), std::move(body));
  return r;
}

Response Response::Redirect(int status, std::string location) {
  // Header() returns a reference to the temporary made by Status(); returning by value copies it
  // before that temporary dies. Store a chain in a Response, not in a reference.
  return Status(status).Header("Location", std::move(location));
}

Response Response::Raw(std::string bytes) {
  Response r;
  r.raw = true;
  r.Then(std::chrono::milliseconds(0), std::move(bytes));
  return r;
}

Response Response::Ranged(const Request& req, std::string data, std::string contentType) {
  // The string from Get() lives until this statement ends, and ByteRange keeps numbers rather than
  // views, so nothing dangles. Of repeated Range headers the first counts.
  ByteRange range = req.Has("Range") ? ResolveRange(req.Get("Range"), data.size()) : ByteRange{};
  Response r;
  switch (range.kind) {
    case ByteRange::kIgnore:
      // The one branch that moves data: the other two still read data.size() for the total in
      // Content-Range.
      r = Data(200, std::move(contentType), std::move(data));
      break;
    case ByteRange::kUnsatisfiable:
      r = Status(416).Header("Content-Range", fmt::format("bytes */{}", data.size()));
      break;
    case ByteRange::kRange:
      // Both ends are inclusive, hence the + 1: 0-99 of 1000 bytes sends 100 bytes under "bytes
      // 0-99/1000".
      r = Data(206, std::move(contentType), data.substr(range.first, range.last - range.first + 1))
              .Header("Content-Range",
                      fmt::format("bytes {}-{}/{}", range.first, range.last, data.size()));
      break;
  }
  return r.Header("Accept-Ranges", "bytes");
}

Response Response::File(const Request& req, const std::filesystem::path& path) {
  std::error_code ec;
  std::ifstream in(path, std::ios::binary);
  // A directory can open as a stream on some platforms, so the file type is checked as well. The
  // overload with ec returns false on a failed lookup instead of throwing.
  if (!std::filesystem::is_regular_file(path, ec) || !in) {
    return Text(404, "not found\n");
  }
  std::ostringstream s;
  // For an empty file this sets failbit on s, but str() still returns "", so the answer has an
  // empty body.
  s << in.rdbuf();
  return Ranged(req, std::move(s).str(), std::string(ContentTypeFor(path)));
}

Response& Response::Reason(std::string text) {
  reason = std::move(text);
  return *this;
}

// Appends without replacing: a second Content-Type stays beside the one from Data(), and Get()
// finds the earlier. The braces build the Header struct, whose plain name this method hides inside
// the class.
Response& Response::Header(std::string name, std::string value) {
  headers.push_back({std::move(name), std::move(value)});
  return *this;
}

Response& Response::Then(std::chrono::milliseconds delay, std::string data) {
  parts.push_back({delay, false, std::move(data)});
  return *this;
}

Response& Response::Stall() {
  parts.push_back({std::chrono::milliseconds(0), true, ""});
  return *this;
}

// Writes the same field as CloseDelimited(), so the later call wins.
Response& Response::Chunked() {
  framing = Framing::kChunked;
  return *this;
}

Response& Response::CloseDelimited() {
  framing = Framing::kClose;
  return *this;
}

Response& Response::DropAfter(size_t bytes) {
  // Zero is a real limit, distinct from the unset optional.
  dropAfter = bytes;
  return *this;
}

Response& Response::CloseConnection() {
  close = true;
  return *this;
}

// Counts payload alone: chunk framing is left out, and a stall adds 0.
size_t Response::BodySize() const {
  size_t n = 0;
  for (const Part& p : parts) n += p.data.size();
  return n;
}

std::string Response::Get(std::string_view name) const {
  for (const auto& h : headers) {
    if (EqualFold(h.name, name)) return h.value;
  }
  return "";
}

bool Response::Has(std::string_view name) const {
  return std::ranges::any_of(headers, [&](const auto& h) { return EqualFold(h.name, name); });
}

// ---- tables ----

std::string_view ContentTypeFor(const std::filesystem::path& file) {
  static constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
      {".m3u8", "application/vnd.apple.mpegurl"},
      {".m3u", "audio/x-mpegurl"},
      {".pls", "audio/x-scpls"},
      {".xspf", "application/xspf+xml"},
      {".ts", "video/mp2t"},
      {".aac", "audio/aac"},
      {".mp3", "audio/mpeg"},
      {".m4a", "audio/mp4"},
      {".mp4", "video/mp4"},
      {".m4s", "video/iso.segment"},
      {".ogg", "audio/ogg"},
      {".oga", "audio/ogg"},
      {".opus", "audio/ogg"},
      {".flac", "audio/flac"},
      {".wav", "audio/wav"},
      {".json", "application/json"},
      {".xml", "application/xml"},
      {".rss", "application/rss+xml"},
      {".html", "text/html; charset=utf-8"},
      {".txt", "text/plain; charset=utf-8"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},
      {".webp", "image/webp"},
      {".svg", "image/svg+xml"},
      {".zip", "application/zip"},
      {".gz", "application/gzip"},
      {".zst", "application/zstd"},
      {".wasm", "application/wasm"},
      {".pem", "application/x-pem-file"},
      {".sig", "application/octet-stream"},
  };
  // extension() keeps the dot and takes the last suffix: "a.tar.gz" gives ".gz". A name without
  // one gives "", which matches no row. The returned views point at static storage.
  std::string ext = file.extension().string();
  for (const auto& [e, type] : kTypes) {
    if (EqualFold(ext, e)) return type;
  }
  return "application/octet-stream";
}

// The views point at string literals, so callers may keep them.
std::string_view ReasonPhrase(int status) {
  switch (status) {
    case 100:
      return "Continue";
    case 101:
      return "Switching Protocols";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 204:
      return "No Content";
    case 206:
      return "Partial Content";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 410:
      return "Gone";
    case 412:
      return "Precondition Failed";
    case 413:
      return "Content Too Large";
    case 416:
      return "Range Not Satisfiable";
    case 429:
      return "Too Many Requests";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    default:
      return "";
  }
}

}  // namespace sonavel::testing
