#include "framework/text/fonts.h"

#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <mutex>

#include <fontconfig/fontconfig.h>
#include <pango/pangofc-fontmap.h>

#include "base/format.h"
#include "base/utf8.h"
#include "framework/text/fontmap.h"

namespace sonavel::framework::text {

namespace {

struct Registered {
  std::string family;
  std::string path;       // /proc/self/fd/N of a memfd kept open for the process
  bool inSystem = false;  // already added to the system configuration
};

// Guarded by mu: config, pinned, registered. generation is read without it.
struct Fonts {
  std::shared_mutex mu;
  FcConfig* config = nullptr;  // null: the system configuration
  std::atomic<uint64_t> generation{1};
  std::vector<Registered> registered;
};

Fonts& State() {
  static Fonts* f = new Fonts();  // never destroyed: threads may shape during exit
  return *f;
}

FcConfig* ConfigLocked() {
  Fonts& f = State();
  return f.config ? f.config : FcConfigGetCurrent();
}

// Renames the faces of `path` that were just added to the application set.
void RenameFaces(FcConfig* cfg, const std::string& path, const std::string& family) {
  FcFontSet* set = FcConfigGetFonts(cfg, FcSetApplication);
  if (!set) return;
  for (int i = 0; i < set->nfont; ++i) {
    FcPattern* p = set->fonts[i];
    FcChar8* file = nullptr;
    if (FcPatternGetString(p, FC_FILE, 0, &file) != FcResultMatch) continue;
    if (path != reinterpret_cast<const char*>(file)) continue;
    FcPatternDel(p, FC_FAMILY);
    FcPatternDel(p, FC_FAMILYLANG);
    FcPatternAddString(p, FC_FAMILY, reinterpret_cast<const FcChar8*>(family.c_str()));
  }
}

bool AddFile(FcConfig* cfg, const std::string& path) {
  return FcConfigAppFontAddFile(cfg, reinterpret_cast<const FcChar8*>(path.c_str())) == FcTrue;
}

struct ThreadFonts {
  PangoFontMap* map = nullptr;
  PangoContext* ctx = nullptr;
  uint64_t generation = 0;
  ~ThreadFonts() {
    if (ctx) g_object_unref(ctx);
    if (map) g_object_unref(map);
  }
};

thread_local ThreadFonts threadFonts;

}  // namespace

namespace internal {

FontScope::FontScope() : lock_(State().mu) {}
FontScope::~FontScope() = default;

PangoContext* FontScope::Context() {
  ThreadFonts& t = threadFonts;
  uint64_t gen = State().generation.load();
  if (!t.map) {
    t.map = pango_cairo_font_map_new_for_font_type(CAIRO_FONT_TYPE_FT);
    t.ctx = pango_font_map_create_context(t.map);
    cairo_font_options_t* o = cairo_font_options_create();
    cairo_font_options_set_hint_metrics(o, CAIRO_HINT_METRICS_OFF);
    cairo_font_options_set_hint_style(o, CAIRO_HINT_STYLE_SLIGHT);
    cairo_font_options_set_antialias(o, CAIRO_ANTIALIAS_GRAY);
    pango_cairo_context_set_font_options(t.ctx, o);
    cairo_font_options_destroy(o);
    pango_cairo_context_set_resolution(t.ctx, 96);
    pango_context_set_round_glyph_positions(t.ctx, FALSE);
    pango_context_set_language(t.ctx, pango_language_from_string("en"));
  }
  if (t.generation != gen) {
    // Telling a font map of a change drops its caches and lists every
    // family of the configuration again, which it then keeps (about
    // 0.2 MiB with a desktop's fonts). A new map has nothing to drop, and one
    // left without a configuration of its own reads the system's, fonts
    // registered into it included: it is told only of a configuration
    // other than the system's, or of a change after it was made.
    PangoFcFontMap* map = PANGO_FC_FONT_MAP(t.map);
    FcConfig* want = State().config;
    if (want != nullptr && want != pango_fc_font_map_get_config(map)) {
      pango_fc_font_map_set_config(map, want);  // tells the map itself
    } else if (t.generation != 0) {
      pango_fc_font_map_config_changed(map);
    }
    pango_context_changed(t.ctx);
    t.generation = gen;
  }
  return t.ctx;
}

}  // namespace internal

base::Result<void> RegisterFont(std::string_view family, std::span<const uint8_t> bytes) {
  if (family.empty()) return base::Errorf("{}: empty family name", ErrBadFont);
  if (bytes.size() < 12) return base::Errorf("{}: {} bytes", ErrBadFont, bytes.size());
  int fd = memfd_create("sonavel-font", MFD_CLOEXEC);
  if (fd < 0) return base::Errorf("{}: memfd: {}", ErrBadFont, std::strerror(errno));
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
    if (n <= 0) {
      close(fd);
      return base::Errorf("{}: write: {}", ErrBadFont, std::strerror(errno));
    }
    done += size_t(n);
  }
  std::string path = "/proc/self/fd/" + std::to_string(fd);
  Fonts& f = State();
  std::unique_lock lock(f.mu);
  FcConfig* cfg = ConfigLocked();
  if (!AddFile(cfg, path)) {
    close(fd);
    return base::Errorf("{}: {}: not a font", ErrBadFont, base::Q(family));
  }
  std::string fam(family);
  RenameFaces(cfg, path, fam);
  f.registered.push_back({fam, path, f.config == nullptr});
  f.generation.fetch_add(1);
  return base::Ok();
}

