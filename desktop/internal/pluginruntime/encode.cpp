/*
 * Builds frame bodies as JSON text by joining strings. Head writes the opening brace and the
 * members common to every frame, each builder appends its own members and then closes the object.
 * CheckEvent is the exception: it runs an event through EncodeTurn and CheckFrame and returns the
 * decoded event.
 */
#include "pluginruntime/encode.h"

#include <fmt/format.h>

#include "base/encoding.h"
#include "base/json/write.h"

namespace sonavel::pluginruntime {

namespace {

std::string Head(std::string_view kind) {
  // The doubled brace is how fmt writes a single one. The object is left open for the caller to
  // close.
  return fmt::format(R"({{"protocol":1,"kind":"{}")", kind);
}

std::string WireErrorJSON(const WireError& e) {
  std::string s = R"({"code":)" + base::json::QuoteBytes(e.Code);
  // An empty path is left out entirely rather than sent as an empty string.
  if (!e.Path.empty()) s += R"(,"path":)" + base::json::QuoteBytes(e.Path);
  return s + "}";
}

}  // namespace

std::string EncodeHello(std::string_view nonce) {
  return Head("hello") + R"(,"nonce":)" + base::json::QuoteBytes(nonce) + "}";
}

std::string EncodeModuleBegin(int64_t size, std::string_view sha256) {
  return Head("module.begin") + fmt::format(R"(,"size":{},"sha256":)", size) +
         base::json::QuoteBytes(sha256) + "}";
}

std::string EncodeModuleChunk(int64_t offset, std::span<const uint8_t> data) {
  // Base64 text has no characters that JSON must escape, so it goes between plain quotes.
  return Head("module.chunk") + fmt::format(R"(,"offset":{},"data":")", offset) +
         base::Base64Encode(data) + "\"}";
}

std::string EncodeModuleEnd() { return Head("module.end") + "}"; }

std::string EncodeStop() { return Head("stop") + "}"; }

std::string EncodePrepare(const std::map<std::string, int>& services) {
  std::string s = Head("prepare") + R"(,"services":{)";
  bool first = true;
  // The map iterates in key order, so equal maps give identical text.
  for (const auto& [name, major] : services) {
    if (!first) s += ',';
    first = false;
    s += base::json::QuoteBytes(name) + ":" +
         (major == 0 ? std::string("null") : std::to_string(major));
  }
  return s + "}}";
}

std::string EncodeTurn(uint64_t turnID, std::string_view event) {
  return Head("turn") + fmt::format(R"(,"turnID":"{}","event":)", turnID) + std::string(event) +
         "}";
}

base::Result<Event> CheckEvent(std::string_view event) {
  // The largest turn number takes the most digits, so the frame checked here is at least as long
  // as the one sent later.
  SONAVEL_ASSIGN_OR_RETURN(Frame f, CheckFrame(Direction::kMain, EncodeTurn(kMaxCounter, event)));
  return *f.Event;
}

std::string EncodeReady(std::string_view nonce, std::string_view abi,
                        std::string_view wasiProfile) {
  return Head("ready") + R"(,"nonce":)" + base::json::QuoteBytes(nonce) + R"(,"abi":)" +
         base::json::QuoteBytes(abi) + R"(,"wasiProfile":)" + base::json::QuoteBytes(wasiProfile) +
         "}";
}

std::string EncodeModuleLoaded(std::string_view sha256) {
  return Head("module.loaded") + R"(,"sha256":)" + base::json::QuoteBytes(sha256) + "}";
}

std::string EncodeTurnFailed(uint64_t turnID, const WireError& err) {
  return Head("turn.failed") + fmt::format(R"(,"turnID":"{}","error":)", turnID) +
         WireErrorJSON(err) + "}";
}

std::string EncodeFatal(const WireError& err) {
  return Head("fatal") + R"(,"error":)" + WireErrorJSON(err) + "}";
}

}  // namespace sonavel::pluginruntime
