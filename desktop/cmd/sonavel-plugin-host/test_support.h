// What the plugin host's tests share: fixtures, the frames of a session as
// the desktop program sends them, and pipes.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/crypto/hash.h"
#include "base/encoding.h"
#include "base/files/files.h"
#include "pluginruntime/encode.h"
#include "pluginruntime/protocol.h"

namespace sonavel::hostprogram::testsupport {

inline const std::string kNonce = "q83vEjRWeJq83vEjRWeJqw==";

inline const std::string kReady =
    pluginruntime::EncodeReady(kNonce, "sonavel.actor/1", "sonavel.guest-wasip1/1");

// Waits (in real time, as a safety net only) until a timer of `clock` falls
// due exactly `d` from now: the way to know which wait the host is in.
inline bool WaitForTimerIn(const base::FakeClock& clock, base::Duration d) {
  for (int i = 0; i < 30000; ++i) {
    auto next = clock.NextTimer();
    if (next && *next == clock.Monotonic() + d) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

inline std::vector<uint8_t> Fixture(const std::string& name) {
  std::ifstream in(std::string(SONAVEL_HOST_FIXTURES) + "/" + name + ".wasm", std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// module.begin, the chunks of at most 131072 bytes, module.end.
inline std::vector<std::string> Transfer(const std::vector<uint8_t>& module,
                                         std::string digest = "") {
  if (digest.empty()) digest = base::crypto::Sha256Hex(base::AsString(module));
  std::vector<std::string> frames = {
      pluginruntime::EncodeModuleBegin(static_cast<int64_t>(module.size()), digest)};
  for (size_t off = 0; off < module.size(); off += pluginruntime::kMaxChunkBytes) {
    size_t n = std::min(pluginruntime::kMaxChunkBytes, module.size() - off);
    frames.push_back(pluginruntime::EncodeModuleChunk(static_cast<int64_t>(off),
                                                      std::span(module).subspan(off, n)));
  }
  frames.push_back(pluginruntime::EncodeModuleEnd());
  return frames;
}

inline std::string Digest(const std::vector<uint8_t>& module) {
  return base::crypto::Sha256Hex(base::AsString(module));
}

// hello, the module, prepare: everything before the first turn.
inline std::vector<std::string> Prepared(const std::vector<uint8_t>& module) {
  std::vector<std::string> frames = {pluginruntime::EncodeHello(kNonce)};
  for (std::string& f : Transfer(module)) frames.push_back(std::move(f));
  frames.push_back(pluginruntime::EncodePrepare({{"sonavel.ui", 1}}));
  return frames;
}

inline std::string TimerTurn(uint64_t turn, std::string_view timer) {
  return pluginruntime::EncodeTurn(
      turn, R"({"kind":"timer.fired","timerID":")" + std::string(timer) + "\"}");
}

// What the echo guest answers to a turn whose event is `event`, when it is
// the session's `request`-th effect.
inline std::string EchoAnswer(uint64_t turn, uint64_t request, std::string_view event) {
  std::string t = std::to_string(turn);
  return R"({"protocol":1,"kind":"turn.result","turnID":")" + t +
         R"(","effects":[{"kind":"request","requestID":")" + std::to_string(request) +
         R"(","service":"sonavel.ui","major":1,"op":"ui.publish","args":{"id":"echo","revision":")" +
         t + R"(","value":)" + std::string(event) + "}}]}";
}

inline std::string FatalFrame(std::string_view code) {
  return pluginruntime::EncodeFatal({std::string(code), ""});
}

// A pipe; both ends close-on-exec.
struct Pipe {
  base::files::Fd read, write;
  Pipe() {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) == 0) {
      read.Reset(fds[0]);
      write.Reset(fds[1]);
    }
  }
};

}  // namespace sonavel::hostprogram::testsupport