std::vector<std::string> PinnedFontFiles() {
  return {
      "/usr/share/fonts/truetype/noto/NotoSans-Regular.ttf",
      "/usr/share/fonts/truetype/noto/NotoSans-Bold.ttf",
      "/usr/share/fonts/truetype/noto/NotoSans-Italic.ttf",
      "/usr/share/fonts/truetype/noto/NotoSans-BoldItalic.ttf",
      "/usr/share/fonts/truetype/noto/NotoSansArabic-Regular.ttf",
      "/usr/share/fonts/truetype/noto/NotoSansArabic-Bold.ttf",
      "/usr/share/fonts/opentype/noto/NotoSansCJK-Regular.ttc",
      "/usr/share/fonts/opentype/noto/NotoSansCJK-Bold.ttc",
      "/usr/share/fonts/truetype/noto/NotoColorEmoji.ttf",
      "/usr/share/fonts/truetype/noto/NotoSansMono-Regular.ttf",
      "/usr/share/fonts/truetype/noto/NotoSansMono-Bold.ttf",
      // Marks such as ✓ and ✕ that Noto Sans lacks.
      "/usr/share/fonts/truetype/noto/NotoSansSymbols2-Regular.ttf",
  };
}

namespace {

// Rules for a configuration without the system's files: fonts without
// outlines (colour emoji: bitmap strikes, "scalable" but not "outline") are
// scaled to the requested pixel size, and the generic families name the
// pinned set.
constexpr const char* kPinnedRules = R"(<?xml version="1.0"?>
<!DOCTYPE fontconfig SYSTEM "fonts.dtd">
<fontconfig>
  <alias binding="same"><family>sans-serif</family>
    <prefer><family>Noto Sans</family><family>Noto Sans CJK SC</family></prefer></alias>
  <alias binding="same"><family>serif</family>
    <prefer><family>Noto Sans</family><family>Noto Sans CJK SC</family></prefer></alias>
  <alias binding="same"><family>monospace</family>
    <prefer><family>Noto Sans Mono</family><family>Noto Sans CJK SC</family></prefer></alias>
  <alias binding="same"><family>emoji</family><prefer><family>Noto Color Emoji</family></prefer></alias>
  <match target="font">
    <test name="outline" compare="eq"><bool>false</bool></test>
    <edit name="pixelsizefixupfactor" mode="assign">
      <divide><name target="pattern">pixelsize</name><name target="font">pixelsize</name></divide>
    </edit>
  </match>
  <match target="font">
    <test name="outline" compare="eq"><bool>false</bool></test>
    <edit name="matrix" mode="assign">
      <times><name>matrix</name>
        <matrix><name>pixelsizefixupfactor</name><double>0</double>
                <double>0</double><name>pixelsizefixupfactor</name></matrix>
      </times>
    </edit>
    <edit name="size" mode="assign"><divide><name>size</name><name>pixelsizefixupfactor</name></divide></edit>
  </match>
</fontconfig>
)";

}  // namespace

base::Result<void> UsePinnedFonts(std::span<const std::string> files) {
  FcConfig* cfg = FcConfigCreate();
  if (!FcConfigParseAndLoadFromMemory(cfg, reinterpret_cast<const FcChar8*>(kPinnedRules),
                                      FcTrue)) {
    FcConfigDestroy(cfg);
    return base::Errorf("{}: the pinned configuration does not load", ErrBadFont);
  }
  for (const std::string& file : files) {
    if (access(file.c_str(), R_OK) != 0 || !AddFile(cfg, file)) {
      FcConfigDestroy(cfg);
      return base::Errorf("{}: {}", ErrBadFont, base::Q(file));
    }
  }
  Fonts& f = State();
  std::unique_lock lock(f.mu);
  for (const Registered& r : f.registered) {
    if (AddFile(cfg, r.path)) RenameFaces(cfg, r.path, r.family);
  }
  // The old configuration may still be referenced by other threads' font
  // maps until they notice the new generation, so it is kept alive.
  f.config = cfg;
  f.generation.fetch_add(1);
  return base::Ok();
}

base::Result<void> UsePinnedFonts() {
  auto files = PinnedFontFiles();
  return UsePinnedFonts(files);
}

bool HasGlyphsFor(std::string_view text) {
  internal::FontScope scope;
  scope.Context();
  FcConfig* cfg = ConfigLocked();
  for (auto [r, w] : base::utf8::Runes(text)) {
    if (r <= 0x20 || (r >= 0x7f && r < 0xa0) || r == 0x200d || (r >= 0xfe00 && r <= 0xfe0f))
      continue;
    bool found = false;
    for (FcSetName which : {FcSetSystem, FcSetApplication}) {
      FcFontSet* set = FcConfigGetFonts(cfg, which);
      for (int i = 0; set && !found && i < set->nfont; ++i) {
        FcCharSet* cs = nullptr;
        if (FcPatternGetCharSet(set->fonts[i], FC_CHARSET, 0, &cs) == FcResultMatch &&
            FcCharSetHasChar(cs, r))
          found = true;
      }
    }
    if (!found) return false;
  }
  return true;
}

}  // namespace sonavel::framework::text
