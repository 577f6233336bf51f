/*
 * Encodes a payload as a QR symbol with libqrencode and packs the modules into a bitmap of one bit
 * each. Encode asks VersionFor for the version before it creates the encoder's input, so empty and
 * oversized payloads are turned down before the library is called.
 */
#include "qrcode/qrcode.h"

#include <cerrno>
#include <cstring>
#include <memory>

#include <qrencode.h>

// Exported by libqrencode but missing from its header (checked at configure
// time): encoding with a fixed mask pattern.
extern "C" QRcode* QRcode_encodeMask(QRinput* input, int mask);

namespace sonavel::qrcode {
namespace {

// Data codewords of versions 1 to 40 at error-correction level M.
constexpr int kDataCodewordsM[40] = {16,   28,   44,   64,   86,   108,  124,  154,  182,  216,
                                     254,  290,  334,  365,  415,  453,  507,  563,  627,  669,
                                     714,  782,  860,  914,  1000, 1062, 1128, 1193, 1267, 1373,
                                     1455, 1541, 1631, 1725, 1812, 1914, 1992, 2102, 2216, 2334};

}  // namespace

// The bits needed are a 4-bit mode, a length field (8 bits up to version 9, 16 from version 10)
// and the bytes. For 14 bytes that is 4 + 8 + 112 = 124, within version 1's 128; 15 bytes need 132
// and go to version 2.
int VersionFor(size_t n) {
  for (int v = 1; v <= 40; ++v) {
    size_t bits = 4 + (v <= 9 ? 8 : 16) + 8 * n;
    if (static_cast<size_t>(kDataCodewordsM[v - 1]) * 8 >= bits) return v;
  }
  return 0;
}

base::Result<Symbol> Encode(std::string_view payload) {
  if (payload.empty()) return base::Error::New("qrcode: empty payload");
  int version = VersionFor(payload.size());
  if (version == 0) return base::Error::New("qrcode: payload too long");
  std::unique_ptr<QRinput, decltype(&QRinput_free)> in(QRinput_new2(version, QR_ECLEVEL_M),
                                                       &QRinput_free);
  if (!in) return base::Error::New(std::string("qrcode: ") + std::strerror(errno));
  if (QRinput_append(in.get(), QR_MODE_8, static_cast<int>(payload.size()),
                     reinterpret_cast<const unsigned char*>(payload.data())) != 0) {
    return base::Error::New(std::string("qrcode: ") + std::strerror(errno));
  }
  std::unique_ptr<QRcode, decltype(&QRcode_free)> code(QRcode_encodeMask(in.get(), 0),
                                                       &QRcode_free);
  if (!code) return base::Error::New(std::string("qrcode: ") + std::strerror(errno));
  Symbol s;
  s.size = code->width;
  // Rows are padded to whole bytes: 21 modules take 3 bytes, the last 3 bits staying 0.
  s.stride = (s.size + 7) / 8;
  s.bitmap.assign(static_cast<size_t>(s.stride) * s.size, '\0');
  for (int y = 0; y < s.size; ++y) {
    for (int x = 0; x < s.size; ++x) {
      // libqrencode gives each module a byte whose lowest bit means dark. Module x = 10 lands in
      // byte 1 of its row as 0x80 >> 2 = 0x20.
      if (code->data[y * s.size + x] & 1) {
        s.bitmap[static_cast<size_t>(y * s.stride + x / 8)] |= static_cast<char>(0x80 >> (x % 8));
      }
    }
  }
  return s;
}

}  // namespace sonavel::qrcode
