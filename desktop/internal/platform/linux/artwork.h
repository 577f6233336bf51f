// Private to platform/linux: the MPRIS backend's cover-art file.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace sonavel::platform::linux::internal {

// The artwork folder: `configured` when set; else "sonavel/mpris" under
// $XDG_RUNTIME_DIR (an absolute value); else under the user's cache folder;
// else empty (no artwork files).
std::string ChooseArtworkDir(const std::string& configured);

// Makes the folder (mode 0700) and checks it without following a final
// symbolic link. Errors: "artwork folder is not a directory", "artwork
// folder has another owner", the files errors of making it.
base::Result<void> EnsureArtworkDir(const std::string& dir);

// The one artwork file of a backend. One thread at a time.
class ArtworkFile {
 public:
  explicit ArtworkFile(std::string dir) : dir_(std::move(dir)) {}
  // The path of a file holding `bytes`, written when they changed; empty
  // without bytes, folder or a successful write. The previous file is
  // removed whenever the bytes differ.
  std::string Set(std::string_view bytes);
  // Removes the file, if any.
  void Remove();

 private:
  std::string dir_;
  std::string path_;   // empty when there is no file
  std::string bytes_;  // what the file holds
};

}  // namespace sonavel::platform::linux::internal
