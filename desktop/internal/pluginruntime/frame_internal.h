// Frame reading steps shared by ReadFrame and FrameReader::Next (private).
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "base/error.h"
#include "pluginruntime/frame_io.h"

namespace sonavel::pluginruntime::internal {

enum class Fill { kOk, kEnd, kFailed };

// Fills `buf` completely; `got` says how many bytes arrived.
Fill ReadFull(ByteReader& r, std::span<uint8_t> buf, size_t& got);
uint32_t GetU32(const uint8_t* p);
// {"frame", "F2"}, with an optional cause.
base::Error F2(base::Error cause = {});
// The rest of a single frame after its 4 length bytes: F1, F2 refusals.
base::Result<std::string> ReadBody(ByteReader& r, uint32_t n);
// The rest of a multiplexed frame after its 4 length bytes: X1, F2 refusals.
base::Result<std::string> ReadMuxBody(ByteReader& r, uint32_t l);

}  // namespace sonavel::pluginruntime::internal
