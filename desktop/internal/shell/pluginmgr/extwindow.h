// The window and media part of a plugin manifest: the window label, the
// display title, the data ids of its views and the servers it may play
// video from.
//
//   SONAVEL_ASSIGN_OR_RETURN(shell::ExtWindowDecl w, shell::parseExtWindow(manifest));
//   auto [label, media, err] = shell::windowAccess(manifest, /*mediaShown=*/true);
//
// Rules: a window label of 1 to 40 code points, no white space at either
// end, passing the view text rule; at most 16 media entries, each an origin
// "https://" + host or "https://*." + host (a lower-case DNS name of two or
// more labels, no port or user) given once, with one or two distinct kinds
// of "mp4" and "hls"; "media.play" asked for exactly when origins are given.
//
// Errors: the JSON decoding error unchanged, else ErrBadWindowMember.
//
// Thread safety: pure functions.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace sonavel::shell {

inline const base::ErrorId ErrBadWindowMember{"shell: bad window or media member"};

struct mediaOrigin {
  std::string origin;  // as written in the manifest
  std::vector<std::string> kinds;
  bool operator==(const mediaOrigin&) const = default;
};

// Media a plugin may play, as the review and the plugins window show it.
struct PluginMedia {
  std::string Origin;
  std::vector<std::string> Kinds;
  bool operator==(const PluginMedia&) const = default;
};

struct ExtWindowDecl {
  bool window = false;
  std::string label;
  std::string title;  // DisplayName of "name"
  std::vector<mediaOrigin> origins;
  bool mediaRequested = false;
  std::vector<std::string> dataIDs;  // manifest order
};

base::Result<ExtWindowDecl> parseExtWindow(std::string_view manifest);

struct WindowAccess {
  std::string label;  // empty without a window
  std::vector<PluginMedia> media;
  base::Error err;
};
// The label and, when `mediaShown`, the media of a manifest; on error an
// empty label, no media and the error.
WindowAccess windowAccess(std::string_view manifest, bool mediaShown);

// A lower-case DNS name of two or more labels whose last label begins with a
// letter.
bool mediaHost(std::string_view host);

}  // namespace sonavel::shell
