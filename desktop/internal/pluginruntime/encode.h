// Builders of the frame bodies each side sends. The bodies are compact JSON
// with "protocol": 1 and the members of their kind; pass them through the
// session (and so the schema) before writing them.
//
//   std::string hello = pluginruntime::EncodeHello(nonce);
//   std::string chunk = pluginruntime::EncodeModuleChunk(offset, bytes.subspan(offset, n));
//
// The builders check nothing: a value outside its pattern gives a body that
// the session refuses. Thread safety: pure functions.
#pragma once

#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>

#include "pluginruntime/protocol.h"

namespace sonavel::pluginruntime {

// Main side.
std::string EncodeHello(std::string_view nonce);
std::string EncodeModuleBegin(int64_t size, std::string_view sha256);
// `data` is sent as standard padded base64; at most kMaxChunkBytes per chunk.
std::string EncodeModuleChunk(int64_t offset, std::span<const uint8_t> data);
std::string EncodeModuleEnd();
std::string EncodeStop();
// Major version 0 is written as null.
std::string EncodePrepare(const std::map<std::string, int>& services);
// `event` is the JSON text of the event object, inserted as it is.
std::string EncodeTurn(uint64_t turnID, std::string_view event);

// Checks one event object before it is sent, as a turn numbered 2^63 - 1.
// Errors: as CheckFrame.
base::Result<Event> CheckEvent(std::string_view event);

// Helper side.
std::string EncodeReady(std::string_view nonce, std::string_view abi, std::string_view wasiProfile);
std::string EncodeModuleLoaded(std::string_view sha256);
std::string EncodeTurnFailed(uint64_t turnID, const WireError& err);
std::string EncodeFatal(const WireError& err);

}  // namespace sonavel::pluginruntime
