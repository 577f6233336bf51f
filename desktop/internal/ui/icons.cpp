/*
 * Turns icon names into parsed vector pictures. The drawings are SVG fragments in constant tables,
 * which Built indexes once into three separate name spaces: icons, glyphs and genre art. For a
 * request, svgOf has iconBody find the fragment, wraps it into a full document with the wanted
 * stroke width, parses it and caches the picture. SkinIcon puts a small table for skins in front
 * of the ordinary icons and has its own cache and lock. Neither cache ever drops an entry, so
 * pictures stay until the program ends.
 */
#include "ui/icons.h"

#include <cstdio>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <unordered_map>

#include <fmt/format.h>

namespace sonavel::ui {
namespace {

// The body is only the inside of an SVG document, without the root element. Both views point at
// string literals, which live as long as the program, so maps and callers may keep them without
// copying.
struct entry {
  std::string_view name, body;
};

// Filled parts use fill="currentColor" and no stroke; everything else is a
// round-capped line in the current colour.
#define FILLED " fill=\"currentColor\" stroke=\"none\""

// The generated table.
const entry kGenerated[] = {
    {"search", "<circle cx=\"11\" cy=\"11\" r=\"7\"/><path d=\"M16.5 16.5 21 21\"/>"},
    {"x", "<path d=\"M18 6 6 18M6 6l12 12\"/>"},
    {"pin", "<path d=\"M9 3.5h6l-1 6.5 3 3H7l3-3-1-6.5z\"/><path d=\"M12 13v7.5\"/>"},
    {"more",
     "<circle cx=\"5\" cy=\"12\" r=\"1.7\"" FILLED "/><circle cx=\"12\" cy=\"12\" r=\"1.7\"" FILLED
     "/><circle cx=\"19\" cy=\"12\" r=\"1.7\"" FILLED "/>"},
    {"play",
     "<path d=\"M7 4.5v15a1 1 0 0 0 1.5.86l12.4-7.5a1 1 0 0 0 0-1.72L8.5 3.64A1 1 0 0 0 7 "
     "4.5z\" fill=\"currentColor\" stroke=\"none\"/>"},
    {"pause", "<rect x=\"6\" y=\"4\" width=\"4\" height=\"16\" rx=\"1\"" FILLED
              "/><rect x=\"14\" y=\"4\" width=\"4\" height=\"16\" rx=\"1\"" FILLED "/>"},
    {"stop", "<rect x=\"6\" y=\"6\" width=\"12\" height=\"12\" rx=\"2\"" FILLED "/>"},
    {"prev", "<path d=\"M19 5v14L8 12z\"" FILLED "/><path d=\"M6 5v14\"/>"},
    {"next", "<path d=\"M5 5v14l11-7z\"" FILLED "/><path d=\"M18 5v14\"/>"},
    {"star",
     "<path d=\"M12 3.5l2.6 5.3 5.9.9-4.3 4.1 1 5.8L12 16.9l-5.2 2.7 1-5.8-4.3-4.1 "
     "5.9-.9z\"/>"},
    {"starf",
     "<path d=\"M12 3.5l2.6 5.3 5.9.9-4.3 4.1 1 5.8L12 16.9l-5.2 2.7 1-5.8-4.3-4.1 "
     "5.9-.9z\" fill=\"currentColor\"/>"},
    {"vol", "<path d=\"M4 9.5h3.5L12 5.5v13l-4.5-4H4z\"" FILLED
            "/><path d=\"M15.5 9.5a3.5 3.5 0 0 1 0 5M18.5 7a7 7 0 0 1 0 10\"/>"},
    {"vol1",
     "<path d=\"M4 9.5h3.5L12 5.5v13l-4.5-4H4z\"" FILLED "/><path d=\"M15.5 9.5a3.5 3.5 0 0 1 0 "
     "5\"/>"},
    {"mute",
     "<path d=\"M4 9.5h3.5L12 5.5v13l-4.5-4H4z\"" FILLED "/><path d=\"M16 9.5l5 5M21 9.5l-5 5\"/>"},
    {"warn",
     "<path d=\"M10.3 4.2 2.6 17.6a2 2 0 0 0 1.7 3h15.4a2 2 0 0 0 1.7-3L13.7 4.2a2 2 0 0 0-3.4 "
     "0z\"/><path d=\"M12 9.5V14M12 17.3h.01\"/>"},
    {"left", "<path d=\"M15 6l-6 6 6 6\"/>"},
    {"right", "<path d=\"M9 6l6 6-6 6\"/>"},
    {"plus", "<path d=\"M12 5v14M5 12h14\"/>"},
    {"minus", "<circle cx=\"12\" cy=\"12\" r=\"9\"/><path d=\"M8 12h8\"/>"},
    {"check", "<path d=\"M5 12.5l4.5 4.5L19 7.5\"/>"},
    {"link",
     "<path d=\"M10 14a4.5 4.5 0 0 0 6.4 0l3-3a4.5 4.5 0 0 0-6.4-6.4l-1.2 1.2\"/><path d=\"M14 "
     "10a4.5 4.5 0 0 0-6.4 0l-3 3a4.5 4.5 0 0 0 6.4 6.4l1.2-1.2\"/>"},
    {"copy",
     "<rect x=\"9\" y=\"9\" width=\"11\" height=\"11\" rx=\"2\"/><path d=\"M15 9V6a2 2 0 0 "
     "0-2-2H6a2 2 0 0 0-2 2v7a2 2 0 0 0 2 2h3\"/>"},
    {"moon", "<path d=\"M20 14.5A8 8 0 1 1 9.5 4a6.5 6.5 0 0 0 10.5 10.5z\"/>"},
    {"pinmap",
     "<path d=\"M12 21s-6.5-5.8-6.5-11a6.5 6.5 0 0 1 13 0c0 5.2-6.5 11-6.5 11z\"/><circle "
     "cx=\"12\" cy=\"10\" r=\"2.2\"/>"},
    {"grip",
     "<circle cx=\"9\" cy=\"6\" r=\"1.5\"" FILLED "/><circle cx=\"15\" cy=\"6\" r=\"1.5\"" FILLED
     "/><circle cx=\"9\" cy=\"12\" r=\"1.5\"" FILLED
     "/><circle cx=\"15\" cy=\"12\" r=\"1.5\"" FILLED
     "/><circle cx=\"9\" cy=\"18\" r=\"1.5\"" FILLED
     "/><circle cx=\"15\" cy=\"18\" r=\"1.5\"" FILLED "/>"},
    {"key",
     "<circle cx=\"8\" cy=\"15.5\" r=\"4\"/><path d=\"M11 12.5l8.5-8.5M16 7l2.5 2.5M13.5 "
     "10l2 2\"/>"},
    {"ext",
     "<path d=\"M18 13.5V19a1 1 0 0 1-1 1H5a1 1 0 0 1-1-1V7a1 1 0 0 1 1-1h5.5\"/><path "
     "d=\"M14 4h6v6M20 4l-9 9\"/>"},
    {"share",
     "<path d=\"M4 13v5a2 2 0 0 0 2 2h12a2 2 0 0 0 2-2v-5\"/><path d=\"M12 15V3.5M7.5 8 12 "
     "3.5 16.5 8\"/>"},
    {"gear",
     "<circle cx=\"12\" cy=\"12\" r=\"3\"/><circle cx=\"12\" cy=\"12\" r=\"6.5\"/><path d=\"M12 "
     "2.5v3M12 18.5v3M2.5 12h3M18.5 12h3M5.3 5.3l2.1 2.1M16.6 16.6l2.1 2.1M5.3 18.7l2.1-2.1M16.6 "
     "7.4l2.1-2.1\"/>"},
    {"eq", "<path d=\"M6 4v16M12 4v16M18 4v16\"/><path d=\"M4 14h4M10 8h4M16 16h4\"/>"},
    {"chart", "<path d=\"M4 4v16h16\"/><path d=\"M8.5 16v-4M12.5 16V8M16.5 16v-6\"/>"},
};

// The extra table: replaces the entries of the same name.
const entry kExtra[] = {
    {"vol",
     "<path d=\"M4 9.5h3.5L12 5.5v13l-4.5-4H4z\"/><path d=\"M15.5 9.5a3.5 3.5 0 0 1 0 "
     "5M18.5 7a7 7 0 0 1 0 10\"/>"},
    {"vol1",
     "<path d=\"M4 9.5h3.5L12 5.5v13l-4.5-4H4z\"/><path d=\"M15.5 9.5a3.5 3.5 0 0 1 0 5\"/>"},
    {"mute", "<path d=\"M4 9.5h3.5L12 5.5v13l-4.5-4H4z\"/><path d=\"M16 9.5l5 5M21 9.5l-5 5\"/>"},
    {"clock", "<circle cx=\"12\" cy=\"12\" r=\"9\"/><path d=\"M12 7v5l3.5 2\"/>"},
    {"pinf",
     "<path d=\"M9 3.5h6l-1 6.5 3 3H7l3-3-1-6.5z\" fill=\"currentColor\"/><path d=\"M12 "
     "13v7.5\"/>"},
    {"down", "<path d=\"M6 9l6 6 6-6\"/>"},
    {"shuffle", "<path d=\"M16 3.5h4.5V8M4 20 20.5 3.5M20.5 16v4.5H16M14.5 14.5l6 6M4 4l5 5\"/>"},
    {"rw15",
     "<path d=\"M4.5 12a7.5 7.5 0 1 0 2.2-5.3L4.5 9\"/><path d=\"M4.5 4.5V9H9\"/><path d=\"M10 "
     "10.5v5M13 10.5h2.5M13 10.5v2h1.3a1.5 1.5 0 0 1 0 3H13\"/>"},
    {"ff30",
     "<path d=\"M19.5 12a7.5 7.5 0 1 1-2.2-5.3L19.5 9\"/><path d=\"M19.5 4.5V9H15\"/><path "
     "d=\"M8.5 10.5h2l-1 2a1.5 1.5 0 1 1-1.2 2.6M13.5 10.5h1a1 1 0 0 1 1 1v3a1 1 0 0 1-1 1h-1a1 "
     "1 0 0 1-1-1v-3a1 1 0 0 1 1-1z\"/>"},
    {"external",
     "<path d=\"M19 14v4a2 2 0 0 1-2 2H6a2 2 0 0 1-2-2V7a2 2 0 0 1 2-2h4\"/><path d=\"M15 "
     "3.5h5.5V9M20.5 3.5l-9 9\"/>"},
    {"maximize", "<path d=\"M4 9V4h5M15 4h5v5M20 15v5h-5M9 20H4v-5\"/>"},
    {"airplay",
     "<path d=\"M6 17H4a1 1 0 0 1-1-1V5a1 1 0 0 1 1-1h16a1 1 0 0 1 1 1v11a1 1 0 0 1-1 "
     "1h-2\"/><path d=\"M12 15l5 6H7z\"/>"},
    {"prev",
     "<path d=\"M18 5.5v13a1 1 0 0 1-1.5.86l-8.7-6.26a1.3 1.3 0 0 1 0-2.2l8.7-6.26A1 1 0 0 1 18 "
     "5.5z\"" FILLED "/><path d=\"M5.5 5v14\"/>"},
    {"next",
     "<path d=\"M6 5.5v13a1 1 0 0 0 1.5.86l8.7-6.26a1.3 1.3 0 0 0 0-2.2L7.5 4.64A1 1 0 0 0 6 "
     "5.5z\"" FILLED "/><path d=\"M18.5 5v14\"/>"},
    {"pip",
     "<rect x=\"3\" y=\"5\" width=\"18\" height=\"14\" rx=\"2\"/><rect x=\"12\" y=\"11.5\" "
     "width=\"6\" height=\"4.5\" rx=\"1\" fill=\"currentColor\"/>"},
    {"pipback",
     "<rect x=\"3\" y=\"5\" width=\"18\" height=\"14\" rx=\"2\"/><path d=\"M16.5 8.5l-5 5M11.5 "
     "9.5v4h4\"/>"},
    {"dash", "<path d=\"M5 12h14\"/>"},
    {"folder",
     "<path d=\"M3.5 7a2 2 0 0 1 2-2h4l2 2.5h7a2 2 0 0 1 2 2V17a2 2 0 0 1-2 2h-13a2 2 0 0 "
     "1-2-2z\"/>"},
    {"user",
     "<circle cx=\"12\" cy=\"12\" r=\"9\"/><circle cx=\"12\" cy=\"10\" r=\"3\"/><path d=\"M6.5 "
     "18.5a6.5 6.5 0 0 1 11 0\"/>"},
    {"sliders",
     "<path d=\"M4 6h9M17 6h3M4 12h3M11 12h9M4 18h11M19 18h1\"/><circle cx=\"15\" cy=\"6\" "
     "r=\"2\"/><circle cx=\"9\" cy=\"12\" r=\"2\"/><circle cx=\"17\" cy=\"18\" r=\"2\"/>"},
    {"bell",
     "<path d=\"M6 16v-5a6 6 0 0 1 12 0v5l1.5 2h-15z\"/><path d=\"M10 20.5a2.2 2.2 0 0 0 "
     "4 0\"/>"},
    {"bellf",
     "<path d=\"M6 16v-5a6 6 0 0 1 12 0v5l1.5 2h-15z\" fill=\"currentColor\"/><path "
     "d=\"M10 20.5a2.2 2.2 0 0 0 4 0\"/>"},
    {"vol0", "<path d=\"M4 9.5h3.5L12 5.5v13l-4.5-4H4z\"/>"},
    {"download",
     "<path d=\"M4 14v4a2 2 0 0 0 2 2h12a2 2 0 0 0 2-2v-4\"/><path d=\"M12 3.5V15M7.5 10.5 12 "
     "15l4.5-4.5\"/>"},
    {"mic",
     "<rect x=\"9\" y=\"3\" width=\"6\" height=\"11\" rx=\"3\"/><path d=\"M5.5 11a6.5 6.5 0 0 0 "
     "13 0M12 17.5V21M8.5 21h7\"/>"},
    {"info", "<circle cx=\"12\" cy=\"12\" r=\"9\"/><path d=\"M12 11v5.5M12 7.8h.01\"/>"},
    {"sort", "<path d=\"M8 20V4M4.5 7.5 8 4l3.5 3.5M16 4v16M12.5 16.5 16 20l3.5-3.5\"/>"},
};

// The LAN table.
const entry kLan[] = {
    {"lock",
     "<rect x=\"5\" y=\"11\" width=\"14\" height=\"10\" rx=\"2\"/><path d=\"M8 "
     "11V7.5a4 4 0 0 1 8 0V11\"/>"},
    {"unlock",
     "<rect x=\"5\" y=\"11\" width=\"14\" height=\"10\" rx=\"2\"/><path d=\"M8 "
     "11V7.5a4 4 0 0 1 7.7-1.5\"/>"},
    {"server",
     "<rect x=\"4\" y=\"4\" width=\"16\" height=\"7\" rx=\"1.5\"/><rect x=\"4\" y=\"13\" "
     "width=\"16\" height=\"7\" rx=\"1.5\"/><path d=\"M8 7.5h.01M8 16.5h.01\"/>"},
    {"queue",
     "<path d=\"M4 6h11M4 11h11M4 16h7\"/><path d=\"M19 9v8.5\"/><circle cx=\"17\" cy=\"17.5\" "
     "r=\"2\"/>"},
    {"disc", "<circle cx=\"12\" cy=\"12\" r=\"9\"/><circle cx=\"12\" cy=\"12\" r=\"2.5\"/>"},
};

// The genre glyph table (a namespace of its own).
const entry kGlyphs[] = {
    {"music",
     "<path d=\"M9 18V5l11-2v13\"/><circle cx=\"6.5\" cy=\"18\" r=\"2.5\"/><circle cx=\"17.5\" "
     "cy=\"16\" r=\"2.5\"/>"},
    {"zap", "<path d=\"M13 2.5 4.5 13.5H11l-1 8 8.5-11H12z\"/>"},
    {"star",
     "<path d=\"M12 3.5l2.6 5.3 5.9.9-4.3 4.1 1 5.8L12 16.9l-5.2 2.7 1-5.8-4.3-4.1 "
     "5.9-.9z\"/>"},
    {"wave", "<path d=\"M2.5 12c2-5 3.5-5 5 0s3 5 4.75 0 3.25-5 4.75 0 3 5 4.5 0\"/>"},
    {"violin",
     "<path d=\"M14.5 3.5l6 6M17.5 6.5l-6 6\"/><path d=\"M11.5 12.5c-1.5-1.5-4-1.7-5.5-.2-1 "
     "1-.6 2.2-1.6 3.2s-1.6 1.4-.4 2.6l1.9 1.9c1.2 1.2 1.6.6 2.6-.4s2.2-.6 3.2-1.6c1.5-1.5 "
     "1.3-4-.2-5.5z\"/><path d=\"M7.5 16.5l1 1\"/>"},
    {"leaf", "<path d=\"M5 19c0-8 5-13 15-14-1 10-6 15-14 15\"/><path d=\"M5 19l8-8\"/>"},
    {"phones",
     "<path d=\"M4 15v-3a8 8 0 0 1 16 0v3\"/><rect x=\"3\" y=\"14\" width=\"4.5\" height=\"6.5\" "
     "rx=\"1.5\"/><rect x=\"16.5\" y=\"14\" width=\"4.5\" height=\"6.5\" rx=\"1.5\"/>"},
    {"news",
     "<rect x=\"3.5\" y=\"5\" width=\"14\" height=\"14\" rx=\"1.5\"/><path d=\"M17.5 "
     "9h3v8.5a1.5 1.5 0 0 1-3 0\"/><path d=\"M7 9h7M7 12.5h7M7 16h4\"/>"},
    {"ball",
     "<circle cx=\"12\" cy=\"12\" r=\"9\"/><path d=\"M12 7.5l4 3-1.5 4.5h-5L8 10.5z\"/><path "
     "d=\"M12 3v4.5M20.5 10l-4.5.5M17.5 19l-3-4M6.5 19l3-4M3.5 10l4.5.5\"/>"},
    {"globe",
     "<circle cx=\"12\" cy=\"12\" r=\"9\"/><path d=\"M3 12h18\"/><path d=\"M12 3a14 14 0 0 1 0 "
     "18 14 14 0 0 1 0-18z\"/>"},
    {"moon", "<path d=\"M20 14.5A8 8 0 1 1 9.5 4a6.5 6.5 0 0 0 10.5 10.5z\"/>"},
    {"mic",
     "<circle cx=\"12\" cy=\"8\" r=\"4.5\"/><path d=\"M12 12.5V20M8 20h8M9.5 6.5h5M9.5 "
     "9h5\"/>"},
    {"link",
     "<path d=\"M10 14a4.5 4.5 0 0 0 6.4 0l3-3a4.5 4.5 0 0 0-6.4-6.4l-1.2 1.2\"/><path d=\"M14 "
     "10a4.5 4.5 0 0 0-6.4 0l-3 3a4.5 4.5 0 0 0 6.4 6.4l1.2-1.2\"/>"},
    {"radio",
     "<rect x=\"3\" y=\"8\" width=\"18\" height=\"12\" rx=\"2\"/><path d=\"M7 8 17 "
     "3.5\"/><circle cx=\"8.5\" cy=\"14\" r=\"2.5\"/><path d=\"M14 12.5h4M14 15.5h4\"/>"},
};

// The genre art drawings, by catalog genre id: round strokes, no fill.
const entry kGenreArt[] = {
    {"pop",
     "<path d=\"M12 3c.6 4.6 2.4 6.4 7 7-4.6.6-6.4 2.4-7 7-.6-4.6-2.4-6.4-7-7 4.6-.6 "
     "6.4-2.4 7-7z\"/>"},
    {"classic-rock",
     "<path d=\"M13.5 10.5l6-6M17.5 2.5l4 4\"/><circle cx=\"9.5\" cy=\"14.5\" r=\"5.5\"/><circle "
     "cx=\"9.5\" cy=\"14.5\" r=\"1.5\"/>"},
    {"alternative", "<path d=\"M12 4l8.5 15h-17z\"/>"},
    {"electronic", "<path d=\"M3 12c1.5-6 4.5-6 6 0s4.5 6 6 0 4.5-6 6 0\"/>"},
    {"chillout",
     "<path d=\"M5 11h11v4a5 5 0 0 1-5 5h-1a5 5 0 0 1-5-5z\"/><path d=\"M16 12.5h1.5a2.5 2.5 0 "
     "0 1 0 5H16\"/><path d=\"M8.5 4c-1 1.2 1 2.3 0 3.5M12.5 4c-1 1.2 1 2.3 0 3.5\"/>"},
    {"easy-listening",
     "<path d=\"M5 11V8a2 2 0 0 1 2-2h10a2 2 0 0 1 2 2v3\"/><path d=\"M3 13a2 2 0 0 1 4 "
     "0v1h10v-1a2 2 0 0 1 4 0v4a1 1 0 0 1-1 1H4a1 1 0 0 1-1-1z\"/><path d=\"M5 18v2M19 "
     "18v2\"/>"},
    {"adult-contemporary",
     "<rect x=\"3\" y=\"7\" width=\"18\" height=\"13\" rx=\"2\"/><path d=\"M9 7V5a1 1 0 0 1 "
     "1-1h4a1 1 0 0 1 1 1v2M3 12.5h18\"/>"},
    {"hip-hop",
     "<circle cx=\"12\" cy=\"12\" r=\"9\"/><circle cx=\"12\" cy=\"12\" r=\"3\"/><path d=\"M12 "
     "6a6 6 0 0 1 6 6\"/>"},
    {"reggae",
     "<circle cx=\"12\" cy=\"12\" r=\"4\"/><path d=\"M12 3v2M12 19v2M3 12h2M19 12h2M5.6 "
     "5.6 7 7M17 17l1.4 1.4M5.6 18.4 7 17M17 7l1.4-1.4\"/>"},
    {"latin",
     "<path d=\"M12 21c-4 0-6.5-2.7-6.5-6.2 0-3.8 3.5-5.8 3.5-9.8 2.5 1.5 3.5 4 3.5 6 1-.7 "
     "1.5-2 1.5-3 2.5 2 4.5 4.3 4.5 6.8 0 3.5-2.5 6.2-6.5 6.2z\"/>"},
    {"regional-mexican",
     "<path d=\"M2.5 16c0 1.7 4.3 3 9.5 3s9.5-1.3 9.5-3-4.3-2-9.5-2-9.5.3-9.5 2z\"/><path "
     "d=\"M7.5 14.5c.5-4 2-8 4.5-8s4 4 4.5 8\"/>"},
    {"schlager",
     "<circle cx=\"12\" cy=\"12\" r=\"2\"/><path d=\"M12 2.5v6M12 15.5v6M2.5 12h6M15.5 "
     "12h6M5.3 5.3l4.2 4.2M14.5 14.5l4.2 4.2M5.3 18.7l4.2-4.2M14.5 9.5l4.2-4.2\"/>"},
    {"soundtracks",
     "<rect x=\"3.5\" y=\"9.5\" width=\"17\" height=\"11\" rx=\"1.5\"/><path d=\"M3.5 "
     "9.5l.8-4 15.7-2 .5 3.5z\"/><path d=\"M8.5 5l1.5 3.8M13.5 4.4l1.5 3.8\"/>"},
    {"oldies",
     "<rect x=\"3\" y=\"6\" width=\"18\" height=\"12\" rx=\"2\"/><circle cx=\"8.5\" cy=\"11\" "
     "r=\"1.8\"/><circle cx=\"15.5\" cy=\"11\" r=\"1.8\"/><path d=\"M10.3 11h3.4M7 18l1.5-3h7L17 "
     "18\"/>"},
    {"religion",
     "<path d=\"M12 2.5v4M10.5 4h3\"/><path d=\"M6 21V11l6-4.5 6 4.5v10z\"/><path d=\"M10 "
     "21v-4a2 2 0 0 1 4 0v4\"/>"},
    {"christmas", "<path d=\"M12 3l5 7h-3l4 6H6l4-6H7z\"/><path d=\"M12 16v5\"/>"},
    {"culture",
     "<path d=\"M3 9.5 12 4l9 5.5z\"/><path d=\"M5 11v7M9.5 11v7M14.5 11v7M19 11v7M3 "
     "20.5h18\"/>"},
    {"humor",
     "<circle cx=\"12\" cy=\"12\" r=\"9\"/><path d=\"M8 14a4.5 4.5 0 0 0 8 0M9 9.5h.01M15 "
     "9.5h.01\"/>"},
    {"kids",
     "<circle cx=\"12\" cy=\"13\" r=\"7\"/><circle cx=\"6.5\" cy=\"6.5\" r=\"2.5\"/><circle "
     "cx=\"17.5\" cy=\"6.5\" r=\"2.5\"/><path d=\"M10 12h.01M14 12h.01M10.5 15.5a2 2 0 0 0 3 "
     "0\"/>"},
    {"audiobooks",
     "<path d=\"M12 6.5C10 5 6.5 4.5 3 5v13c3.5-.5 7 0 9 1.5 2-1.5 5.5-2 9-1.5V5c-3.5-.5-7 0-9 "
     "1.5z\"/><path d=\"M12 6.5v13\"/>"},
    // Not among the drawings the genre rows need (jazz has a picture), but
    // the glyph lookup promises "genre:jazz": a saxophone.
    {"jazz",
     "<path d=\"M13 3h4M15 3v10.5a4.5 4.5 0 0 1-9 0V12\"/><path d=\"M6 12h4\"/><path "
     "d=\"M15 7h.01M15 10h.01\"/>"},
    {"variety",
     "<rect x=\"4\" y=\"4\" width=\"7\" height=\"7\" rx=\"2\"/><rect x=\"13\" y=\"4\" width=\"7\" "
     "height=\"7\" rx=\"2\"/><rect x=\"4\" y=\"13\" width=\"7\" height=\"7\" rx=\"2\"/><rect "
     "x=\"13\" y=\"13\" width=\"7\" height=\"7\" rx=\"2\"/>"},
};

// Drawings only skins use.
const entry kSkinOnly[] = {
    {"heart",
     "<path d=\"M12 20s-7.5-4.6-7.5-10A4.3 4.3 0 0 1 12 7.3 4.3 4.3 0 0 1 19.5 10c0 5.4-7.5 "
     "10-7.5 10z\"/>"},
    {"heartf",
     "<path d=\"M12 20s-7.5-4.6-7.5-10A4.3 4.3 0 0 1 12 7.3 4.3 4.3 0 0 1 19.5 10c0 5.4-7.5 "
     "10-7.5 10z\" fill=\"currentColor\"/>"},
};

// The name index over the tables above, filled once by Built and only read afterwards. The maps
// hold views and not copies, which works because every entry comes from a literal.
struct Tables {
  std::vector<std::string> order;  // icon table names, in table order
  // Three maps, because names repeat between them: "mic" is a standing microphone with a
  // rectangular head among the icons and a round-headed one among the glyphs. In a single map one
  // would replace the other.
  std::unordered_map<std::string_view, std::string_view> icons, glyphs, art;
};

// The static local is built on the first call, and the language makes other threads wait until
// that is done. Nothing changes it later, so lookups need no lock.
const Tables& Built() {
  static const Tables t = [] {
    Tables b;
    auto add = [&b](std::span<const entry> es) {
      for (const entry& e : es) {
        // A later entry replaces the body of an earlier one, but the name enters the order only
        // when it is new. "vol" comes first from kGenerated with a filled speaker, then kExtra
        // puts the outlined one in its place; the list still holds "vol" once, at its first
        // position.
        if (b.icons.insert_or_assign(e.name, e.body).second) b.order.emplace_back(e.name);
      }
    };
    // The order of these calls decides which drawing wins: kExtra must follow kGenerated, or its
    // versions of "prev", "next" and the volume icons would be overwritten. The names in kLan
    // occur in neither table, so they only add.
    add(kGenerated);
    add(kExtra);
    add(kLan);
    // Here the first entry of a name would win, unlike in add above. No name occurs twice within
    // either table, so nothing is lost.
    for (const entry& e : kGlyphs) b.glyphs.emplace(e.name, e.body);
    for (const entry& e : kGenreArt) b.art.emplace(e.name, e.body);
    return b;
  }();
  return t;
}

// An unknown name gives an empty view. Callers take empty to mean missing, so a table entry must
// never have an empty body.
std::string_view Find(const std::unordered_map<std::string_view, std::string_view>& m,
                      std::string_view name) {
  auto it = m.find(name);
  return it == m.end() ? std::string_view() : it->second;
}

// Lets iconKey serve as the key of the picture cache. It may use only fields that the key's
// equality also compares; otherwise equal keys could land in different buckets and a cached
// picture would not be found.
struct KeyHash {
  size_t operator()(const iconKey& k) const {
    // The stroke's hash is shifted by one bit before it is mixed in, and the glyph flag flips a
    // fixed set of bits, so the icon "mic" and the glyph "mic" at the same stroke hash
    // differently. A collision costs only time, since the map still compares the keys.
    return std::hash<std::string>{}(k.name) ^ (std::hash<float>{}(k.stroke) << 1) ^
           (k.glyph ? 0x5bd1e995u : 0u);
  }
};

// Guards the two containers below. svgOf holds it while parsing too, so code running under it must
// not call svgOf again.
std::mutex imageMu;
// Holds only pictures that parsed. A name without a drawing is not stored here and is looked up
// afresh on each request.
std::unordered_map<iconKey, VectorImage, KeyHash> images;  // guarded by imageMu
// Remembers names alone, without stroke or glyph flag, so a name missing at several sizes or in
// both name spaces is reported once.
std::set<std::string> unknownIcons;                        // guarded by imageMu
std::mutex skinMu;
// A stored nullopt means the name was looked up before and has no drawing. The transparent
// comparison lets a string_view be searched for without making a string first.
std::map<std::string, std::optional<VectorImage>, std::less<>> skinIcons;  // guarded by skinMu

// Parses one drawing; the name serves only the error message. The bodies are constants of the
// program, so a failure means a broken table entry and throws, unlike an unknown name, for which
// svgOf returns an empty picture.
VectorImage Parse(std::string_view name, std::string_view body, float stroke) {
  auto img = VectorImage::Parse(iconDocument(body, stroke));
  if (!img) {
    throw std::logic_error(fmt::format("ui: icon {} does not parse: {}", name, img.error().Text()));
  }
  return *img;
}

}  // namespace

// Wraps a fragment into a document on a 24 by 24 grid. For "dash" at 1.8 the result is an svg
// element with stroke-width="1.8" around the one path. Fill and stroke are set on the root and
// inherited, so a part is an unfilled line unless it sets its own. The body goes in as markup,
// unescaped.
std::string iconDocument(std::string_view body, float stroke) {
  return fmt::format(
      "<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 24 24\" fill=\"none\" "
      "stroke=\"currentColor\" stroke-width=\"{}\" stroke-linecap=\"round\" "
      "stroke-linejoin=\"round\">{}</svg>",
      stroke, body);
}

// Finds the fragment in the name space that the flag selects, or returns an empty view. The flag
// matters for prefixed names too: "genre:jazz" is found only with glyph set, since the icon map
// has no such name.
std::string_view iconBody(std::string_view name, bool glyph) {
  const Tables& t = Built();
  if (!glyph) return Find(t.icons, name);
  // The prefix is six characters long, so "genre:jazz" is looked up as "jazz" in the genre art. An
  // id without a drawing gives an empty view and does not fall back to the glyphs.
  if (name.starts_with("genre:")) return Find(t.art, name.substr(6));
  return Find(t.glyphs, name);
}

// Reads kGenerated directly, not the merged index, and so returns bodies that kExtra replaces:
// "prev" is the plain triangle here and the rounded one from iconBody. A name found only in the
// other tables, such as "clock", gives an empty view.
std::string_view generatedIconBody(std::string_view name) {
  for (const entry& e : kGenerated) {
    if (e.name == name) return e.body;
  }
  return {};
}

VectorImage svgOf(std::string_view name, bool glyph, float stroke) {
  // The stroke width is part of the key because it is written into the document before parsing:
  // the same icon at 1.8 and at 2 is parsed twice and kept twice.
  iconKey key{std::string(name), glyph, stroke};
  // Held from the search to the insertion, so two threads asking for the same new icon parse it
  // once. The price is that other requests wait during a parse. If Parse throws, the lock is
  // released and nothing is stored.
  std::scoped_lock lock(imageMu);
  if (auto it = images.find(key); it != images.end()) return it->second;
  std::string_view body = iconBody(name, glyph);
  // Some names come from data (a category's icon): a name this build does
  // not know draws nothing rather than ending the frame, and is told once.
  if (body.empty()) {
    // The insertion succeeds only the first time a name is seen, which limits the message to one
    // per name.
    if (unknownIcons.insert(key.name).second) {
      // A string_view need not end in a zero byte, so the length is passed along with the pointer.
      std::fprintf(stderr, "ui: no icon %.*s\n", int(name.size()), name.data());
    }
    return VectorImage();
  }
  VectorImage img = Parse(name, body, stroke);
  // The key is moved only here, after its last use. The map receives a copy of the picture, so img
  // can still be returned.
  images.emplace(std::move(key), img);
  return img;
}

// Looks in the skin-only table first and then among the ordinary icons, at a fixed stroke of 1.8.
// "heart" comes from the first, "star" from the second, and "violin", which is only a glyph, gives
// nullopt.
std::optional<VectorImage> SkinIcon(std::string_view name) {
  // Stays locked while icon is called further down. The mutex is not recursive, so nothing reached
  // from there may call SkinIcon.
  std::scoped_lock lock(skinMu);
  // A cached nullopt returns here as well, so an unknown name is searched for only once.
  if (auto it = skinIcons.find(name); it != skinIcons.end()) return it->second;
  std::optional<VectorImage> out;
  for (const entry& e : kSkinOnly) {
    // The loop does not stop at a match; a second entry of the same name would be parsed too and
    // would win. The names in the table differ, so one parse at most takes place.
    if (e.name == name) out = Parse(name, e.body, 1.8f);
  }
  // The body is checked before icon is called, so that an unknown name stays nullopt and the
  // caller can tell it from a picture.
  if (!out && !iconBody(name, false).empty()) out = icon(name, 1.8f);
  // Stored whether or not a drawing was found, which is what makes the early return above work for
  // missing names.
  skinIcons.emplace(std::string(name), out);
  return out;
}

// Returns a copy of the merged list: each icon name once, with replaced icons at their first
// place. Glyphs, genre art and skin-only drawings are not in it.
std::vector<std::string> iconNames() { return Built().order; }

// Names in table order, to be looked up with the glyph flag set. Genre art is left out although
// the same flag reaches it.
std::vector<std::string> glyphNames() {
  std::vector<std::string> out;
  for (const entry& e : kGlyphs) out.emplace_back(e.name);
  return out;
}

// The ids come without their prefix. To find one through iconBody, put "genre:" in front and set
// the glyph flag; a bare "pop" would be searched for among the glyphs and missed.
std::vector<std::string> genreArtNames() {
  std::vector<std::string> out;
  for (const entry& e : kGenreArt) out.emplace_back(e.name);
  return out;
}

// These names are unknown to iconBody and svgOf; their drawings are reached through SkinIcon or
// skinOnlyBody.
std::vector<std::string> skinOnlyNames() {
  std::vector<std::string> out;
  for (const entry& e : kSkinOnly) out.emplace_back(e.name);
  return out;
}

// Gives the raw fragment without parsing or caching. Unlike SkinIcon it does not fall back to the
// ordinary icons, so "star" returns an empty view.
std::string_view skinOnlyBody(std::string_view name) {
  for (const entry& e : kSkinOnly) {
    if (e.name == name) return e.body;
  }
  return {};
}

// Covers four genres that have no drawing in kGenreArt and names a glyph for each. The result
// belongs to the glyph name space: without the glyph flag "ball", "globe" and "news" would not be
// found, and "mic" would give the other microphone. Any other id returns an empty view.
std::string_view genreIconAlias(std::string_view id) {
  if (id == "world") return "globe";
  if (id == "news") return "news";
  if (id == "talk") return "mic";
  if (id == "sports") return "ball";
  return {};
}

}  // namespace sonavel::ui
