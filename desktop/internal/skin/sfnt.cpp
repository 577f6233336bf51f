// The font check of the package reader. Font files come from unsigned
// packages and are parsed inside the program, so FreeType only sees bytes
// that already passed our own reading of the sfnt table directory: the
// magic, every table record inside the file, and a maxp table with a glyph
// count. FreeType then opens the face and loads every glyph outline once,
// so that damage anywhere in the glyph data is found while loading rather
// than while drawing.
//
// An exception thrown on the way (an allocation failure) is reported as
// "font parser failed". A fatal signal raised inside the C library cannot
// be contained in this process; the checks before it are what keeps
// hostile input from reaching it.
#include <ft2build.h>
#include FT_FREETYPE_H

#include <cstdint>
#include <memory>

#include "base/format.h"
#include "skin/reader.h"

namespace sonavel::skin {

namespace {

uint16_t be16(std::string_view b, size_t at) {
  return static_cast<uint16_t>((static_cast<uint8_t>(b[at]) << 8) |
                               static_cast<uint8_t>(b[at + 1]));
}

uint32_t be32(std::string_view b, size_t at) {
  return (static_cast<uint32_t>(be16(b, at)) << 16) | be16(b, at + 2);
}

base::Error doesNotParse(std::string why) {
  return base::Error::New("font does not parse: " + std::move(why));
}

// The table directory: every record inside the file, and the glyph count
// of the maxp table.
base::Result<uint16_t> tableDirectory(std::string_view font) {
  const uint16_t numTables = be16(font, 4);
  if (12 + uint64_t{numTables} * 16 > font.size()) {
    return doesNotParse("table directory past the end of the file");
  }
  std::optional<uint16_t> glyphs;
  for (uint16_t i = 0; i < numTables; ++i) {
    const size_t rec = 12 + size_t{i} * 16;
    const std::string_view tag = font.substr(rec, 4);
    const uint64_t offset = be32(font, rec + 8);
    const uint64_t length = be32(font, rec + 12);
    if (offset + length > font.size()) {
      return doesNotParse(fmt::format("table {} outside the file", base::Quote(tag)));
    }
    if (tag == "maxp") {
      if (length < 6) return doesNotParse("maxp table too short");
      glyphs = be16(font, static_cast<size_t>(offset) + 4);
    }
  }
  if (!glyphs) return doesNotParse("no maxp table");
  return *glyphs;
}

struct libraryDeleter {
  void operator()(FT_Library l) const { FT_Done_FreeType(l); }
};
struct faceDeleter {
  void operator()(FT_Face f) const { FT_Done_Face(f); }
};

base::Error freetypeError(FT_Error e, std::string_view what) {
  const char* text = FT_Error_String(e);
  return doesNotParse(
      fmt::format("{}: {}", what, text ? std::string(text) : fmt::format("FreeType error {}", e)));
}

base::Result<void> freetype(std::string_view font) {
  FT_Library raw = nullptr;
  if (FT_Error e = FT_Init_FreeType(&raw)) return freetypeError(e, "init");
  std::unique_ptr<FT_LibraryRec_, libraryDeleter> lib(raw);
  FT_Face rawFace = nullptr;
  if (FT_Error e = FT_New_Memory_Face(lib.get(), reinterpret_cast<const FT_Byte*>(font.data()),
                                      static_cast<FT_Long>(font.size()), 0, &rawFace)) {
    return freetypeError(e, "open");
  }
  std::unique_ptr<FT_FaceRec_, faceDeleter> face(rawFace);
  if (face->num_glyphs < 1 || face->num_glyphs > 65535) {
    return base::Error::New("font has an invalid glyph count");
  }
  for (FT_Long g = 0; g < face->num_glyphs; ++g) {
    if (FT_Error e = FT_Load_Glyph(face.get(), static_cast<FT_UInt>(g),
                                   FT_LOAD_NO_SCALE | FT_LOAD_NO_HINTING | FT_LOAD_NO_BITMAP)) {
      return freetypeError(e, fmt::format("glyph {}", g));
    }
  }
  return base::Ok();
}

}  // namespace

base::Result<void> checkSfnt(std::string_view font) {
  if (font.size() < 12) return base::Error::New("font is too short");
  const std::string_view magic = font.substr(0, 4);
  if (magic != std::string_view("\x00\x01\x00\x00", 4) && magic != "OTTO" && magic != "true") {
    return base::Error::New("font is not a TrueType or OpenType file");
  }
  try {
    SONAVEL_ASSIGN_OR_RETURN(const uint16_t glyphs, tableDirectory(font));
    if (glyphs < 1) return base::Error::New("font has an invalid glyph count");
    return freetype(font);
  } catch (...) {
    return base::Error::New("font parser failed");
  }
}

}  // namespace sonavel::skin
